/*
 * Vendor data store: one 2048-byte record of device settings, kept in two
 * flash partitions ("vendordata" and its backup "vd_restore") on raw NAND or
 * eMMC, and shared between processes through reserved memory when the kernel
 * command line names an area.
 *
 * Status functions return 0 on success and -1 on failure; functions that hand
 * out the image or a pointer into it return NULL on failure.
 *
 * Threads: the first data call may come from several threads at once (the
 * store starts once; the others wait and share the result). Do not release
 * the store while other threads use it, and keep reads of a field from
 * overlapping writes of the same field. Writers of all threads and processes
 * are serialized by the store lock, which the holding thread may take again:
 * vendor_data_get_lock(), reads and writes, vendor_data_release_lock() is a
 * read-modify-write that no other thread or process can split, though each
 * write in it is a commit of its own that a power cut may fall between
 * (qk_vendor_data_write_spans commits several fields at once). Cancellation
 * is held off while a thread holds the lock; a child forked while another
 * thread held it finds it free, and none of that thread's unfinished change.
 *
 * Signals: the store's functions are not async-signal-safe. A write from a
 * signal handler that interrupted its own thread's commit is refused (-1,
 * with a log line).
 *
 * Processes without the reserved-memory chunk: a process takes in what the
 * others committed whenever it takes the store lock (for a write, or through
 * vendor_data_get_lock()); outside the lock its reads show their writes only
 * after it next takes the lock or starts afresh.
 */
#ifndef VENDORDATA_H
#define VENDORDATA_H

#include <stdbool.h>
#include <stdint.h>

/* The version of this interface and of the library (libvendordata.so.VD_VERSION_MAJOR):
 * the major number changes only when a client built against an older header
 * could break. */
#define VD_VERSION_MAJOR 1
#define VD_VERSION_MINOR 1
#define VD_VERSION_PATCH 0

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

/* ---------------------------------------------------------------- lifecycle
 * The data functions below start the store themselves on first use. */

/* Starts the store once: finds the partitions, loads the primary copy (the
 * backup when the primary is unreadable or has no marker), rewrites the copy
 * that failed or a backup that differs from the primary, and moves the image
 * into the reserved-memory chunk when one is configured, all under one hold of
 * the store lock. Returns the image (VD_IMAGE_SIZE bytes, owned by the store),
 * or NULL when none could be had; once loaded, later calls return it at once. */
VD_EXPORT unsigned char *qk_vendor_data_init(void);
/* Frees or unmaps the image and forgets the partitions; the next data call
 * starts the store again. Always 0. */
VD_EXPORT int qk_vendor_data_release(void);
/* Checks the current image's marker; when it is gone (a client wrote over
 * bytes 124..127), releases and starts the store again from flash. 0 when a
 * valid image is current afterwards. */
VD_EXPORT int vendor_data_check_content(void);
/* Reads one copy from the partition of `nand` under the store lock and checks
 * its marker; hands the buffer to *value (malloc'ed, the caller frees it) or,
 * with value NULL, only validates. 0 for a valid copy. */
VD_EXPORT int vendor_data_load(const char *dev, unsigned char **value, vd_nand_info_s *nand);
/* 0 when `data` carries the marker at VD_MARKER_OFFSET, -1 otherwise. */
VD_EXPORT int vendor_data_check(const unsigned char *data);

/* ---------------------------------------------------------------- geometry */

/* `value` rounded up to whole flash pages / erase blocks (2048 / 0x20000
 * when the geometry is not known, as on eMMC). */
VD_EXPORT unsigned int align2page(unsigned int value);
VD_EXPORT unsigned int align2block(unsigned int value);

/* ---------------------------------------------------------------- partition I/O */

/* Byte offset of the first erase block the driver does not report bad, or -1
 * (also where a bad-block query on the way failed). */
VD_EXPORT int vendor_data_find_good_block(int fd, vd_nand_info_s *nand);
/* Reads `size` bytes of the copy (NAND: from the first good block, recorded in
 * nand->nand_offset, failing when the driver's ECC statistics count a page it
 * could not correct; eMMC: from offset 0). 0 on success. */
VD_EXPORT int qk_vendor_data_read_partition(void *ram_ptr, unsigned int size, vd_nand_info_s *nand);
/* Writes align2page(size) bytes from ram_ptr at nand->nand_offset (NAND:
 * erasing that block first, and writing nothing when the erase fails; eMMC:
 * synced, marker sector last). ram_ptr must hold align2page(size) bytes.
 * 0 on success. */
VD_EXPORT int qk_vendor_data_write_partition(const void *ram_ptr, unsigned int size, vd_nand_info_s *nand);

