// Declarations shared by the store's source units but not exported.
#pragma once

#include "vendordata.h"

#include <cstddef>
#include <cstdint>
#include <pthread.h>

#define VD_HIDDEN __attribute__((visibility("hidden")))

extern "C" {

// 1 while the eMMC flow is in force, 0 for raw NAND; set by every discovery.
VD_HIDDEN extern int is_emmc;
// The in-process half of the store lock.
VD_HIDDEN extern pthread_mutex_t gVDMutex;

// Finds the device paths of both partitions; returns the primary's or NULL.
VD_HIDDEN char *extract_partition_path(void);
// Runs discovery, then fills in sizes, erase and page sizes and masks.
VD_HIDDEN int load_partition_info(void);

// One span of a batch write: len bytes from data go to image byte pos.
struct vd_span {
    unsigned int pos;
    unsigned int len;
    const unsigned char *data;
};
// Applies every span to the image and commits it once, under one hold of the
// store lock; a span outside the image refuses the whole batch with nothing
// changed. With no span it commits the image as it is. Results as
// qk_vendor_data_write.
VD_HIDDEN int vendor_data_write_spans(const struct vd_span *spans, size_t count);

} // extern "C"

namespace vd {

// Fixed places of the device world the store lives in.
inline constexpr const char kProcMtd[] = "/proc/mtd";
inline constexpr const char kSysMtd[] = "/sys/class/mtd/";
inline constexpr const char kEmmcKeyDevice[] = "/dev/mmcblk0p3";
inline constexpr const char kDevPrefix[] = "/dev/";
inline constexpr const char kEmmcPartPrefix[] = "mmcblk0p";
inline constexpr const char kPrimaryName[] = "vendordata";
inline constexpr const char kBackupName[] = "vd_restore";
inline constexpr const char kLockFile[] = "/tmp/qk_vendordata_lock";
inline constexpr const char kCmdline[] = "/proc/cmdline";
inline constexpr const char kKernelMem[] = "/dev/mem";

// A partition's nand_offset when it has no good block.
inline constexpr uint32_t kNoGoodBlock = 0xFFFFFFFFU;

// The copy's place on a partition: the first erase block at or after `from`
// that the driver does not report bad (eMMC: 0), or kNoGoodBlock.
VD_HIDDEN uint32_t locate_copy(vd_nand_info_s *nand, uint32_t from);
// Reads size bytes at offset, as qk_vendor_data_read_partition reads the copy
// at its place; 0 or -1.
VD_HIDDEN int read_copy_at(void *ram_ptr, unsigned int size, vd_nand_info_s *nand, uint32_t offset);
// Marks the erase blocks in [from, to) bad; 0 when the driver took every one.
VD_HIDDEN int retire_blocks(vd_nand_info_s *nand, uint32_t from, uint32_t to);
// Makes the copy at nand_offset carry no marker: NAND erases its block, or
// where that fails programs zeros; eMMC zeros the marker's sector. 0 or -1.
VD_HIDDEN int clear_copy(vd_nand_info_s *nand);

// The chunk mapping as mmap made it: its page-aligned start and its length
// (page offset + image). gVDPart points page_offset bytes into it.
struct ChunkMapping {
    void *start;
    std::size_t length;
};
VD_HIDDEN extern ChunkMapping gChunkMapping;

// Unmaps the whole chunk mapping; returns munmap's result (0 when none is mapped).
VD_HIDDEN int unmap_chunk();

// Holds the store lock for a scope; held() tells whether it was obtained.
class StoreLock {
public:
    StoreLock() : held_(vendor_data_get_lock(&fd_) == 0) {}
    StoreLock(const StoreLock &) = delete;
    StoreLock &operator=(const StoreLock &) = delete;
    ~StoreLock()
    {
        if (held_)
            vendor_data_release_lock(&fd_);
    }
    bool held() const { return held_; }

private:
    int fd_ = -1;
    bool held_;
};

} // namespace vd
