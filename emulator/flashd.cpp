// vdflashd: the world's flash emulator. A FUSE filesystem that serves each
// flash device of the device model (device_model.h) as a file the way the
// kernel's MTD character device (NAND) or a block device (eMMC) behaves where
// the store can tell, keeps the content in
// one backing file per device (and bad blocks and ECC marks in a sidecar), so
// that it survives a restart of its clients and of the daemon, serves the
// NAND devices' changing sysfs attributes under "sysfs/", and takes commands
// on its "control" file: devices, faults, power and the operation log.
//
//   vdflashd --store DIR --mount DIR [--ready-fd N]
//
// One thread serves every request, so operations are totally ordered.
#define FUSE_USE_VERSION 312
#include <fuse.h>

#include "device_model.h"
#include "timing.h"

#include <sys/ioctl.h>

#include <mtd/mtd-abi.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using flashmodel::Device;

constexpr const char kControlName[] = "control";
constexpr std::string_view kSysfsDir = "/sysfs"; // served sysfs attributes: /sysfs/<id>/<name>

// A device file's owner, group and mode, as chown and chmod set them; the
// kernel checks every open against them (default_permissions), for every uid.
struct Ownership {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0600;
};

struct State {
    std::string store;
    flashmodel::Flash flash;
    std::map<std::string, Ownership> owners; // by device id
    std::map<uint64_t, std::string> replies; // control file handles
    uint64_t next_handle = 1;
    bool quit = false;
    std::string hold_fifo;  // "hold": the FIFO the next erase or write waits on
    uint64_t hold_after = 0; // the erases and writes served when it was armed
};

State gState;

// ---------------------------------------------------------------- persistence

std::string backing_path(const std::string &id) { return gState.store + "/" + id + ".img"; }
std::string meta_path(const std::string &id) { return gState.store + "/" + id + ".meta"; }

// A device's bytes in its backing file, which outlives the daemon.
class FileStorage final : public flashmodel::Storage {
public:
    explicit FileStorage(int fd) : fd_(fd) {}
    ~FileStorage() override { close(fd_); }
    FileStorage(const FileStorage &) = delete;
    FileStorage &operator=(const FileStorage &) = delete;

    bool read(uint64_t offset, uint8_t *bytes, uint64_t length) override
    {
        return pread(fd_, bytes, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length);
    }
    bool write(uint64_t offset, const uint8_t *bytes, uint64_t length) override
    {
        return pwrite(fd_, bytes, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length);
    }

private:
    int fd_;
};

void save_meta(const Device &dev)
{
    std::ostringstream out;
    out << "kind " << (dev.nand() ? "nand" : "emmc") << "\nsize " << dev.geometry.size << "\nerase "
        << dev.geometry.erase << "\npage " << dev.geometry.page << "\nmodel " << flashmodel::ecc_model_name(dev.ecc)
        << "\nreprogram " << (dev.kinder_reprogram ? "kinder-and" : "kernel") << "\nquery " << dev.query_error
        << "\nnostats " << dev.stats_error << "\nbudget " << dev.erase_budget << "\n";
    const Ownership &own = gState.owners[dev.id];
    out << "owner " << own.uid << ':' << own.gid << ':' << own.mode << "\n";
    for (uint32_t block : dev.bad)
        out << "bad " << block << "\n";
    for (uint64_t page : dev.ecc_pages)
        out << "ecc " << page << "\n";
    for (const auto &[block, count] : dev.erases)
        out << "wear " << block << ':' << count << "\n";
    const std::string text = out.str();
    const std::string tmp = meta_path(dev.id) + ".new";
    FILE *file = std::fopen(tmp.c_str(), "we");
    if (!file)
        return;
    std::fwrite(text.data(), 1, text.size(), file);
    std::fflush(file);
    fsync(fileno(file));
    std::fclose(file);
    std::rename(tmp.c_str(), meta_path(dev.id).c_str());
}

