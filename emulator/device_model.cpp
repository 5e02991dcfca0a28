// The flash device model (device_model.h): the requests, the faults and the
// control language, on devices whose bytes live in a Storage.
#include "device_model.h"

#include <sys/ioctl.h>

#include <mtd/mtd-abi.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>

namespace flashmodel {

namespace {

// Requests run on simulated NAND, NOR-type and eMMC devices, with power cuts, process deaths and
// device faults played in on demand. A request first checks power and arguments; a write, erase or
// bad-block mark then steps the shared cut and crash countdowns and meets the armed faults before
// it touches the stored bytes. It ends with a log record and answers a byte count, a flag or zero,
// or a negative errno. Text commands work on the same Flash and Device state, so a fault must be
// armed before the request it should hit, and after a cut the power must be switched on again.
constexpr uint32_t kSector = 512;
constexpr uint32_t kEccStep = 256; // bytes under one ECC code
constexpr unsigned kAlways = ~0u; // a fail count that never runs out
constexpr int kFaultKinds = static_cast<int>(Fault::count);

// Indexed by the numeric value of Op, so the words must stay in the order of the enumerators; the
// log listing prints them.
constexpr const char *kOpNames[] = {"read", "write",    "erase",    "badblock", "sync",
                                    "ioctl", "markbad", "eccstats", "meminfo"};
// The position of a word here is the index into the fail_count, fail_error and fail_partly arrays,
// and fault_kind casts back from it, so the order must follow Fault.
constexpr const char *kFaultNames[] = {"read", "write", "erase", "sync", "markbad"};
constexpr const char *kEccNames[] = {"kernel", "kinder-ebadmsg", "raw"};

// Accepts a whole word in C notation because the base is 0: "4096", "0x1000" and "010000" all give
// 4096. Trailing characters such as "4k", an empty word and a value beyond 64 bits are refused. On
// failure value may already be overwritten, so callers must look at the result first.
bool parse_u64(std::string_view text, uint64_t &value)
{
    std::string s(text);
    // strtoull takes a minus sign and wraps the number round, so "-1" would come out as the
    // largest 64-bit value.
    if (s.empty() || s[0] == '-')
        return false;
    char *end = nullptr;
    errno = 0;
    value = std::strtoull(s.c_str(), &end, 0);
    return errno == 0 && end && *end == '\0';
}

// Sparse storage: a map from unit number to unit bytes, where an absent unit reads as the fill
// byte. A large erased device therefore takes memory just for the units that were written.
class MemoryStorage final : public Storage {
public:
    MemoryStorage(uint64_t size, uint8_t fill, uint32_t unit) : size_(size), fill_(fill), unit_(unit ? unit : kSector) {}

    bool read(uint64_t offset, uint8_t *bytes, uint64_t length) override
    {
        // Written as a subtraction so that a huge offset plus length cannot wrap round and pass
        // the check.
        if (offset > size_ || length > size_ - offset)
            return false;
        for (uint64_t done = 0; done < length;) {
            // Each pass stops at the next unit border. With 512-byte units, a read of 100 bytes at
            // 500 takes 12 bytes from unit 0 and then 88 from unit 1.
            const uint64_t at = offset + done, n = std::min(length - done, unit_ - at % unit_);
            const auto it = units_.find(at / unit_);
            if (it == units_.end())
                std::memset(bytes + done, fill_, n);
            else
                std::memcpy(bytes + done, it->second.data() + at % unit_, n);
            done += n;
        }
        return true;
    }

    // Whole units that go back to the fill byte cost nothing any more.
    bool fill(uint64_t offset, uint64_t length, uint8_t byte) override
    {
        // Another byte has to be stored, and a range out of bounds has to be refused; the base
        // version does both through write. The qualified name keeps the call from coming back
        // here.
        if (byte != fill_ || offset > size_ || length > size_ - offset)
            return Storage::fill(offset, length, byte);
        // The start rounds up and the end rounds down to whole units. With 512-byte units, offset
        // 100 and length 1000 give first 1 and end 2: unit 1 is dropped, and 412 bytes before it
        // and 76 after it are written below.
        const uint64_t first = (offset + unit_ - 1) / unit_, end = (offset + length) / unit_;
        // The range covers no whole unit, and the edge lengths computed below would wrap round.
        if (first >= end)
            return Storage::fill(offset, length, byte);
        units_.erase(units_.lower_bound(first), units_.lower_bound(end));
        return Storage::fill(offset, first * unit_ - offset, byte) &&
               Storage::fill(end * unit_, offset + length - end * unit_, byte);
    }

