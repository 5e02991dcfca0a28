// Store lock: a write lock over the whole lock file keeps other processes out,
// gVDMutex keeps the other threads of this process out. The thread that holds
// it may take it again; only its outermost release gives it back.
#include "log.h"
#include "owned.h"
#include "vendordata_private.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static_assert(sizeof(flock::l_start) == 8 && sizeof(flock::l_len) == 8, "record locks need 64-bit offsets");

namespace vd {
constinit std::atomic<int> gLockWaitMs{30000};
}

namespace {

// The process's one hold of the store lock. Only the owner thread touches
// the fields after `owner`. The descriptor is the only one on the lock file:
// closing any other would drop the record lock for the whole process.
struct Holder {
    std::atomic<pid_t> owner{0};
    unsigned depth = 0;
    int fd = -1;
    vd::Hold level = vd::Hold::failed;
    int cancel_state = PTHREAD_CANCEL_ENABLE;
};
constinit Holder gHolder;

// Set in the parent just before a fork: the forking thread holds the lock.
constinit bool gForkerHolds = false;

struct flock whole_file(short type)
{
    struct flock request{};
    request.l_type = type;
    request.l_whence = SEEK_SET;
    request.l_start = 0;
    request.l_len = 0; // to the end of the file, however long it grows
    request.l_pid = getpid();
    return request;
}

// The monotonic clock in nanoseconds, from libc itself: the library needs
// no C++ runtime. Whole milliseconds would end a wait up to one early.
int64_t monotonic_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// Asks again and again until the lock is granted or the bound has passed: a
// holder that never lets go (or another user's read lock) must not hang
// every client. A signal does not end the wait: a caller that took it as an
// answer would treat a healthy copy as unreadable.
int wait_for_record_lock(int fd, short type)
{
    struct flock request = whole_file(type);
    const int64_t deadline = monotonic_ns() + int64_t{vd::gLockWaitMs.load(std::memory_order_relaxed)} * 1000000;
    useconds_t pause = 100;
    for (;;) {
        if (fcntl(fd, F_SETLK, &request) == 0)
            return 0;
        const int error = errno;
        if ((error != EAGAIN && error != EACCES && error != EINTR) || monotonic_ns() >= deadline) {
            VD_LOGE("%s [%s %d] Error: (%d) fcntl: %s", request.l_pid, strerror(error));
            return -1;
        }
        usleep(pause);
        pause = std::min<useconds_t>(pause * 2, 5000);
    }
}

// The lock file, opened without following a planted link and without
// blocking on a planted FIFO; anything but a regular file is refused like a
// file that cannot be opened.
vd::unique_fd open_lock_file(int access, bool quiet = false)
{
    vd::unique_fd fd = vd::open_descriptor(vd::kLockFile, access | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
    if (!fd.valid()) {
        if (!quiet)
            VD_LOGE("%s [%s %d] Error: %s", strerror(errno));
        return fd;
    }
    struct stat st{};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        VD_LOGE("%s [%s %d] Error: %s", "the lock file is not a regular file");
        fd.reset();
    }
    return fd;
}

// The record lock as the caller wants it, or failed with the lines that say why.
vd::Hold take_record_lock(vd::Want want, int &fd)
{
    // a reader that may not write the file goes on to open it read-only
    vd::unique_fd file = open_lock_file(O_RDWR, want == vd::Want::read);
    if (file.valid()) {
        if (wait_for_record_lock(file.get(), F_WRLCK) == 0) {
            fd = file.release();
            return vd::Hold::exclusive;
        }
        VD_LOGE("%s [%s %d] Error: lock write failed!");
    }
    if (want != vd::Want::read)
        return vd::Hold::failed;
    // reading needs no write access: another user's file or a read-only /tmp
    if (!file.valid()) {
        file = open_lock_file(O_RDONLY);
        if (file.valid() && wait_for_record_lock(file.get(), F_RDLCK) == 0) {
            fd = file.release();
            return vd::Hold::shared;
        }
    }
    VD_LOGW("%s [%s %d] Warning: reading the store without the record lock");
    return vd::Hold::unlocked;
}

// After a fork only the forking thread lives on, and the child holds no
// record lock of its parent's: the store lock is free in the child.
void forget_hold_in_child()
{
    gVDMutex = PTHREAD_MUTEX_INITIALIZER;
    if (!gForkerHolds)
        vd::undo_unfinished_change();
    if (gHolder.depth != 0) {
        vd::close_keeping_errno(gHolder.fd);
        if (gForkerHolds)
            pthread_setcancelstate(gHolder.cancel_state, nullptr);
    }
    gHolder.owner.store(0, std::memory_order_relaxed);
    gHolder.depth = 0;
    gHolder.fd = -1;
}

void note_forker() { gForkerHolds = gHolder.owner.load(std::memory_order_relaxed) == gettid(); }

void register_fork_handler() { pthread_atfork(note_forker, nullptr, forget_hold_in_child); }

} // namespace

