/*
 * Vendor data store: one 2048-byte record of device settings, kept in two
 * flash partitions ("vendordata" and its backup "vd_restore") on raw NAND or
 * eMMC, and shared between processes through reserved memory when the kernel
 * command line names an area.
 *
 * Status functions return 0 on success and -1 on failure; functions that hand
 * out the image or a pointer into it return NULL on failure.
 *
 * Threads: start the store once (qk_vendor_data_init) before other threads use
 * it, do not release it while they run, and keep reads of a field from
 * overlapping writes of the same field. Writers of all threads and processes
 * are serialized by the store lock.
 */
#ifndef VENDORDATA_H
#define VENDORDATA_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VD_EXPORT __attribute__((visibility("default")))
#else
#define VD_EXPORT
#endif

/* The image: VD_IMAGE_SIZE bytes, valid when bytes 124..127 hold VD_MARKER
 * read big-endian (the bytes 'V', 'D', ' ', 0x7F). */
#define VD_IMAGE_SIZE 2048
#define VD_MARKER_OFFSET 124
#define VD_MARKER 0x5644207FU

typedef enum vd_part_index {
    E_VD_VENDORADATA = 0, /* primary partition "vendordata" */
    E_VD_VDRESTORE = 1,   /* backup partition "vd_restore" */
    E_VD_MAX = 2
} vd_part_index;

typedef enum vendor_data_sync_mode {
    WRITE_TO_CHUNK = 0,
    READ_FROM_CHUNK = 1,
    MMAP_CHUNK = 2,
    MUNMAP_CHUNK = 3
} vendor_data_sync_mode;

/* One partition. */
typedef struct vd_nand_info_s {
    uint32_t nand_offset;    /* erase block holding the copy; 0xFFFFFFFF: no good block */
    uint32_t partition_size; /* bytes; 0 on eMMC */
    char *dev;               /* device path; borrowed from the path strings below */
} vd_nand_info_s;

/* The store's state: partitions, flash geometry and the chunk. */
typedef struct vd_part_info_s {
    char *partition_name;         /* device name of the primary, inside partition_path */
    char *partition_restore_name; /* device name of the backup, inside partition_restore_path */
    char *partition_path;         /* owned */
    char *partition_restore_path; /* owned */
    uint32_t partition_addr_start;
    uint32_t partition_addr_backup;
    uint32_t block_size; /* erase-block size; 0 on eMMC */
    uint32_t page_size;  /* write-page size; 2048 on eMMC */
    uint32_t offset;     /* physical address of the chunk; 0: none known */
    uint32_t block_mask;
    uint32_t page_mask;
    int32_t chunk_fd; /* descriptor behind the chunk mapping; -1: none */
    vd_nand_info_s nand[E_VD_MAX];
} vd_part_info_s;

/* Layout of the MTD erase request. */
typedef struct vendor_data_erase_info {
    uint32_t start;
    uint32_t length;
} vendor_data_erase_info;

VD_EXPORT extern vd_part_info_s gVDInfo;
VD_EXPORT extern unsigned char *gVDPart;
VD_EXPORT extern vd_part_info_s vd_part_info;
VD_EXPORT extern vendor_data_sync_mode VENDOR_DATA_SYNC_DIRECT;

/* lifecycle */
VD_EXPORT unsigned char *qk_vendor_data_init(void);
VD_EXPORT int qk_vendor_data_release(void);
VD_EXPORT int vendor_data_check_content(void);
VD_EXPORT int vendor_data_load(char *dev, unsigned char **value, vd_nand_info_s *nand);
VD_EXPORT int vendor_data_check(unsigned char *data);

/* geometry */
VD_EXPORT unsigned int align2page(unsigned int value);
VD_EXPORT unsigned int align2block(unsigned int value);

/* partition I/O */
VD_EXPORT int vendor_data_find_good_block(int fd, vd_nand_info_s *nand);
VD_EXPORT int qk_vendor_data_read_partition(void *ram_ptr, unsigned int size, vd_nand_info_s *nand);
VD_EXPORT int qk_vendor_data_write_partition(void *ram_ptr, unsigned int size, vd_nand_info_s *nand);

/* store lock */
VD_EXPORT int vendor_data_get_lock(int *lock_fd);
VD_EXPORT int vendor_data_release_lock(int *lock_fd);
VD_EXPORT int vendor_data_lock(int fd, short locktype);

/* reserved-memory chunk */
VD_EXPORT int vendor_data_parse_offset(void);
VD_EXPORT int vendor_data_init_chunk(unsigned char **part);
VD_EXPORT int vendor_data_check_chunk(unsigned char *chunk);
VD_EXPORT int dump_chunk(void);

/* raw access and the dual-copy commit */
VD_EXPORT int qk_vendor_data_read(unsigned char *output, unsigned int pos, unsigned int len);
VD_EXPORT int qk_vendor_data_write(unsigned char *input, unsigned int pos, unsigned int len);
VD_EXPORT unsigned char *vendor_data_extract_raw(int pos, int len);

/* typed fields: readers take the position first, writers the value first */
VD_EXPORT int qk_vendor_data_read_bool(unsigned int pos, bool *value);
VD_EXPORT int qk_vendor_data_read_int(unsigned int pos, unsigned int len, int *value);
VD_EXPORT int qk_vendor_data_read_string(unsigned int pos, unsigned int len, char *value);
VD_EXPORT int qk_vendor_data_write_bool(bool value, unsigned int pos);
VD_EXPORT int qk_vendor_data_write_int(int value, unsigned int pos, unsigned int len);
VD_EXPORT int qk_vendor_data_write_string(char *value, unsigned int pos, unsigned int len);

#ifdef __cplusplus
}
#endif

#endif /* VENDORDATA_H */
