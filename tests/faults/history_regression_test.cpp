// Histories of several operations in a row (commits, faults, cuts, grown bad
// blocks, forks and signals) that once lost a write that had returned 0 or
// left no record at all. Each case keeps its own model: the last write that
// returned 0 and the one in flight after it; the verdict is taken from what a
// fresh process finds, and from the raw copies on the devices.
//
//   history_regression_test --gtest_filter='History.GrownBadBlockAfterInterruptedMove'
#include "store_scenario.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <pthread.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using vdstore::Image;
using vdtest::Op;

constexpr unsigned kF = 1000; // the field the histories change
constexpr unsigned kG = 1100; // an unrelated field
constexpr unsigned kLen = 8;

constexpr uint32_t kKiB = 1024;
constexpr vdtest::NandGeometry kSmall{1024 * kKiB, 128 * kKiB, 2048};
constexpr uint64_t kTrailerSize = 24;

std::string text_of(const unsigned char *image, unsigned pos)
{
    return std::string(reinterpret_cast<const char *>(image + pos), strnlen(reinterpret_cast<const char *>(image + pos), kLen));
}

// A write of `value` into field `pos` by this process; the store's result.
int write_field(unsigned pos, const std::string &value)
{
    char field[kLen + 1] = {};
    value.copy(field, kLen);
    return qk_vendor_data_write_string(field, pos, kLen);
}

VDTEST_ENTRY(history_write)
{
    std::printf("RESULT %d\n", write_field(static_cast<unsigned>(std::stoul(args.at(0))), args.at(1)));
    return 0;
}

VDTEST_ENTRY(history_startup)
{
    const unsigned char *image = qk_vendor_data_init();
    if (image == nullptr)
        std::printf("RESULT none\n");
    else
        std::printf("RESULT %s|%s\n", text_of(image, kF).c_str(), text_of(image, kG).c_str());
    return 0;
}

std::string result_of(const vdtest::ChildResult &child)
{
    const std::size_t at = child.out.find("RESULT ");
    if (at == std::string::npos)
        return child.killed_by(SIGKILL) ? "killed" : "crashed: " + child.describe();
    return child.out.substr(at + 7, child.out.find('\n', at) - at - 7);
}

// A fresh process's write: its result, "killed" when a cut ended it.
std::string fresh_write(unsigned pos, const std::string &value)
{
    return result_of(vdtest::run_entry("history_write", {std::to_string(pos), value}));
}

// What a fresh process's start-up finds: "F|G", or "none".
std::string fresh_startup() { return result_of(vdtest::run_entry("history_startup")); }

// The last write that returned 0 and the one in flight after it, of field F.
struct Model {
    std::string durable;
    std::optional<std::string> in_flight;

    void wrote(const std::string &value, const std::string &result)
    {
        if (result == "0") {
            durable = value;
            in_flight.reset();
        } else {
            in_flight = value;
        }
    }
    // A start-up found `found`: the durable value or the one in flight, which
    // then becomes the record.
    void judge(const std::string &found, const char *when)
    {
        SCOPED_TRACE(when);
        const std::string value = found.substr(0, found.find('|'));
        ASSERT_NE(found, "none") << "no record at all";
        if (in_flight && value == *in_flight)
            durable = value;
        else
            EXPECT_EQ(value, durable) << "the last write that returned 0 is lost";
        in_flight.reset();
    }
};

// The copy where a start-up finds it: the image and its trailer.
Image raw_copy(const vdtest::Device &device)
{
    const uint64_t at = device.kind == vdtest::Kind::nand ? uint64_t{vdstore::first_good_block(device)} * device.erase_size : 0;
    return device.read_raw(at, VD_IMAGE_SIZE + kTrailerSize);
}

uint64_t sequence_of(const Image &copy)
{
    uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i)
        value = value << 8 | copy[VD_IMAGE_SIZE + 12 + i];
    return value;
}

// Both copies hold the same image (a copy without a trailer beside its
// repaired twin with one counts as the same).
void expect_equal_copies(const vdstore::Partitions &parts)
{
    const Image primary = raw_copy(parts.primary), backup = raw_copy(parts.backup);
    EXPECT_TRUE(std::equal(primary.begin(), primary.begin() + VD_IMAGE_SIZE, backup.begin()))
        << "the copies differ after a start-up";
}

