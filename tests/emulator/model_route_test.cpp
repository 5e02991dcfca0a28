// The flash model in-process: the system calls the store makes, on a routed
// path, answer as vdflashd answers them over its mount, and a cut inside one
// reaches the program's stop handler. No device is opened: the paths are
// routed before any open, and a routed descriptor is an anonymous memory file.
#include "model_route.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace {

using flashmodel::Kind;

// A block holds 16384 / 2048 = 8 pages. Offsets in the tests are built from these two sizes, so
// changing either one moves the worked positions with it.
constexpr uint32_t kPage = 2048;
constexpr uint32_t kBlock = 16 * 1024;
// routed, so never reaching the kernel; no such path exists there either
constexpr char kPath[] = "/nonexistent/vd-model-route/mtd0";

// errno for a failed call, the result otherwise.
long result(long rc) { return rc < 0 ? -errno : rc; }

// Each test gets a fresh four-block NAND device (65536 bytes) routed at kPath, so wear, bad blocks
// and contents do not carry over from one test to the next.
class Route : public ::testing::Test {
protected:
    void SetUp() override
    {
        dev = flash.add("mtd0", {Kind::nand, 4 * kBlock, kBlock, kPage});
        ASSERT_NE(dev, nullptr);
        flashmodel::route(kPath, flash, *dev);
    }
    void TearDown() override
    {
        // The handler goes first: the cut test installs a lambda that holds a reference to a local
        // vector, and that vector is gone by the time this runs.
        flashmodel::on_stop(nullptr);
        flashmodel::unroute_all();
    }

    int open_device(int mode = O_RDWR) const { return open(kPath, mode | O_CLOEXEC); }

    flashmodel::Flash flash;
    // Obtained from flash.add and not deleted here; it is used only while flash is alive.
    flashmodel::Device *dev = nullptr;
};

TEST_F(Route, TheStoresRequestsReachTheModelAsTheDriverAnswersThem)
{
    const int fd = open_device();
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> page(kPage, 0x5A);
    // Start and length, so this names the second block, bytes 16384 to 32767. The same range
    // serves both erases and the lock request, while offset names the same block for the bad-block
    // calls.
    erase_info_user erase{kBlock, kBlock};
    loff_t offset = kBlock;
    mtd_info_user info{};
    EXPECT_EQ(result(ioctl(fd, MEMGETINFO, &info)), 0);
    EXPECT_EQ(info.type, MTD_NANDFLASH);
    EXPECT_EQ(info.writesize, kPage);
    EXPECT_EQ(result(lseek(fd, kBlock, SEEK_SET)), kBlock);
    EXPECT_EQ(result(write(fd, page.data(), page.size())), kPage);
    // 2048 / 8 = 256 bytes are refused outright. The position therefore stays at 16384 + 2048 =
    // 18432, which the next check reads back.
    EXPECT_EQ(result(write(fd, page.data(), kPage / 8)), -EINVAL) << "not a whole sub-page";
    EXPECT_EQ(result(lseek(fd, 0, SEEK_CUR)), kBlock + kPage) << "the position moved by the write only";
    EXPECT_EQ(result(fdatasync(fd)), -EINVAL) << "an MTD character device has no fsync";

    // the same page again with other bits: the AND, and a page ECC cannot correct
    const std::vector<uint8_t> other(kPage, 0x0F);
    // Programming NAND can only clear bits, so 0x5A followed by 0x0F leaves 0x5A & 0x0F = 0x0A. An
    // explicit offset is needed because the descriptor's position has already moved past this
    // page.
    ASSERT_EQ(result(pwrite(fd, other.data(), other.size(), kBlock)), kPage);
    std::vector<uint8_t> got(kPage);
    ASSERT_EQ(result(pread(fd, got.data(), got.size(), kBlock)), kPage);
    EXPECT_EQ(got, std::vector<uint8_t>(kPage, 0x0A));
    mtd_ecc_stats stats{};
    // The count has to be taken after exactly one read of the damaged page, since the expected
    // value is 1.
    ASSERT_EQ(result(ioctl(fd, ECCGETSTATS, &stats)), 0);
    EXPECT_EQ(stats.failed, 1u);

    ASSERT_EQ(result(ioctl(fd, MEMERASE, &erase)), 0);
    ASSERT_EQ(result(pread(fd, got.data(), got.size(), kBlock)), kPage);
    EXPECT_EQ(got, std::vector<uint8_t>(kPage, 0xFF));
    EXPECT_EQ(result(ioctl(fd, MEMGETBADBLOCK, &offset)), 0);
    // Marking comes after the successful erase because the mark makes the same request fail with
    // EIO from here on.
    ASSERT_EQ(result(ioctl(fd, MEMSETBADBLOCK, &offset)), 0);
    EXPECT_EQ(result(ioctl(fd, MEMGETBADBLOCK, &offset)), 1);
    EXPECT_EQ(result(ioctl(fd, MEMERASE, &erase)), -EIO) << "a bad block refuses the erase";
    EXPECT_EQ(result(ioctl(fd, MEMLOCK, &erase)), -ENOTTY);
    EXPECT_EQ(close(fd), 0);
    // Nothing is opened between the close and this read, so the descriptor number cannot have been
    // reused and EBADF is the expected answer.
    EXPECT_EQ(result(read(fd, got.data(), got.size())), -EBADF) << "a closed descriptor is gone";
}