    bool write(uint64_t offset, const uint8_t *bytes, uint64_t length) override
    {
        if (offset > size_ || length > size_ - offset)
            return false;
        for (uint64_t done = 0; done < length;) {
            const uint64_t at = offset + done, n = std::min(length - done, unit_ - at % unit_);
            // A new unit must get the fill byte all over before the copy, or the bytes around a
            // small write would no longer read as they did while the unit was absent.
            auto [it, fresh] = units_.try_emplace(at / unit_);
            if (fresh)
                it->second.assign(unit_, fill_);
            std::memcpy(it->second.data() + at % unit_, bytes + done, n);
            done += n;
        }
        return true;
    }

private:
    uint64_t size_;
    uint8_t fill_;
    uint64_t unit_;
    std::map<uint64_t, std::vector<uint8_t>> units_;
};

} // namespace

bool Storage::fill(uint64_t offset, uint64_t length, uint8_t byte)
{
    // One buffer of at most 64 KiB serves the whole range, so filling 150000 bytes takes writes of
    // 65536, 65536 and 18928. A length of zero makes an empty buffer, but then the loop does not
    // run.
    const std::vector<uint8_t> bytes(std::min<uint64_t>(length, 65536), byte);
    for (uint64_t at = offset; at < offset + length; at += bytes.size())
        if (!write(at, bytes.data(), std::min<uint64_t>(bytes.size(), offset + length - at)))
            return false;
    return true;
}

namespace {

// Whether ECC watches the pages: NOR-type devices and the raw model have none.
bool has_ecc(const Device &dev) { return dev.ecc != EccModel::raw && !dev.nor(); }

// Zero means not armed. A countdown of 3 answers false, false, true and then rests at zero, so it
// fires once, on the third call.
bool counted_down(unsigned &countdown) { return countdown != 0 && --countdown == 0; }

bool all_erased(const uint8_t *bytes, uint64_t len)
{
    // An empty range counts as erased.
    return std::all_of(bytes, bytes + len, [](uint8_t b) { return b == 0xFF; });
}

// A step that holds programmed bytes and gets other ones: the bits AND, and
// so does its ECC code with the new one, which then matches neither.
bool reprogrammed(const uint8_t *cur, const uint8_t *data, uint64_t len)
{
    return !all_erased(cur, len) && !all_erased(data, len) && std::memcmp(cur, data, len) != 0;
}

std::vector<std::string> split(std::string_view line)
{
    std::vector<std::string> words;
    std::istringstream in{std::string(line)};
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// Gives the index shared by the fault arrays and the Fault enumerators, or -1 for an unknown word,
// which callers must test before they use it as an index.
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
    // The largest unsigned value is the mark for "always", so a typed number has to stay below it;
    // this also makes the later narrowing to unsigned lossless.
    return parse_u64(text, count) && count < kAlways;
}

bool valid_geometry(const Geometry &g)
{
    // An eMMC needs no page or erase size from the caller, since Flash::add puts in its own.
    if (g.kind == Kind::emmc)
        return true;
    return g.page != 0 && g.erase != 0 && g.erase % g.page == 0;
}

} // namespace

const char *op_name(Op op) { return kOpNames[static_cast<int>(op)]; }

const char *ecc_model_name(EccModel model) { return kEccNames[static_cast<int>(model)]; }

// The model changes just when the name is known, so a caller can pass a live device's field
// directly.
bool parse_ecc_model(const std::string &name, EccModel &model)
{
    for (int i = 0; i < 3; ++i)
        if (name == kEccNames[i]) {
            model = static_cast<EccModel>(i);
            return true;
        }
    return false;
}

std::unique_ptr<Storage> memory_storage(uint64_t size, uint8_t fill, uint32_t unit)
{
    return std::make_unique<MemoryStorage>(size, fill, unit);
}

uint32_t Device::erases_of(uint32_t block) const
{
    // A lookup through find adds no entry, so asking about a block that was never erased leaves
    // the list of worn blocks as it was.
    const auto it = erases.find(block);
    return it == erases.end() ? 0 : it->second;
}

namespace {

// A block that has taken its budget of erases: the next one fails.
bool spent(const Device &dev, uint32_t block) { return dev.erase_budget && dev.erases_of(block) >= dev.erase_budget; }

} // namespace

// An empty string stands for a failed read as well as for a device of size zero.
std::string Device::contents() const
{
    std::string bytes(geometry.size, '\0');
    if (!storage->read(0, reinterpret_cast<uint8_t *>(bytes.data()), bytes.size()))
        bytes.clear();
    return bytes;
}

// The requests' shared steps, with access to the flash's power and log.
struct Requests {
    // Both references last for one request; the object holds no state of its own, which is why its
    // const methods can still change the flash and the device.
    Flash &flash;
    Device &dev;
    int caller;

    // An error of zero means that nothing failed. Callers test that field rather than the result
    // of the method that filled it in.
    struct Failure {
        int error = 0;
        bool partly = false; // the erase or program got part of the way
    };

    void changed() const
    {
        if (flash.on_state_change)
            flash.on_state_change(dev);
    }

    Answer record(Op op, uint64_t offset, uint64_t length, int error, uint64_t done = 0, Stop stop = Stop::none,
                  Work work = {}) const
    {
        // The log keeps the error positive while the answer carries it negated. A read of 4096
        // bytes logs error 0 and done 4096 and answers 4096; a failed one logs EIO and answers
        // -EIO.
        flash.log_.push_back(
            {dev.id, op, offset, length, error, caller, done, stop == Stop::cut, stop == Stop::crash});
        return {error ? -static_cast<int64_t>(error) : static_cast<int64_t>(done), stop, work};
    }

    // Counts a write or an erase that reached the device and tells whether the
    // power goes off during it, or its process dies just before it.
    Stop next_stop() const
    {
        // Counted before the outcome is known, so stopped and failing requests count too. The
        // number also feeds the bytes that leave_undefined makes, so counting at another place
        // would change what a replay leaves behind.
        ++flash.mutating_;
        // Both countdowns step on each counted request, before either result is used. If they run
        // out together the cut wins, and the crash is used up with it.
        const bool crash = counted_down(flash.crash_countdown_);
        if (counted_down(flash.cut_countdown_))
            return Stop::cut;
        return crash ? Stop::crash : Stop::none;
    }

    // The process dies before its request gets to work, so the stored bytes and the power stay as
    // they were; just the log shows the attempt.
    Answer crash(Op op, uint64_t offset, uint64_t length) const
    {
        flash.log_.push_back({dev.id, op, offset, length, EINTR, caller, 0, false, true});
        return {-EINTR, Stop::crash, {}};
    }

    // A request whose log counts what it did but that answers 0 for it.
    static Answer zero(Answer answer)
    {
        answer.rc = std::min<int64_t>(answer.rc, 0);
        return answer;
    }

    // Callers leave the half-done bytes behind first and then come here. From then on reads,
    // writes and erases answer EIO until the power is switched on again.
    Answer cut(Op op, uint64_t offset, uint64_t length) const
    {
        flash.powered_ = false;
        return record(op, offset, length, EIO, 0, Stop::cut);
    }

    // Units (pages, sectors) of an operation that complete before a cut.
    uint64_t units_cut(uint64_t units) const
    {
        // A negative setting means half of the request, rounded down: 5 pages leave 2. Otherwise
        // the setting is a number of units, limited to what the request covers.
        if (flash.cut_keep_ < 0)
            return units / 2;
        return std::min<uint64_t>(units, static_cast<uint64_t>(flash.cut_keep_));
    }

    // A grown bad block: the block this erase or write starts in fails it and
    // stays bad.
    bool goes_bad_now(uint64_t offset) const
    {
        // Each write or erase that gets this far steps the countdown, whether or not another fault
        // would have hit it too.
        if (!counted_down(dev.faults.bad_countdown))
            return false;
        dev.bad.insert(static_cast<uint32_t>(offset / dev.geometry.erase));
        changed();
        return true;
    }

    // Uses up one armed failure and copies its error and its partly flag out. Calling it has an
    // effect, so a request must ask once, and just when the failure could really happen.
    bool take_failure(Fault fault, Failure &failure) const
    {
        const int kind = static_cast<int>(fault);
        unsigned &count = dev.faults.fail_count[kind];
        if (count == 0)
            return false;
        // An endless failure must not be decremented, or it would turn into an ordinary count.
        if (count != kAlways)
            --count;
        failure = {dev.faults.fail_error[kind], dev.faults.fail_partly[kind]};
        return true;
    }

