// The store lock across threads and processes, on the world's /tmp.
#include "store_scenario.h"
#include "vendordata_private.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr const char kLockFile[] = "/tmp/qk_vendordata_lock";

std::size_t open_descriptors()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// Takes and gives back the store lock on another thread of this process. A
// thread that hangs (a mutex left locked) is abandoned, so the test fails
// instead of hanging with it.
bool lock_is_free_for_this_process()
{
    auto acquired = std::make_shared<std::promise<bool>>();
    std::future<bool> answer = acquired->get_future();
    std::thread([acquired] {
        int fd = -1;
        const bool got = vendor_data_get_lock(&fd) == 0;
        if (got)
            vendor_data_release_lock(&fd);
        acquired->set_value(got);
    }).detach();
    return answer.wait_for(5s) == std::future_status::ready && answer.get();
}

// A pipe for one-byte signals between a test and its child.
struct Signal {
    int fds[2] = {-1, -1};
    Signal() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
    ~Signal()
    {
        close(fds[0]);
        close(fds[1]);
    }
    void send() const { EXPECT_EQ(write(fds[1], "x", 1), 1); }
    bool wait() const
    {
        char byte;
        return read(fds[0], &byte, 1) == 1;
    }
};

// A child process that takes the store lock, says so on `held`, and gives it
// back when told on `leave` (or when it is killed).
int start_holder(const Signal &held, const Signal &leave)
{
    return vdtest::start_child([&] {
        int fd = -1;
        if (vendor_data_get_lock(&fd) != 0)
            return 1;
        held.send();
        leave.wait();
        vendor_data_release_lock(&fd);
        return 0;
    });
}

