// The dual-copy commit on the emulated NAND: what each write sends to the two
// partitions, and how it ends when the flash misbehaves.
#include "store_scenario.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

namespace {

using vdstore::Image;
using vdstore::logged;
using vdtest::Op;

constexpr const char kPrimaryCommitted[] = "write vendordata successfully\n";
constexpr const char kBackupCommitted[] = "write vd_restore successfully\n";
constexpr const char kPrimaryNoGoodBlock[] = "Error: can not find good block to write, vendordata\n";
constexpr const char kBothFailed[] = "Error: write restore partition failed ";
constexpr unsigned kBlocks = 8; // erase blocks in a partition of the default geometry
// two on every block but the last, that a copy can move past worn blocks in a row
constexpr unsigned kAttempts = 2 * kBlocks - 1;
// while no block of a partition takes a program: two attempts at the copy's
// block, a pattern tried on every spare, one more attempt once the other
// partition has had its turn
constexpr unsigned kWritesWhileNoBlockTakesOne = 2 + (kBlocks - 1) + 1;
constexpr const char kDeviceFailing[] = "the device is failing, no block is marked bad";

std::size_t occurrences(const std::string &text, const std::string &part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

bool changes_flash(const vdtest::OpRecord &record) { return record.op == Op::erase || record.op == Op::write; }

// The primary's operations from its first erase or write to the backup's
// first: its attempts, after the look at flash that the lock takes and
// before anything the commit does once both partitions have had theirs.
std::vector<vdtest::OpRecord> primary_attempts(const vdstore::Partitions &parts)
{
    std::vector<vdtest::OpRecord> found;
    for (const vdtest::OpRecord &record : vdtest::ops()) {
        if (record.device == parts.backup.id && changes_flash(record) && !found.empty())
            break;
        if (record.device == parts.primary.id && (!found.empty() || changes_flash(record)))
            found.push_back(record);
    }
    return found;
}

std::size_t count_of(const std::vector<vdtest::OpRecord> &ops, Op op)
{
    return static_cast<std::size_t>(
        std::count_if(ops.begin(), ops.end(), [op](const vdtest::OpRecord &record) { return record.op == op; }));
}

std::vector<Op> kinds(const std::vector<vdtest::OpRecord> &ops)
{
    std::vector<Op> found;
    for (const vdtest::OpRecord &record : ops)
        found.push_back(record.op);
    return found;
}

class Commit : public testing::Test {
protected:
    std::size_t changes_of_backup() const { return vdstore::changes_of(parts_.backup); }

    // Both copies valid, the primary's behind `bad_blocks` bad blocks.
    void start(uint32_t bad_blocks = 0, vdtest::NandGeometry geometry = {})
    {
        parts_ = vdstore::add_nand_pair(geometry);
        for (uint32_t block = 0; block < bad_blocks; ++block)
            parts_.primary.mark_bad(block);
        vdstore::program(parts_.primary, kOld, bad_blocks);
        vdstore::program(parts_.backup, kOld);
        ASSERT_NE(qk_vendor_data_init(), nullptr) << logged();
        vdtest::clear_ops();
        vdtest::clear_log();
    }

    // Writes `text` at kPos; returns the result and keeps standard output in out_.
    int write(std::string text)
    {
        int result = -2;
        out_ = vdtest::capture_stdout([&] {
            result = qk_vendor_data_write(reinterpret_cast<unsigned char *>(text.data()), kPos,
                                          static_cast<unsigned int>(text.size()));
        });
        return result;
    }

    static constexpr unsigned int kPos = 40;
    const Image kOld = vdstore::with_field(vdstore::valid_image(), kPos, "AAAA");
    const Image kNew = vdstore::with_field(vdstore::valid_image(), kPos, "BBBB");

    vdstore::Partitions parts_;
    std::string out_;
};

// Each partition: the copy's block looked up, erased and written, and the copy
// read back there between two looks at the ECC statistics; the primary first.
TEST_F(Commit, WritesAndVerifiesBothCopies)
{
    start();
    ASSERT_EQ(write("BBBB"), 0) << logged();
    EXPECT_EQ(occurrences(out_, kPrimaryCommitted), 1u) << out_;
    EXPECT_EQ(occurrences(out_, kBackupCommitted), 1u) << out_;
    EXPECT_LT(out_.find(kPrimaryCommitted), out_.find(kBackupCommitted));
    EXPECT_TRUE(vdtest::log_lines().empty()) << logged();

    const std::vector<Op> expected{Op::bad_block_query, Op::erase, Op::write, Op::ecc_stats, Op::read, Op::ecc_stats};
    // under the lock the commit first reads both copies as a start-up would,
    // to take in what other processes committed
    std::vector<Op> with_look{Op::bad_block_query, Op::ecc_stats, Op::read, Op::ecc_stats};
    with_look.insert(with_look.end(), expected.begin(), expected.end());
    for (const vdtest::Device &device : {parts_.primary, parts_.backup}) {
        SCOPED_TRACE(device.id);
        EXPECT_EQ(kinds(device.ops()), with_look);
        EXPECT_EQ(vdstore::copy_on(device), kNew);
        const auto erases = vdstore::ops_of(device, Op::erase);
        EXPECT_EQ(erases[0].length, uint64_t{device.erase_size});
    }
    const auto all = vdtest::ops();
    EXPECT_EQ(all.front().device, parts_.primary.id);
    EXPECT_EQ(all.back().device, parts_.backup.id);

    // bytes that both copies verifiably hold already are not written again:
    // the look alone, no erase, no program, no line
    vdtest::clear_ops();
    vdtest::clear_log();
    ASSERT_EQ(write("BBBB"), 0);
    EXPECT_TRUE(out_.empty()) << out_;
    EXPECT_TRUE(vdtest::log_lines().empty()) << logged();
    const std::vector<Op> look(with_look.begin(), with_look.begin() + 4);
    EXPECT_EQ(kinds(parts_.primary.ops()), look);
    EXPECT_EQ(kinds(parts_.backup.ops()), look);
}

// Every program of the primary fails after its erase went through: each
// attempt reads the copy back all the same. Once the copy's block has failed
// twice, every spare block is tried with a pattern; none takes it, so nothing
// shows that the block rather than the device fails, and no block is marked
// bad. The primary is left without an image after one more attempt, so the
// backup, the last copy of the old image, is not touched and the write fails.
TEST_F(Commit, PrimaryFailingEveryAttemptLeavesTheBackupAlone)
{
    start();
    parts_.primary.fail_next(Op::write, vdtest::kAlways, EIO);
    EXPECT_EQ(write("BBBB"), -1);
    EXPECT_EQ(occurrences(out_, "successfully"), 0u) << out_;
    EXPECT_EQ(vdtest::count_log(vdtest::kError, kBothFailed), 1u);
    EXPECT_EQ(vdtest::count_log(vdtest::kError, kDeviceFailing), 1u) << logged();
    const auto attempts = primary_attempts(parts_);
    const auto writes = vdstore::ops_of(parts_.primary, Op::write);
    ASSERT_EQ(writes.size(), kWritesWhileNoBlockTakesOne);
    for (std::size_t i = 0; i < writes.size(); ++i) {
        const bool probe = i >= 2 && i < writes.size() - 1;
        EXPECT_EQ(writes[i].offset, probe ? (i - 1) * parts_.primary.erase_size : 0) << "write " << i;
    }
    EXPECT_EQ(count_of(attempts, Op::read), 3u + 2) << "a read-back per attempt and a look after each round";
    EXPECT_TRUE(parts_.primary.bad_blocks().empty());
    EXPECT_EQ(changes_of_backup(), 0u);
    EXPECT_EQ(vdstore::copy_on(parts_.backup), kOld);
    EXPECT_EQ(vdstore::copy_on(parts_.primary, kBlocks - 1), vdstore::erased_nand());
}

TEST_F(Commit, BackupFailingPrimaryCommits)
{
    start();
    parts_.backup.fail_next(Op::write, vdtest::kAlways, EIO);
    EXPECT_EQ(write("BBBB"), 0);
    EXPECT_EQ(occurrences(out_, kPrimaryCommitted), 1u) << out_;
    EXPECT_EQ(occurrences(out_, "successfully"), 1u) << out_;
    EXPECT_EQ(vdstore::copy_on(parts_.primary), kNew);
}

TEST_F(Commit, BothFailingKeepsTheNewBytesInTheImage)
{
    start();
    parts_.primary.fail_next(Op::write, vdtest::kAlways, EIO);
    parts_.backup.fail_next(Op::write, vdtest::kAlways, EIO);
    EXPECT_EQ(write("BBBB"), -1);
    EXPECT_EQ(occurrences(out_, "successfully"), 0u) << out_;
    EXPECT_EQ(vdtest::count_log(vdtest::kError, kBothFailed), 1u) << logged();
    EXPECT_EQ(vdstore::image_at(gVDPart), kNew);
    // the primary, left without an image, gets one more attempt; the backup,
    // the last copy of the old image, none
    EXPECT_EQ(parts_.primary.count(Op::write), kWritesWhileNoBlockTakesOne);
    EXPECT_EQ(changes_of_backup(), 0u);
}

// A passing fault of the whole device (a brown-out, a controller that hangs):
// for a while every program of both partitions fails while erases succeed.
// No block is marked bad, the write fails with a line that says why, and the
// first write once the fault has passed commits both copies in their places,
// as a fresh process finds them.
TEST_F(Commit, PassingFaultOfTheWholeDeviceRetiresNoBlock)
{
    start();
    parts_.primary.fail_next(Op::write, 2 * kWritesWhileNoBlockTakesOne, EIO);
    parts_.backup.fail_next(Op::write, 2 * kWritesWhileNoBlockTakesOne, EIO);
    EXPECT_EQ(write("BBBB"), -1);
    EXPECT_EQ(vdtest::count_log(vdtest::kError, kDeviceFailing), 1u) << logged();
    EXPECT_TRUE(parts_.primary.bad_blocks().empty());
    EXPECT_TRUE(parts_.backup.bad_blocks().empty());

    parts_.primary.clear_faults();
    parts_.backup.clear_faults();
    vdtest::clear_log();
    EXPECT_EQ(write("CCCC"), 0) << logged();
    EXPECT_EQ(occurrences(out_, "successfully"), 2u) << out_;
    const Image newest = vdstore::with_field(vdstore::valid_image(), kPos, "CCCC");
    EXPECT_EQ(vdstore::copy_on(parts_.primary), newest);
    EXPECT_EQ(vdstore::copy_on(parts_.backup), newest);
    EXPECT_TRUE(parts_.primary.bad_blocks().empty());
    EXPECT_TRUE(parts_.backup.bad_blocks().empty());
    qk_vendor_data_release();
    const unsigned char *fresh = qk_vendor_data_init();
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(vdstore::image_at(fresh), newest);
}

struct ReadBackCase {
    uint32_t bad_blocks; // in front of the primary's copy
    unsigned attempts;
    bool no_good_block_line;
};

void PrintTo(const ReadBackCase &c, std::ostream *out) { *out << c.bad_blocks << " bad blocks"; }

class ReadBack : public Commit, public testing::WithParamInterface<ReadBackCase> {};

// Writes that go through but never read back: at offset 0 the partition gives
// up after one attempt; further in, every attempt is spent on the same first
// good block; then one more attempt. A copy that cannot be read may no longer
// hold the old image, so the backup, its last sure copy, is not touched.
TEST_P(ReadBack, UnreadableCopyIsNotCommitted)
{
    start(GetParam().bad_blocks);
    parts_.primary.fail_next(Op::read, vdtest::kAlways, EIO);
    EXPECT_EQ(write("BBBB"), -1);
    EXPECT_EQ(occurrences(out_, kPrimaryNoGoodBlock), GetParam().no_good_block_line ? 2u : 0u) << out_;
    EXPECT_EQ(occurrences(out_, "successfully"), 0u) << out_;
    const auto attempts = primary_attempts(parts_);
    EXPECT_EQ(count_of(attempts, Op::write), GetParam().attempts + 1);
    EXPECT_EQ(count_of(attempts, Op::read), GetParam().attempts + 3) << "a read-back per attempt and a look after each round";
    for (const vdtest::OpRecord &op : vdstore::ops_of(parts_.primary, Op::write))
        EXPECT_EQ(op.offset, uint64_t{GetParam().bad_blocks} * parts_.primary.erase_size);
    EXPECT_EQ(changes_of_backup(), 0u);
    EXPECT_EQ(vdstore::copy_on(parts_.backup), kOld);
}

INSTANTIATE_TEST_SUITE_P(Places, ReadBack,
                         testing::Values(ReadBackCase{0, 1, true}, ReadBackCase{1, kAttempts, false}),
                         [](const testing::TestParamInfo<ReadBackCase> &info) {
                             return info.param.bad_blocks ? "FurtherIn" : "AtOffsetZero";
                         });

TEST_F(Commit, FailedReadBackAtOffsetZeroEndsThePartition)
{
    start();
    // the write's own look at flash meets the first failed read, the read-back
    // the second
    int lock_fd = -1;
    ASSERT_EQ(vendor_data_get_lock(&lock_fd), 0);
    parts_.primary.fail_next(Op::read, 2, EIO);
    EXPECT_EQ(write("BBBB"), 0);
    vendor_data_release_lock(&lock_fd);
    // the first read-back failed at offset 0: the partition gives up, and a
    // second look finds the copy committed
    EXPECT_EQ(occurrences(out_, kPrimaryNoGoodBlock), 1u) << out_;
    EXPECT_EQ(occurrences(out_, kPrimaryCommitted), 1u) << out_;
    EXPECT_EQ(count_of(primary_attempts(parts_), Op::write), 1u);
    EXPECT_EQ(vdtest::count_log(vdtest::kError, "Error: read /dev/" + parts_.primary.id + " failed"), 2u) << logged();
    EXPECT_EQ(vdstore::copy_on(parts_.backup), kNew);
}

// A partition that gets no attempt (here a backup that discovery did not find)
// commits nothing: the write succeeds only through the primary.
TEST_F(Commit, PartitionWithoutAttemptsIsNotCommitted)
{
    const vdtest::Device primary = vdtest::add_nand("vendordata");
    vdstore::program(primary, kOld);
    ASSERT_NE(qk_vendor_data_init(), nullptr) << logged();
    ASSERT_EQ(gVDInfo.partition_restore_path, nullptr);

    EXPECT_EQ(write("BBBB"), 0);
    EXPECT_EQ(occurrences(out_, kPrimaryCommitted), 1u) << out_;
    EXPECT_EQ(occurrences(out_, "successfully"), 1u) << out_;

    primary.fail_next(Op::write, 100, EIO);
    vdtest::clear_log();
    EXPECT_EQ(write("CCCC"), -1);
    EXPECT_EQ(vdtest::count_log(vdtest::kError, kBothFailed), 1u) << logged();
    EXPECT_EQ(occurrences(out_, "successfully"), 0u) << out_;
}

// eMMC keeps each copy at offset 0 and syncs every step of a copy to the
// device: a sync that fails ends that attempt, and the partition gets a
// second one, which commits.
TEST(CommitEmmc, SecondAttemptAfterAFailedSync)
{
    const vdstore::Partitions parts = vdstore::add_emmc_pair();
    const Image old_image = vdstore::valid_image();
    vdstore::program(parts.primary, old_image);
    vdstore::program(parts.backup, old_image);
    ASSERT_NE(qk_vendor_data_init(), nullptr) << logged();
    vdtest::clear_ops();

    unsigned char text[] = "BBBB";
    parts.primary.fail_next(Op::sync, 1, EIO);
    int result = -2;
    const std::string out = vdtest::capture_stdout([&] { result = qk_vendor_data_write(text, 40, 4); });
    EXPECT_EQ(result, 0) << logged();
    EXPECT_EQ(occurrences(out, "successfully"), 2u) << out;

    // the first step, then the three steps of the second attempt
    const auto attempts = primary_attempts(parts);
    EXPECT_EQ(count_of(attempts, Op::write), 4u);
    EXPECT_EQ(parts.backup.count(Op::read), 2u); // the look before the commit, the read-back
    EXPECT_EQ(vdstore::written_span(parts.backup), vdstore::whole_copy(parts.backup));
    // the copy is on the device before it is read back
    const std::vector<Op> backup_ops = kinds(parts.backup.ops());
    const auto last_write = std::find(backup_ops.rbegin(), backup_ops.rend(), Op::write);
    EXPECT_NE(std::find(backup_ops.rbegin(), last_write, Op::sync), last_write) << "no sync after the last write";
    for (const vdtest::Device &device : {parts.primary, parts.backup})
        EXPECT_EQ(vdstore::copy_on(device), vdstore::with_field(old_image, 40, "BBBB")) << device.id;
}

// What a fresh process's start-up finds at kPos (four bytes of text).
VDTEST_ENTRY(field_at_startup)
{
    const unsigned char *image = qk_vendor_data_init();
    std::printf("FIELD %.4s\n", image ? reinterpret_cast<const char *>(image) + 40 : "none");
    return 0;
}

std::string field_found_by_a_fresh_process()
{
    const vdtest::ChildResult child = vdtest::run_entry("field_at_startup");
    const std::size_t at = child.out.find("FIELD ");
    return child.ok() && at != std::string::npos ? child.out.substr(at + 6, 4) : child.describe();
}

struct RetireCase {
    const char *name;
    Op failing;             // fails on the copy's block...
    unsigned failures;      // ...this many times (kAlways: every block of the device), or
    bool worn;              // ...always, on that block alone
    bool marking_fails;     // MEMSETBADBLOCK fails
    uint32_t copy_block;    // where the primary's copy is found afterwards
    bool retired;           // block 0 is marked bad
    bool primary_committed; // the write's commit reached the primary
};

void PrintTo(const RetireCase &c, std::ostream *out) { *out << c.name; }

class Retire : public Commit, public testing::WithParamInterface<RetireCase> {};

// A block that fails an erase or a program twice, and fails a torture after
// a spare block took a program, is left for the next good block: it is marked
// bad between the erase of the new place and its program, so that every
// reader finds the copy in its new place and no copy ever lies beyond the
// first good block. Where the marking fails the copy is not programmed there,
// and the next attempt marks again. A fault that passes leaves the block
// taking the torture, and the copy stays; where every erase fails nothing is
// marked.
TEST_P(Retire, FailingBlockIsMarkedBadOnceTheCopyMoved)
{
    const RetireCase &c = GetParam();
    start();
    if (c.worn)
        parts_.primary.wear_out(0, c.failing);
    else
        parts_.primary.fail_next(c.failing, c.failures, EIO);
    if (c.marking_fails)
        parts_.primary.fail_next(Op::mark_bad, 1, EIO);
    EXPECT_EQ(write("BBBB"), 0) << out_ << logged();
    parts_.primary.clear_faults();

    const std::vector<uint32_t> bad = parts_.primary.bad_blocks();
    EXPECT_EQ(bad, c.retired ? std::vector<uint32_t>{0} : std::vector<uint32_t>{});
    const std::size_t markings = parts_.primary.count(Op::mark_bad);
    EXPECT_EQ(markings, (c.retired ? 1u : 0u) + (c.marking_fails ? 1u : 0u));
    for (const vdtest::OpRecord &op : vdstore::ops_of(parts_.primary, Op::write))
        EXPECT_LE(op.offset, uint64_t{parts_.primary.erase_size}) << "a copy written beyond the next good block";
    EXPECT_EQ(occurrences(out_, kPrimaryCommitted), c.primary_committed ? 1u : 0u) << out_;
    EXPECT_EQ(field_found_by_a_fresh_process(), "BBBB");
    EXPECT_EQ(vdstore::copy_on(parts_.primary, c.copy_block), kNew) << "after the fresh start-up";
}

INSTANTIATE_TEST_SUITE_P(
    Commit, Retire,
    testing::Values(RetireCase{"worn_erase", Op::erase, 0, true, false, 1, true, true},
                    RetireCase{"worn_program", Op::write, 0, true, false, 1, true, true},
                    RetireCase{"marking_fails_once", Op::erase, 0, true, true, 1, true, true},
                    RetireCase{"erase_fails_twice_then_passes", Op::erase, 2, false, false, 0, false, true},
                    RetireCase{"program_fails_twice_then_passes", Op::write, 2, false, false, 0, false, true},
                    // the fresh start-up repairs the copy in its place
                    RetireCase{"every_erase_fails", Op::erase, vdtest::kAlways, false, false, 0, false, false}),
    [](const testing::TestParamInfo<RetireCase> &info) { return std::string(info.param.name); });

// A write of bytes the image holds already, after a commit left both copies
// verified: with both copies still intact and equal to the image nothing is
// erased or programmed and nothing is logged; a copy that no longer verifies
// or differs is rewritten, and the next start-up finds the image in both.
struct UnchangingCase {
    const char *name;
    bool chunk;
    void (*damage)(const vdstore::Partitions &parts, const Image &old_image);
    bool rewritten;
};

void PrintTo(const UnchangingCase &c, std::ostream *out) { *out << c.name; }

constexpr auto kNoDamage = [](const vdstore::Partitions &, const Image &) {};

const UnchangingCase kUnchanging[] = {
    {"both_hold_it", false, kNoDamage, false},
    {"both_hold_it_with_chunk", true, kNoDamage, false},
    {"backup_rotted", false, [](const vdstore::Partitions &parts, const Image &) { parts.backup.rot(41, 0x04); }, true},
    {"primary_trailer_lost", false,
     [](const vdstore::Partitions &parts, const Image &) { parts.primary.write_raw(VD_IMAGE_SIZE, Image(24, 0xFF)); },
     true},
    {"backup_holds_the_old_image", false,
     [](const vdstore::Partitions &parts, const Image &old_image) {
         parts.backup.erase_all();
         vdstore::program(parts.backup, old_image);
     },
     true},
    {"backup_rotted_with_chunk", true,
     [](const vdstore::Partitions &parts, const Image &) { parts.backup.rot(41, 0x04); }, true},
};

class Unchanging : public Commit, public testing::WithParamInterface<UnchangingCase> {};

TEST_P(Unchanging, WritesOnlyWhatDoesNotHoldTheImage)
{
    const UnchangingCase &c = GetParam();
    if (c.chunk)
        vdstore::configure_chunk(kOld);
    start();
    ASSERT_EQ(write("BBBB"), 0) << logged();
    c.damage(parts_, kOld);
    vdtest::clear_ops();
    vdtest::clear_log();

    ASSERT_EQ(write("BBBB"), 0) << out_ << logged();
    const std::size_t changes = vdstore::changes_of(parts_.primary) + vdstore::changes_of(parts_.backup);
    if (c.rewritten) {
        EXPECT_GT(changes, 0u);
    } else {
        EXPECT_EQ(changes, 0u);
        EXPECT_TRUE(out_.empty()) << out_;
        EXPECT_TRUE(vdtest::log_lines().empty()) << logged();
    }
    // what a fresh process finds, the chunk's memory lost as at a cold boot
    if (c.chunk)
        vdtest::mem_scramble(vdstore::kChunkAddress, VD_IMAGE_SIZE);
    EXPECT_EQ(field_found_by_a_fresh_process(), "BBBB");
    EXPECT_EQ(vdstore::copy_on(parts_.primary), kNew);
    EXPECT_EQ(vdstore::copy_on(parts_.backup), kNew);
}

INSTANTIATE_TEST_SUITE_P(Commit, Unchanging, testing::ValuesIn(kUnchanging),
                         [](const testing::TestParamInfo<UnchangingCase> &info) { return std::string(info.param.name); });

// A page that ECC cannot correct reads back as it is. It is no copy only once
// its marker's bytes are programmed to zeros: any other such page may be a
// copy erased part way, which another read, with fewer bits wrong, may take.
// Every erase of the backup fails and leaves its block undefined: the commit
// clears the block a start-up would read, by programming zeros over it, and
// the write is durable.
TEST_F(Commit, UndefinedCopyBesideTheNewOneIsCleared)
{
    start();
    parts_.backup.fail_next(Op::erase, vdtest::kAlways, EIO, vdtest::Leaves::partly);
    EXPECT_EQ(write("BBBB"), 0) << out_ << logged();
    parts_.backup.clear_faults();

    const Image left = vdstore::copy_on(parts_.backup);
    EXPECT_EQ(Image(left.begin() + VD_MARKER_OFFSET, left.begin() + VD_MARKER_OFFSET + 4), Image(4, 0))
        << "the undefined block was left as it was";
    EXPECT_EQ(field_found_by_a_fresh_process(), "BBBB");
}

// A partition of 128 erase blocks whose every erase fails: after two
// attempts at the copy's block, 32 spare blocks are tried with a pattern,
// two for each of the 16 attempts, not every one (then the clear's erase
// fails too, and zeros are programmed over the old copy), and with no spare
// taking a program nothing is marked bad.
TEST_F(Commit, AttemptsPerPartitionAreBounded)
{
    start(0, {16u << 20, 128u << 10, 2048});
    parts_.backup.fail_next(Op::erase, vdtest::kAlways, EIO);
    EXPECT_EQ(write("BBBB"), 0);
    EXPECT_EQ(parts_.backup.count(Op::erase), 2u + 32 + 1);
    EXPECT_EQ(parts_.backup.count(Op::mark_bad), 0u);
}

// The lock's own lines come first; neither the image nor the flash changes.
TEST_F(Commit, LockNotObtainableChangesNothing)
{
    start();
    ASSERT_TRUE(vdstore::block_store_lock());
    EXPECT_EQ(write("BBBB"), -1);
    EXPECT_TRUE(out_.empty()) << out_;
    EXPECT_EQ(vdstore::image_at(gVDPart), kOld);
    EXPECT_TRUE(vdtest::ops().empty());
    const auto lines = vdtest::log_lines();
    ASSERT_GE(lines.size(), 2u) << logged();
    EXPECT_NE(lines.back().message.find("Error: can not get file lock!!! "), std::string::npos) << logged();
    EXPECT_EQ(vdtest::count_log(vdtest::kError, "Error: can not get file lock!!! "), 1u) << logged();
}

// With pages above 2048 bytes the write sends a whole page: the image, its
// trailer, then zeros of the store's own, also when the image is a chunk that
// ends where its mapping ends.
TEST_F(Commit, LargePagesGetAZeroTail)
{
    const vdtest::NandGeometry geometry{1u << 20, 128u << 10, 4096};
    const uint64_t chunk = vdstore::kChunkAddress + 4096 - VD_IMAGE_SIZE; // the image fills its page's end
    char cmdline[64];
    std::snprintf(cmdline, sizeof cmdline, "res_vd_addr=0x%llx\n", static_cast<unsigned long long>(chunk));
    vdtest::write_cmdline(cmdline);
    vdtest::mem_write(chunk + VD_IMAGE_SIZE, std::vector<uint8_t>(2048, 0xAB)); // not the store's bytes
    start(0, geometry);
    ASSERT_GE(gVDInfo.chunk_fd, 0);

    EXPECT_EQ(write("BBBB"), 0) << logged();
    for (const vdtest::Device &device : {parts_.primary, parts_.backup}) {
        SCOPED_TRACE(device.id);
        const auto writes = vdstore::ops_of(device, Op::write);
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0].length, 4096u);
        EXPECT_EQ(vdstore::copy_on(device), kNew);
        // the trailer, then zeros
        const std::vector<uint8_t> tail = device.read_raw(VD_IMAGE_SIZE, 2048);
        EXPECT_EQ(tail[0], 'V');
        EXPECT_EQ(std::vector<uint8_t>(tail.begin() + 24, tail.end()), std::vector<uint8_t>(2048 - 24, 0));
    }
}

} // namespace