    uint64_t pages_in(uint64_t off, uint64_t len) const
    {
        // Counts the pages touched, not the length in pages: with 2048-byte pages, 2000 bytes at
        // 1000 touch pages 0 and 1 and count as 2. A length of zero is caught first because the
        // last-byte sum would be off by one or wrap round.
        return len == 0 ? 0 : (off + len - 1) / dev.geometry.page - off / dev.geometry.page + 1;
    }

    // A worn block fails every erase or program in it with EIO, while the
    // driver still reports it good: one armed by `worn`, or one past its
    // erase budget (whose failed erase leaves it undefined, and whose failed
    // program leaves the page half programmed, as a chip at the end of its
    // life does).
    bool worn_in(Fault fault, uint64_t off, uint64_t len, Failure &failure) const
    {
        if (!dev.nand())
            return false;
        for (uint64_t b = off / dev.geometry.erase; b * dev.geometry.erase < off + len; ++b) {
            // An armed block comes before the budget, since its entry says whether the operation
            // gets part of the way; going past the budget always does.
            const auto it = dev.faults.worn.find({static_cast<uint32_t>(b), fault});
            if (it != dev.faults.worn.end()) {
                failure = {EIO, it->second};
                return true;
            }
            const auto block = static_cast<uint32_t>(b);
            // With a budget of 3, the first three erases succeed and the fourth finds the count at
            // 3 and fails. Programs ask worn_out instead, so they can still work in a block whose
            // last allowed erase has just been taken.
            if (fault == Fault::erase ? spent(dev, block) : dev.worn_out(block)) {
                failure = {EIO, true};
                return true;
            }
        }
        return false;
    }

    // Counts an erase each block of the range takes.
    void wear(uint64_t off, uint64_t len) const
    {
        // Without a budget no counts are kept, so a budget set later starts from whatever the map
        // holds, not from all erases ever made.
        if (dev.erase_budget == 0)
            return;
        for (uint64_t b = off / dev.geometry.erase; b * dev.geometry.erase < off + len; ++b)
            ++dev.erases[static_cast<uint32_t>(b)];
    }

    // Pages that ECC will not correct; without ECC nothing tells them apart.
    void mark_ecc_failed(uint64_t first_page, uint64_t pages) const
    {
        if (!has_ecc(dev))
            return;
        for (uint64_t p = first_page; p < first_page + pages; ++p)
            dev.ecc_pages.insert(p);
    }

    // NAND programming clears bits only. Each ECC step of a page has its own
    // code, so programming the erased steps of a page is fine, and programming
    // a step again with the same bytes too; other bytes leave the page beyond
    // what ECC corrects.
    bool program(const uint8_t *data, uint64_t len, uint64_t off) const
    {
        // Devices other than NAND overwrite in place, with no bit rule and no ECC marks.
        if (!dev.nand())
            return dev.storage->write(off, data, len);
        std::vector<uint8_t> cur(len);
        if (!dev.storage->read(off, cur.data(), len))
            return false;
        bool marked = false;
        // Steps are judged one by one against the old bytes, so this has to come before the AND
        // below. With 2048-byte pages, a clash in the step at byte 2304 of the device marks page
        // 1.
        for (uint64_t step = 0; has_ecc(dev) && step < len; step += kEccStep) {
            const uint64_t n = std::min<uint64_t>(kEccStep, len - step);
            // With kinder_reprogram set, the bits still AND but the page keeps its ECC state.
            if (!dev.kinder_reprogram && reprogrammed(cur.data() + step, data + step, n)) {
                mark_ecc_failed((off + step) / dev.geometry.page, 1);
                marked = true;
            }
        }
        // A programmed bit can go from 1 to 0 and not back: 0xF0 programmed with 0x3C leaves 0x30.
        for (uint64_t i = 0; i < len; ++i)
            cur[i] &= data[i];
        if (marked)
            changed();
        return dev.storage->write(off, cur.data(), len);
    }

    bool erase_range(uint64_t off, uint64_t len) const
    {
        // The marks go after the bytes, so a storage error leaves the old marks standing.
        if (!dev.storage->fill(off, len, 0xFF))
            return false;
        const uint64_t page = dev.geometry.page;
        // The page range is half open: erasing 131072 bytes at 131072 with 2048-byte pages drops
        // the marks of pages 64 to 127. Callers pass page-aligned ranges, so no mark of a page
        // that keeps its bytes is lost.
        dev.ecc_pages.erase(dev.ecc_pages.lower_bound(off / page), dev.ecc_pages.lower_bound((off + len) / page));
        return true;
    }

    // Stops at the lowest bad block that the range touches. first_bad is written just when one is
    // found, and callers who need no position leave it null.
    bool block_bad_in(uint64_t off, uint64_t len, uint64_t *first_bad = nullptr) const
    {
        // NOR-type devices have no bad blocks here, and an erase size of zero would make the
        // division below fail.
        if (!dev.nand() || dev.nor() || dev.geometry.erase == 0)
            return false;
        for (uint64_t b = off / dev.geometry.erase; b * dev.geometry.erase < off + len; ++b)
            if (dev.bad.count(static_cast<uint32_t>(b))) {
                if (first_bad)
                    *first_bad = b;
                return true;
            }
        return false;
    }

    uint64_t ecc_failures_in(uint64_t off, uint64_t len) const
    {
        if (!dev.nand() || len == 0)
            return 0;
        // Both ends are pages the range touches, so reading one byte of a marked page counts that
        // page in full.
        const auto first = dev.ecc_pages.lower_bound(off / dev.geometry.page);
        const auto end = dev.ecc_pages.upper_bound((off + len - 1) / dev.geometry.page);
        return static_cast<uint64_t>(std::distance(first, end));
    }

    // Bit flips that reads of a spent block's pages find (and ECC
    // corrects): one per page read.
    uint64_t worn_pages_in(uint64_t off, uint64_t len) const
    {
        if (!dev.nand() || dev.erase_budget == 0 || len == 0)
            return 0;
        uint64_t flips = 0;
        const uint64_t erase = dev.geometry.erase;
        // The range is clipped to each spent block. With 2048-byte pages and 131072-byte blocks, a
        // read of 4096 bytes at 129024 touches page 63 of block 0 and page 0 of block 1; if just
        // block 1 is spent, that gives one flip.
        for (uint64_t b = off / erase; b * erase < off + len; ++b)
            if (spent(dev, static_cast<uint32_t>(b)))
                flips += pages_in(std::max(off, b * erase), std::min(off + len, (b + 1) * erase) - std::max(off, b * erase));
        return flips;
    }

