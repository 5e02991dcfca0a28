// The emulated device world as a test sees it: the scenario (partition list,
// MTD attributes, command line, flash devices, physical memory), the flash
// devices' backing content, fault injection, power and the operation log.
//
// Every function here works only inside a world started by vdworld; a failure
// (the daemon unreachable, a file that cannot be written) aborts the program
// with a message, since a test cannot go on without its scenario.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vdtest {

// Only the world's /proc (a tmpfs) can hold this file.
inline constexpr const char kWorldMarker[] = "/proc/vdworld/marker";
bool in_world();

// ---------------------------------------------------------------- kernel files

// Replaces /proc/mtd (the world starts with only the kernel's header line
// "dev:    size   erasesize  name").
void write_proc_mtd(std::string_view text);
// Appends text as is (give the trailing newline yourself).
void append_proc_mtd(std::string_view text);
std::string read_proc_mtd();
// Replaces /proc/cmdline (the world starts with a line without res_vd_addr=).
void write_cmdline(std::string_view text);
// Writes a file under /sys/class, e.g. write_sysfs("mtd/mtd0/size", "1048576\n");
// creates the directories on the way.
void write_sysfs(std::string_view path, std::string_view text);
void remove_sysfs(std::string_view path);

// ---------------------------------------------------------------- devices

enum class Kind { nand, emmc };

// What reading a page back gives when ECC cannot correct it (NAND only): the
// page an interrupted program left, every page of the block an interrupted
// erase left (random bits, page 0 included), a page marked uncorrectable.
enum class CutModel {
    kernel,         // the default, as Linux's MTD character device answers: the
                    // bytes as they are with a full count, and ECCGETSTATS
                    // counts the page in `failed`
    kinder_ebadmsg, // kinder than the kernel: the read fails with EBADMSG
                    // (and counts in `failed`) until the block is erased
    raw,            // no ECC: no page is marked, nothing is counted, a partly
                    // programmed page simply holds a mix of old and new bits
};

// Programming an ECC step of a page (256 bytes) again with other bytes
// leaves the AND of both (NAND only). kernel, the default: ECC then fails on
// that page, as the driver reports it (counted in `failed`, read as the
// CutModel says); kinder_and: ECC does not notice, kinder than the kernel.
enum class Reprogram { kernel, kinder_and };

enum class Op {
    read,
    write,
    erase,           // MEMERASE
    bad_block_query, // MEMGETBADBLOCK
    sync,            // fsync / fdatasync
    ioctl,           // any other request (answered ENOTTY, or EPERM on a read-only descriptor)
    mark_bad,        // MEMSETBADBLOCK
    ecc_stats,       // ECCGETSTATS
    info,            // MEMGETINFO
};
const char *op_name(Op op);

// One operation the flash daemon served, in the order served.
struct OpRecord {
    std::string device; // "mtd0", "mmcblk0p5"
    Op op;
    uint64_t offset; // bytes; a bad-block query: the offset asked about; ioctl: the request
    uint64_t length; // bytes asked for (erase: the erase length; query, sync: 0)
    int error;       // 0, or the errno the operation failed with
    int pid;         // the issuing process (as the world numbers it)
    uint64_t done;   // bytes moved (read/write), or the query's answer (0/1)
    bool cut;        // the power was cut during this operation
    bool crash;      // its process was killed before it reached the flash (crash_at)
};

// A fail_next count that never runs out.
inline constexpr unsigned kAlways = ~0u;

// What a failed erase or write leaves behind.
enum class Leaves {
    nothing, // the flash is as it was
    partly,  // NAND: a failed erase leaves its block undefined as an interrupted
             // one does (random bits, every page beyond what ECC corrects), a
             // failed program leaves its page half programmed (ECC fails on it)
             // after the pages before it; eMMC: the first half of the sectors written
};

// What ECCGETSTATS answers: counted since the flash daemon started (as the
// kernel counts since boot), and the bad blocks now.
struct EccStats {
    uint32_t corrected = 0; // bit flips that ECC corrected
    uint32_t failed = 0;    // page reads that ECC could not correct
    uint32_t badblocks = 0;
};

struct NandGeometry {
    uint64_t size = 1u << 20;
    uint32_t erase_size = 128u << 10;
    uint32_t page_size = 2048;
};

// A flash device of the world. A plain value: copies name the same device.
struct Device {
    std::string id;        // the device's name in /dev: "mtd0", "mmcblk0p3"
    std::string partition; // NAND: the name listed in /proc/mtd; eMMC: its name in the partition table, or ""
    Kind kind = Kind::nand;
    uint64_t size = 0;
    uint32_t erase_size = 0; // eMMC: 0
    uint32_t page_size = 0;  // eMMC: 512 (its sector)
    std::string node;        // its node where not /dev/<id> (Android's /dev/block/<id>)

    std::string path() const { return node.empty() ? "/dev/" + id : node; }
    uint32_t blocks() const { return erase_size ? static_cast<uint32_t>(size / erase_size) : 0; }