// Both copies hold F=value, committed (with trailers) by a fresh process.
Model committed(const vdstore::Partitions &parts, const std::string &value)
{
    vdstore::program(parts.primary, vdstore::valid_image(0));
    vdstore::program(parts.backup, vdstore::valid_image(0));
    Model model;
    const std::string result = fresh_write(kF, value);
    EXPECT_EQ(result, "0");
    model.wrote(value, result);
    return model;
}

// 1. A move of the primary's copy past its worn block 0, cut while block 0
// is marked bad; the next start-up repairs block 0 from the backup; a commit
// returns 0; block 0 then goes bad. The block beyond must not bring back the
// write that never returned.
TEST(History, GrownBadBlockAfterInterruptedMove)
{
    const vdstore::Partitions parts = vdstore::add_nand_pair(kSmall);
    Model model = committed(parts, "5");

    const std::vector<Image> saved{parts.primary.contents(), parts.backup.contents()};
    bool cut_in_marking = false;
    for (unsigned n = 1; n <= 16 && !cut_in_marking; ++n) {
        for (std::size_t i = 0; i < 2; ++i) {
            const vdtest::Device &device = i == 0 ? parts.primary : parts.backup;
            device.erase_all();
            device.write_raw(0, saved[i]);
            for (uint32_t block : device.bad_blocks())
                device.mark_bad(block, false);
        }
        parts.primary.wear_out(0, Op::write);
        vdtest::clear_ops();
        vdtest::cut_power_at(n);
        const std::string result = fresh_write(kF, "6");
        vdtest::cancel_power_cut();
        vdtest::power_on();
        parts.primary.clear_faults();
        for (const vdtest::OpRecord &record : vdtest::ops())
            cut_in_marking |= record.cut && record.op == Op::mark_bad;
        if (cut_in_marking)
            model.wrote("6", result);
    }
    ASSERT_TRUE(cut_in_marking) << "no cut fell in the marking of block 0";

    model.judge(fresh_startup(), "the start-up after the cut");
    model.wrote("7", fresh_write(kF, "7"));
    EXPECT_EQ(model.durable, "7");
    parts.primary.mark_bad(0);
    model.judge(fresh_startup(), "the start-up after block 0 went bad");
    expect_equal_copies(parts);
}

// 2. With the chunk, a process that started before five commits of others
// commits: the copies' sequence numbers only go up.
TEST(History, ChunkCommitRaisesTheSequence)
{
    const vdstore::Partitions parts = vdstore::add_nand_pair(kSmall);
    committed(parts, "1");
    vdstore::configure_chunk(vdstore::with_field(vdstore::valid_image(0), kF, "1"));
    ASSERT_NE(qk_vendor_data_init(), nullptr) << vdstore::logged();
    for (int i = 2; i <= 6; ++i)
        ASSERT_EQ(fresh_write(kG, std::to_string(i)), "0");
    const uint64_t before = std::max(sequence_of(raw_copy(parts.primary)), sequence_of(raw_copy(parts.backup)));
    ASSERT_EQ(write_field(kF, "late"), 0) << vdstore::logged();
    EXPECT_GT(sequence_of(raw_copy(parts.primary)), before);
    EXPECT_GT(sequence_of(raw_copy(parts.backup)), before);
    EXPECT_EQ(fresh_startup(), "late|6");
}

// 3. A commit returns 0 with the backup blank; the next commit is cut at its
// first erase or write: the copy that holds the record must still be there.
struct BlankBackup {
    const char *name;
    vdtest::NandGeometry backup;
    void (*fault)(const vdtest::Device &backup);
};

const BlankBackup kBlankBackups[] = {
    {"one_worn_block", {128 * kKiB, 128 * kKiB, 2048},
     [](const vdtest::Device &backup) { backup.wear_out(0, Op::write); }},
    {"worn_block_0_marking_fails", kSmall,
     [](const vdtest::Device &backup) {
         backup.wear_out(0, Op::write);
         backup.fail_next(Op::mark_bad, vdtest::kAlways, EIO);
     }},
    {"burst_of_eight_write_errors", kSmall,
     [](const vdtest::Device &backup) { backup.fail_next(Op::write, 8, EIO); }},
};

