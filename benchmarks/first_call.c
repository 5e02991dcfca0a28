/* A fresh client process of the store: its first data call, then exit.
 *   vdbench_first_call read        reads the integer field (start-up included)
 *   vdbench_first_call write N     commits N into the integer field
 *   vdbench_first_call init-write N  starts the store (qk_vendor_data_init),
 *                                  then commits N: a start-up and a commit
 *                                  each in its own hold of the lock
 *   vdbench_first_call loop N K    commits N, N+1, ... K times in a loop (a
 *                                  writer in a loop), each commit's time on
 *                                  a line of standard output: "commit_us US"
 * Exit status 0 when every call succeeded. */
#include "vendordata.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define FIELD_POS 200
#define FIELD_LEN 11

static double now_us(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static int commit_in_a_loop(int first, int count)
{
    for (int i = 0; i < count; ++i) {
        const double start = now_us();
        if (qk_vendor_data_write_int(first + i, FIELD_POS, FIELD_LEN) != 0)
            return 1;
        printf("commit_us %.1f\n", now_us() - start);
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "read") == 0) {
        int value = 0;
        return qk_vendor_data_read_int(FIELD_POS, FIELD_LEN, &value) == 0 ? 0 : 1;
    }
    if (argc == 3 && strcmp(argv[1], "write") == 0)
        return qk_vendor_data_write_int(atoi(argv[2]), FIELD_POS, FIELD_LEN) == 0 ? 0 : 1;
    if (argc == 3 && strcmp(argv[1], "init-write") == 0)
        return qk_vendor_data_init() != NULL && qk_vendor_data_write_int(atoi(argv[2]), FIELD_POS, FIELD_LEN) == 0
                   ? 0
                   : 1;
    if (argc == 4 && strcmp(argv[1], "loop") == 0)
        return commit_in_a_loop(atoi(argv[2]), atoi(argv[3]));
    return 2;
}
