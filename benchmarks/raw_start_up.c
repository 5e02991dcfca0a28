/* The raw-I/O floor of the store's start-up: the requests a start-up needs
 * and nothing else: the eMMC key device probe, the partition list, the
 * MTD attributes, then under one hold of the lock per copy the bad-block
 * queries up to the first good block and one read of the copy (the image
 * and its 24-byte trailer; on NAND between two ECCGETSTATS, since a page
 * that ECC could not correct still reads with a full count) with the
 * trailer's and the image's CRC-32 checked where it has a trailer, the
 * image kept on the heap, and the kernel command line.
 * The hold is the lock as the store's design takes it: writers meet on
 * the primary's device node (a look that it is there, opened for writing,
 * its owner for the lock file's rules), queue for a turn byte and hold a
 * store byte of it (open-file-description locks), then lock the lock file
 * in /tmp that older versions meet on, with the looks that it is the one
 * still named there; the primary is read through the node's descriptor.
 * Built with VD_FLOOR_LOCK_FILE_ONLY, the hold is the lock file alone and
 * the image stays on the stack: the floor before it made the lock's
 * requests.
 * On eMMC the keys are found in one pass over the key device in 64 KiB
 * reads, stopping once both are seen. */
#define _GNU_SOURCE
#include "raw_start_up.h"

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#define COPY_SIZE (2048 + 24)
#define MARKER_OFFSET 124
#define KEY_CHUNK (64 * 1024)

static const unsigned char kMarker[4] = {0x56, 0x44, 0x20, 0x7F};
static const unsigned char kTrailerMagic[4] = {0x56, 0x44, 0x43, 0x4B};

static unsigned long big_endian(const unsigned char *bytes)
{
    return (unsigned long)bytes[0] << 24 | (unsigned long)bytes[1] << 16 | (unsigned long)bytes[2] << 8 | bytes[3];
}

/* The trailer after the image: its own CRC over its first 20 bytes, the
 * image's at its byte 8. A copy without one (the factory's) is not checked. */
static int checksums_match(const unsigned char *copy)
{
    const unsigned char *trailer = copy + 2048;
    if (memcmp(trailer, kTrailerMagic, sizeof kTrailerMagic) != 0)
        return 1;
    return crc32(0L, trailer, 20) == big_endian(trailer + 20) && crc32(0L, copy, 2048) == big_endian(trailer + 8);
}

/* A small file in one read(2), as the store takes it: the text it needs
 * arrives whole in the first read, so it never reads to the end of file. */
static char *read_small_file(const char *path, char *text, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return NULL;
    ssize_t got = read(fd, text, size - 1);
    close(fd);
    if (got < 0)
        return NULL;
    text[got] = '\0';
    return text;
}

static unsigned long read_attribute(const char *device, const char *name)
{
    char path[128], text[32];
    snprintf(path, sizeof path, "/sys/class/mtd/%s/%s", device, name);
    return read_small_file(path, text, sizeof text) ? strtoul(text, NULL, 10) : 0;
}

unsigned raw_ecc_failed(int fd)
{
    struct mtd_ecc_stats stats;
    return ioctl(fd, ECCGETSTATS, &stats) == 0 ? stats.failed : ~0u;
}

/* One copy: the first good block, then the image (the heap's copy of it
 * when `kept` is given), through `fd`, or a descriptor of its own. */
static int read_copy(const char *dev, int fd, int nand, unsigned long size, unsigned long erase, unsigned char **kept)
{
    const int own = fd < 0;
    if (own && (fd = open(dev, O_RDONLY | O_CLOEXEC)) < 0)
        return -1;
    loff_t offset = 0;
    if (nand)
        while (offset < (loff_t)size && ioctl(fd, MEMGETBADBLOCK, &offset) > 0)
            offset += (loff_t)erase;
    unsigned char image[COPY_SIZE];
    unsigned failed = nand ? raw_ecc_failed(fd) : 0;
    int ok = pread(fd, image, sizeof image, offset) == COPY_SIZE &&
             memcmp(image + MARKER_OFFSET, kMarker, sizeof kMarker) == 0 && (!nand || raw_ecc_failed(fd) == failed) &&
             checksums_match(image);
    if (ok && kept != NULL && (*kept = malloc(2048)) != NULL)
        memcpy(*kept, image, 2048);
    if (own)
        close(fd);
    return ok ? 0 : -1;
}

static int record_lock(int fd, short type, int command, off_t start, off_t length)
{
    struct flock request = {.l_type = type, .l_whence = SEEK_SET, .l_start = start, .l_len = length};
    return fcntl(fd, command, &request);
}

