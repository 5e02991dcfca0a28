// The scenario side of the world: kernel files, device nodes bound to the
// flash daemon's files, the daemon's commands, and /dev/mem.
#include "vdtest/control.h"
#include "vdtest/setup.h"
#include "vdtest/world.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <mtd/mtd-user.h>
#include <random>
#include <sched.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vdtest {
namespace {

constexpr const char kProcMtd[] = "/proc/mtd";
constexpr const char kCmdline[] = "/proc/cmdline";
constexpr const char kSysClass[] = "/sys/class/";
// Where mem_block parks the memory file until mem_restore moves it back.
constexpr const char kMemAside[] = "/dev/.mem.aside";

// The daemon's names, in the order of Op.
constexpr const char *kOpNames[] = {"read",  "write",   "erase",    "badblock", "sync",
                                    "ioctl", "markbad", "eccstats", "meminfo"};

// Call it straight after the failing call, before anything else can change errno.
std::string errno_text() { return std::strerror(errno); }

// The text must go out in a single write; a short one ends the process, so a caller never goes on
// with half a file. A missing file is created, a missing directory is not.
void write_file(const std::string &path, std::string_view text, bool append = false)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
    if (fd < 0)
        world_failure("cannot open " + path + ": " + errno_text());
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!ok)
        world_failure("cannot write " + path);
}

