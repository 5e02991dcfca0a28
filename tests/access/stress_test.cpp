// Many writers at once: 8 processes of 4 threads, each thread writing its own
// fields (typed and raw), one thread of each process also incrementing a
// shared counter through a read-modify-write under vendor_data_get_lock(),
// with and without the chunk, some writers killed with SIGKILL at random
// moments. A fresh process then finds every committed value, the counter
// between the increments that returned 0 and those begun, both copies equal
// and the lock free. VD_STRESS_WRITES sets the writes per thread,
// VD_STRESS_SEED replays a run's kills.
#include "store_scenario.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using vdstore::Image;
using vdstore::logged;

constexpr int kProcesses = 8;
constexpr int kThreads = 4;
constexpr int kKilled = 2;
constexpr unsigned int kFieldLen = 8;
constexpr unsigned int kCounterPos = 1600;
constexpr unsigned int kCounterLen = 12;
constexpr int kIncrementEvery = 4; // thread 0 increments after every 4th write of its own
constexpr const char kProgressFile[] = "/tmp/stress_progress";

unsigned int typed_pos(int p, int t) { return 200 + kFieldLen * static_cast<unsigned>(p * kThreads + t); }
unsigned int raw_pos(int p, int t) { return 800 + kFieldLen * static_cast<unsigned>(p * kThreads + t); }

int writes_per_thread()
{
    const char *writes = std::getenv("VD_STRESS_WRITES");
    return writes ? std::atoi(writes) : 200;
}

// The last value begun and the last that returned 0, for one field.
struct FieldProgress {
    std::atomic<int> begun;
    std::atomic<int> done;
};

// Shared by the writers and the test through a file in the world's /tmp.
struct Progress {
    FieldProgress typed[kProcesses][kThreads];
    FieldProgress raw[kProcesses][kThreads];
    std::atomic<int> writes_begun;
    std::atomic<int> writes_done;
    std::atomic<int> writes_failed;
    std::atomic<int> increments_begun;
    std::atomic<int> increments_done;
};

Progress *map_progress(bool create)
{
    const int fd = open(kProgressFile, O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0), 0600);
    if (fd < 0 || (create && ftruncate(fd, sizeof(Progress)) != 0))
        return nullptr;
    void *memory = mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return memory == MAP_FAILED ? nullptr : static_cast<Progress *>(memory);
}

bool write_raw_value(int value, unsigned int pos)
{
    char text[16];
    std::snprintf(text, sizeof text, "%0*d", static_cast<int>(kFieldLen), value % 100000000);
    return qk_vendor_data_write(reinterpret_cast<unsigned char *>(text), pos, kFieldLen) == 0;
}

// One write of value k, odd ones typed and even ones raw; progress is noted
// before and after it.
void write_own(Progress *progress, int p, int t, int k)
{
    FieldProgress &field = k % 2 ? progress->typed[p][t] : progress->raw[p][t];
    field.begun.store(k);
    progress->writes_begun.fetch_add(1);
    const bool written = k % 2 ? qk_vendor_data_write_int(k, typed_pos(p, t), kFieldLen) == 0
                               : write_raw_value(k, raw_pos(p, t));
    if (!written) {
        progress->writes_failed.fetch_add(1);
        return;
    }
    field.done.store(k);
    progress->writes_done.fetch_add(1);
}

void increment(Progress *progress)
{
    progress->increments_begun.fetch_add(1);
    int lock_fd = -1;
    if (vendor_data_get_lock(&lock_fd) != 0)
        return;
    int count = 0;
    qk_vendor_data_read_int(kCounterPos, kCounterLen, &count); // empty before the first
    const bool written = qk_vendor_data_write_int(count + 1, kCounterPos, kCounterLen) == 0;
    vendor_data_release_lock(&lock_fd);
    if (written)
        progress->increments_done.fetch_add(1);
}

