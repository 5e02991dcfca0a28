// The flash device model: what a raw NAND partition behind the kernel's MTD
// character device, or an eMMC partition behind a block device, does with
// each request where the store can tell. Programming clears bits only (the
// AND of old and new), a page's ECC steps carry codes that a second program
// with other bytes breaks, an interrupted erase or program leaves undefined
// bits and pages that ECC cannot correct, blocks go bad and are marked,
// blocks wear out after an erase budget, the ECC statistics count what reads
// found, and the power can be cut inside the n-th request that changes the
// flash. vdflashd serves this model over FUSE; fuzz targets and tests link it
// in-process (see model_route.h for the store's system calls).
//
// Usage, in-process:
//
//   flashmodel::Flash flash;
//   flashmodel::Device &nand = *flash.add("mtd0", {flashmodel::Kind::nand, 1 << 20, 128 << 10, 2048});
//   std::vector<uint8_t> page(2048, 0);
//   flashmodel::Answer a = flash.erase(nand, 0, 128 << 10);    // a.rc 0, or -errno
//   a = flash.write(nand, page.data(), page.size(), 0);          // a.rc bytes written, or -errno
//   a = flash.read(nand, page.data(), page.size(), 0);           // a.rc bytes read, or -errno
//   flash.command("cut 3");                                      // the control language, as vdflashd's
//   std::string bytes = nand.contents();                         // the medium as it is now
//
// Every request returns an Answer: rc as a system call's result (negative
// errno on failure), whether the power went off inside it or its caller was to
// die before it (stop), and the work the flash did (for a timing model). A
// Flash is not thread-safe: one caller at a time, as vdflashd's one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct mtd_ecc_stats;
struct mtd_info_user;

namespace flashmodel {

enum class Kind { nand, emmc };

struct Geometry {
    Kind kind = Kind::nand;
    uint64_t size = 0;
    uint32_t erase = 0; // NAND: erase block, a multiple of page (the control language's "add" wants size a multiple of it)
    uint32_t page = 0;  // NAND: write size (1 for NOR-type devices); eMMC: ignored (512)
};

// Where a device's bytes live: memory (the default) or a backing file.
class Storage {
public:
    virtual ~Storage() = default;
    virtual bool read(uint64_t offset, uint8_t *bytes, uint64_t length) = 0;
    virtual bool write(uint64_t offset, const uint8_t *bytes, uint64_t length) = 0;
    // Sets the range to `fill` (0xFF: what an erase leaves).
    virtual bool fill(uint64_t offset, uint64_t length, uint8_t fill);
};

// Bytes in memory, one erase unit allocated at its first write: a device of
// gigabytes that a fuzz input touches in two blocks costs two blocks.
std::unique_ptr<Storage> memory_storage(uint64_t size, uint8_t fill, uint32_t unit);

// What the ECC makes of a page it cannot correct.
enum class EccModel {
    kernel,         // the read returns the bytes with a full count, counted in `failed`
    kinder_ebadmsg, // the read fails with EBADMSG
    raw,            // no ECC: no page is ever marked
};
const char *ecc_model_name(EccModel model);
bool parse_ecc_model(const std::string &name, EccModel &model);

enum class Op { read, write, erase, bad_block_query, sync, ioctl, mark_bad, ecc_stats, info };
const char *op_name(Op op);

// The operations that `fail` can make fail.
enum class Fault { read, write, erase, sync, mark_bad, count };

enum class Stop {
    none,
    cut,   // the power went off inside this request: every later one fails with EIO
    crash, // the caller was to die before its request reached the flash
};

// The flash's work in one request, for a timing model.
struct Work {
    uint64_t pages_read = 0, pages_programmed = 0, blocks_erased = 0;
    bool emmc_write = false, emmc_sync = false;
};

struct Answer {
    int64_t rc = 0; // >= 0: bytes moved or the request's answer; < 0: -errno
    Stop stop = Stop::none;
    Work work;
};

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

// A device's lasting state besides its bytes (what vdflashd keeps in its
// sidecar file), and the faults armed on it (which do not last).
struct Device {
    std::string id;
    Geometry geometry;
    EccModel ecc = EccModel::kernel;
    bool kinder_reprogram = false; // programming a step again leaves the AND with ECC intact
    int query_error = 0;           // MEMGETBADBLOCK fails with this when not 0
    int stats_error = 0;           // ECCGETSTATS fails with this when not 0 (an old driver)
    std::set<uint32_t> bad;        // erase blocks
    std::set<uint64_t> ecc_pages;  // pages that ECC cannot correct
    // Erases a block takes before it wears out (0: no limit). After the last
    // one its pages read with bit flips that ECC corrects; the next erase
    // fails and leaves the block undefined, and from then on its programs fail.
    uint32_t erase_budget = 0;
    std::map<uint32_t, uint32_t> erases; // erases each block has taken
    std::unique_ptr<Storage> storage;

