// vdflashd: the world's flash emulator. A FUSE filesystem that serves each
// flash device as a file the way the kernel's MTD character device (NAND) or
// a block device (eMMC) behaves where the store can tell, keeps the content in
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
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kEccStep = 256; // bytes under one ECC code
constexpr const char kControlName[] = "control";
constexpr std::string_view kSysfsDir = "/sysfs"; // served sysfs attributes: /sysfs/<id>/<name>

enum class Op { read, write, erase, bad_block_query, sync, ioctl, mark_bad, ecc_stats, info };
constexpr const char *kOpNames[] = {"read", "write",    "erase",    "badblock", "sync",
                                    "ioctl", "markbad", "eccstats", "meminfo"};

// The operations that `fail` can make fail, in the order of its names.
enum class Fault { read, write, erase, sync, mark_bad, count };
constexpr const char *kFaultNames[] = {"read", "write", "erase", "sync", "markbad"};
constexpr int kFaultKinds = static_cast<int>(Fault::count);
constexpr unsigned kAlways = ~0u; // a fail count that never runs out

struct Record {
    std::string device;
    Op op;
    uint64_t offset, length;
    int error;
    int pid;
    uint64_t done;
    bool cut;
    bool crash;
};

struct Faults {
    unsigned fail_count[kFaultKinds] = {};
    int fail_error[kFaultKinds] = {};
    bool fail_partly[kFaultKinds] = {}; // a failed erase or write leaves its work partly done
    // worn blocks: (block, Fault::erase or Fault::write) -> partly done
    std::map<std::pair<uint32_t, Fault>, bool> worn;
    int64_t short_read = -1, short_write = -1;
    int64_t flip_byte = -1;
    uint8_t flip_mask = 0;
    unsigned corrected_bits = 0; // bit flips the next read finds and ECC corrects
};

// What ECCGETSTATS reports; counted since the daemon started, like the
// kernel's since boot.
struct EccCounts {
    uint32_t corrected = 0; // bit flips corrected
    uint32_t failed = 0;    // page reads that ECC could not correct
};

// What the ECC makes of a page it cannot correct (an interrupted or failed
// program, every page of an interrupted erase, a page marked uncorrectable).
enum class Model {
    kernel,         // the read returns the bytes as they are with a full count, counted in `failed`
    kinder_ebadmsg, // the read fails with EBADMSG: kinder than the kernel, whose character device drops it
    raw,            // no ECC: no page is ever marked, a partly programmed page is a mix of bits
};
constexpr const char *kModelNames[] = {"kernel", "kinder-ebadmsg", "raw"};

bool parse_model(const std::string &name, Model &model)
{
    for (int i = 0; i < 3; ++i)
        if (name == kModelNames[i]) {
            model = static_cast<Model>(i);
            return true;
        }
    return false;
}

const char *model_name(Model model) { return kModelNames[static_cast<int>(model)]; }

struct Device {
    std::string id;
    bool nand = true;
    uint64_t size = 0;
    uint32_t erase = 0, page = 0;
    Model model = Model::kernel;
    bool kinder_reprogram = false; // programming a step again leaves the AND with ECC intact
    int query_error = 0;  // MEMGETBADBLOCK fails with this when not 0
    int stats_error = 0;  // ECCGETSTATS fails with this when not 0 (an old driver)
    std::set<uint32_t> bad;       // erase blocks
    std::set<uint64_t> ecc_pages; // page indices that ECC cannot correct
    EccCounts ecc_counts;
    int fd = -1;                  // backing file
    Faults faults;
    unsigned bad_countdown = 0; // this device's erases and writes until a block goes bad

    uint32_t unit() const { return nand ? page : kSector; }
    // What a NAND write must be aligned to: large pages take four programs each.
    uint32_t subpage() const { return page >= 2048 ? page / 4 : page; }
};

struct State {
    std::string store;
    std::map<std::string, std::unique_ptr<Device>> devices;
    bool powered = true;
    unsigned cut_countdown = 0; // 0: no cut armed
    int cut_keep = -1;
    unsigned crash_countdown = 0; // 0: no crash armed
    uint64_t mutating = 0;
    std::vector<Record> log;
    std::map<uint64_t, std::string> replies; // control file handles
    uint64_t next_handle = 1;
    bool quit = false;
};

State gState;

bool parse_u64(std::string_view text, uint64_t &value)
{
    std::string s(text);
    if (s.empty() || s[0] == '-')
        return false;
    char *end = nullptr;
    errno = 0;
    value = std::strtoull(s.c_str(), &end, 0);
    return errno == 0 && end && *end == '\0';
}

// ---------------------------------------------------------------- persistence

std::string backing_path(const std::string &id) { return gState.store + "/" + id + ".img"; }
std::string meta_path(const std::string &id) { return gState.store + "/" + id + ".meta"; }

