// Store core: the process-wide state, the image's validity marker, and the
// lifecycle that starts the store, loads and repairs the copies and releases.
#include "log.h"
#include "owned.h"
#include "vendordata_private.h"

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

// Rewrites a copy that failed to load from the current image. The whole image
// is written, whatever the page size, and under the store lock, since a commit
// of another process may run on the same partition between the failed load
// and this repair. The outcome is not examined: a copy that stays damaged is
// rewritten by the next commit or start-up.
void repair_copy(vd_nand_info_s *nand)
{
    const vd::StoreLock lock;
    if (lock.held())
        qk_vendor_data_write_partition(gVDPart, VD_IMAGE_SIZE, nand);
}

// Loads the primary copy, falling back to the backup, and repairs the one that
// failed. Two valid copies are never compared.
void load_image()
{
    vd_nand_info_s *primary = &gVDInfo.nand[E_VD_VENDORADATA];
    vd_nand_info_s *backup = &gVDInfo.nand[E_VD_VDRESTORE];

    if (vendor_data_load(gVDInfo.partition_path, &gVDPart, primary) == 0) {
        if (vendor_data_load(gVDInfo.partition_restore_path, nullptr, backup) != 0)
            repair_copy(backup);
        return;
    }
    if (vendor_data_load(gVDInfo.partition_restore_path, &gVDPart, backup) == 0) {
        repair_copy(primary);
        return;
    }
    VD_LOGE("%s [%s %d] Error: both block can not load");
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
    gVDPart = nullptr;
}

} // namespace

extern "C" unsigned char *qk_vendor_data_init(void)
{
    if (gVDPart != nullptr)
        return gVDPart;

    gVDInfo.offset = 0;
    gVDInfo.chunk_fd = -1;
    if (load_partition_info() == -1) {
        VD_LOGE(" %s [%s %d] Error: load_partition_info failed");
        return nullptr;
    }
    load_image();
    // with no loaded image a valid chunk may still become the image
    vendor_data_init_chunk(&gVDPart);
    return gVDPart;
}

extern "C" int vendor_data_load(char *dev, unsigned char **value, vd_nand_info_s *nand)
{
    const unsigned int align_size = align2page(VD_IMAGE_SIZE);
    vd::unique_buffer<unsigned char> buffer(align_size);
    if (!buffer.valid()) {
        VD_LOGE("%s [%s %d] Error: dev = %s size = %d malloc failed", printable(dev), gVDInfo.page_size);
        return -1;
    }
    std::memset(buffer.get(), 0, align_size);

    const vd::StoreLock lock;
    if (!lock.held())
        return -1;
    if (qk_vendor_data_read_partition(buffer.get(), VD_IMAGE_SIZE, nand) < 0 || vendor_data_check(buffer.get()) != 0)
        return -1;
    if (value != nullptr)
        *value = buffer.release();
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
