// vd_mtd_probe: asks one NAND partition every question the store puts to an
// MTD device, plus the ones around them that tell the device model apart
// (ECC statistics, weak and twice-programmed pages, bad blocks), and prints
// one line per answer, "label -> answer", the same on any device. Run on the
// flash emulator and on the kernel's driver, the two outputs are compared
// line by line (tests/kernel/compare-probe.sh).
//
//   vd_mtd_probe DEVICE [--arrange-weak-erase CMD] [--arrange-weak-write CMD]
//
// DEVICE is a partition of at least 8 erase blocks whose block 2 is bad and
// blocks 3 and 4 weak: every erase of block 3 and every program of block 4's
// first page fail (nandsim: weakblocks=3:0, weakpages=<page>:0). A command
// given is run just before the first such erase or program, for a device
// whose faults are armed from outside. The probe erases and programs the partition:
// it refuses to run outside the emulated device world or a vdguest guest.
#include "owned.h"

#include <mtd/mtd-abi.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Block numbers inside the partition; times the erase size they give byte offsets. writes() and
// twice_programmed() work in block 0, and block 1 is the good neighbour for the erase that runs
// into block 2, so the faulty blocks keep out of the ordinary answers.
constexpr uint32_t kBadBlock = 2, kWeakBlock = 3, kWeakPageBlock = 4;

// State the sections share. main() fills it before the first section runs, and they only read it.
// `name` is the last component of `device` and selects the sysfs directory and the /proc/mtd line.
// `fd` is borrowed from main()'s owner, so nothing here may close it.
struct Probe {
    std::string device, name;
    int fd = -1;
    uint64_t size = 0;
    uint32_t erase = 0, page = 0;
    std::string arrange_weak_erase, arrange_weak_write;
};

Probe gProbe;

// A label longer than 62 characters is not cut; it just pushes its arrow to the right. Labels are
// part of the compared text, so they must not depend on the device beyond its name and geometry.
void answer(const std::string &label, const std::string &text) { std::printf("%-62s -> %s\n", label.c_str(), text.c_str()); }

// What a request left behind, indented under it.
void note(const std::string &label, const std::string &text) { answer("  " + label, text); }

std::string hex(uint64_t value)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// Symbolic names keep the output independent of the C library's message texts; an error not listed
// still shows its number.
std::string error_name(int error)
{
    switch (error) {
    case EINVAL: return "EINVAL";
    case EIO: return "EIO";
    case EPERM: return "EPERM";
    case EBADF: return "EBADF";
    case ENOSPC: return "ENOSPC";
    case ENOTTY: return "ENOTTY";
    case EOPNOTSUPP: return "EOPNOTSUPP";
    case EBADMSG: return "EBADMSG";
    case EUCLEAN: return "EUCLEAN";
    case EROFS: return "EROFS";
    case EFAULT: return "EFAULT";
    default: return "errno " + std::to_string(error);
    }
}

// A call's result as the probe prints it: the value, or -1 and the errno's name.
std::string result(long long value)
{
    // errno is read here, so the call has to be the argument itself or be followed by nothing that
    // could change errno before this runs.
    return value < 0 ? "-1 " + error_name(errno) : std::to_string(value);
}

// 37 is odd, so 256 consecutive indexes give 256 different bytes, and the XOR makes the next 256
// differ from them: pattern(0) is 11, pattern(1) is 48, pattern(256) is 11 ^ 1 = 10.
uint8_t pattern(uint64_t i) { return static_cast<uint8_t>((i * 37 + 11) ^ (i >> 8)); }

// The index runs on across pages, so with 2048-byte pages the second page of a two-page buffer
// starts with 11 ^ 8 = 3 where the first starts with 11. Swapped or repeated pages therefore show
// up as differences.
std::vector<uint8_t> patterned(size_t length, uint64_t first = 0)
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = pattern(first + i);
    return bytes;
}

