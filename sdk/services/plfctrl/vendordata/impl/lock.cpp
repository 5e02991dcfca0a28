// Store lock: writers of the store's devices meet on a record lock of the
// primary's device node (the backup's while the primary has none);
// gVDMutex keeps the other threads of this process out. The thread that holds it may take it again; only its outermost
// release gives it back.
//
// Why the device node. The lock must keep apart every process that can
// write the devices (root, the devices' owner, a member of their writing
// group), and no one else may stop or delay them. The device node is the
// one file all of them share whatever /tmp their mount namespace has (the
// node lives on /dev, one file system for every namespace), that no cleaner
// removes, and that only they can open for writing, which a write lock
// needs. Its locks are open-file-description locks: closing the descriptors
// a commit opens on the same device drops nothing, and two threads' holds
// are two descriptions. A user who may open the node to read could hold a
// read lock on it: the devices must be readable by their writers alone,
// as the kernel makes their nodes.
//
// The lock file in /tmp is still taken, after the device's lock, where it
// can be: processes of older versions meet there only. Only a holder of
// the device's lock touches it, so new writers never race each other
// there; whatever stands in the way there (another user's entry, a file
// this process may not open, a racer) ends only that part of the hold. A
// client's own write-lock request on the file (vendor_data_lock) that finds
// it held queues on the node first, in turn with the writers.
#include "compat.h"
#include "log.h"
#include "owned.h"
#include "vendordata_private.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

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
// the fields after `owner`. The file descriptor is the only one on the lock
// file: closing any other would drop its record lock for the whole process.
struct Holder {
    std::atomic<pid_t> owner{0};
    unsigned depth = 0;
    int device = -1; // the primary's node, whose lock writers meet on
    // the path `device` was opened by, while it fits: the hold's reads and
    // writes of that partition go through it
    char device_path[128] = {};
    int file = -1;   // the lock file in /tmp, where it was taken
    vd::Hold level = vd::Hold::failed;
    bool took_in = false;   // the outermost hold's look at flash found a copy
    bool taking_in = false; // that look is under way on the owner thread
    int cancel_state = PTHREAD_CANCEL_ENABLE;
};
constinit Holder gHolder;

// Set in the parent just before a fork: the forking thread holds the lock.
constinit bool gForkerHolds = false;

// Set in a fork's child: a child of a process with other threads may start
// no thread of its own, so its waits ask again and again instead.
constinit bool gForked = false;

// The result of the last discovery, which ran while the devices were unknown.
constinit int gDiscovery = -1;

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

// When a wait that starts now gives up: a holder that never lets go must
// not hang every client.
int64_t wait_deadline() { return monotonic_ns() + int64_t{vd::gLockWaitMs.load(std::memory_order_relaxed)} * 1000000; }

bool busy_answer(int error) { return error == EAGAIN || error == EACCES || error == EINTR; }

// The pause between two requests, doubled up to its cap.
void pause_before_asking_again(useconds_t &pause)
{
    usleep(pause);
    pause = std::min<useconds_t>(pause * 2, 5000);
}

// The process that holds the lock the request was refused, or 0 when none
// is seen (it left meanwhile, or lives in another pid namespace).
pid_t lock_holder(int fd, short type)
{
    struct flock probe = whole_file(type);
    return fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK ? probe.l_pid : 0;
}

// The line of a wait that was given up at its bound.
void log_wait_given_up(int error, pid_t holder)
{
    VD_LOGE("%s [%s %d] Error: (%d) fcntl: %s, held by process %d", static_cast<int>(getpid()), strerror(error),
            static_cast<int>(holder));
}

// Asks for a record lock over the whole file again and again until it is
// granted or `deadline` has passed. A signal does not end the wait: a caller
// that took it as an answer would treat a healthy copy as unreadable.
int wait_for_record_lock(int fd, short type, int64_t deadline)
{
    struct flock request = whole_file(type);
    useconds_t pause = 100;
    for (;;) {
        if (fcntl(fd, F_SETLK, &request) == 0)
            return 0;
        const int error = errno;
        if (!busy_answer(error)) {
            VD_LOGE("%s [%s %d] Error: (%d) fcntl: %s", request.l_pid, strerror(error));
            return -1;
        }
        if (monotonic_ns() >= deadline) {
            log_wait_given_up(error, lock_holder(fd, type));
            return -1;
        }
        pause_before_asking_again(pause);
    }
}