#ifdef VD_FLOOR_LOCK_FILE_ONLY
/* Both copies under one hold of the lock file. */
static int read_copies(char path[2][48], int nand, const unsigned long size[2], unsigned long erase)
{
    int lock = open("/tmp/qk_vendordata_lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0 || record_lock(lock, F_WRLCK, F_SETLKW, 0, 0) < 0)
        return -1;
    int status = read_copy(path[0], -1, nand, size[0], erase, NULL) | read_copy(path[1], -1, nand, size[1], erase, NULL);
    record_lock(lock, F_UNLCK, F_SETLK, 0, 0);
    close(lock);
    return status;
}
#else
#define LOCK_FILE "/tmp/qk_vendordata_lock"

/* The lock file locked: the writers' own where it is there, else a new one. */
static int lock_the_file(void)
{
    struct stat seen, locked, named;
    int fd = lstat(LOCK_FILE, &seen) == 0
                 ? open(LOCK_FILE, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                 : open(LOCK_FILE, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0 || fstat(fd, &locked) != 0)
        return -1;
    (void)getpid(); /* the request names its process */
    if (record_lock(fd, F_WRLCK, F_SETLKW, 0, 0) < 0 || fstat(fd, &locked) != 0 || lstat(LOCK_FILE, &named) != 0 ||
        locked.st_ino != named.st_ino) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Both copies under one hold of the store lock as the design takes it. */
static int read_copies(char path[2][48], int nand, const unsigned long size[2], unsigned long erase)
{
    struct stat node;
    if (stat(path[0], &node) != 0)
        return -1;
    int device = open(path[0], O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (device < 0 || fstat(device, &node) != 0 || record_lock(device, F_WRLCK, F_OFD_SETLKW, 0, 1) < 0 ||
        record_lock(device, F_WRLCK, F_OFD_SETLKW, 1, 1) < 0 || record_lock(device, F_UNLCK, F_OFD_SETLK, 0, 1) < 0)
        return -1;
    int lock = lock_the_file();
    if (lock < 0)
        return -1;
    unsigned char *image = NULL;
    int status = read_copy(path[0], device, nand, size[0], erase, &image) |
                 read_copy(path[1], -1, nand, size[1], erase, image == NULL ? &image : NULL);
    record_lock(lock, F_UNLCK, F_SETLK, 0, 0);
    record_lock(device, F_UNLCK, F_OFD_SETLK, 1, 1);
    close(device);
    close(lock);
    free(image);
    return status;
}
#endif

/* The device name of the /proc/mtd line naming the partition. */
static int mtd_device(const char *table, const char *label, char *device, size_t size)
{
    char quoted[32];
    snprintf(quoted, sizeof quoted, "\"%s\"", label);
    const char *at = strstr(table, quoted);
    if (at == NULL)
        return -1;
    while (at > table && at[-1] != '\n')
        --at;
    size_t length = strcspn(at, ":");
    if (length + 1 > size)
        return -1;
    memcpy(device, at, length);
    device[length] = '\0';
    return 0;
}

static int nand_start(void)
{
    char table[4096], primary[32], backup[32], path[2][48];
    if (!read_small_file("/proc/mtd", table, sizeof table) || mtd_device(table, "vendordata", primary, sizeof primary) ||
        mtd_device(table, "vd_restore", backup, sizeof backup))
        return -1;
    const unsigned long size[2] = {read_attribute(primary, "size"), read_attribute(backup, "size")};
    unsigned long erase = read_attribute(primary, "erasesize");
    read_attribute(primary, "writesize");
    snprintf(path[0], sizeof path[0], "/dev/%s", primary);
    snprintf(path[1], sizeof path[1], "/dev/%s", backup);
    return read_copies(path, 1, size, erase);
}

/* The number after key in buffer, or -1. */
static int key_number(const char *buffer, size_t length, const char *key)
{
    const char *at = memmem(buffer, length, key, strlen(key));
    return at ? atoi(at + strlen(key)) : -1;
}

static int emmc_start(int keys_fd)
{
    /* a key may straddle two reads: the tail of the last read is kept */
    static char buffer[KEY_CHUNK + 64];
    size_t kept = 0;
    int numbers[2] = {-1, -1};
    const char *keys[2] = {"vendordata_mmcpart=", "vd_restore_mmcpart="};
    ssize_t got;
    while ((numbers[0] < 0 || numbers[1] < 0) && (got = read(keys_fd, buffer + kept, KEY_CHUNK)) > 0) {
        size_t length = kept + (size_t)got;
        for (int i = 0; i < 2; ++i)
            if (numbers[i] < 0)
                numbers[i] = key_number(buffer, length, keys[i]);
        kept = length < 64 ? length : 64;
        memmove(buffer, buffer + length - kept, kept);
    }
    close(keys_fd);
    if (numbers[0] < 0 || numbers[1] < 0)
        return -1;
    char path[2][48];
    snprintf(path[0], sizeof path[0], "/dev/mmcblk0p%d", numbers[0]);
    snprintf(path[1], sizeof path[1], "/dev/mmcblk0p%d", numbers[1]);
    const unsigned long none[2] = {0, 0};
    return read_copies(path, 0, none, 0);
}

static int names_reserved_memory;

int raw_start_up(void)
{
    int keys_fd = open("/dev/mmcblk0p3", O_RDONLY | O_CLOEXEC);
    int status = keys_fd >= 0 ? emmc_start(keys_fd) : nand_start();
    char cmdline[4096];
    names_reserved_memory = read_small_file("/proc/cmdline", cmdline, sizeof cmdline) != NULL &&
                            strstr(cmdline, "res_vd_addr=") != NULL;
    return status;
}

int raw_cmdline_names_reserved_memory(void)
{
    return names_reserved_memory;
}
