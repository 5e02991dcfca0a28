// What a start-up and a commit on eMMC ask of the kernel beyond the flash
// requests: how often the key device is opened, and where the page cache is
// dropped. This program's own open and posix_fadvise stand in front of the C
// library's and count the calls of the store linked into it.
#include "../store/store_scenario.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>

namespace {

// Where 32-bit processors build with 64-bit file offsets, the C library's
// header names these calls' 64-bit entries: the definitions below become
// those, and forward to the same.
#if defined(_FILE_OFFSET_BITS) && _FILE_OFFSET_BITS == 64 && __SIZEOF_LONG__ == 4
#define VD_OFFSETS_RENAMED 1
constexpr char kOpen[] = "open64";
constexpr char kFadvise[] = "posix_fadvise64";
#else
#define VD_OFFSETS_RENAMED 0
constexpr char kOpen[] = "open";
constexpr char kFadvise[] = "posix_fadvise";
#endif

std::atomic<int> gKeyDeviceOpens{0};
std::atomic<int> gCacheDrops{0};

int forward_open(const char *path, int flags, va_list args)
{
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
    if (path != nullptr && std::strcmp(path, "/dev/mmcblk0p3") == 0)
        ++gKeyDeviceOpens;
    using Open = int (*)(const char *, int, ...);
    return reinterpret_cast<Open>(dlsym(RTLD_NEXT, kOpen))(path, flags, mode);
}

} // namespace

extern "C" int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const int fd = forward_open(path, flags, args);
    va_end(args);
    return fd;
}

#if !VD_OFFSETS_RENAMED
// the same entry under its 64-bit name, which some builds call
extern "C" int open64(const char *path, int flags, ...) __attribute__((alias("open")));
#endif

extern "C" int posix_fadvise(int fd, off_t offset, off_t length, int advice)
{
    if (advice == POSIX_FADV_DONTNEED)
        ++gCacheDrops;
    using Advise = int (*)(int, off_t, off_t, int);
    return reinterpret_cast<Advise>(dlsym(RTLD_NEXT, kFadvise))(fd, offset, length, advice);
}

namespace {

VDTEST_ENTRY(read_field)
{
    int value = 0;
    return qk_vendor_data_read_int(200, 11, &value) == 0 && value == 43 ? 0 : 1;
}

// Both copies hold 42 in the integer field; the counts start at 0.
class EmmcReads : public ::testing::Test {
protected:
    void SetUp() override
    {
        const vdstore::Image image = vdstore::with_field(vdstore::valid_image(), 200, "42");
        const vdstore::Partitions parts = vdstore::add_emmc_pair();
        vdstore::program(parts.primary, image);
        vdstore::program(parts.backup, image);
        gKeyDeviceOpens = 0;
        gCacheDrops = 0;
    }

    static void start_up()
    {
        int value = 0;
        ASSERT_EQ(qk_vendor_data_read_int(200, 11, &value), 0);
        EXPECT_EQ(value, 42);
    }
};

// One open of the key device finds the flow and the keys.
TEST_F(EmmcReads, AStartUpOpensTheKeyDeviceOnce)
{
    start_up();
    EXPECT_EQ(gKeyDeviceOpens.load(), 1);
}

// A start-up reads the copies through the page cache (it holds what every
// process wrote); only a commit's reads, which verify what reached the card,
// drop the range they read first.
TEST_F(EmmcReads, OnlyACommitsReadsDropThePageCache)
{
    start_up();
    EXPECT_EQ(gCacheDrops.load(), 0);

    ASSERT_EQ(qk_vendor_data_write_int(43, 200, 11), 0);
    EXPECT_GT(gCacheDrops.load(), 0);
    // the commit's reads were judged: a fresh process finds the new value
    const vdtest::ChildResult fresh = vdtest::run_entry("read_field");
    EXPECT_TRUE(fresh.ok()) << fresh.describe();
}

} // namespace