std::unique_ptr<flashmodel::Storage> open_backing(const std::string &id, bool create, uint64_t size)
{
    const std::string path = backing_path(id);
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_EXCL : 0), 0600);
    if (fd < 0)
        return nullptr;
    auto storage = std::make_unique<FileStorage>(fd);
    if (create && ftruncate(fd, static_cast<off_t>(size)) != 0)
        return nullptr;
    return storage;
}

uint64_t number(const std::string &text)
{
    return std::strtoull(text.c_str(), nullptr, 0);
}

// One "key value" line of a sidecar file.
void load_meta_line(Device &dev, const std::string &k, const std::string &v)
{
    const uint64_t n = number(v);
    if (k == "kind")
        dev.geometry.kind = v == "nand" ? flashmodel::Kind::nand : flashmodel::Kind::emmc;
    else if (k == "size")
        dev.geometry.size = n;
    else if (k == "erase")
        dev.geometry.erase = static_cast<uint32_t>(n);
    else if (k == "page")
        dev.geometry.page = static_cast<uint32_t>(n);
    else if (k == "model")
        flashmodel::parse_ecc_model(v, dev.ecc);
    else if (k == "reprogram")
        dev.kinder_reprogram = v == "kinder-and";
    else if (k == "query")
        dev.query_error = std::atoi(v.c_str());
    else if (k == "nostats")
        dev.stats_error = std::atoi(v.c_str());
    else if (k == "budget")
        dev.erase_budget = static_cast<uint32_t>(n);
    else if (k == "bad")
        dev.bad.insert(static_cast<uint32_t>(n));
    else if (k == "ecc")
        dev.ecc_pages.insert(n);
    else if (k == "owner")
        std::sscanf(v.c_str(), "%u:%u:%u", &gState.owners[dev.id].uid, &gState.owners[dev.id].gid,
                    &gState.owners[dev.id].mode);
    else if (k == "wear" && v.find(':') != std::string::npos)
        dev.erases[static_cast<uint32_t>(n)] = static_cast<uint32_t>(number(v.substr(v.find(':') + 1)));
}

void load_devices()
{
    DIR *dir = opendir(gState.store.c_str());
    if (!dir)
        return;
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.size() < 6 || name.substr(name.size() - 5) != ".meta")
            continue;
        auto dev = std::make_unique<Device>();
        dev->id = name.substr(0, name.size() - 5);
        FILE *file = std::fopen(meta_path(dev->id).c_str(), "re");
        if (!file)
            continue;
        char key[32];
        char value[64];
        while (std::fscanf(file, "%31s %63s", key, value) == 2)
            load_meta_line(*dev, key, value);
        std::fclose(file);
        dev->storage = open_backing(dev->id, false, 0);
        gState.flash.adopt(std::move(dev));
    }
    closedir(dir);
}

// ---------------------------------------------------------------- serving the model

int caller_pid()
{
    const fuse_context *ctx = fuse_get_context();
    return ctx ? static_cast<int>(ctx->pid) : 0;
}

void kill_caller()
{
    const int pid = caller_pid();
    if (pid > 1 && pid != getpid())
        kill(pid, SIGKILL);
}

// An erase or write served while "hold" is armed is answered only once the
// controller has opened the FIFO and written a byte to it (or closed it): its
// caller stays inside the request meanwhile, which is what lets a test fork
// that process at a known point of its commit.
void hold_if_armed()
{
    if (gState.hold_fifo.empty() || gState.flash.mutating() == gState.hold_after)
        return;
    const std::string fifo = std::exchange(gState.hold_fifo, {});
    const int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC); // waits for the controller
    if (fd < 0)
        return;
    char byte = 0;
    while (read(fd, &byte, 1) < 0 && errno == EINTR) {
    }
    close(fd);
}

// The model's answer as FUSE takes it. A request the power went off in, or
// one its process was to die before, kills the issuing process.
int served(const flashmodel::Answer &answer, std::optional<vdflash::Busy> &busy)
{
    if (answer.stop != flashmodel::Stop::none)
        kill_caller();
    else
        hold_if_armed();
    if (!busy)
        return static_cast<int>(answer.rc);
    const flashmodel::Work &work = answer.work;
    if (work.pages_read)
        busy->nand_read(work.pages_read);
    if (work.pages_programmed)
        busy->nand_program(work.pages_programmed);
    if (work.blocks_erased)
        busy->nand_erase(work.blocks_erased);
    if (work.emmc_write)
        busy->emmc_write();
    if (work.emmc_sync)
        busy->emmc_sync();
    return static_cast<int>(answer.rc);
}