// "all 0xff", or how many bytes differ from what was expected.
std::string summary(const std::vector<uint8_t> &got, const std::vector<uint8_t> &expected)
{
    // Starts false for an empty buffer, which keeps got[0] from being read and ends as "0 of 0
    // bytes differ".
    bool uniform = !got.empty();
    for (uint8_t byte : got)
        uniform = uniform && byte == got[0];
    // Tested before `expected` is looked at: a page of zeros prints "all 0x00" even where zeros
    // were expected, and an erased page prints "all 0xff" whatever the caller hoped for.
    if (uniform && (got[0] == 0xFF || got[0] == 0x00)) {
        char text[16];
        std::snprintf(text, sizeof text, "all 0x%02x", got[0]);
        return text;
    }
    size_t differ = 0;
    // Positions past the end of `expected` count as different. With nothing expected, 2048 mixed
    // bytes give "2048 of 2048", which simply means "neither erased nor zeroed".
    for (size_t i = 0; i < got.size(); ++i)
        differ += i >= expected.size() || got[i] != expected[i];
    return std::to_string(differ) + " of " + std::to_string(got.size()) + " bytes differ from the expected";
}

// Reads the flash afresh instead of reusing a buffer from the request before, so it shows what
// that request left. A short read counts as unreadable too, with its length in the brackets. The
// read itself may move the ECC counts that the next ecc_stats() reports.
void data(const std::string &label, uint64_t offset, size_t length, const std::vector<uint8_t> &expected = {})
{
    std::vector<uint8_t> got(length);
    const ssize_t n = pread(gProbe.fd, got.data(), length, static_cast<off_t>(offset));
    if (n != static_cast<ssize_t>(length)) {
        note(label, "data: unreadable (" + result(n) + ")");
        return;
    }
    note(label, "data: " + summary(got, expected));
}

// The ECC counts since the previous look, so that one difference between
// two devices does not carry into every later answer; bad blocks as they stand.
void ecc_stats(const std::string &label)
{
    // Zero at first, so the first call prints the device's totals so far and sets the baseline for
    // the later ones. Adding or moving a call changes the differences printed after it.
    static mtd_ecc_stats last{};
    mtd_ecc_stats stats{};
    const int rc = ioctl(gProbe.fd, ECCGETSTATS, &stats);
    if (rc < 0) {
        answer("  ECCGETSTATS " + label, result(rc));
        return;
    }
    answer("  ECCGETSTATS " + label, "corrected +" + std::to_string(stats.corrected - last.corrected) + " failed +" +
                                         std::to_string(stats.failed - last.failed) + " badblocks " +
                                         std::to_string(stats.badblocks));
    // Reached only when the ioctl succeeded; after a failed one the next difference spans both
    // intervals.
    last = stats;
}

// Prints just the count or the error and drops the bytes; data() is the one that judges content.
void pread_answer(const std::string &label, uint64_t offset, size_t length)
{
    std::vector<uint8_t> buf(length);
    answer(label, result(pread(gProbe.fd, buf.data(), length, static_cast<off_t>(offset))));
}

void pwrite_answer(const std::string &label, uint64_t offset, const std::vector<uint8_t> &bytes)
{
    answer(label, result(pwrite(gProbe.fd, bytes.data(), bytes.size(), static_cast<off_t>(offset))));
}

// The descriptor is a parameter because erases() also tries a read-only one. The request's fields
// are 32 bits wide, so start and length arrive unchanged only below 4 GiB.
int erase(int fd, uint64_t start, uint64_t length)
{
    erase_info_user request{static_cast<uint32_t>(start), static_cast<uint32_t>(length)};
    return ioctl(fd, MEMERASE, &request);
}

void erase_answer(const std::string &label, uint64_t start, uint64_t length)
{
    answer(label, result(erase(gProbe.fd, start, length)));
}

// The ioctl takes a pointer to a signed offset, hence the local copy and the signed parameter,
// which lets a caller ask about -1. On success it returns 0 for a good block and a positive value
// for a bad one.
void bad_block_answer(const std::string &label, long long offset)
{
    loff_t at = offset;
    answer(label, result(ioctl(gProbe.fd, MEMGETBADBLOCK, &at)));
}