TEST(StoreLock, FirstAcquisitionCreatesAnEmptyFileUnderTheUmask)
{
    struct Case {
        mode_t umask;
        mode_t mode;
    };
    for (const Case c : {Case{022, 0644}, Case{077, 0600}, Case{0, 0644}, Case{0222, 0444}}) {
        SCOPED_TRACE(testing::Message() << "umask 0" << std::oct << c.umask);
        unlink(kLockFile);
        const mode_t previous = umask(c.umask);
        for (int round = 0; round < 3; ++round) {
            int fd = -1;
            ASSERT_EQ(vendor_data_get_lock(&fd), 0);
            EXPECT_GE(fd, 0);
            EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
            EXPECT_EQ(vendor_data_release_lock(&fd), 0);
        }
        umask(previous);

        struct stat st {};
        ASSERT_EQ(stat(kLockFile, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(st.st_size, 0);
    }
}

// The counter lives in memory shared with a forked child: a holder that
// finds someone else inside, at entry or after a pause, counts an overlap.
struct Occupancy {
    std::atomic<int> ready;
    std::atomic<int> inside;
    std::atomic<int> overlaps;
    std::atomic<int> entries;
    std::atomic<int> failures;
};

constexpr int kRounds = 200;
constexpr int kHolders = 3;

void hold_repeatedly(Occupancy *shared)
{
    shared->ready.fetch_add(1);
    while (shared->ready.load() < kHolders)
        std::this_thread::yield();
    for (int round = 0; round < kRounds; ++round) {
        int fd = -1;
        if (vendor_data_get_lock(&fd) != 0) {
            shared->failures.fetch_add(1);
            return;
        }
        if (shared->inside.fetch_add(1) != 0)
            shared->overlaps.fetch_add(1);
        std::this_thread::sleep_for(500us);
        if (shared->inside.load() != 1)
            shared->overlaps.fetch_add(1);
        shared->inside.fetch_sub(1);
        shared->entries.fetch_add(1);
        vendor_data_release_lock(&fd);
    }
}

TEST(StoreLock, TwoThreadsAndAnotherProcessNeverHoldItTogether)
{
    void *memory = mmap(nullptr, sizeof(Occupancy), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    auto *shared = new (memory) Occupancy{};

    // fork before this process has threads of its own
    const int child = vdtest::start_child([shared] {
        hold_repeatedly(shared);
        return 0;
    });
    std::thread first(hold_repeatedly, shared);
    std::thread second(hold_repeatedly, shared);
    first.join();
    second.join();
    const vdtest::ChildResult result = vdtest::wait_child(child);

    EXPECT_TRUE(result.ok()) << result.describe();
    EXPECT_EQ(shared->failures.load(), 0);
    EXPECT_EQ(shared->overlaps.load(), 0);
    EXPECT_EQ(shared->entries.load(), kHolders * kRounds);
    munmap(memory, sizeof(Occupancy));
}

// A waiter in this process gets the lock only once the holding child lets go,
// whether it releases or is killed.
class HolderLeaves : public testing::TestWithParam<bool> {};

TEST_P(HolderLeaves, WaiterGetsTheLockOnlyAfterwards)
{
    const bool killed = GetParam();
    Signal held, leave;
    const int child = start_holder(held, leave);
    ASSERT_TRUE(held.wait());

    std::atomic<bool> acquired{false};
    int fd = -1;
    std::thread waiter([&] {
        if (vendor_data_get_lock(&fd) == 0)
            acquired = true;
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(acquired.load()) << "acquired while another process held the lock";

    if (killed)
        kill(child, SIGKILL);
    else
        leave.send();
    const vdtest::ChildResult result = vdtest::wait_child(child);
    waiter.join();

    EXPECT_TRUE(acquired.load());
    EXPECT_TRUE(killed ? result.killed_by(SIGKILL) : result.ok()) << result.describe();
    if (acquired) {
        EXPECT_EQ(vendor_data_release_lock(&fd), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(StoreLock, HolderLeaves, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) { return info.param ? "Killed" : "Released"; });

TEST(StoreLock, FileOfAnotherUserIsRefusedAndNothingIsHeld)
{
    {
        const int fd = open(kLockFile, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fchown(fd, 1000, 1000), 0);
        ASSERT_EQ(fchmod(fd, 0600), 0);
        close(fd);
    }
    const vdtest::ChildResult result = vdtest::run_in_child([] {
        // another user, and with it no capability that overrides permissions
        if (setgid(2000) != 0 || setuid(2000) != 0)
            return 10;
        const std::size_t before = open_descriptors();
        for (int attempt = 0; attempt < 2; ++attempt) {
            int fd = 123;
            if (vendor_data_get_lock(&fd) != -1)
                return 11;
            if (fd != -1)
                return 12;
        }
        return open_descriptors() == before ? 0 : 13;
    });
    // a second attempt that returns at all shows the mutex was given back
    EXPECT_TRUE(result.ok()) << result.describe();
    EXPECT_EQ(vdtest::count_log(result.logs, vdtest::kError, "] Error: Permission denied"), 2u)
        << vdtest::format_log(result.logs);
}

TEST(StoreLock, PlantedSymlinkIsNotFollowed)
{
    const char target[] = "/tmp/planted_target";
    ASSERT_EQ(symlink(target, kLockFile), 0);
    int fd = -1;
    EXPECT_EQ(vendor_data_get_lock(&fd), -1);
    EXPECT_TRUE(vdtest::find_log(vdtest::kError, "] Error: Too many levels of symbolic links"))
        << vdtest::format_log(vdtest::log_lines());
    EXPECT_EQ(fd, -1);
    EXPECT_FALSE(std::filesystem::exists(target));
}

std::atomic<int> gSignals{0};

void count_signal(int) { gSignals.fetch_add(1); }

// A signal that ends the wait (no SA_RESTART) does not end the acquisition:
// the wait goes on until the holder leaves.
TEST(StoreLock, InterruptedWaitGoesOn)
{
    Signal held, leave;
    const int child = start_holder(held, leave);
    ASSERT_TRUE(held.wait());

    struct sigaction action {};
    action.sa_handler = count_signal;
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    const pthread_t waiting = pthread_self();
    const int waiting_tid = gettid();
    std::atomic<bool> resumed{false};
    std::thread interrupter([&] {
        if (vdtest::wait_in_lock_request(waiting_tid)) {
            pthread_kill(waiting, SIGUSR1);
            while (gSignals.load() == 0)
                std::this_thread::yield();
            resumed = vdtest::wait_in_lock_request(waiting_tid);
        }
        leave.send();
    });
    int fd = -1;
    const int status = vendor_data_get_lock(&fd);
    interrupter.join();
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_EQ(gSignals.load(), 1);
    EXPECT_TRUE(resumed.load()) << "the wait ended with the signal";
    ASSERT_EQ(status, 0) << vdtest::format_log(vdtest::log_lines());
    EXPECT_EQ(vdtest::count_log(vdtest::kError, ""), 0u) << vdtest::format_log(vdtest::log_lines());
    EXPECT_EQ(vendor_data_release_lock(&fd), 0);
    const vdtest::ChildResult result = vdtest::wait_child(child);
    EXPECT_TRUE(result.ok()) << result.describe();
}

TEST(StoreLock, ReleaseWhoseRemovalFailsStillGivesTheMutexBack)
{
    int fd = -1;
    ASSERT_EQ(vendor_data_get_lock(&fd), 0);
    close(fd); // the removal now fails on a closed descriptor
    EXPECT_EQ(vendor_data_release_lock(&fd), 0);
    EXPECT_TRUE(vdtest::find_log(vdtest::kError, ") fcntl: Bad file descriptor"))
        << vdtest::format_log(vdtest::log_lines());
    EXPECT_TRUE(lock_is_free_for_this_process()) << "the release kept the mutex";
}

TEST(RecordLockRequest, AnswersEachLockType)
{
    const int fd = open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string pid = std::string("(").append(std::to_string(getpid())).append(") fcntl: ");
    struct Case {
        const char *name;
        int fd;
        short type;
        int result;
        std::string error; // the fcntl line's text, or "" for none
    };
    const Case cases[] = {
        {"write lock", fd, F_WRLCK, 0, ""},
        {"read lock", fd, F_RDLCK, 0, ""},
        {"removal", fd, F_UNLCK, 0, ""},
        {"unknown type", fd, 77, -1, pid + "Invalid argument"},
        {"closed descriptor", 999, F_UNLCK, -1, pid + "Bad file descriptor"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vdtest::clear_log();
        EXPECT_EQ(vendor_data_lock(c.fd, c.type), c.result);
        if (c.error.empty()) {
            EXPECT_EQ(vdtest::count_log(vdtest::kAnyPriority, ""), 0u) << vdtest::format_log(vdtest::log_lines());
        } else {
            EXPECT_TRUE(vdtest::find_log(vdtest::kError, "] Error: " + c.error))
                << vdtest::format_log(vdtest::log_lines());
        }
    }
    close(fd);
}

// ---------------------------------------------------------------- one holder, taking it again

using vdstore::finishes;
using vdstore::record_lock_is_free;

// A read-modify-write under the lock: the holder's own writes get in, the
// record lock stays taken until the outermost release, and the nested hold
// hands out the one descriptor the process has on the lock file.
TEST(StoreLock, HolderMayTakeItAgainAndWrite)
{
    const vdstore::Partitions parts = vdstore::add_nand_pair();
    vdstore::program(parts.primary, vdstore::valid_image());
    vdstore::program(parts.backup, vdstore::valid_image());
    ASSERT_NE(qk_vendor_data_init(), nullptr) << vdstore::logged();

    // on one thread, which gives up when the holder's own write hangs
    EXPECT_TRUE(finishes([] {
        int outer = -1;
        int inner = -1;
        if (vendor_data_get_lock(&outer) != 0)
            return false;
        const std::size_t descriptors = open_descriptors();
        EXPECT_EQ(vendor_data_get_lock(&inner), 0);
        EXPECT_EQ(inner, outer);
        EXPECT_EQ(open_descriptors(), descriptors);
        EXPECT_EQ(qk_vendor_data_write_int(7, 40, 4), 0);
        EXPECT_EQ(vendor_data_release_lock(&inner), 0);
        EXPECT_FALSE(record_lock_is_free()) << "an inner release gave the lock away";
        EXPECT_EQ(vendor_data_release_lock(&outer), 0);
        return record_lock_is_free();
    }));
    EXPECT_TRUE(lock_is_free_for_this_process());
    EXPECT_EQ(vdstore::copy_on(parts.primary), vdstore::with_field(vdstore::valid_image(), 40, "7"));
}

// ---------------------------------------------------------------- what lies at the lock file's path

TEST(StoreLock, AnythingButARegularFileIsRefused)
{
    struct Case {
        const char *name;
        mode_t type;
    };
    for (const Case c : {Case{"fifo", S_IFIFO}, Case{"device", S_IFCHR}}) {
        SCOPED_TRACE(c.name);
        unlink(kLockFile);
        ASSERT_EQ(mknod(kLockFile, c.type | 0666, makedev(1, 3)), 0);
        vdtest::clear_log();
        int fd = 123;
        EXPECT_TRUE(finishes([&fd] { return vendor_data_get_lock(&fd) == -1; }));
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(vdtest::count_log(vdtest::kError, "] Error: "), 1u) << vdstore::logged();
    }
    unlink(kLockFile);
    EXPECT_TRUE(lock_is_free_for_this_process());
}

// Another process's write lock, or another user's read lock, held for good:
// the wait gives up after its bound, with the lock's own lines.
TEST(StoreLock, WaitForTheRecordLockIsBounded)
{
    for (const short type : {F_WRLCK, F_RDLCK}) {
        SCOPED_TRACE(type == F_WRLCK ? "write lock" : "read lock");
        Signal held, leave;
        const int child = vdtest::start_child([&] {
            const int fd = open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            struct flock request {};
            request.l_type = type;
            request.l_whence = SEEK_SET;
            if (fd < 0 || fcntl(fd, F_SETLK, &request) != 0)
                return 1;
            held.send();
            leave.wait();
            return 0;
        });
        ASSERT_TRUE(held.wait());
        vd::gLockWaitMs = 300;
        vdtest::clear_log();
        const auto begun = std::chrono::steady_clock::now();
        int fd = -1;
        EXPECT_EQ(vendor_data_get_lock(&fd), -1);
        EXPECT_GE(std::chrono::steady_clock::now() - begun, 300ms);
        EXPECT_EQ(vdtest::count_log(vdtest::kError, ") fcntl: "), 1u) << vdstore::logged();
        EXPECT_EQ(vdtest::count_log(vdtest::kError, "Error: lock write failed!"), 1u) << vdstore::logged();
        leave.send();
        EXPECT_TRUE(vdtest::wait_child(child).ok());
        EXPECT_TRUE(lock_is_free_for_this_process());
    }
}

// ---------------------------------------------------------------- start-up without write access to the lock file

// This process keeps uid 0 (the flash emulator serves its owner) but loses
// the capabilities that let root write any file.
bool drop_file_capabilities()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
        data[cap / 32].effective &= ~(1u << (cap % 32));
        data[cap / 32].permitted &= ~(1u << (cap % 32));
    }
    return syscall(SYS_capset, &header, data) == 0;
}

enum class NoWriteAccess { read_only_tmp, file_of_another_user, fifo };

struct ReadOnlyCase {
    NoWriteAccess setting;
    const char *name;
    bool record_lock; // a shared record lock is still to be had
};

void PrintTo(const ReadOnlyCase &c, std::ostream *out) { *out << c.name; }

class ReadOnlyLock : public testing::TestWithParam<ReadOnlyCase> {};

// The store can be read: the start-up loads the primary (under a shared record
// lock where the file can be opened to read, else without the record lock,
// with a warning), repairs nothing, and a write fails with the lock's lines.
TEST_P(ReadOnlyLock, StartUpLoadsAndRepairsNothing)
{
    const vdstore::Partitions parts = vdstore::add_nand_pair();
    const vdstore::Image primary = vdstore::with_field(vdstore::valid_image(), 40, "77");
    vdstore::program(parts.primary, primary);
    switch (GetParam().setting) {
    case NoWriteAccess::read_only_tmp:
        // a fresh read-only file system over the world's /tmp
        ASSERT_EQ(mount("tmpfs", "/tmp", "tmpfs", MS_RDONLY, nullptr), 0) << strerror(errno);
        break;
    case NoWriteAccess::file_of_another_user: {
        const int fd = open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fchown(fd, 1000, 1000), 0);
        close(fd);
        break;
    }
    case NoWriteAccess::fifo:
        ASSERT_EQ(mkfifo(kLockFile, 0666), 0);
        break;
    }
    const bool record_lock = GetParam().record_lock;
    const vdtest::ChildResult result = vdtest::run_in_child([record_lock] {
        if (!drop_file_capabilities())
            return 10;
        int value = 0;
        if (qk_vendor_data_read_int(40, 2, &value) != 0 || value != 77)
            return 11;
        if (vdtest::count_log(vdtest::kWarn, "without the record lock") != (record_lock ? 0u : 1u))
            return 12;
        if (qk_vendor_data_write_int(78, 40, 2) != -1)
            return 13;
        return vdtest::count_log(vdtest::kError, "Error: can not get file lock!!! ") == 1 ? 0 : 14;
    });
    EXPECT_TRUE(result.ok()) << result.describe();
    EXPECT_EQ(vdstore::copy_on(parts.primary), primary);
    EXPECT_EQ(vdstore::copy_on(parts.backup), vdstore::erased_nand()) << "a start-up without write access repaired";
}

INSTANTIATE_TEST_SUITE_P(StoreLock, ReadOnlyLock,
                         testing::Values(ReadOnlyCase{NoWriteAccess::read_only_tmp, "ReadOnlyTmp", false},
                                         ReadOnlyCase{NoWriteAccess::file_of_another_user, "FileOfAnotherUser", true},
                                         ReadOnlyCase{NoWriteAccess::fifo, "Fifo", false}),
                         [](const testing::TestParamInfo<ReadOnlyCase> &info) { return info.param.name; });

} // namespace
