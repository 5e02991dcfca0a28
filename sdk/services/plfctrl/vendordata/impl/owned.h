// Move-only owners for what the store opens or allocates, so that every path
// of a call gives back what it took.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace vd {

// Keeps errno across the close, so a caller can still report why a call failed.
inline void close_keeping_errno(int fd)
{
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
    unique_fd &operator=(unique_fd &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    ~unique_fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            close_keeping_errno(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Opens path with close-on-exec on a descriptor above the standard three: a
// client that closed its standard output must not find the store's lines in
// a device, the lock file or physical memory. -1 with errno on failure.
inline unique_fd open_descriptor(const char *path, int flags, mode_t mode = 0)
{
    unique_fd opened(::open(path, flags | O_CLOEXEC, mode));
    if (!opened.valid() || opened.get() > STDERR_FILENO)
        return opened;
    return unique_fd(::fcntl(opened.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

// A small text file (a /proc or sysfs file) read on such a descriptor through
// a buffer of its own: one read(2) for a file that fits it, and none of
// stdio's requests about the file (its flags, its size) around the read.
class text_file {
public:
    explicit text_file(const char *path) : fd_(open_descriptor(path, O_RDONLY)) {}
    text_file(const text_file &) = delete;
    text_file &operator=(const text_file &) = delete;

    bool valid() const { return fd_.valid(); }

    // The next byte as an unsigned char, or EOF at the end of the file or
    // on a failed read (errno tells).
    int next()
    {
        if (at_ == end_ && !refill())
            return EOF;
        return static_cast<unsigned char>(buffer_[at_++]);
    }

    // As fgets: up to size - 1 bytes through the first newline, terminated;
    // the number of bytes taken, 0 when none came.
    std::size_t line(char *text, std::size_t size)
    {
        std::size_t length = 0;
        for (int c; length + 1 < size && (c = next()) != EOF;) {
            text[length++] = static_cast<char>(c);
            if (c == '\n')
                break;
        }
        text[length] = '\0';
        return length;
    }

private:
    bool refill()
    {
        const ssize_t got = ::read(fd_.get(), buffer_, sizeof buffer_);
        if (got <= 0)
            return false;
        at_ = 0;
        end_ = static_cast<std::size_t>(got);
        return true;
    }

    unique_fd fd_;
    char buffer_[4096];
    std::size_t at_ = 0;
    std::size_t end_ = 0;
};

// A malloc'ed buffer; release() hands it to a plain C owner (gVDPart, a path member).
template <typename T>
class unique_buffer {
public:
    explicit unique_buffer(std::size_t count) : ptr_(static_cast<T *>(std::malloc(count * sizeof(T)))) {}
    unique_buffer(unique_buffer &&other) noexcept : ptr_(other.release()) {}
    unique_buffer(const unique_buffer &) = delete;
    unique_buffer &operator=(const unique_buffer &) = delete;
    ~unique_buffer() { std::free(ptr_); }

    T *get() const { return ptr_; }
    bool valid() const { return ptr_ != nullptr; }
    T *release() { return std::exchange(ptr_, nullptr); }

private:
    T *ptr_;
};

// A shared mapping: its start and length, as munmap needs them.
class unique_mapping {
public:
    unique_mapping(void *start, std::size_t length) : start_(start), length_(length) {}
    unique_mapping(const unique_mapping &) = delete;
    unique_mapping &operator=(const unique_mapping &) = delete;
    ~unique_mapping()
    {
        if (valid())
            ::munmap(start_, length_);
    }

    unsigned char *get() const { return static_cast<unsigned char *>(start_); }
    std::size_t length() const { return length_; }
    bool valid() const { return start_ != MAP_FAILED && start_ != nullptr; }
    void *release() { return std::exchange(start_, MAP_FAILED); }

private:
    void *start_;
    std::size_t length_;
};

} // namespace vd