// No command means the device brings its own faults. A command that fails does not stop the run,
// but it adds a line to the output, so the comparison shows that the fault may not have been
// armed.
void arrange(const std::string &command)
{
    if (!command.empty() && std::system(command.c_str()) != 0)
        note("arranging the fault", "failed: " + command);
}

// The quotes tell an empty attribute from a missing one, and the trailing newlines go so that an
// answer stays on one line.
std::string read_text(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        return "(missing)";
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return "\"" + text + "\"";
}

// ------------------------------------------------------------------ sections

void device_and_attributes()
{
    struct stat st {};
    stat(gProbe.device.c_str(), &st);
    answer("device", S_ISCHR(st.st_mode) ? "character device" : S_ISREG(st.st_mode) ? "regular file" : "other");
    const std::string sysfs = "/sys/class/mtd/" + gProbe.name + "/";
    for (const char *attribute : {"name", "type", "size", "erasesize", "writesize", "subpagesize", "oobsize",
                                  "ecc_failures", "corrected_bits", "bad_blocks"})
        answer(std::string("sysfs ") + attribute, read_text(sysfs + attribute));
    std::ifstream mtd("/proc/mtd");
    std::string line;
    std::getline(mtd, line);
    answer("/proc/mtd header", line);
    // The colon belongs to the prefix: without it "mtd1" would also match the line of "mtd10".
    while (std::getline(mtd, line))
        if (line.rfind(gProbe.name + ":", 0) == 0)
            answer("/proc/mtd " + gProbe.name, line);

    mtd_info_user info{};
    const int rc = ioctl(gProbe.fd, MEMGETINFO, &info);
    answer("MEMGETINFO", rc < 0 ? result(rc)
                                : "type " + std::to_string(info.type) + " flags " + hex(info.flags) + " size " +
                                      std::to_string(info.size) + " erasesize " + std::to_string(info.erasesize) +
                                      " writesize " + std::to_string(info.writesize) + " oobsize " +
                                      std::to_string(info.oobsize));
}

// Has to run before bad_and_weak_blocks(), which marks another block bad and would change these
// answers.
void bad_block_queries()
{
    std::printf("\n-- MEMGETBADBLOCK\n");
    for (uint64_t block = 0; block < gProbe.size / gProbe.erase; ++block)
        bad_block_answer("MEMGETBADBLOCK block " + std::to_string(block), static_cast<long long>(block * gProbe.erase));
    bad_block_answer("MEMGETBADBLOCK offset 1 (inside block 0)", 1);
    bad_block_answer("MEMGETBADBLOCK inside the bad block", kBadBlock * gProbe.erase + gProbe.page);
    bad_block_answer("MEMGETBADBLOCK offset = size", static_cast<long long>(gProbe.size));
    bad_block_answer("MEMGETBADBLOCK offset = -1", -1);
    // The low 32 bits of this offset are zero, so a device that cut it to 32 bits would answer for
    // block 0 instead of refusing it.
    bad_block_answer("MEMGETBADBLOCK offset = 2^32", 1LL << 32);
}