    // What the ECC finds in the pages a read covers: counted, and an error only
    // in the kinder model.
    int check_ecc(uint64_t off, uint64_t len) const
    {
        if (!has_ecc(dev))
            return 0;
        // The armed number of corrected bits goes into the statistics once; the exchange clears it
        // so that the next read does not add it again.
        dev.ecc_corrected += std::exchange(dev.faults.corrected_bits, 0);
        dev.ecc_corrected += static_cast<uint32_t>(worn_pages_in(off, len));
        const uint64_t failures = ecc_failures_in(off, len);
        dev.ecc_failed += static_cast<uint32_t>(failures);
        // Under the kernel model the read still succeeds, and a caller learns of the bad page by
        // comparing the failure count before and after. The kinder model gives the error too, with
        // the count raised all the same.
        return failures && dev.ecc == EccModel::kinder_ebadmsg ? EBADMSG : 0;
    }

    // A write that stops after `kept` units (pages, sectors): those hold the new
    // bytes; on NAND the next page is half programmed, beyond what ECC corrects.
    void program_partly(const uint8_t *data, uint64_t len, uint64_t off, uint64_t kept) const
    {
        const uint32_t unit = dev.unit();
        // The last-byte sum needs a length above zero; write has already returned for an empty
        // request.
        const uint64_t first = off / unit, last = (off + len - 1) / unit;
        // Kept units count from the one the write starts in, which may be covered in part. With
        // 2048-byte pages, 6144 bytes at 1024 and 2 kept, the bytes up to 4096 are programmed,
        // then 1024 bytes of the page at 4096.
        const uint64_t end = std::min(off + len, (first + kept) * unit);
        if (end > off)
            program(data, end - off, off);
        // If all units were kept there is no next page to leave half programmed. Other devices
        // stop at a clean sector border.
        if (!dev.nand() || first + kept > last)
            return;
        const uint64_t from = std::max(off, (first + kept) * unit);
        const uint64_t to = std::min(off + len, (first + kept + 1) * unit);
        program(data + (from - off), (to - from) / 2, from);
        // Marked whatever the bytes were: program itself would find nothing wrong with half a page
        // written over erased bytes.
        mark_ecc_failed(first + kept, 1);
        changed();
    }

    // An erase stopped inside a block leaves every page of it undefined: some of
    // the programmed bits set, the rest not, and no page that ECC can correct.
    // The bits come from the request's place in the sequence, so that the same
    // requests leave the same bytes and a failing case replays.
    void leave_undefined(uint64_t block) const
    {
        const uint32_t erase = dev.geometry.erase;
        const uint64_t off = block * erase;
        std::vector<uint8_t> bytes(erase);
        if (!dev.storage->read(off, bytes.data(), bytes.size()))
            return;
        // The seed mixes the device id, the block and the request count, so different devices,
        // blocks and attempts get different bytes.
        std::mt19937_64 random(std::hash<std::string>{}(dev.id) ^ (block << 32) ^ flash.mutating_);
        for (uint8_t &byte : bytes)
            byte |= static_cast<uint8_t>(random());
        dev.storage->write(off, bytes.data(), bytes.size());
        mark_ecc_failed(off / dev.geometry.page, erase / dev.geometry.page);
    }

