// Where the store's lines go. Android's logging library needs the C++ runtime
// (libstdc++, libm, libgcc_s), which a C client would otherwise load and
// relocate at every start, so the store does not link it. At its first line
// a process chooses, once:
// - the logging library the process has already (a client that links it, with
//   any logger or minimum priority it set there): every route the library
//   offers stays the client's, and the store's lines take it;
// - otherwise, in a build for a platform where that library is the system's
//   logger (VD_LIBLOG_LOAD_ON_LOG), the library, loaded at this first line;
// - otherwise the built-in sink: where the library is not the platform's
//   logger it writes to standard error (Debian's does), and the sink writes
//   the same line there itself.
#include "log.h"

#include <atomic>

#if VD_HAVE_LIBLOG
#include <android/log.h>
#include <dlfcn.h>
#endif

namespace {

using Sink = int (*)(int, const char *, const char *, std::va_list);

// chosen at the first line; threads that race there choose the same sink
constinit std::atomic<Sink> gSink{nullptr};

#if VD_HAVE_LIBLOG
// the library's function has the sink's type (unevaluated: nothing is linked)
static_assert(sizeof(Sink{&__android_log_vprint}) == sizeof(Sink));

Sink library_sink()
{
    if (void *own = dlsym(RTLD_DEFAULT, "__android_log_vprint"))
        return reinterpret_cast<Sink>(own);
#if VD_LIBLOG_LOAD_ON_LOG
    // kept for the process's life: the library's logger lives in it
    if (void *library = dlopen(VD_LIBLOG_FILE, RTLD_NOW | RTLD_LOCAL))
        if (void *loaded = dlsym(library, "__android_log_vprint"))
            return reinterpret_cast<Sink>(loaded);
#endif
    return vd::log_to_stderr;
}
#endif

Sink choose_sink()
{
#if VD_HAVE_LIBLOG
    return library_sink();
#else
    return vd::log_to_stderr;
#endif
}

} // namespace

int vd::log_print(int prio, const char *tag, const char *fmt, ...)
{
    Sink sink = gSink.load(std::memory_order_acquire);
    if (sink == nullptr) {
        sink = choose_sink();
        gSink.store(sink, std::memory_order_release);
    }
    std::va_list args;
    va_start(args, fmt);
    const int written = sink(prio, tag, fmt, args);
    va_end(args);
    return written;
}
