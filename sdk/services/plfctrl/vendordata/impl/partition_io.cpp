// One partition's I/O: moving one image between memory and one partition
// while skipping the erase blocks the driver reports bad, and the steps a
// commit takes on a copy (locate, erase, program, read back, retire, clear).
#include "log.h"
#include "owned.h"
#include "trailer.h"
#include "vendordata_private.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

// The erase request is handed to MEMERASE as it is.
static_assert(sizeof(vendor_data_erase_info) == sizeof(erase_info_user));
static_assert(offsetof(vendor_data_erase_info, start) == offsetof(erase_info_user, start));
static_assert(offsetof(vendor_data_erase_info, length) == offsetof(erase_info_user, length));
static_assert(sizeof(loff_t) == 8, "MEMGETBADBLOCK takes a 64-bit offset");

// ---------------------------------------------------------------------------
// Raw partition I/O
// ---------------------------------------------------------------------------

namespace {

using vd::kNoGoodBlock;

// The driver's answer for the block at offset: above 0 bad, 0 good, -1 no answer.
int query_bad_block(int fd, loff_t offset)
{
    return ioctl(fd, MEMGETBADBLOCK, &offset);
}

int mark_bad_block(int fd, loff_t offset)
{
    return ioctl(fd, MEMSETBADBLOCK, &offset);
}

int erase_block(int fd, uint32_t start, uint32_t length)
{
    vendor_data_erase_info request{start, length};
    return ioctl(fd, MEMERASE, &request);
}

// One write at `offset`, no second attempt for a rest. `before` is how many
// bytes this partition write has already sent, so that a short write reports
// the total.
bool write_once(int fd, const unsigned char *data, std::size_t size, uint32_t offset, unsigned int before,
                unsigned int size_asked, const char *dev)
{
    const ssize_t written = pwrite(fd, data, size, static_cast<off_t>(offset));
    if (written < 0) {
        VD_LOGE("%s [%s %d] Error: write error ret = %d, errno = %d, %s", static_cast<int>(written), errno, dev);
        return false;
    }
    if (static_cast<std::size_t>(written) != size) {
        VD_LOGE("%s [%s %d] Error: only write %d/%d %s", static_cast<int>(before + static_cast<unsigned>(written)),
                size_asked, dev);
        return false;
    }
    return true;
}

// An eMMC write counts only once it is on the device, not in the page cache;
// an MTD character device is unbuffered.
bool sync_to_device(int fd, const char *dev)
{
    if (fdatasync(fd) < 0) {
        VD_LOGE("%s [%s %d] Error: write error ret = %d, errno = %d, %s", -1, errno, dev);
        return false;
    }
    return true;
}

using vd::kEmmcSector;
static_assert(VD_MARKER_OFFSET + 4 <= kEmmcSector, "the marker lies in the image's first sector");

// eMMC rewrites a copy in place and a power cut tears it at a sector, so the
// marker's sector is written last: a copy that carries the marker is whole.
// The copy starts at offset and is write_size bytes.
bool write_emmc_copy(int fd, const unsigned char *image, unsigned int write_size, unsigned int size, uint32_t offset,
                     const char *dev)
{
    unsigned char first[kEmmcSector]; // never the caller's buffer
    std::memcpy(first, image, sizeof first);
    std::memset(first + VD_MARKER_OFFSET, 0, 4);
    // 1. the first sector without the marker: the old copy is no longer valid
    if (!write_once(fd, first, sizeof first, offset, 0, size, dev) || !sync_to_device(fd, dev))
        return false;
    // 2. the rest of the image
    if (!write_once(fd, image + kEmmcSector, write_size - kEmmcSector, offset + kEmmcSector, kEmmcSector, size,
                    dev) ||
        !sync_to_device(fd, dev))
        return false;
    // 3. the first sector with the marker: the new copy becomes valid whole
    return write_once(fd, image, kEmmcSector, offset, write_size, size, dev) && sync_to_device(fd, dev);
}

// The checks the read and the write share before they open the device.
bool valid_request(const void *ram_ptr, unsigned int size, const vd_nand_info_s *nand)
{
    if (nand == nullptr || ram_ptr == nullptr || size == 0) {
        VD_LOGE("%s [%s:%d] Error: wrong parameter");
        return false;
    }
    if (nand->dev == nullptr || nand->dev[0] == '\0') {
        VD_LOGE("%s [%s:%d] Error: empty device path");
        return false;
    }
    return true;
}

// What a search makes of a block whose bad-block query fails. The kernel
// fails one only on real trouble, so the block may be bad and hold an older
// copy that was left behind: the store neither reads a copy there nor
// writes one. A device that is no MTD device at all (a plain file standing
// in for one answers ENOTTY) has no bad blocks.
enum class Unanswered { good, unknown };
// The search's answer where a query failed; the partition's callers see
// kNoGoodBlock, as no block is known to hold the copy.
constexpr uint32_t kPlaceUnknown = kNoGoodBlock - 1;

// Each bad block of the store's partitions is logged once per process, by the
// first search that meets it, not at every search for the copy (a commit
// searches each partition at least twice). The blocks logged, by partition:
// as many as a commit's attempts move a copy past (16); past as many, a
// block is logged at every search again rather than never.
constexpr int kBadBlocksRemembered = 16;
// offset + 1 of each block logged; 0 ends the list
constinit std::atomic<uint32_t> gBadLogged[E_VD_MAX][kBadBlocksRemembered] = {};

// Whether no search of this process has logged the bad block at offset yet
// (and none will after this one); always for a caller's own device.
bool first_meeting(const vd_nand_info_s *nand, uint32_t offset)
{
    for (int slot = 0; slot < E_VD_MAX; ++slot) {
        if (nand != &gVDInfo.nand[slot])
            continue;
        for (std::atomic<uint32_t> &entry : gBadLogged[slot]) {
            uint32_t held = entry.load(std::memory_order_relaxed);
            if (held == 0 && entry.compare_exchange_strong(held, offset + 1, std::memory_order_relaxed))
                return true;
            if (held == offset + 1)
                return false;
        }
    }
    return true;
}

// The first block at or after `from` that the driver does not report bad;
// kPlaceUnknown where a query failed and `unanswered` says unknown.
uint32_t first_good_block(int fd, const vd_nand_info_s *nand, uint32_t from, Unanswered unanswered)
{
    const int64_t range = nand->partition_size;
    for (loff_t offset = from; offset < range; offset += gVDInfo.block_size) {
        const int answer = query_bad_block(fd, offset);
        if (answer < 0 && unanswered == Unanswered::unknown && errno != ENOTTY) {
            VD_LOGE("%s [%s:%d] Error: bad-block query at %s 0x%x failed errno = %d, the copy's place is unknown",
                    nand->dev, static_cast<unsigned>(offset), errno);
            return kPlaceUnknown;
        }
        if (answer <= 0)
            return static_cast<uint32_t>(offset);
        if (first_meeting(nand, static_cast<uint32_t>(offset)))
            VD_LOGW("%s [%s:%d]notice: find bad block at %s 0x%x \n", nand->dev, static_cast<unsigned>(offset));
        // without a block size the search cannot move past a bad block
        if (gVDInfo.block_size == 0)
            break;
    }
    return kNoGoodBlock;
}

// Where the image lives on this partition: on eMMC, which keeps no bad-block
// table, always the start; on NAND the first block from `from` on that the
// driver calls good.
uint32_t locate_image(int fd, const vd_nand_info_s *nand, uint32_t from, Unanswered unanswered)
{
    if (is_emmc)
        return 0;
    return first_good_block(fd, nand, from, unanswered);
}

// The driver's count of reads that ECC could not correct, or nothing where no
// such count is kept (eMMC, a plain file, an old driver).
std::optional<uint32_t> ecc_failures(int fd)
{
    if (is_emmc)
        return std::nullopt;
    mtd_ecc_stats stats{};
    if (ioctl(fd, ECCGETSTATS, &stats) < 0)
        return std::nullopt;
    return stats.failed;
}

bool read_exactly(int fd, unsigned char *dest, unsigned int size, uint32_t offset)
{
    unsigned int done = 0;
    while (done < size) {
        const ssize_t got = pread(fd, dest + done, size - done, static_cast<off_t>(offset) + done);
        // a device that ends early fails the read rather than spin
        if (got <= 0)
            return false;
        done += static_cast<unsigned int>(got);
    }
    return true;
}

// Where a read takes its bytes from on eMMC: the page cache, which holds what
// every process wrote, or the card, for a read that verifies a write.
enum class Source { cache, medium };

// Reads size bytes at offset. An MTD read of a page that ECC could not correct
// still returns the page's bytes with a full count: only the driver's ECC
// statistics tell that they are not what was programmed. `checked` tells
// whether they could.
vd::ReadResult read_at(int fd, const vd_nand_info_s *nand, uint32_t offset, unsigned char *dest, unsigned int size,
                       Source source, bool &checked)
{
    checked = false;
    // the written range is clean after the write's sync, so it can be
    // dropped; a start-up's reads leave the cache alone, or a kernel would
    // read the card at every process start
    if (is_emmc && source == Source::medium)
        posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(size), POSIX_FADV_DONTNEED);
    const std::optional<uint32_t> failed_before = ecc_failures(fd);
    if (!read_exactly(fd, dest, size, offset)) {
        VD_LOGE("%s [%s:%d] Error: read %s failed", nand->dev);
        return vd::ReadResult::failed;
    }
    const std::optional<uint32_t> failed_after = failed_before ? ecc_failures(fd) : std::nullopt;
    checked = is_emmc || failed_after.has_value();
    if (failed_after && *failed_after != *failed_before) {
        VD_LOGE("%s [%s:%d] Error: read %s failed: %u uncorrectable ECC errors", nand->dev,
                *failed_after - *failed_before);
        return vd::ReadResult::ecc_failed;
    }
    return vd::ReadResult::ok;
}