    // Backing content, bypassing every rule, counter, fault and the power
    // state (factory programming and inspection). write_raw stores the bytes
    // as given (no bit-clearing) and leaves ECC marks alone.
    std::vector<uint8_t> read_raw(uint64_t offset, std::size_t length) const;
    std::vector<uint8_t> contents() const;
    void write_raw(uint64_t offset, const void *data, std::size_t length) const;
    void write_raw(uint64_t offset, const std::vector<uint8_t> &bytes) const;
    // NAND: every byte 0xFF and no ECC marks; eMMC: every byte 0.
    void erase_all() const;
    // A made partition image as a factory programmer writes it, raw: on NAND
    // erase block by erase block, each into the next good block from the
    // start, its last page padded with 0xFF; on eMMC at 0. False, with
    // nothing written, where it does not fit beside the bad blocks.
    bool program_image(const void *data, std::size_t length) const;

    // ---- faults (armed in the daemon; each applies to this device only)
    // Marks erase block `block` bad now (a grown bad block) or good again. A bad
    // block answers 1 to MEMGETBADBLOCK; erases and writes in it fail with EIO;
    // reads still return its content.
    void mark_bad(uint32_t block, bool bad = true) const;
    std::vector<uint32_t> bad_blocks() const;
    // The block that this device's n-th erase or write from now starts in goes
    // bad as that request arrives (NAND): the request fails with EIO and
    // changes nothing, and the block answers 1 to MEMGETBADBLOCK from then on.
    void bad_at(unsigned n) const;
    // The next `count` operations of kind op (read, write, erase, sync,
    // mark_bad) fail with err; kAlways: every one from now. A failed erase or
    // write leaves what `leaves` says (the others change nothing).
    void fail_next(Op op, unsigned count, int err, Leaves leaves = Leaves::nothing) const;
    // Erase block `block` is worn (NAND): every erase (op erase) or program
    // (op write) in it fails with EIO and leaves what `leaves` says, while
    // MEMGETBADBLOCK still answers 0, as the driver does. Call once for each op.
    void wear_out(uint32_t block, Op op, Leaves leaves = Leaves::nothing) const;
    // Every erase block of this device (NAND) takes `erases` erases (0: no
    // limit); after them its pages read with bit flips that ECC corrects, the
    // next erase fails (the block left undefined) and then every program in it.
    void set_erase_budget(uint32_t erases) const;
    // Erases each block has taken since it got a budget (blocks never erased: none).
    std::map<uint32_t, uint32_t> erase_counts() const;
    // The next read or write moves only `bytes` bytes (a write programs only
    // those). The kernel never shortens a NAND write: a fault beyond a board's.
    void short_next(Op op, std::size_t bytes) const;
    // The next read returns its byte `byte` (counted from the read's start)
    // XOR mask: a flip that ECC misses, counted nowhere.
    void flip_next_read(std::size_t byte, uint8_t mask) const;
    // The stored byte at `offset` becomes itself XOR mask, at once and for
    // good: silent corruption, with no error and no ECC mark or count.
    void rot(uint64_t offset, uint8_t mask) const;
    // The next read finds `bits` bit flips that ECC corrects (NAND): the bytes
    // come back intact and EccStats::corrected rises by `bits`.
    void correct_next_read(unsigned bits) const;
    // The page holding `offset` can no longer be corrected by ECC (NAND), until erased.
    void mark_uncorrectable(uint64_t offset) const;
    EccStats ecc_stats() const;
    // ECCGETSTATS answers (err 0) or fails with err (ENOTTY: a driver without it).
    void set_ecc_stats_error(int err) const;
    // MEMGETBADBLOCK answers normally (err 0) or fails with err (e.g. EOPNOTSUPP).
    void set_bad_block_query(int err) const;
    void set_cut_model(CutModel model) const;
    void set_reprogram(Reprogram answer) const;
    // Disarms this device's pending faults, bad_at and worn blocks included
    // (not bad blocks, not ECC marks).
    void clear_faults() const;
    // Offsets of the pages that ECC cannot correct.
    std::vector<uint64_t> ecc_failed_pages() const;

    // This device's part of the operation log.
    std::vector<OpRecord> ops() const;
    std::size_t count(Op op) const;

    // Removes /dev/<id> (the device stays listed and keeps its content).
    void remove_node() const;
};

// Ends the case at once as skipped, saying why: exit status 77, which a cross
// build's tests take as skipped. Only for what a processor emulator cannot do.
[[noreturn]] void skip_case(const std::string &why);
// Under a processor emulator that passes no MTD request to the kernel
// (qemu-user), skips the case; elsewhere does nothing. add_nand() calls it first.
void skip_without_mtd_requests();

