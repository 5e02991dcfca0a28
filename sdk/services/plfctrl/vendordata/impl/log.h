// The store's one logging helper: every line goes to the process's log (on a
// Linux board, the caller's standard error) with the tag "VENDORDATA", and the
// standard three arguments (source file, function, line) are supplied here so
// that call sites read like the message they write. Where a line goes is
// chosen in log_route.cpp.
#pragma once

#include <cstdarg>
#include <cstdio>

// the priorities as Android's logging library numbers them (android_LogPriority)
enum { VD_LOG_DEBUG = 3, VD_LOG_INFO = 4, VD_LOG_WARN = 5, VD_LOG_ERROR = 6 };

namespace vd {

// One line to the process's system log (see log_route.cpp).
int log_print(int prio, const char *tag, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// The built-in sink (log_fallback.cpp): the line on standard error, as the
// logging library writes it on a host.
int log_to_stderr(int prio, const char *tag, const char *fmt, std::va_list args) __attribute__((format(printf, 3, 0)));

} // namespace vd

#define VD_LOG_TAG "VENDORDATA"

#define VD_SITE __FILE_NAME__, __func__, __LINE__

// A line's priority follows what it reports: error for a failure, info for
// what a healthy store meets in the normal course (no reserved memory named).
#define VD_LOG_AT(prio, fmt, ...) vd::log_print(prio, VD_LOG_TAG, fmt, VD_SITE __VA_OPT__(, ) __VA_ARGS__)
#define VD_LOGD(fmt, ...) vd::log_print(VD_LOG_DEBUG, VD_LOG_TAG, fmt, VD_SITE __VA_OPT__(, ) __VA_ARGS__)
#define VD_LOGI(fmt, ...) vd::log_print(VD_LOG_INFO, VD_LOG_TAG, fmt, VD_SITE __VA_OPT__(, ) __VA_ARGS__)
#define VD_LOGW(fmt, ...) vd::log_print(VD_LOG_WARN, VD_LOG_TAG, fmt, VD_SITE __VA_OPT__(, ) __VA_ARGS__)
#define VD_LOGE(fmt, ...) vd::log_print(VD_LOG_ERROR, VD_LOG_TAG, fmt, VD_SITE __VA_OPT__(, ) __VA_ARGS__)

// The commit's two progress lines go to standard output, with the same three values.
#define VD_PRINT(fmt, ...) std::printf(fmt, VD_SITE __VA_OPT__(, ) __VA_ARGS__)