    // An erase that stops after `kept` pages: the blocks before the one it
    // stopped in are erased, that one is left undefined, the rest untouched.
    void erase_partly(uint64_t off, uint64_t len, uint64_t kept) const
    {
        const uint64_t page = dev.geometry.page, erase = dev.geometry.erase;
        const uint64_t pages = len / page;
        // With 2048-byte pages and 131072-byte blocks, an erase of two blocks from block 1 with 70
        // pages kept stops in block 2: block 1 is erased and block 2 left undefined. A stop
        // exactly on a border, at 64 pages, counts as inside the block that follows.
        const uint64_t cut_block = (off + kept * page) / erase;
        if (cut_block * erase > off)
            erase_range(off, cut_block * erase - off);
        // If all pages were kept, cut_block lies just past the range and must not be touched.
        if (kept < pages)
            leave_undefined(cut_block);
        changed();
    }
};

// Answers null for an id in use, a NAND geometry that does not divide, or a storage that cannot be
// erased; the storage handed in is then destroyed. The pointer returned belongs to the flash.
Device *Flash::add(const std::string &id, const Geometry &geometry, std::unique_ptr<Storage> storage)
{
    if (devices_.count(id) || !valid_geometry(geometry))
        return nullptr;
    auto dev = std::make_unique<Device>();
    dev->id = id;
    dev->geometry = geometry;
    // Sectors stand in for pages on an eMMC, and an erase size of zero says that it has no erase
    // blocks, whatever the caller gave.
    if (!dev->nand()) {
        dev->geometry.page = kSector;
        dev->geometry.erase = 0;
    }
    const uint8_t fill = dev->nand() ? 0xFF : 0x00;
    // A NAND starts out erased even when the storage handed in holds older bytes; an eMMC storage
    // keeps what it holds.
    if (storage && dev->nand() && !storage->fill(0, geometry.size, fill))
        return nullptr;
    // The memory unit is the erase block, up to 64 KiB: erasing a 16 KiB block drops one unit, a
    // 128 KiB block two.
    dev->storage = storage ? std::move(storage)
                           : memory_storage(geometry.size, fill, std::min<uint32_t>(dev->nand() ? geometry.erase : 65536, 65536));
    Device *added = adopt(std::move(dev));
    if (added && on_state_change)
        on_state_change(*added);
    return added;
}

// Takes a device with the state it already has: unlike add, it neither checks the geometry, erases
// the storage nor reports a change.
Device *Flash::adopt(std::unique_ptr<Device> device)
{
    if (!device || !device->storage || devices_.count(device->id))
        return nullptr;
    // The plain pointer is taken before the move empties the owner. It stays good while the map
    // grows, because the map holds the owner and not the device itself.
    Device *dev = device.get();
    devices_[dev->id] = std::move(device);
    return dev;
}

Device *Flash::find(const std::string &id)
{
    const auto it = devices_.find(id);
    return it == devices_.end() ? nullptr : it->second.get();
}

// Pointers handed out by add, adopt and find dangle after this. The log, the power state and the
// countdowns stay.
void Flash::remove_all() { devices_.clear(); }

Answer Flash::read(Device &dev, uint8_t *buf, uint64_t size, uint64_t off, int caller)
{
    const Requests r{*this, dev, caller};
    const uint64_t dsize = dev.geometry.size;
    int error = 0;
    // The order decides what is used up: without power no armed failure is spent, and an injected
    // failure comes before ECC adds to its counts.
    if (!powered_)
        error = EIO;
    else if (Requests::Failure failure; r.take_failure(Fault::read, failure))
        error = failure.error;
    else if (off < dsize)
        error = r.check_ecc(off, std::min<uint64_t>(size, dsize - off));
    if (error)
        return r.record(Op::read, off, size, error);
    // A read at or past the end succeeds with zero bytes, and one that crosses the end is
    // shortened.
    uint64_t len = off >= dsize ? 0 : std::min<uint64_t>(size, dsize - off);
    // -1 means not armed, because 0 is a valid setting that makes the read return nothing. It
    // serves one read that gets past the error checks.
    if (dev.faults.short_read >= 0) {
        len = std::min<uint64_t>(len, static_cast<uint64_t>(dev.faults.short_read));
        dev.faults.short_read = -1;
    }
    if (len && !dev.storage->read(off, buf, len))
        return r.record(Op::read, off, size, EIO);
    // The position counts from the start of the caller's buffer, not of the device, and just the
    // buffer changes, so a second read gives the stored byte. A position past the bytes read flips
    // nothing but is used up too.
    if (dev.faults.flip_byte >= 0) {
        if (static_cast<uint64_t>(dev.faults.flip_byte) < len)
            buf[dev.faults.flip_byte] ^= dev.faults.flip_mask;
        dev.faults.flip_byte = -1;
    }
    Work work;
    if (dev.nand() && len)
        work.pages_read = r.pages_in(off, len);
    return r.record(Op::read, off, size, 0, len, Stop::none, work);
}

Answer Flash::write(Device &dev, const uint8_t *data, uint64_t size, uint64_t off, int caller)
{
    const Requests r{*this, dev, caller};
    const uint64_t dsize = dev.geometry.size;
    int error = 0;
    // The power comes first, then the shape of the request. An empty write passes at any offset,
    // since the end of the device matters just when there are bytes to store.
    if (!powered_)
        error = EIO;
    else if (dev.nand() && (off % dev.subpage() || size % dev.subpage()))
        error = EINVAL;
    else if (off >= dsize && size)
        error = ENOSPC;
    if (error)
        return r.record(Op::write, off, size, error);
    // For an empty write past the end the subtraction wraps to a huge number, but the minimum with
    // size still gives zero.
    const uint64_t len = std::min<uint64_t>(size, dsize - off);
    // Leaves before the countdowns, so an empty write neither counts as a change nor meets a cut.
    if (len == 0)
        return r.record(Op::write, off, size, 0);
    const Stop stop = r.next_stop();
    if (stop == Stop::crash)
        return r.crash(Op::write, off, size);
    const uint64_t units = (off + len - 1) / dev.unit() - off / dev.unit() + 1;
    // The bytes must be programmed before r.cut writes the record and turns the power off.
    if (stop == Stop::cut) {
        r.program_partly(data, len, off, r.units_cut(units));
        return r.cut(Op::write, off, size);
    }
    Requests::Failure failure;
    // The chain stops at the first fault that applies. An armed failure or a worn block fills in
    // its own error and partly flag; a block that goes bad now, or was bad before, leads to the
    // plain EIO with nothing programmed.
    if (r.goes_bad_now(off) || (!r.take_failure(Fault::write, failure) && !r.worn_in(Fault::write, off, len, failure) &&
                                r.block_bad_in(off, len)))
        failure.error = EIO;
    if (failure.error) {
        // A partial failure keeps half of the units, whatever the cut setting says, and the power
        // stays on.
        if (failure.partly)
            r.program_partly(data, len, off, units / 2);
        return r.record(Op::write, off, size, failure.error);
    }
    // A short write programs just its first bytes and answers that smaller count as a success, so
    // the caller has to send the rest.
    uint64_t moved = len;
    if (dev.faults.short_write >= 0) {
        moved = std::min<uint64_t>(len, static_cast<uint64_t>(dev.faults.short_write));
        dev.faults.short_write = -1;
    }
    if (moved && !r.program(data, moved, off))
        return r.record(Op::write, off, size, EIO);
    Work work;
    if (dev.nand())
        work.pages_programmed = r.pages_in(off, moved);
    else
        work.emmc_write = true;
    return r.record(Op::write, off, size, 0, moved, Stop::none, work);
}

Answer Flash::erase(Device &dev, uint64_t off, uint64_t len, int caller)
{
    const Requests r{*this, dev, caller};
    const uint64_t dsize = dev.geometry.size, block = dev.geometry.erase;
    int error = 0;
    if (!powered_)
        error = EIO;
    else if (off >= dsize || len > dsize - off || (len && (off % block || len % block)))
        error = EINVAL;
    if (error || len == 0) // the driver accepts an erase of nothing before it looks at alignment
        return r.record(Op::erase, off, len, error);
    const Stop stop = r.next_stop();
    if (stop == Stop::crash)
        return r.crash(Op::erase, off, len);
    if (stop == Stop::cut) {
        r.erase_partly(off, len, r.units_cut(len / dev.geometry.page));
        return r.cut(Op::erase, off, len);
    }
    Requests::Failure failure;
    // A block going bad fails the erase with its bytes untouched. The worn blocks are asked about
    // just when no armed failure took the request.
    if (r.goes_bad_now(off))
        failure.error = EIO;
    else if (!r.take_failure(Fault::erase, failure))
        r.worn_in(Fault::erase, off, len, failure);
    if (failure.error) {
        if (failure.partly)
            r.erase_partly(off, len, len / dev.geometry.page / 2);
        r.wear(off, len); // a worn block that fails an erase has taken one more
        r.changed();
        return r.record(Op::erase, off, len, failure.error);
    }
    // like the driver: the blocks before a bad one are erased, then it stops
    uint64_t bad = 0;
    const bool hit = r.block_bad_in(off, len, &bad);
    // With 131072-byte blocks, an erase of three blocks from 0 with block 1 bad gives a good
    // length of 131072: block 0 is erased and wears, blocks 1 and 2 stay, and the answer is EIO.
    const uint64_t good_len = hit ? bad * block - off : len;
    if ((good_len && !r.erase_range(off, good_len)) || hit)
        error = EIO;
    r.wear(off, good_len);
    Work work;
    work.blocks_erased = good_len / block;
    r.changed();
    // The log shows the length erased, while the caller gets zero on success as from the driver;
    // zero leaves a negative error as it is.
    return Requests::zero(r.record(Op::erase, off, len, error, error ? 0 : len, Stop::none, work));
}

Answer Flash::query_bad(Device &dev, int64_t off, int caller)
{
    const Requests r{*this, dev, caller};
    int error = 0;
    if (!powered_)
        error = EIO;
    else if (dev.query_error)
        error = dev.query_error;
    else if (off < 0 || static_cast<uint64_t>(off) >= dev.geometry.size)
        error = EINVAL;
    const uint64_t uoff = static_cast<uint64_t>(off);
    if (error)
        return r.record(Op::bad_block_query, uoff, 0, error);
    // a NOR-type device keeps no bad-block table: every block is good
    const bool bad = !dev.nor() && dev.bad.count(static_cast<uint32_t>(uoff / dev.geometry.erase));
    // The answer itself is the result: 1 for bad, 0 for good, negative for an error.
    return r.record(Op::bad_block_query, uoff, 0, 0, bad ? 1 : 0);
}

// The driver erases the block before it writes the bad-block marker; marking
// a block that is bad already changes nothing.
Answer Flash::mark_bad(Device &dev, int64_t off, int caller)
{
    const Requests r{*this, dev, caller};
    const uint64_t uoff = static_cast<uint64_t>(off);
    int error = 0;
    if (!powered_)
        error = EIO;
    else if (off < 0 || uoff >= dev.geometry.size)
        error = EINVAL;
    else if (dev.nor())
        error = EOPNOTSUPP;
    else if (Requests::Failure failure; r.take_failure(Fault::mark_bad, failure))
        error = failure.error;
    if (error)
        return r.record(Op::mark_bad, uoff, 0, error);
    const uint64_t block = uoff / dev.geometry.erase;
    // Returns before next_stop, so marking a bad block again cannot set off a cut or a crash,
    // though an armed mark failure above has already had its turn.
    if (dev.bad.count(static_cast<uint32_t>(block)))
        return r.record(Op::mark_bad, uoff, 0, 0);
    const Stop stop = r.next_stop();
    if (stop == Stop::crash)
        return r.crash(Op::mark_bad, uoff, 0);
    // A cut here falls into the erase that comes before the marker: the bytes of the block are
    // undefined, and it is still listed as good after the power returns.
    if (stop == Stop::cut) {
        r.leave_undefined(block);
        r.changed();
        return r.cut(Op::mark_bad, uoff, 0);
    }
    // the driver goes on to mark the block whatever its erase did
    if (Requests::Failure worn; !r.worn_in(Fault::erase, block * dev.geometry.erase, dev.geometry.erase, worn))
        r.erase_range(block * dev.geometry.erase, dev.geometry.erase);
    else if (worn.partly)
        r.leave_undefined(block);
    // Entered even when the erase above failed, so a worn block can always be retired.
    dev.bad.insert(static_cast<uint32_t>(block));
    r.changed();
    return Requests::zero(r.record(Op::mark_bad, uoff, 0, 0, 1));
}

Answer Flash::ecc_stats(Device &dev, mtd_ecc_stats &stats, int caller)
{
    const Requests r{*this, dev, caller};
    const int error = powered_ ? dev.stats_error : EIO;
    // The caller's structure is filled on success alone. The third number is the current count of
    // bad blocks, and the last, for blocks holding a bad-block table, is zero.
    if (!error)
        stats = {dev.ecc_corrected, dev.ecc_failed, static_cast<uint32_t>(dev.bad.size()), 0};
    return r.record(Op::ecc_stats, 0, 0, error);
}

// As the drivers fill it: a writeable SLC NAND with 1/32 of a page as OOB, or
// a NOR-type device (a write size under a NAND page) without OOB.
Answer Flash::info(Device &dev, mtd_info_user &info, int caller)
{
    const Requests r{*this, dev, caller};
    const int error = powered_ ? 0 : EIO;
    if (!error) {
        // The structure's size field has 32 bits. The out-of-band size further down is derived
        // from the page: 2048 / 32 gives 64 bytes.
        const uint32_t size = static_cast<uint32_t>(dev.geometry.size);
        if (dev.nor())
            info = {MTD_NORFLASH, MTD_CAP_NORFLASH, size, dev.geometry.erase, dev.geometry.page, 0, 0};
        else
            info = {MTD_NANDFLASH, MTD_CAP_NANDFLASH, size, dev.geometry.erase, dev.geometry.page,
                    dev.geometry.page / 32, 0};
    }
    return r.record(Op::info, 0, 0, error);
}

Answer Flash::sync(Device &dev, int caller)
{
    const Requests r{*this, dev, caller};
    int error = 0;
    if (!powered_)
        error = EIO;
    else if (Requests::Failure failure; r.take_failure(Fault::sync, failure))
        error = failure.error;
    Work work;
    // The work flag is set just for an eMMC sync that succeeded, so a failed one is not reported
    // as work done.
    work.emmc_sync = !error && !dev.nand();
    return r.record(Op::sync, 0, 0, error, 0, Stop::none, work);
}

namespace {

template <typename T>
T request_arg(const void *data)
{
    T value{};
    // Copied rather than cast, because the caller's pointer has no known type or alignment.
    std::memcpy(&value, data, sizeof value);
    return value;
}

template <typename T>
Answer reply_arg(void *data, Answer answer, const T &value)
{
    // The value arrives by reference, and that matters: the ioctl cases fill it in while computing
    // the answer argument, and the order in which arguments are evaluated is not fixed. A copy
    // could be taken before it is filled. On an error the caller's buffer stays untouched.
    if (answer.rc == 0)
        std::memcpy(data, &value, sizeof value);
    return answer;
}

} // namespace

Answer Flash::ioctl(Device &dev, unsigned long request, void *data, bool writable, int caller)
{
    const Requests r{*this, dev, caller};
    // An eMMC knows none of the MTD requests. The record keeps the request number in its offset
    // field.
    if (!dev.nand())
        return r.record(Op::ioctl, request, 0, ENOTTY);
    switch (request) {
    case MEMGETINFO: {
        mtd_info_user value{};
        return reply_arg(data, info(dev, value, caller), value);
    }
    case ECCGETSTATS: {
        mtd_ecc_stats value{};
        return reply_arg(data, ecc_stats(dev, value, caller), value);
    }
    case MEMGETBADBLOCK:
        return query_bad(dev, request_arg<int64_t>(data), caller);
    case MEMERASE: {
        const auto req = request_arg<erase_info_user>(data);
        // A descriptor opened without write access gets EPERM before erase is called, so no
        // countdown steps and no fault is used up; the attempt is still logged as an erase.
        return writable ? erase(dev, req.start, req.length, caller) : r.record(Op::erase, req.start, req.length, EPERM);
    }
    case MEMSETBADBLOCK: {
        const auto off = request_arg<int64_t>(data);
        return writable ? mark_bad(dev, off, caller) : r.record(Op::mark_bad, static_cast<uint64_t>(off), 0, EPERM);
    }
    default:
        // For an unknown request the missing write access is answered first; with write access it
        // falls out to ENOTTY.
        if (!writable)
            return r.record(Op::ioctl, request, 0, EPERM);
    }
    return r.record(Op::ioctl, request, 0, ENOTTY);
}

// The MTD character device has no fsync: the VFS answers EINVAL for it.
Answer Flash::fsync(Device &dev, int caller)
{
    // The refusal is logged as a sync but uses up no armed sync failure.
    if (dev.nand())
        return Requests{*this, dev, caller}.record(Op::sync, 0, 0, EINVAL);
    return sync(dev, caller);
}

// ---------------------------------------------------------------- the control language

namespace {

// One line per device, with fields in a fixed order: id, kind, size, erase size, page size, ECC
// model, query error. The list and info commands share it, so a reader can parse both the same
// way.
std::string describe(const Device &dev)
{
    std::ostringstream out;
    out << dev.id << ' ' << (dev.nand() ? "nand" : "emmc") << ' ' << dev.geometry.size << ' ' << dev.geometry.erase
        << ' ' << dev.geometry.page << ' ' << ecc_model_name(dev.ecc) << ' ' << dev.query_error << "\n";
    return out.str();
}

// Nine fields split by spaces, with the error as a positive number and the two stops as 0 or 1.
std::string format_record(const Record &r)
{
    std::ostringstream out;
    out << r.device << ' ' << op_name(r.op) << ' ' << r.offset << ' ' << r.length << ' ' << r.error << ' ' << r.pid
        << ' ' << r.done << ' ' << (r.cut ? 1 : 0) << ' ' << (r.crash ? 1 : 0) << "\n";
    return out.str();
}

} // namespace

// Turns words already split into changes of devices. Replies start with "ok" or "error" and end
// with a newline.
struct Commands {
    Flash &flash;