// args: the process number and the writes per thread.
VDTEST_ENTRY(stress_writer)
{
    const int p = std::stoi(args[0]);
    const int writes = std::stoi(args[1]);
    Progress *progress = map_progress(false);
    if (progress == nullptr)
        return 1;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([=] {
            for (int k = 1; k <= writes; ++k) {
                write_own(progress, p, t, k);
                if (t == 0 && k % kIncrementEvery == 0)
                    increment(progress);
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    return 0;
}

// A field's value as stored: typed as the integer reader reads it, raw as
// its digits; 0 for an empty field.
int stored_value(unsigned int pos)
{
    int value = 0;
    return qk_vendor_data_read_int(pos, kFieldLen, &value) == 0 ? value : 0;
}

class Stress : public testing::TestWithParam<bool> {};

TEST_P(Stress, EveryCommittedValueSurvives)
{
    const bool chunk = GetParam();
    const vdstore::Partitions parts = vdstore::add_nand_pair();
    vdstore::program(parts.primary, vdstore::valid_image());
    vdstore::program(parts.backup, vdstore::valid_image());
    if (chunk)
        vdstore::configure_chunk(Image(VD_IMAGE_SIZE, 0));
    Progress *progress = map_progress(true);
    ASSERT_NE(progress, nullptr);

    const char *seed_text = std::getenv("VD_STRESS_SEED");
    const unsigned seed = seed_text ? static_cast<unsigned>(std::atoi(seed_text)) : std::random_device{}();
    std::mt19937 random(seed);
    const int writes = writes_per_thread();
    std::vector<int> writers;
    for (int p = 0; p < kProcesses; ++p)
        writers.push_back(vdtest::start_entry("stress_writer", {std::to_string(p), std::to_string(writes)}));

    // the last kKilled processes die once their thread 0 has begun a random
    // number of writes: before, during or after a commit
    int kills = 0;
    for (int p = kProcesses - kKilled; p < kProcesses; ++p) {
        const int moment = std::uniform_int_distribution<int>(1, writes)(random);
        while (progress->typed[p][0].begun.load() + progress->raw[p][0].begun.load() < moment)
            usleep(200);
        usleep(std::uniform_int_distribution<int>(0, 2000)(random));
        if (kill(writers[static_cast<std::size_t>(p)], SIGKILL) == 0)
            ++kills;
    }
    for (std::size_t p = 0; p < writers.size(); ++p) {
        const vdtest::ChildResult result = vdtest::wait_child(writers[p]);
        if (static_cast<int>(p) < kProcesses - kKilled) {
            EXPECT_TRUE(result.ok()) << "process " << p << ": " << result.describe();
        }
    }

    // a fresh start-up in this process, which never loaded the store
    ASSERT_NE(qk_vendor_data_init(), nullptr) << logged();
    int lost = 0;
    for (int p = 0; p < kProcesses; ++p) {
        for (int t = 0; t < kThreads; ++t) {
            const struct {
                const FieldProgress &progress;
                unsigned int pos;
            } fields[] = {{progress->typed[p][t], typed_pos(p, t)}, {progress->raw[p][t], raw_pos(p, t)}};
            for (const auto &field : fields) {
                const int value = stored_value(field.pos);
                if (value < field.progress.done.load() || value > field.progress.begun.load()) {
                    ++lost;
                    ADD_FAILURE() << "process " << p << " thread " << t << " field " << field.pos << ": " << value
                                  << " outside [" << field.progress.done.load() << ", "
                                  << field.progress.begun.load() << "]";
                }
            }
        }
    }
    int counter = 0;
    qk_vendor_data_read_int(kCounterPos, kCounterLen, &counter);
    EXPECT_GE(counter, progress->increments_done.load());
    EXPECT_LE(counter, progress->increments_begun.load());
    EXPECT_EQ(vdstore::copy_on(parts.primary), vdstore::copy_on(parts.backup));
    EXPECT_TRUE(vdstore::record_lock_is_free());
    EXPECT_EQ(progress->writes_failed.load(), 0);

    std::printf("%-6s %9s %7s %12s %10s %6s %5s %21s %5s\n", "image", "processes", "threads", "writes begun",
                "returned 0", "failed", "kills", "increments 0/begun/in", "lost");
    std::printf("%-6s %9d %7d %12d %10d %6d %5d %7d/%6d/%6d %5d   (seed %u)\n", chunk ? "chunk" : "heap", kProcesses,
                kThreads, progress->writes_begun.load(), progress->writes_done.load(),
                progress->writes_failed.load(), kills, progress->increments_done.load(),
                progress->increments_begun.load(), counter, lost, seed);
    munmap(progress, sizeof(Progress));
}

INSTANTIATE_TEST_SUITE_P(Images, Stress, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool> &info) { return info.param ? "Chunk" : "Heap"; });

} // namespace
