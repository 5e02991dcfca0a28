// The route to the device model (model_route.h). These definitions take the
// place of the C library's in a program linked with this unit; calls on
// descriptors that are not routed go on to the C library's own.
#include "model_route.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <map>
#include <utility>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

namespace flashmodel {

namespace {

struct Route {
    Flash *flash;
    Device *device;
};

struct Descriptor {
    Route route;
    int access; // O_RDONLY, O_WRONLY or O_RDWR
    uint64_t position = 0;
};

struct Routes {
    std::map<std::string, Route> paths;
    std::map<int, Descriptor> open;
    std::function<void(Stop)> on_stop;
};

// Made at the first route and never destroyed: descriptors close after the
// exit handlers ran too, and until then every call goes straight on.
Routes *gRoutes;

Routes &routes()
{
    if (!gRoutes)
        gRoutes = new Routes;
    return *gRoutes;
}

template <typename Fn>
Fn next(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

Descriptor *routed(int fd)
{
    if (!gRoutes)
        return nullptr;
    const auto it = routes().open.find(fd);
    return it == routes().open.end() ? nullptr : &it->second;
}

// A system call's result from the model's answer.
int64_t result(const Answer &answer)
{
    if (answer.stop != Stop::none && routes().on_stop)
        routes().on_stop(answer.stop);
    if (answer.rc < 0) {
        errno = static_cast<int>(-answer.rc);
        return -1;
    }
    return answer.rc;
}

int64_t fail(int error)
{
    errno = error;
    return -1;
}

// A descriptor of its own for a routed path (O_CLOEXEC: the model does not
// follow the program across an exec), or -1 when the path is not routed.
int open_routed(const char *path, int flags, bool &is_routed)
{
    is_routed = false;
    if (!gRoutes)
        return -1;
    const auto it = routes().paths.find(path);
    is_routed = it != routes().paths.end();
    if (!is_routed)
        return -1;
    const int fd = memfd_create("vdflash-model", MFD_CLOEXEC);
    if (fd >= 0)
        routes().open[fd] = {it->second, flags & O_ACCMODE};
    return fd;
}

bool readable(const Descriptor &d) { return d.access != O_WRONLY; }
bool writable(const Descriptor &d) { return d.access != O_RDONLY; }

int64_t read_at(Descriptor &d, void *buf, size_t size, uint64_t offset)
{
    if (!readable(d))
        return fail(EBADF);
    return result(d.route.flash->read(*d.route.device, static_cast<uint8_t *>(buf), size, offset, getpid()));
}

int64_t write_at(Descriptor &d, const void *buf, size_t size, uint64_t offset)
{
    if (!writable(d))
        return fail(EBADF);
    return result(d.route.flash->write(*d.route.device, static_cast<const uint8_t *>(buf), size, offset, getpid()));
}

// As the MTD and block devices seek: within the device, its end included.
int64_t seek(Descriptor &d, int64_t offset, int whence)
{
    const auto size = static_cast<int64_t>(d.route.device->geometry.size);
    int64_t to = offset;
    if (whence == SEEK_CUR)
        to += static_cast<int64_t>(d.position);
    else if (whence == SEEK_END)
        to += size;
    else if (whence != SEEK_SET)
        return fail(EINVAL);
    if (to < 0 || to > size)
        return fail(EINVAL);
    d.position = static_cast<uint64_t>(to);
    return to;
}

} // namespace

void route(const std::string &path, Flash &flash, Device &device) { routes().paths[path] = {&flash, &device}; }

void unroute_all()
{
    routes().paths.clear();
    // the descriptors stay open (the program closes them) but reach nothing
    for (auto &[fd, d] : routes().open)
        d.route = {nullptr, nullptr};
}

void on_stop(std::function<void(Stop)> handler) { routes().on_stop = std::move(handler); }

} // namespace flashmodel

using flashmodel::Descriptor;

namespace {

// A routed descriptor whose route is still there; EBADF for one unrouted.
Descriptor *live(int fd, bool &is_routed)
{
    Descriptor *d = flashmodel::routed(fd);
    is_routed = d != nullptr;
    if (d && !d->route.device) {
        errno = EBADF;
        return nullptr;
    }
    return d;
}

mode_t mode_of(int flags, va_list args)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

// On a 32-bit build with 64-bit file offsets the C library's headers give
// open, lseek, pread and pwrite the symbols of their 64-bit forms: the
// definitions below are then those forms, and the real functions too.
#if defined(__USE_FILE_OFFSET64) && !defined(__LP64__)
#define VD_OFFSETS_ALIASED 1
constexpr const char kRealOpen[] = "open64", kRealLseek[] = "lseek64", kRealPread[] = "pread64",
                     kRealPwrite[] = "pwrite64";
#else
#define VD_OFFSETS_ALIASED 0
constexpr const char kRealOpen[] = "open", kRealLseek[] = "lseek", kRealPread[] = "pread", kRealPwrite[] = "pwrite";
#endif

using RealOpen = int (*)(const char *, int, ...);

// An open of a routed path reaches the model; any other goes on to `real`.
int open_or_route(RealOpen real, const char *path, int flags, mode_t mode)
{
    bool is_routed = false;
    const int fd = flashmodel::open_routed(path, flags, is_routed);
    return is_routed ? fd : real(path, flags, mode);
}

} // namespace

extern "C" {

int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    static const auto real = flashmodel::next<RealOpen>(kRealOpen);
    return open_or_route(real, path, flags, mode);
}

#if !VD_OFFSETS_ALIASED
int open64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    static const auto real = flashmodel::next<RealOpen>("open64");
    return open_or_route(real, path, flags, mode);
}
#endif

