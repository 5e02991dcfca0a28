// Store core: the process-wide state, the image's validity marker, and the
// lifecycle that starts the store, loads and repairs the copies and releases.
#include "log.h"
#include "owned.h"
#include "trailer.h"
#include "vendordata_private.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

// All state lives in zero-initialised storage: nothing runs at load.
extern "C" {
vd_part_info_s gVDInfo;
unsigned char *gVDPart;
vd_part_info_s vd_part_info;
vendor_data_sync_mode VENDOR_DATA_SYNC_DIRECT = WRITE_TO_CHUNK;
int is_emmc;
pthread_mutex_t gVDMutex = PTHREAD_MUTEX_INITIALIZER;
}

unsigned char vd::gBaseImage[VD_IMAGE_SIZE];
unsigned char vd::gPrivateImage[VD_IMAGE_SIZE];
constinit uint64_t vd::gSequence = 0;

int vd::check_marker(const unsigned char *data, int missing_priority)
{
    if (data == nullptr) {
        VD_LOGW("%s [%s %d] null pointer ");
        return -1;
    }
    // big-endian whatever the processor's byte order
    const uint32_t chk = uint32_t{data[VD_MARKER_OFFSET]} << 24 | uint32_t{data[VD_MARKER_OFFSET + 1]} << 16 |
                         uint32_t{data[VD_MARKER_OFFSET + 2]} << 8 | uint32_t{data[VD_MARKER_OFFSET + 3]};
    if (chk == VD_MARKER)
        return 0;
    VD_LOG_AT(missing_priority, "%s [%s %d], Error: chk = 0x%x ", chk);
    return -1;
}

extern "C" int vendor_data_check(const unsigned char *data) { return vd::check_marker(data, VD_LOG_ERROR); }

namespace {

const char *printable(const char *text)
{
    return text ? text : "(null)";
}

using vd::trailer::Verdict;

// One copy read from its partition with its trailer and judged, by a caller
// that holds the store lock. The image's buffer is a whole page where pages
// are larger than the image, zeroed, with the image in its first 2048 bytes.
class LoadedCopy {
public:
    // eMMC geometry has no page mask, so align2page would log its error on
    // every healthy start-up; its answer there is the image's own size
    LoadedCopy(const char *dev, vd::PartitionDevice &device)
        : size_(is_emmc ? VD_IMAGE_SIZE : align2page(VD_IMAGE_SIZE)), buffer_(size_)
    {
        if (!buffer_.valid()) {
            VD_LOGE("%s [%s %d] Error: dev = %s size = %d malloc failed", printable(dev), gVDInfo.page_size);
            return;
        }
        std::memset(buffer_.get(), 0, size_);
        unsigned char copy[vd::trailer::kCopySize] = {};
        if (vd::read_partition(copy, sizeof copy, device) != 0) {
            // a device that exists but does not read may hold anything, the record too
            const bool has_device = dev != nullptr && dev[0] != '\0';
            unreadable_ = has_device && !device.missing();
            absent_ = !unreadable_;
            open_errno_ = has_device ? vd::last_open_errno() : 0;
            return;
        }
        firm_ = device.read_checked();
        if (vendor_data_check(copy) != 0) {
            erased_ = std::all_of(copy, copy + VD_IMAGE_SIZE, [&](unsigned char b) { return b == copy[0]; }) &&
                      (copy[0] == 0xFF || copy[0] == 0);
            return;
        }
        assessment_ = vd::trailer::assess(copy);
        if (assessment_.verdict == Verdict::mismatched)
            VD_LOGE("%s [%s %d] Error: %s does not match its checksum", printable(dev));
        std::memcpy(buffer_.get(), copy, VD_IMAGE_SIZE);
    }
    LoadedCopy(const LoadedCopy &) = delete;
    LoadedCopy &operator=(const LoadedCopy &) = delete;