/* ---------------------------------------------------------------- store lock
 * A write lock on /tmp/qk_vendordata_lock (a regular file) plus a process
 * mutex: one holder among all threads of all processes. Re-entrant for the
 * holding thread: only the outermost release gives it back. */

/* Waits for the lock, at most 30 seconds for the record lock (a signal does
 * not end the wait); 0 with *lock_fd the process's descriptor on the lock
 * file (do not close it), -1 with nothing held. Without the chunk, the image
 * then holds what flash holds, with this process's uncommitted changes. */
VD_EXPORT int vendor_data_get_lock(int *lock_fd);
/* Gives back one hold taken by vendor_data_get_lock. Always 0. */
VD_EXPORT int vendor_data_release_lock(int *lock_fd);
/* One record-lock request (F_WRLCK waits, at most 30 seconds, on the lock
 * file in turn with the store's writers; F_RDLCK and F_UNLCK do not). */
VD_EXPORT int vendor_data_lock(int fd, short locktype);

/* ---------------------------------------------------------------- reserved-memory chunk */

/* The address of "res_vd_addr=<hex>" on the kernel command line, or 0. */
VD_EXPORT int vendor_data_parse_offset(void);
/* Maps the chunk and makes it the image *part (freeing the old buffer),
 * resetting it from *part first when it lacks the marker. 0 on success. */
VD_EXPORT int vendor_data_init_chunk(unsigned char **part);
/* 0 when `chunk` is valid, or was reset from the current image. */
VD_EXPORT int vendor_data_check_chunk(unsigned char *chunk);
/* Logs 255 bytes of physical memory at 0x9480000 twice, at debug priority. */
VD_EXPORT int dump_chunk(void);

/* ---------------------------------------------------------------- raw access
 * A span is `len` bytes at `pos`; it must lie inside the image
 * (pos + len <= VD_IMAGE_SIZE). A field whose first byte is 0 holds no value. */

/* Copies the span into `output` (len bytes). 0 on success. */
VD_EXPORT int qk_vendor_data_read(unsigned char *output, unsigned int pos, unsigned int len);
/* Copies `len` bytes from `input` into the image and commits the whole image
 * to both partitions, each written and read back. 0 when one copy reads back
 * as the image and the other does too or carries no marker, so that every
 * later start-up takes the image. A refused request (bad span, a result
 * without the marker at bytes 124..127, no lock) changes nothing; a commit that fails leaves the new bytes in
 * the image, and the next successful write commits them. */
VD_EXPORT int qk_vendor_data_write(const unsigned char *input, unsigned int pos, unsigned int len);
/* A pointer to image byte `pos` (live, not terminated, owned by the store),
 * or NULL when the span is outside the image or the field holds no value. */
VD_EXPORT unsigned char *vendor_data_extract_raw(int pos, int len);

/* ---------------------------------------------------------------- typed fields
 * Readers take the position first and the result last; writers take the value
 * first. On failure nothing is stored through the result pointer.
 * boolean: one byte, "y"/"n" written, "y"/"Y"/"n"/"N" read.
 * integer: `len` bytes of decimal text as "%d" prints it, 0-padded; reads
 *          also take an optional "-" and the prefixes 0x, 0o and 0b.
 * string:  `len` bytes, no terminator added when the string fills them. */
VD_EXPORT int qk_vendor_data_read_bool(unsigned int pos, bool *value);
VD_EXPORT int qk_vendor_data_read_int(unsigned int pos, unsigned int len, int *value);
VD_EXPORT int qk_vendor_data_read_string(unsigned int pos, unsigned int len, char *value);
VD_EXPORT int qk_vendor_data_write_bool(bool value, unsigned int pos);
/* -1 without writing when the text does not fit in `len` bytes. */
VD_EXPORT int qk_vendor_data_write_int(int value, unsigned int pos, unsigned int len);
/* The string up to its terminator, at most `len` bytes; the rest of the
 * field is filled with zeros. */
VD_EXPORT int qk_vendor_data_write_string(const char *value, unsigned int pos, unsigned int len);

/* ---------------------------------------------------------------- since 1.1
 * Calls added in version 1.1 of the library (symbol version VENDORDATA_1.1). */

/* The library's version at run time, "MAJOR.MINOR.PATCH"; each number also
 * goes to the place given for it (any may be NULL). The header a client was
 * built with gives VD_VERSION_* for comparison. */
VD_EXPORT const char *qk_vendor_data_version(unsigned int *major, unsigned int *minor, unsigned int *patch);

