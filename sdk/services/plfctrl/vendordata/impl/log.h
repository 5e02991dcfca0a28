// The store's one logging helper: every line goes to the logging library (on
// a Linux board, the caller's standard error) with the tag "VENDORDATA", and
// the standard three arguments (source file, function, line) are supplied here
// so that call sites read like the message they write.
#pragma once

#if VD_HAVE_LIBLOG
#include <android/log.h>
#else
extern "C" int __android_log_print(int prio, const char *tag, const char *fmt, ...)
    __attribute__((format(printf, 3, 4), visibility("hidden")));
enum { ANDROID_LOG_DEBUG = 3, ANDROID_LOG_INFO = 4, ANDROID_LOG_WARN = 5, ANDROID_LOG_ERROR = 6 };
#endif

#include <cstdio>

#define VD_LOG_TAG "VENDORDATA"

#define VD_SITE __FILE_NAME__, __func__, __LINE__

// A line's priority follows what it reports: error for a failure, info for
// what a healthy store meets in the normal course (no reserved memory named).
#define VD_LOG_AT(prio, fmt, ...) __android_log_print(prio, VD_LOG_TAG, fmt, VD_SITE __VA_OPT__(, ) __VA_ARGS__)
#define VD_LOGD(fmt, ...) \
    __android_log_print(ANDROID_LOG_DEBUG, VD_LOG_TAG, fmt, VD_SITE __VA_OPT__(, ) __VA_ARGS__)
#define VD_LOGI(fmt, ...) \
    __android_log_print(ANDROID_LOG_INFO, VD_LOG_TAG, fmt, VD_SITE __VA_OPT__(, ) __VA_ARGS__)
#define VD_LOGW(fmt, ...) \
    __android_log_print(ANDROID_LOG_WARN, VD_LOG_TAG, fmt, VD_SITE __VA_OPT__(, ) __VA_ARGS__)
#define VD_LOGE(fmt, ...) \
    __android_log_print(ANDROID_LOG_ERROR, VD_LOG_TAG, fmt, VD_SITE __VA_OPT__(, ) __VA_ARGS__)

// The commit's two progress lines go to standard output, with the same three values.
#define VD_PRINT(fmt, ...) std::printf(fmt, VD_SITE __VA_OPT__(, ) __VA_ARGS__)