// Reads until end of file instead of asking for the size, because files such as
// /proc/self/mountinfo report a size of 0.
std::string read_file(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        world_failure("cannot open " + path + ": " + errno_text());
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

// Creates the directories before the last slash and leaves the final component to the caller:
// "/sys/class/mtd/mtd0/size" gives /sys, /sys/class, /sys/class/mtd and /sys/class/mtd/mtd0.
// Results are ignored because existing directories are normal; a real failure shows when the
// caller creates its file.
void make_dirs(const std::string &path)
{
    for (size_t pos = 1; (pos = path.find('/', pos)) != std::string::npos; ++pos)
        mkdir(path.substr(0, pos).c_str(), 0755);
}

std::string backing_path(const std::string &id) { return std::string(kFlashStore) + "/" + id + ".img"; }

// The attributes the flash daemon serves as they change (ECC counts, bad
// blocks) or as the driver derives them from the geometry.
void link_served_attributes(const std::string &id)
{
    // The device's sysfs directory must exist by now, so add_nand writes its plain attributes
    // first. A link that is already there counts as a failure.
    for (const char *name : {"bad_blocks", "corrected_bits", "ecc_failures", "oobsize", "subpagesize"}) {
        const std::string link = kSysClass + std::string("mtd/") + id + "/" + name;
        const std::string target = std::string(kFlashMount) + "/sysfs/" + id + "/" + name;
        if (symlink(target.c_str(), link.c_str()) != 0)
            world_failure("cannot link " + link + ": " + errno_text());
    }
}

// Works on the image in the daemon's store, not on the node served under the mount point. The
// whole range must be transferred in one call, so a read past the end of the image ends the
// process.
void backing_io(const std::string &id, bool writing, uint64_t offset, void *buf, size_t length)
{
    const std::string path = backing_path(id);
    const int fd = open(path.c_str(), (writing ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0)
        world_failure("cannot open " + path + ": " + errno_text());
    const ssize_t n = writing ? pwrite(fd, buf, length, static_cast<off_t>(offset))
                              : pread(fd, buf, length, static_cast<off_t>(offset));
    close(fd);
    if (n != static_cast<ssize_t>(length))
        world_failure("short access to " + path);
}

// Lets through the five operations that can be told to fail and ends the process for the others,
// before a command is sent.
const char *fault_op(Op op)
{
    switch (op) {
    case Op::read:
    case Op::write:
    case Op::erase:
    case Op::sync:
    case Op::mark_bad:
        return op_name(op);
    default:
        world_failure(std::string("no such fault for ") + op_name(op));
    }
}

// Inverse of op_name: the position in kOpNames is the value of Op, so "sync" at index 4 becomes
// the Op with value 4. The table and the enum must change together.
Op parse_op(const std::string &name)
{
    for (std::size_t i = 0; i < std::size(kOpNames); ++i)
        if (name == kOpNames[i])
            return static_cast<Op>(i);
    world_failure("unknown operation " + name);
}

// Each record is nine fields separated by blanks. Reading stops at the first one that doesn't
// parse and returns the records before it; an unknown operation name ends the process.
std::vector<OpRecord> parse_ops(const std::string &text)
{
    std::vector<OpRecord> ops;
    std::istringstream in(text);
    std::string device, op;
    OpRecord r{};
    int cut = 0, crash = 0;
    while (in >> device >> op >> r.offset >> r.length >> r.error >> r.pid >> r.done >> cut >> crash) {
        r.device = device;
        r.op = parse_op(op);
        r.cut = cut != 0;
        r.crash = crash != 0;
        ops.push_back(r);
    }
    return ops;
}

Device parse_device(const std::string &line)
{
    std::istringstream in(line);
    Device dev;
    std::string kind;
    in >> dev.id >> kind >> dev.size >> dev.erase_size >> dev.page_size;
    // Any word other than "nand" counts as eMMC. The partition and node are not part of the line;
    // devices() fills them in where it can.
    dev.kind = kind == "nand" ? Kind::nand : Kind::emmc;
    return dev;
}

std::string partition_of(const std::string &id)
{
    // the name in the device's /proc/mtd line, if it has one
    std::istringstream in(read_proc_mtd());
    for (std::string line; std::getline(in, line);) {
        // The colon belongs to the match, so that mtd1 doesn't pick up the line of mtd10.
        if (line.rfind(id + ":", 0) != 0)
            continue;
        // Taking the first and the last quote keeps quotes inside a name. The comparison below
        // rejects a line with just one quote, where both positions are equal.
        const size_t open_quote = line.find('"'), close_quote = line.rfind('"');
        if (open_quote != std::string::npos && close_quote > open_quote)
            return line.substr(open_quote + 1, close_quote - open_quote - 1);
    }
    return "";
}

// lstat doesn't follow links, so a dangling link counts as existing.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Binds the device's file at `node`, its place in /dev.
void bind_node(const std::string &id, const std::string &node)
{
    // A bind mount of a file needs an existing file to cover, so an empty one is created first.
    // Its directory must already be there.
    const int fd = open(node.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        world_failure("cannot create " + node + ": " + errno_text());
    close(fd);
    const std::string source = std::string(kFlashMount) + "/" + id;
    if (mount(source.c_str(), node.c_str(), nullptr, MS_BIND, nullptr) != 0)
        world_failure("cannot bind " + source + " to " + node + ": " + errno_text());
}

// The unmount has to come first, since a file that is still a mount point can't be unlinked.
// MNT_DETACH takes the node away at once even if some process has it open. Failures are ignored,
// so a node that is already gone is fine.
void unbind_node(const std::string &node)
{
    umount2(node.c_str(), MNT_DETACH);
    unlink(node.c_str());
}

bool flash_mounted()
{
    std::istringstream in(read_file("/proc/self/mountinfo"));
    // The blanks on both sides keep a longer path that merely contains this one from matching.
    const std::string needle = std::string(" ") + kFlashMount + " ";
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos)
            return true;
    return false;
}

// The status reply is read as pairs of key and value. A missing key ends the process, so callers
// needn't handle an empty value.
std::string status_value(const std::string &key)
{
    std::istringstream in(flash_command("status"));
    for (std::string k, v; in >> k >> v;)
        if (k == key)
            return v;
    world_failure("no " + key + " in the daemon's status");
}

} // namespace

// Ends by abort, so a failure inside a child reaches wait_child as SIGABRT with the message in
// err. Functions that return a value rely on it not returning.
[[noreturn]] void world_failure(const std::string &what)
{
    std::fprintf(stderr, "vdtest: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

bool in_world()
{
    struct stat st;
    return stat(kWorldMarker, &st) == 0 && S_ISREG(st.st_mode);
}

const char *op_name(Op op) { return kOpNames[static_cast<int>(op)]; }

// ---------------------------------------------------------------- kernel files

void write_proc_mtd(std::string_view text) { write_file(kProcMtd, text); }
// Keeps the lines already in the table, which add_nand depends on when several devices are added;
// write_proc_mtd replaces the whole table.
void append_proc_mtd(std::string_view text) { write_file(kProcMtd, text, true); }
std::string read_proc_mtd() { return read_file(kProcMtd); }
void write_cmdline(std::string_view text) { write_file(kCmdline, text); }

// The path is relative to /sys/class/ and missing directories are made. The text is written as
// given, so the caller supplies the final newline.
void write_sysfs(std::string_view path, std::string_view text)
{
    const std::string full = kSysClass + std::string(path);
    make_dirs(full);
    write_file(full, text);
}

void remove_sysfs(std::string_view path)
{
    const std::string full = kSysClass + std::string(path);
    // The path may be a file or an empty directory, so unlink is tried first and then rmdir. The
    // errno tested is the one from rmdir: ENOENT passes, so removing something twice is fine,
    // while a directory with entries ends the process.
    if (unlink(full.c_str()) != 0 && rmdir(full.c_str()) != 0 && errno != ENOENT)
        world_failure("cannot remove " + full + ": " + errno_text());
}

// ---------------------------------------------------------------- devices

std::vector<uint8_t> Device::read_raw(uint64_t offset, std::size_t length) const
{
    std::vector<uint8_t> bytes(length);
    backing_io(id, false, offset, bytes.data(), length);
    return bytes;
}

std::vector<uint8_t> Device::contents() const { return read_raw(0, size); }

// Overwrites the stored bytes as a plain file, so bits can go from 0 back to 1 without an erase.
// The cast is needed because backing_io takes one pointer type for both directions; when writing
// it only reads from the buffer.
void Device::write_raw(uint64_t offset, const void *data, std::size_t length) const
{
    backing_io(id, true, offset, const_cast<void *>(data), length);
}

void Device::write_raw(uint64_t offset, const std::vector<uint8_t> &bytes) const
{
    write_raw(offset, bytes.data(), bytes.size());
}

void Device::erase_all() const { flash_command("erase-all " + id); }

// Writes an image from the start of the device, on NAND stepping over bad blocks. A false result
// means that it doesn't fit and that nothing was written. Flash beyond the written part keeps its
// old contents.
bool Device::program_image(const void *data, std::size_t length) const
{
    const auto *bytes = static_cast<const uint8_t *>(data);
    if (kind != Kind::nand) {
        if (length > size)
            return false;
        write_raw(0, bytes, length);
        return true;
    }
    const std::vector<uint32_t> bad = bad_blocks();
    std::vector<uint32_t> targets;
    // Gathers good blocks in ascending order until they hold the image. With 131072-byte blocks,
    // 300000 bytes and block 1 bad, the targets are 0, 2 and 3. The product is taken as size_t so
    // that it isn't limited to 32 bits on a 64-bit build.
    for (uint32_t block = 0; targets.size() * std::size_t{erase_size} < length && block < blocks(); ++block)
        if (std::find(bad.begin(), bad.end(), block) == bad.end())
            targets.push_back(block);
    if (targets.size() * std::size_t{erase_size} < length)
        return false;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const std::size_t at = i * erase_size;
        const std::size_t part = std::min<std::size_t>(erase_size, length - at);
        std::vector<uint8_t> pages(bytes + at, bytes + at + part);
        // The last part is padded with 0xFF, the erased state, up to a whole page. In the example
        // above 37856 bytes remain, which with 2048-byte pages become 19 pages or 38912 bytes.
        pages.resize((part + page_size - 1) / page_size * page_size, 0xFF);
        write_raw(uint64_t{targets[i]} * erase_size, pages);
    }
    return true;
}

namespace {

// The numbers of a daemon reply that lists them separated by blanks.
template <typename T>
std::vector<T> numbers_in(const std::string &reply)
{
    // Stops at the first thing that isn't a number, and an empty reply gives an empty list. T must
    // not be a character type, since the stream would then read single characters.
    std::vector<T> numbers;
    std::istringstream in(reply);
    for (T number; in >> number;)
        numbers.push_back(number);
    return numbers;
}

} // namespace

void Device::mark_bad(uint32_t block, bool bad) const
{
    flash_command("bad " + id + " " + std::to_string(block) + (bad ? " 1" : " 0"));
}

std::vector<uint32_t> Device::bad_blocks() const
{
    return numbers_in<uint32_t>(flash_command("badlist " + id));
}

void Device::bad_at(unsigned n) const { flash_command("bad-at " + id + " " + std::to_string(n)); }

namespace {

// Carries its own leading blank, so it can be appended to a command and adds nothing in the other
// case.
std::string leaves_word(Leaves leaves) { return leaves == Leaves::partly ? " partly" : ""; }

} // namespace

// For mtd0, two erases failing with error 5 are requested as "fail mtd0 erase 2 5", with " partly"
// at the end if asked for. kAlways is sent as a word, not as its number.
void Device::fail_next(Op op, unsigned count, int err, Leaves leaves) const
{
    const std::string times = count == kAlways ? "always" : std::to_string(count);
    flash_command("fail " + id + " " + fault_op(op) + " " + times + " " + std::to_string(err) + leaves_word(leaves));
}

void Device::wear_out(uint32_t block, Op op, Leaves leaves) const
{
    if (op != Op::erase && op != Op::write)
        world_failure("wear_out takes erase or write");
    flash_command("worn " + id + " " + std::to_string(block) + " " + op_name(op) + leaves_word(leaves));
}

void Device::set_erase_budget(uint32_t erases) const
{
    flash_command("budget " + id + " " + std::to_string(erases));
}

// One line of the reply per block, with its number and its erases; lines that don't parse are
// passed over. A block missing from the reply is missing from the map too, so look it up with find
// or count instead of assuming an entry.
std::map<uint32_t, uint32_t> Device::erase_counts() const
{
    std::map<uint32_t, uint32_t> counts;
    std::istringstream in(flash_command("wear " + id));
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        uint32_t block = 0, erases = 0;
        if (words >> block >> erases)
            counts[block] = erases;
    }
    return counts;
}

void Device::short_next(Op op, std::size_t bytes) const
{
    if (op != Op::read && op != Op::write)
        world_failure("short_next takes read or write");
    flash_command("short " + id + " " + op_name(op) + " " + std::to_string(bytes));
}

// The mask is sent in decimal: to_string promotes the byte to int, so 0x80 goes out as 128 and not
// as a character.
void Device::flip_next_read(std::size_t byte, uint8_t mask) const
{
    flash_command("flip " + id + " " + std::to_string(byte) + " " + std::to_string(mask));
}

void Device::rot(uint64_t offset, uint8_t mask) const
{
    flash_command("rot " + id + " " + std::to_string(offset) + " " + std::to_string(mask));
}

void Device::correct_next_read(unsigned bits) const { flash_command("correct " + id + " " + std::to_string(bits)); }

void Device::mark_uncorrectable(uint64_t offset) const
{
    flash_command("uncorrectable " + id + " " + std::to_string(offset));
}

EccStats Device::ecc_stats() const
{
    const std::vector<uint32_t> numbers = numbers_in<uint32_t>(flash_command("stats " + id));
    // The three values are assigned by position, so the reply's order must match the fields of
    // EccStats.
    if (numbers.size() != 3)
        world_failure("no ECC statistics for " + id);
    return {numbers[0], numbers[1], numbers[2]};
}

void Device::set_ecc_stats_error(int err) const { flash_command("nostats " + id + " " + std::to_string(err)); }

void Device::set_bad_block_query(int err) const { flash_command("query " + id + " " + std::to_string(err)); }

void Device::set_cut_model(CutModel model) const
{
    // Indexed by the value of CutModel, so the names must stay in the order of the enum.
    static constexpr const char *names[] = {"kernel", "kinder-ebadmsg", "raw"};
    flash_command("model " + id + " " + names[static_cast<int>(model)]);
}

void Device::set_reprogram(Reprogram answer) const
{
    flash_command("reprogram " + id + (answer == Reprogram::kernel ? " kernel" : " kinder-and"));
}

void Device::clear_faults() const { flash_command("clear " + id); }

std::vector<uint64_t> Device::ecc_failed_pages() const
{
    return numbers_in<uint64_t>(flash_command("ecc " + id));
}

std::vector<OpRecord> Device::ops() const { return parse_ops(flash_command("ops " + id)); }

// Fetches and parses the device's whole record list on each call. A record counts whatever its
// error, cut or crash fields say, so failed operations are included.
std::size_t Device::count(Op op) const
{
    std::size_t n = 0;
    for (const OpRecord &r : ops())
        n += r.op == op;
    return n;
}

// Only the node goes; the daemon still has the device and its sysfs entries stay. That also keeps
// add_nand from giving the same index to a new device.
void Device::remove_node() const { unbind_node(path()); }

// Ends the whole process, not just the current test, with 77, the status that test harnesses such
// as Automake's read as skipped. _exit flushes nothing itself, hence the fflush of all streams.
void skip_case(const std::string &why)
{
    std::fprintf(stderr, "vdtest: skipped: %s\n", why.c_str());
    std::fflush(nullptr);
    _exit(77);
}

// qemu-user answers ENOSYS to an MTD request, where the kernel says ENOTTY for /dev/null
void skip_without_mtd_requests()
{
    loff_t offset = 0;
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // errno is looked at only when the request failed, and before close can change it.
    const bool passed = ioctl(fd, MEMGETBADBLOCK, &offset) == 0 || errno != ENOSYS;
    close(fd);
    if (!passed)
        skip_case("NAND needs MTD requests, which this processor emulator does not pass");
}

Device add_nand(const std::string &name, NandGeometry geometry, int index)
{
    skip_without_mtd_requests();
    // A negative index asks for the first number that is free both in /dev and in sysfs: with mtd0
    // and mtd1 present the new device is mtd2. An index given by the caller is used unchecked.
    if (index < 0)
        for (index = 0; exists("/dev/mtd" + std::to_string(index)) ||
                        exists(kSysClass + std::string("mtd/mtd") + std::to_string(index));)
            ++index;
    const std::string id = "mtd" + std::to_string(index);
    // The daemon has to know the device first, because bind_node mounts the file it then serves
    // under the mount point.
    flash_command("add " + id + " nand " + std::to_string(geometry.size) + " " + std::to_string(geometry.erase_size) +
                  " " + std::to_string(geometry.page_size));
    bind_node(id, "/dev/" + id);
    // These attributes are decimal, whereas the /proc/mtd line below is hexadecimal. The first
    // write also creates the directory that link_served_attributes needs.
    write_sysfs("mtd/" + id + "/size", std::to_string(geometry.size) + "\n");
    write_sysfs("mtd/" + id + "/erasesize", std::to_string(geometry.erase_size) + "\n");
    write_sysfs("mtd/" + id + "/writesize", std::to_string(geometry.page_size) + "\n");
    write_sysfs("mtd/" + id + "/name", name + "\n");
    // a write size under a NAND page is a NOR-type device's (SPI or parallel NOR, a block device as MTD)
    write_sysfs("mtd/" + id + "/type", geometry.page_size < 512 ? "nor\n" : "nand\n");
    link_served_attributes(id);
    char line[256];
    // A device of 134217728 bytes with blocks of 131072, named boot, gives: mtd0: 08000000
    // 00020000 "boot". partition_of later finds the name between these quotes.
    std::snprintf(line, sizeof line, "%s: %08llx %08x \"%s\"\n", id.c_str(),
                  static_cast<unsigned long long>(geometry.size), geometry.erase_size, name.c_str());
    append_proc_mtd(line);
    Device dev{id, name, Kind::nand, geometry.size, geometry.erase_size, geometry.page_size, ""};
    return dev;
}

namespace {

// The erase size of 0 and page size of 512 are fixed for eMMC. The directory of a node outside
// /dev must have been made by the caller, since bind_node creates only the file.
Device add_emmc_device(const std::string &id, uint64_t size, const std::string &node = "")
{
    flash_command("add " + id + " emmc " + std::to_string(size));
    Device dev{id, "", Kind::emmc, size, 0, 512, node};
    bind_node(id, dev.path());
    return dev;
}

// The kernel's name of a disk's partition: a disk whose name ends in a digit
// takes a 'p' before the number (mmcblk1p5, nvme0n1p5), others not (sda5, vdb5).
std::string partition_device(const std::string &disk, unsigned number)
{
    const bool digit_last = !disk.empty() && disk.back() >= '0' && disk.back() <= '9';
    return disk + (digit_last ? "p" : "") + std::to_string(number);
}

// The block devices' numbers: MMC's own major with 8 minors a disk, else
// the extended major, numbered in order.
std::string device_numbers(const std::string &disk, unsigned number)
{
    unsigned index = 0;
    // Partition 5 of mmcblk1 gets 1 * 8 + 5 = 13 and so "179:13"; number 0 stands for the disk
    // itself. From partition 8 on the minors would run into the next disk's, so those go to the
    // extended major.
    if (disk.rfind("mmcblk", 0) == 0 && std::sscanf(disk.c_str(), "mmcblk%u", &index) == 1 && number < 8)
        return std::to_string(179) + ":" + std::to_string(index * 8 + number);
    unsigned taken = 0;
    for (const Device &dev : devices())
        taken += dev.kind == Kind::emmc;
    return "259:" + std::to_string(taken);
}

// What the kernel shows of a disk and a partition in /sys/class/block: the
// disk's directory with the partition's inside, and a link to the latter.
void write_block_sysfs(const std::string &disk, unsigned number, const std::string &id, const std::string &name,
                       uint64_t size)
{
    const std::string disk_dir = "block/" + disk + "/";
    // The disk's own files are written with its first partition; later partitions find uevent in
    // place and add only their own directory.
    if (!exists(kSysClass + disk_dir + "uevent")) {
        const std::string numbers = device_numbers(disk, 0);
        const std::string major = numbers.substr(0, numbers.find(':')), minor = numbers.substr(numbers.find(':') + 1);
        write_sysfs(disk_dir + "uevent",
                    "MAJOR=" + major + "\nMINOR=" + minor + "\nDEVNAME=" + disk + "\nDEVTYPE=disk\n");
        write_sysfs(disk_dir + "dev", numbers + "\n");
        write_sysfs(disk_dir + "removable", "0\n");
        write_sysfs(disk_dir + "ro", "0\n");
    }
    const std::string dir = disk_dir + id + "/";
    const std::string numbers = device_numbers(disk, number);
    const std::string major = numbers.substr(0, numbers.find(':')), minor = numbers.substr(numbers.find(':') + 1);
    write_sysfs(dir + "uevent", "MAJOR=" + major + "\nMINOR=" + minor + "\nDEVNAME=" + id +
                                    "\nDEVTYPE=partition\nPARTN=" + std::to_string(number) + "\nPARTNAME=" + name +
                                    "\n");
    write_sysfs(dir + "dev", numbers + "\n");
    write_sysfs(dir + "partition", std::to_string(number) + "\n");
    // sysfs gives the size in sectors of 512 bytes, so 1 MiB is written as 2048.
    write_sysfs(dir + "size", std::to_string(size / 512) + "\n");
    write_sysfs(dir + "ro", "0\n");
    const std::string link = kSysClass + std::string("block/") + id;
    // The target is relative to /sys/class/block, where the link lies: mmcblk0p5 points to
    // mmcblk0/mmcblk0p5.
    if (symlink((disk + "/" + id).c_str(), link.c_str()) != 0)
        world_failure("cannot link " + link + ": " + errno_text());
}

} // namespace

// The partition is exactly as long as the given bytes, so a read of the device ends where they
// end. It gets a node but no name and no sysfs entries.
Device add_emmc_key(std::string_view bytes)
{
    Device dev = add_emmc_device("mmcblk0p3", bytes.size());
    dev.write_raw(0, bytes.data(), bytes.size());
    return dev;
}

Device add_emmc(unsigned number, uint64_t size) { return add_emmc_device("mmcblk0p" + std::to_string(number), size); }

Device add_block_partition(const std::string &disk, unsigned number, const std::string &name, uint64_t size,
                           Nodes nodes)
{
    const std::string id = partition_device(disk, number);
    const std::string node = nodes == Nodes::android ? std::string(kAndroidBlock) + id : "";
    // Must come before add_emmc_device, which binds the node and expects its directory to exist.
    if (!node.empty())
        make_dirs(node);
    Device dev = add_emmc_device(id, size, node);
    // The daemon is never told this name, so it is in the returned Device but not in the one that
    // devices() builds for the same partition.
    dev.partition = name;
    write_block_sysfs(disk, number, id, name, size);
    if (nodes == Nodes::android) {
        const std::string link = std::string(kAndroidByName) + name;
        make_dirs(link);
        // "../" leads from the by-name directory to its parent, where the node was bound, so the
        // one must lie directly inside the other.
        if (symlink(("../" + id).c_str(), link.c_str()) != 0)
            world_failure("cannot link " + link + ": " + errno_text());
    }
    return dev;
}

std::vector<Device> devices()
{
    std::vector<Device> list;
    std::istringstream in(flash_command("list"));
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) {
            Device dev = parse_device(line);
            if (dev.kind == Kind::nand)
                dev.partition = partition_of(dev.id);
            else if (!exists("/dev/" + dev.id) && exists(kAndroidBlock + dev.id))
                dev.node = kAndroidBlock + dev.id;
            list.push_back(dev);
        }
    return list;
}