// ---------------------------------------------------------------- the device's lock

// Two bytes of the device node carry its locks. The writer inside holds the
// store byte; the next one in line holds the turn byte while it waits for
// the store byte, and no one else asks for the store byte meanwhile. A
// writer that lets go and comes straight back must queue for the turn
// behind the one waiting, so it cannot take the lock again and again
// while another waits. Both waits block in the kernel, which wakes its
// waiters as the lock is given back, instead of asking now and then: a
// waiter that asked between two holds of a writer in a loop would find the
// lock taken again almost every time.
constexpr off_t kTurnByte = 0;
constexpr off_t kStoreByte = 1;

bool device_lock(int fd, short type, off_t byte, int command = F_OFD_SETLK)
{
    struct flock request{};
    request.l_type = type;
    request.l_whence = SEEK_SET;
    request.l_start = byte;
    request.l_len = 1;
    request.l_pid = 0; // a description's lock has no process
    return fcntl(fd, command, &request) == 0;
}

// Queues for the turn (unless `in_line` already), then for the store byte,
// blocking; retried where a signal ends a wait. False with errno on any
// other refusal.
bool take_in_turn(int fd, bool in_line)
{
    for (const off_t byte : {kTurnByte, kStoreByte}) {
        if (byte == kTurnByte && in_line)
            continue;
        while (!device_lock(fd, F_WRLCK, byte, F_OFD_SETLKW)) {
            if (errno != EINTR) {
                const int error = errno;
                device_lock(fd, F_UNLCK, kTurnByte);
                errno = error;
                return false;
            }
        }
    }
    device_lock(fd, F_UNLCK, kTurnByte);
    return true;
}

// A blocking wait that its caller may give up on. A lock wait in the kernel
// ends only when granted or by a signal, and a library may not take one of
// its caller's signals for a timer: the wait runs on a thread of its own,
// with every signal blocked, on its own descriptor of the caller's open
// file description (the lock belongs to that description), while the caller
// waits up to the bound. A wait given up on goes on alone and gives back
// what it is granted in the end. The last of the two to let go frees it.
struct TurnWait {
    pthread_mutex_t mutex;
    pthread_cond_t done;
    std::atomic<int> users{2};
    int fd = -1;         // a duplicate: the description lives while the wait does
    bool in_line = false; // the turn is the caller's already
    int result = 1;      // 1 while waiting, then 0 granted or -1 refused
    int error = 0;
    bool abandoned = false;
};

// The descriptors on the meeting node of a wait under way (the caller's and
// the wait's), which a fork's child must not keep: a copy would hold the
// lock in the child once the parent is granted it.
constinit std::atomic<int> gWaitingFds[2] = {-1, -1};

void let_go(TurnWait *wait)
{
    if (wait->users.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    vd::close_keeping_errno(wait->fd);
    pthread_cond_destroy(&wait->done);
    pthread_mutex_destroy(&wait->mutex);
    wait->~TurnWait();
    std::free(wait);
}

void *run_turn_wait(void *arg)
{
    auto *wait = static_cast<TurnWait *>(arg);
    const bool granted = take_in_turn(wait->fd, wait->in_line);
    const int error = errno;
    pthread_mutex_lock(&wait->mutex);
    if (wait->abandoned && granted)
        device_lock(wait->fd, F_UNLCK, kStoreByte);
    wait->result = granted ? 0 : -1;
    wait->error = error;
    pthread_cond_signal(&wait->done);
    pthread_mutex_unlock(&wait->mutex);
    let_go(wait);
    return nullptr;
}

TurnWait *new_turn_wait(int fd)
{
    void *memory = std::calloc(1, sizeof(TurnWait));
    if (memory == nullptr)
        return nullptr;
    auto *wait = new (memory) TurnWait;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&wait->done, &attr);
    pthread_condattr_destroy(&attr);
    pthread_mutex_init(&wait->mutex, nullptr);
    wait->fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return wait;
}

