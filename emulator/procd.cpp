// vdprocd: the world's /proc. A FUSE file system over the world's own procfs,
// so that every entry a program looks for is there, /proc/<pid> of processes
// started later included, while the files the store reads (mtd, cmdline) are
// plain files that a test writes, removes or replaces:
//
//   /proc/mtd, /proc/cmdline   the files mtd and cmdline of the world's tmpfs
//                              (vdworld/), passed through as they are
//   /proc/self                 -> <the caller's pid>, as procfs answers
//   /proc/thread-self          -> <pid>/task/<tid>
//   /proc/vdworld              a directory, where the world mounts that tmpfs
//   /proc/<any other entry>    -> vdworld/proc/<entry> (a procfs mounted there)
//
//   vdprocd --proc DIR --files-fd N --mount DIR [--ready-fd N]
//
// The procfs (DIR, opened at start) and the tmpfs (the mount descriptor N) are
// reached through descriptors only, so that serving an entry never passes
// through this file system.
#define FUSE_USE_VERSION 312
#include <fuse.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char kWorldDir[] = "vdworld";
int gProc = -1;  // the procfs the links point into
int gFiles = -1; // the world's tmpfs, holding mtd and cmdline

bool is_file_name(const char *name) { return std::strcmp(name, "mtd") == 0 || std::strcmp(name, "cmdline") == 0; }

int err(int rc) { return rc < 0 ? -errno : rc; }