void save_meta(const Device &dev)
{
    std::ostringstream out;
    out << "kind " << (dev.nand ? "nand" : "emmc") << "\nsize " << dev.size << "\nerase " << dev.erase << "\npage "
        << dev.page << "\nmodel " << model_name(dev.model)
        << "\nreprogram " << (dev.kinder_reprogram ? "kinder-and" : "kernel") << "\nquery " << dev.query_error << "\nnostats " << dev.stats_error
        << "\n";
    for (uint32_t block : dev.bad)
        out << "bad " << block << "\n";
    for (uint64_t page : dev.ecc_pages)
        out << "ecc " << page << "\n";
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

bool open_backing(Device &dev, bool create)
{
    const std::string path = backing_path(dev.id);
    dev.fd = open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_EXCL : 0), 0600);
    if (dev.fd < 0)
        return false;
    if (create) {
        if (ftruncate(dev.fd, static_cast<off_t>(dev.size)) != 0)
            return false;
        if (dev.nand) {
            std::vector<uint8_t> ff(dev.erase, 0xFF);
            for (uint64_t off = 0; off < dev.size; off += dev.erase)
                if (pwrite(dev.fd, ff.data(), ff.size(), static_cast<off_t>(off)) != static_cast<ssize_t>(ff.size()))
                    return false;
        }
    }
    return true;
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
        while (std::fscanf(file, "%31s %63s", key, value) == 2) {
            const std::string k = key, v = value;
            uint64_t n = 0;
            parse_u64(v, n);
            if (k == "kind")
                dev->nand = v == "nand";
            else if (k == "size")
                dev->size = n;
            else if (k == "erase")
                dev->erase = static_cast<uint32_t>(n);
            else if (k == "page")
                dev->page = static_cast<uint32_t>(n);
            else if (k == "model")
                parse_model(v, dev->model);
            else if (k == "reprogram")
                dev->kinder_reprogram = v == "kinder-and";
            else if (k == "query")
                dev->query_error = std::atoi(value);
            else if (k == "nostats")
                dev->stats_error = std::atoi(value);
            else if (k == "bad")
                dev->bad.insert(static_cast<uint32_t>(n));
            else if (k == "ecc")
                dev->ecc_pages.insert(n);
        }
        std::fclose(file);
        if (open_backing(*dev, false))
            gState.devices[dev->id] = std::move(dev);
    }
    closedir(dir);
}

// ---------------------------------------------------------------- the device model

int caller_pid()
{
    const fuse_context *ctx = fuse_get_context();
    return ctx ? static_cast<int>(ctx->pid) : 0;
}

enum class Stop { none, cut, crash };

void record(const Device &dev, Op op, uint64_t offset, uint64_t length, int error, uint64_t done = 0,
            Stop stop = Stop::none)
{
    gState.log.push_back(
        {dev.id, op, offset, length, error, caller_pid(), done, stop == Stop::cut, stop == Stop::crash});
}

bool counted_down(unsigned &countdown) { return countdown != 0 && --countdown == 0; }

// Counts a write or an erase that reached the device and tells whether the
// power goes off during it, or its process dies just before it.
Stop next_stop()
{
    ++gState.mutating;
    const bool crash = counted_down(gState.crash_countdown);
    if (counted_down(gState.cut_countdown))
        return Stop::cut;
    return crash ? Stop::crash : Stop::none;
}

void kill_caller()
{
    const int pid = caller_pid();
    if (pid > 1 && pid != getpid())
        kill(pid, SIGKILL);
}

// The power is gone: the issuing process dies at once, every later operation fails.
void power_cut()
{
    gState.powered = false;
    kill_caller();
}

// The issuing process dies before its request reaches the flash; the power stays.
int crash(const Device &dev, Op op, uint64_t offset, uint64_t length)
{
    kill_caller();
    record(dev, op, offset, length, EINTR, 0, Stop::crash);
    return -EINTR;
}

// Units (pages, sectors) of an operation that complete before a cut.
uint64_t units_cut(uint64_t units)
{
    if (gState.cut_keep < 0)
        return units / 2;
    return std::min<uint64_t>(units, static_cast<uint64_t>(gState.cut_keep));
}

// A grown bad block: the block this erase or write starts in fails it and
// stays bad.
bool goes_bad_now(Device &dev, uint64_t offset)
{
    if (!counted_down(dev.bad_countdown))
        return false;
    dev.bad.insert(static_cast<uint32_t>(offset / dev.erase));
    save_meta(dev);
    return true;
}

struct Failure {
    int error = 0;
    bool partly = false; // the erase or program got part of the way
};

bool take_failure(Device &dev, Fault fault, Failure &failure)
{
    const int kind = static_cast<int>(fault);
    unsigned &count = dev.faults.fail_count[kind];
    if (count == 0)
        return false;
    if (count != kAlways)
        --count;
    failure = {dev.faults.fail_error[kind], dev.faults.fail_partly[kind]};
    return true;
}

// Pages an operation of len bytes at off touches.
uint64_t pages_in(const Device &dev, uint64_t off, uint64_t len)
{
    return len == 0 ? 0 : (off + len - 1) / dev.page - off / dev.page + 1;
}

// A worn block fails every erase or program in it with EIO, while the
// driver still reports it good.
bool worn_in(const Device &dev, Fault fault, uint64_t off, uint64_t len, Failure &failure)
{
    if (!dev.nand)
        return false;
    for (uint64_t b = off / dev.erase; b * dev.erase < off + len; ++b) {
        const auto it = dev.faults.worn.find({static_cast<uint32_t>(b), fault});
        if (it != dev.faults.worn.end()) {
            failure = {EIO, it->second};
            return true;
        }
    }
    return false;
}