Device device(const std::string &id)
{
    for (Device &dev : devices())
        if (dev.id == id)
            return dev;
    world_failure("no device " + id);
}

// ---------------------------------------------------------------- power and the log

void cut_power_at(unsigned n, int keep) { flash_command("cut " + std::to_string(n) + " " + std::to_string(keep)); }
void crash_at(unsigned n) { flash_command("crash " + std::to_string(n)); }
void cancel_power_cut() { flash_command("cancel-cut"); }
void power_off() { flash_command("power off"); }
void power_on() { flash_command("power on"); }
bool powered() { return status_value("power") == "on"; }
std::vector<OpRecord> ops() { return parse_ops(flash_command("ops")); }
void clear_ops() { flash_command("clear-ops"); }
// The value must be a number, as stoul throws on anything else.
std::size_t mutating_ops() { return std::stoul(status_value("mutating")); }

HeldRequest::HeldRequest(std::string fifo) : fifo_(std::move(fifo))
{
    // mkfifo fails on an existing path, so a leftover is removed first. The FIFO must exist before
    // the daemon is told its name.
    unlink(fifo_.c_str());
    if (mkfifo(fifo_.c_str(), 0600) != 0)
        world_failure("mkfifo " + fifo_ + ": " + errno_text());
    flash_command("hold " + fifo_);
}

