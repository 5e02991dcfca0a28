// Processes sharing the store through the reserved-memory chunk: a write of
// one is seen by the others at once, and concurrent writers of different
// fields lose nothing.
#include "store_scenario.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using vdstore::Image;
using vdstore::logged;

constexpr unsigned int kFieldLen = 12;

unsigned int field_pos(int process, int thread) { return 200 + kFieldLen * static_cast<unsigned>(process * 8 + thread); }

// The value a thread writes with its k-th write.
int value_of(int process, int thread, int k) { return process * 10000 + thread * 100 + k; }

// Decodes an integer field of a flash copy the way the store wrote it.
int field_of(const Image &copy, unsigned int pos)
{
    return std::stoi(std::string(reinterpret_cast<const char *>(copy.data()) + pos, kFieldLen).c_str());
}

// Both copies valid and the chunk named on the command line (its memory
// holds no image yet: the first start-up fills it).
vdstore::Partitions shared_store()
{
    vdstore::Partitions parts = vdstore::add_nand_pair();
    vdstore::program(parts.primary, vdstore::valid_image());
    vdstore::program(parts.backup, vdstore::valid_image());
    vdstore::configure_chunk(Image(VD_IMAGE_SIZE, 0));
    return parts;
}

// args: pos, value to write, pos and value to expect there first.
VDTEST_ENTRY(write_after_check)
{
    int seen = 0;
    if (qk_vendor_data_read_int(std::stoul(args[2]), kFieldLen, &seen) != 0 || seen != std::stoi(args[3]))
        return 2;
    return qk_vendor_data_write_int(std::stoi(args[1]), std::stoul(args[0]), kFieldLen) == 0 ? 0 : 1;
}

TEST(Sharing, WriteOfOneProcessIsSeenByAnotherAtOnce)
{
    const vdstore::Partitions parts = shared_store();
    ASSERT_EQ(qk_vendor_data_write_int(111, 140, kFieldLen), 0) << logged();
    ASSERT_GE(gVDInfo.chunk_fd, 0);

    // a fresh process sees this one's write, then writes a field of its own
    const vdtest::ChildResult child = vdtest::run_entry("write_after_check", {"160", "222", "140", "111"});
    ASSERT_TRUE(child.ok()) << child.describe();

    int value = 0;
    EXPECT_EQ(qk_vendor_data_read_int(160, kFieldLen, &value), 0);
    EXPECT_EQ(value, 222);
    for (const vdtest::Device &device : {parts.primary, parts.backup}) {
        EXPECT_EQ(field_of(vdstore::copy_on(device), 140), 111) << device.id;
        EXPECT_EQ(field_of(vdstore::copy_on(device), 160), 222) << device.id;
    }
}

constexpr int kProcesses = 3;
constexpr int kThreads = 3;
constexpr int kWrites = 4;