    std::string add(const std::vector<std::string> &w) const
    {
        // add ID nand SIZE ERASE PAGE | add ID emmc SIZE
        if (w.size() < 4 || flash.find(w[1]) || w[1].find('/') != std::string::npos)
            return "error bad add or device exists\n";
        Geometry g;
        // Any word other than nand counts as emmc for now; the kind is checked further down, after
        // the size.
        g.kind = w[2] == "nand" ? Kind::nand : Kind::emmc;
        uint64_t erase = 0, page = 0;
        if (!parse_u64(w[3], g.size))
            return "error bad size\n";
        if (g.kind == Kind::nand) {
            // The zero tests stand before the divisions that rely on them. The page size needs no
            // limit of its own: it divides a nonzero erase size that fits 32 bits, so it fits too.
            if (w.size() != 6 || !parse_u64(w[4], erase) || !parse_u64(w[5], page) || page == 0 || erase == 0 ||
                erase % page || g.size % erase || erase > UINT32_MAX)
                return "error bad nand geometry\n";
            g.erase = static_cast<uint32_t>(erase);
            g.page = static_cast<uint32_t>(page);
        } else if (w[2] != "emmc") {
            return "error unknown kind\n";
        }
        std::unique_ptr<Storage> storage;
        // With a storage factory set, a null result is an error. Without one the pointer stays
        // null and Flash::add makes memory storage.
        if (flash.make_storage) {
            storage = flash.make_storage(w[1], g);
            if (!storage)
                return std::string("error backing file: ") + std::strerror(errno) + "\n";
        }
        // The id and the geometry have been checked above, which leaves the erasing of the storage
        // as the cause.
        if (!flash.add(w[1], g, std::move(storage)))
            return "error backing file: cannot erase\n";
        return "ok\n";
    }

