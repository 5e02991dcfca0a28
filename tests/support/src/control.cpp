// The test side of the flash daemon's control file.
#include "vdtest/control.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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
    const bool sent = write(fd, command.data(), command.size()) == static_cast<ssize_t>(command.size());
    char buf[65536];
    for (ssize_t n; sent && (n = pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    if (!sent) {
        reply = "the daemon did not take the command";
        return false;
    }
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
        std::fprintf(stderr, "vdtest: flash command \"%.*s\" failed: %s\n", static_cast<int>(command.size()),
                     command.data(), reply.c_str());
        std::abort();
    }
    return reply;
}

} // namespace vdtest
