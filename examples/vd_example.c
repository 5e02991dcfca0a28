/*
 * A client of the vendor data store, as a product's settings service would
 * use it: a few typed fields at positions the client chooses, written through
 * the store (which commits each write to both flash copies) and read back.
 *
 *   vd_example write   start the store, write and read the fields, show both copies
 *   vd_example check   start the store afresh, read the fields, show both copies
 *
 * Run "write", damage the primary copy, then run "check": the start-up loads
 * the backup and rewrites the primary from it.
 */
#include <stdbool.h>
#include <stdio.h>
#include <string.h>

#include "vendordata.h"

/* The client's own field layout; bytes 124..127 are the store's marker. */
enum {
    POS_ENABLED = 0, /* bool */
    POS_COUNT = 8,   /* int as text */
    LEN_COUNT = 12,
    POS_NAME = 32, /* string */
    LEN_NAME = 16
};

static const char *const kPartNames[E_VD_MAX] = {"vendordata", "vd_restore"};

static int show_fields(void)
{
    bool enabled = false;
    int count = 0;
    char name[LEN_NAME + 1] = {0};
    if (qk_vendor_data_read_bool(POS_ENABLED, &enabled) != 0 || qk_vendor_data_read_int(POS_COUNT, LEN_COUNT, &count) != 0 ||
        qk_vendor_data_read_string(POS_NAME, LEN_NAME, name) != 0) {
        printf("  reading the fields failed\n");
        return -1;
    }
    printf("  image:      enabled=%s count=%d name=\"%s\"\n", enabled ? "yes" : "no", count, name);
    return 0;
}

/* Decodes the fields of one copy read straight from its partition. */
static void print_copy_fields(const unsigned char *copy)
{
    char count[LEN_COUNT + 1] = {0};
    char name[LEN_NAME + 1] = {0};
    memcpy(count, copy + POS_COUNT, LEN_COUNT);
    memcpy(name, copy + POS_NAME, LEN_NAME);
    printf("enabled='%c' count=\"%s\" name=\"%s\"", copy[POS_ENABLED] ? copy[POS_ENABLED] : '-', count, name);
}

/* Reads both flash copies back from the devices, under the store lock so that
 * no other client's commit is half-way through them. */
static int show_copies(void)
{
    int lock_fd = -1;
    int valid = 0;
    if (vendor_data_get_lock(&lock_fd) != 0) {
        printf("  the store lock could not be taken\n");
        return -1;
    }
    for (int i = 0; i < E_VD_MAX; ++i) {
        vd_nand_info_s *part = &gVDInfo.nand[i];
        unsigned char copy[VD_IMAGE_SIZE];
        memset(copy, 0, sizeof copy);
        if (qk_vendor_data_read_partition(copy, sizeof copy, part) != 0) {
            printf("  %-10s  %s: unreadable\n", kPartNames[i], part->dev ? part->dev : "(none)");
            continue;
        }
        const bool marked = vendor_data_check(copy) == 0;
        printf("  %-10s  %s, copy in the erase block at 0x%x, %s: ", kPartNames[i], part->dev, part->nand_offset,
               marked ? "valid" : "NOT valid");
        print_copy_fields(copy);
        printf("\n");
        valid += marked;
    }
    vendor_data_release_lock(&lock_fd);
    return valid == E_VD_MAX ? 0 : -1;
}

static int start_store(void)
{
    if (qk_vendor_data_init() == NULL) {
        printf("the store could not be started\n");
        return -1;
    }
    printf("store started: primary %s, backup %s, erase block %u bytes, page %u bytes\n", gVDInfo.partition_path,
           gVDInfo.partition_restore_path ? gVDInfo.partition_restore_path : "(none)", gVDInfo.block_size,
           gVDInfo.page_size);
    return 0;
}

static int write_fields(void)
{
    char name[LEN_NAME] = {0};
    strncpy(name, "unit-0042", sizeof name - 1);

    printf("writing enabled=yes count=1234 name=\"%s\"\n", name);
    if (qk_vendor_data_write_bool(true, POS_ENABLED) != 0 || qk_vendor_data_write_int(1234, POS_COUNT, LEN_COUNT) != 0 ||
        qk_vendor_data_write_string(name, POS_NAME, LEN_NAME) != 0) {
        printf("a write was not committed\n");
        return -1;
    }
    return 0;
}

int main(int argc, char **argv)
{
    const bool write = argc == 2 && strcmp(argv[1], "write") == 0;
    const bool check = argc == 2 && strcmp(argv[1], "check") == 0;
    if (!write && !check) {
        fprintf(stderr, "usage: %s write|check\n", argv[0]);
        return 2;
    }
    /* line by line, so that the store's log lines on standard error interleave */
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (start_store() != 0)
        return 1;
    if (write && write_fields() != 0)
        return 1;
    printf("read back through the store:\n");
    const int fields = show_fields();
    printf("both flash copies, read from the devices:\n");
    const int copies = show_copies();
    qk_vendor_data_release();
    return fields == 0 && copies == 0 ? 0 : 1;
}
