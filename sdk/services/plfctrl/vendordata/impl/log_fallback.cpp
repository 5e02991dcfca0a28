// The built-in sink, where Android's logging library is not used (see
// log_route.cpp): each line goes to standard error in the library's own host
// format,
//   VENDORDATA E 12-24 08:49:40  1234  1234 message
// (tag, priority letter, local time, process and thread id), and lines below
// the minimum priority are dropped: info, as the library does on a host,
// unless the build sets VD_LOG_MIN_PRIORITY.
#include "log.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace {

// letters by priority: 2 verbose, 3 debug, 4 info, 5 warn, 6 error, 7 fatal
constexpr char kLetters[] = "??VDIWEF";
#ifndef VD_LOG_MIN_PRIORITY
#define VD_LOG_MIN_PRIORITY 4 // info
#endif
// the library formats a line into this much and cuts the rest
constexpr std::size_t kLineMax = 1024;

char letter_of(int prio)
{
    return prio >= 0 && prio < static_cast<int>(sizeof kLetters - 1) ? kLetters[prio] : '?';
}

} // namespace

int vd::log_to_stderr(int prio, const char *tag, const char *fmt, std::va_list args)
{
    if (prio < VD_LOG_MIN_PRIORITY)
        return -EPERM;
    char message[kLineMax];
    const int length = std::vsnprintf(message, sizeof message, fmt, args);
    // the line ends here: a message's own final newline would add an empty one
    const std::size_t end = length < 0 ? 0 : std::min(static_cast<std::size_t>(length), sizeof message - 1);
    if (end > 0 && message[end - 1] == '\n')
        message[end - 1] = '\0';

    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char stamp[32] = "";
    if (localtime_r(&now, &local))
        std::strftime(stamp, sizeof stamp, "%m-%d %H:%M:%S", &local);
    return std::fprintf(stderr, "%s %c %s %5d %5d %s\n", tag ? tag : "", letter_of(prio), stamp,
                        static_cast<int>(getpid()), static_cast<int>(gettid()), message);
}
