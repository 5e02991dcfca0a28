// Store core: the process-wide state, the image's validity marker, and the
// lifecycle that starts the store, loads and repairs the copies and releases.
#include "log.h"
#include "owned.h"
#include "vendordata_private.h"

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

extern "C" int vendor_data_check(unsigned char *data)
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
    VD_LOGE("%s [%s %d], Error: chk = 0x%x ", chk);
    return -1;
}

namespace {

const char *printable(const char *text)
{
    return text ? text : "(null)";
}

// One copy read from its partition and checked for the marker, by a caller
// that holds the store lock. The buffer is a whole page where pages are larger
// than the image, zeroed, with the image in its first 2048 bytes.
class LoadedCopy {
public:
    LoadedCopy(const char *dev, vd_nand_info_s *nand) : size_(align2page(VD_IMAGE_SIZE)), buffer_(size_)
    {
        if (!buffer_.valid()) {
            VD_LOGE("%s [%s %d] Error: dev = %s size = %d malloc failed", printable(dev), gVDInfo.page_size);
            return;
        }
        std::memset(buffer_.get(), 0, size_);
        loaded_ = qk_vendor_data_read_partition(buffer_.get(), VD_IMAGE_SIZE, nand) == 0 &&
                  vendor_data_check(buffer_.get()) == 0;
    }
    LoadedCopy(const LoadedCopy &) = delete;
    LoadedCopy &operator=(const LoadedCopy &) = delete;

    bool loaded() const { return loaded_; }
    const unsigned char *get() const { return buffer_.get(); }
    bool holds(const unsigned char *image) const { return std::memcmp(buffer_.get(), image, VD_IMAGE_SIZE) == 0; }
    // Hands the buffer to a plain C owner.
    unsigned char *release() { return buffer_.release(); }

private:
    unsigned int size_;
    vd::unique_buffer<unsigned char> buffer_;
    bool loaded_ = false;
};

} // namespace

bool vd::read_current_copy(unsigned char *image)
{
    for (vd_nand_info_s &nand : gVDInfo.nand) {
        const LoadedCopy copy(nand.dev, &nand);
        if (copy.loaded()) {
            std::memcpy(image, copy.get(), VD_IMAGE_SIZE);
            return true;
        }
    }
    return false;
}

namespace {

// Rewrites a copy from the image, the whole image whatever the page size.
// The outcome is not examined: a copy that stays damaged is rewritten by the
// next commit or start-up.
void repair_copy(unsigned char *image, vd_nand_info_s *nand)
{
    qk_vendor_data_write_partition(image, VD_IMAGE_SIZE, nand);
}

// Loads the primary copy, falling back to the backup, and, when the process
// may write, rewrites the one that failed; a backup that differs from the
// primary is rewritten too, so that a later failure of the primary cannot
// roll back to it. The caller holds the store lock, so no commit of another
// process falls between a load and the repair that relies on it. NULL when
// neither copy loaded.
unsigned char *load_image(bool may_repair)
{
    vd_nand_info_s *primary = &gVDInfo.nand[E_VD_VENDORADATA];
    vd_nand_info_s *backup = &gVDInfo.nand[E_VD_VDRESTORE];

    LoadedCopy first(gVDInfo.partition_path, primary);
    if (first.loaded()) {
        unsigned char *image = first.release();
        const LoadedCopy second(gVDInfo.partition_restore_path, backup);
        if (may_repair && (!second.loaded() || !second.holds(image)))
            repair_copy(image, backup);
        return image;
    }
    LoadedCopy fallback(gVDInfo.partition_restore_path, backup);
    if (!fallback.loaded())
        return nullptr;
    unsigned char *image = fallback.release();
    if (may_repair)
        repair_copy(image, primary);
    return image;
}

// The loads, the repairs and the chunk's check and reset under one hold of
// the store lock: a process that resets the chunk from its flash image must
// not overwrite what another process has committed into it meanwhile. A
// process that holds no exclusive record lock writes nothing: it repairs no
// copy and takes the chunk only when it is valid already.
unsigned char *start_store(const vd::StoreLock &lock)
{
    unsigned char *image = load_image(lock.may_write());
    if (image == nullptr)
        VD_LOGE("%s [%s %d] Error: both block can not load");
    else
        std::memcpy(vd::gBaseImage, image, VD_IMAGE_SIZE);
    if (lock.may_write() || image == nullptr) {
        vendor_data_init_chunk(&image);
        return image;
    }
    unsigned char *chunk = nullptr;
    if (vendor_data_init_chunk(&chunk) != 0)
        return image;
    std::free(image);
    return chunk;
}

// Start-ups finished in this process: a thread that waited for another's
// start-up shares its result instead of starting the store a second time.
constinit std::atomic<unsigned> gStartUps{0};

unsigned char *start_once()
{
    const unsigned seen = gStartUps.load(std::memory_order_acquire);
    const vd::StoreLock lock(vd::Want::read);
    if (gVDPart != nullptr || gStartUps.load(std::memory_order_relaxed) != seen)
        return gVDPart;

    gVDInfo.offset = 0;
    gVDInfo.chunk_fd = -1;
    unsigned char *image = nullptr;
    if (load_partition_info() == -1)
        VD_LOGE(" %s [%s %d] Error: load_partition_info failed");
    else
        image = start_store(lock);
    // published once whole: readers that take no lock find it or NULL
    __atomic_store_n(&gVDPart, image, __ATOMIC_RELEASE);
    gStartUps.fetch_add(1, std::memory_order_release);
    return image;
}

void free_image()
{
    if (gVDInfo.chunk_fd >= 0) {
        if (vd::unmap_chunk() == -1)
            VD_LOGE("%s [%s %d] Error: Can't unmap memory");
        close(gVDInfo.chunk_fd);
        gVDInfo.chunk_fd = -1;
    } else {
        std::free(gVDPart);
    }
    __atomic_store_n(&gVDPart, nullptr, __ATOMIC_RELEASE);
}

} // namespace

extern "C" unsigned char *qk_vendor_data_init(void)
{
    if (unsigned char *image = __atomic_load_n(&gVDPart, __ATOMIC_ACQUIRE))
        return image;
    return start_once();
}

extern "C" int vendor_data_load(char *dev, unsigned char **value, vd_nand_info_s *nand)
{
    const vd::StoreLock lock(vd::Want::read);
    if (!lock.held())
        return -1;
    LoadedCopy copy(dev, nand);
    if (!copy.loaded())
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