namespace vd {

Hold acquire_store_lock(Want want)
{
    const pid_t self = gettid();
    if (gHolder.owner.load(std::memory_order_relaxed) == self) {
        if (want != Want::read && gHolder.level != Hold::exclusive) {
            VD_LOGE("%s [%s %d] Error: lock write failed!");
            return Hold::failed;
        }
        ++gHolder.depth;
        return gHolder.level;
    }
    static pthread_once_t fork_handler = PTHREAD_ONCE_INIT;
    pthread_once(&fork_handler, register_fork_handler);

    // a thread cancelled inside would leave the lock held for good
    int cancel_state = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    // the mutex first: the record lock belongs to the whole process, so a
    // second thread would be granted it at once
    pthread_mutex_lock(&gVDMutex);
    int fd = -1;
    const Hold level = take_record_lock(want, fd);
    if (level == Hold::failed) {
        pthread_mutex_unlock(&gVDMutex);
        pthread_setcancelstate(cancel_state, nullptr);
        return level;
    }
    gHolder.fd = fd;
    gHolder.level = level;
    gHolder.depth = 1;
    gHolder.cancel_state = cancel_state;
    gHolder.owner.store(self, std::memory_order_relaxed);
    // what other processes committed since this one last looked
    if (want == Want::write) {
        PartitionDevices devices(PartitionDevice::Use::read);
        take_committed_changes(devices);
    }
    return level;
}

bool release_store_lock()
{
    if (gHolder.owner.load(std::memory_order_relaxed) != gettid())
        return false;
    if (--gHolder.depth != 0)
        return true;
    vd::unique_fd fd(std::exchange(gHolder.fd, -1));
    // a failed removal is logged there; the close below drops the record lock anyway
    if (fd.valid())
        vendor_data_lock(fd.get(), F_UNLCK);
    fd.reset();
    gHolder.owner.store(0, std::memory_order_relaxed);
    const int cancel_state = gHolder.cancel_state;
    pthread_mutex_unlock(&gVDMutex);
    pthread_setcancelstate(cancel_state, nullptr);
    return true;
}

int held_lock_descriptor() { return gHolder.fd; }

unsigned held_depth() { return gHolder.owner.load(std::memory_order_relaxed) == gettid() ? gHolder.depth : 0; }

} // namespace vd

extern "C" int vendor_data_lock(int fd, short locktype)
{
    // only taking the write lock waits; a removal or a read lock answers at once
    if (locktype == F_WRLCK)
        return wait_for_record_lock(fd, locktype);
    struct flock request = whole_file(locktype);
    if (fcntl(fd, F_SETLK, &request) < 0) {
        VD_LOGE("%s [%s %d] Error: (%d) fcntl: %s", request.l_pid, strerror(errno));
        return -1;
    }
    return 0;
}

extern "C" int vendor_data_get_lock(int *lock_fd)
{
    *lock_fd = -1;
    if (vd::acquire_store_lock(vd::Want::write) != vd::Hold::exclusive)
        return -1;
    *lock_fd = vd::held_lock_descriptor();
    return 0;
}

extern "C" int vendor_data_release_lock(int *lock_fd)
{
    *lock_fd = -1;
    vd::release_store_lock();
    return 0;
}
