// Store lock: a write lock over the whole lock file keeps other processes out,
// gVDMutex keeps the other threads of this process out. The thread that holds
// it may take it again; only its outermost release gives it back.
#include "compat.h"
#include "log.h"
#include "owned.h"
#include "vendordata_private.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/random.h>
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

// The process that holds the lock the request was refused, or 0 when none
// is seen (it left meanwhile, or lives in another pid namespace).
pid_t lock_holder(int fd, short type)
{
    struct flock probe = whole_file(type);
    return fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK ? probe.l_pid : 0;
}

// Asks again and again until the lock is granted or the bound has passed: a
// holder that never lets go must not hang every client. A signal does not
// end the wait: a caller that took it as an answer would treat a healthy
// copy as unreadable.
int wait_for_record_lock(int fd, short type)
{
    struct flock request = whole_file(type);
    const int64_t deadline = monotonic_ns() + int64_t{vd::gLockWaitMs.load(std::memory_order_relaxed)} * 1000000;
    useconds_t pause = 100;
    for (;;) {
        if (fcntl(fd, F_SETLK, &request) == 0)
            return 0;
        const int error = errno;
        if (error != EAGAIN && error != EACCES && error != EINTR) {
            VD_LOGE("%s [%s %d] Error: (%d) fcntl: %s", request.l_pid, strerror(error));
            return -1;
        }
        if (monotonic_ns() >= deadline) {
            VD_LOGE("%s [%s %d] Error: (%d) fcntl: %s, held by process %d", request.l_pid, strerror(error),
                    static_cast<int>(lock_holder(fd, type)));
            return -1;
        }
        usleep(pause);
        pause = std::min<useconds_t>(pause * 2, 5000);
    }
}

// Who may hold the store lock: the users that can write the store's devices.
// Before the devices are known (a lock taken ahead of the first start-up)
// only root counts as one of them.
struct Writers {
    bool self = false;      // this process can write every known device
    bool devices = false;   // the devices are known
    uid_t owner = 0;        // the primary device's owner, who may write it
    bool has_owner = false;
    gid_t group = 0;        // the primary device's group, whose members may write it
    bool has_group = false;
};

Writers store_writers()
{
    Writers writers;
    writers.self = true;
    for (const vd_nand_info_s &nand : gVDInfo.nand) {
        struct stat st{};
        if (nand.dev == nullptr || stat(nand.dev, &st) != 0)
            continue;
        if (!writers.devices) {
            writers.devices = true;
            writers.has_owner = (st.st_mode & S_IWUSR) != 0;
            writers.owner = st.st_uid;
            writers.has_group = (st.st_mode & S_IWGRP) != 0;
            writers.group = st.st_gid;
        }
        writers.self = writers.self && faccessat(AT_FDCWD, nand.dev, W_OK, AT_EACCESS) == 0;
    }
    if (!writers.devices)
        writers.self = geteuid() == 0;
    return writers;
}

// A lock file that only writers of the devices can open and only they can
// have made: a regular file with one name, nothing for others, group access
// only for the devices' own writing group, owned by root, this process's
// user, the devices' owner, or carrying the devices' writing group (a user
// outside a group cannot give a file to it).
bool made_by_writers(const struct stat &st, const Writers &writers)
{
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_mode & S_IRWXO) != 0)
        return false;
    const bool writing_group = writers.has_group && st.st_gid == writers.group;
    if ((st.st_mode & S_IRWXG) != 0 && !writing_group)
        return false;
    return st.st_uid == 0 || st.st_uid == geteuid() || (writers.has_owner && st.st_uid == writers.owner) ||
           writing_group;
}