// Starts the wait's thread, detached, with every signal blocked in it.
bool start_turn_wait(TurnWait *wait)
{
    if (wait->fd < 0)
        return false;
    sigset_t all, previous;
    sigfillset(&all);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t thread;
    const int created = pthread_create(&thread, &attr, run_turn_wait, wait);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attr);
    errno = created;
    return created == 0;
}

// The caller's side: the wait's answer, or EAGAIN once `deadline` passed.
// A signal does not end it: the condition is waited for again.
int await_turn(TurnWait *wait, int64_t deadline)
{
    const timespec until{static_cast<time_t>(deadline / 1000000000), static_cast<long>(deadline % 1000000000)};
    pthread_mutex_lock(&wait->mutex);
    while (wait->result == 1 && pthread_cond_timedwait(&wait->done, &wait->mutex, &until) != ETIMEDOUT) {
    }
    const int result = wait->result;
    const int error = result == 1 ? EAGAIN : wait->error;
    wait->abandoned = result == 1;
    pthread_mutex_unlock(&wait->mutex);
    errno = error;
    return result;
}

// The wait of a fork's child: asks for the turn, then for the store byte,
// again and again up to `deadline`, keeping the turn once it has it.
int ask_in_turn(int fd, bool in_line, int64_t deadline)
{
    useconds_t pause = 100;
    for (;;) {
        if (!in_line)
            in_line = device_lock(fd, F_WRLCK, kTurnByte);
        if (in_line && device_lock(fd, F_WRLCK, kStoreByte)) {
            device_lock(fd, F_UNLCK, kTurnByte);
            return 0;
        }
        const int error = errno;
        if (!busy_answer(error) || monotonic_ns() >= deadline) {
            device_lock(fd, F_UNLCK, kTurnByte);
            errno = error;
            return -1;
        }
        pause_before_asking_again(pause);
    }
}

// Waits in turn for the store byte of the device open on `fd`, up to
// `deadline`; -1 with errno telling why it was not granted. The lock free
// and no one in line: taken at once, without a thread. No one in line but
// the lock taken: the turn is kept while the wait's thread starts, so that
// a holder in a loop cannot pass meanwhile.
int wait_in_turn(int fd, int64_t deadline)
{
    const bool in_line = device_lock(fd, F_WRLCK, kTurnByte);
    if (in_line && device_lock(fd, F_WRLCK, kStoreByte)) {
        device_lock(fd, F_UNLCK, kTurnByte);
        return 0;
    }
    if (gForked)
        return ask_in_turn(fd, in_line, deadline);
    TurnWait *wait = new_turn_wait(fd);
    if (wait == nullptr) {
        device_lock(fd, F_UNLCK, kTurnByte);
        return -1;
    }
    wait->in_line = in_line;
    int result = -1;
    if (start_turn_wait(wait)) {
        gWaitingFds[0].store(fd, std::memory_order_relaxed);
        gWaitingFds[1].store(wait->fd, std::memory_order_relaxed);
        result = await_turn(wait, deadline);
        gWaitingFds[0].store(-1, std::memory_order_relaxed);
        gWaitingFds[1].store(-1, std::memory_order_relaxed);
    } else {
        device_lock(fd, F_UNLCK, kTurnByte);
        wait->users.fetch_sub(1, std::memory_order_relaxed); // no thread to let go
    }
    const int error = errno;
    let_go(wait);
    errno = error;
    return result == 0 ? 0 : -1;
}

// The node writers meet on: the primary's, or the backup's while the
// primary has no node that could be a device (missing, or a directory: a
// store that runs on its backup alone). One rule for
// every process, from what /dev shows, never from what this process may
// open: two writers that chose by their own rights could meet nowhere.
const char *meeting_node()
{
    const char *primary = gVDInfo.nand[E_VD_VENDORADATA].dev;
    const char *backup = gVDInfo.nand[E_VD_VDRESTORE].dev;
    struct stat st{};
    const bool primary_there = primary != nullptr && stat(primary, &st) == 0 && !S_ISDIR(st.st_mode);
    return primary_there || backup == nullptr ? primary : backup;
}