bool pread_all(const Device &dev, uint8_t *buf, uint64_t len, uint64_t off)
{
    return pread(dev.fd, buf, len, static_cast<off_t>(off)) == static_cast<ssize_t>(len);
}

bool pwrite_all(const Device &dev, const uint8_t *buf, uint64_t len, uint64_t off)
{
    return pwrite(dev.fd, buf, len, static_cast<off_t>(off)) == static_cast<ssize_t>(len);
}

// Pages that ECC will not correct; without ECC nothing tells them apart.
void mark_ecc_failed(Device &dev, uint64_t first_page, uint64_t pages)
{
    if (dev.model == Model::raw)
        return;
    for (uint64_t p = first_page; p < first_page + pages; ++p)
        dev.ecc_pages.insert(p);
}

bool all_erased(const uint8_t *bytes, uint64_t len)
{
    return std::all_of(bytes, bytes + len, [](uint8_t b) { return b == 0xFF; });
}

// A step that holds programmed bytes and gets other ones: the bits AND, and
// so does its ECC code with the new one, which then matches neither.
bool reprogrammed(const uint8_t *cur, const uint8_t *data, uint64_t len)
{
    return !all_erased(cur, len) && !all_erased(data, len) && std::memcmp(cur, data, len) != 0;
}

// NAND programming clears bits only. Each ECC step of a page has its own
// code, so programming the erased steps of a page is fine, and programming
// a step again with the same bytes too; other bytes leave the page beyond
// what ECC corrects.
bool program(Device &dev, const uint8_t *data, uint64_t len, uint64_t off)
{
    if (!dev.nand)
        return pwrite_all(dev, data, len, off);
    std::vector<uint8_t> cur(len);
    if (!pread_all(dev, cur.data(), len, off))
        return false;
    bool marked = false;
    for (uint64_t step = 0; step < len; step += kEccStep) {
        const uint64_t n = std::min<uint64_t>(kEccStep, len - step);
        if (!dev.kinder_reprogram && reprogrammed(cur.data() + step, data + step, n)) {
            mark_ecc_failed(dev, (off + step) / dev.page, 1);
            marked = true;
        }
    }
    for (uint64_t i = 0; i < len; ++i)
        cur[i] &= data[i];
    if (marked)
        save_meta(dev);
    return pwrite_all(dev, cur.data(), len, off);
}

bool erase_range(Device &dev, uint64_t off, uint64_t len)
{
    std::vector<uint8_t> ff(len, 0xFF);
    if (!pwrite_all(dev, ff.data(), len, off))
        return false;
    for (uint64_t p = off / dev.page; p < (off + len) / dev.page; ++p)
        dev.ecc_pages.erase(p);
    return true;
}

bool block_bad_in(const Device &dev, uint64_t off, uint64_t len, uint64_t *first_bad = nullptr)
{
    if (!dev.nand || dev.erase == 0)
        return false;
    for (uint64_t b = off / dev.erase; b * dev.erase < off + len; ++b)
        if (dev.bad.count(static_cast<uint32_t>(b))) {
            if (first_bad)
                *first_bad = b;
            return true;
        }
    return false;
}

// Pages of the range that ECC cannot correct.
uint64_t ecc_failures_in(const Device &dev, uint64_t off, uint64_t len)
{
    if (!dev.nand || len == 0)
        return 0;
    const auto first = dev.ecc_pages.lower_bound(off / dev.page);
    const auto end = dev.ecc_pages.upper_bound((off + len - 1) / dev.page);
    return static_cast<uint64_t>(std::distance(first, end));
}

// What the ECC finds in the pages a read covers: counted, and an error only
// in the kinder model.
int check_ecc(Device &dev, uint64_t off, uint64_t len)
{
    if (dev.model == Model::raw)
        return 0;
    dev.ecc_counts.corrected += std::exchange(dev.faults.corrected_bits, 0);
    const uint64_t failures = ecc_failures_in(dev, off, len);
    dev.ecc_counts.failed += static_cast<uint32_t>(failures);
    return failures && dev.model == Model::kinder_ebadmsg ? EBADMSG : 0;
}

