// The built-in sink used where Android's logging library is not: one line per
// call on standard error in the library's host format, and nothing below the
// minimum priority. Runs in-process on what it writes; no device is touched.
#include "log.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// One line through the built-in sink.
__attribute__((format(printf, 3, 4))) void sink(int prio, const char *tag, const char *fmt, ...)
{
    std::va_list args;
    va_start(args, fmt);
    vd::log_to_stderr(prio, tag, fmt, args);
    va_end(args);
}

// What the calls in `body` write to standard error.
template <typename Body> std::string stderr_of(Body body)
{
    const int file = memfd_create("stderr", MFD_CLOEXEC);
    const int saved = dup(STDERR_FILENO);
    EXPECT_GE(file, 0);
    EXPECT_GE(saved, 0);
    std::fflush(stderr);
    dup2(file, STDERR_FILENO);
    body();
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string text(static_cast<std::size_t>(lseek(file, 0, SEEK_END)), '\0');
    EXPECT_EQ(pread(file, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    close(file);
    return text;
}

TEST(LogFallback, WritesTagPriorityTimeIdsAndMessage)
{
    const std::string out = stderr_of([] { sink(VD_LOG_ERROR, "VENDORDATA", "copy %d: %s", 2, "bad"); });
    char ids[32];
    std::snprintf(ids, sizeof ids, " %5d %5d ", static_cast<int>(getpid()), static_cast<int>(gettid()));
    // VENDORDATA E MM-DD hh:mm:ss  pid   tid copy 2: bad
    const std::string head = "VENDORDATA E ", stamp_shape = "00-00 00:00:00";
    ASSERT_EQ(out.size(), head.size() + stamp_shape.size() + std::strlen(ids) + std::strlen("copy 2: bad\n")) << out;
    EXPECT_EQ(out.substr(0, head.size()), head);
    std::string stamp = out.substr(head.size(), stamp_shape.size());
    for (char &c : stamp)
        c = std::isdigit(static_cast<unsigned char>(c)) ? '0' : c;
    EXPECT_EQ(stamp, stamp_shape) << out;
    EXPECT_EQ(out.substr(head.size() + stamp_shape.size()), ids + std::string("copy 2: bad\n"));
}

TEST(LogFallback, DropsLinesBelowTheMinimumPriority)
{
    const std::string out = stderr_of([] {
        sink(VD_LOG_DEBUG, "VENDORDATA", "line");
        sink(4, "VENDORDATA", "line"); // info
        sink(VD_LOG_WARN, "VENDORDATA", "line");
        sink(VD_LOG_ERROR, "VENDORDATA", "line");
    });
    std::string letters;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        letters += line.substr(sizeof "VENDORDATA", 1);
    EXPECT_EQ(letters, VD_TEST_KEPT) << out;
}

TEST(LogFallback, CutsAMessageAtTheLineLimit)
{
    const std::string long_text(3000, 'x');
    const std::string out = stderr_of([&] { sink(VD_LOG_ERROR, "VENDORDATA", "%s", long_text.c_str()); });
    const std::size_t message = out.find(" x");
    ASSERT_NE(message, std::string::npos) << out;
    EXPECT_EQ(out.substr(message + 1), std::string(1023, 'x') + "\n");
}

// A message that ends in its own newline (the bad-block notice does) is still
// one line: no empty line after it. A newline inside the message stays.
TEST(LogFallback, AMessagesFinalNewlineEndsItsLine)
{
    const std::string out = stderr_of([] {
        sink(VD_LOG_ERROR, "VENDORDATA", "notice: find bad block at %s 0x%x \n", "/dev/mtd0", 0);
        sink(VD_LOG_ERROR, "VENDORDATA", "two\nparts");
    });
    EXPECT_NE(out.find("notice: find bad block at /dev/mtd0 0x0 \nVENDORDATA E "), std::string::npos) << out;
    EXPECT_EQ(out.find("\n\n"), std::string::npos) << out;
    EXPECT_NE(out.find("two\nparts\n"), std::string::npos) << out;
}

} // namespace