// The meeting node (`node`) opened for writing, or invalid where this
// process may not write it (or the devices are unknown).
vd::unique_fd open_meeting_node_for_writing(const char *&node)
{
    node = meeting_node();
    if (node == nullptr)
        return {};
    return vd::open_descriptor(node, O_RDWR | O_NONBLOCK | O_NOCTTY);
}

// ---------------------------------------------------------------- the lock file in /tmp

// Who may have made the lock file: the users that can write the store's
// devices, as the primary's node says.
struct Writers {
    bool self = false;    // this process is one of them
    uid_t owner = 0;      // the primary's owner, who may write it
    bool has_owner = false;
    gid_t group = 0;      // the primary's group, whose members may write it
    bool has_group = false;
};

Writers writers_of(const struct stat &device, bool self)
{
    Writers writers;
    writers.self = self;
    writers.has_owner = (device.st_mode & S_IWUSR) != 0;
    writers.owner = device.st_uid;
    writers.has_group = (device.st_mode & S_IWGRP) != 0;
    writers.group = device.st_gid;
    return writers;
}

// A lock file that only writers of the devices can open and only they can
// have made: a regular file, nothing for others, group access only for the
// devices' own writing group, owned by root, a writer of this process's
// user, the devices' owner, or carrying the devices' writing group (a user
// outside a group cannot give a file to it). Its number of names plays no
// part: a link another user made to it is still the writers' file, which a
// writer may hold.
bool owned_by_writers(const struct stat &st, const Writers &writers)
{
    return st.st_uid == 0 || (writers.self && st.st_uid == geteuid()) ||
           (writers.has_owner && st.st_uid == writers.owner) || (writers.has_group && st.st_gid == writers.group);
}

bool made_by_writers(const struct stat &st, const Writers &writers)
{
    if (!S_ISREG(st.st_mode) || (st.st_mode & S_IRWXO) != 0)
        return false;
    if ((st.st_mode & S_IRWXG) != 0 && !(writers.has_group && st.st_gid == writers.group))
        return false;
    return owned_by_writers(st, writers);
}

