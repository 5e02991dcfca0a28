// The store lock over whatever lies at the lock file's path (nothing, a
// file, a FIFO, a link, a directory, of root, of the devices' owner or
// group, or of another user, with any mode), with devices of any owner,
// group and mode, and another holder: a writer of an older version on the
// lock file, another user's read lock there, or a writer on the primary's
// node, which holds on or lets go while this process waits. A writer of the
// devices takes the primary's node, keeps the writers' own lock file,
// replaces anything else with a file of its own given to the devices'
// writers, and is refused past the bound only while another writer holds a
// lock it needs. Before its lock call the process may start up (its first
// data call, which takes the lock for its load and repair) with the devices
// still unknown or already found, as a writer or as a user who cannot write
// the devices: a start-up that meets another writer's hold waits for it or
// touches nothing at the path, and one that cannot write leaves the path as
// it was for the writer that follows.
//
// Input: one byte for the entry (its kind, and bits 3-4: whose it is), two
// bytes for its mode (the low 12 bits), one byte for another holder (0:
// none, 1: a write lock on the lock file, 2: a read lock there, 3: the
// primary's node), one byte for the devices (bit 0: owned by kDeviceOwner,
// bit 1: group kDeviceGroup, bit 2: the group may write, bit 3: the owner
// may write), and an optional byte for the start-up (bits 0-1: none, before
// discovery, after discovery; bit 2: of a user who cannot write the
// devices; bit 3: the other holder lets go a moment after the calls begin).
#include "fuzz_world.h"
#include "vendordata_private.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using fuzzworld::check;

constexpr uid_t kOtherUser = 2000;
constexpr uid_t kDeviceOwner = 1000;
constexpr gid_t kDeviceGroup = 1500;
constexpr const char kPrimary[] = "/dev/mmcblk0p5";
constexpr const char kLinkTarget[] = "/tmp/lock_path_target";

enum class Kind { none, file, fifo, symlink, directory, full_directory };

// Leaves nothing at the path, nor what a replacement moved aside (the lock
// file's name and a suffix), nor the symlink's target. Nothing else of /tmp
// is touched: a build tree under the host's /tmp stays in sight in the world.
void clear_tmp()
{
    const std::string lock = vd::kLockFile;
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator("/tmp", ignored)) {
        const std::string path = entry.path().string();
        if (path.rfind(lock, 0) == 0 || path == kLinkTarget)
            std::filesystem::remove_all(entry.path(), ignored);
    }
}

// Whose the planted entry is: root's, the devices' owner's, the devices'
// group's (root's user), another user's.
enum class Whose { root, device_owner, device_group, other };

bool plant(Kind kind, mode_t mode, Whose whose)
{
    int made = -1;
    switch (kind) {
    case Kind::none: return true;
    case Kind::file: made = open(vd::kLockFile, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600); if (made >= 0) close(made); break;
    case Kind::fifo: made = mkfifo(vd::kLockFile, 0600); break;
    case Kind::symlink: made = symlink(kLinkTarget, vd::kLockFile); break;
    case Kind::directory: made = mkdir(vd::kLockFile, 0700); break;
    case Kind::full_directory:
        made = mkdir(vd::kLockFile, 0700) == 0 ? open("/tmp/qk_vendordata_lock/theirs", O_CREAT | O_WRONLY | O_CLOEXEC, 0600) : -1;
        if (made >= 0)
            close(made);
        break;
    }
    if (made < 0)
        return false;
    if (kind != Kind::symlink && chmod(vd::kLockFile, mode) != 0)
        return false;
    switch (whose) {
    case Whose::root: return true;
    case Whose::device_owner: return lchown(vd::kLockFile, kDeviceOwner, static_cast<gid_t>(-1)) == 0;
    case Whose::device_group: return lchown(vd::kLockFile, static_cast<uid_t>(-1), kDeviceGroup) == 0;
    case Whose::other: return lchown(vd::kLockFile, kOtherUser, kOtherUser) == 0;
    }
    return false;
}

// The rule: a regular file that no one else may open, with group access
// only for the devices' writing group, of root, of the devices' owner where
// the owner may write them, or of their writing group, is the writers' own.
bool writers_file(const struct stat &st, const struct stat &device)
{
    const bool owner_writes = (device.st_mode & S_IWUSR) != 0;
    const bool writing_group = (device.st_mode & S_IWGRP) != 0 && st.st_gid == device.st_gid;
    if (!S_ISREG(st.st_mode) || (st.st_mode & 007) != 0 || ((st.st_mode & 070) != 0 && !writing_group))
        return false;
    return st.st_uid == 0 || (owner_writes && st.st_uid == device.st_uid) || writing_group;
}

