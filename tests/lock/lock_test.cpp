// The store lock across threads and processes, on the world's /tmp.
#include "store_scenario.h"
#include "vendordata_private.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/inotify.h>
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

// Only its owner can open the file, whatever the umask: another user who
// could open it could hold a read lock on it and keep every writer waiting.
TEST(StoreLock, FirstAcquisitionCreatesAnEmptyFileOnlyItsOwnerCanOpen)
{
    vdstore::add_nand_pair(); // writers meet at the primary's node
    for (const mode_t mask : {022, 077, 0, 0222}) {
        SCOPED_TRACE(testing::Message() << "umask 0" << std::oct << mask);
        unlink(kLockFile);
        const mode_t previous = umask(mask);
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
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, 0u);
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
    vdstore::add_nand_pair(); // writers meet at the primary's node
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
    vdstore::add_nand_pair(); // writers meet at the primary's node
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

// ---------------------------------------------------------------- another user, who cannot write the devices

constexpr unsigned kOtherUser = 2000;

// Another user cannot open the file a writer made, and so cannot lock it; a
// failed acquisition of theirs leaves nothing held.
TEST(StoreLock, AnotherUserCanNeitherOpenNorTakeTheWritersFile)
{
    vdstore::add_nand_pair(); // writers meet at the primary's node
    int fd = -1;
    ASSERT_EQ(vendor_data_get_lock(&fd), 0);
    ASSERT_EQ(vendor_data_release_lock(&fd), 0);
    const vdtest::ChildResult result = vdtest::run_in_child([] {
        if (!vdtest::become_user(kOtherUser, kOtherUser))
            return 10;
        if (open(kLockFile, O_RDONLY | O_CLOEXEC | O_NONBLOCK) != -1 || errno != EACCES)
            return 11;
        const std::size_t before = open_descriptors();
        for (int attempt = 0; attempt < 2; ++attempt) {
            int lock_fd = 123;
            if (vendor_data_get_lock(&lock_fd) != -1)
                return 12;
            if (lock_fd != -1)
                return 13;
        }
        return open_descriptors() == before ? 0 : 14;
    });
    // a second attempt that returns at all shows the mutex was given back
    EXPECT_TRUE(result.ok()) << result.describe();
    EXPECT_EQ(vdtest::count_log(result.logs, vdtest::kError, "] Error: Permission denied"), 2u)
        << vdtest::format_log(result.logs);
    EXPECT_TRUE(lock_is_free_for_this_process());
}

// A process that cannot write the devices never makes the lock file: one
// that did would leave a file of its user that the writers must get rid of.
// Before the store knows its devices and after its start-up found them.
TEST(StoreLock, ProcessThatCanNotWriteTheDevicesMakesNoLockFile)
{
    vdstore::nand_pair_holding(vdstore::valid_image());
    for (const bool started : {false, true}) {
        SCOPED_TRACE(started ? "after the start-up" : "before the start-up");
        if (started) {
            ASSERT_NE(qk_vendor_data_init(), nullptr) << vdstore::logged();
        }
        unlink(kLockFile);
        const vdtest::ChildResult result = vdtest::run_in_child([] {
            if (!vdtest::become_user(kOtherUser, kOtherUser))
                return 10;
            int fd = 123;
            if (vendor_data_get_lock(&fd) != -1 || fd != -1)
                return 11;
            qk_vendor_data_init(); // cannot open the devices either
            return 0;
        });
        EXPECT_TRUE(result.ok()) << result.describe();
        EXPECT_EQ(vdtest::count_log(result.logs, vdtest::kError,
                                    "Permission denied, this process can not write the store's devices"),
                  1u)
            << vdtest::format_log(result.logs);
        struct stat st {};
        EXPECT_EQ(lstat(kLockFile, &st), -1) << "made by uid " << st.st_uid;
        EXPECT_TRUE(lock_is_free_for_this_process());
    }
}

// /tmp as a system has it: anyone may make entries there, and only their
// owner (or a process with CAP_FOWNER) may remove them.
void make_tmp_sticky() { ASSERT_EQ(chmod("/tmp", 01777), 0) << strerror(errno); }

// What another user leaves at the path, planted by a process of theirs.
enum class Planted { file, locked_file, fifo, symlink, directory };

struct PlantedCase {
    Planted what;
    const char *name;
};

void PrintTo(const PlantedCase &c, std::ostream *out) { *out << c.name; }

constexpr const char kLinkTarget[] = "/tmp/planted_target";

// Plants the entry as the other user; a locked file stays open and read-locked
// by that child until `leave`.
int plant_as_other_user(Planted what, const Signal &planted, const Signal &leave)
{
    return vdtest::start_child([what, &planted, &leave] {
        if (!vdtest::become_user(kOtherUser, kOtherUser))
            return 10;
        int fd = -1;
        switch (what) {
        case Planted::file:
            fd = open(kLockFile, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            break;
        case Planted::locked_file: {
            fd = open(kLockFile, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            struct flock request {};
            request.l_type = F_RDLCK;
            request.l_whence = SEEK_SET;
            if (fd < 0 || fcntl(fd, F_SETLK, &request) != 0)
                return 11;
            break;
        }
        case Planted::fifo:
            fd = mkfifo(kLockFile, 0666);
            break;
        case Planted::symlink:
            fd = symlink(kLinkTarget, kLockFile);
            break;
        case Planted::directory:
            fd = mkdir(kLockFile, 0777) == 0 ? open("/tmp/qk_vendordata_lock/theirs", O_CREAT | O_WRONLY, 0600) : -1;
            break;
        }
        if (fd < 0)
            return 12;
        planted.send();
        leave.wait();
        return 0;
    });
}

// Whether the inotify descriptor holds an open event (its removal adds others).
bool saw_open(int watch)
{
    alignas(inotify_event) char events[4096];
    const ssize_t got = read(watch, events, sizeof events);
    for (ssize_t at = 0; at < got;) {
        const auto *event = reinterpret_cast<const inotify_event *>(events + at);
        if ((event->mask & IN_OPEN) != 0)
            return true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    return false;
}

class ForeignEntry : public testing::TestWithParam<PlantedCase> {};

// A writer removes what the other user left, makes its own file and takes
// the lock at once, with a line that says so; it never opens what they made
// (an open would be seen by the watch on it) and follows no link. Only an
// open that creates is what fs.protected_regular refuses in sticky /tmp: the
// writer never makes one on an existing entry, so the setting changes
// nothing here, on or off.
TEST_P(ForeignEntry, WriterReplacesItAndTakesTheLockAtOnce)
{
    vdstore::add_nand_pair(); // writers meet at the primary's node
    make_tmp_sticky();
    const PlantedCase c = GetParam();
    Signal planted, leave;
    const int child = plant_as_other_user(c.what, planted, leave);
    ASSERT_TRUE(planted.wait());
    struct stat theirs {};
    ASSERT_EQ(lstat(kLockFile, &theirs), 0);
    ASSERT_EQ(theirs.st_uid, kOtherUser);
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    const bool watched = c.what != Planted::symlink;
    if (watched) {
        ASSERT_GE(inotify_add_watch(watch, kLockFile, IN_OPEN | IN_DONT_FOLLOW), 0) << strerror(errno);
    }

    vd::gLockWaitMs = 2000;
    vdtest::clear_log();
    const auto begun = std::chrono::steady_clock::now();
    int fd = -1;
    ASSERT_EQ(vendor_data_get_lock(&fd), 0) << vdstore::logged();
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);
    struct stat named {};
    ASSERT_EQ(lstat(kLockFile, &named), 0);
    EXPECT_TRUE(S_ISREG(named.st_mode));
    EXPECT_FALSE(vdstore::record_lock_is_free()) << "the file at the path is not the one held";
    EXPECT_EQ(named.st_uid, 0u);
    EXPECT_EQ(named.st_mode & 07777, 0600u);
    EXPECT_EQ(vendor_data_release_lock(&fd), 0);

    EXPECT_EQ(vdtest::count_log(vdtest::kWarn, "replaced the lock file left by uid 2000"), 1u) << vdstore::logged();
    if (watched) {
        EXPECT_FALSE(saw_open(watch)) << "the writer opened what the other user made";
    }
    close(watch);
    EXPECT_FALSE(std::filesystem::exists(kLinkTarget));
    leave.send();
    EXPECT_TRUE(vdtest::wait_child(child).ok());
    EXPECT_TRUE(lock_is_free_for_this_process());
}

INSTANTIATE_TEST_SUITE_P(StoreLock, ForeignEntry,
                         testing::Values(PlantedCase{Planted::file, "File"},
                                         PlantedCase{Planted::locked_file, "ReadLockedFile"},
                                         PlantedCase{Planted::fifo, "Fifo"}, PlantedCase{Planted::symlink, "Symlink"},
                                         PlantedCase{Planted::directory, "Directory"}),
                         [](const testing::TestParamInfo<PlantedCase> &info) { return info.param.name; });

// A writer's own file that others could open (an older store made it 0644)
// is replaced too: another user may hold it open already.
TEST(StoreLock, WritersFileOthersCouldOpenIsReplaced)
{
    vdstore::add_nand_pair(); // writers meet at the primary's node
    const int old = open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(old, 0);
    ASSERT_EQ(fchmod(old, 0644), 0);
    int fd = -1;
    vdtest::clear_log();
    ASSERT_EQ(vendor_data_get_lock(&fd), 0) << vdstore::logged();
    EXPECT_EQ(vdtest::count_log(vdtest::kWarn, "replaced the lock file left by uid 0, which others could open"), 1u)
        << vdstore::logged();
    struct stat was {}, now {};
    ASSERT_EQ(fstat(old, &was), 0);
    ASSERT_EQ(stat(kLockFile, &now), 0);
    EXPECT_NE(was.st_ino, now.st_ino);
    EXPECT_EQ(now.st_mode & 07777, 0600u);
    EXPECT_EQ(vendor_data_release_lock(&fd), 0);
    close(old);
}

std::atomic<int> gSignals{0};

void count_signal(int) { gSignals.fetch_add(1); }

// A signal that ends the wait (no SA_RESTART) does not end the acquisition:
// the wait goes on until the holder leaves.
TEST(StoreLock, InterruptedWaitGoesOn)
{
    vdstore::add_nand_pair(); // writers meet at the primary's node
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
    vdstore::add_nand_pair(); // writers meet at the primary's node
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

// A device node at the path (no user but root can make one) is replaced like
// anything else that is not the writers' file.
TEST(StoreLock, DeviceNodeAtThePathIsReplaced)
{
    vdstore::add_nand_pair(); // writers meet at the primary's node
    ASSERT_EQ(mknod(kLockFile, S_IFCHR | 0666, makedev(1, 3)), 0);
    int fd = 123;
    ASSERT_EQ(vendor_data_get_lock(&fd), 0) << vdstore::logged();
    struct stat st {};
    ASSERT_EQ(lstat(kLockFile, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(vendor_data_release_lock(&fd), 0);
    EXPECT_TRUE(lock_is_free_for_this_process());
}

// Another writer's lock held for good: the wait gives up after its bound,
// with the lock's own lines, the last naming the holder.
TEST(StoreLock, WaitForTheRecordLockIsBoundedAndNamesTheHolder)
{
    vdstore::add_nand_pair(); // writers meet at the primary's node
    Signal held, leave;
    const int child = start_holder(held, leave);
    ASSERT_TRUE(held.wait());
    vd::gLockWaitMs = 300;
    vdtest::clear_log();
    const auto begun = std::chrono::steady_clock::now();
    int fd = -1;
    EXPECT_EQ(vendor_data_get_lock(&fd), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 300ms);
    const std::string holder = ", held by process " + std::to_string(child);
    EXPECT_EQ(vdtest::count_log(vdtest::kError, ") fcntl: "), 1u) << vdstore::logged();
    EXPECT_EQ(vdtest::count_log(vdtest::kError, holder), 1u) << vdstore::logged();
    EXPECT_EQ(vdtest::count_log(vdtest::kError, "Error: lock write failed!"), 1u) << vdstore::logged();

    // the exported request on the lock file, served in turn with writers, gives up as a hold does
    const vd::unique_fd file(open(kLockFile, O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(file.valid()) << strerror(errno);
    vdtest::clear_log();
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(vendor_data_lock(file.get(), F_WRLCK), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 300ms);
    EXPECT_EQ(vdtest::count_log(vdtest::kError, ") fcntl: "), 1u) << vdstore::logged();
    EXPECT_EQ(vdtest::count_log(vdtest::kError, holder), 1u) << vdstore::logged();
    leave.send();
    EXPECT_TRUE(vdtest::wait_child(child).ok());
    EXPECT_TRUE(lock_is_free_for_this_process());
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

// A case of a parameterised test: what it varies, and its name.
template <typename What>
struct NamedCase {
    What what;
    const char *name;
};

template <typename What>
void PrintTo(const NamedCase<What> &c, std::ostream *out)
{
    *out << c.name;
}

template <typename What>
std::string case_name(const testing::TestParamInfo<NamedCase<What>> &info)
{
    return info.param.name;
}

// ---------------------------------------------------------------- a second writer while the lock is held

// What happens to /tmp while a writer holds the lock: a cleaner removes the
// lock file, the second writer has a /tmp of its own, or a second name for
// the held file is made (as any user may where hard links are not
// protected). The second writer must wait all the same.
enum class WhileHeld { cleaned, private_tmp, hard_link };
using WhileHeldCase = NamedCase<WhileHeld>;

class SecondWriter : public testing::TestWithParam<WhileHeldCase> {};

TEST_P(SecondWriter, WaitsWhileTheFirstHoldsTheLock)
{
    vdstore::add_nand_pair();
    Signal held, leave;
    const int child = start_holder(held, leave);
    ASSERT_TRUE(held.wait());
    const WhileHeld what = GetParam().what;
    if (what == WhileHeld::cleaned) {
        ASSERT_EQ(unlink(kLockFile), 0);
    }
    if (what == WhileHeld::hard_link) {
        ASSERT_EQ(link(kLockFile, "/tmp/second_name"), 0);
    }
    const vdtest::ChildResult second = vdtest::run_in_child([what] {
        if (what == WhileHeld::private_tmp && !vdtest::own_tmp())
            return 10;
        vd::gLockWaitMs = 300;
        int fd = -1;
        return vendor_data_get_lock(&fd) == -1 ? 0 : 11;
    });
    EXPECT_TRUE(second.ok()) << "a second writer got the lock while the first held it: " << second.describe();
    leave.send();
    EXPECT_TRUE(vdtest::wait_child(child).ok());
    EXPECT_TRUE(lock_is_free_for_this_process());
}

INSTANTIATE_TEST_SUITE_P(StoreLock, SecondWriter,
                         testing::Values(WhileHeldCase{WhileHeld::cleaned, "TmpCleaned"},
                                         WhileHeldCase{WhileHeld::private_tmp, "PrivateTmp"},
                                         WhileHeldCase{WhileHeld::hard_link, "HardLinkToTheFile"}),
                         case_name<WhileHeld>);

// Another user who re-creates an entry (link, FIFO, directory) at the path
// the moment it is free, in a loop of two threads, while a cleaner frees
// it before every write, refuses no write of a writer.
TEST(StoreLock, RacingUserRefusesNoWriter)
{
    vdstore::add_nand_pair();
    make_tmp_sticky();
    void *memory = mmap(nullptr, sizeof(std::atomic<bool>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    auto *stop = new (memory) std::atomic<bool>{false};
    Signal racing;
    const int racer = vdtest::start_child([stop, &racing] {
        if (!vdtest::become_user(kOtherUser, kOtherUser))
            return 10;
        const auto race = [stop](unsigned kind) {
            for (unsigned round = kind; !stop->load(); ++round) {
                switch (round % 3) {
                case 0: (void)!symlink(kLinkTarget, kLockFile); break;
                case 1: (void)!mkfifo(kLockFile, 0666); break;
                case 2: (void)!mkdir(kLockFile, 0777); break;
                }
            }
        };
        std::thread second(race, 1);
        racing.send();
        race(0);
        second.join();
        return 0;
    });
    ASSERT_TRUE(racing.wait());
    int refused = 0;
    for (int write = 0; write < 20; ++write) {
        unlink(kLockFile); // a cleaner of /tmp frees the path again and again
        int fd = -1;
        if (vendor_data_get_lock(&fd) != 0) {
            ++refused;
            continue;
        }
        vendor_data_release_lock(&fd);
    }
    stop->store(true);
    EXPECT_TRUE(vdtest::wait_child(racer).ok());
    EXPECT_EQ(refused, 0) << vdstore::logged();
    EXPECT_FALSE(std::filesystem::exists(kLinkTarget));
    munmap(memory, sizeof(std::atomic<bool>));
}

// A directory another user left at the path is moved aside (what it holds
// kept) and the writer takes the lock there, whatever errno held before.
TEST(StoreLock, DirectoryMovedAsideWhateverErrnoHeldBefore)
{
    vdstore::add_nand_pair();
    make_tmp_sticky();
    Signal planted, leave;
    const int child = plant_as_other_user(Planted::directory, planted, leave);
    ASSERT_TRUE(planted.wait());
    leave.send();
    ASSERT_TRUE(vdtest::wait_child(child).ok());
    int fd = -1;
    errno = EEXIST;
    ASSERT_EQ(vendor_data_get_lock(&fd), 0) << vdstore::logged();
    struct stat named {};
    ASSERT_EQ(lstat(kLockFile, &named), 0);
    EXPECT_TRUE(S_ISREG(named.st_mode));
    EXPECT_FALSE(vdstore::record_lock_is_free()) << "the file at the path is not the one held";
    EXPECT_EQ(vendor_data_release_lock(&fd), 0);
    bool kept = false;
    for (const auto &entry : std::filesystem::directory_iterator("/tmp"))
        kept = kept || std::filesystem::exists(entry.path() / "theirs");
    EXPECT_TRUE(kept) << "the other user's file went with their directory";
}

// ---------------------------------------------------------------- writers that are not root

constexpr unsigned kDeviceOwner = 1000;
constexpr unsigned kWritingGroup = 1500;

// Both devices owned by kDeviceOwner, writable by kWritingGroup, as an
// integrator may set them for a service user.
vdstore::Partitions devices_for_service_users()
{
    const vdstore::Partitions parts = vdstore::nand_pair_holding(vdstore::valid_image());
    for (const vdtest::Device &device : {parts.primary, parts.backup}) {
        EXPECT_EQ(chown(device.path().c_str(), kDeviceOwner, kWritingGroup), 0) << strerror(errno);
        EXPECT_EQ(chmod(device.path().c_str(), 0660), 0) << strerror(errno);
    }
    return parts;
}

struct User {
    unsigned uid, gid;
};
using NonRootCase = NamedCase<User>;

class NonRootWriter : public testing::TestWithParam<NonRootCase> {};

// A root start-up first: the writer still takes the lock and writes.
TEST_P(NonRootWriter, WritesAfterARootStartUp)
{
    const vdstore::Partitions parts = devices_for_service_users();
    make_tmp_sticky();
    ASSERT_EQ(vdtest::run_in_child([] { return qk_vendor_data_init() != nullptr ? 0 : 1; }).code, 0);
    const User c = GetParam().what;
    const vdtest::ChildResult result = vdtest::run_in_child([c] {
        if (!vdtest::become_user(c.uid, c.gid))
            return 10;
        return qk_vendor_data_write_int(41, 40, 2) == 0 ? 0 : 11;
    });
    EXPECT_TRUE(result.ok()) << result.describe();
    EXPECT_EQ(vdstore::copy_on(parts.primary), vdstore::with_field(vdstore::valid_image(), 40, "41"));
}

// While the writer holds the lock, a root process that has not yet found
// the devices waits, and replaces nothing of the writer's.
TEST_P(NonRootWriter, HoldKeepsARootStartUpOut)
{
    devices_for_service_users();
    make_tmp_sticky();
    const User c = GetParam().what;
    Signal held, leave;
    const int holder = vdtest::start_child([&] {
        if (!vdtest::become_user(c.uid, c.gid))
            return 10;
        int fd = -1;
        const bool got = vendor_data_get_lock(&fd) == 0;
        held.send(); // also when refused, so that the test goes on to fail
        if (!got)
            return 11;
        leave.wait();
        vendor_data_release_lock(&fd);
        return 0;
    });
    ASSERT_TRUE(held.wait());
    const vdtest::ChildResult root = vdtest::run_in_child([] {
        vd::gLockWaitMs = 300;
        int fd = -1;
        return vendor_data_get_lock(&fd) == -1 ? 0 : 1;
    });
    EXPECT_TRUE(root.ok()) << "root took the lock beside the writer: " << root.describe();
    EXPECT_EQ(vdtest::count_log(root.logs, vdtest::kWarn, "replaced the lock file"), 0u)
        << vdtest::format_log(root.logs);
    leave.send();
    EXPECT_TRUE(vdtest::wait_child(holder).ok());
}

INSTANTIATE_TEST_SUITE_P(StoreLock, NonRootWriter,
                         testing::Values(NonRootCase{{3000, kWritingGroup}, "GroupMember"},
                                         NonRootCase{{kDeviceOwner, kDeviceOwner}, "DevicesOwner"}),
                         case_name<User>);

// ---------------------------------------------------------------- stress

struct StressShared {
    std::atomic<bool> stop;
    std::atomic<int> overlaps;
    std::atomic<int> failures;
};

struct StressWriter {
    unsigned uid, gid;
    bool own_tmp;
};

constexpr int kStressRounds = 12;
constexpr unsigned kStressWriters = 5;
constexpr char kHolderMarker[] = "/dev/shm/vd_lock_holder";

// One writer's rounds: under the lock it makes the marker exclusively (a
// second holder finds it there), writes its own field and gives it back.
int stress_writer(const StressWriter &w, unsigned field, StressShared *shared)
{
    if ((w.own_tmp && !vdtest::own_tmp()) || (w.uid != 0 && !vdtest::become_user(w.uid, w.gid)))
        return 10;
    for (int round = 1; round <= kStressRounds; ++round) {
        int fd = -1;
        if (vendor_data_get_lock(&fd) != 0) {
            shared->failures.fetch_add(1);
            continue;
        }
        const int marker = open(kHolderMarker, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
        if (marker < 0)
            shared->overlaps.fetch_add(1);
        if (qk_vendor_data_write_int(round, 40 + 8 * field, 4) != 0)
            shared->failures.fetch_add(1);
        if (marker >= 0) {
            close(marker);
            unlink(kHolderMarker);
        }
        vendor_data_release_lock(&fd);
    }
    return 0;
}

// Writers of every kind (root, a member of the writing group, the devices'
// owner), some with a /tmp of their own, each committing its own field,
// while another user plants entries at the path and a cleaner empties /tmp:
// never two holders, every write returns 0, and no update is lost.
TEST(StoreLock, WritersOfEveryKindAmidRacersAndACleanerNeverOverlapOrLoseAnUpdate)
{
    const vdstore::Partitions parts = devices_for_service_users();
    make_tmp_sticky();
    ASSERT_EQ(chmod("/dev/shm", 01777), 0);
    void *memory = mmap(nullptr, sizeof(StressShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    auto *shared = new (memory) StressShared{};
    const int racer = vdtest::start_child([shared] {
        if (!vdtest::become_user(kOtherUser, kOtherUser))
            return 10;
        for (unsigned round = 0; !shared->stop.load(); ++round) {
            switch (round % 4) {
            case 0: (void)!symlink(kLinkTarget, kLockFile); break;
            case 1: (void)!mkfifo(kLockFile, 0666); break;
            case 2: (void)!mkdir(kLockFile, 0777); break;
            case 3: close(open(kLockFile, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644)); break;
            }
        }
        return 0;
    });
    const int cleaner = vdtest::start_child([shared] {
        while (!shared->stop.load()) {
            std::error_code ignored;
            for (const auto &entry : std::filesystem::directory_iterator("/tmp", ignored))
                std::filesystem::remove_all(entry.path(), ignored);
            std::this_thread::sleep_for(2ms);
        }
        return 0;
    });
    const StressWriter writers[kStressWriters] = {{0, 0, false},
                                    {0, 0, true},
                                    {3000, kWritingGroup, false},
                                    {3001, kWritingGroup, true},
                                    {kDeviceOwner, kDeviceOwner, false}};
    std::vector<int> pids;
    for (unsigned k = 0; k < kStressWriters; ++k)
        pids.push_back(vdtest::start_child([&, k] { return stress_writer(writers[k], k, shared); }));
    for (const int pid : pids) {
        const vdtest::ChildResult result = vdtest::wait_child(pid);
        EXPECT_TRUE(result.ok()) << result.describe();
    }
    shared->stop.store(true);
    EXPECT_TRUE(vdtest::wait_child(racer).ok());
    EXPECT_TRUE(vdtest::wait_child(cleaner).ok());
    EXPECT_EQ(shared->overlaps.load(), 0);
    EXPECT_EQ(shared->failures.load(), 0);

    // what a fresh process finds
    const vdtest::ChildResult fresh = vdtest::run_in_child([] {
        for (unsigned k = 0; k < kStressWriters; ++k) {
            int value = 0;
            if (qk_vendor_data_read_int(40 + 8 * k, 4, &value) != 0 || value != kStressRounds)
                return 20 + static_cast<int>(k);
        }
        return 0;
    });
    EXPECT_TRUE(fresh.ok()) << "an update was lost: " << fresh.describe();
    EXPECT_EQ(vdstore::copy_on(parts.primary), vdstore::copy_on(parts.backup));
    munmap(memory, sizeof(StressShared));
}

// ---------------------------------------------------------------- waiting in turn

struct LoopShared {
    std::atomic<bool> stop;
    std::atomic<int> commits;
    std::atomic<bool> inside; // the loop holds the lock
};

constexpr char kLoopShared[] = "/dev/shm/vd_lock_loop";

// The loop's counters, in a file of /dev/shm that a fresh process maps too.
LoopShared *map_loop_shared(bool create)
{
    void *memory = vdtest::map_shared_file(kLoopShared, sizeof(LoopShared), create);
    if (memory == nullptr)
        return nullptr;
    return create ? new (memory) LoopShared{} : static_cast<LoopShared *>(memory);
}

// A fresh process, as a client program is, that commits until told to stop.
VDTEST_ENTRY(commit_in_a_loop)
{
    LoopShared *shared = map_loop_shared(false);
    if (shared == nullptr)
        return 10;
    for (int value = 1; !shared->stop.load(); ++value) {
        int fd = -1;
        if (vendor_data_get_lock(&fd) != 0)
            return 12;
        shared->inside.store(true);
        const int written = qk_vendor_data_write_int(value, 40, 4);
        shared->inside.store(false);
        vendor_data_release_lock(&fd);
        if (written != 0)
            return 11;
        shared->commits.fetch_add(1);
    }
    return 0;
}

// Another process commits in a loop, taking the lock again as soon as it
// gave it back; each of this process's requests (`take`, then `give_back`)
// still gets in within a few of the loop's commits, not after as many as the
// loop can make meanwhile.
void expect_served_in_turn(const std::function<bool()> &take, const std::function<void()> &give_back)
{
    vdstore::nand_pair_holding(vdstore::valid_image());
    ASSERT_NE(qk_vendor_data_init(), nullptr) << vdstore::logged();
    LoopShared *shared = map_loop_shared(true);
    ASSERT_NE(shared, nullptr) << strerror(errno);
    const int loop = vdtest::start_entry("commit_in_a_loop");
    while (shared->commits.load() < 5)
        std::this_thread::yield();
    // A waiter is served in turn, but a round is counted from before its
    // request: on a loaded machine (or under a thread sanitizer) the loop may
    // commit several times while this process is on its way to the lock.
    // The median round shows the order; a wait that polls lets the loop pass
    // it tens to hundreds of times in every round.
    constexpr int kRounds = 50;
    std::vector<int> behind(kRounds);
    for (int round = 0; round < kRounds; ++round) {
        // each request meets the lock held by the loop
        while (!shared->inside.load())
            std::this_thread::yield();
        // counted once the lock is held, when the loop can commit no more
        const int before = shared->commits.load();
        ASSERT_TRUE(take()) << vdstore::logged();
        behind[round] = shared->commits.load() - before;
        give_back();
    }
    std::vector<int> sorted = behind;
    std::nth_element(sorted.begin(), sorted.begin() + kRounds / 2, sorted.end());
    EXPECT_LE(sorted[kRounds / 2], 3) << "the requests waited for these numbers of the loop's commits: "
                                      << ::testing::PrintToString(behind);
    shared->stop.store(true);
    const vdtest::ChildResult result = vdtest::wait_child(loop);
    EXPECT_TRUE(result.ok()) << result.describe();
    munmap(shared, sizeof(LoopShared));
}

TEST(StoreLock, ACommitBehindAWriterInALoopGetsInWithinAFewOfItsCommits)
{
    int fd = -1;
    int round = 0;
    expect_served_in_turn([&] { return vendor_data_get_lock(&fd) == 0; },
                          [&] {
                              EXPECT_EQ(qk_vendor_data_write_int(++round, 60, 2), 0) << vdstore::logged();
                              vendor_data_release_lock(&fd);
                          });
}

// A client of the exported single request on the lock file, as older
// versions' writers meet there, is served in turn with this version's writers.
TEST(StoreLock, LockFileRequestBehindAWriterInALoopGetsInWithinAFewOfItsCommits)
{
    vd::unique_fd file;
    expect_served_in_turn(
        [&] {
            if (!file.valid())
                file = vd::unique_fd(open(kLockFile, O_RDWR | O_CLOEXEC));
            return file.valid() && vendor_data_lock(file.get(), F_WRLCK) == 0;
        },
        [&] { EXPECT_EQ(vendor_data_lock(file.get(), F_UNLCK), 0) << vdstore::logged(); });
}

// The thread pauses between two requests of a wait that asks again and again.
bool pausing(int tid)
{
    const std::string path = "/proc/" + std::to_string(tid) + "/syscall";
    for (int waited = 0; waited < 5000; ++waited) {
        std::ifstream file(path);
        long number = -1;
        if (file >> number && (number == SYS_nanosleep || number == SYS_clock_nanosleep))
            return true;
        usleep(1000);
    }
    return false;
}

// A client holds the lock file through the exported request and commits
// through the store while another client's request for the file waits:
// that request keeps no writer out while it waits for a holder that is no
// writer inside, so the commit gets in and then the request.
TEST(StoreLock, ClientHoldingTheLockFileCommitsWhileAnotherClientAsksForIt)
{
    vdstore::nand_pair_holding(vdstore::valid_image());
    vd::gLockWaitMs = 2000; // a commit kept out would fail after it
    Signal held, commit;
    const int holder = vdtest::start_child([&] {
        if (qk_vendor_data_init() == nullptr)
            return 10;
        const vd::unique_fd file(open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (!file.valid() || vendor_data_lock(file.get(), F_WRLCK) != 0)
            return 11;
        held.send();
        commit.wait();
        const int written = qk_vendor_data_write_int(7, 40, 4);
        vendor_data_lock(file.get(), F_UNLCK);
        return written == 0 ? 0 : 12;
    });
    ASSERT_TRUE(held.wait());
    std::atomic<int> asking{0};
    int answer = -2;
    std::thread other([&] {
        const vd::unique_fd file(open(kLockFile, O_RDWR | O_CLOEXEC));
        asking = gettid();
        answer = vendor_data_lock(file.get(), F_WRLCK);
    });
    while (asking.load() == 0)
        std::this_thread::yield();
    EXPECT_TRUE(pausing(asking.load()));
    commit.send();
    other.join();
    const vdtest::ChildResult result = vdtest::wait_child(holder);
    EXPECT_TRUE(result.ok()) << result.describe() << vdstore::logged();
    EXPECT_EQ(answer, 0) << vdstore::logged();
}

// ---------------------------------------------------------------- a hold's look at flash

// A hold whose look at flash failed (one failed read on each copy) took
// nothing in: a write inside it takes in itself, and another process's
// returned write stays.
TEST(StoreLock, WriteInsideAHoldWhoseLookFailedKeepsAnotherProcesssWrite)
{
    const vdstore::Partitions parts = vdstore::nand_pair_holding(vdstore::valid_image());
    ASSERT_NE(qk_vendor_data_init(), nullptr) << vdstore::logged();
    const vdtest::ChildResult other = vdtest::run_in_child([] { return qk_vendor_data_write_int(55, 40, 2); });
    ASSERT_TRUE(other.ok()) << other.describe();
    parts.primary.fail_next(vdtest::Op::read, 1, EIO);
    parts.backup.fail_next(vdtest::Op::read, 1, EIO);
    int fd = -1;
    const int got = vendor_data_get_lock(&fd);
    const int wrote = qk_vendor_data_write_int(66, 50, 2);
    if (got == 0)
        vendor_data_release_lock(&fd);
    // judged as a fresh process finds the copies
    const vdstore::Image both = vdstore::with_field(vdstore::with_field(vdstore::valid_image(), 40, "55"), 50, "66");
    const vdstore::Image primary = vdstore::copy_on(parts.primary);
    if (wrote == 0) {
        EXPECT_EQ(primary, both) << "a write inside the hold rolled back another process's write";
    } else {
        EXPECT_EQ(primary, vdstore::with_field(vdstore::valid_image(), 40, "55"));
    }
}

std::atomic<int> gHandlerWrite{1};

void write_from_handler(int) { gHandlerWrite = qk_vendor_data_write_int(77, 60, 2); }

// A signal handler's write that lands in vendor_data_get_lock's look at
// flash (reads made slow here, so that the signal falls in one) is refused:
// it would commit an image half taken in. Another process's returned write
// stays on flash.
TEST(StoreLock, SignalHandlersWriteDuringTheHoldsLookIsRefused)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a handler that calls the store is what ThreadSanitizer reports as signal-unsafe";
#endif
    const vdstore::Partitions parts = vdstore::nand_pair_holding(vdstore::valid_image());
    ASSERT_NE(qk_vendor_data_init(), nullptr) << vdstore::logged();
    const vdtest::ChildResult other = vdtest::run_in_child([] { return qk_vendor_data_write_int(55, 40, 2); });
    ASSERT_TRUE(other.ok()) << other.describe();
    vdtest::flash_command("timing on");
    vdtest::flash_command("timing set read=300000");

    struct sigaction action {};
    action.sa_handler = write_from_handler;
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    const pthread_t holder = pthread_self();
    std::thread signaller([holder] {
        std::this_thread::sleep_for(100ms); // inside the first read of the look
        pthread_kill(holder, SIGUSR1);
    });
    int fd = -1;
    const int got = vendor_data_get_lock(&fd);
    signaller.join();
    if (got == 0)
        vendor_data_release_lock(&fd);
    sigaction(SIGUSR1, &previous, nullptr);
    vdtest::flash_command("timing off");

    EXPECT_EQ(got, 0) << vdstore::logged();
    EXPECT_EQ(gHandlerWrite.load(), -1) << "the handler's write was accepted";
    EXPECT_EQ(vdstore::copy_on(parts.primary), vdstore::with_field(vdstore::valid_image(), 40, "55"));
}

enum class NoWriteAccess { read_only_tmp, file_of_another_user, fifo_of_another_user, read_only_file };

using ReadOnlyCase = NamedCase<NoWriteAccess>;

class ReadOnlyLock : public testing::TestWithParam<ReadOnlyCase> {};

// A writer of the devices that can not take the lock file (a read-only
// /tmp, another user's entry that it may not remove from a sticky /tmp it
// does not own, a file it may not open for writing) still holds the
// device's lock: it starts, repairs the erased backup and writes, and no
// one else's entry at the path stops it.
TEST_P(ReadOnlyLock, WriterStillStartsRepairsAndWrites)
{
    const vdstore::Partitions parts = vdstore::add_nand_pair();
    const vdstore::Image primary = vdstore::with_field(vdstore::valid_image(), 40, "77");
    vdstore::program(parts.primary, primary);
    // sticky, and not this process's: it may remove only its own entries
    make_tmp_sticky();
    ASSERT_EQ(chown("/tmp", 3000, 3000), 0);
    switch (GetParam().what) {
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
    case NoWriteAccess::fifo_of_another_user:
        ASSERT_EQ(mkfifo(kLockFile, 0666), 0);
        ASSERT_EQ(lchown(kLockFile, 1000, 1000), 0);
        break;
    case NoWriteAccess::read_only_file: {
        const int fd = open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0400);
        ASSERT_GE(fd, 0);
        close(fd);
        break;
    }
    }
    const vdtest::ChildResult result = vdtest::run_in_child([] {
        if (!drop_file_capabilities())
            return 10;
        int value = 0;
        if (qk_vendor_data_read_int(40, 2, &value) != 0 || value != 77)
            return 11;
        if (vdtest::count_log(vdtest::kWarn, "without the record lock") != 0)
            return 12;
        return qk_vendor_data_write_int(78, 40, 2) == 0 ? 0 : 13;
    });
    EXPECT_TRUE(result.ok()) << result.describe();
    const vdstore::Image written = vdstore::with_field(vdstore::valid_image(), 40, "78");
    EXPECT_EQ(vdstore::copy_on(parts.primary), written);
    EXPECT_EQ(vdstore::copy_on(parts.backup), written);
}

INSTANTIATE_TEST_SUITE_P(StoreLock, ReadOnlyLock,
                         testing::Values(ReadOnlyCase{NoWriteAccess::read_only_tmp, "ReadOnlyTmp"},
                                         ReadOnlyCase{NoWriteAccess::file_of_another_user, "FileOfAnotherUser"},
                                         ReadOnlyCase{NoWriteAccess::fifo_of_another_user, "FifoOfAnotherUser"},
                                         ReadOnlyCase{NoWriteAccess::read_only_file, "ReadOnlyFile"}),
                         case_name<NoWriteAccess>);

} // namespace