// args: the process number. Each thread writes its own field kWrites times.
VDTEST_ENTRY(field_writer)
{
    const int process = std::stoi(args[0]);
    if (qk_vendor_data_init() == nullptr)
        return 1;
    int failures = 0;
    std::vector<std::thread> threads;
    std::vector<int> failed(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([process, t, &failed] {
            for (int k = 0; k < kWrites; ++k)
                if (qk_vendor_data_write_int(value_of(process, t, k), field_pos(process, t), kFieldLen) != 0)
                    ++failed[static_cast<std::size_t>(t)];
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    for (int count : failed)
        failures += count;
    return failures == 0 ? 0 : 3;
}

TEST(Sharing, ConcurrentWritersOfDifferentFieldsLoseNothing)
{
    const vdstore::Partitions parts = shared_store();
    ASSERT_NE(qk_vendor_data_init(), nullptr) << logged();

    std::vector<int> writers;
    for (int p = 0; p < kProcesses; ++p)
        writers.push_back(vdtest::start_entry("field_writer", {std::to_string(p)}));
    for (int pid : writers) {
        const vdtest::ChildResult result = vdtest::wait_child(pid);
        EXPECT_TRUE(result.ok()) << result.describe();
    }

    const Image primary = vdstore::copy_on(parts.primary);
    const Image backup = vdstore::copy_on(parts.backup);
    // a fresh start-up from flash alone, without the chunk
    qk_vendor_data_release();
    vdtest::write_cmdline("quiet\n");
    ASSERT_NE(qk_vendor_data_init(), nullptr) << logged();
    ASSERT_EQ(gVDInfo.chunk_fd, -1);

    const Image chunk = vdstore::chunk_content();
    for (int p = 0; p < kProcesses; ++p) {
        for (int t = 0; t < kThreads; ++t) {
            SCOPED_TRACE(testing::Message() << "process " << p << " thread " << t);
            const unsigned int pos = field_pos(p, t);
            const int expected = value_of(p, t, kWrites - 1);
            EXPECT_EQ(field_of(chunk, pos), expected);
            EXPECT_EQ(field_of(primary, pos), expected);
            EXPECT_EQ(field_of(backup, pos), expected);
            int value = 0;
            EXPECT_EQ(qk_vendor_data_read_int(pos, kFieldLen, &value), 0);
            EXPECT_EQ(value, expected);
        }
    }
}

// ---------------------------------------------------------------- without the chunk

// Both copies valid, no chunk.
vdstore::Partitions heap_store()
{
    vdstore::Partitions parts = vdstore::add_nand_pair();
    vdstore::program(parts.primary, vdstore::valid_image());
    vdstore::program(parts.backup, vdstore::valid_image());
    return parts;
}

// args: the process number, the two ends of a pipe whose closing opens the
// gate, and a pipe's write end on which the process says it has loaded: every
// process loads the image before any of them writes.
VDTEST_ENTRY(late_writer)
{
    const int process = std::stoi(args[0]);
    if (qk_vendor_data_init() == nullptr)
        return 1;
    close(std::stoi(args[2]));
    if (write(std::stoi(args[3]), "l", 1) != 1)
        return 3;
    char byte;
    (void)!read(std::stoi(args[1]), &byte, 1);
    return qk_vendor_data_write_int(value_of(process, 0, 0), field_pos(process, 0), kFieldLen) == 0 ? 0 : 2;
}

// args: the number of increments. Each one reads the counter and writes it
// back one higher, under the store lock.
VDTEST_ENTRY(incrementer)
{
    alarm(60); // a writer that hangs under its own lock fails instead of hanging the test
    for (int k = 0, n = std::stoi(args[0]); k < n; ++k) {
        int lock_fd = -1;
        if (vendor_data_get_lock(&lock_fd) != 0)
            return 1;
        int count = 0;
        qk_vendor_data_read_int(1000, kFieldLen, &count);
        const int written = qk_vendor_data_write_int(count + 1, 1000, kFieldLen);
        vendor_data_release_lock(&lock_fd);
        if (written != 0)
            return 2;
    }
    return 0;
}

// Each process writes one field of its own after all have loaded: a commit
// takes in what the others committed, so no field is lost.
TEST(Sharing, WithoutTheChunkNoProcessLosesAnothersWrite)
{
    const vdstore::Partitions parts = heap_store();
    constexpr int kWriters = 4;
    int gate[2];
    int loaded[2];
    ASSERT_EQ(pipe(gate), 0);
    ASSERT_EQ(pipe(loaded), 0);
    std::vector<int> writers;
    for (int p = 0; p < kWriters; ++p)
        writers.push_back(vdtest::start_entry("late_writer", {std::to_string(p), std::to_string(gate[0]),
                                                              std::to_string(gate[1]), std::to_string(loaded[1])}));
    for (int p = 0; p < kWriters; ++p) {
        char byte;
        ASSERT_EQ(read(loaded[0], &byte, 1), 1) << "a writer did not start the store";
    }
    close(gate[1]);
    close(loaded[0]);
    close(loaded[1]);
    for (int pid : writers) {
        const vdtest::ChildResult result = vdtest::wait_child(pid);
        EXPECT_TRUE(result.ok()) << result.describe();
    }
    close(gate[0]);
    for (const vdtest::Device &device : {parts.primary, parts.backup}) {
        const Image copy = vdstore::copy_on(device);
        for (int p = 0; p < kWriters; ++p)
            EXPECT_EQ(field_of(copy, field_pos(p, 0)), value_of(p, 0, 0)) << device.id << " process " << p;
    }
}

// Read-modify-write under vendor_data_get_lock() in two processes without
// the chunk: every increment sees the one before it.
TEST(Sharing, ReadModifyWriteUnderTheLockSeesEveryCommit)
{
    const vdstore::Partitions parts = heap_store();
    constexpr int kIncrements = 20;
    const int first = vdtest::start_entry("incrementer", {std::to_string(kIncrements)});
    const int second = vdtest::start_entry("incrementer", {std::to_string(kIncrements)});
    for (int pid : {first, second}) {
        const vdtest::ChildResult result = vdtest::wait_child(pid);
        EXPECT_TRUE(result.ok()) << result.describe();
    }
    EXPECT_EQ(field_of(vdstore::copy_on(parts.primary), 1000), 2 * kIncrements);
    EXPECT_EQ(vdstore::copy_on(parts.primary), vdstore::copy_on(parts.backup));
}

// args: pos and value of a field to write.
VDTEST_ENTRY(write_field)
{
    return qk_vendor_data_write_int(std::stoi(args[1]), std::stoul(args[0]), kFieldLen) == 0 ? 0 : 1;
}

// A commit that reached no copy (every erase failed, the copies kept the old
// image) leaves its bytes in this process's image: the next commit carries
// them, on top of what another process committed meanwhile. With the chunk
// too (the other process's start-up sets the chunk from flash): the process
// keeps its own bytes beside the chunk.
class FailedCommit : public testing::TestWithParam<bool> {};

TEST_P(FailedCommit, BytesAreCarriedByTheNext)
{
    const vdstore::Partitions parts = GetParam() ? shared_store() : heap_store();
    ASSERT_NE(qk_vendor_data_init(), nullptr) << logged();
    ASSERT_EQ(gVDInfo.chunk_fd >= 0, GetParam());
    for (const vdtest::Device &device : {parts.primary, parts.backup})
        device.fail_next(vdtest::Op::erase, vdtest::kAlways, EIO);
    ASSERT_EQ(qk_vendor_data_write_int(11, 140, kFieldLen), -1);
    for (const vdtest::Device &device : {parts.primary, parts.backup})
        device.clear_faults();

    const vdtest::ChildResult other = vdtest::run_entry("write_field", {"160", "22"});
    ASSERT_TRUE(other.ok()) << other.describe();
    ASSERT_EQ(qk_vendor_data_write_int(33, 180, kFieldLen), 0) << logged();
    for (const vdtest::Device &device : {parts.primary, parts.backup}) {
        const Image copy = vdstore::copy_on(device);
        EXPECT_EQ(field_of(copy, 140), 11) << device.id;
        EXPECT_EQ(field_of(copy, 160), 22) << device.id;
        EXPECT_EQ(field_of(copy, 180), 33) << device.id;
    }
}

INSTANTIATE_TEST_SUITE_P(Sharing, FailedCommit, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) { return info.param ? "chunk" : "heap"; });

// The text of an integer field of a copy, up to its first 0 byte.
std::string text_of(const Image &copy, unsigned int pos)
{
    const char *field = reinterpret_cast<const char *>(copy.data()) + pos;
    return std::string(field, strnlen(field, kFieldLen));
}

// args: pos and value of a field to write, from a process that cannot open
// /dev/mem for writing (a service user without raw access to memory).
VDTEST_ENTRY(write_field_without_the_chunk)
{
    if (!vdtest::deny_mem())
        return 4;
    if (qk_vendor_data_init() == nullptr || gVDInfo.chunk_fd != -1)
        return 3;
    return qk_vendor_data_write_int(std::stoi(args[1]), std::stoul(args[0]), kFieldLen) == 0 ? 0 : 1;
}

// A process that cannot map the chunk commits to flash alone: a process on
// the chunk takes that write in at its next hold, so its own commit keeps it.
TEST(Sharing, CommitOnTheChunkKeepsTheWriteOfAProcessWithoutIt)
{
    const vdstore::Partitions parts = shared_store();
    ASSERT_EQ(qk_vendor_data_write_int(111, 140, kFieldLen), 0) << logged();
    ASSERT_GE(gVDInfo.chunk_fd, 0);

    const vdtest::ChildResult bare = vdtest::run_entry("write_field_without_the_chunk", {"160", "222"});
    ASSERT_TRUE(bare.ok()) << bare.describe();
    ASSERT_EQ(qk_vendor_data_write_int(333, 180, kFieldLen), 0) << logged();

    int value = 0;
    EXPECT_EQ(qk_vendor_data_read_int(160, kFieldLen, &value), 0);
    EXPECT_EQ(value, 222);
    for (const vdtest::Device &device : {parts.primary, parts.backup}) {
        const Image copy = vdstore::copy_on(device);
        EXPECT_EQ(text_of(copy, 140), "111") << device.id;
        EXPECT_EQ(text_of(copy, 160), "222") << device.id;
        EXPECT_EQ(text_of(copy, 180), "333") << device.id;
    }
}

// A fresh process on the chunk loads the write of a process without it,
// which the chunk does not hold.
TEST(Sharing, StartUpOnTheChunkLoadsTheWriteOfAProcessWithoutIt)
{
    const vdstore::Partitions parts = shared_store();
    ASSERT_NE(qk_vendor_data_init(), nullptr) << logged();
    ASSERT_GE(gVDInfo.chunk_fd, 0);

    const vdtest::ChildResult bare = vdtest::run_entry("write_field_without_the_chunk", {"160", "222"});
    ASSERT_TRUE(bare.ok()) << bare.describe();
    const vdtest::ChildResult fresh = vdtest::run_entry("write_after_check", {"180", "333", "160", "222"});
    EXPECT_TRUE(fresh.ok()) << "a fresh process on the chunk did not find the write: " << fresh.describe();
    for (const vdtest::Device &device : {parts.primary, parts.backup})
        EXPECT_EQ(text_of(vdstore::copy_on(device), 160), "222") << device.id;
}

// A process on the chunk that cannot read either copy under the lock does
// not know whether a process without the chunk committed: it writes nothing,
// so that write stays the record.
TEST(Sharing, CommitOnTheChunkThatReadsNoCopyWritesNothing)
{
    const vdstore::Partitions parts = shared_store();
    ASSERT_NE(qk_vendor_data_init(), nullptr) << logged();
    ASSERT_GE(gVDInfo.chunk_fd, 0);
    const vdtest::ChildResult bare = vdtest::run_entry("write_field_without_the_chunk", {"160", "222"});
    ASSERT_TRUE(bare.ok()) << bare.describe();

    for (const vdtest::Device &device : {parts.primary, parts.backup})
        device.fail_next(vdtest::Op::read, 4, EIO);
    EXPECT_EQ(qk_vendor_data_write_int(333, 180, kFieldLen), -1);
    for (const vdtest::Device &device : {parts.primary, parts.backup})
        device.clear_faults();
    const vdtest::ChildResult fresh = vdtest::run_entry("write_after_check", {"200", "444", "160", "222"});
    EXPECT_TRUE(fresh.ok()) << "the write of the process without the chunk was lost: " << fresh.describe();
}

// A warm reboot keeps the reserved memory, the marker included, with bits
// that decayed: the first start-up of the next boot takes flash, and its
// commit writes no decayed byte.
TEST(Sharing, StartUpAfterAWarmRebootTakesFlashOverTheDecayedChunk)
{
    const vdstore::Partitions parts = shared_store();
    ASSERT_EQ(qk_vendor_data_write_int(111, 140, kFieldLen), 0) << logged();
    qk_vendor_data_release(); // its process ended with the boot
    Image decayed = vdstore::chunk_content();
    decayed[141] ^= 0x04;
    vdtest::mem_write(vdstore::kChunkAddress, decayed);

    const vdtest::ChildResult fresh = vdtest::run_entry("write_after_check", {"180", "333", "140", "111"});
    EXPECT_TRUE(fresh.ok()) << "the first start-up after the reboot did not take flash: " << fresh.describe();
    for (const vdtest::Device &device : {parts.primary, parts.backup})
        EXPECT_EQ(text_of(vdstore::copy_on(device), 140), "111") << device.id;
}

} // namespace