    struct Faults {
        unsigned fail_count[static_cast<int>(Fault::count)] = {};
        int fail_error[static_cast<int>(Fault::count)] = {};
        bool fail_partly[static_cast<int>(Fault::count)] = {};
        std::map<std::pair<uint32_t, Fault>, bool> worn; // (block, erase or write) -> partly done
        int64_t short_read = -1, short_write = -1;
        int64_t flip_byte = -1;
        uint8_t flip_mask = 0;
        unsigned corrected_bits = 0; // bit flips the next read finds and ECC corrects
        unsigned bad_countdown = 0;  // erases and writes until a block goes bad
    } faults;
    uint32_t ecc_corrected = 0, ecc_failed = 0; // since the model started, as the kernel's since boot

    bool nand() const { return geometry.kind == Kind::nand; }
    // A write unit under the smallest NAND page: a NOR-type device, which
    // keeps no bad-block table (every block is good).
    bool nor() const { return nand() && geometry.page < 512; }
    uint32_t unit() const { return nand() ? geometry.page : 512; }
    // What a NAND write must be aligned to: large pages take four programs each.
    uint32_t subpage() const { return geometry.page >= 2048 ? geometry.page / 4 : geometry.page; }
    uint64_t blocks() const { return nand() ? geometry.size / geometry.erase : 0; }
    // Erases the block has taken (failed ones too, once its budget is spent).
    uint32_t erases_of(uint32_t block) const;
    // A block whose erase failed for wear: its programs fail too.
    bool worn_out(uint32_t block) const { return erase_budget && erases_of(block) > erase_budget; }
    // The whole medium as it is now.
    std::string contents() const;
};

class Flash {
public:
    // A new device (erased: NAND all 0xFF, eMMC all zero) in `storage`, or in
    // memory; nothing when the id is taken or the geometry is not one flash has.
    Device *add(const std::string &id, const Geometry &geometry, std::unique_ptr<Storage> storage = nullptr);
    // A device as it was (bytes in `storage`, state in `device`), e.g. reloaded.
    Device *adopt(std::unique_ptr<Device> device);
    Device *find(const std::string &id);
    const std::map<std::string, std::unique_ptr<Device>> &devices() const { return devices_; }
    void remove_all();

    // The requests, as the drivers answer them; `caller` is the process id
    // put in the log (and killed by vdflashd on a cut or a crash).
    Answer read(Device &dev, uint8_t *buf, uint64_t size, uint64_t offset, int caller = 0);
    Answer write(Device &dev, const uint8_t *buf, uint64_t size, uint64_t offset, int caller = 0);
    Answer erase(Device &dev, uint64_t start, uint64_t length, int caller = 0);
    Answer query_bad(Device &dev, int64_t offset, int caller = 0);
    Answer mark_bad(Device &dev, int64_t offset, int caller = 0);
    Answer ecc_stats(Device &dev, mtd_ecc_stats &stats, int caller = 0);
    Answer info(Device &dev, mtd_info_user &info, int caller = 0);
    Answer sync(Device &dev, int caller = 0);
    // An MTD ioctl: MEMGETINFO, ECCGETSTATS, MEMGETBADBLOCK, MEMERASE,
    // MEMSETBADBLOCK on a NAND device (arg as the kernel takes it), ENOTTY
    // for anything else; on a descriptor opened read-only only the requests
    // that change nothing are served.
    Answer ioctl(Device &dev, unsigned long request, void *arg, bool writable, int caller = 0);
    // fsync on the device: EINVAL on an MTD character device, a sync on eMMC.
    Answer fsync(Device &dev, int caller = 0);

    // One line of the control language (vdflashd's "control" file): devices
    // ("add ID nand SIZE ERASE PAGE", "add ID emmc SIZE", "list"), faults,
    // power, cuts, wear and the operation log. Returns "ok\n..." or "error ...\n".
    std::string command(std::string_view line);

    bool powered() const { return powered_; }
    uint64_t mutating() const { return mutating_; }
    const std::vector<Record> &log() const { return log_; }

    // Called after a device's lasting state changed (vdflashd saves it).
    std::function<void(const Device &)> on_state_change;
    // Makes the storage of a device that "add" creates (vdflashd: a backing
    // file); unset, it lives in memory. Nothing on failure, errno set.
    std::function<std::unique_ptr<Storage>(const std::string &id, const Geometry &)> make_storage;

private:
    std::map<std::string, std::unique_ptr<Device>> devices_;
    bool powered_ = true;
    unsigned cut_countdown_ = 0; // 0: no cut armed
    int cut_keep_ = -1;
    unsigned crash_countdown_ = 0;
    uint64_t mutating_ = 0;
    std::vector<Record> log_;

    friend struct Requests;
};

} // namespace flashmodel
