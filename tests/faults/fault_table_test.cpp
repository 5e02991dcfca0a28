// Faults besides power: both copies hold an old image, one commit of a new
// image runs with a fault injected on one copy or on each, and fresh processes
// judge what is left once the faults are cleared, and again after the flash
// emulator restarts:
// - a write that returned 0 is found by every later start-up;
// - a start-up finds exactly the old or the new image, never a mix, and never
//   none, except where both devices fail every write after their erases went
//   through, or keep no good block (nothing is left that could hold an image);
// - after that start-up both copies are equal and hold the image it found
//   (where a partition still has a good block to hold one).
// The verdict rests on the state before the commit and on what fresh
// processes find, never on what the committing process left behind.
//
// Each row prints one line of the table; its name replays it alone:
//   fault_table_test --gtest_filter='*/nand_bad0_both_write_fails_once'
#include "store_scenario.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <ostream>
#include <unistd.h>

namespace {

using vdstore::Image;
using vdtest::Op;

constexpr unsigned kPos = 1020;
const Image kOld = vdstore::with_field(vdstore::valid_image(0x5A), kPos, "AAAAAAAAAAA");
const Image kNew = vdstore::with_field(vdstore::valid_image(0x5A), kPos, "BBBBBBBBBBB");

// ---------------------------------------------------------------- the flash

struct Flow {
    const char *name;
    bool emmc;
    vdtest::NandGeometry geometry;
    bool bad_first_block;
};

constexpr uint32_t kKiB = 1024;
const Flow kFlows[] = {
    {"nand", false, {1024 * kKiB, 128 * kKiB, 2048}, false},
    {"nand_bad0", false, {1024 * kKiB, 128 * kKiB, 2048}, true},
    {"nand_4k", false, {1024 * kKiB, 128 * kKiB, 4096}, false},
    {"nand_384k", false, {1536 * kKiB, 384 * kKiB, 4096}, false},
    {"nand_384k_bad0", false, {1536 * kKiB, 384 * kKiB, 4096}, true},
    {"nand_1block", false, {128 * kKiB, 128 * kKiB, 2048}, false},
    {"emmc", true, {}, false},
};

// ---------------------------------------------------------------- the faults

enum class Fault {
    erase_fails_once,
    erase_fails_once_partly, // and leaves its block undefined
    erase_fails_always,      // every erase of the device fails
    write_fails_once,
    write_fails_once_partly, // and leaves its page half programmed (eMMC: half its sectors)
    write_fails_always,      // every write of the device fails
    short_write,        // one write programs only its first 256 bytes
    read_fails_once,
    read_fails_always,
    short_read,
    flipped_bit, // one read returns a bit of the field flipped
    sync_fails_once,
    sync_fails_always,
    goes_bad_at_erase, // the copy's block goes bad under the commit's erase
    goes_bad_at_write, // or under its write
    worn_erase,        // every erase of the copy's block fails, the driver reports it good
    worn_erase_partly, // the same, each leaving the block undefined
    worn_write,        // every program in the copy's block fails
    worn_write_partly, // the same, each leaving its page half programmed
    write_and_read_fail_once,
    write_and_read_fail_always,
    erase_write_and_read_fail_always,
    query_fails_always, // every bad-block query of the device fails with EIO
};

struct FaultSpec {
    Fault fault;
    const char *name;
    bool nand, emmc; // where the fault exists
};

const FaultSpec kFaults[] = {
    {Fault::erase_fails_once, "erase_fails_once", true, false},
    {Fault::erase_fails_once_partly, "erase_fails_once_partly", true, false},
    {Fault::erase_fails_always, "erase_fails_always", true, false},
    {Fault::write_fails_once, "write_fails_once", true, true},
    {Fault::write_fails_once_partly, "write_fails_once_partly", true, true},
    {Fault::write_fails_always, "write_fails_always", true, true},
    {Fault::short_write, "short_write", true, true},
    {Fault::read_fails_once, "read_fails_once", true, true},
    {Fault::read_fails_always, "read_fails_always", true, true},
    {Fault::short_read, "short_read", true, true},
    {Fault::flipped_bit, "flipped_bit", true, true},
    {Fault::sync_fails_once, "sync_fails_once", false, true},
    {Fault::sync_fails_always, "sync_fails_always", false, true},
    {Fault::goes_bad_at_erase, "goes_bad_at_erase", true, false},
    {Fault::goes_bad_at_write, "goes_bad_at_write", true, false},
    {Fault::worn_erase, "worn_erase", true, false},
    {Fault::worn_erase_partly, "worn_erase_partly", true, false},
    {Fault::worn_write, "worn_write", true, false},
    {Fault::worn_write_partly, "worn_write_partly", true, false},
    {Fault::write_and_read_fail_once, "write_and_read_fail_once", true, true},
    {Fault::write_and_read_fail_always, "write_and_read_fail_always", true, true},
    {Fault::erase_write_and_read_fail_always, "erase_write_and_read_fail_always", true, false},
    {Fault::query_fails_always, "query_fails_always", true, false},
};

using vdtest::kAlways;
using vdtest::Leaves;


void inject(const vdtest::Device &device, Fault fault)
{
    switch (fault) {
    case Fault::erase_fails_once_partly:
        return device.fail_next(Op::erase, 1, EIO, Leaves::partly);
    case Fault::write_fails_once_partly:
        return device.fail_next(Op::write, 1, EIO, Leaves::partly);
    case Fault::worn_erase:
        return device.wear_out(vdstore::first_good_block(device), Op::erase);
    case Fault::worn_erase_partly:
        return device.wear_out(vdstore::first_good_block(device), Op::erase, Leaves::partly);
    case Fault::worn_write:
        return device.wear_out(vdstore::first_good_block(device), Op::write);
    case Fault::worn_write_partly:
        return device.wear_out(vdstore::first_good_block(device), Op::write, Leaves::partly);
    case Fault::erase_fails_once:
        return device.fail_next(Op::erase, 1, EIO);
    case Fault::erase_fails_always:
        return device.fail_next(Op::erase, kAlways, EIO);
    case Fault::write_fails_once:
        return device.fail_next(Op::write, 1, EIO);
    case Fault::write_fails_always:
        return device.fail_next(Op::write, kAlways, EIO);
    case Fault::short_write:
        return device.short_next(Op::write, 256); // shorter than any single write of a copy
    case Fault::read_fails_once:
        return device.fail_next(Op::read, 1, EIO);
    case Fault::read_fails_always:
        return device.fail_next(Op::read, kAlways, EIO);
    case Fault::short_read:
        return device.short_next(Op::read, VD_IMAGE_SIZE / 2);
    case Fault::flipped_bit:
        return device.flip_next_read(kPos, 0x10);
    case Fault::sync_fails_once:
        return device.fail_next(Op::sync, 1, EIO);
    case Fault::sync_fails_always:
        return device.fail_next(Op::sync, kAlways, EIO);
    case Fault::goes_bad_at_erase:
        return device.bad_at(1);
    case Fault::goes_bad_at_write:
        return device.bad_at(2);
    case Fault::write_and_read_fail_once:
        device.fail_next(Op::write, 1, EIO);
        return device.fail_next(Op::read, 1, EIO);
    case Fault::write_and_read_fail_always:
        device.fail_next(Op::write, kAlways, EIO);
        return device.fail_next(Op::read, kAlways, EIO);
    case Fault::erase_write_and_read_fail_always:
        device.fail_next(Op::erase, kAlways, EIO);
        device.fail_next(Op::write, kAlways, EIO);
        return device.fail_next(Op::read, kAlways, EIO);
    case Fault::query_fails_always:
        return device.set_bad_block_query(EIO);
    }
}

bool one_block(const Flow &flow)
{
    return !flow.emmc && flow.geometry.size == flow.geometry.erase_size;
}

// The faulted partition keeps no good block: a partition of one erase block
// whose block goes bad has no place left for a copy.
bool loses_its_block(const Flow &flow, Fault fault)
{
    return one_block(flow) && (fault == Fault::goes_bad_at_erase || fault == Fault::goes_bad_at_write);
}

// Where the next start-up may find no image at all: both devices fail every
// write after their erases went through (on eMMC, every sync after the first
// step took the marker away; in a partition of one block, every program of
// that block), or neither keeps a block that can hold a copy (gone bad, or
// worn so that every erase destroys what it held).
bool nothing_can_hold_an_image(const Flow &flow, Fault fault)
{
    if (flow.emmc)
        return fault == Fault::sync_fails_always;
    const bool worn_out = one_block(flow) && (fault == Fault::worn_write || fault == Fault::worn_write_partly ||
                                              fault == Fault::worn_erase_partly);
    return fault == Fault::write_fails_always || fault == Fault::write_and_read_fail_always || worn_out ||
           loses_its_block(flow, fault);
}

// ---------------------------------------------------------------- the rows

enum class Target { primary, backup, both };
const char *target_name(Target t)
{
    return t == Target::primary ? "primary" : t == Target::backup ? "backup" : "both";
}

struct Row {
    const Flow *flow;
    Target target;
    const FaultSpec *fault;
};

std::string row_name(const Row &row)
{
    return std::string(row.flow->name) + "_" + target_name(row.target) + "_" + row.fault->name;
}

void PrintTo(const Row &row, std::ostream *os) { *os << row_name(row); }

// What the write returns. It is durable (0) when one copy reads back as the
// new image and the other as well, or reads back without the marker; the
// primary is written first, and where it ends holding no image the backup,
// the last copy of the old one, is not touched; so:
int expected_result(const Row &row)
{
    const Flow &flow = *row.flow;
    const Fault fault = row.fault->fault;
    const bool both = row.target == Target::both;
    switch (fault) {
    case Fault::read_fails_always:
    case Fault::write_and_read_fail_always:
    case Fault::erase_write_and_read_fail_always:
    case Fault::query_fails_always:
        return -1; // a copy that cannot be read, or found, may hold the old image
    case Fault::write_fails_always:
        // eMMC: the old copy stays and cannot be cleared; NAND: it was erased,
        // and the backup, the last copy of the old image, is then left alone
        return flow.emmc || row.target != Target::backup ? -1 : 0;
    case Fault::erase_fails_always:
        return both ? -1 : 0; // beside a committed copy the failed one is cleared
    case Fault::sync_fails_always:
        // the primary's first step took its marker away: the backup is left alone
        return row.target != Target::backup ? -1 : 0;
    case Fault::erase_fails_once:
        return both && one_block(flow) ? -1 : 0; // no second attempt: both keep the old image
    case Fault::goes_bad_at_erase:
    case Fault::goes_bad_at_write:
        return loses_its_block(flow, fault) ? -1 : 0; // a copy with no place cannot be read
    case Fault::worn_erase:
        // the copy moves to the next good block; with none, beside a committed
        // copy the worn one is cleared
        return both && one_block(flow) ? -1 : 0;
    case Fault::worn_erase_partly:
    case Fault::worn_write:
    case Fault::worn_write_partly:
        // the same, but a primary with no block to move to has lost the old
        // image, and the backup, its last copy, is left alone
        return one_block(flow) && row.target != Target::backup ? -1 : 0;
    default:
        return 0; // a second attempt or a second look reaches the new image
    }
}

std::vector<Row> rows()
{
    std::vector<Row> all;
    for (const Flow &flow : kFlows)
        for (const FaultSpec &fault : kFaults)
            if (flow.emmc ? fault.emmc : fault.nand)
                for (Target target : {Target::primary, Target::backup, Target::both})
                    all.push_back({&flow, target, &fault});
    return all;
}

// ---------------------------------------------------------------- judging

const char *classify(const std::optional<Image> &image)
{
    if (!image)
        return "none";
    return *image == kOld ? "old" : *image == kNew ? "new" : "other";
}

// The copy as the device serves it where a reader finds it: nothing when it
// cannot be read or does not carry the marker.
std::optional<Image> served_copy(const vdtest::Device &device)
{
    const int fd = open(device.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    Image copy(VD_IMAGE_SIZE);
    const off_t at = static_cast<off_t>(uint64_t{vdstore::first_good_block(device)} * device.erase_size);
    const bool read = pread(fd, copy.data(), copy.size(), at) == static_cast<ssize_t>(copy.size());
    close(fd);
    if (!read || !std::equal(vdstore::kMarker, vdstore::kMarker + 4, copy.begin() + VD_MARKER_OFFSET))
        return std::nullopt;
    return copy;
}

// A start-up in a fresh process: the image it found, as "old", "new", "other"
// or "none".
VDTEST_ENTRY(fault_startup)
{
    const unsigned char *image = qk_vendor_data_init();
    std::printf("RESULT %s\n", image ? classify(vdstore::image_at(image)) : "none");
    return 0;
}

std::string fresh_startup()
{
    const vdtest::ChildResult next = vdtest::run_entry("fault_startup");
    const std::size_t at = next.out.find("RESULT ");
    if (!next.ok() || at == std::string::npos)
        return "crashed: " + next.describe();
    return next.out.substr(at + 7, next.out.find('\n', at) - at - 7);
}

// What one start-up found and what both copies hold after it.
struct Look {
    std::string found;
    std::string primary, backup;
};

Look look(const vdstore::Partitions &parts)
{
    Look seen{fresh_startup(), {}, {}};
    seen.primary = classify(served_copy(parts.primary));
    seen.backup = classify(served_copy(parts.backup));
    return seen;
}

// What the oracle allows a row: no image at all, or a partition without a copy.
struct Allowance {
    bool none;
    bool primary_lost, backup_lost;
};

// The oracle for one start-up after a commit that returned `result`.
void judge(const Look &seen, int result, const Allowance &allowed, const char *when)
{
    SCOPED_TRACE(when);
    if (result == 0) {
        EXPECT_EQ(seen.found, "new") << "a write that returned 0 is lost";
    }
    if (seen.found == "none") {
        EXPECT_TRUE(allowed.none) << "the start-up found no image";
        return;
    }
    EXPECT_TRUE(seen.found == "old" || seen.found == "new") << "the start-up found " << seen.found;
    if (!allowed.primary_lost) {
        EXPECT_EQ(seen.primary, seen.found) << "the primary differs from what the start-up found";
    }
    if (!allowed.backup_lost) {
        EXPECT_EQ(seen.backup, seen.found) << "the backup differs from what the start-up found";
    }
}

class FaultTable : public testing::TestWithParam<Row> {};

TEST_P(FaultTable, CommitUnderFault)
{
    const Row row = GetParam();
    const Flow &flow = *row.flow;
    const vdstore::Partitions parts = flow.emmc ? vdstore::add_emmc_pair() : vdstore::add_nand_pair(flow.geometry);
    const std::vector<vdtest::Device> both{parts.primary, parts.backup};
    for (const vdtest::Device &device : both) {
        if (flow.bad_first_block)
            device.mark_bad(0);
        vdstore::program(device, kOld, vdstore::first_good_block(device));
    }
    ASSERT_NE(qk_vendor_data_init(), nullptr) << vdstore::logged();
    ASSERT_EQ(vdstore::image_at(gVDPart), kOld);

    if (row.target != Target::backup)
        inject(parts.primary, row.fault->fault);
    if (row.target != Target::primary)
        inject(parts.backup, row.fault->fault);
    unsigned char field[11];
    std::copy(kNew.begin() + kPos, kNew.begin() + kPos + sizeof field, field);
    int result = -2;
    const std::string out =
        vdtest::capture_stdout([&] { result = qk_vendor_data_write(field, kPos, sizeof field); });
    for (const vdtest::Device &device : both) {
        device.clear_faults();
        if (!flow.emmc)
            device.set_bad_block_query(0);
    }
    SCOPED_TRACE(out + vdstore::logged());
    EXPECT_EQ(vdstore::image_at(gVDPart), kNew) << "the image in memory lost the new bytes";

    const bool lost = loses_its_block(flow, row.fault->fault);
    const Allowance allowed{row.target == Target::both && nothing_can_hold_an_image(flow, row.fault->fault),
                            lost && row.target != Target::backup, lost && row.target != Target::primary};
    const Look first = look(parts);
    judge(first, result, allowed, "the first start-up");
    vdtest::restart_flash();
    const Look again = look(parts);
    judge(again, result, allowed, "a start-up after the flash emulator restarted");
    EXPECT_EQ(again.found, first.found) << "two start-ups found different images";
    const bool holds = !HasFailure();
    EXPECT_EQ(result, expected_result(row));

    std::printf("| %-52s | write %2d | start-up: %-5s copies %-5s %-5s | after restart: %-5s | %s |\n",
                row_name(row).c_str(), result, first.found.c_str(), first.primary.c_str(), first.backup.c_str(),
                again.found.c_str(), holds ? "holds " : "BROKEN");
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTable, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row> &info) { return row_name(info.param); });

} // namespace