    Verdict verdict() const { return assessment_.verdict; }
    uint64_t sequence() const { return assessment_.sequence; }
    // Loads by itself: its checksum matches, or it has none to check.
    bool sound() const { return verdict() == Verdict::verified || verdict() == Verdict::unchecked; }
    bool carries_marker() const { return verdict() != Verdict::invalid; }
    bool unreadable() const { return unreadable_; }
    // No partition, or no device behind it.
    bool absent() const { return absent_; }
    // Read, without the marker, all erased or all zeros.
    bool erased() const { return erased_; }
    // Why its device did not open (0: it opened, or there is none).
    int open_errno() const { return open_errno_; }
    // Its read showed that its pages hold what was programmed (see
    // PartitionDevice::read_checked).
    bool firm() const { return firm_; }
    // The same image, judged the same: nothing to repair.
    bool same_as(const LoadedCopy &other) const
    {
        return verdict() == other.verdict() && sequence() == other.sequence() &&
               std::memcmp(buffer_.get(), other.buffer_.get(), VD_IMAGE_SIZE) == 0;
    }
    const unsigned char *get() const { return buffer_.get(); }
    // Hands the buffer to a plain C owner.
    unsigned char *release() { return buffer_.release(); }

private:
    unsigned int size_;
    vd::unique_buffer<unsigned char> buffer_;
    bool unreadable_ = false;
    bool absent_ = false;
    bool erased_ = false;
    int open_errno_ = 0;
    bool firm_ = false;
    vd::trailer::Assessment assessment_{Verdict::invalid, 0};
};

// Both copies as the store lock's holder finds them.
struct LoadedPair {
    explicit LoadedPair(vd::PartitionDevices &devices)
        : primary(gVDInfo.partition_path, devices.primary), backup(gVDInfo.partition_restore_path, devices.backup)
    {
    }
    LoadedCopy primary;
    LoadedCopy backup;
};

// Which copy a start-up takes:
//
//   primary \ backup   verified        unchecked       mismatched      nothing
//   verified           higher sequence primary         primary         primary
//                      (primary if =)
//   unchecked          backup          primary         primary         primary
//   mismatched         backup          backup          primary         primary
//   nothing            backup          backup          backup          none
//
// "unchecked" is a copy with the marker and no trailer (the factory's, an
// older version's), "mismatched" one whose trailer is intact but does not
// match its image. Beside a verified copy either is what a commit left
// unfinished (a NAND copy whose trailer page was never programmed) or bytes
// that changed on flash; when no copy verifies they load on their marker as
// they always did, so a device that an older version wrote last (on eMMC its
// writes leave this version's trailer after an image it did not write)
// keeps its record. A mismatched copy is known to be damaged, so beside an
// unchecked one it never wins.
LoadedCopy *choose(LoadedPair &pair)
{
    LoadedCopy &primary = pair.primary, &backup = pair.backup;
    const bool primary_verified = primary.verdict() == Verdict::verified;
    const bool backup_verified = backup.verdict() == Verdict::verified;
    if (primary_verified && backup_verified)
        return backup.sequence() > primary.sequence() ? &backup : &primary;
    if (primary_verified || backup_verified)
        return primary_verified ? &primary : &backup;
    if (primary.verdict() == Verdict::mismatched && backup.verdict() == Verdict::unchecked)
        return &backup;
    if (primary.carries_marker() || backup.carries_marker())
        return primary.carries_marker() ? &primary : &backup;
    return nullptr;
}

// The highest sequence number either copy carries: every copy written later
// carries a higher one, whichever copy a start-up takes.
uint64_t highest_sequence(const LoadedPair &pair)
{
    return std::max(pair.primary.sequence(), pair.backup.sequence());
}

} // namespace