// ---------------------------------------------------------------- control commands

std::string run_command(std::string_view line)
{
    std::istringstream in{std::string(line)};
    std::vector<std::string> w;
    for (std::string word; in >> word;)
        w.push_back(word);
    if (!w.empty() && w[0] == "add" && w.size() >= 2 && (w[1] == kControlName || w[1] == kSysfsDir.substr(1)))
        return "error bad add or device exists\n";
    if (!w.empty() && w[0] == "timing")
        return vdflash::timing_command(w);
    if (w.size() == 2 && w[0] == "hold") {
        gState.hold_fifo = w[1] == "off" ? "" : w[1];
        gState.hold_after = gState.flash.mutating();
        return "ok\n";
    }
    if (!w.empty() && w[0] == "quit") {
        gState.quit = true; // once the reply has been read and the file closed
        return "ok\n";
    }
    return gState.flash.command(line);
}

// ---------------------------------------------------------------- FUSE operations

bool is_control(const char *path) { return std::strcmp(path + 1, kControlName) == 0; }

Device *path_device(const char *path) { return path[0] == '/' ? gState.flash.find(path + 1) : nullptr; }

// The sysfs attributes of a NAND device that change as it serves requests,
// or that the driver derives from its geometry, at "/sysfs/<id>/<name>" (the
// world links /sys/class/mtd/<id>/<name> there).
std::string attribute_text(const Device &dev, std::string_view name)
{
    const std::map<std::string_view, uint64_t> values = {
        {"bad_blocks", dev.bad.size()},
        {"corrected_bits", dev.ecc_corrected},
        {"ecc_failures", dev.ecc_failed},
        {"oobsize", dev.geometry.page / 32},
        {"subpagesize", dev.subpage()},
    };
    const auto it = values.find(name);
    return it == values.end() ? "" : std::to_string(it->second) + "\n";
}

enum class Sysfs { none, dir, attribute };

// What a path names under kSysfsDir; `text` is an attribute's content.
Sysfs sysfs_entry(std::string_view path, std::string &text)
{
    if (path.substr(0, kSysfsDir.size()) != kSysfsDir)
        return Sysfs::none;
    path.remove_prefix(kSysfsDir.size());
    if (path.empty())
        return Sysfs::dir;
    const size_t slash = path.find('/', 1);
    const Device *dev =
        gState.flash.find(std::string(path.substr(1, slash == std::string_view::npos ? slash : slash - 1)));
    if (!dev || !dev->nand())
        return Sysfs::none;
    if (slash == std::string_view::npos)
        return Sysfs::dir;
    text = attribute_text(*dev, path.substr(slash + 1));
    return text.empty() ? Sysfs::none : Sysfs::attribute;
}

void *fs_init(fuse_conn_info *conn, fuse_config *cfg)
{
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    // A file here never changes its attributes or goes away, so the kernel
    // may keep what it learnt of it, as it keeps a device node's or a sysfs
    // file's: opening a device is then no round trip of its own. A name not
    // found is asked again, so a device added later shows at once.
    cfg->attr_timeout = 1.0;
    cfg->entry_timeout = 1.0;
    cfg->negative_timeout = 0;
    conn->max_write = 1u << 20;
    return nullptr;
}