int dev_read(Device &dev, char *buf, size_t size, off_t offset)
{
    vdflash::Busy busy(caller_pid());
    const uint64_t off = static_cast<uint64_t>(offset);
    int error = 0;
    if (!gState.powered)
        error = EIO;
    else if (Failure failure; take_failure(dev, Fault::read, failure))
        error = failure.error;
    else if (off < dev.size)
        error = check_ecc(dev, off, std::min<uint64_t>(size, dev.size - off));
    if (error) {
        record(dev, Op::read, off, size, error);
        return -error;
    }
    uint64_t len = off >= dev.size ? 0 : std::min<uint64_t>(size, dev.size - off);
    if (dev.faults.short_read >= 0) {
        len = std::min<uint64_t>(len, static_cast<uint64_t>(dev.faults.short_read));
        dev.faults.short_read = -1;
    }
    if (len && !pread_all(dev, reinterpret_cast<uint8_t *>(buf), len, off)) {
        record(dev, Op::read, off, size, EIO);
        return -EIO;
    }
    if (dev.faults.flip_byte >= 0) {
        if (static_cast<uint64_t>(dev.faults.flip_byte) < len)
            buf[dev.faults.flip_byte] = static_cast<char>(buf[dev.faults.flip_byte] ^ dev.faults.flip_mask);
        dev.faults.flip_byte = -1;
    }
    if (dev.nand && len)
        busy.nand_read(pages_in(dev, off, len));
    else if (len)
        busy.emmc_read();
    record(dev, Op::read, off, size, 0, len);
    return static_cast<int>(len);
}

// A write that stops after `kept` units (pages, sectors): those hold the new
// bytes; on NAND the next page is half programmed, beyond what ECC corrects.
void program_partly(Device &dev, const uint8_t *data, uint64_t len, uint64_t off, uint64_t kept)
{
    const uint32_t unit = dev.unit();
    const uint64_t first = off / unit, last = (off + len - 1) / unit;
    const uint64_t end = std::min(off + len, (first + kept) * unit);
    if (end > off)
        program(dev, data, end - off, off);
    if (!dev.nand || first + kept > last)
        return;
    const uint64_t from = std::max(off, (first + kept) * unit);
    const uint64_t to = std::min(off + len, (first + kept + 1) * unit);
    program(dev, data + (from - off), (to - from) / 2, from);
    mark_ecc_failed(dev, first + kept, 1);
    save_meta(dev);
}

int dev_write(Device &dev, const char *buf, size_t size, off_t offset)
{
    vdflash::Busy busy(caller_pid());
    const uint64_t off = static_cast<uint64_t>(offset);
    const auto *data = reinterpret_cast<const uint8_t *>(buf);
    int error = 0;
    if (!gState.powered)
        error = EIO;
    else if (dev.nand && (off % dev.subpage() || size % dev.subpage()))
        error = EINVAL;
    else if (off >= dev.size && size)
        error = ENOSPC;
    if (error) {
        record(dev, Op::write, off, size, error);
        return -error;
    }
    const uint64_t len = std::min<uint64_t>(size, dev.size - off);
    if (len == 0) {
        record(dev, Op::write, off, size, 0);
        return 0;
    }
    const Stop stop = next_stop();
    if (stop == Stop::crash)
        return crash(dev, Op::write, off, size);
    const uint64_t units = (off + len - 1) / dev.unit() - off / dev.unit() + 1;
    if (stop == Stop::cut) {
        program_partly(dev, data, len, off, units_cut(units));
        record(dev, Op::write, off, size, EIO, 0, stop);
        power_cut();
        return -EIO;
    }
    Failure failure;
    if (goes_bad_now(dev, off) ||
        (!take_failure(dev, Fault::write, failure) && !worn_in(dev, Fault::write, off, len, failure) &&
         block_bad_in(dev, off, len)))
        failure.error = EIO;
    if (failure.error) {
        if (failure.partly)
            program_partly(dev, data, len, off, units / 2);
        record(dev, Op::write, off, size, failure.error);
        return -failure.error;
    }
    uint64_t moved = len;
    if (dev.faults.short_write >= 0) {
        moved = std::min<uint64_t>(len, static_cast<uint64_t>(dev.faults.short_write));
        dev.faults.short_write = -1;
    }
    if (moved && !program(dev, data, moved, off)) {
        record(dev, Op::write, off, size, EIO);
        return -EIO;
    }
    if (dev.nand)
        busy.nand_program(pages_in(dev, off, moved));
    else
        busy.emmc_write();
    record(dev, Op::write, off, size, 0, moved);
    return static_cast<int>(moved);
}

// An erase stopped inside a block leaves every page of it undefined: some of
// the programmed bits set, the rest not, and no page that ECC can correct.
// The bits come from the request's place in the sequence, so that the same
// requests leave the same bytes and a failing case replays.
void leave_undefined(Device &dev, uint64_t block)
{
    const uint64_t off = block * dev.erase;
    std::vector<uint8_t> bytes(dev.erase);
    if (!pread_all(dev, bytes.data(), bytes.size(), off))
        return;
    std::mt19937_64 random(std::hash<std::string>{}(dev.id) ^ (block << 32) ^ gState.mutating);
    for (uint8_t &byte : bytes)
        byte |= static_cast<uint8_t>(random());
    pwrite_all(dev, bytes.data(), bytes.size(), off);
    mark_ecc_failed(dev, off / dev.page, dev.erase / dev.page);
}

// An erase that stops after `kept` pages: the blocks before the one it
// stopped in are erased, that one is left undefined, the rest untouched.
void erase_partly(Device &dev, uint64_t off, uint64_t len, uint64_t kept)
{
    const uint64_t pages = len / dev.page;
    const uint64_t cut_block = (off + kept * dev.page) / dev.erase;
    if (cut_block * dev.erase > off)
        erase_range(dev, off, cut_block * dev.erase - off);
    if (kept < pages)
        leave_undefined(dev, cut_block);
    save_meta(dev);
}