int openat(int dirfd, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    bool is_routed = false;
    const int fd = path[0] == '/' || dirfd == AT_FDCWD ? flashmodel::open_routed(path, flags, is_routed) : -1;
    if (is_routed)
        return fd;
    static const auto real = flashmodel::next<int (*)(int, const char *, int, ...)>("openat");
    return real(dirfd, path, flags, mode);
}

int close(int fd)
{
    if (flashmodel::routed(fd))
        flashmodel::routes().open.erase(fd);
    static const auto real = flashmodel::next<int (*)(int)>("close");
    return real(fd);
}

ssize_t read(int fd, void *buf, size_t size)
{
    bool is_routed = false;
    if (Descriptor *d = live(fd, is_routed)) {
        const int64_t got = flashmodel::read_at(*d, buf, size, d->position);
        if (got > 0)
            d->position += static_cast<uint64_t>(got);
        return got;
    }
    if (is_routed)
        return -1;
    static const auto real = flashmodel::next<ssize_t (*)(int, void *, size_t)>("read");
    return real(fd, buf, size);
}

ssize_t write(int fd, const void *buf, size_t size)
{
    bool is_routed = false;
    if (Descriptor *d = live(fd, is_routed)) {
        const int64_t put = flashmodel::write_at(*d, buf, size, d->position);
        if (put > 0)
            d->position += static_cast<uint64_t>(put);
        return put;
    }
    if (is_routed)
        return -1;
    static const auto real = flashmodel::next<ssize_t (*)(int, const void *, size_t)>("write");
    return real(fd, buf, size);
}

ssize_t pread(int fd, void *buf, size_t size, off_t offset)
{
    bool is_routed = false;
    if (Descriptor *d = live(fd, is_routed))
        return offset < 0 ? flashmodel::fail(EINVAL) : flashmodel::read_at(*d, buf, size, static_cast<uint64_t>(offset));
    if (is_routed)
        return -1;
    static const auto real = flashmodel::next<ssize_t (*)(int, void *, size_t, off_t)>(kRealPread);
    return real(fd, buf, size, offset);
}

ssize_t pwrite(int fd, const void *buf, size_t size, off_t offset)
{
    bool is_routed = false;
    if (Descriptor *d = live(fd, is_routed))
        return offset < 0 ? flashmodel::fail(EINVAL)
                          : flashmodel::write_at(*d, buf, size, static_cast<uint64_t>(offset));
    if (is_routed)
        return -1;
    static const auto real = flashmodel::next<ssize_t (*)(int, const void *, size_t, off_t)>(kRealPwrite);
    return real(fd, buf, size, offset);
}

off_t lseek(int fd, off_t offset, int whence)
{
    bool is_routed = false;
    if (Descriptor *d = live(fd, is_routed))
        return flashmodel::seek(*d, offset, whence);
    if (is_routed)
        return -1;
    static const auto real = flashmodel::next<off_t (*)(int, off_t, int)>(kRealLseek);
    return real(fd, offset, whence);
}

#if !VD_OFFSETS_ALIASED
off64_t lseek64(int fd, off64_t offset, int whence)
{
    bool is_routed = false;
    if (Descriptor *d = live(fd, is_routed))
        return flashmodel::seek(*d, offset, whence);
    if (is_routed)
        return -1;
    static const auto real = flashmodel::next<off64_t (*)(int, off64_t, int)>("lseek64");
    return real(fd, offset, whence);
}
#endif

int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    bool is_routed = false;
    if (Descriptor *d = live(fd, is_routed))
        return static_cast<int>(flashmodel::result(
            d->route.flash->ioctl(*d->route.device, request, arg, flashmodel::writable(*d), getpid())));
    if (is_routed)
        return -1;
    static const auto real = flashmodel::next<int (*)(int, unsigned long, ...)>("ioctl");
    return real(fd, request, arg);
}

int fsync(int fd)
{
    bool is_routed = false;
    if (Descriptor *d = live(fd, is_routed))
        return static_cast<int>(flashmodel::result(d->route.flash->fsync(*d->route.device, getpid())));
    if (is_routed)
        return -1;
    static const auto real = flashmodel::next<int (*)(int)>("fsync");
    return real(fd);
}

int fdatasync(int fd)
{
    bool is_routed = false;
    if (Descriptor *d = live(fd, is_routed))
        return static_cast<int>(flashmodel::result(d->route.flash->fsync(*d->route.device, getpid())));
    if (is_routed)
        return -1;
    static const auto real = flashmodel::next<int (*)(int)>("fdatasync");
    return real(fd);
}

} // extern "C"