    static void changed(const Flash &flash, const Device &dev)
    {
        if (flash.on_state_change)
            flash.on_state_change(dev);
    }

    // Each branch tests the command word and its arguments together, so a known command with wrong
    // arguments runs through to the general error at the end. The caller guarantees at least two
    // words, the second being the device id.
    std::string device(const std::vector<std::string> &w, Device &dev) const
    {
        const std::string &cmd = w[0];
        uint64_t a = 0, b = 0;
        const uint64_t blocks = dev.blocks();
        if (cmd == "info")
            return "ok\n" + describe(dev);
        // A third argument of "0" makes the block good again and any other word makes it bad. Its
        // bytes are not touched.
        if (cmd == "bad" && w.size() == 4 && parse_u64(w[2], a) && dev.nand() && a < blocks) {
            if (w[3] == "0")
                dev.bad.erase(static_cast<uint32_t>(a));
            else
                dev.bad.insert(static_cast<uint32_t>(a));
            changed(flash, dev);
            return "ok\n";
        }
        const bool partly = w.back() == "partly";
        // The optional last word adds one to the expected count: "fail ID erase 2 5" has five
        // words, and with "partly" six. It is taken for erase and write alone, as the other kinds
        // have nothing to leave half done.
        if (cmd == "fail" && w.size() == 5u + partly && fault_kind(w[2]) >= 0 && parse_count(w[3], a) &&
            parse_u64(w[4], b) && (!partly || w[2] == "erase" || w[2] == "write")) {
            const int kind = fault_kind(w[2]);
            dev.faults.fail_count[kind] = static_cast<unsigned>(a);
            dev.faults.fail_error[kind] = static_cast<int>(b);
            dev.faults.fail_partly[kind] = partly;
            return "ok\n";
        }
        if (cmd == "worn" && w.size() == 4u + partly && parse_u64(w[2], a) && dev.nand() && a < blocks &&
            (w[3] == "erase" || w[3] == "write")) {
            // Repeating the command for the same block and kind replaces the partly setting.
            dev.faults.worn[{static_cast<uint32_t>(a), static_cast<Fault>(fault_kind(w[3]))}] = partly;
            return "ok\n";
        }
        if (cmd == "budget" && w.size() == 3 && parse_u64(w[2], a) && dev.nand() && a <= UINT32_MAX) {
            // Zero takes the limit away. The counts gathered so far stay, so a budget set again
            // later judges the blocks by them.
            dev.erase_budget = static_cast<uint32_t>(a);
            changed(flash, dev);
            return "ok\n";
        }
        if (cmd == "wear" && dev.nand()) {
            std::string out = "ok\n";
            for (const auto &[block, count] : dev.erases)
                out += std::to_string(block) + " " + std::to_string(count) + (dev.worn_out(block) ? " worn" : "") +
                       "\n";
            return out;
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
        if (cmd == "rot" && w.size() == 4 && parse_u64(w[2], a) && parse_u64(w[3], b) && b <= 0xFF &&
            a < dev.geometry.size) {
            uint8_t byte = 0;
            if (!dev.storage->read(a, &byte, 1))
                return "error backing file\n";
            byte = static_cast<uint8_t>(byte ^ b);
            if (!dev.storage->write(a, &byte, 1))
                return "error backing file\n";
            return "ok\n";
        }
        if (cmd == "query" && w.size() == 3 && parse_u64(w[2], a)) {
            // Stays in force for later queries until it is set to 0, and clear does not reset it,
            // since it lies outside the faults.
            dev.query_error = static_cast<int>(a);
            changed(flash, dev);
            return "ok\n";
        }
        if (cmd == "nostats" && w.size() == 3 && parse_u64(w[2], a) && dev.nand()) {
            dev.stats_error = static_cast<int>(a);
            changed(flash, dev);
            return "ok\n";
        }
        if (cmd == "stats" && dev.nand())
            return "ok\n" + std::to_string(dev.ecc_corrected) + " " + std::to_string(dev.ecc_failed) + " " +
                   std::to_string(dev.bad.size()) + "\n";
        if (cmd == "correct" && w.size() == 3 && parse_u64(w[2], a) && a <= UINT32_MAX && dev.nand()) {
            dev.faults.corrected_bits = static_cast<unsigned>(a);
            return "ok\n";
        }
        if (cmd == "uncorrectable" && w.size() == 3 && parse_u64(w[2], a) && dev.nand() && a < dev.geometry.size) {
            // Any byte offset names its page: 5000 with 2048-byte pages marks page 2. The mark
            // lasts until that page is erased.
            dev.ecc_pages.insert(a / dev.geometry.page);
            changed(flash, dev);
            return "ok\n";
        }
        if (cmd == "reprogram" && w.size() == 3 && dev.nand() && (w[2] == "kernel" || w[2] == "kinder-and")) {
            dev.kinder_reprogram = w[2] == "kinder-and";
            changed(flash, dev);
            return "ok\n";
        }
        // The parse comes last because it writes straight into the device, which must not happen
        // when an earlier test has failed.
        if (cmd == "model" && w.size() == 3 && dev.nand() && parse_ecc_model(w[2], dev.ecc)) {
            changed(flash, dev);
            return "ok\n";
        }
        if (cmd == "clear") {
            // Drops armed failures, worn blocks, short transfers and flips. Bad blocks, ECC marks,
            // the erase budget and the power countdowns stay.
            dev.faults = Device::Faults{};
            return "ok\n";
        }
        if (cmd == "ecc") {
            std::string out = "ok\n";
            // Prints the byte offset where each marked page starts, so page 2 of 2048 bytes shows
            // as 4096.
            for (uint64_t p : dev.ecc_pages)
                out += std::to_string(p * dev.geometry.page) + "\n";
            return out;
        }
        if (cmd == "bad-at" && w.size() == 3 && parse_u64(w[2], a) && dev.nand()) {
            // 1 hits the next write or erase, and 0 disarms. Just NAND devices are accepted,
            // because finding the block divides by the erase size.
            dev.faults.bad_countdown = static_cast<unsigned>(a);
            return "ok\n";
        }
        if (cmd == "badlist") {
            std::string out = "ok\n";
            for (uint32_t block : dev.bad)
                out += std::to_string(block) + "\n";
            return out;
        }
        if (cmd == "erase-all")
            return erase_all(dev) ? "ok\n" : "error erase failed\n";
        return "error bad arguments for " + cmd + "\n";
    }

    // Every byte erased (NAND) or zero (eMMC), the ECC marks gone, the bad
    // blocks kept.
    bool erase_all(Device &dev) const
    {
        bool ok = true;
        if (dev.nand()) {
            // Goes straight to the stored bytes: it works without power, steps no countdown, wears
            // no block, erases bad blocks as well and leaves no log record.
            ok = Requests{flash, dev, 0}.erase_range(0, dev.geometry.size);
        } else {
            ok = dev.storage->fill(0, dev.geometry.size, 0);
        }
        changed(flash, dev);
        return ok;
    }
};

std::string Flash::command(std::string_view line)
{
    // Runs of blanks count as one separator, so an empty line and a line of blanks both give no
    // words.
    const std::vector<std::string> w = split(line);
    if (w.empty())
        return "error empty command\n";
    const std::string &cmd = w[0];
    uint64_t a = 0;
    const Commands commands{*this};
    if (cmd == "add")
        return commands.add(w);
    if (cmd == "list") {
        std::string out = "ok\n";
        for (auto &[id, dev] : devices_)
            out += describe(*dev);
        return out;
    }
    // Zero is refused because it would mean not armed; 1 stops the next counted write, erase or
    // mark.
    if (cmd == "cut" && (w.size() == 2 || w.size() == 3) && parse_u64(w[1], a) && a > 0) {
        cut_countdown_ = static_cast<unsigned>(a);
        // Without a third word the cut falls halfway through the request; with one, that many
        // pages or sectors are completed first.
        cut_keep_ = w.size() == 3 ? std::atoi(w[2].c_str()) : -1;
        return "ok\n";
    }
    if (cmd == "crash" && w.size() == 2 && parse_u64(w[1], a) && a > 0) {
        crash_countdown_ = static_cast<unsigned>(a);
        return "ok\n";
    }
    if (cmd == "cancel-cut") {
        // The kept-units setting may stay, since it is read just when a cut happens and the cut
        // command sets it anew.
        cut_countdown_ = 0;
        crash_countdown_ = 0;
        return "ok\n";
    }
    if (cmd == "power" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
        // Switching on clears nothing else: bytes and ECC marks left by a cut are still there for
        // the next reader to find.
        powered_ = w[1] == "on";
        return "ok\n";
    }
    if (cmd == "status") {
        return "ok\npower " + std::string(powered_ ? "on" : "off") + "\ncut " + std::to_string(cut_countdown_) +
               "\ncrash " + std::to_string(crash_countdown_) + "\nmutating " + std::to_string(mutating_) + "\n";
    }
    if (cmd == "ops") {
        std::string out = "ok\n";
        // In the order the requests were made, for one device when a second word names it. Reading
        // the log does not empty it; clear-ops does.
        for (const Record &r : log_)
            if (w.size() < 2 || r.device == w[1])
                out += format_record(r);
        return out;
    }
    if (cmd == "clear-ops") {
        log_.clear();
        return "ok\n";
    }
    // Whatever did not match above is taken as a device command, a flash command with bad
    // arguments included: "cut 0" ends as "error no device 0" unless a device has that id.
    if (w.size() >= 2) {
        if (Device *dev = find(w[1]))
            return commands.device(w, *dev);
        return "error no device " + w[1] + "\n";
    }
    return "error unknown command " + cmd + "\n";
}

} // namespace flashmodel
