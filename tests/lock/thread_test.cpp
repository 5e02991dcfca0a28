// Threads of one client: a first start-up that several threads meet, a fork
// while another thread holds the store lock, a thread cancelled in a commit.
#include "store_scenario.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include <pthread.h>

namespace {

using namespace std::chrono_literals;
using vdstore::Image;
using vdstore::logged;
using vdtest::Op;

const Image kStored = vdstore::with_field(vdstore::valid_image(), 40, "1");

using vdstore::finishes;

VDTEST_ENTRY(finds_field)
{
    int value = 0;
    return qk_vendor_data_read_int(40, 4, &value) == 0 && value == std::stoi(args[0]) ? 0 : 1;
}

// The threads' first data calls meet in the start-up: it runs once (one load
// of each copy), and every thread gets its image.
class FirstStartUp : public testing::TestWithParam<bool> {};

TEST_P(FirstStartUp, RunsOnceWhenThreadsMeet)
{
    const vdstore::Partitions parts = vdstore::nand_pair_holding(kStored);
    if (GetParam())
        vdstore::configure_chunk(Image(VD_IMAGE_SIZE, 0));
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::vector<const unsigned char *> images(kThreads);
    std::vector<int> values(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            qk_vendor_data_read_int(40, 4, &values[t]);
            images[t] = qk_vendor_data_init();
        });
    }
    for (std::thread &thread : threads)
        thread.join();

    ASSERT_NE(gVDPart, nullptr) << logged();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(images[t], gVDPart) << "thread " << t;
        EXPECT_EQ(values[t], 1) << "thread " << t;
    }
    EXPECT_EQ(vdstore::ops_of(parts.primary, Op::read).size(), 1u);
    EXPECT_EQ(vdstore::ops_of(parts.backup, Op::read).size(), 1u);
    EXPECT_EQ(GetParam(), gVDInfo.chunk_fd >= 0);
}

INSTANTIATE_TEST_SUITE_P(Images, FirstStartUp, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool> &info) { return info.param ? "Chunk" : "Heap"; });

// The child of a fork has only the forking thread: a lock that another thread
// held is free there, and the child's write waits only for the parent's
// record lock.
TEST(Fork, WhileAnotherThreadHoldsTheLockLeavesTheChildUsable)
{
    const vdstore::Partitions parts = vdstore::nand_pair_holding(kStored);
    ASSERT_NE(qk_vendor_data_init(), nullptr) << logged();
    std::promise<void> held;
    std::promise<void> leave;
    std::thread holder([&] {
        int fd = -1;
        if (vendor_data_get_lock(&fd) != 0)
            return held.set_value();
        held.set_value();
        leave.get_future().wait();
        vendor_data_release_lock(&fd);
    });
    held.get_future().wait();
    const int child = vdtest::start_child([] {
        alarm(20); // a hung child fails instead of hanging the test
        return qk_vendor_data_write_int(2, 40, 4) == 0 ? 0 : 1;
    });
    std::this_thread::sleep_for(100ms);
    leave.set_value();
    holder.join();
    const vdtest::ChildResult result = vdtest::wait_child(child);
    EXPECT_TRUE(result.ok()) << result.describe();
    const vdtest::ChildResult fresh = vdtest::run_entry("finds_field", {"2"});
    EXPECT_TRUE(fresh.ok()) << fresh.describe();
}

std::atomic<int> gCommits{0};

void *write_for_ever(void *)
{
    for (int k = 0;; ++k) {
        qk_vendor_data_write_int(k % 1000, 40, 4);
        gCommits.fetch_add(1);
        pthread_testcancel();
    }
    return nullptr;
}

// A thread cancelled while it commits finishes its commit first: the lock is
// free afterwards, and both copies hold one image.
TEST(Cancel, DuringACommitLeavesTheLockFree)
{
    const vdstore::Partitions parts = vdstore::nand_pair_holding(kStored);
    ASSERT_NE(qk_vendor_data_init(), nullptr) << logged();
    pthread_t writer;
    ASSERT_EQ(pthread_create(&writer, nullptr, write_for_ever, nullptr), 0);
    while (gCommits.load() < 3)
        std::this_thread::sleep_for(1ms);
    pthread_cancel(writer);
    pthread_join(writer, nullptr);

    EXPECT_TRUE(finishes([] { return qk_vendor_data_write_int(5, 40, 4) == 0; })) << "the lock stayed held";
    EXPECT_EQ(vdstore::copy_on(parts.primary), vdstore::copy_on(parts.backup));
    const vdtest::ChildResult fresh = vdtest::run_entry("finds_field", {"5"});
    EXPECT_TRUE(fresh.ok()) << fresh.describe();
}

} // namespace