int dev_erase(Device &dev, const erase_info_user &req)
{
    vdflash::Busy busy(caller_pid());
    const uint64_t off = req.start, len = req.length;
    int error = 0;
    if (!gState.powered)
        error = EIO;
    else if (off >= dev.size || len > dev.size - off || (len && (off % dev.erase || len % dev.erase)))
        error = EINVAL;
    if (error || len == 0) { // the driver accepts an erase of nothing before it looks at alignment
        record(dev, Op::erase, off, len, error);
        return -error;
    }
    const Stop stop = next_stop();
    if (stop == Stop::crash)
        return crash(dev, Op::erase, off, len);
    if (stop == Stop::cut) {
        erase_partly(dev, off, len, units_cut(len / dev.page));
        record(dev, Op::erase, off, len, EIO, 0, stop);
        power_cut();
        return -EIO;
    }
    Failure failure;
    if (goes_bad_now(dev, off))
        failure.error = EIO;
    else if (!take_failure(dev, Fault::erase, failure))
        worn_in(dev, Fault::erase, off, len, failure);
    if (failure.error) {
        if (failure.partly)
            erase_partly(dev, off, len, len / dev.page / 2);
        record(dev, Op::erase, off, len, failure.error);
        return -failure.error;
    }
    // like the driver: the blocks before a bad one are erased, then it stops
    uint64_t bad = 0;
    const bool hit = block_bad_in(dev, off, len, &bad);
    const uint64_t good_len = hit ? bad * dev.erase - off : len;
    if ((good_len && !erase_range(dev, off, good_len)) || hit)
        error = EIO;
    busy.nand_erase(good_len / dev.erase);
    save_meta(dev);
    record(dev, Op::erase, off, len, error, error ? 0 : len);
    return -error;
}

int dev_bad_block_query(Device &dev, int64_t off)
{
    const vdflash::Busy busy(caller_pid());
    int error = 0;
    if (!gState.powered)
        error = EIO;
    else if (dev.query_error)
        error = dev.query_error;
    else if (off < 0 || static_cast<uint64_t>(off) >= dev.size)
        error = EINVAL;
    const uint64_t uoff = static_cast<uint64_t>(off);
    if (error) {
        record(dev, Op::bad_block_query, uoff, 0, error);
        return -error;
    }
    const int answer = dev.bad.count(static_cast<uint32_t>(uoff / dev.erase)) ? 1 : 0;
    record(dev, Op::bad_block_query, uoff, 0, 0, static_cast<uint64_t>(answer));
    return answer;
}

// The driver erases the block before it writes the bad-block marker; marking
// a block that is bad already changes nothing.
int dev_mark_bad(Device &dev, int64_t off)
{
    const vdflash::Busy busy(caller_pid());
    const uint64_t uoff = static_cast<uint64_t>(off);
    int error = 0;
    if (!gState.powered)
        error = EIO;
    else if (off < 0 || uoff >= dev.size)
        error = EINVAL;
    else if (Failure failure; take_failure(dev, Fault::mark_bad, failure))
        error = failure.error;
    if (error) {
        record(dev, Op::mark_bad, uoff, 0, error);
        return -error;
    }
    const uint64_t block = uoff / dev.erase;
    if (dev.bad.count(static_cast<uint32_t>(block))) {
        record(dev, Op::mark_bad, uoff, 0, 0);
        return 0;
    }
    const Stop stop = next_stop();
    if (stop == Stop::crash)
        return crash(dev, Op::mark_bad, uoff, 0);
    if (stop == Stop::cut) {
        leave_undefined(dev, block);
        save_meta(dev);
        record(dev, Op::mark_bad, uoff, 0, EIO, 0, stop);
        power_cut();
        return -EIO;
    }
    // the driver goes on to mark the block whatever its erase did
    if (Failure worn; !worn_in(dev, Fault::erase, block * dev.erase, dev.erase, worn))
        erase_range(dev, block * dev.erase, dev.erase);
    else if (worn.partly)
        leave_undefined(dev, block);
    dev.bad.insert(static_cast<uint32_t>(block));
    save_meta(dev);
    record(dev, Op::mark_bad, uoff, 0, 0, 1);
    return 0;
}

int dev_ecc_stats(Device &dev, mtd_ecc_stats &stats)
{
    const vdflash::Busy busy(caller_pid());
    const int error = gState.powered ? dev.stats_error : EIO;
    if (!error)
        stats = {dev.ecc_counts.corrected, dev.ecc_counts.failed, static_cast<uint32_t>(dev.bad.size()), 0};
    record(dev, Op::ecc_stats, 0, 0, error);
    return -error;
}

// As the NAND driver fills it: a writeable SLC NAND with 1/32 of a page as OOB.
int dev_info(Device &dev, mtd_info_user &info)
{
    const vdflash::Busy busy(caller_pid());
    const int error = gState.powered ? 0 : EIO;
    if (!error)
        info = {MTD_NANDFLASH, MTD_CAP_NANDFLASH, static_cast<uint32_t>(dev.size), dev.erase, dev.page, dev.page / 32, 0};
    record(dev, Op::info, 0, 0, error);
    return -error;
}

