/* The raw-I/O floor of a fresh client's first data call: a minimal program,
 * linked against liblog like the store, that makes the start-up's requests
 * directly. Exit status 0 when both copies carry the marker.
 *
 * Built with VD_FLOOR_LOGS_THE_LINE, it also writes the one line a start-up
 * must log when the kernel command line names no reserved memory, as the
 * store writes it (same tag, priority and text). */
#include "raw_start_up.h"

#ifdef VD_FLOOR_LOGS_THE_LINE
#include <android/log.h>
#endif

int main(void)
{
    int status = raw_start_up();
#ifdef VD_FLOOR_LOGS_THE_LINE
    if (!raw_cmdline_names_reserved_memory())
        __android_log_print(ANDROID_LOG_INFO, "VENDORDATA", "%s [%s %d] Error: can not parse offset from  %s",
                            "chunk.cpp", "vendor_data_init_chunk", 163, "/proc/cmdline");
#endif
    return status == 0 ? 0 : 1;
}