int fs_getattr(const char *path, struct stat *st, fuse_file_info *)
{
    std::memset(st, 0, sizeof *st);
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    st->st_nlink = 1;
    if (is_control(path)) {
        st->st_mode = S_IFREG | 0600;
        return 0;
    }
    if (Device *dev = path_device(path)) {
        const Ownership &own = gState.owners[dev->id];
        st->st_mode = S_IFREG | own.mode;
        st->st_uid = own.uid;
        st->st_gid = own.gid;
        st->st_size = static_cast<off_t>(dev->geometry.size);
        st->st_blksize = dev->nand() ? dev->geometry.erase : dev->unit();
        return 0;
    }
    std::string text;
    switch (sysfs_entry(path, text)) {
    case Sysfs::dir:
        st->st_mode = S_IFDIR | 0555;
        st->st_nlink = 2;
        return 0;
    case Sysfs::attribute:
        st->st_mode = S_IFREG | 0444;
        st->st_size = 4096; // as sysfs reports every attribute
        return 0;
    case Sysfs::none:
        break;
    }
    return -ENOENT;
}

// The kernel has checked the caller's right to the change (default_permissions).
int fs_chmod(const char *path, mode_t mode, fuse_file_info *)
{
    Device *dev = path_device(path);
    if (!dev)
        return -EPERM;
    gState.owners[dev->id].mode = mode & 07777;
    save_meta(*dev);
    return 0;
}

int fs_chown(const char *path, uid_t uid, gid_t gid, fuse_file_info *)
{
    Device *dev = path_device(path);
    if (!dev)
        return -EPERM;
    Ownership &own = gState.owners[dev->id];
    if (uid != static_cast<uid_t>(-1))
        own.uid = uid;
    if (gid != static_cast<gid_t>(-1))
        own.gid = gid;
    save_meta(*dev);
    return 0;
}

int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *, fuse_readdir_flags)
{
    if (std::strcmp(path, "/") != 0)
        return -ENOTDIR;
    fill(buf, ".", nullptr, 0, FUSE_FILL_DIR_PLUS);
    fill(buf, "..", nullptr, 0, FUSE_FILL_DIR_PLUS);
    fill(buf, kControlName, nullptr, 0, FUSE_FILL_DIR_PLUS);
    for (auto &[id, dev] : gState.flash.devices())
        fill(buf, id.c_str(), nullptr, 0, FUSE_FILL_DIR_PLUS);
    return 0;
}

int fs_open(const char *path, fuse_file_info *fi)
{
    fi->direct_io = 1;
    fi->keep_cache = 0;
    if (is_control(path)) {
        fi->fh = gState.next_handle++;
        gState.replies[fi->fh] = "";
        return 0;
    }
    std::string text;
    if (sysfs_entry(path, text) == Sysfs::attribute)
        return (fi->flags & O_ACCMODE) == O_RDONLY ? 0 : -EACCES;
    if (!path_device(path))
        return -ENOENT;
    // an open is a round trip here, as a request is, and gets the same
    // transport credit (a driver's open costs none; the release is not waited for)
    const vdflash::Busy busy(caller_pid());
    fi->fh = static_cast<uint64_t>(fi->flags); // the driver checks the access mode in some requests
    return 0;
}

int fs_release(const char *path, fuse_file_info *fi)
{
    if (is_control(path)) {
        gState.replies.erase(fi->fh);
        if (gState.quit)
            fuse_exit(fuse_get_context()->fuse);
    }
    return 0;
}

int read_text(const std::string &text, char *buf, size_t size, off_t offset)
{
    if (static_cast<uint64_t>(offset) >= text.size())
        return 0;
    const size_t n = std::min(size, text.size() - static_cast<size_t>(offset));
    std::memcpy(buf, text.data() + offset, n);
    return static_cast<int>(n);
}

int fs_read(const char *path, char *buf, size_t size, off_t offset, fuse_file_info *fi)
{
    if (is_control(path))
        return read_text(gState.replies[fi->fh], buf, size, offset);
    if (Device *dev = path_device(path)) {
        std::optional<vdflash::Busy> busy(caller_pid());
        const int rc = served(gState.flash.read(*dev, reinterpret_cast<uint8_t *>(buf), size,
                                                static_cast<uint64_t>(offset), caller_pid()),
                              busy);
        // an eMMC read request costs its latency whatever its length
        if (rc > 0 && !dev->nand())
            busy->emmc_read();
        return rc;
    }
    std::string text;
    return sysfs_entry(path, text) == Sysfs::attribute ? read_text(text, buf, size, offset) : -ENOENT;
}

