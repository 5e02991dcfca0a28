// vdworld: runs a command in a throwaway emulated device world.
//
//   vdworld [options] -- command [args...]
//
// The world is a private mount, pid and IPC namespace. The runner's child is
// the world's init (pid 1); it builds the world, starts the flash daemon, runs
// the command and reaps everything; when the command ends, or the runner dies
// however it dies, every process of the world is killed and every mount
// vanishes with the namespace. Nothing is written outside tmpfs mounts of the
// namespace.
//
// What the world holds:
//   /proc        vdprocd over a fresh procfs, so every entry works (self,
//                <pid>, ...), with mtd and cmdline as plain files a test
//                writes, and vdworld/, a tmpfs: those two files, the marker,
//                the flash daemon's mount and backing store, and the procfs
//                the links point into (vdworld/proc)
//   /sys/class   a tmpfs (mtd/<dev>/{size,erasesize,writesize,name,type}, block/ for
//                disks with named partitions, and links
//                to the attributes the flash daemon serves)
//   /dev         a tmpfs: null, zero, full, random, urandom, fuse bound in,
//                mem (a sparse regular file), shm, fd links, the device nodes
//   /tmp         a fresh tmpfs
#include "vdtest/control.h"
#include "vdtest/setup.h"
#include "vdtest/world.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char kWorldDir[] = "/proc/vdworld";
constexpr const char kFreshProc[] = "/proc/vdworld/proc";
constexpr const char kStage[] = "/proc/vdworld/stage";
constexpr const char kProcMtdHeader[] = "dev:    size   erasesize  name\n";
constexpr const char kDefaultCmdline[] = "console=ttyS0,115200 root=/dev/mmcblk0p1 rootwait\n";
constexpr off_t kMemSize = off_t{1} << 33; // covers every 32-bit physical address and its page

struct NandOption {
    std::string name;
    vdtest::NandGeometry geometry;
};

struct Options {
    std::vector<NandOption> nand;
    bool emmc = false;
    std::string named_disk; // the eMMC whose partitions carry their names
    bool android = false;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> images; // partition ("" for both), bytes
    std::vector<std::pair<std::string, uint32_t>> bad_blocks;
    std::string cmdline = kDefaultCmdline;
    bool quiet = false;
    std::vector<char *> command;
};

[[noreturn]] void fail(const std::string &what)
{
    std::fprintf(stderr, "vdworld: %s\n", what.c_str());
    std::exit(125);
}

void must(bool ok, const std::string &what)
{
    if (!ok)
        fail(what + ": " + std::strerror(errno));
}

int usage(FILE *to)
{
    std::fprintf(to,
                 "usage: vdworld [options] -- command [args...]\n"
                 "Runs the command in a throwaway emulated device world (needs root).\n"
                 "  --nand NAME[:size=N,erase=N,page=N]  an MTD partition (repeatable; mtd0, mtd1, ... in order;\n"
                 "                                       defaults 1 MiB, 128 KiB, 2048)\n"
                 "  --emmc                 an eMMC device: /dev/mmcblk0p3 with the keys vendordata_mmcpart=5 and\n"
                 "                         vd_restore_mmcpart=6, and 1 MiB partitions /dev/mmcblk0p5 and p6\n"
                 "  --emmc-named DISK      an eMMC device DISK (e.g. mmcblk1) without keys: its 1 MiB partitions 5\n"
                 "                         and 6 named vendordata and vd_restore, as the kernel shows them in\n"
                 "                         /sys/class/block\n"
                 "  --android              with --emmc-named: the nodes in /dev/block/, with links in\n"
                 "                         /dev/block/by-name/\n"
                 "  --image [NAME=]FILE    program FILE whole into partition NAME, or into both, as a factory\n"
                 "                         programmer does (NAND: from the first good erase block on, bad\n"
                 "                         blocks skipped, the last page padded with 0xFF)\n"
                 "  --bad-block NAME:INDEX mark erase block INDEX of partition NAME bad\n"
                 "  --cmdline TEXT         the kernel command line (e.g. \"res_vd_addr=0x9ff00000\")\n"
                 "  --quiet                no summary of the devices on standard error\n"
                 "Inside, vdflashctl injects faults and cuts the power; see vdflashctl --help.\n");
    return to == stdout ? 0 : 2;
}

