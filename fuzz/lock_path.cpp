// The store lock over whatever lies at the lock file's path (nothing, a
// file, a FIFO, a link, a directory, of root or of another user, with any
// mode) and another holder of the lock on it, taken by a writer of the
// devices: it uses the writers' own file, waits for its holder up to the
// bound, and replaces anything else with a file of its own.
//
// Input: one byte for the entry (its kind, and bit 3: another user's), two
// bytes for its mode (the low 12 bits), and one byte for another holder of
// the entry's lock (0: none, 1: a write lock, 2: a read lock).
#include "fuzz_world.h"
#include "vendordata_private.h"

#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using fuzzworld::check;

constexpr uid_t kOtherUser = 2000;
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

bool plant(Kind kind, mode_t mode, bool other)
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
    return !other || lchown(vd::kLockFile, kOtherUser, kOtherUser) == 0;
}

// The rule: a regular file of root (the only writer here) with one name
// that no one else may open is the writers' own.
bool writers_file(const struct stat &st)
{
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == 0 && (st.st_mode & 077) == 0;
}

// An open file description's lock conflicts with this process's own record
// lock: another holder without another process.
int hold(short type)
{
    const int fd = open(vd::kLockFile, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    struct flock request{};
    request.l_type = type;
    request.l_whence = SEEK_SET;
    check(fd >= 0 && fcntl(fd, F_OFD_SETLK, &request) == 0, "another holder takes the writers' file");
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    if (size < 4)
        return 0;
    const auto kind = static_cast<Kind>((data[0] & 7) % 6);
    const bool other = (data[0] & 8) != 0;
    const mode_t mode = static_cast<mode_t>(data[1] | data[2] << 8) & 07777;
    const int holder_type = data[3] % 3;

    clear_tmp();
    gVDInfo = {}; // the devices unknown: root is the writer
    vd::gLockWaitMs = 20;
    check(plant(kind, mode, other), "the entry is planted");
    struct stat planted{};
    const bool present = lstat(vd::kLockFile, &planted) == 0;
    const bool own = present && writers_file(planted);
    const int holder = own && holder_type != 0 ? hold(holder_type == 1 ? F_WRLCK : F_RDLCK) : -1;

    int fd = -1;
    const int result = vendor_data_get_lock(&fd);
    if (holder >= 0) {
        check(result == -1 && fd == -1, "a held lock is not granted past the bound");
        close(holder);
    } else {
        check(result == 0 && fd >= 0, "a writer takes the lock");
        struct stat locked{}, named{};
        check(fstat(fd, &locked) == 0 && lstat(vd::kLockFile, &named) == 0 && locked.st_ino == named.st_ino,
              "the file locked is the one at the path");
        check(writers_file(named), "the file locked is the writers' own");
        check(own == (present && named.st_ino == planted.st_ino), "the writers' file is kept, anything else replaced");
        check(vendor_data_release_lock(&fd) == 0, "the lock is given back");
        check(lock_is_free(), "the lock is free once given back");
    }
    check(!std::filesystem::exists(kLinkTarget), "no link is followed");
    clear_tmp();
    return 0;
}