bool same_entry(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// `path` opened without following a link and without blocking, when it
// still names the entry `seen`.
vd::unique_fd open_entry(const char *path, int access, const struct stat &seen)
{
    vd::unique_fd fd = vd::open_descriptor(path, access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    struct stat opened{};
    if (fd.valid() && (fstat(fd.get(), &opened) != 0 || !same_entry(opened, seen))) {
        fd.reset();
        errno = ENOENT; // replaced between the look and the open: look again
    }
    return fd;
}

// Gives a lock file this process made to every writer of the devices: the
// devices' owner and, when the devices' group may write them, that group.
// Group access is for that case alone: any other group's member could hold
// a read lock on it. The mode is set whole: a umask must not lock fellow
// writers out. A file left this process's own (a change of owner refused)
// is still a writer's.
void give_to_writers(int fd, const Writers &writers)
{
    const uid_t owner = geteuid() == 0 && writers.has_owner ? writers.owner : static_cast<uid_t>(-1);
    const gid_t group = writers.has_group ? writers.group : static_cast<gid_t>(-1);
    const bool grouped = writers.has_group && fchown(fd, owner, group) == 0;
    if (!grouped && owner != static_cast<uid_t>(-1) && fchown(fd, owner, static_cast<gid_t>(-1)) != 0)
        VD_LOGD("%s [%s %d] the lock file stays this process's user's: %s", strerror(errno));
    fchmod(fd, grouped ? 0660 : 0600);
}

// A name beside the lock file that no one can guess.
bool aside_name(char (&name)[64])
{
    uint64_t tag = 0;
    if (getrandom(&tag, sizeof tag, 0) != static_cast<ssize_t>(sizeof tag))
        return false;
    std::snprintf(name, sizeof name, "%s.%016llx", vd::kLockFile, static_cast<unsigned long long>(tag));
    return true;
}

// The entries at `aside` and at the lock file's path swap names in one
// step: the path is never free for a racer.
bool swap_with_lock_file(const char *aside)
{
    return vd::rename_at(AT_FDCWD, aside, AT_FDCWD, vd::kLockFile, RENAME_EXCHANGE) == 0;
}

// What the part of a hold in /tmp came to.
enum class FileLock {
    held,      // the lock file is locked and still named
    none,      // it could not be taken: the device's lock alone holds
    timed_out, // a writer of an older version held it past the bound
};

// A new lock file, locked, put at the path in place of what another user
// left there (`seen`) in one step, so that the path is never free for a
// racer: the two entries swap names, and what comes back is removed if it
// is what was judged, a directory only moved aside (its owner's files in it
// stay). Anything else that came back is put back in place.
vd::unique_fd replace_foreign_entry(const struct stat &seen, const Writers &writers)
{
    char aside[64];
    if (!aside_name(aside))
        return {};
    vd::unique_fd fd =
        vd::open_descriptor(aside, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (!fd.valid())
        return fd;
    give_to_writers(fd.get(), writers);
    struct flock request = whole_file(F_WRLCK);
    struct stat back{};
    if (fcntl(fd.get(), F_SETLK, &request) != 0 || !swap_with_lock_file(aside)) {
        unlink(aside);
        return {};
    }
    if (lstat(aside, &back) != 0 || !same_entry(back, seen)) {
        if (!swap_with_lock_file(aside))
            return {}; // the new file stays at the path: it is the writers' own
        unlink(aside);
        return {};
    }
    if (!S_ISDIR(back.st_mode))
        unlink(aside);
    VD_LOGW("%s [%s %d] Warning: replaced the lock file left by uid %d, %s", static_cast<int>(seen.st_uid),
            owned_by_writers(seen, writers) ? "which others could open" : "who can not write the store's devices");
    return fd;
}

// A file of a writer that others could open (an older store made it 0644)
// is replaced too, but not while a writer of an older version holds it:
// only a writer can have it open for writing, which a write lock needs, and
// others' read locks do not delay the look. A file of any other user is
// never waited for: its owner could keep it locked.
bool writer_inside(const struct stat &seen, const Writers &writers, int64_t deadline)
{
    if (!S_ISREG(seen.st_mode) || !owned_by_writers(seen, writers))
        return false;
    vd::unique_fd fd = open_entry(vd::kLockFile, O_RDONLY, seen);
    useconds_t pause = 100;
    while (fd.valid() && lock_holder(fd.get(), F_RDLCK) != 0) {
        if (monotonic_ns() >= deadline)
            return true;
        pause_before_asking_again(pause);
    }
    return false;
}

// The path still names the file locked: a writer of an older version that
// replaced the entry meanwhile locks another file, and the two would both hold.
bool still_named(int fd)
{
    struct stat locked{}, named{};
    return fstat(fd, &locked) == 0 && lstat(vd::kLockFile, &named) == 0 && same_entry(locked, named);
}

// Replacements race only with a writer of an older version that replaces
// the same entry at the same moment, and racers of other users only end
// this part of the hold: a few rounds settle it.
constexpr int kLockFileTries = 4;

// The lock file in /tmp for a holder of the device's lock: the writers'
// own, a new one where none is, or a new one in place of whatever another
// user left there.
FileLock take_lock_file(const Writers &writers, int64_t deadline, vd::unique_fd &file)
{
    for (int attempt = 0; attempt < kLockFileTries; ++attempt) {
        struct stat seen{};
        vd::unique_fd fd;
        if (lstat(vd::kLockFile, &seen) != 0) {
            if (errno != ENOENT)
                return FileLock::none;
            fd = vd::open_descriptor(vd::kLockFile, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                                     0600);
            if (fd.valid()) {
                give_to_writers(fd.get(), writers);
                // a writer of an older version may have opened it meanwhile
                if (wait_for_record_lock(fd.get(), F_WRLCK, deadline) != 0)
                    return FileLock::timed_out;
            } else if (errno != EEXIST) {
                return FileLock::none;
            }
        } else if (made_by_writers(seen, writers)) {
            // one an older version made may be closed to this writer
            fd = open_entry(vd::kLockFile, O_RDWR, seen);
            if (!fd.valid() && errno != ENOENT)
                return FileLock::none;
            if (fd.valid() && wait_for_record_lock(fd.get(), F_WRLCK, deadline) != 0)
                return FileLock::timed_out;
        } else if (writer_inside(seen, writers, deadline)) {
            return FileLock::timed_out;
        } else {
            fd = replace_foreign_entry(seen, writers);
        }
        if (fd.valid() && still_named(fd.get())) {
            file = std::move(fd);
            return FileLock::held;
        }
    }
    return FileLock::none;
}

// The writers' lock file opened to read, never made nor replaced: all that a
// process that cannot write the devices may use.
vd::unique_fd readers_lock_file(const Writers &writers)
{
    struct stat seen{};
    if (lstat(vd::kLockFile, &seen) != 0 || !made_by_writers(seen, writers))
        return {};
    return open_entry(vd::kLockFile, O_RDONLY, seen);
}

// The process that holds the writers' lock file, as its record lock names
// it, or 0 when none is seen: a holder's pid, which a device's lock does not
// keep, for the line that ends a wait.
pid_t lock_file_holder(const Writers &writers)
{
    vd::unique_fd fd = readers_lock_file(writers);
    return fd.valid() ? lock_holder(fd.get(), F_RDLCK) : 0;
}

// The devices are found before the lock is judged, wherever it is taken:
// where writers meet and who they are follow from them. Found again once a
// release forgot them, or while their discovery fails. Under gVDMutex.
int discover_devices()
{
    if (gVDInfo.nand[E_VD_VENDORADATA].dev == nullptr || gDiscovery != 0)
        gDiscovery = load_partition_info();
    return gDiscovery;
}

void remember_device_path(Holder &hold, const char *node)
{
    const std::size_t length = std::strlen(node);
    if (length < sizeof hold.device_path)
        std::memcpy(hold.device_path, node, length + 1);
    else
        hold.device_path[0] = '\0';
}

// The record locks as the caller wants them, or failed with the lines that
// say why. A writer of the devices holds the device's lock, and the lock
// file's where it can; a reader goes on under a shared lock of the writers'
// file where it may open it, or without one: it takes no lock on the device,
// where it would hold writers up.
vd::Hold take_record_locks(vd::Want want, Holder &hold)
{
    discover_devices();
    const char *meeting = nullptr;
    vd::unique_fd device = open_meeting_node_for_writing(meeting);
    const int open_error = errno; // why a writer's open failed, before the looks below
    struct stat node{};
    if (device.valid() && fstat(device.get(), &node) == 0) {
        const int64_t deadline = wait_deadline();
        const Writers writers = writers_of(node, true);
        if (wait_in_turn(device.get(), deadline) != 0) {
            const int error = errno;
            log_wait_given_up(error, lock_file_holder(writers));
            VD_LOGE("%s [%s %d] Error: lock write failed!");
            return vd::Hold::failed;
        }
        vd::unique_fd file;
        if (take_lock_file(writers, deadline, file) == FileLock::timed_out) {
            VD_LOGE("%s [%s %d] Error: lock write failed!");
            return vd::Hold::failed;
        }
        hold.device = device.release();
        hold.file = file.release();
        remember_device_path(hold, meeting);
        return vd::Hold::exclusive;
    }
    const char *primary = meeting_node();
    if (want != vd::Want::read) {
        if (primary == nullptr)
            VD_LOGE("%s [%s %d] Error: the store's devices are not known");
        else
            VD_LOGE("%s [%s %d] Error: %s, this process can not write the store's devices", strerror(open_error));
        VD_LOGE("%s [%s %d] Error: lock write failed!");
        return vd::Hold::failed;
    }
    if (primary != nullptr && stat(primary, &node) == 0) {
        vd::unique_fd file = readers_lock_file(writers_of(node, false));
        if (file.valid() && wait_for_record_lock(file.get(), F_RDLCK, wait_deadline()) == 0 && still_named(file.get())) {
            hold.file = file.release();
            return vd::Hold::shared;
        }
    }
    VD_LOGW("%s [%s %d] Warning: reading the store without the record lock");
    return vd::Hold::unlocked;
}

void close_hold_descriptors()
{
    gHolder.device_path[0] = '\0';
    vd::close_keeping_errno(std::exchange(gHolder.device, -1));
    vd::close_keeping_errno(std::exchange(gHolder.file, -1));
}

// After a fork only the forking thread lives on. The child's copy of the
// device's descriptor shares the parent's lock: it is closed, never
// unlocked, and the store lock is free in the child.
void forget_hold_in_child()
{
    gForked = true;
    gVDMutex = PTHREAD_MUTEX_INITIALIZER;
    if (!gForkerHolds)
        vd::undo_unfinished_change();
    if (gHolder.depth != 0) {
        close_hold_descriptors();
        if (gForkerHolds)
            pthread_setcancelstate(gHolder.cancel_state, nullptr);
    }
    for (std::atomic<int> &waiting : gWaitingFds)
        vd::close_keeping_errno(waiting.exchange(-1, std::memory_order_relaxed));
    gHolder.owner.store(0, std::memory_order_relaxed);
    gHolder.depth = 0;
    gHolder.taking_in = false;
}

void note_forker() { gForkerHolds = gHolder.owner.load(std::memory_order_relaxed) == gettid(); }

void register_fork_handler() { pthread_atfork(note_forker, nullptr, forget_hold_in_child); }

// Once per process, before its first wait on the meeting node.
void watch_forks()
{
    static pthread_once_t fork_handler = PTHREAD_ONCE_INIT;
    pthread_once(&fork_handler, register_fork_handler);
}

// ---------------------------------------------------------------- one request on the lock file

bool on_lock_file(int fd)
{
    struct stat opened{}, named{};
    return fstat(fd, &opened) == 0 && lstat(vd::kLockFile, &named) == 0 && same_entry(opened, named);
}

// The meeting node's store byte, taken in turn as a writer's hold takes it,
// or an invalid descriptor where this thread cannot queue there: the store's
// mutex is busy (a thread of this process holds the store lock, whose lock
// file is then this process's own), or the devices are unknown or this
// process may not write them. `given_up` is the errno of a wait that was
// given up at `deadline`, else 0.
vd::unique_fd store_byte_in_turn(int64_t deadline, int &given_up)
{
    given_up = 0;
    if (pthread_mutex_trylock(&gVDMutex) != 0)
        return {};
    discover_devices();
    const char *meeting = nullptr;
    vd::unique_fd node = open_meeting_node_for_writing(meeting);
    pthread_mutex_unlock(&gVDMutex);
    if (node.valid() && wait_in_turn(node.get(), deadline) != 0) {
        given_up = errno;
        return {};
    }
    return node;
}

// A write lock on `fd`. On the lock file, where writers of this version come
// only while they hold the meeting node's store byte, a request that another
// process holds is first served in turn with them on the node, as their
// holds are: a request that only asked again now and then would be passed
// again and again by a writer in a loop. Granted the store byte, it asks
// for the file once and gives the byte back: a holder it still meets there
// is no writer inside (an older version, or another client's own request),
// and is waited for as before, without keeping writers out meanwhile.
int take_write_lock(int fd)
{
    const int64_t deadline = wait_deadline();
    struct flock request = whole_file(F_WRLCK);
    if (fcntl(fd, F_SETLK, &request) == 0)
        return 0;
    if (!busy_answer(errno) || !on_lock_file(fd))
        return wait_for_record_lock(fd, F_WRLCK, deadline);
    // a thread cancelled in the wait would leave the store byte held
    int cancel_state = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    watch_forks();
    int given_up = 0;
    bool granted = false;
    if (const vd::unique_fd node = store_byte_in_turn(deadline, given_up); node.valid()) {
        granted = fcntl(fd, F_SETLK, &request) == 0;
        device_lock(node.get(), F_UNLCK, kStoreByte);
    }
    pthread_setcancelstate(cancel_state, nullptr);
    if (given_up != 0) {
        log_wait_given_up(given_up, lock_holder(fd, F_WRLCK));
        return -1;
    }
    return granted ? 0 : wait_for_record_lock(fd, F_WRLCK, deadline);
}

// What other processes committed since this one last looked, taken in by
// the outermost hold of a write. While it runs, a write on this thread can
// only come from a signal handler, and is refused: it would find a hold
// whose image is neither the old one nor the new.
void take_in_for_hold()
{
    gHolder.taking_in = true;
    vd::PartitionDevices devices(vd::PartitionDevice::Use::read);
    gHolder.took_in = vd::take_committed_changes(devices);
    gHolder.taking_in = false;
}

} // namespace

namespace vd {

Hold acquire_store_lock(Want want)
{
    const pid_t self = gettid();
    if (gHolder.owner.load(std::memory_order_relaxed) == self) {
        if (gHolder.taking_in) {
            VD_LOGE("%s [%s %d] Error: the store lock taken from inside its own look at flash (a signal handler?)");
            return Hold::failed;
        }
        if (want != Want::read && gHolder.level != Hold::exclusive) {
            VD_LOGE("%s [%s %d] Error: lock write failed!");
            return Hold::failed;
        }
        ++gHolder.depth;
        return gHolder.level;
    }
    watch_forks();

    // a thread cancelled inside would leave the lock held for good
    int cancel_state = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    // the mutex first: a second thread must not come to the record locks
    // while this one holds them
    pthread_mutex_lock(&gVDMutex);
    const Hold level = take_record_locks(want, gHolder);
    if (level == Hold::failed) {
        pthread_mutex_unlock(&gVDMutex);
        pthread_setcancelstate(cancel_state, nullptr);
        return level;
    }
    gHolder.level = level;
    gHolder.depth = 1;
    gHolder.took_in = false;
    gHolder.cancel_state = cancel_state;
    gHolder.owner.store(self, std::memory_order_relaxed);
    if (want == Want::write)
        take_in_for_hold();
    return level;
}

bool release_store_lock()
{
    if (gHolder.owner.load(std::memory_order_relaxed) != gettid())
        return false;
    if (--gHolder.depth != 0)
        return true;
    // a failed removal is logged there; the close below drops the lock anyway
    if (gHolder.file >= 0)
        vendor_data_lock(gHolder.file, F_UNLCK);
    if (gHolder.device >= 0 && !device_lock(gHolder.device, F_UNLCK, kStoreByte))
        VD_LOGE("%s [%s %d] Error: (%d) fcntl: %s", static_cast<int>(getpid()), strerror(errno));
    close_hold_descriptors();
    gHolder.owner.store(0, std::memory_order_relaxed);
    const int cancel_state = gHolder.cancel_state;
    pthread_mutex_unlock(&gVDMutex);
    pthread_setcancelstate(cancel_state, nullptr);
    return true;
}

int held_lock_descriptor() { return gHolder.device >= 0 ? gHolder.device : gHolder.file; }

// Only the owner thread reads the hold's fields.
int held_device(const char *path)
{
    if (path == nullptr || gHolder.owner.load(std::memory_order_relaxed) != gettid() || gHolder.device < 0)
        return -1;
    return std::strcmp(path, gHolder.device_path) == 0 ? gHolder.device : -1;
}

unsigned held_depth() { return gHolder.owner.load(std::memory_order_relaxed) == gettid() ? gHolder.depth : 0; }

bool hold_took_in() { return gHolder.owner.load(std::memory_order_relaxed) == gettid() && gHolder.took_in; }

int discovered_devices() { return discover_devices(); }

} // namespace vd

extern "C" int vendor_data_lock(int fd, short locktype)
{
    // only taking the write lock waits; a removal or a read lock answers at once
    if (locktype == F_WRLCK)
        return take_write_lock(fd);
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