class BlankBackupThenCut : public testing::TestWithParam<BlankBackup> {};

TEST_P(BlankBackupThenCut, KeepsTheRecord)
{
    const vdstore::Partitions parts{vdtest::add_nand("vendordata", kSmall),
                                    vdtest::add_nand("vd_restore", GetParam().backup)};
    Model model = committed(parts, "5");
    // one process makes both commits: a start-up in between would repair the backup
    ASSERT_NE(qk_vendor_data_init(), nullptr);
    GetParam().fault(parts.backup);
    model.wrote("6", std::to_string(write_field(kF, "6")));
    ASSERT_EQ(model.durable, "6") << "the setup expects the write to return 0" << vdstore::logged();
    vdtest::cut_power_at(1);
    model.wrote("7", result_of(vdtest::run_in_child([] {
                    std::printf("RESULT %d\n", write_field(kF, "7"));
                    return 0;
                })));
    vdtest::power_on();
    parts.backup.clear_faults();
    model.judge(fresh_startup(), "the start-up after the cut");
}

INSTANTIATE_TEST_SUITE_P(History, BlankBackupThenCut, testing::ValuesIn(kBlankBackups),
                         [](const testing::TestParamInfo<BlankBackup> &info) { return std::string(info.param.name); });

// 4. The main thread forks while another thread's commit is in progress;
// another process then writes F; the child writes only G. F must stay what
// the other process wrote.
TEST(History, ForkDuringAnotherThreadsCommit)
{
    const vdstore::Partitions parts = vdstore::add_nand_pair(kSmall);
    committed(parts, "1");
    const vdtest::ChildResult parent = vdtest::run_in_child([] {
        if (qk_vendor_data_init() == nullptr)
            return 10;
        int go[2];
        if (pipe(go) != 0)
            return 11;
        vdtest::HeldRequest held("/tmp/fork-during-commit.hold");
        std::thread writer([] { write_field(kF, "2"); });
        while (!held.reached()) // inside the primary's erase
            std::this_thread::yield();
        const pid_t child = fork();
        if (child == 0) {
            char byte;
            if (read(go[0], &byte, 1) != 1)
                _exit(12);
            _exit(write_field(kG, "child") == 0 ? 0 : 13);
        }
        held.release();
        writer.join();
        if (fresh_write(kF, "3") != "0")
            return 14;
        if (write(go[1], "x", 1) != 1)
            return 15;
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 16;
    });
    ASSERT_TRUE(parent.ok()) << parent.describe();
    EXPECT_EQ(fresh_startup(), "3|child");
    expect_equal_copies(parts);
}

// 5. A signal handler writes while its own thread is inside a commit. Its
// write may be refused; a write that returned 0 must be on flash, and both
// copies hold the record.
std::atomic<int> gHandlerResult{-2};

void write_from_handler(int) { gHandlerResult = write_field(kG, "handler"); }

TEST(History, SignalHandlerWritesDuringItsThreadsCommit)
{
    const vdstore::Partitions parts = vdstore::add_nand_pair(kSmall);
    committed(parts, "1");
    ASSERT_NE(qk_vendor_data_init(), nullptr);
    vdtest::flash_command("timing set erase=100000");
    vdtest::flash_command("timing on");
    struct sigaction action {};
    action.sa_handler = write_from_handler;
    action.sa_flags = SA_RESTART;
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    const pthread_t self = pthread_self();
    std::thread signaller([self] {
        usleep(50000); // inside the primary's erase
        pthread_kill(self, SIGUSR1);
    });
    const int outer = write_field(kF, "2");
    signaller.join();
    sigaction(SIGUSR1, &previous, nullptr);
    vdtest::flash_command("timing off");
    ASSERT_EQ(outer, 0) << vdstore::logged();
    ASSERT_NE(gHandlerResult.load(), -2) << "the handler did not run";
    const std::string found = fresh_startup();
    EXPECT_EQ(found.substr(0, found.find('|')), "2");
    if (gHandlerResult == 0)
        EXPECT_EQ(found, "2|handler") << "the handler's write returned 0 and is lost";
    else
        EXPECT_TRUE(vdtest::find_log(vdtest::kError, "Error: write from inside a commit")) << vdstore::logged();
    expect_equal_copies(parts);
}