// The partition read from the copy's place, through a device that may be
// open already.
int read_located(void *ram_ptr, unsigned int size, vd::PartitionDevice &device, Unanswered unanswered)
{
    vd_nand_info_s *nand = device.nand();
    if (!valid_request(ram_ptr, size, nand))
        return -1;
    const int fd = device.reader();
    if (fd < 0)
        return -1;
    const uint32_t place = locate_image(fd, nand, 0, unanswered);
    nand->nand_offset = place == kPlaceUnknown ? kNoGoodBlock : place;
    if (place == kNoGoodBlock)
        VD_LOGE("%s [%s:%d] Error: no good block at %s", nand->dev);
    if (nand->nand_offset == kNoGoodBlock)
        return -1;
    bool checked = false;
    const vd::ReadResult read =
        read_at(fd, nand, nand->nand_offset, static_cast<unsigned char *>(ram_ptr), size, Source::cache, checked);
    device.note_read_checked(checked);
    return read == vd::ReadResult::ok ? 0 : -1;
}

} // namespace

// A caller writes a copy where this search points (the tool's repair and
// provision do): a block whose query failed may be bad and hold an older
// copy, so it is no place for one, and the search gives none.
extern "C" int vendor_data_find_good_block(int fd, vd_nand_info_s *nand)
{
    if (nand == nullptr)
        return -1;
    const uint32_t place = first_good_block(fd, nand, 0, Unanswered::unknown);
    return place == kPlaceUnknown ? -1 : static_cast<int>(place);
}