uint64_t parse_size(const std::string &text)
{
    char *end = nullptr;
    uint64_t value = std::strtoull(text.c_str(), &end, 0);
    const std::string unit = end;
    if (unit == "k" || unit == "K")
        value <<= 10;
    else if (unit == "m" || unit == "M")
        value <<= 20;
    else if (!unit.empty() || text.empty())
        fail("bad size " + text);
    return value;
}

NandOption parse_nand(const std::string &text)
{
    NandOption nand;
    const size_t colon = text.find(':');
    nand.name = text.substr(0, colon);
    if (nand.name.empty())
        fail("--nand needs a partition name");
    for (size_t pos = colon; pos != std::string::npos && pos < text.size();) {
        const size_t next = text.find(',', pos + 1);
        const std::string item = text.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
        const size_t eq = item.find('=');
        const std::string key = item.substr(0, eq);
        const uint64_t value = eq == std::string::npos ? 0 : parse_size(item.substr(eq + 1));
        if (key == "size")
            nand.geometry.size = value;
        else if (key == "erase")
            nand.geometry.erase_size = static_cast<uint32_t>(value);
        else if (key == "page")
            nand.geometry.page_size = static_cast<uint32_t>(value);
        else
            fail("bad --nand item " + item);
        pos = next;
    }
    return nand;
}

std::vector<uint8_t> read_image(const std::string &file)
{
    FILE *in = std::fopen(file.c_str(), "rbe");
    if (!in)
        fail("cannot open image " + file + ": " + std::strerror(errno));
    // the whole file: a made image's trailer and padding are part of it
    std::vector<uint8_t> image;
    uint8_t chunk[65536];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;)
        image.insert(image.end(), chunk, chunk + n);
    const bool failed = std::ferror(in) != 0;
    std::fclose(in);
    if (failed)
        fail("cannot read image " + file);
    return image;
}

Options parse_options(int argc, char **argv)
{
    Options opt;
    static const option longopts[] = {{"nand", required_argument, nullptr, 'n'},
                                      {"emmc", no_argument, nullptr, 'e'},
                                      {"emmc-named", required_argument, nullptr, 'd'},
                                      {"android", no_argument, nullptr, 'a'},
                                      {"image", required_argument, nullptr, 'i'},
                                      {"bad-block", required_argument, nullptr, 'b'},
                                      {"cmdline", required_argument, nullptr, 'c'},
                                      {"quiet", no_argument, nullptr, 'q'},
                                      {"help", no_argument, nullptr, 'h'},
                                      {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "+h", longopts, nullptr)) != -1;) {
        const std::string arg = optarg ? optarg : "";
        switch (c) {
        case 'n':
            opt.nand.push_back(parse_nand(arg));
            break;
        case 'e':
            opt.emmc = true;
            break;
        case 'd':
            // one node in /dev: the partitions' nodes are made from it
            if (arg.empty() || arg[0] == '.' || arg.find('/') != std::string::npos)
                fail("--emmc-named takes a device name such as mmcblk1");
            opt.named_disk = arg;
            break;
        case 'a':
            opt.android = true;
            break;
        case 'i': {
            const size_t eq = arg.find('=');
            // read now: the world's /tmp hides the host's
            if (eq == std::string::npos)
                opt.images.emplace_back("", read_image(arg));
            else
                opt.images.emplace_back(arg.substr(0, eq), read_image(arg.substr(eq + 1)));
            break;
        }
        case 'b': {
            const size_t colon = arg.rfind(':');
            if (colon == std::string::npos)
                fail("--bad-block takes NAME:INDEX");
            opt.bad_blocks.emplace_back(arg.substr(0, colon),
                                        static_cast<uint32_t>(parse_size(arg.substr(colon + 1))));
            break;
        }
        case 'c':
            opt.cmdline = arg + "\n";
            break;
        case 'q':
            opt.quiet = true;
            break;
        case 'h':
            std::exit(usage(stdout));
        default:
            std::exit(usage(stderr));
        }
    }
    for (int i = optind; i < argc; ++i)
        opt.command.push_back(argv[i]);
    if (opt.command.empty() || (opt.android && opt.named_disk.empty()))
        std::exit(usage(stderr));
    opt.command.push_back(nullptr);
    return opt;
}