// The caller's process id, from the thread id that FUSE reports.
std::string caller_tgid(pid_t tid)
{
    const std::string status = std::to_string(tid) + "/status";
    const int fd = openat(gProc, status.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::to_string(tid);
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    buf[n > 0 ? n : 0] = '\0';
    const char *tgid = std::strstr(buf, "\nTgid:");
    return tgid ? std::to_string(std::atoi(tgid + 6)) : std::to_string(tid);
}

// The link target of a top-level name; empty when there is no such entry.
std::string target_of(const char *name)
{
    const pid_t tid = fuse_get_context()->pid;
    if (std::strcmp(name, "self") == 0)
        return caller_tgid(tid);
    if (std::strcmp(name, "thread-self") == 0)
        return caller_tgid(tid) + "/task/" + std::to_string(tid);
    struct stat st;
    if (fstatat(gProc, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return "";
    return std::string(kWorldDir) + "/proc/" + name;
}

bool top_level(const char *path, const char **name)
{
    if (path[0] != '/' || std::strchr(path + 1, '/'))
        return false;
    *name = path + 1;
    return true;
}

void *fs_init(fuse_conn_info *, fuse_config *cfg)
{
    // names stay put (vdworld is a mount point; a dead pid's link just
    // dangles), but mtd and cmdline change under a test's hands
    cfg->entry_timeout = 3600;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    return nullptr;
}

int fs_getattr(const char *path, struct stat *st, fuse_file_info *)
{
    std::memset(st, 0, sizeof *st);
    const char *name = nullptr;
    if (std::strcmp(path, "/") == 0 || (top_level(path, &name) && std::strcmp(name, kWorldDir) == 0)) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (!top_level(path, &name))
        return -ENOENT;
    if (is_file_name(name))
        return err(fstatat(gFiles, name, st, AT_SYMLINK_NOFOLLOW));
    const std::string target = target_of(name);
    if (target.empty())
        return -ENOENT;
    st->st_mode = S_IFLNK | 0777;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(target.size());
    return 0;
}

int fs_readlink(const char *path, char *buf, size_t size)
{
    const char *name = nullptr;
    if (!top_level(path, &name) || is_file_name(name) || size == 0)
        return -EINVAL;
    const std::string target = target_of(name);
    if (target.empty())
        return -ENOENT;
    std::snprintf(buf, size, "%s", target.c_str());
    return 0;
}

int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *, fuse_readdir_flags)
{
    if (std::strcmp(path, "/") != 0)
        return -ENOTDIR;
    for (const char *name : {".", "..", kWorldDir})
        fill(buf, name, nullptr, 0, FUSE_FILL_DIR_PLUS);
    struct stat st;
    for (const char *name : {"mtd", "cmdline"})
        if (fstatat(gFiles, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            fill(buf, name, nullptr, 0, FUSE_FILL_DIR_PLUS);
    const int fd = openat(gProc, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!dir)
        return 0;
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.' && std::strcmp(entry->d_name, "mtd") != 0 &&
            std::strcmp(entry->d_name, "cmdline") != 0)
            fill(buf, entry->d_name, nullptr, 0, FUSE_FILL_DIR_PLUS);
    closedir(dir);
    return 0;
}

// ---------------------------------------------------------------- mtd and cmdline

// The file a path names, when it is one of the passed-through files.
const char *file_name(const char *path)
{
    const char *name = nullptr;
    return top_level(path, &name) && is_file_name(name) ? name : nullptr;
}

int fs_open(const char *path, fuse_file_info *fi)
{
    const char *name = file_name(path);
    if (!name)
        return -EACCES;
    const int fd = openat(gFiles, name, (fi->flags & ~O_CREAT) | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    fi->direct_io = 1;
    return 0;
}

int fs_create(const char *path, mode_t mode, fuse_file_info *fi)
{
    const char *name = file_name(path);
    if (!name)
        return -EACCES;
    const int fd = openat(gFiles, name, fi->flags | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0)
        return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    fi->direct_io = 1;
    return 0;
}

int fs_read(const char *, char *buf, size_t size, off_t offset, fuse_file_info *fi)
{
    return static_cast<int>(err(static_cast<int>(pread(static_cast<int>(fi->fh), buf, size, offset))));
}

// an O_APPEND descriptor appends whatever the offset
int fs_write(const char *, const char *buf, size_t size, off_t offset, fuse_file_info *fi)
{
    return static_cast<int>(err(static_cast<int>(pwrite(static_cast<int>(fi->fh), buf, size, offset))));
}

int fs_release(const char *, fuse_file_info *fi) { return err(close(static_cast<int>(fi->fh))); }

int fs_truncate(const char *path, off_t size, fuse_file_info *fi)
{
    if (fi)
        return err(ftruncate(static_cast<int>(fi->fh), size));
    const char *name = file_name(path);
    if (!name)
        return -EACCES;
    const int fd = openat(gFiles, name, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    const int rc = err(ftruncate(fd, size));
    close(fd);
    return rc;
}

int fs_unlink(const char *path)
{
    const char *name = file_name(path);
    return name ? err(unlinkat(gFiles, name, 0)) : -EACCES;
}

int fs_mknod(const char *path, mode_t mode, dev_t dev)
{
    const char *name = file_name(path);
    return name ? err(mknodat(gFiles, name, mode, dev)) : -EACCES;
}

int fs_chmod(const char *path, mode_t mode, fuse_file_info *)
{
    const char *name = file_name(path);
    return name ? err(fchmodat(gFiles, name, mode, 0)) : -EACCES;
}

int fs_chown(const char *path, uid_t uid, gid_t gid, fuse_file_info *)
{
    const char *name = file_name(path);
    return name ? err(fchownat(gFiles, name, uid, gid, AT_SYMLINK_NOFOLLOW)) : -EACCES;
}

int fs_utimens(const char *path, const timespec times[2], fuse_file_info *)
{
    const char *name = file_name(path);
    return name ? err(utimensat(gFiles, name, times, AT_SYMLINK_NOFOLLOW)) : -EACCES;
}

int usage()
{
    std::fprintf(stderr, "usage: vdprocd --proc DIR --files-fd N --mount DIR [--ready-fd N]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    std::string proc, mount;
    int ready_fd = -1;
    if (argc % 2 == 0)
        return usage();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--proc")
            proc = argv[i + 1];
        else if (opt == "--mount")
            mount = argv[i + 1];
        else if (opt == "--ready-fd")
            ready_fd = std::atoi(argv[i + 1]);
        else if (opt == "--files-fd")
            gFiles = std::atoi(argv[i + 1]);
        else
            return usage();
    }
    if (proc.empty() || mount.empty() || gFiles < 0)
        return usage();
    fcntl(gFiles, F_SETFD, FD_CLOEXEC);
    gProc = open(proc.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (gProc < 0)
        return 1;

    fuse_operations ops{};
    ops.init = fs_init;
    ops.getattr = fs_getattr;
    ops.readlink = fs_readlink;
    ops.readdir = fs_readdir;
    ops.open = fs_open;
    ops.create = fs_create;
    ops.read = fs_read;
    ops.write = fs_write;
    ops.release = fs_release;
    ops.truncate = fs_truncate;
    ops.unlink = fs_unlink;
    ops.mknod = fs_mknod;
    ops.chmod = fs_chmod;
    ops.chown = fs_chown;
    ops.utimens = fs_utimens;
    const char *fuse_argv[] = {argv[0], "-o", "allow_other,fsname=vdproc,subtype=vdproc", nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(fuse_argv));
    fuse *fs = fuse_new(&args, &ops, sizeof ops, nullptr);
    if (!fs || fuse_mount(fs, mount.c_str()) != 0)
        return 1;
    if (ready_fd >= 0) {
        const char ok = 1;
        (void)!write(ready_fd, &ok, 1);
        close(ready_fd);
    }
    const int rc = fuse_loop(fs);
    fuse_unmount(fs);
    fuse_destroy(fs);
    fuse_opt_free_args(&args);
    return rc == 0 ? 0 : 1;
}