TEST_F(Route, EachDescriptorKeepsItsModeAndItsPosition)
{
    const int reader = open_device(O_RDONLY), writer = open_device(O_WRONLY);
    ASSERT_GE(reader, 0);
    ASSERT_GE(writer, 0);
    erase_info_user erase{0, kBlock};
    const std::vector<uint8_t> page(kPage, 0);
    std::vector<uint8_t> got(kPage);
    // The calls run while the array is being initialised, and a braced list is evaluated left to
    // right, so the rows are steps in sequence. The erase has to precede the last write, and the
    // two refused seeks have to precede it too, to show that they left the writer at 0.
    const struct {
        const char *what;
        long rc, want;
    } cases[] = {
        {"MEMERASE read-only", result(ioctl(reader, MEMERASE, &erase)), -EPERM},
        {"write read-only", result(write(reader, page.data(), page.size())), -EBADF},
        {"read write-only", result(read(writer, got.data(), got.size())), -EBADF},
        {"MEMERASE write-only", result(ioctl(writer, MEMERASE, &erase)), 0},
        {"seek to the end", result(lseek(reader, 0, SEEK_END)), 4 * kBlock},
        {"read at the end", result(read(reader, got.data(), got.size())), 0},
        {"seek past the end", result(lseek(writer, 4 * kBlock + 1, SEEK_SET)), -EINVAL},
        {"seek before the start", result(lseek(writer, -1, SEEK_SET)), -EINVAL},
        {"write at the writer's own position", result(write(writer, page.data(), page.size())), kPage},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.rc, c.want) << c.what;
    // Zeros in page 0 prove where the write landed: the reader's seek to 65536 did not move the
    // writer, and neither did its own failed seeks.
    EXPECT_EQ(dev->contents().substr(0, kPage), std::string(kPage, '\0'));
    close(reader);
    close(writer);
}

TEST_F(Route, ACutReachesTheStopHandlerAndEveryLaterRequestFails)
{
    std::vector<flashmodel::Stop> stops;
    flashmodel::on_stop([&](flashmodel::Stop stop) { stops.push_back(stop); });
    const int fd = open_device();
    ASSERT_GE(fd, 0);
    // Two operations complete and the third is interrupted: the erase is the first, programming
    // page 0 the second, and programming page 1 is the one cut short.
    ASSERT_EQ(flash.command("cut 2"), "ok\n");
    erase_info_user erase{0, kBlock};
    const std::vector<uint8_t> two_pages(2 * kPage, 0);
    EXPECT_EQ(result(ioctl(fd, MEMERASE, &erase)), 0);
    EXPECT_TRUE(stops.empty());
    // The whole request reports EIO even though its first page was programmed, so a caller learns
    // nothing from the result about how much was stored.
    EXPECT_EQ(result(pwrite(fd, two_pages.data(), two_pages.size(), 0)), -EIO);
    EXPECT_EQ(stops, std::vector<flashmodel::Stop>{flashmodel::Stop::cut});
    std::vector<uint8_t> got(kPage);
    EXPECT_EQ(result(pread(fd, got.data(), got.size(), 0)), -EIO) << "the power is off";
    // The descriptor opened before the cut is used again after this, without reopening the path.
    EXPECT_EQ(flash.command("power on"), "ok\n");
    ASSERT_EQ(result(pread(fd, got.data(), got.size(), 0)), kPage);
    EXPECT_EQ(got, std::vector<uint8_t>(kPage, 0)) << "the first page programmed before the cut";
    ASSERT_EQ(result(pread(fd, got.data(), got.size(), kPage)), kPage);
    // Only a difference from all zeros is required, so the test does not depend on which bits the
    // interrupted program managed to clear.
    EXPECT_NE(got, std::vector<uint8_t>(kPage, 0)) << "the second one half programmed";
    // The reply lists the offset of the damaged page, 2048, and omits page 0, which was completed.
    EXPECT_EQ(flash.command("ecc mtd0"), "ok\n" + std::to_string(kPage) + "\n") << "and beyond what ECC corrects";
    close(fd);
}