// The first request leaves block 0 erased for writes(). Those after it vary one thing at a time:
// the alignment of the start, the length, and the end of the partition.
void erases()
{
    const uint64_t e = gProbe.erase;
    std::printf("\n-- MEMERASE\n");
    erase_answer("MEMERASE block 0", 0, e);
    erase_answer("MEMERASE start one page in (unaligned), 1 block", gProbe.page, e);
    erase_answer("MEMERASE block 0, length erase-1", 0, e - 1);
    erase_answer("MEMERASE block 0, length 0", 0, 0);
    erase_answer("MEMERASE last block, 2 blocks (beyond the end)", gProbe.size - e, 2 * e);
    erase_answer("MEMERASE at size", gProbe.size, e);
    // Gives block 1 content to lose. The read after the erase then tells whether the request
    // erased this block before it met the bad one ("all 0xff") or left it alone (every byte
    // counted as different, as no expected data is passed).
    pwrite(gProbe.fd, patterned(gProbe.page).data(), gProbe.page, static_cast<off_t>((kBadBlock - 1) * e));
    erase_answer("MEMERASE the block before the bad one and the bad one", (kBadBlock - 1) * e, 2 * e);
    data("the block before the bad one after that erase", (kBadBlock - 1) * e, gProbe.page);
    erase_answer("MEMERASE the bad block alone", kBadBlock * e, e);
    // gProbe.fd is open for writing, so the permission check needs a descriptor of its own. If the
    // erase were accepted, it would only erase block 0 again, which writes() needs erased anyway.
    vd::unique_fd read_only(open(gProbe.device.c_str(), O_RDONLY | O_CLOEXEC));
    answer("MEMERASE on an O_RDONLY descriptor", result(erase(read_only.get(), 0, e)));
}

// Relies on erases() having left block 0 erased. It programs page 0, which twice_programmed()
// programs again, and leaves pages 5 to 7 to that section.
void writes()
{
    const uint64_t p = gProbe.page;
    std::printf("\n-- writes on the erased block 0\n");
    ecc_stats("before");
    pread_answer("pread a page of an erased page", 0, p);
    data("an erased page", 0, p);
    ecc_stats("after reading an erased page");
    pwrite_answer("pwrite a page at 0", 0, patterned(p));
    // This length is no multiple of the page size, and the next request starts inside a page. Both
    // aim at page 1, which is read back below to see whether either left anything.
    pwrite_answer("pwrite 1000 bytes at page 1", p, patterned(1000));
    pwrite_answer("pwrite a page at page 1 + 512", p + 512, patterned(p));
    pwrite_answer("pwrite two pages at page 2", 2 * p, patterned(2 * p));
    pread_answer("pread page 1", p, p);
    {
        // The write at page 1 + 512 would put pattern(0) at byte 512, so the tail is compared with
        // a pattern starting from index 0. The split needs pages of at least 512 bytes.
        std::vector<uint8_t> tail(p);
        pread(gProbe.fd, tail.data(), p, static_cast<off_t>(p));
        note("page 1 bytes 512.. (the pattern?)",
             "data: " + summary({tail.begin() + 512, tail.end()}, patterned(p - 512)));
        note("page 1 bytes 0..511", "data: " + summary({tail.begin(), tail.begin() + 512}, {}));
    }
    pread_answer("pread pages 2-3", 2 * p, 2 * p);
    data("pages 2-3 (the pattern?)", 2 * p, 2 * p, patterned(2 * p));
    ecc_stats("after the writes and reads");
    // The one write that goes through the file position instead of an explicit offset. If the seek
    // fails, result(-1) reports the errno it left and nothing is written.
    answer("lseek to page 4, then write a page",
           lseek(gProbe.fd, static_cast<off_t>(4 * p), SEEK_SET) < 0
               ? result(-1)
               : result(write(gProbe.fd, patterned(p).data(), p)));
    // Starts at the last page of block 0 and ends one page into block 1: with 128 KiB blocks and 2
    // KiB pages, bytes 129024 to 133119.
    pwrite_answer("pwrite two pages across blocks 0 and 1", gProbe.erase - p, patterned(2 * p));
}