namespace {

// The survey of both copies as `pair` read them.
void describe(vd::Survey &survey, LoadedPair &pair)
{
    const LoadedCopy *chosen = choose(pair);
    survey.chosen = chosen == nullptr ? -1 : chosen == &pair.primary ? 0 : 1;
    for (int i = 0; i < 2; ++i) {
        const LoadedCopy &copy = i == 0 ? pair.primary : pair.backup;
        survey.copies[i].verified = copy.verdict() == Verdict::verified;
        survey.copies[i].sound = copy.sound();
        survey.copies[i].unreadable = copy.unreadable();
        survey.copies[i].absent = copy.absent();
        survey.copies[i].erased = copy.erased();
        survey.copies[i].verdict = copy.verdict();
        survey.copies[i].sequence = copy.sequence();
        survey.copies[i].open_errno = copy.open_errno();
        std::memcpy(survey.copies[i].image, copy.get(), VD_IMAGE_SIZE);
    }
}

} // namespace

bool vd::survey_copies(Survey &survey, PartitionDevices &devices)
{
    LoadedPair pair(devices);
    describe(survey, pair);
    // the next commit counts on from the copies that other processes wrote
    gSequence = std::max(gSequence, highest_sequence(pair));
    return survey.chosen >= 0;
}

bool vd::Survey::holds_record(int index) const
{
    if (chosen < 0)
        return false;
    const CopyView &copy = copies[index];
    return (index == chosen || copy.sound) &&
           std::memcmp(copy.image, copies[chosen].image, VD_IMAGE_SIZE) == 0;
}

namespace {

// Rewrites a copy from the image and the current sequence number, the whole
// copy whatever the page size, as a commit writes it: past a worn block,
// whose erase or program fails while the driver calls it good, as a commit
// moves. A copy that stays damaged is rewritten by the next commit or start-up.
int repair_copy(const unsigned char *image, int partition)
{
    vd::PartitionDevice device(&gVDInfo.nand[partition], vd::PartitionDevice::Use::commit);
    return vd::repair_partition(image, device, partition == E_VD_VENDORADATA ? vd::kPrimaryName : vd::kBackupName);
}

// Loads both copies, takes the one the table above names and, when the
// process may write, rewrites the other unless it is the same, so that both
// copies are equal after every start-up and a later failure of one cannot
// roll back to the other. The caller holds the store lock, so no commit of
// another process falls between a load and the repair that relies on it.
// NULL when no copy loaded; `unknown` then says whether a copy could not be
// read, so that what flash holds is not known. With `look`, the copies are
// read through its devices and its survey keeps what they held, for a
// commit in the same hold while no repair has changed them.
//
// A copy read where the driver keeps no ECC statistics is not shown to be
// firm: a program that a power cut stopped part way may leave pages that
// read right once and fail later. Beside a copy that holds a record of its
// own, the repair then rewrites the copy it took first, and the other only
// once that one reads back: a cut in the first write leaves the other
// record, a cut in the second the firm copy just written. The other way
// round, the repair's erase would leave the unfirm copy alone.
unsigned char *load_image(bool may_repair, bool &unknown, vd::FirstLook *look)
{
    vd::PartitionDevices own_devices(vd::PartitionDevice::Use::read);
    LoadedPair pair(look != nullptr ? look->devices : own_devices);
    LoadedCopy *chosen = choose(pair);
    unknown = chosen == nullptr && (pair.primary.unreadable() || pair.backup.unreadable());
    if (chosen == nullptr)
        return nullptr;
    const bool primary_chosen = chosen == &pair.primary;
    const LoadedCopy &other = primary_chosen ? pair.backup : pair.primary;
    const bool repair = may_repair && !other.same_as(*chosen);
    if (look != nullptr) {
        describe(look->survey, pair);
        look->kept = !repair;
    }
    const bool firm_first = repair && !chosen->firm() && other.sound();
    vd::gSequence = highest_sequence(pair);
    unsigned char *image = chosen->release();
    const int chosen_partition = primary_chosen ? E_VD_VENDORADATA : E_VD_VDRESTORE;
    if (firm_first && repair_copy(image, chosen_partition) != 0)
        return image;
    if (repair)
        repair_copy(image, primary_chosen ? E_VD_VDRESTORE : E_VD_VENDORADATA);
    return image;
}

// The loads, the repairs and the chunk's step under one hold of the store
// lock: a process that sets the chunk from its flash image must not
// overwrite what another process has committed into it meanwhile. A process
// that holds no exclusive record lock writes nothing: it repairs no copy and
// takes the chunk only when it holds what flash holds already.
unsigned char *start_store(const vd::StoreLock &lock, vd::FirstLook *look)
{
    bool unknown = false;
    unsigned char *image = load_image(lock.may_write(), unknown, look);
    if (image == nullptr)
        VD_LOGE("%s [%s %d] Error: both block can not load");
    vd::mirror_chunk(&image, lock.may_write(), unknown);
    if (image != nullptr)
        vd::advance_base(image);
    return image;
}

// Start-ups finished in this process: a thread that waited for another's
// start-up shares its result instead of starting the store a second time.
constinit std::atomic<unsigned> gStartUps{0};

unsigned char *start_once()
{
    const unsigned seen = vd::start_ups();
    const vd::StoreLock lock(vd::Want::read);
    return vd::start_in_hold(lock, seen, nullptr);
}

// Which of the two the image is, the store's own record says: a client may
// have overwritten the exported descriptor.
void free_image()
{
    if (vd::on_chunk()) {
        if (vd::close_chunk() == -1)
            VD_LOGE("%s [%s %d] Error: Can't unmap memory");
    } else {
        std::free(gVDPart);
    }
    __atomic_store_n(&gVDPart, nullptr, __ATOMIC_RELEASE);
}

} // namespace

