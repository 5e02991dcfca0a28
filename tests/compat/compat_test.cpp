// vd::rename_at as the store's lock uses it: a move to a free name only, an
// existing one left as it was, and two entries that swap names in one step.
#include "compat.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void write_file(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

std::string read_file(const std::string &path)
{
    std::ostringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
}

bool exists(const std::string &path)
{
    struct stat seen {};
    return lstat(path.c_str(), &seen) == 0;
}

TEST(RenameAt, NoReplaceMovesToAFreeNameOnly)
{
    ASSERT_EQ(mkdir("/tmp/aside", 0700), 0);
    write_file("/tmp/aside/held", "theirs");
    write_file("/tmp/lock", "left");

    // onto an existing name: refused, both as they were
    errno = 0;
    EXPECT_EQ(vd::rename_at(AT_FDCWD, "/tmp/lock", AT_FDCWD, "/tmp/aside", RENAME_NOREPLACE), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_file("/tmp/lock"), "left");
    EXPECT_EQ(read_file("/tmp/aside/held"), "theirs");

    // a directory to a free name: moved whole
    EXPECT_EQ(vd::rename_at(AT_FDCWD, "/tmp/aside", AT_FDCWD, "/tmp/aside.moved", RENAME_NOREPLACE), 0);
    EXPECT_FALSE(exists("/tmp/aside"));
    EXPECT_EQ(read_file("/tmp/aside.moved/held"), "theirs");
}

// The lock puts its file in place of another user's entry: the two swap, so
// the path is never free for a racer.
TEST(RenameAt, ExchangeSwapsTwoEntries)
{
    write_file("/tmp/lock", "theirs");
    write_file("/tmp/lock.new", "ours");
    EXPECT_EQ(vd::rename_at(AT_FDCWD, "/tmp/lock.new", AT_FDCWD, "/tmp/lock", RENAME_EXCHANGE), 0);
    EXPECT_EQ(read_file("/tmp/lock"), "ours");
    EXPECT_EQ(read_file("/tmp/lock.new"), "theirs");
}

// The flags reach the kernel: one it does not know is refused, nothing moved.
TEST(RenameAt, UnknownFlagIsRefused)
{
    write_file("/tmp/entry", "kept");
    errno = 0;
    EXPECT_EQ(vd::rename_at(AT_FDCWD, "/tmp/entry", AT_FDCWD, "/tmp/other", 1u << 30), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(read_file("/tmp/entry"), "kept");
    EXPECT_FALSE(exists("/tmp/other"));
}

} // namespace