// Adds MTD device mtd<index> (index -1: the next free one) for partition
// `name`: /dev/mtdN served by the flash emulator (erased: all 0xFF), its
// /sys/class/mtd/mtdN/{size,erasesize,writesize,name,type} as plain files,
// {ecc_failures,corrected_bits,bad_blocks,subpagesize,oobsize} as the
// daemon serves them, and the line `mtdN: %08x %08x "name"` appended to
// /proc/mtd.
Device add_nand(const std::string &name, NandGeometry geometry = {}, int index = -1);
// /dev/mmcblk0p3 holding exactly these bytes (the device whose text carries
// the partition-number keys).
Device add_emmc_key(std::string_view bytes);
// /dev/mmcblk0p<number> of `size` bytes, all 0.
Device add_emmc(unsigned number, uint64_t size);
// Where a block device's nodes are: /dev/<id> as on Linux, or as on Android
// /dev/block/<id> with the link /dev/block/by-name/<name> to each partition.
enum class Nodes { dev, android };
inline constexpr const char kAndroidBlock[] = "/dev/block/";
inline constexpr const char kAndroidByName[] = "/dev/block/by-name/";
// Partition `number` of the block device `disk` (mmcblk1, sda, vdb), named
// `name` in its partition table: the kernel's name for it (mmcblk1p5, vdb5),
// `size` bytes all 0 served by the flash emulator as an eMMC device, and
// what the kernel shows of it: /sys/class/block/<disk>/ with the partition's
// directory inside (uevent with DEVNAME, DEVTYPE, PARTN and PARTNAME; dev,
// partition, size in sectors, ro), linked as /sys/class/block/<partition>.
Device add_block_partition(const std::string &disk, unsigned number, const std::string &name, uint64_t size,
                           Nodes nodes = Nodes::dev);
// The devices of the world, by /dev name (also those the runner's options made).
std::vector<Device> devices();
Device device(const std::string &id);

// ---------------------------------------------------------------- power and the log

// The power goes off during the n-th erase or write from now, counted over all
// devices (1: the next one; a MEMSETBADBLOCK that reaches the flash counts
// too, as the erase and program it is). `keep` is how many units of that
// operation were completed before the cut (NAND: pages, eMMC: 512-byte
// sectors); -1 means half of them, rounded down. NAND: a write keeps its
// first `keep` pages and half programs the next one; an erase erases the
// blocks before the one the cut falls in and leaves that one undefined;
// a marking leaves its block undefined and unmarked. The process
// that issued it is killed with SIGKILL, and from then on every device
// operation fails with EIO until power_on(). Run the code the cut hits in a
// child (run_in_child, run_entry): the test process would die with it.
// Reserved memory is not touched: mem_scramble() does that part.
void cut_power_at(unsigned n, int keep = -1);
// The process that issues the n-th erase or write from now is killed with
// SIGKILL before that request reaches the flash (a crash of the client alone:
// the power stays on, the request fails with EINTR in the log).
void crash_at(unsigned n);
// Disarms a pending power cut and a pending crash.
void cancel_power_cut();
void power_off();
void power_on();
bool powered();

// The whole operation log in order, over all devices.
std::vector<OpRecord> ops();
void clear_ops();
// Erases, writes and markings served so far (what cut_power_at counts), over all devices.
std::size_t mutating_ops();

// The next erase, write or marking, held inside the flash daemon: its process
// stays inside that request, allocating nothing, until release() or the
// hold's end. A test forks a process at a known point of its commit this way.
class HeldRequest {
public:
    explicit HeldRequest(std::string fifo); // a FIFO made at this path
    ~HeldRequest();
    HeldRequest(const HeldRequest &) = delete;
    HeldRequest &operator=(const HeldRequest &) = delete;
    // Whether the request has arrived and is waiting (never blocks).
    bool reached();
    void release();

private:
    std::string fifo_;
    int fd_ = -1;
};

// Stops the flash daemon and starts a new one on the same backing files;
// pending faults, the log and a power cut are gone, the content, bad blocks
// and ECC marks remain. Device nodes are bound again.
void restart_flash();

// ---------------------------------------------------------------- physical memory

// /dev/mem is a sparse regular file: a physical address is a file offset.
inline constexpr const char kMem[] = "/dev/mem";
void mem_write(uint64_t address, const void *data, std::size_t length);
void mem_write(uint64_t address, const std::vector<uint8_t> &bytes);
std::vector<uint8_t> mem_read(uint64_t address, std::size_t length);
// Random bytes over the area (reserved memory after a power cut).
void mem_scramble(uint64_t address, std::size_t length);
// Makes open("/dev/mem", O_RDWR) fail (EISDIR) for every process, root
// included, until mem_restore(); the content is kept aside and comes back.
void mem_block();
void mem_restore();
// Makes open("/dev/mem", O_RDWR) fail (EROFS) for this process and the
// children it starts from now on, the rest of the world unchanged, as for a
// service user that may write the flash but has no raw access to memory: the
// process moves to a mount namespace of its own, in which /dev/mem is bound
// read-only. For a forked child that has started no thread; false when refused.
bool deny_mem();

} // namespace vdtest