// ---------------------------------------------------------------- building the world

void write_text(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    must(fd >= 0, "create " + path);
    must(write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()), "write " + path);
    close(fd);
}

void mount_tmpfs(const char *where, const char *mode)
{
    must(mount("vdworld", where, "tmpfs", MS_NOSUID | MS_NODEV, mode) == 0, std::string("mount tmpfs on ") + where);
}

void bind(const std::string &from, const std::string &to)
{
    must(mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0, "bind " + from + " to " + to);
}

// /proc: the fresh procfs of the world's pid namespace seen through vdprocd's
// links, with the world's tmpfs at /proc/vdworld holding mtd and cmdline.
void build_proc(const Options &opt, const std::string &bin)
{
    must(mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0, "mount procfs");
    // the tmpfs exists before the daemon, which reaches it through its descriptor
    const int fs = fsopen("tmpfs", FSOPEN_CLOEXEC);
    must(fs >= 0 && fsconfig(fs, FSCONFIG_SET_STRING, "mode", "0755", 0) == 0 &&
             fsconfig(fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0,
         "create the world's tmpfs");
    const int files = fsmount(fs, FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV);
    must(files >= 0, "fsmount");
    close(fs);
    vdtest::start_daemon({bin + "/vdprocd", "--proc", "/proc", "--files-fd", std::to_string(files), "--mount", "/proc"},
                         files);
    must(move_mount(files, "", AT_FDCWD, kWorldDir, MOVE_MOUNT_F_EMPTY_PATH) == 0, "mount /proc/vdworld");
    close(files);
    must(mkdir(kFreshProc, 0555) == 0, "mkdir /proc/vdworld/proc");
    must(mount("proc", kFreshProc, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0, "mount procfs");
    must(mkdir(vdtest::kFlashStore, 0700) == 0, "mkdir store");
    must(mkdir(vdtest::kFlashMount, 0755) == 0, "mkdir flash mount");
    must(mkdir(kStage, 0700) == 0, "mkdir stage");
    write_text("/proc/mtd", kProcMtdHeader);
    write_text("/proc/cmdline", opt.cmdline);
}

// /dev: a tmpfs with the host's harmless character devices bound in.
void build_dev()
{
    const std::string stage = std::string(kStage) + "/dev";
    must(mkdir(stage.c_str(), 0755) == 0, "mkdir stage/dev");
    bind("/dev", stage);
    mount_tmpfs("/dev", "mode=0755");
    for (const char *name : {"null", "zero", "full", "random", "urandom", "fuse"}) {
        const std::string node = std::string("/dev/") + name;
        write_text(node, "", 0666);
        bind(stage + "/" + name, node);
    }
    must(umount2(stage.c_str(), MNT_DETACH) == 0, "unmount stage/dev");
    rmdir(stage.c_str());
    must(symlink("/proc/self/fd", "/dev/fd") == 0, "link /dev/fd");
    must(symlink("/proc/self/fd/0", "/dev/stdin") == 0, "link /dev/stdin");
    must(symlink("/proc/self/fd/1", "/dev/stdout") == 0, "link /dev/stdout");
    must(symlink("/proc/self/fd/2", "/dev/stderr") == 0, "link /dev/stderr");
    must(mkdir("/dev/shm", 01777) == 0, "mkdir /dev/shm");
    mount_tmpfs("/dev/shm", "mode=1777");
    const int mem = open(vdtest::kMem, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    must(mem >= 0 && ftruncate(mem, kMemSize) == 0, "create /dev/mem");
    close(mem);
}

// The top-level /tmp entry that holds path, if path lies under /tmp.
std::string tmp_top(const std::string &path)
{
    if (path.rfind("/tmp/", 0) != 0)
        return "";
    const size_t slash = path.find('/', 5);
    return path.substr(0, slash);
}

// /tmp: a fresh tmpfs; a build tree or command living under the host's /tmp
// stays visible at its place.
void build_tmp(const std::vector<std::string> &keep)
{
    const std::string stage = std::string(kStage) + "/tmp";
    must(mkdir(stage.c_str(), 0755) == 0, "mkdir stage/tmp");
    bind("/tmp", stage);
    mount_tmpfs("/tmp", "mode=1777");
    for (const std::string &top : keep) {
        struct stat st;
        if (top.empty() || stat(top.c_str(), &st) == 0)
            continue;
        must(mkdir(top.c_str(), 0755) == 0, "mkdir " + top);
        bind(stage + top.substr(4), top);
    }
    must(umount2(stage.c_str(), MNT_DETACH) == 0, "unmount stage/tmp");
    rmdir(stage.c_str());
}

std::string absolute(const std::string &path)
{
    char *real = realpath(path.c_str(), nullptr);
    std::string result = real ? real : path;
    std::free(real);
    return result;
}

std::string find_in_path(const std::string &command)
{
    if (command.find('/') != std::string::npos)
        return absolute(command);
    const char *path = std::getenv("PATH");
    for (std::string dirs = path ? path : "/usr/bin:/bin"; !dirs.empty();) {
        const size_t colon = dirs.find(':');
        const std::string candidate = dirs.substr(0, colon) + "/" + command;
        if (access(candidate.c_str(), X_OK) == 0)
            return absolute(candidate);
        dirs = colon == std::string::npos ? "" : dirs.substr(colon + 1);
    }
    return "";
}

// The devices the options ask for, programmed like a factory would.
void build_scenario(const Options &opt)
{
    std::vector<vdtest::Device> parts;
    for (const NandOption &nand : opt.nand)
        parts.push_back(vdtest::add_nand(nand.name, nand.geometry));
    if (opt.emmc) {
        static const char keys[] = "\0vendordata_mmcpart=5\0vd_restore_mmcpart=6\0";
        vdtest::add_emmc_key(std::string_view(keys, sizeof keys));
        for (unsigned number : {5u, 6u}) {
            vdtest::Device dev = vdtest::add_emmc(number, 1u << 20);
            dev.partition = number == 5 ? "vendordata" : "vd_restore";
            parts.push_back(dev);
        }
    }
    if (!opt.named_disk.empty()) {
        const vdtest::Nodes nodes = opt.android ? vdtest::Nodes::android : vdtest::Nodes::dev;
        parts.push_back(vdtest::add_block_partition(opt.named_disk, 5, "vendordata", 1u << 20, nodes));
        parts.push_back(vdtest::add_block_partition(opt.named_disk, 6, "vd_restore", 1u << 20, nodes));
    }
    for (const auto &[name, block] : opt.bad_blocks) {
        bool found = false;
        for (const vdtest::Device &dev : parts)
            if (dev.partition == name && dev.kind == vdtest::Kind::nand && block < dev.blocks()) {
                dev.mark_bad(block);
                found = true;
            }
        if (!found)
            fail("--bad-block " + name + ":" + std::to_string(block) + ": no such NAND partition or block");
    }
    for (const auto &[name, image] : opt.images) {
        bool found = false;
        for (const vdtest::Device &dev : parts) {
            if (!name.empty() && dev.partition != name)
                continue;
            if (!dev.program_image(image.data(), image.size()))
                fail("--image: " + std::to_string(image.size()) + " bytes do not fit into \"" + dev.partition +
                     "\" beside its bad blocks");
            found = true;
        }
        if (!found)
            fail("--image: no partition " + name);
    }
    if (!opt.quiet)
        for (const vdtest::Device &dev : parts)
            std::fprintf(stderr, "vdworld: %s \"%s\" %llu bytes%s\n", dev.path().c_str(), dev.partition.c_str(),
                         static_cast<unsigned long long>(dev.size),
                         dev.kind == vdtest::Kind::nand
                             ? (", erase block " + std::to_string(dev.erase_size) + ", page " +
                                std::to_string(dev.page_size))
                                   .c_str()
                             : ", eMMC");
}

// ---------------------------------------------------------------- init of the world

pid_t gCommand = -1;

void forward(int sig)
{
    if (gCommand > 0)
        kill(gCommand, sig);
}

int world_init(const Options &opt, const std::vector<std::string> &keep_tmp, const std::string &bin)
{
    build_proc(opt, bin);
    build_dev();
    mount_tmpfs("/sys/class", "mode=0755");
    must(mkdir("/sys/class/mtd", 0755) == 0, "mkdir /sys/class/mtd");
    build_tmp(keep_tmp);
    rmdir(kStage);
    vdtest::start_flash_daemon();
    build_scenario(opt);
    write_text(vdtest::kWorldMarker, "emulated device world\n", 0444);

    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        signal(sig, forward);
    gCommand = fork();
    must(gCommand >= 0, "fork");
    if (gCommand == 0) {
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            signal(sig, SIG_DFL);
        execvp(opt.command[0], opt.command.data());
        std::fprintf(stderr, "vdworld: cannot run %s: %s\n", opt.command[0], std::strerror(errno));
        _exit(127);
    }
    int code = 0;
    for (;;) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0 && errno == EINTR)
            continue;
        if (pid < 0)
            fail("lost the command");
        if (pid == gCommand) {
            code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
    }
    // the world ends with its command: nothing else may outlive it
    kill(-1, SIGKILL);
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    return code;
}

pid_t gInit = -1;

void forward_to_init(int sig)
{
    if (gInit > 0)
        kill(gInit, sig);
}

} // namespace

int main(int argc, char **argv)
{
    const Options opt = parse_options(argc, argv);
    if (geteuid() != 0)
        fail("needs root (it builds mount and pid namespaces)");
    std::vector<std::string> keep_tmp;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd))
        keep_tmp.push_back(tmp_top(cwd));
    const std::string exe = absolute("/proc/self/exe");
    const std::string bin = exe.substr(0, exe.rfind('/'));
    keep_tmp.push_back(tmp_top(exe));
    keep_tmp.push_back(tmp_top(find_in_path(opt.command[0])));

    int alive[2]; // the runner holds the write end while it lives
    must(pipe2(alive, O_CLOEXEC) == 0, "pipe");
    // the runner stays in the host's mount namespace: it sees its own /proc
    must(unshare(CLONE_NEWPID) == 0, "unshare the pid namespace");
    gInit = fork();
    must(gInit >= 0, "fork");
    if (gInit == 0) {
        // the world dies with its runner, however the runner dies
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(alive[1]);
        pollfd gone{alive[0], POLLIN, 0};
        if (poll(&gone, 1, 0) != 0)
            _exit(125);
        close(alive[0]);
        must(unshare(CLONE_NEWNS | CLONE_NEWIPC) == 0, "unshare the mount namespace");
        // nothing mounted in the world may reach the host's mount table
        must(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make / private");
        _exit(world_init(opt, keep_tmp, bin));
    }
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        signal(sig, forward_to_init);
    int status = 0;
    while (waitpid(gInit, &status, 0) < 0)
        if (errno != EINTR)
            fail("lost the world");
    // no exit handlers: this process's children would land in the dead
    // namespace, and a leak checker's helper cannot start there
    std::fflush(nullptr);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}
