// Stand-in for the system log on a host without Android's logging library:
// one line on standard error with the priority and the tag.
#include "log.h"

#include <cstdarg>
#include <cstdio>

extern "C" int __android_log_print(int prio, const char *tag, const char *fmt, ...)
{
    std::va_list args;
    va_start(args, fmt);
    std::fprintf(stderr, "%d %s: ", prio, tag);
    const int written = std::vfprintf(stderr, fmt, args);
    std::fputc('\n', stderr);
    va_end(args);
    return written;
}
