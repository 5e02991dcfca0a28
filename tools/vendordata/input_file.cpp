#include "input_file.h"

#include "owned.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vdtool {

namespace {

// Why a file of this type is refused, or nullptr for one to read. A FIFO
// (a process substitution's pipe) is read for a run with the user's own
// rights; a privileged run reads only what it can judge before reading, a
// regular file, or the standard input its caller handed it.
const char *refusal_of(mode_t mode)
{
    if (S_ISREG(mode) || (S_ISFIFO(mode) && !privileged()))
        return nullptr;
    if (S_ISDIR(mode))
        return "a directory, not a file";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device, not a file";
    if (S_ISFIFO(mode))
        return "a FIFO, not a file";
    return "not a regular file";
}

// While alive, files are opened with the real user's and group's rights.
class RealUserAccess {
public:
    RealUserAccess() : uid_(geteuid()), gid_(getegid())
    {
        setfsgid(getgid());
        setfsuid(getuid());
    }
    ~RealUserAccess()
    {
        setfsuid(uid_);
        setfsgid(gid_);
    }
    RealUserAccess(const RealUserAccess &) = delete;
    RealUserAccess &operator=(const RealUserAccess &) = delete;

private:
    uid_t uid_;
    gid_t gid_;
};

// Up to one byte past the limit, so that a larger input is seen as one.
std::optional<std::string> read_bounded(int fd, std::string &error)
{
    std::string text;
    char buffer[64 * 1024];
    while (text.size() <= kInputLimit) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        // a FIFO, opened without waiting, that its writer has not filled yet
        if (got < 0 && errno == EAGAIN) {
            struct pollfd readable {fd, POLLIN, 0};
            poll(&readable, 1, -1);
            continue;
        }
        if (got < 0) {
            error = std::strerror(errno);
            return std::nullopt;
        }
        if (got == 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    static_assert(kInputLimit % (1u << 20) == 0);
    error = "larger than ";
    error += std::to_string(kInputLimit >> 20);
    error += " MiB";
    return std::nullopt;
}

// A file opened without following it into a device or waiting for a FIFO's writer:
// its type is judged before the open and again on what was opened.
vd::unique_fd open_regular(const std::string &path, std::string &error, bool &fifo)
{
    const RealUserAccess as_real_user;
    struct stat found {};
    if (stat(path.c_str(), &found) != 0) {
        error = std::strerror(errno);
        return vd::unique_fd();
    }
    if (const char *refusal = refusal_of(found.st_mode)) {
        error = refusal;
        return vd::unique_fd();
    }
    vd::unique_fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) {
        error = std::strerror(errno);
        return fd;
    }
    if (fstat(fd.get(), &found) != 0 || refusal_of(found.st_mode) != nullptr) {
        error = "changed while it was opened";
        return vd::unique_fd();
    }
    fifo = S_ISFIFO(found.st_mode);
    return fd;
}

} // namespace

int create_output(const std::string &path)
{
    int fd, error;
    {
        const RealUserAccess as_real_user;
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0644);
        error = errno;
    }
    errno = error;
    return fd;
}

bool privileged() { return geteuid() != getuid() || getegid() != getgid(); }

std::optional<std::string> read_input(const std::string &path, std::string &error)
{
    if (path == "-") {
        // a pipe is what standard input usually is; the bound stops a device
        struct stat found {};
        if (fstat(STDIN_FILENO, &found) == 0 && S_ISDIR(found.st_mode)) {
            error = "standard input is a directory";
            return std::nullopt;
        }
        return read_bounded(STDIN_FILENO, error);
    }
    bool fifo = false;
    const vd::unique_fd fd = open_regular(path, error, fifo);
    if (!fd.valid())
        return std::nullopt;
    std::optional<std::string> text = read_bounded(fd.get(), error);
    // opened without waiting, a FIFO that no process writes to ends at once
    if (fifo && text && text->empty()) {
        error = "a FIFO that no process wrote to";
        return std::nullopt;
    }
    return text;
}

} // namespace vdtool
