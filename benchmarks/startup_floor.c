/* The raw-I/O floor of a fresh client's first data call: a minimal plain C
 * program, linked against zlib only, that makes the start-up's requests
 * directly, and writes the one line a start-up must log when the kernel
 * command line names no reserved memory, as the store writes it in a
 * process without the logging library (standard error, same tag, priority,
 * stamp, ids and text). Exit status 0 when both copies carry the marker.
 *
 * Built with VD_FLOOR_LOCK_FILE_ONLY, it takes the lock file alone and
 * writes no line: the floor before it made the lock's requests. */
#define _GNU_SOURCE
#include "raw_start_up.h"

#ifndef VD_FLOOR_LOCK_FILE_ONLY
#include <stdio.h>
#include <time.h>
#include <unistd.h>

static void log_the_line(void)
{
    const time_t now = time(NULL);
    struct tm local;
    char stamp[32] = "";
    if (localtime_r(&now, &local))
        strftime(stamp, sizeof stamp, "%m-%d %H:%M:%S", &local);
    fprintf(stderr, "%s %c %s %5d %5d %s [%s %d] Error: can not parse offset from  %s\n", "VENDORDATA", 'E', stamp,
            (int)getpid(), (int)gettid(), "chunk.cpp", "vendor_data_init_chunk", 163, "/proc/cmdline");
}
#endif

int main(void)
{
    int status = raw_start_up();
#ifndef VD_FLOOR_LOCK_FILE_ONLY
    if (!raw_cmdline_names_reserved_memory())
        log_the_line();
#endif
    return status == 0 ? 0 : 1;
}
