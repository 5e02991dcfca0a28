// The test side of the flash daemon's control file.
#include "vdtest/control.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace vdtest {

bool try_flash_command(std::string_view command, std::string &reply)
{
    reply.clear();
    const int fd = open(kFlashControl, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        reply = std::string("cannot open ") + kFlashControl + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    // A short write counts as a refusal, since the daemon takes one whole command per write; no
    // reply is then read.
    const bool sent = write(fd, command.data(), command.size()) == static_cast<ssize_t>(command.size());
    char buf[65536];
    // The write may have moved the descriptor's file position, so pread names its offset: the
    // bytes collected so far, starting at 0. A reply longer than the buffer arrives over several
    // rounds, until a read returns 0 or fails.
    for (ssize_t n; sent && (n = pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    if (!sent) {
        reply = "the daemon did not take the command";
        return false;
    }
    // On success the payload keeps its trailing newlines; a refusal loses them, so "error no such
    // device\n" gives "no such device". Text with neither prefix, even an empty reply, counts as a
    // failure and is passed on.
    if (text.rfind("ok\n", 0) == 0) {
        reply = text.substr(3);
        return true;
    }
    reply = text.rfind("error ", 0) == 0 ? text.substr(6) : text;
    while (!reply.empty() && reply.back() == '\n')
        reply.pop_back();
    return false;
}

std::string flash_command(std::string_view command)
{
    std::string reply;
    if (!try_flash_command(command, reply)) {
        // The view need not end in a null byte, hence the explicit length.
        std::fprintf(stderr, "vdtest: flash command \"%.*s\" failed: %s\n", static_cast<int>(command.size()),
                     command.data(), reply.c_str());
        std::abort();
    }
    return reply;
}

long calibrate_transport(const char *nand_device, int requests)
{
    const char *path = nand_device ? nand_device : kFlashControl;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || requests < 1) {
        std::fprintf(stderr, "vdtest: cannot open %s: %s\n", path, std::strerror(errno));
        std::abort();
    }
    const auto now_ns = [] {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<long>(t.tv_sec) * 1000000000L + t.tv_nsec;
    };
    std::vector<long> trips;
    // Runs requests + 1 trips, so exactly `requests` samples remain.
    for (int i = 0; i <= requests; ++i) {
        loff_t offset = 0;
        const long start = now_ns();
        (void)!ioctl(fd, MEMGETBADBLOCK, &offset);
        if (i > 0) // the first one warms the path up
            trips.push_back(now_ns() - start);
    }
    close(fd);
    // Only the middle element has to be in place: index 500 of 1001 samples, or the upper of the
    // two middle ones for an even count.
    std::nth_element(trips.begin(), trips.begin() + trips.size() / 2, trips.end());
    const long median = trips[trips.size() / 2];
    flash_command("timing set transport=" + std::to_string(median / 1000));
    return median;
}

} // namespace vdtest
