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