unsigned vd::start_ups() { return gStartUps.load(std::memory_order_acquire); }

unsigned char *vd::start_in_hold(const StoreLock &lock, unsigned seen, FirstLook *look)
{
    if (gVDPart != nullptr || gStartUps.load(std::memory_order_relaxed) != seen)
        return gVDPart;

    gVDInfo.offset = 0;
    gVDInfo.chunk_fd = -1;
    unsigned char *image = nullptr;
    if (discovered_devices() == -1)
        VD_LOGE(" %s [%s %d] Error: load_partition_info failed");
    else
        image = start_store(lock, look);
    // published once whole: readers that take no lock find it or NULL
    __atomic_store_n(&gVDPart, image, __ATOMIC_RELEASE);
    gStartUps.fetch_add(1, std::memory_order_release);
    return image;
}

extern "C" unsigned char *qk_vendor_data_init(void)
{
    if (unsigned char *image = __atomic_load_n(&gVDPart, __ATOMIC_ACQUIRE))
        return image;
    return start_once();
}

extern "C" int vendor_data_load(const char *dev, unsigned char **value, vd_nand_info_s *nand)
{
    const vd::StoreLock lock(vd::Want::read);
    if (!lock.held())
        return -1;
    vd::PartitionDevice device(nand, vd::PartitionDevice::Use::read);
    LoadedCopy copy(dev, device);
    if (!copy.sound())
        return -1;
    if (value != nullptr)
        *value = copy.release();
    return 0;
}

extern "C" int qk_vendor_data_release(void)
{
    if (gVDPart != nullptr)
        free_image();
    std::free(gVDInfo.partition_path);
    std::free(gVDInfo.partition_restore_path);
    std::memset(&gVDInfo, 0, sizeof gVDInfo);
    vd::gSequence = 0;
    return 0;
}

extern "C" int vendor_data_check_content(void)
{
    if (gVDPart != nullptr) {
        if (vendor_data_check(gVDPart) == 0)
            return 0;
        qk_vendor_data_release();
    }
    return qk_vendor_data_init() == nullptr ? -1 : 0;
}
