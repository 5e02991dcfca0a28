/* Preloaded into fw_setenv for the NAND comparison: the world's /dev/mtdN are
 * regular files served by the flash emulator, which answers the MTD requests
 * as the kernel's MTD character device does, and fw_setenv takes a device as
 * MTD only when stat calls it a character device. Its stat of a /dev/mtd
 * path reports one (MTD's major number 90), as on a board; nothing else is
 * changed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#define MTD_CHAR_MAJOR 90

int stat(const char *path, struct stat *st)
{
    static int (*next)(const char *, struct stat *);
    if (next == NULL)
        next = (int (*)(const char *, struct stat *))dlsym(RTLD_NEXT, "stat");
    int rc = next(path, st);
    if (rc == 0 && strncmp(path, "/dev/mtd", 8) == 0) {
        st->st_mode = S_IFCHR | (st->st_mode & 07777);
        st->st_rdev = makedev(MTD_CHAR_MAJOR, 0);
    }
    return rc;
}