// Programming NAND can clear bits but not set them; only an erase does that. So each second
// program here asks for the same bits or fewer, and the read after it shows which content the
// device returns.
void twice_programmed()
{
    const uint64_t p = gProbe.page;
    std::printf("\n-- pages programmed twice\n");
    pwrite_answer("pwrite page 0 again, the same bytes", 0, patterned(p));
    data("page 0 after the same bytes twice", 0, p, patterned(p));
    ecc_stats("after page 0");

    pwrite_answer("pwrite page 5 (the pattern)", 5 * p, patterned(p));
    std::vector<uint8_t> fewer = patterned(p);
    // pattern(100) is 0x7F, so the byte becomes 0x7F & 0x7E = 0x7E. Against `fewer`, 0 differing
    // bytes means the second program took effect, and 1 means the page still reads as the first
    // left it.
    fewer[100] &= static_cast<uint8_t>(fewer[100] - 1); // clears its lowest set bit
    pwrite_answer("pwrite page 5 again, one more bit cleared", 5 * p, fewer);
    data("page 5 (the second program?)", 5 * p, p, fewer);
    ecc_stats("after page 5");

    pwrite_answer("pwrite page 6 (the pattern)", 6 * p, patterned(p));
    pwrite_answer("pwrite page 6 again, all zeros", 6 * p, std::vector<uint8_t>(p, 0));
    data("page 6 (zeros?)", 6 * p, p, std::vector<uint8_t>(p, 0));
    ecc_stats("after page 6");

    // Nearly all bits are still set after the first program, unlike the mixed pattern of page 6.
    // The copy of 4 bytes fills 124 to 127 and leaves out the literal's terminating 0.
    std::vector<uint8_t> marker(p, 0xFF);
    std::memcpy(marker.data() + 124, "VD \177", 4);
    pwrite_answer("pwrite page 7 (0xff but a marker at 124)", 7 * p, marker);
    pwrite_answer("pwrite page 7 again, all zeros", 7 * p, std::vector<uint8_t>(p, 0));
    data("page 7 (zeros?)", 7 * p, p, std::vector<uint8_t>(p, 0));
    ecc_stats("after page 7");
    // Nothing is written in between, so this shows whether a second read returns the same data and
    // raises the ECC counts again.
    data("page 7 once more", 7 * p, p, std::vector<uint8_t>(p, 0));
    ecc_stats("after page 7 once more");
}

// Comes after the ordinary sections because it changes the state of blocks: block 3 may stay
// marked bad.
void bad_and_weak_blocks()
{
    const uint64_t e = gProbe.erase, p = gProbe.page;
    std::printf("\n-- the bad block\n");
    pwrite_answer("pwrite a page into the bad block", kBadBlock * e, patterned(p));
    pread_answer("pread a page from the bad block", kBadBlock * e, p);
    data("the bad block's first page", kBadBlock * e, p, patterned(p));
    ecc_stats("after the bad block");

    std::printf("\n-- a weak block (its erases fail)\n");
    // Programmed before the fault is armed, so that the failed erase has content to act on: 0
    // differing bytes means the data survived, "all 0xff" that it was erased in spite of the
    // error.
    pwrite(gProbe.fd, patterned(p).data(), p, static_cast<off_t>(kWeakBlock * e));
    arrange(gProbe.arrange_weak_erase);
    erase_answer("MEMERASE the weak block", kWeakBlock * e, e);
    data("the weak block's first page after the failed erase", kWeakBlock * e, p, patterned(p));
    // Asked before and after MEMSETBADBLOCK: the first answer shows whether a failed erase marks
    // the block by itself, the second whether the explicit mark is seen. The bad block count in
    // the ecc_stats() line is a total, so it shows the mark as well.
    bad_block_answer("MEMGETBADBLOCK the weak block after the failed erase", static_cast<long long>(kWeakBlock * e));
    loff_t at = static_cast<loff_t>(kWeakBlock * e);
    answer("MEMSETBADBLOCK the weak block", result(ioctl(gProbe.fd, MEMSETBADBLOCK, &at)));
    bad_block_answer("MEMGETBADBLOCK the weak block after MEMSETBADBLOCK", static_cast<long long>(kWeakBlock * e));
    ecc_stats("after the weak block");

    std::printf("\n-- a weak page (its programs fail)\n");
    arrange(gProbe.arrange_weak_write);
    pwrite_answer("pwrite the weak page", kWeakPageBlock * e, patterned(p));
    data("the weak page after the failed program", kWeakPageBlock * e, p, patterned(p));
    // The same bytes again with no erase and no new arming, which tells a lasting fault from one
    // that strikes once.
    pwrite_answer("pwrite the weak page again", kWeakPageBlock * e, patterned(p));
    data("the weak page after the second program", kWeakPageBlock * e, p, patterned(p));
    ecc_stats("after the weak page");
}