// What root makes for the writers: the devices' owner's where they may
// write them, of their group and 0660 where the group may write, else 0600.
bool given_to_writers(const struct stat &st, const struct stat &device)
{
    const bool owner_writes = (device.st_mode & S_IWUSR) != 0;
    const bool group_writes = (device.st_mode & S_IWGRP) != 0;
    return st.st_uid == (owner_writes ? device.st_uid : 0) && (!group_writes || st.st_gid == device.st_gid) &&
           (st.st_mode & 07777) == (group_writes ? 0660u : 0600u);
}

// An open file description's lock conflicts with this process's own record
// locks: another holder without another process. `bytes` 0 is the whole file.
int hold(const char *path, int access, short type, off_t bytes)
{
    const int fd = open(path, access | O_CLOEXEC | O_NONBLOCK);
    struct flock request{};
    request.l_type = type;
    request.l_whence = SEEK_SET;
    request.l_len = bytes;
    check(fd >= 0 && fcntl(fd, F_OFD_SETLK, &request) == 0, "another holder takes its lock");
    return fd;
}

bool lock_is_free()
{
    const int fd = open(vd::kLockFile, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct flock request{};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    const bool free = fd >= 0 && fcntl(fd, F_OFD_SETLK, &request) == 0;
    if (fd >= 0)
        close(fd);
    return free;
}

void make_devices(uint8_t bits)
{
    fuzzworld::FlashPair pair{};
    pair.emmc = true;
    pair.primary_kind = pair.backup_kind = fuzzworld::DeviceKind::file;
    fuzzworld::make_flash_pair(pair);
    const uid_t owner = (bits & 1) != 0 ? kDeviceOwner : 0;
    const gid_t group = (bits & 2) != 0 ? kDeviceGroup : 0;
    const mode_t mode = ((bits & 8) != 0 ? 0600 : 0400) | ((bits & 4) != 0 ? 060 : 040);
    for (const char *device : {kPrimary, "/dev/mmcblk0p6"})
        check(chown(device, owner, group) == 0 && chmod(device, mode) == 0, "the devices get their owner and mode");
}

// What lies at the lock file's path, as a fresh look finds it.
struct Entry {
    bool present = false;
    struct stat st{};
};

Entry look_at_path()
{
    Entry entry;
    entry.present = lstat(vd::kLockFile, &entry.st) == 0;
    return entry;
}

bool same_entry(const Entry &a, const Entry &b)
{
    return a.present == b.present && (!a.present || (a.st.st_dev == b.st.st_dev && a.st.st_ino == b.st.st_ino));
}

// Another description's look at the regular file at the lock file's path:
// whether someone holds a lock on it.
bool lock_file_is_held()
{
    struct stat st{};
    if (lstat(vd::kLockFile, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    const int fd = open(vd::kLockFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct flock probe{};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    const bool held = fd >= 0 && fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    if (fd >= 0)
        close(fd);
    return held;
}

// Another description's look at the primary's node: whether someone holds
// a lock there (the store byte and the turn byte).
bool node_is_free()
{
    const int fd = open(kPrimary, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct flock probe{};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_len = 2;
    const bool free = fd >= 0 && fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type == F_UNLCK;
    if (fd >= 0)
        close(fd);
    return free;
}

// After a writer's hold, from what is at the path now and what was before.
void check_writers_file(const Entry &before, bool own, const struct stat &device)
{
    const Entry now = look_at_path();
    check(now.present && S_ISREG(now.st.st_mode), "a regular file is at the path");
    check(writers_file(now.st, device), "the file locked is the writers' own");
    const bool kept = same_entry(before, now);
    check(own == kept, "the writers' file is kept, anything else replaced");
    check(kept || given_to_writers(now.st, device), "a new file is given to the devices' writers");
}

// The other holder, which lets go `delay` after it is started when asked
// to. `let_go` is set just before the lock is given back: a call granted the
// lock only once it was given back finds it set.
struct OtherHolder {
    int fd = -1;
    std::atomic<bool> let_go{false};
    std::thread leaving;

    void leave_after(std::chrono::milliseconds delay)
    {
        leaving = std::thread([this, delay] {
            std::this_thread::sleep_for(delay);
            let_go.store(true);
            close(std::exchange(fd, -1));
        });
    }
    // Once it has let go, if it was to.
    void settle()
    {
        if (leaving.joinable())
            leaving.join();
    }
    ~OtherHolder()
    {
        settle();
        if (fd >= 0)
            close(fd);
    }
};

// This process as a user who can not write the devices, and back as root
// (the saved set-user-ID keeps the way back).
bool become(uid_t user)
{
    if (user != 0)
        return setresgid(static_cast<gid_t>(-1), user, 0) == 0 && setresuid(static_cast<uid_t>(-1), user, 0) == 0;
    return setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) == 0 &&
           setresgid(static_cast<gid_t>(-1), 0, static_cast<gid_t>(-1)) == 0;
}

bool can_write_primary() { return faccessat(AT_FDCWD, kPrimary, W_OK, AT_EACCESS) == 0; }

// A fresh process's first data call, with the devices unknown or found.
void start_up(bool after_discovery)
{
    qk_vendor_data_release();
    if (after_discovery)
        vd::discovered_devices();
    qk_vendor_data_init();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    if (size < 5)
        return 0;
    const auto kind = static_cast<Kind>((data[0] & 7) % 6);
    const auto whose = static_cast<Whose>(data[0] >> 3 & 3);
    const mode_t mode = static_cast<mode_t>(data[1] | data[2] << 8) & 07777;
    const int holder_type = data[3] % 4;
    const uint8_t start = size > 5 ? data[5] : 0;
    const int start_up_kind = (start & 3) % 3; // 0: none, 1: before discovery, 2: after
    const bool start_up_of_other_user = (start & 4) != 0;
    const bool holder_leaves = (start & 8) != 0;

    clear_tmp();
    make_devices(data[4]);
    qk_vendor_data_release(); // the devices found afresh, before the lock is judged
    // a holder that lets go is waited for: the bound is far beyond its stay
    vd::gLockWaitMs = holder_leaves ? 5000 : 20;
    check(plant(kind, mode, whose), "the entry is planted");
    struct stat device{};
    check(stat(kPrimary, &device) == 0, "the primary is there");
    const Entry planted = look_at_path();
    const bool own = planted.present && writers_file(planted.st, device);
    // a lock on the lock file needs a regular file; one of an older writer's
    // needs the writers' own, which only a writer can open for writing
    const bool holdable = planted.present && S_ISREG(planted.st.st_mode);
    OtherHolder holder;
    if (holder_type == 1 && own)
        holder.fd = hold(vd::kLockFile, O_RDWR, F_WRLCK, 0);
    else if (holder_type == 2 && holdable)
        holder.fd = hold(vd::kLockFile, O_RDONLY, F_RDLCK, 0);
    else if (holder_type == 3)
        holder.fd = hold(kPrimary, O_RDWR, F_WRLCK, 2);
    // a read lock on the writers' own file is a fellow writer's (of an older
    // version, which read under it): only writers can open that file
    const bool writer_holds = holder.fd >= 0 && (holder_type != 2 || own);
    const bool holds_file = holder.fd >= 0 && holder_type != 3 && !holder_leaves;
    const bool holds_node = holder.fd >= 0 && holder_type == 3 && !holder_leaves;
    if (holder.fd >= 0 && holder_leaves)
        holder.leave_after(std::chrono::milliseconds(3));

    Entry before_lock = planted;
    bool own_before_lock = own;
    if (start_up_kind != 0) {
        const auto primary_before = fuzzworld::read_file(kPrimary);
        const auto backup_before = fuzzworld::read_file("/dev/mmcblk0p6");
        check(!start_up_of_other_user || become(kOtherUser), "the process becomes another user");
        const bool writer = can_write_primary();
        check(!start_up_of_other_user || !writer, "the other user can not write the devices");
        start_up(start_up_kind == 2);
        check(!start_up_of_other_user || become(0), "the process is root again");
        const bool waited = holder.let_go.load();
        holder.settle(); // what is held below is held by the holder only while it stays
        const Entry after = look_at_path();
        if (writer && writer_holds && !holder_leaves) {
            check(same_entry(planted, after), "a start-up that meets another writer's hold leaves the path alone");
            check(fuzzworld::read_file(kPrimary) == primary_before &&
                      fuzzworld::read_file("/dev/mmcblk0p6") == backup_before,
                  "a start-up that meets another writer's hold writes no device");
        } else if (writer) {
            check(!writer_holds || waited, "a start-up waits for another writer's hold to end");
            check_writers_file(planted, own, device);
        } else {
            check(same_entry(planted, after), "a start-up that can not write leaves the path as it was");
        }
        check(holds_file || !lock_file_is_held(), "a start-up keeps no hold of the lock file");
        check(holds_node || node_is_free(), "a start-up keeps no hold of the node");
        before_lock = after;
        own_before_lock = after.present && writers_file(after.st, device);
    }

    // the lock call of a commit, by a writer (root)
    const bool refused = writer_holds && !holder_leaves;
    int fd = -1;
    const int result = vendor_data_get_lock(&fd);
    if (refused) {
        check(result == -1 && fd == -1, "a lock another writer holds is not granted past the bound");
    } else {
        check(result == 0 && fd >= 0, "a writer takes the lock, whatever others left or hold at the path");
        check(!writer_holds || holder.let_go.load(), "a commit waits for another writer's hold to end");
        check(!lock_is_free(), "the file at the path is the one locked");
        check_writers_file(before_lock, own_before_lock, device);
        check(vendor_data_release_lock(&fd) == 0, "the lock is given back");
        check(lock_is_free(), "the lock is free once given back");
    }
    check(!std::filesystem::exists(kLinkTarget), "no link is followed");
    qk_vendor_data_release();
    clear_tmp();
    return 0;
}
