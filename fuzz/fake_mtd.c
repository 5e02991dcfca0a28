/* The store's ioctl calls land here (this definition takes the place of the C
 * library's in a fuzz program); requests on other descriptors go on to it. */
#define _GNU_SOURCE
#include "fake_mtd.h"

#include <dlfcn.h>
#include <errno.h>
#include <mtd/mtd-user.h>
#include <stdarg.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

/* Answers MTD requests for regular files held in a four-slot table. Attaching records a file's
   device and inode numbers with its flash geometry; ioctl looks a descriptor up by the same two
   numbers, then hands the request to a helper, or passes it on when no slot matches. The helpers
   return 0 or a positive answer, and on failure set errno and return -1 as a system call does. Bad
   blocks live in the table as bits, while erased bytes go to the file itself. */
enum { kSlots = 4, kBadBits = 64 };
/* an erase past the file's end makes it at most this much longer */
static const uint64_t kEraseGrowth = 256 * 1024;

struct fake_device {
    int used;
    /* Together with the inode number this identifies the file, so a descriptor matches whatever
       path or flags it was opened with. */
    dev_t dev;
    ino_t ino;
    uint64_t size;
    uint32_t erase_size;
    uint64_t bad; /* one bit per erase block, the first kBadBits blocks */
};

static struct fake_device devices[kSlots];

int fake_mtd_attach(const char *path, uint64_t size, uint32_t erase_size, uint64_t bad)
{
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    for (int i = 0; i < kSlots; ++i) {
        if (!devices[i].used) {
            devices[i] = (struct fake_device){1, st.st_dev, st.st_ino, size, erase_size, bad};
            return 0;
        }
    }
    return -1;
}

void fake_mtd_detach_all(void)
{
    memset(devices, 0, sizeof devices);
}

/* A descriptor that fstat refuses counts as not attached, so ioctl leaves its error to the C
   library. */
static struct fake_device *device_of(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return NULL;
    for (int i = 0; i < kSlots; ++i) {
        if (devices[i].used && devices[i].dev == st.st_dev && devices[i].ino == st.st_ino)
            return &devices[i];
    }
    return NULL;
}

static int fail(int error)
{
    errno = error;
    return -1;
}

/* A zero erase size puts every offset in block 0 instead of dividing by zero; with 0x20000, offset
   0x50000 falls in block 2. */
static uint64_t block_of(const struct fake_device *d, uint64_t offset)
{
    return d->erase_size ? offset / d->erase_size : 0;
}

static int is_bad(const struct fake_device *d, uint64_t offset)
{
    const uint64_t block = block_of(d, offset);
    /* The range test comes first because shifting a 64-bit value by 64 or more is undefined; later
       blocks count as good. */
    return block < kBadBits && (d->bad >> block & 1);
}

static int query_bad(const struct fake_device *d, const loff_t *offset)
{
    if (*offset < 0 || (uint64_t)*offset >= d->size)
        return fail(EINVAL);
    return is_bad(d, (uint64_t)*offset);
}

static int mark_bad(struct fake_device *d, const loff_t *offset)
{
    if (*offset < 0 || (uint64_t)*offset >= d->size)
        return fail(EINVAL);
    const uint64_t block = block_of(d, (uint64_t)*offset);
    if (block < kBadBits)
        d->bad |= UINT64_C(1) << block;
    return 0;
}

/* Sets the range to 0xff where the file holds it, growing the file a little
 * when the range starts near its end. */
static int erase(int fd, const struct fake_device *d, const struct erase_info_user *request)
{
    const uint64_t start = request->start, length = request->length;
    if (d->erase_size == 0 || start % d->erase_size || length % d->erase_size || start + length > d->size)
        return fail(EINVAL);
    /* Every block is tested before the first write, so a bad one leaves the whole range untouched. */
    for (uint64_t offset = start; offset < start + length; offset += d->erase_size) {
        if (is_bad(d, offset))
            return fail(EIO);
    }
    struct stat st;
    if (fstat(fd, &st) != 0)
        return fail(EIO);
    uint64_t end = start + length;
    /* Growth counts from the file's end or, if later, from start: in a 1 MiB file, erasing 4 MiB
       from 0 stops at 1.25 MiB. */
    const uint64_t reach = (uint64_t)st.st_size > start ? (uint64_t)st.st_size : start;
    if (end > reach + kEraseGrowth)
        end = reach + kEraseGrowth;
    static unsigned char ones[64 * 1024];
    if (ones[0] != 0xff)
        memset(ones, 0xff, sizeof ones);
    for (uint64_t at = start; at < end;) {
        const size_t part = end - at < sizeof ones ? (size_t)(end - at) : sizeof ones;
        if (pwrite(fd, ones, part, (off_t)at) != (ssize_t)part)
            return fail(EIO);
        at += part;
    }
    return 0;
}

static int ecc_stats(const struct fake_device *d, struct mtd_ecc_stats *stats)
{
    memset(stats, 0, sizeof *stats);
    stats->badblocks = (uint32_t)__builtin_popcountll(d->bad);
    return 0;
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);

    struct fake_device *d = device_of(fd);
    if (d == NULL) {
        /* RTLD_NEXT finds the ioctl that this definition hides; a plain call would come back here
           and recurse without end. */
        static int (*next)(int, unsigned long, ...);
        if (next == NULL)
            next = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
        return next(fd, request, arg);
    }
    switch (request) {
    case MEMGETBADBLOCK:
        return query_bad(d, arg);
    case MEMSETBADBLOCK:
        return mark_bad(d, arg);
    case MEMERASE:
        return erase(fd, d, arg);
    case ECCGETSTATS:
        return ecc_stats(d, arg);
    default:
        return fail(ENOTTY);
    }
}