/* One span of a batch write: `len` bytes from `data` go to image byte `pos`. */
typedef struct vd_span {
    unsigned int pos;
    unsigned int len;
    const unsigned char *data;
} vd_span;

/* Spans that do not overlap cannot outnumber the image's bytes. */
#define VD_SPANS_MAX VD_IMAGE_SIZE

/* Copies every span into the image and commits the image once, as
 * qk_vendor_data_write commits one span: a start-up after a power cut finds
 * all the spans or none, and the flash sees one commit. Each span holds at
 * least one byte, lies inside the image and overlaps no other; count is 1 to
 * VD_SPANS_MAX. A refused request (spans or a span's data NULL, count 0 or
 * above VD_SPANS_MAX, a span empty, outside the image or over another, a
 * result without the marker at bytes 124..127, no lock) changes nothing.
 * Results as qk_vendor_data_write. */
VD_EXPORT int qk_vendor_data_write_spans(const vd_span *spans, unsigned int count);

/* One copy as a start-up would judge it now. */
typedef enum vd_copy_state {
    VD_COPY_ABSENT = 0,     /* no partition, or no device behind it */
    VD_COPY_UNREADABLE = 1, /* its device did not open or read: it may hold anything */
    VD_COPY_BLANK = 2,      /* read, without the marker: erased or zeroed */
    VD_COPY_DAMAGED = 3,    /* read, and no start-up takes it: other bytes without the
                             * marker, or a checksum that does not match the image */
    VD_COPY_STALE = 4,      /* loads, but holds another image than the record */
    VD_COPY_CURRENT = 5     /* holds the record: the image a start-up takes */
} vd_copy_state;

/* The checksum a copy carries after its image. */
typedef enum vd_checksum {
    VD_CHECKSUM_NONE = 0,      /* none: the factory's copy, or an older version's */
    VD_CHECKSUM_VERIFIED = 1,  /* matches the image */
    VD_CHECKSUM_MISMATCHED = 2 /* does not match the image */
} vd_checksum;

typedef struct vd_copy_state_s {
    uint64_t sequence;       /* raised by every commit; 0 without a verified checksum */
    int32_t state;           /* vd_copy_state */
    int32_t checksum;        /* vd_checksum */
    int32_t error;           /* ABSENT or UNREADABLE: the errno of the failed open, 0 when it opened */
    uint32_t offset;         /* byte offset of the erase block holding the copy (eMMC: 0);
                              * 0xFFFFFFFF when no good block was found */
    uint32_t retired_blocks; /* NAND: the erase blocks before the copy, all reported bad (the
                              * store marks a worn block bad when it moves the copy past it) */
    uint32_t partition_size; /* bytes; 0 on eMMC */
} vd_copy_state_s;

/* Bits of vd_store_state_s.flags. */
#define VD_STATE_EMMC 0x1U  /* the eMMC flow; raw NAND otherwise */
#define VD_STATE_CHUNK 0x2U /* the image in use is the reserved-memory chunk */

/* Why the store is degraded: bits of vd_store_state_s.degraded. */
#define VD_DEGRADED_PRIMARY 0x1U   /* the primary copy is not current, or its checksum does not match */
#define VD_DEGRADED_BACKUP 0x2U    /* the same for the backup copy */
#define VD_DEGRADED_SEQUENCE 0x4U  /* both hold the record, with different checksums or sequence
                                    * numbers: the next start-up rewrites one */
#define VD_DEGRADED_NO_RECORD 0x8U /* no copy loads: the store runs on the chunk alone */

/* The store's state. Later versions add fields at the end only: the caller
 * sets `size` to sizeof(vd_store_state_s) as its header has it, the library
 * fills at most that many bytes and sets `size` to the bytes it filled. */
typedef struct vd_store_state_s {
    uint32_t size;
    uint32_t flags;         /* VD_STATE_* */
    uint32_t degraded;      /* 0: both copies current and alike; otherwise VD_DEGRADED_* bits */
    uint32_t chunk_address; /* physical address of the chunk; 0 when none is configured */
    uint64_t sequence;      /* the record's; 0 when it has no verified checksum */
    vd_copy_state_s copies[E_VD_MAX]; /* indexed by vd_part_index */
} vd_store_state_s;

/* Starts the store when needed and reads both copies under the store lock,
 * changing nothing. 0 with *state filled; -1 when state is NULL, its size is
 * below that of version 1.1's record, the store cannot be started or the lock
 * cannot be taken. */
VD_EXPORT int qk_vendor_data_get_state(vd_store_state_s *state);

#ifdef __cplusplus
}
#endif

#endif /* VENDORDATA_H */
