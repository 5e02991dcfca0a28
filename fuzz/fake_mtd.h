/* An MTD driver for the fuzz targets' device files: the requests the store
 * makes of an MTD character device (MEMGETBADBLOCK, MEMSETBADBLOCK, MEMERASE,
 * ECCGETSTATS), answered for the regular files attached here as Linux's driver
 * answers them, so that the store's own flash code runs on bytes in memory.
 * Reads and writes stay plain file I/O: a write stores its bytes as given. */
#ifndef FAKE_MTD_H
#define FAKE_MTD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Answers the requests on the file at path as an MTD device of `size` bytes
 * with erase blocks of `erase_size`, of which those with their bit set in
 * `bad` (block k: bit k, the first 64 blocks) are bad; 0, or -1 when the
 * path is no regular file or every slot is taken. */
int fake_mtd_attach(const char *path, uint64_t size, uint32_t erase_size, uint64_t bad);
/* Forgets every attached file. */
void fake_mtd_detach_all(void);

#ifdef __cplusplus
}
#endif

#endif