bool same_entry(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

enum class Entry { opened, missing, foreign, failed };

// The lock file at its path when writers made it, opened without following
// a link and without blocking; nothing else at the path is ever opened.
vd::unique_fd open_writers_file(int access, const Writers &writers, Entry &entry, struct stat &seen)
{
    if (lstat(vd::kLockFile, &seen) != 0) {
        entry = errno == ENOENT ? Entry::missing : Entry::failed;
        return {};
    }
    if (!made_by_writers(seen, writers)) {
        entry = Entry::foreign;
        return {};
    }
    vd::unique_fd fd = vd::open_descriptor(vd::kLockFile, access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    struct stat opened{};
    if (!fd.valid()) {
        entry = errno == ENOENT ? Entry::missing : Entry::failed;
    } else if (fstat(fd.get(), &opened) != 0 || !same_entry(opened, seen)) {
        entry = Entry::missing; // replaced between the look and the open: look again
        fd.reset();
    } else {
        entry = Entry::opened;
    }
    return fd;
}

// A new lock file, made exclusively, that every writer of the devices can
// open: the devices' owner and, when the devices' group may write them, that
// group. Group access is for that case alone: members of a writing group
// (a service user among them) must meet root at one file, and any other
// group's member could hold a read lock on it. The mode is set whole: a
// umask must not lock fellow writers out.
vd::unique_fd create_lock_file(const Writers &writers)
{
    vd::unique_fd fd =
        vd::open_descriptor(vd::kLockFile, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (!fd.valid())
        return fd;
    const uid_t owner = geteuid() == 0 && writers.has_owner ? writers.owner : static_cast<uid_t>(-1);
    const gid_t group = writers.has_group ? writers.group : static_cast<gid_t>(-1);
    const bool grouped = writers.has_group && fchown(fd.get(), owner, group) == 0;
    if (!grouped && owner != static_cast<uid_t>(-1) && fchown(fd.get(), owner, static_cast<gid_t>(-1)) != 0)
        VD_LOGW("%s [%s %d] Warning: the lock file stays root's, the devices' owner (uid %d) can not open it: %s",
                static_cast<int>(owner), strerror(errno));
    fchmod(fd.get(), grouped ? 0660 : 0600);
    return fd;
}

// Moves a directory out of the way under a name no one can guess: it may
// hold files of its owner, and nothing of theirs is removed.
int move_aside(const char *path)
{
    for (int attempt = 0; attempt < 4; ++attempt) {
        uint64_t tag = 0;
        if (getrandom(&tag, sizeof tag, 0) != static_cast<ssize_t>(sizeof tag))
            return -1;
        char aside[64];
        std::snprintf(aside, sizeof aside, "%s.%016llx", path, static_cast<unsigned long long>(tag));
        if (vd::rename_at(AT_FDCWD, path, AT_FDCWD, aside, RENAME_NOREPLACE) == 0 || errno != EEXIST)
            return errno == EEXIST ? -1 : 0;
    }
    return -1;
}

// Takes away what a user who cannot write the devices left at the path
// (their file, a FIFO, a link, a directory), after checking that it is still
// the entry judged.
bool remove_foreign_entry(const struct stat &seen)
{
    struct stat now{};
    if (lstat(vd::kLockFile, &now) != 0)
        return errno == ENOENT;
    if (!same_entry(now, seen))
        return true; // someone else replaced it: judge the new entry
    if ((S_ISDIR(now.st_mode) ? move_aside(vd::kLockFile) : unlink(vd::kLockFile)) != 0) {
        VD_LOGE("%s [%s %d] Error: can not remove the lock file left by uid %d: %s", static_cast<int>(seen.st_uid),
                strerror(errno));
        return false;
    }
    VD_LOGW("%s [%s %d] Warning: replaced the lock file left by uid %d, who can not write the store's devices",
            static_cast<int>(seen.st_uid));
    return true;
}

// Replacements race only with another writer that replaces the same entry
// at the same moment: a few rounds settle it.
constexpr int kLockFileTries = 4;

// The lock file for a writer of the devices: the writers' own, else a new
// one in place of whatever another user left there.
vd::unique_fd writers_lock_file(const Writers &writers)
{
    for (int attempt = 0; attempt < kLockFileTries; ++attempt) {
        Entry entry = Entry::failed;
        struct stat seen{};
        vd::unique_fd fd = open_writers_file(O_RDWR, writers, entry, seen);
        if (entry == Entry::opened)
            return fd;
        if (entry == Entry::failed)
            break;
        if (entry == Entry::foreign && !remove_foreign_entry(seen))
            return {};
        fd = create_lock_file(writers);
        if (fd.valid())
            return fd;
        if (errno != EEXIST)
            break;
    }
    VD_LOGE("%s [%s %d] Error: %s", strerror(errno));
    return {};
}

// The writers' lock file opened for `access`, never made nor replaced: all
// that a process that cannot write the devices may use.
vd::unique_fd existing_lock_file(int access, const Writers &writers, bool quiet)
{
    Entry entry = Entry::failed;
    struct stat seen{};
    vd::unique_fd fd = open_writers_file(access, writers, entry, seen);
    if (fd.valid() || quiet)
        return fd;
    if (entry == Entry::failed)
        VD_LOGE("%s [%s %d] Error: %s", strerror(errno));
    else
        VD_LOGE("%s [%s %d] Error: %s", entry == Entry::missing
                                            ? "no lock file, and this process can not write the store's devices"
                                            : "the lock file was not made by a writer of the store's devices");
    return fd;
}

// The path still names the file locked: a writer that replaced the entry
// meanwhile locks another file, and the two would both hold.
bool still_named(int fd)
{
    struct stat locked{}, named{};
    return fstat(fd, &locked) == 0 && lstat(vd::kLockFile, &named) == 0 && same_entry(locked, named);
}

// The record lock as the caller wants it, or failed with the lines that say
// why. Only a writer of the devices makes the lock file or replaces what
// another user left at its path; a reader that gets no write lock goes on
// under a shared one, or without one.
vd::Hold take_record_lock(vd::Want want, int &fd)
{
    const Writers writers = store_writers();
    const bool reader = want == vd::Want::read;
    for (int attempt = 0; attempt < kLockFileTries; ++attempt) {
        vd::unique_fd file = writers.self ? writers_lock_file(writers) : existing_lock_file(O_RDWR, writers, reader);
        short type = F_WRLCK;
        vd::Hold level = vd::Hold::exclusive;
        if (!file.valid() && reader) {
            file = existing_lock_file(O_RDONLY, writers, true);
            type = F_RDLCK;
            level = vd::Hold::shared;
        }
        if (!file.valid())
            break;
        if (wait_for_record_lock(file.get(), type) != 0) {
            if (type == F_WRLCK)
                VD_LOGE("%s [%s %d] Error: lock write failed!");
            break;
        }
        if (still_named(file.get())) {
            fd = file.release();
            return level;
        }
    }
    if (!reader)
        return vd::Hold::failed;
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
    if (lock_fd == nullptr) {
        VD_LOGE("%s [%s:%d] Error: wrong parameter");
        return -1;
    }
    *lock_fd = -1;
    if (vd::acquire_store_lock(vd::Want::write) != vd::Hold::exclusive)
        return -1;
    *lock_fd = vd::held_lock_descriptor();
    return 0;
}

// NULL is refused and releases nothing: it is no descriptor of a hold.
extern "C" int vendor_data_release_lock(int *lock_fd)
{
    if (lock_fd == nullptr) {
        VD_LOGE("%s [%s:%d] Error: wrong parameter");
        return -1;
    }
    *lock_fd = -1;
    vd::release_store_lock();
    return 0;
}
