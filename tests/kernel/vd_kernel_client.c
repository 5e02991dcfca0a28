/*
 * A small client of the store for the kernel scenarios: each command starts
 * the store in a process of its own, as a product's service would.
 *
 *   vd_kernel_client dump            the whole image, as 4096 hex digits
 *   vd_kernel_client set POS TEXT    one commit: TEXT and its 0 byte at POS
 *   vd_kernel_client watch POS LEN   "ready", then the string at POS for each
 *                                    line read from standard input
 *   vd_kernel_client hold-lock       takes the store lock, "locked", keeps it
 *                                    until a line or the end of standard input
 *
 * Exit status 0 on success, 1 when the store refuses.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vendordata.h"

static int dump(void)
{
    unsigned char image[VD_IMAGE_SIZE];
    if (qk_vendor_data_read(image, 0, sizeof image) != 0)
        return 1;
    for (unsigned int i = 0; i < sizeof image; ++i)
        printf("%02x", image[i]);
    printf("\n");
    return 0;
}

static int set(unsigned int pos, char *text)
{
    return qk_vendor_data_write_string(text, pos, (unsigned int)strlen(text) + 1) == 0 ? 0 : 1;
}

static int watch(unsigned int pos, unsigned int len)
{
    char value[VD_IMAGE_SIZE + 1];
    char line[64];
    if (len > VD_IMAGE_SIZE || qk_vendor_data_init() == NULL)
        return 1;
    printf("ready\n");
    while (fgets(line, sizeof line, stdin) != NULL) {
        memset(value, 0, sizeof value);
        if (qk_vendor_data_read_string(pos, len, value) != 0)
            return 1;
        printf("%s\n", value);
    }
    return 0;
}

static int hold_lock(void)
{
    char line[64];
    int lock_fd = -1;
    if (vendor_data_get_lock(&lock_fd) != 0)
        return 1;
    printf("locked\n");
    if (fgets(line, sizeof line, stdin) == NULL)
        line[0] = '\0';
    return vendor_data_release_lock(&lock_fd) == 0 ? 0 : 1;
}

int main(int argc, char **argv)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    int status = 2;
    if (argc == 2 && strcmp(argv[1], "dump") == 0)
        status = dump();
    else if (argc == 4 && strcmp(argv[1], "set") == 0)
        status = set((unsigned int)strtoul(argv[2], NULL, 0), argv[3]);
    else if (argc == 4 && strcmp(argv[1], "watch") == 0)
        status = watch((unsigned int)strtoul(argv[2], NULL, 0), (unsigned int)strtoul(argv[3], NULL, 0));
    else if (argc == 2 && strcmp(argv[1], "hold-lock") == 0)
        status = hold_lock();
    else
        fprintf(stderr, "usage: %s dump | set POS TEXT | watch POS LEN | hold-lock\n", argv[0]);
    qk_vendor_data_release();
    return status;
}