// 6. A partition whose device does not exist: the write that reached the
// other copy returns 0.
TEST(History, RemovedDeviceNodeIsAbsent)
{
    const vdstore::Partitions parts = vdstore::add_nand_pair(kSmall);
    committed(parts, "1");
    parts.primary.remove_node();
    EXPECT_EQ(fresh_write(kF, "2"), "0");
    EXPECT_EQ(fresh_startup(), "2|");
}

TEST(History, EmmcKeyNamingAMissingPartitionIsAbsent)
{
    using namespace std::string_view_literals;
    vdtest::add_emmc_key("\0vendordata_mmcpart=7\0vd_restore_mmcpart=9\0"sv);
    const vdtest::Device primary = vdtest::add_emmc(vdstore::kEmmcPrimary, vdstore::kEmmcSize);
    vdstore::program(primary, vdstore::valid_image(0));
    EXPECT_EQ(fresh_write(kF, "2"), "0");
    EXPECT_EQ(fresh_startup(), "2|");
}

// 7. The chunk holds an image newer than flash; a commit whose erases fail
// on both partitions commits nothing and must keep the intact older copies.
TEST(History, FailedCommitKeepsIntactOlderCopies)
{
    const vdstore::Partitions parts = vdstore::add_nand_pair(kSmall);
    committed(parts, "1");
    vdstore::configure_chunk(vdstore::with_field(vdstore::valid_image(0), kF, "chunk"));
    for (const vdtest::Device *device : {&parts.primary, &parts.backup})
        device->fail_next(Op::erase, vdtest::kAlways, EIO);
    const std::string result = fresh_write(kF, "2");
    for (const vdtest::Device *device : {&parts.primary, &parts.backup})
        device->clear_faults();
    // a cold boot: the reserved memory holds nothing
    vdtest::mem_scramble(vdstore::kChunkAddress, VD_IMAGE_SIZE);
    const std::string found = fresh_startup();
    ASSERT_NE(found, "none") << "write " << result << ": no record after a cold boot";
    const std::string value = found.substr(0, found.find('|'));
    EXPECT_TRUE(value == "1" || (value == "2" && result == "0")) << found;
}

// 8. A client's own tests fake the partitions with plain files, which answer
// every MTD request ENOTTY: writes go on without the erase.
TEST(History, PlainFileAsNandDevice)
{
    const vdstore::Partitions parts = vdstore::add_nand_pair(kSmall);
    Image blank(kSmall.size, 0xFF);
    const Image factory = vdstore::valid_image(0);
    std::copy(factory.begin(), factory.end(), blank.begin());
    for (const vdtest::Device *device : {&parts.primary, &parts.backup}) {
        device->remove_node();
        const int fd = open(device->path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, blank.data(), blank.size()), static_cast<ssize_t>(blank.size()));
        close(fd);
    }
    Model model;
    model.durable = "";
    for (const char *value : {"2", "3"}) {
        const std::string result = fresh_write(kF, value);
        EXPECT_EQ(result, "0") << value;
        model.wrote(value, result);
    }
    model.judge(fresh_startup(), "the start-up after two writes");
}

// 9. The primary's trailer is intact but its image no longer matches it; the
// backup holds an older writer's copy without a trailer. The corrupt copy
// must not become the record.
TEST(History, CorruptCopyDoesNotBeatIntactOlderOne)
{
    const vdstore::Partitions parts = vdstore::add_nand_pair(kSmall);
    committed(parts, "new");
    vdstore::program(parts.backup, vdstore::with_field(vdstore::valid_image(0), kF, "old"));
    parts.backup.write_raw(VD_IMAGE_SIZE, Image(kTrailerSize, 0xFF));
    parts.primary.rot(kF, 0x01); // "new" becomes "oew"
    EXPECT_EQ(fresh_startup(), "old|");
    expect_equal_copies(parts);
    EXPECT_EQ(fresh_startup(), "old|");
}

} // namespace