extern "C" int qk_vendor_data_read_partition(void *ram_ptr, unsigned int size, vd_nand_info_s *nand)
{
    vd::PartitionDevice device(nand, vd::PartitionDevice::Use::read);
    return read_located(ram_ptr, size, device, Unanswered::good);
}

// The copy is always whole: the image at ram_ptr with its trailer, carrying
// the store's current sequence number.
extern "C" int qk_vendor_data_write_partition(const void *ram_ptr, unsigned int size, vd_nand_info_s *nand)
{
    if (!valid_request(ram_ptr, size, nand))
        return -1;
    if (size < VD_IMAGE_SIZE) {
        VD_LOGE("%s [%s:%d] Error: wrong parameter");
        return -1;
    }
    const vd::unique_buffer<unsigned char> copy = vd::stage_copy(static_cast<const unsigned char *>(ram_ptr), vd::gSequence);
    if (!copy.valid())
        return -1;
    vd::PartitionDevice device(nand, vd::PartitionDevice::Use::commit);
    return vd::write_copy(copy.get(), size, device, nand->nand_offset);
}

namespace vd {

constinit thread_local int gOpenErrno = 0;

int last_open_errno() { return gOpenErrno; }

unique_buffer<unsigned char> stage_copy(const unsigned char *image, uint64_t sequence)
{
    const unsigned int size = copy_size();
    unique_buffer<unsigned char> copy(size);
    if (copy.valid()) {
        std::memset(copy.get(), 0, size);
        std::memcpy(copy.get(), image, VD_IMAGE_SIZE);
        trailer::encode(image, sequence, copy.get() + VD_IMAGE_SIZE);
    }
    return copy;
}

// The hold's descriptor is open for writing: it serves reads and writes.
bool PartitionDevice::borrow_held()
{
    if (held_ < 0)
        held_ = held_device(nand_->dev);
    if (held_ < 0)
        return false;
    writable_ = true;
    missing_ = false;
    gOpenErrno = 0;
    return true;
}

int PartitionDevice::reader()
{
    if (fd_.valid() || held_ >= 0)
        return current();
    if (borrow_held())
        return held_;
    if (use_ == Use::commit) {
        fd_ = open_descriptor(nand_->dev, O_RDWR);
        writable_ = fd_.valid();
    }
    if (!writable_)
        fd_ = open_descriptor(nand_->dev, O_RDONLY);
    gOpenErrno = fd_.valid() ? 0 : errno;
    if (!fd_.valid()) {
        missing_ = device_missing(gOpenErrno);
        VD_LOGE("%s [%s:%d] Error: open failed %s: %s", nand_->dev, strerror(gOpenErrno));
    }
    return fd_.get();
}

int read_partition(void *ram_ptr, unsigned int size, PartitionDevice &device)
{
    return read_located(ram_ptr, size, device, Unanswered::unknown);
}

int PartitionDevice::writer()
{
    if (writable_ || borrow_held())
        return current();
    unique_fd opened = open_descriptor(nand_->dev, O_RDWR);
    gOpenErrno = opened.valid() ? 0 : errno;
    if (!opened.valid()) {
        VD_LOGE("%s [%s:%d] Error: open failed %d errno = %d, %s: %s", opened.get(), gOpenErrno, nand_->dev,
                strerror(gOpenErrno));
        return -1;
    }
    fd_ = std::move(opened);
    writable_ = true;
    return fd_.get();
}

int erase_copy_block(PartitionDevice &device, uint32_t place)
{
    vd_nand_info_s *nand = device.nand();
    if (place == kNoGoodBlock) {
        VD_LOGE("%s [%s:%d] Error: no good block at %s", nand->dev);
        return -1;
    }
    const int fd = device.writer();
    if (fd < 0)
        return -1;
    // eMMC rewrites in place; NAND programs only an erased block: pages
    // programmed over a block that did not erase hold the AND of old and new.
    // A device that has no erase at all (a plain file standing in for one)
    // is written without it and judged by what it reads back.
    if (!is_emmc && erase_block(fd, place, align2block(copy_size())) < 0 && errno != ENOTTY) {
        VD_LOGE("%s [%s %d]  Error: erase failed errno = %d", errno);
        return -1;
    }
    return 0;
}

namespace {

enum class Programmed { whole, not_started, torn };

Programmed program_at(const unsigned char *copy, unsigned int size, PartitionDevice &device, uint32_t place)
{
    vd_nand_info_s *nand = device.nand();
    const int fd = device.writer();
    if (fd < 0)
        return Programmed::not_started;
    // one write of whole pages: the image's, then the trailer's (NAND
    // programs them in order, so a torn copy lacks the trailer)
    const unsigned int write_size = copy_size();
    const bool written = is_emmc ? write_emmc_copy(fd, copy, write_size, size, place, nand->dev)
                                 : write_once(fd, copy, write_size, place, 0, size, nand->dev);
    return written ? Programmed::whole : Programmed::torn;
}

} // namespace

int program_copy(const unsigned char *copy, unsigned int size, PartitionDevice &device, uint32_t place)
{
    const Programmed programmed = program_at(copy, size, device, place);
    // a NAND program that stopped part way may leave the marker over a torn
    // image without its trailer, which a reader of the image alone takes, and
    // a start-up once the other copy is gone (eMMC writes the marker's sector last)
    if (programmed == Programmed::torn && !is_emmc)
        clear_copy(device, place);
    return programmed == Programmed::whole ? 0 : -1;
}

int write_copy(const unsigned char *copy, unsigned int size, PartitionDevice &device, uint32_t place)
{
    if (!valid_request(copy, size, device.nand()))
        return -1;
    if (erase_copy_block(device, place) != 0)
        return -1;
    return program_copy(copy, size, device, place);
}

uint32_t locate_copy(PartitionDevice &device, uint32_t from)
{
    vd_nand_info_s *nand = device.nand();
    if (nand == nullptr || nand->dev == nullptr || nand->dev[0] == '\0')
        return kNoGoodBlock;
    const int fd = device.reader();
    const uint32_t place = fd < 0 ? kNoGoodBlock : locate_image(fd, nand, from, Unanswered::unknown);
    return place == kPlaceUnknown ? kNoGoodBlock : place;
}

ReadResult read_copy_at(void *ram_ptr, unsigned int size, PartitionDevice &device, uint32_t offset)
{
    vd_nand_info_s *nand = device.nand();
    if (!valid_request(ram_ptr, size, nand))
        return ReadResult::failed;
    const int fd = device.reader();
    if (fd < 0)
        return ReadResult::failed;
    bool checked = false;
    const ReadResult read = read_at(fd, nand, offset, static_cast<unsigned char *>(ram_ptr), size, Source::medium, checked);
    device.note_read_checked(checked);
    return read;
}

// A pattern that sets and clears bits of every byte and, with no marker,
// is no copy to any reader.
constexpr unsigned char kProbePattern = 0xA5;
static_assert((VD_MARKER & 0xFFu) != kProbePattern, "the pattern carries no marker");

bool takes_programs(PartitionDevice &device, uint32_t place)
{
    const unsigned int size = copy_size();
    unique_buffer<unsigned char> pattern(size), back(size);
    if (!pattern.valid() || !back.valid() || erase_copy_block(device, place) != 0)
        return false;
    std::memset(pattern.get(), kProbePattern, size);
    const int fd = device.writer();
    if (fd < 0 || !write_once(fd, pattern.get(), size, place, 0, size, device.nand()->dev))
        return false;
    return read_copy_at(back.get(), size, device, place) == ReadResult::ok &&
           std::memcmp(back.get(), pattern.get(), size) == 0;
}

int retire_blocks(PartitionDevice &device, uint32_t from, uint32_t to)
{
    vd_nand_info_s *nand = device.nand();
    const int fd = device.writer();
    if (fd < 0)
        return -1;
    for (uint32_t offset = from; offset < to; offset += gVDInfo.block_size) {
        if (mark_bad_block(fd, offset) < 0) {
            VD_LOGE("%s [%s:%d] Error: mark bad block at %s 0x%x failed errno = %d", nand->dev, offset, errno);
            return -1;
        }
        VD_LOGW("%s [%s:%d]notice: mark bad block at %s 0x%x", nand->dev, offset);
    }
    return 0;
}

int clear_copy(PartitionDevice &device, uint32_t place)
{
    vd_nand_info_s *nand = device.nand();
    if (nand->dev == nullptr || nand->dev[0] == '\0' || place == kNoGoodBlock)
        return -1;
    const int fd = device.writer();
    if (fd < 0)
        return -1;
    if (!is_emmc && erase_block(fd, place, align2block(copy_size())) == 0)
        return 0;
    // programming zeros clears the marker's bits whatever the block held
    // before; on eMMC the marker's sector alone makes the copy valid
    const unsigned int size = is_emmc ? kEmmcSector : align2page(VD_IMAGE_SIZE);
    unique_buffer<unsigned char> zeros(size);
    if (!zeros.valid())
        return -1;
    std::memset(zeros.get(), 0, size);
    const bool cleared = write_once(fd, zeros.get(), size, place, 0, size, nand->dev) &&
                         (!is_emmc || sync_to_device(fd, nand->dev));
    return cleared ? 0 : -1;
}

void forget_logged_bad_blocks()
{
    for (auto &partition : gBadLogged)
        for (std::atomic<uint32_t> &entry : partition)
            entry.store(0, std::memory_order_relaxed);
}

} // namespace vd
