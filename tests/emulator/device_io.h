// The requests the store issues to a flash device, as plain results
// (bytes moved or -errno), so that a table of cases can compare them.
#pragma once

#include <mtd/mtd-abi.h>

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace devio {

// Opens the device for one request and closes it afterwards. A failed open is kept as -1, so the
// request that follows reports -EBADF and not the reason the open failed.
class Fd {
public:
    explicit Fd(const std::string &path, int mode = O_RDWR) : fd_(open(path.c_str(), mode | O_CLOEXEC)) {}
    ~Fd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Must take the call's result directly, before anything else can change errno. In the functions
// below it runs before Fd's destructor closes the descriptor.
inline long result(long rc) { return rc < 0 ? -errno : rc; }

inline long write_at(const std::string &path, uint64_t offset, const std::vector<uint8_t> &data)
{
    Fd fd(path);
    return result(pwrite(fd.get(), data.data(), data.size(), static_cast<off_t>(offset)));
}

// Reads into `out` (resized to what arrived); returns the count or -errno.
inline long read_at(const std::string &path, uint64_t offset, std::size_t length, std::vector<uint8_t> &out)
{
    Fd fd(path);
    out.assign(length, 0);
    const long rc = result(pread(fd.get(), out.data(), length, static_cast<off_t>(offset)));
    // An error or a read at the end leaves the vector empty; a short read leaves only the bytes
    // that arrived.
    out.resize(rc > 0 ? static_cast<std::size_t>(rc) : 0);
    return rc;
}

inline long erase(const std::string &path, uint32_t start, uint32_t length, int mode = O_RDWR)
{
    Fd fd(path, mode);
    erase_info_user req{start, length};
    return result(ioctl(fd.get(), MEMERASE, &req));
}

inline long bad_block(const std::string &path, int64_t offset, int mode = O_RDWR)
{
    Fd fd(path, mode);
    long long off = offset;
    // The request takes a pointer to a signed 64-bit offset and answers 1 for a bad block, 0 for a
    // good one.
    return result(ioctl(fd.get(), MEMGETBADBLOCK, &off));
}

inline long mark_bad(const std::string &path, int64_t offset, int mode = O_RDWR)
{
    Fd fd(path, mode);
    long long off = offset;
    return result(ioctl(fd.get(), MEMSETBADBLOCK, &off));
}

inline long info(const std::string &path, mtd_info_user &out, int mode = O_RDWR)
{
    Fd fd(path, mode);
    // Cleared first, so a refused request does not leave an earlier answer behind.
    out = {};
    return result(ioctl(fd.get(), MEMGETINFO, &out));
}

inline long ecc_stats(const std::string &path, mtd_ecc_stats &out, int mode = O_RDWR)
{
    Fd fd(path, mode);
    out = {};
    return result(ioctl(fd.get(), ECCGETSTATS, &out));
}

inline long sync(const std::string &path)
{
    Fd fd(path);
    return result(fdatasync(fd.get()));
}

} // namespace devio