int dev_sync(Device &dev)
{
    vdflash::Busy busy(caller_pid());
    int error = 0;
    if (!gState.powered)
        error = EIO;
    else if (Failure failure; take_failure(dev, Fault::sync, failure))
        error = failure.error;
    if (!error && !dev.nand)
        busy.emmc_sync();
    record(dev, Op::sync, 0, 0, error);
    return -error;
}

// ---------------------------------------------------------------- control commands

std::vector<std::string> split(std::string_view line)
{
    std::vector<std::string> words;
    std::istringstream in{std::string(line)};
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

Device *find_device(const std::string &id)
{
    auto it = gState.devices.find(id);
    return it == gState.devices.end() ? nullptr : it->second.get();
}

int fault_kind(const std::string &op)
{
    for (int kind = 0; kind < kFaultKinds; ++kind)
        if (op == kFaultNames[kind])
            return kind;
    return -1;
}

bool parse_count(const std::string &text, uint64_t &count)
{
    if (text == "always") {
        count = kAlways;
        return true;
    }
    return parse_u64(text, count) && count < kAlways;
}

std::string describe(const Device &dev)
{
    std::ostringstream out;
    out << dev.id << ' ' << (dev.nand ? "nand" : "emmc") << ' ' << dev.size << ' ' << dev.erase << ' ' << dev.page << ' '
        << model_name(dev.model) << ' ' << dev.query_error << "\n";
    return out.str();
}

std::string format_record(const Record &r)
{
    std::ostringstream out;
    out << r.device << ' ' << kOpNames[static_cast<int>(r.op)] << ' ' << r.offset << ' ' << r.length << ' ' << r.error
        << ' ' << r.pid << ' ' << r.done << ' ' << (r.cut ? 1 : 0) << ' ' << (r.crash ? 1 : 0) << "\n";
    return out.str();
}

std::string add_device(const std::vector<std::string> &w)
{
    // add ID nand SIZE ERASE PAGE | add ID emmc SIZE
    if (w.size() < 4 || find_device(w[1]) || w[1] == kControlName || w[1] == kSysfsDir.substr(1) ||
        w[1].find('/') != std::string::npos)
        return "error bad add or device exists\n";
    auto dev = std::make_unique<Device>();
    dev->id = w[1];
    dev->nand = w[2] == "nand";
    uint64_t erase = 0, page = 0;
    if (!parse_u64(w[3], dev->size))
        return "error bad size\n";
    if (dev->nand) {
        if (w.size() != 6 || !parse_u64(w[4], erase) || !parse_u64(w[5], page) || page == 0 || erase == 0 ||
            erase % page || dev->size % erase || erase > UINT32_MAX)
            return "error bad nand geometry\n";
        dev->erase = static_cast<uint32_t>(erase);
        dev->page = static_cast<uint32_t>(page);
    } else if (w[2] == "emmc") {
        dev->page = kSector;
    } else {
        return "error unknown kind\n";
    }
    if (!open_backing(*dev, true))
        return std::string("error backing file: ") + std::strerror(errno) + "\n";
    save_meta(*dev);
    gState.devices[dev->id] = std::move(dev);
    return "ok\n";
}

std::string device_command(const std::vector<std::string> &w, Device &dev)
{
    const std::string &cmd = w[0];
    uint64_t a = 0, b = 0;
    if (cmd == "info")
        return "ok\n" + describe(dev);
    if (cmd == "bad" && w.size() == 4 && parse_u64(w[2], a) && dev.nand && a < dev.size / dev.erase) {
        if (w[3] == "0")
            dev.bad.erase(static_cast<uint32_t>(a));
        else
            dev.bad.insert(static_cast<uint32_t>(a));
        save_meta(dev);
        return "ok\n";
    }
    const bool partly = w.back() == "partly";
    if (cmd == "fail" && w.size() == 5u + partly && fault_kind(w[2]) >= 0 && parse_count(w[3], a) &&
        parse_u64(w[4], b) && (!partly || w[2] == "erase" || w[2] == "write")) {
        const int kind = fault_kind(w[2]);
        dev.faults.fail_count[kind] = static_cast<unsigned>(a);
        dev.faults.fail_error[kind] = static_cast<int>(b);
        dev.faults.fail_partly[kind] = partly;
        return "ok\n";
    }
    if (cmd == "worn" && w.size() == 4u + partly && parse_u64(w[2], a) && dev.nand && a < dev.size / dev.erase &&
        (w[3] == "erase" || w[3] == "write")) {
        dev.faults.worn[{static_cast<uint32_t>(a), static_cast<Fault>(fault_kind(w[3]))}] = partly;
        return "ok\n";
    }
    if (cmd == "short" && w.size() == 4 && parse_u64(w[3], a) && (w[2] == "read" || w[2] == "write")) {
        (w[2] == "read" ? dev.faults.short_read : dev.faults.short_write) = static_cast<int64_t>(a);
        return "ok\n";
    }
    if (cmd == "flip" && w.size() == 4 && parse_u64(w[2], a) && parse_u64(w[3], b) && b <= 0xFF) {
        dev.faults.flip_byte = static_cast<int64_t>(a);
        dev.faults.flip_mask = static_cast<uint8_t>(b);
        return "ok\n";
    }
    // the stored byte changes in place, unseen: no ECC mark, no count, no error
    if (cmd == "rot" && w.size() == 4 && parse_u64(w[2], a) && parse_u64(w[3], b) && b <= 0xFF && a < dev.size) {
        uint8_t byte = 0;
        if (!pread_all(dev, &byte, 1, a))
            return "error backing file\n";
        byte = static_cast<uint8_t>(byte ^ b);
        if (!pwrite_all(dev, &byte, 1, a))
            return "error backing file\n";
        return "ok\n";
    }
    if (cmd == "query" && w.size() == 3 && parse_u64(w[2], a)) {
        dev.query_error = static_cast<int>(a);
        save_meta(dev);
        return "ok\n";
    }
    if (cmd == "nostats" && w.size() == 3 && parse_u64(w[2], a) && dev.nand) {
        dev.stats_error = static_cast<int>(a);
        save_meta(dev);
        return "ok\n";
    }
    if (cmd == "stats" && dev.nand)
        return "ok\n" + std::to_string(dev.ecc_counts.corrected) + " " + std::to_string(dev.ecc_counts.failed) + " " +
               std::to_string(dev.bad.size()) + "\n";
    if (cmd == "correct" && w.size() == 3 && parse_u64(w[2], a) && a <= UINT32_MAX && dev.nand) {
        dev.faults.corrected_bits = static_cast<unsigned>(a);
        return "ok\n";
    }
    if (cmd == "uncorrectable" && w.size() == 3 && parse_u64(w[2], a) && dev.nand && a < dev.size) {
        dev.ecc_pages.insert(a / dev.page);
        save_meta(dev);
        return "ok\n";
    }
    if (cmd == "reprogram" && w.size() == 3 && dev.nand && (w[2] == "kernel" || w[2] == "kinder-and")) {
        dev.kinder_reprogram = w[2] == "kinder-and";
        save_meta(dev);
        return "ok\n";
    }
    if (cmd == "model" && w.size() == 3 && dev.nand && parse_model(w[2], dev.model)) {
        save_meta(dev);
        return "ok\n";
    }
    if (cmd == "clear") {
        dev.faults = Faults{};
        dev.bad_countdown = 0;
        return "ok\n";
    }
    if (cmd == "ecc") {
        std::string out = "ok\n";
        for (uint64_t p : dev.ecc_pages)
            out += std::to_string(p * dev.page) + "\n";
        return out;
    }
    if (cmd == "bad-at" && w.size() == 3 && parse_u64(w[2], a) && dev.nand) {
        dev.bad_countdown = static_cast<unsigned>(a);
        return "ok\n";
    }
    if (cmd == "badlist") {
        std::string out = "ok\n";
        for (uint32_t block : dev.bad)
            out += std::to_string(block) + "\n";
        return out;
    }
    if (cmd == "erase-all") {
        if (dev.nand) {
            if (!erase_range(dev, 0, dev.size))
                return "error erase failed\n";
        } else {
            std::vector<uint8_t> zero(dev.size, 0);
            if (!pwrite_all(dev, zero.data(), zero.size(), 0))
                return "error erase failed\n";
        }
        save_meta(dev);
        return "ok\n";
    }
    return "error bad arguments for " + cmd + "\n";
}

std::string run_command(std::string_view line)
{
    const std::vector<std::string> w = split(line);
    if (w.empty())
        return "error empty command\n";
    const std::string &cmd = w[0];
    uint64_t a = 0;
    if (cmd == "add")
        return add_device(w);
    if (cmd == "list") {
        std::string out = "ok\n";
        for (auto &[id, dev] : gState.devices)
            out += describe(*dev);
        return out;
    }
    if (cmd == "cut" && (w.size() == 2 || w.size() == 3) && parse_u64(w[1], a) && a > 0) {
        gState.cut_countdown = static_cast<unsigned>(a);
        gState.cut_keep = w.size() == 3 ? std::atoi(w[2].c_str()) : -1;
        return "ok\n";
    }
    if (cmd == "crash" && w.size() == 2 && parse_u64(w[1], a) && a > 0) {
        gState.crash_countdown = static_cast<unsigned>(a);
        return "ok\n";
    }
    if (cmd == "cancel-cut") {
        gState.cut_countdown = 0;
        gState.crash_countdown = 0;
        return "ok\n";
    }
    if (cmd == "power" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
        gState.powered = w[1] == "on";
        return "ok\n";
    }
    if (cmd == "status") {
        return "ok\npower " + std::string(gState.powered ? "on" : "off") + "\ncut " +
               std::to_string(gState.cut_countdown) + "\ncrash " + std::to_string(gState.crash_countdown) +
               "\nmutating " + std::to_string(gState.mutating) + "\n";
    }
    if (cmd == "ops") {
        std::string out = "ok\n";
        for (const Record &r : gState.log)
            if (w.size() < 2 || r.device == w[1])
                out += format_record(r);
        return out;
    }
    if (cmd == "clear-ops") {
        gState.log.clear();
        return "ok\n";
    }
    if (cmd == "timing")
        return vdflash::timing_command(w);
    if (cmd == "quit") {
        gState.quit = true; // once the reply has been read and the file closed
        return "ok\n";
    }
    if (w.size() >= 2) {
        if (Device *dev = find_device(w[1]))
            return device_command(w, *dev);
        return "error no device " + w[1] + "\n";
    }
    return "error unknown command " + cmd + "\n";
}

// ---------------------------------------------------------------- FUSE operations

bool is_control(const char *path) { return std::strcmp(path + 1, kControlName) == 0; }

Device *path_device(const char *path) { return path[0] == '/' ? find_device(path + 1) : nullptr; }

// The sysfs attributes of a NAND device that change as it serves requests,
// or that the driver derives from its geometry, at "/sysfs/<id>/<name>" (the
// world links /sys/class/mtd/<id>/<name> there).
std::string attribute_text(const Device &dev, std::string_view name)
{
    const std::map<std::string_view, uint64_t> values = {
        {"bad_blocks", dev.bad.size()},
        {"corrected_bits", dev.ecc_counts.corrected},
        {"ecc_failures", dev.ecc_counts.failed},
        {"oobsize", dev.page / 32},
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
    const Device *dev = find_device(std::string(path.substr(1, slash == std::string_view::npos ? slash : slash - 1)));
    if (!dev || !dev->nand)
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
        st->st_mode = S_IFREG | 0600;
        st->st_size = static_cast<off_t>(dev->size);
        st->st_blksize = dev->nand ? dev->erase : kSector;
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

int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *, fuse_readdir_flags)
{
    if (std::strcmp(path, "/") != 0)
        return -ENOTDIR;
    fill(buf, ".", nullptr, 0, FUSE_FILL_DIR_PLUS);
    fill(buf, "..", nullptr, 0, FUSE_FILL_DIR_PLUS);
    fill(buf, kControlName, nullptr, 0, FUSE_FILL_DIR_PLUS);
    for (auto &[id, dev] : gState.devices)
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
    if (Device *dev = path_device(path))
        return dev_read(*dev, buf, size, offset);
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
    return dev ? dev_write(*dev, buf, size, offset) : -ENOENT;
}

template <typename T>
T request_arg(const void *data)
{
    T value{};
    std::memcpy(&value, data, sizeof value);
    return value;
}

template <typename T>
int reply_arg(void *data, int rc, const T &value)
{
    if (rc == 0)
        std::memcpy(data, &value, sizeof value);
    return rc;
}

// A request the driver does not know (MEMLOCK, MEMUNLOCK): it still travels
// to the daemon, as every request that the model credits.
int not_a_request(const Device &dev, unsigned int cmd)
{
    const vdflash::Busy busy(caller_pid());
    record(dev, Op::ioctl, cmd, 0, ENOTTY);
    return -ENOTTY;
}

int refuse(const Device &dev, Op op, uint64_t offset, uint64_t length)
{
    const vdflash::Busy busy(caller_pid());
    record(dev, op, offset, length, EPERM);
    return -EPERM;
}

// The MTD requests the store and flash tools make. Like the driver, only
// requests that change nothing are served on a descriptor opened read-only.
int nand_ioctl(Device &dev, unsigned int cmd, bool writable, void *data)
{
    switch (cmd) {
    case MEMGETINFO: {
        mtd_info_user info{};
        return reply_arg(data, dev_info(dev, info), info);
    }
    case ECCGETSTATS: {
        mtd_ecc_stats stats{};
        return reply_arg(data, dev_ecc_stats(dev, stats), stats);
    }
    case MEMGETBADBLOCK:
        return dev_bad_block_query(dev, request_arg<int64_t>(data));
    case MEMERASE: {
        const auto req = request_arg<erase_info_user>(data);
        return writable ? dev_erase(dev, req) : refuse(dev, Op::erase, req.start, req.length);
    }
    case MEMSETBADBLOCK: {
        const auto off = request_arg<int64_t>(data);
        return writable ? dev_mark_bad(dev, off) : refuse(dev, Op::mark_bad, static_cast<uint64_t>(off), 0);
    }
    default:
        if (!writable)
            return refuse(dev, Op::ioctl, cmd, 0);
    }
    return not_a_request(dev, cmd);
}

int fs_ioctl(const char *path, unsigned int cmd, void *, fuse_file_info *fi, unsigned int, void *data)
{
    Device *dev = path_device(path);
    if (!dev)
        return -ENOTTY;
    if (dev->nand)
        return nand_ioctl(*dev, cmd, (fi->fh & O_ACCMODE) != O_RDONLY, data);
    return not_a_request(*dev, cmd);
}

// The MTD character device has no fsync: the VFS answers EINVAL for it.
int fs_fsync(const char *path, int, fuse_file_info *)
{
    Device *dev = path_device(path);
    if (dev && dev->nand) {
        record(*dev, Op::sync, 0, 0, EINVAL);
        return -EINVAL;
    }
    return dev ? dev_sync(*dev) : 0;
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
