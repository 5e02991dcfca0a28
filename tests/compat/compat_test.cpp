// vd::rename_at as the store's lock uses it to move an entry aside: the move
// happens to a free name only, and an existing one is left as it was.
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