HeldRequest::~HeldRequest()
{
    // A request that reached() has seen is let go before holding is switched off, and the FIFO is
    // unlinked last, when the daemon no longer needs the path.
    release();
    flash_command("hold off");
    unlink(fifo_.c_str());
}

// The daemon opens the FIFO for reading once it holds a request; until then
// a writer's non-blocking open fails.
bool HeldRequest::reached()
{
    // Returns at once either way, so a test can poll it. After a success the descriptor is kept,
    // and further calls give true until release().
    if (fd_ < 0)
        fd_ = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return fd_ >= 0;
}

// Does nothing unless reached() has returned true before. Resetting the descriptor lets reached()
// wait for the next held request.
void HeldRequest::release()
{
    if (fd_ < 0)
        return;
    const char byte = 1;
    if (write(fd_, &byte, 1) != 1)
        world_failure("release the held request: " + errno_text());
    close(fd_);
    fd_ = -1;
}

// Returns once the daemon has reported that it is ready, or ends the process if it could not
// start. argv must start with the program's path, because execv doesn't search PATH; a keep of 0
// or more is a descriptor that the daemon is to inherit.
void start_daemon(const std::vector<std::string> &argv, int keep)
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        world_failure("pipe: " + errno_text());
    const pid_t first = fork();
    if (first < 0)
        world_failure("fork: " + errno_text());
    if (first == 0) {
        setsid();
        // The middle process exits at once, so the daemon is no child of the caller and leaves it
        // no zombie. If this second fork fails, the pipe closes without a byte and the caller sees
        // that below.
        if (fork() != 0)
            _exit(0);
        if (keep >= 0)
            fcntl(keep, F_SETFD, 0);
        // dup gives a copy without close-on-exec, so this one survives the exec while both
        // original ends of the pipe close.
        const std::string fd = std::to_string(dup(ready[1]));
        std::vector<char *> args;
        for (const std::string &arg : argv)
            args.push_back(const_cast<char *>(arg.c_str()));
        args.push_back(const_cast<char *>("--ready-fd"));
        args.push_back(const_cast<char *>(fd.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        std::fprintf(stderr, "vdtest: cannot start %s: %s\n", args[0], std::strerror(errno));
        _exit(127);
    }
    // The caller's own write end must be closed, or the read below would wait forever for a daemon
    // that died without reporting. As it is, such a death gives end of file and n is 0.
    close(ready[1]);
    waitpid(first, nullptr, 0);
    char byte = 0;
    const ssize_t n = read(ready[0], &byte, 1);
    close(ready[0]);
    if (n != 1)
        world_failure("cannot start " + argv[0]);
}

namespace {

// The flash daemon beside the running program (an installed world keeps its
// programs in one folder), else the one of the build this library is from.
std::string flash_daemon_path()
{
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    const std::string program = n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : "";
    // /opt/w/test becomes /opt/w/vdflashd. If the link could not be read this would be a bare
    // relative name, which is why n is tested again below.
    const std::string beside = program.substr(0, program.rfind('/') + 1) + "vdflashd";
    return n > 0 && access(beside.c_str(), X_OK) == 0 ? beside : VDTEST_FLASHD;
}

} // namespace

void start_flash_daemon() { start_daemon({flash_daemon_path(), "--store", kFlashStore, "--mount", kFlashMount}); }

// Restarts the daemon and puts back the nodes that were present. The list is taken before "quit",
// while the daemon can still answer, and leaves out devices whose node was removed, so those stay
// without one.
void restart_flash()
{
    std::vector<Device> nodes;
    for (const Device &dev : devices())
        if (exists(dev.path()))
            nodes.push_back(dev);
    flash_command("quit");
    // The new daemon uses the same mount point, so the old mount must be gone first. 500 rounds of
    // 10 ms allow it about 5 seconds.
    for (int i = 0; flash_mounted(); ++i) {
        if (i == 500)
            world_failure("the flash daemon did not stop");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The old binds still refer to the stopped daemon's files, so they are dropped now. New ones
    // can follow start_flash_daemon directly, as it returns only when the daemon is ready.
    for (const Device &dev : nodes)
        unbind_node(dev.path());
    start_flash_daemon();
    for (const Device &dev : nodes)
        bind_node(dev.id, dev.path());
}

// ---------------------------------------------------------------- physical memory

namespace {

// The physical address is the offset in the file. A range that isn't transferred whole ends the
// process.
void mem_io(bool writing, uint64_t address, void *buf, std::size_t length)
{
    const int fd = open(kMem, (writing ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0)
        world_failure(std::string("cannot open ") + kMem + ": " + errno_text());
    const ssize_t n = writing ? pwrite(fd, buf, length, static_cast<off_t>(address))
                              : pread(fd, buf, length, static_cast<off_t>(address));
    close(fd);
    if (n != static_cast<ssize_t>(length))
        world_failure(std::string("short access to ") + kMem);
}

} // namespace

void mem_write(uint64_t address, const void *data, std::size_t length)
{
    mem_io(true, address, const_cast<void *>(data), length);
}

void mem_write(uint64_t address, const std::vector<uint8_t> &bytes) { mem_write(address, bytes.data(), bytes.size()); }

std::vector<uint8_t> mem_read(uint64_t address, std::size_t length)
{
    std::vector<uint8_t> bytes(length);
    mem_io(false, address, bytes.data(), length);
    return bytes;
}

// Fills the range with bytes from a fresh seed, so the contents differ from run to run and a test
// can't come to depend on them.
void mem_scramble(uint64_t address, std::size_t length)
{
    std::random_device seed;
    std::mt19937 random(seed());
    std::vector<uint8_t> bytes(length);
    for (uint8_t &b : bytes)
        b = static_cast<uint8_t>(random());
    mem_write(address, bytes);
}

// Puts a directory in the file's place, since even root can't write to or read from one as a file,
// whatever its mode. Follow it with mem_restore, which expects both the directory and the file set
// aside.
void mem_block()
{
    if (rename(kMem, kMemAside) != 0 || mkdir(kMem, 0000) != 0)
        world_failure(std::string("cannot block ") + kMem + ": " + errno_text());
}

void mem_restore()
{
    if (rmdir(kMem) != 0 || rename(kMemAside, kMem) != 0)
        world_failure(std::string("cannot restore ") + kMem + ": " + errno_text());
}

// Affects this process and its later children only, because the mounts are made in a private
// namespace. The path is first bound onto itself to become a mount of its own; a plain bind
// ignores the read-only flag, so a remount sets it. A false result can leave the earlier steps
// done.
bool deny_mem()
{
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount(kMem, kMem, nullptr, MS_BIND, nullptr) == 0 &&
           mount(nullptr, kMem, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

} // namespace vdtest