int fs_write(const char *path, const char *buf, size_t size, off_t offset, fuse_file_info *fi)
{
    if (is_control(path)) {
        gState.replies[fi->fh] = run_command(std::string_view(buf, size));
        return static_cast<int>(size);
    }
    Device *dev = path_device(path);
    if (!dev)
        return -ENOENT;
    std::optional<vdflash::Busy> busy(caller_pid());
    return served(gState.flash.write(*dev, reinterpret_cast<const uint8_t *>(buf), size,
                                     static_cast<uint64_t>(offset), caller_pid()),
                  busy);
}

// The MTD requests the store and flash tools make. Like the driver, only
// requests that change nothing are served on a descriptor opened read-only.
int fs_ioctl(const char *path, unsigned int cmd, void *, fuse_file_info *fi, unsigned int, void *data)
{
    Device *dev = path_device(path);
    if (!dev)
        return -ENOTTY;
    const bool writable = (fi->fh & O_ACCMODE) != O_RDONLY;
    // every request travels to the daemon, one the driver refuses or does
    // not know (MEMLOCK, MEMUNLOCK) too, and gets the same transport credit
    std::optional<vdflash::Busy> busy(caller_pid());
    return served(gState.flash.ioctl(*dev, cmd, data, writable, caller_pid()), busy);
}

int fs_fsync(const char *path, int, fuse_file_info *)
{
    Device *dev = path_device(path);
    if (!dev)
        return 0;
    std::optional<vdflash::Busy> busy;
    if (!dev->nand())
        busy.emplace(caller_pid());
    return served(gState.flash.fsync(*dev, caller_pid()), busy);
}

// O_TRUNC and size changes leave a device as it is.
int fs_truncate(const char *path, off_t, fuse_file_info *)
{
    return is_control(path) || path_device(path) ? 0 : -ENOENT;
}

int usage()
{
    std::fprintf(stderr, "usage: vdflashd --store DIR --mount DIR [--ready-fd N]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    std::string mount;
    int ready_fd = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--store")
            gState.store = argv[i + 1];
        else if (opt == "--mount")
            mount = argv[i + 1];
        else if (opt == "--ready-fd")
            ready_fd = std::atoi(argv[i + 1]);
        else
            return usage();
    }
    if (gState.store.empty() || mount.empty() || argc % 2 == 0)
        return usage();
    gState.flash.on_state_change = save_meta;
    gState.flash.make_storage = [](const std::string &id, const flashmodel::Geometry &g) {
        return open_backing(id, true, g.size);
    };
    load_devices();

    fuse_operations ops{};
    ops.init = fs_init;
    ops.getattr = fs_getattr;
    ops.readdir = fs_readdir;
    ops.open = fs_open;
    ops.release = fs_release;
    ops.read = fs_read;
    ops.write = fs_write;
    ops.ioctl = fs_ioctl;
    ops.fsync = fs_fsync;
    ops.truncate = fs_truncate;
    ops.chmod = fs_chmod;
    ops.chown = fs_chown;
    // no flush: like the MTD and block drivers' files, a close sends only
    // the release, and the kernel stops asking once flush is unanswered

    const char *fuse_argv[] = {argv[0], "-o", "allow_other,default_permissions,fsname=vdflash,subtype=vdflash",
                               nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(fuse_argv));
    fuse *fs = fuse_new(&args, &ops, sizeof ops, nullptr);
    if (!fs)
        return 1;
    if (fuse_mount(fs, mount.c_str()) != 0) {
        fuse_destroy(fs);
        return 1;
    }
    fuse_set_signal_handlers(fuse_get_session(fs));
    if (ready_fd >= 0) {
        const char ok = 1;
        (void)!write(ready_fd, &ok, 1);
        close(ready_fd);
    }
    const int rc = fuse_loop(fs);
    fuse_remove_signal_handlers(fuse_get_session(fs));
    fuse_unmount(fs);
    fuse_destroy(fs);
    fuse_opt_free_args(&args);
    return rc == 0 || gState.quit ? 0 : 1;
}