// A routed path exists throughout the first part, so ordinary descriptors and a sibling path are
// checked while interception is active.
TEST_F(Route, OtherPathsAndDescriptorsGoOnToTheSystem)
{
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    EXPECT_EQ(write(pipe_fds[1], "x", 1), 1);
    char c = 0;
    EXPECT_EQ(read(pipe_fds[0], &c, 1), 1);
    EXPECT_EQ(c, 'x');
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    EXPECT_EQ(result(open("/nonexistent/vd-model-route/other", O_RDONLY)), -ENOENT);
    // TearDown calls this again, so it has to accept having no routes left.
    flashmodel::unroute_all();
    EXPECT_EQ(result(open(kPath, O_RDONLY)), -ENOENT) << "an unrouted path is the system's again";
}

// A worn block: the budget's erases work, the next fails and leaves the block
// undefined, programs in it fail from then on, and its reads count bit flips.
TEST(Model, ABlockPastItsEraseBudgetFailsItsErasesAndPrograms)
{
    flashmodel::Flash flash;
    // This test calls the model directly, with no path or descriptor. Failures arrive as a
    // negative errno in rc, so result() is not needed.
    flashmodel::Device &dev = *flash.add("mtd0", {Kind::nand, 2 * kBlock, kBlock, kPage});
    ASSERT_EQ(flash.command("budget mtd0 2"), "ok\n");
    const std::vector<uint8_t> page(kPage, 0x00);
    std::vector<uint8_t> got(kPage);
    // Both budgeted erases are used up here. The program in the second cycle still succeeds, so
    // spending the budget alone does not stop writes; the failed erase below does.
    for (int cycle = 0; cycle < 2; ++cycle) {
        EXPECT_EQ(flash.erase(dev, 0, kBlock).rc, 0) << cycle;
        EXPECT_EQ(flash.write(dev, page.data(), kPage, 0).rc, kPage) << cycle;
    }
    // Checked before the first read, so the single flip counted afterwards can only come from that
    // read.
    EXPECT_EQ(dev.ecc_corrected, 0u);
    EXPECT_EQ(flash.read(dev, got.data(), kPage, 0).rc, kPage);
    EXPECT_EQ(dev.ecc_corrected, 1u) << "a spent block's pages read with a corrected flip";
    EXPECT_EQ(flash.erase(dev, 0, kBlock).rc, -EIO);
    // The refused erase is counted as well: 2 successes + 1 failure = 3.
    EXPECT_EQ(flash.command("wear mtd0"), "ok\n0 3 worn\n");
    EXPECT_EQ(dev.ecc_pages.size(), kBlock / kPage) << "the failed erase left every page undefined";
    // This targets the second page, which was not programmed in either cycle, so the failure
    // belongs to the block and not to a page already written.
    EXPECT_EQ(flash.write(dev, page.data(), kPage, kPage).rc, -EIO);
    // The budget applies to each block separately: three attempts on the first block take nothing
    // from this one.
    EXPECT_EQ(flash.erase(dev, kBlock, kBlock).rc, 0) << "the next block is fresh";
    EXPECT_EQ(flash.write(dev, page.data(), kPage, kBlock).rc, kPage);
    mtd_ecc_stats stats{};
    EXPECT_EQ(flash.ecc_stats(dev, stats).rc, 0);
    EXPECT_EQ(stats.badblocks, 0u) << "worn is not bad: the driver still calls it good";
}

} // namespace