void file_interface()
{
    std::printf("\n-- the rest of the file interface\n");
    answer("fsync", result(fsync(gProbe.fd)));
    answer("fdatasync", result(fdatasync(gProbe.fd)));
    answer("lseek SEEK_END", result(lseek(gProbe.fd, 0, SEEK_END)));
    pread_answer("pread a page at size", gProbe.size, gProbe.page);
    // Half of this request lies past the end, so the answer tells a read cut to one page from a
    // refused one.
    pread_answer("pread two pages at size - a page", gProbe.size - gProbe.page, 2 * gProbe.page);
    pwrite_answer("pwrite a page at size", gProbe.size, patterned(gProbe.page));
}

// Either sign is enough. The command line is split at white space and compared by whole words, so
// "vdguest=1" would not count.
bool in_world_or_guest()
{
    struct stat st {};
    if (stat("/proc/vdworld/marker", &st) == 0 && S_ISREG(st.st_mode))
        return true;
    std::ifstream cmdline("/proc/cmdline");
    for (std::string word; cmdline >> word;)
        if (word == "vdguest")
            return true;
    return false;
}

// A missing or unreadable attribute gives 0, which main() takes as "no NAND partition".
uint64_t sysfs_number(const std::string &attribute)
{
    std::ifstream in("/sys/class/mtd/" + gProbe.name + "/" + attribute);
    uint64_t value = 0;
    in >> value;
    return value;
}

int usage()
{
    std::fprintf(stderr, "usage: vd_mtd_probe DEVICE [--arrange-weak-erase CMD] [--arrange-weak-write CMD]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    // The program's name, DEVICE and pairs of option and command make argc even: 2, 4 or 6. An
    // option without its command makes it odd.
    if (argc < 2 || argc % 2 != 0)
        return usage();
    if (!in_world_or_guest()) {
        std::fprintf(stderr, "%s: refusing to erase a device outside the emulated device world or a guest\n", argv[0]);
        return 3;
    }
    gProbe.device = argv[1];
    // "/dev/mtd3" gives "mtd3". Without a slash, rfind() returns npos, and npos + 1 wraps to 0,
    // which keeps the whole string.
    gProbe.name = gProbe.device.substr(gProbe.device.rfind('/') + 1);
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--arrange-weak-erase")
            gProbe.arrange_weak_erase = argv[i + 1];
        else if (option == "--arrange-weak-write")
            gProbe.arrange_weak_write = argv[i + 1];
        else
            return usage();
    }
    gProbe.size = sysfs_number("size");
    gProbe.erase = static_cast<uint32_t>(sysfs_number("erasesize"));
    gProbe.page = static_cast<uint32_t>(sysfs_number("writesize"));
    // The zero checks also protect the division by the erase size in bad_block_queries(). With 128
    // KiB blocks the smallest size accepted is 1048576 bytes.
    if (gProbe.erase == 0 || gProbe.page == 0 || gProbe.size < 8ULL * gProbe.erase) {
        std::fprintf(stderr, "%s: %s is no NAND partition of 8 erase blocks or more\n", argv[0], argv[1]);
        return 2;
    }
    vd::unique_fd fd(open(gProbe.device.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.valid()) {
        std::fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], std::strerror(errno));
        return 1;
    }
    gProbe.fd = fd.get();
    // Line buffering sends finished lines out before arrange() starts a command, so anything the
    // command prints lands in its place, and lines already answered survive a crash.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    device_and_attributes();
    answer("geometry", "size " + std::to_string(gProbe.size) + " erase " + std::to_string(gProbe.erase) + " page " +
                           std::to_string(gProbe.page));
    bad_block_queries();
    erases();
    writes();
    twice_programmed();
    bad_and_weak_blocks();
    file_interface();
    // Failed requests do not change the exit status: they are answers, and judging them is left to
    // the comparison.
    return 0;
}
