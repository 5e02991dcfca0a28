// The flash emulator behaves like the devices the store talks to, as the
// kernel's drivers answer: NAND programming, erase, alignment and bad blocks,
// the MTD requests, ECC and its statistics, injected faults, power cuts under
// each ECC model, eMMC sector tearing, and content that outlives the
// processes and the daemon.
#include "device_io.h"

#include <vdtest/vdtest.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

namespace {

using vdtest::Op;

constexpr uint32_t kPage = 2048;
// 64 pages of 2048 bytes.
constexpr uint32_t kBlock = 128 * 1024;

std::vector<uint8_t> bytes(std::size_t n, uint8_t value) { return std::vector<uint8_t>(n, value); }

// A read of the device, and how many page reads ECC failed on during it.
struct ReadBack {
    // The count of bytes read, or -errno. A full count does not mean good data: under the kernel
    // model a page that ECC cannot correct is still returned, and only failed tells.
    long rc;
    std::vector<uint8_t> bytes;
    uint32_t failed;
};

ReadBack read_back(const vdtest::Device &dev, uint64_t offset, std::size_t length)
{
    // The device's counter is a running total, so the read's own failures are the difference.
    // Nothing else may read the device in between.
    const uint32_t before = dev.ecc_stats().failed;
    ReadBack r{};
    r.rc = devio::read_at(dev.path(), offset, length, r.bytes);
    r.failed = dev.ecc_stats().failed - before;
    return r;
}

std::string sysfs_attribute(const vdtest::Device &dev, const std::string &name)
{
    // The text keeps its final newline, which the expected strings include. A file that cannot be
    // opened gives an empty string.
    std::ifstream in("/sys/class/mtd/" + dev.id + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The first n / 2 bytes get the first value. It describes a page whose programming stopped
// halfway: for 2048 bytes, 1024 programmed and 1024 still 0xFF.
std::vector<uint8_t> halves(std::size_t n, uint8_t first, uint8_t second)
{
    std::vector<uint8_t> v(n, second);
    std::fill(v.begin(), v.begin() + static_cast<long>(n / 2), first);
    return v;
}

class Nand : public ::testing::Test {
protected:
    void SetUp() override { dev = vdtest::add_nand("vendordata"); }
    vdtest::Device dev;
};

std::vector<uint8_t> with_marker(std::vector<uint8_t> page)
{
    // Goes to offsets 124 to 127, so the page must have at least 128 bytes. The rest of the page
    // is left as given.
    const uint8_t marker[] = {0x56, 0x44, 0x20, 0x7f};
    std::copy(std::begin(marker), std::end(marker), page.begin() + 124);
    return page;
}

// Programming combines old and new bytes with AND. ECC keeps up only while each step is programmed
// once or with the same bytes: 0xF0 followed by 0x3C leaves 0x30, and reading that page counts as
// one ECC failure.
TEST_F(Nand, ProgrammingClearsBitsAndProgrammingAStepAgainDefeatsItsEcc)
{
    EXPECT_EQ(dev.contents(), bytes(dev.size, 0xFF)) << "a new device is erased";
    struct Program {
        uint32_t offset; // in the page
        std::vector<uint8_t> data;
    };
    // Builds a page image with pad_before erased bytes in front, for programs that start at a
    // later sub-page.
    const auto sub = [](std::size_t n, uint8_t value, std::size_t pad_before = 0) {
        std::vector<uint8_t> v(pad_before, 0xFF);
        v.resize(pad_before + n, value);
        return v;
    };
    const struct {
        const char *what;
        std::vector<Program> programs;
        std::vector<uint8_t> want;
        // Counted in pages, not in sub-pages: rewriting a whole page with other bytes spoils it
        // throughout but still gives 1.
        uint32_t failed;
    } cases[] = {
        {"the same bytes twice", {{0, bytes(kPage, 0x5A)}, {0, bytes(kPage, 0x5A)}}, bytes(kPage, 0x5A), 0},
        {"one more bit cleared", {{0, bytes(kPage, 0xF4)}, {0, bytes(kPage, 0xF0)}}, bytes(kPage, 0xF0), 1},
        {"other bytes", {{0, bytes(kPage, 0xF0)}, {0, bytes(kPage, 0x3C)}}, bytes(kPage, 0x30), 1},
        {"erased but a marker, then zeros", {{0, with_marker(bytes(kPage, 0xFF))}, {0, bytes(kPage, 0)}},
         bytes(kPage, 0), 1},
        {"the last three sub-pages, then the first", {{512, bytes(1536, 0x11)}, {0, bytes(512, 0x22)}},
         [&] {
             // The two programs touch different 512-byte sub-pages, so no step is programmed twice
             // and ECC stays valid.
             std::vector<uint8_t> v = sub(1536, 0x11, 512);
             std::fill(v.begin(), v.begin() + 512, 0x22);
             return v;
         }(),
         0},
        {"a sub-page, then the whole page", {{0, bytes(512, 0x22)}, {0, bytes(kPage, 0x11)}}, [&] {
             std::vector<uint8_t> v = bytes(kPage, 0x11);
             // The first sub-page held 0x22 and receives 0x11, and 0x22 & 0x11 is 0. The other
             // three were erased and take 0x11 as it is.
             std::fill(v.begin(), v.begin() + 512, 0x00);
             return v;
         }(),
         1},
    };
    uint32_t page = 0;
    for (const auto &c : cases) {
        // Each case gets a fresh page, from page 1 on. The six cases stay inside block 0, so the
        // single erase below clears them all.
        const uint64_t at = ++page * kPage;
        for (const Program &p : c.programs)
            ASSERT_EQ(devio::write_at(dev.path(), at + p.offset, p.data), static_cast<long>(p.data.size())) << c.what;
        const ReadBack r = read_back(dev, at, kPage);
        EXPECT_EQ(r.rc, kPage) << c.what;
        EXPECT_EQ(r.bytes, c.want) << c.what;
        EXPECT_EQ(r.failed, c.failed) << c.what;
    }
    ASSERT_EQ(devio::erase(dev.path(), 0, kBlock), 0);
    EXPECT_EQ(dev.read_raw(0, kBlock), bytes(kBlock, 0xFF)) << "only an erase sets bits";
    EXPECT_TRUE(dev.ecc_failed_pages().empty()) << "and mends the pages";

    // The stored bytes come out the same, 0xF0 & 0x3C = 0x30, but the page is not marked as
    // failing ECC.
    dev.set_reprogram(vdtest::Reprogram::kinder_and);
    ASSERT_EQ(devio::write_at(dev.path(), 0, bytes(kPage, 0xF0)), kPage);
    ASSERT_EQ(devio::write_at(dev.path(), 0, bytes(kPage, 0x3C)), kPage);
    const ReadBack kinder = read_back(dev, 0, kPage);
    EXPECT_EQ(kinder.bytes, bytes(kPage, 0x30));
    EXPECT_EQ(kinder.failed, 0u) << "kinder than the kernel: ECC does not notice";
}

TEST_F(Nand, RequestsOutsideTheGeometryAreRefused)
{
    struct Case {
        const char *what;
        long rc;
        long want;
    };
    // The requests run while the table is being filled, from top to bottom. That works because
    // each of them is refused, so none can influence the next.
    const Case cases[] = {
        {"write at an odd offset", devio::write_at(dev.path(), 100, bytes(kPage, 0)), -EINVAL},
        {"write of part of a sub-page", devio::write_at(dev.path(), 0, bytes(1000, 0)), -EINVAL},
        {"write at a sub-page's middle", devio::write_at(dev.path(), 256, bytes(512, 0)), -EINVAL},
        {"write at the end", devio::write_at(dev.path(), dev.size, bytes(kPage, 0)), -ENOSPC},
        {"erase at an odd start", devio::erase(dev.path(), kPage, kBlock), -EINVAL},
        {"erase of part of a block", devio::erase(dev.path(), 0, kBlock / 2), -EINVAL},
        {"erase past the end", devio::erase(dev.path(), 7 * kBlock, 2 * kBlock), -EINVAL},
        {"erase of nothing at the end", devio::erase(dev.path(), static_cast<uint32_t>(dev.size), 0), -EINVAL},
        {"bad-block query past the end", devio::bad_block(dev.path(), static_cast<int64_t>(dev.size)), -EINVAL},
        {"bad-block query before the start", devio::bad_block(dev.path(), -1), -EINVAL},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.rc, c.want) << c.what;
    // Checked after the whole table, so it covers all the refused writes and erases at once.
    EXPECT_EQ(dev.contents(), bytes(dev.size, 0xFF)) << "a refused request changes nothing";
    std::vector<uint8_t> got;
    // Only 10 bytes lie between the offset and the end, so the read is short and not an error.
    EXPECT_EQ(devio::read_at(dev.path(), dev.size - 10, 100, got), 10) << "a read stops at the end";
    EXPECT_EQ(devio::read_at(dev.path(), dev.size, kPage, got), 0) << "and reads nothing there";
    EXPECT_EQ(devio::sync(dev.path()), -EINVAL) << "the MTD character device has no fsync";
    // Zero length is accepted at an unaligned start inside the device, whereas the same request at
    // the device's end was refused above: the range check still applies.
    EXPECT_EQ(devio::erase(dev.path(), kPage, 0), 0) << "the driver takes an erase of nothing, even unaligned";
}

TEST(NandGeometry, MemGetInfoDescribesTheDeviceAndItWorksAsIs)
{
    const struct {
        vdtest::NandGeometry geometry;
        // One byte of spare area for every 32 of the page: 2048 gives 64 and 4096 gives 128.
        uint32_t oob;
    } cases[] = {
        {{1u << 20, 128u << 10, 2048}, 64},
        {{384u << 10, 384u << 10, 4096}, 128}, // one erase block, not a power of two
        {{3u * (384u << 10), 384u << 10, 4096}, 128},
    };
    for (const auto &c : cases) {
        const vdtest::Device dev = vdtest::add_nand("vendordata", c.geometry);
        SCOPED_TRACE(dev.id);
        mtd_info_user info;
        ASSERT_EQ(devio::info(dev.path(), info, O_RDONLY), 0);
        EXPECT_EQ(info.type, MTD_NANDFLASH);
        EXPECT_EQ(info.flags, static_cast<uint32_t>(MTD_CAP_NANDFLASH));
        EXPECT_EQ(info.size, c.geometry.size);
        EXPECT_EQ(info.erasesize, c.geometry.erase_size);
        EXPECT_EQ(info.writesize, c.geometry.page_size);
        EXPECT_EQ(info.oobsize, c.oob);
        EXPECT_EQ(sysfs_attribute(dev, "oobsize"), std::to_string(c.oob) + "\n");
        EXPECT_EQ(sysfs_attribute(dev, "subpagesize"), std::to_string(c.geometry.page_size / 4) + "\n");

        // The start of the last erase block. With three blocks of 384 KiB it is 786432; with a
        // single block it is 0. Since 384 KiB is not a power of two, finding a block by masking
        // address bits would go wrong here.
        const uint32_t last = static_cast<uint32_t>(c.geometry.size - c.geometry.erase_size);
        ASSERT_EQ(devio::write_at(dev.path(), last, bytes(c.geometry.page_size, 0)), c.geometry.page_size);
        // Half a block is refused even though it starts on a block boundary, so the write just
        // made is still there for the full erase to remove.
        EXPECT_EQ(devio::erase(dev.path(), last, c.geometry.erase_size / 2), -EINVAL);
        ASSERT_EQ(devio::erase(dev.path(), last, c.geometry.erase_size), 0);
        EXPECT_EQ(dev.contents(), bytes(dev.size, 0xFF));
    }
}

// NOR-type devices (write size 1 or a few bytes): no ECC and no bad-block
// table, programming by AND at any byte, and the driver's answers for them.
TEST(NorGeometry, SmallWriteSizesProgramAnyBytesByAndWithoutEccOrBadBlocks)
{
    for (const uint32_t write_size : {1u, 16u}) {
        // Four erase blocks of 64 KiB. A write size of 1 or 16 is what makes the emulator present
        // the device as NOR.
        const vdtest::Device dev = vdtest::add_nand("vendordata", {256u << 10, 64u << 10, write_size});
        SCOPED_TRACE(write_size);
        mtd_info_user info;
        ASSERT_EQ(devio::info(dev.path(), info, O_RDONLY), 0);
        EXPECT_EQ(info.type, MTD_NORFLASH);
        EXPECT_EQ(info.flags, static_cast<uint32_t>(MTD_CAP_NORFLASH));
        EXPECT_EQ(info.writesize, write_size);
        EXPECT_EQ(info.erasesize, 64u << 10);
        EXPECT_EQ(info.oobsize, 0u);
        EXPECT_EQ(sysfs_attribute(dev, "type"), "nor\n");
        EXPECT_EQ(sysfs_attribute(dev, "writesize"), std::to_string(write_size) + "\n");
        EXPECT_EQ(sysfs_attribute(dev, "subpagesize"), std::to_string(write_size) + "\n");

        // one write unit at an offset no NAND page allows, then the same unit again with other bits
        const uint32_t at = 3 * write_size;
        ASSERT_EQ(devio::write_at(dev.path(), at, bytes(write_size, 0xF0)), write_size);
        ASSERT_EQ(devio::write_at(dev.path(), at, bytes(write_size, 0x3C)), write_size);
        // Reads eight units from the start, so the erased units on both sides of the programmed
        // one are checked as well.
        const ReadBack r = read_back(dev, 0, 8 * write_size);
        std::vector<uint8_t> want = bytes(8 * write_size, 0xFF);
        std::fill(want.begin() + at, want.begin() + at + write_size, 0x30);
        EXPECT_EQ(r.rc, static_cast<long>(8 * write_size));
        EXPECT_EQ(r.bytes, want) << "the second program leaves the AND";
        EXPECT_EQ(r.failed, 0u) << "no ECC to fail";
        EXPECT_TRUE(dev.ecc_failed_pages().empty());
        // With a write size of 1 every offset is aligned, so there is nothing to refuse.
        if (write_size > 1) {
            EXPECT_EQ(devio::write_at(dev.path(), 1, bytes(write_size, 0)), -EINVAL) << "a write off its unit";
        }

        // The query succeeds and says good, while the request to mark a block fails with
        // -EOPNOTSUPP. A caller cannot tell from the query alone that marking is unavailable.
        EXPECT_EQ(devio::bad_block(dev.path(), 64 << 10), 0) << "no bad-block table";
        EXPECT_EQ(devio::mark_bad(dev.path(), 2 * (64 << 10)), -EOPNOTSUPP);
        ASSERT_EQ(devio::erase(dev.path(), 0, 64 << 10), 0);
        EXPECT_EQ(dev.read_raw(0, 64 << 10), bytes(64 << 10, 0xFF));
    }
}

TEST_F(Nand, OnlyRequestsThatChangeNothingAreServedReadOnly)
{
    // Lies in the block that the read-only erase aims at, so the check at the end shows that the
    // refusal left the data alone. The write-only erase, which is allowed, uses the next block.
    dev.write_raw(0, bytes(kPage, 0x5A));
    mtd_info_user info;
    mtd_ecc_stats stats;
    const struct {
        const char *what;
        long rc;
        long want;
    } cases[] = {
        {"MEMERASE", devio::erase(dev.path(), 0, kBlock, O_RDONLY), -EPERM},
        {"MEMSETBADBLOCK", devio::mark_bad(dev.path(), 0, O_RDONLY), -EPERM},
        {"MEMGETBADBLOCK", devio::bad_block(dev.path(), 0, O_RDONLY), 0},
        {"MEMGETINFO", devio::info(dev.path(), info, O_RDONLY), 0},
        {"ECCGETSTATS", devio::ecc_stats(dev.path(), stats, O_RDONLY), 0},
        {"MEMERASE write-only", devio::erase(dev.path(), kBlock, kBlock, O_WRONLY), 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.rc, c.want) << c.what;
    EXPECT_EQ(dev.read_raw(0, kPage), bytes(kPage, 0x5A));
    EXPECT_TRUE(dev.bad_blocks().empty());
}

TEST_F(Nand, MarkingABlockBadErasesItAndEveryReaderSeesIt)
{
    // Zeros, so that the erase which comes with the marking can be seen.
    dev.write_raw(3 * kBlock, bytes(kPage, 0x00));
    // The harness takes a block number, whereas the device request takes a byte offset.
    dev.mark_bad(6);
    // Holds only inputs and expected results, because the list of bad blocks has to be read after
    // each request and before the next.
    const struct {
        const char *what;
        int64_t offset;
        long want;
        std::vector<uint32_t> bad;
    } cases[] = {
        {"past the end", static_cast<int64_t>(dev.size), -EINVAL, {6}},
        {"before the start", -1, -EINVAL, {6}},
        {"inside block 3", 3 * kBlock + 5 * kPage, 0, {3, 6}},
        {"block 3 again", 3 * kBlock, 0, {3, 6}},
        {"a bad block", 6 * kBlock, 0, {3, 6}},
    };
    for (const auto &c : cases) {
        // An offset inside a block marks the whole block: 3 * kBlock + 5 * kPage marks block 3.
        // Marking a bad block again succeeds and changes nothing.
        EXPECT_EQ(devio::mark_bad(dev.path(), c.offset), c.want) << c.what;
        EXPECT_EQ(dev.bad_blocks(), c.bad) << c.what;
    }
    EXPECT_EQ(devio::bad_block(dev.path(), 3 * kBlock), 1);
    EXPECT_EQ(dev.read_raw(3 * kBlock, kPage), bytes(kPage, 0xFF)) << "the driver erases before it marks";
    mtd_ecc_stats stats;
    ASSERT_EQ(devio::ecc_stats(dev.path(), stats), 0);
    EXPECT_EQ(stats.badblocks, 2u);

    dev.write_raw(4 * kBlock, bytes(kPage, 0x00));
    dev.fail_next(Op::mark_bad, 1, EIO);
    EXPECT_EQ(devio::mark_bad(dev.path(), 4 * kBlock), -EIO);
    EXPECT_EQ(devio::bad_block(dev.path(), 4 * kBlock), 0);
    // An injected failure stops the request before its erase, so the zeros survive.
    EXPECT_EQ(dev.read_raw(4 * kBlock, kPage), bytes(kPage, 0x00)) << "a failed marking changes nothing";
    // Out-of-range requests, repeated markings, the failed one and the harness's own mark_bad and
    // write_raw are not counted.
    EXPECT_EQ(vdtest::mutating_ops(), 1u) << "the one marking that reached the flash";
}

TEST_F(Nand, EccStatisticsCountWhatReadsFind)
{
    dev.mark_bad(7);
    dev.write_raw(0, bytes(4 * kPage, 0x5A));
    // One bad offset spoils the whole page that holds it, and the page is listed by its start:
    // kPage + 100 gives kPage.
    dev.mark_uncorrectable(kPage + 100);
    EXPECT_EQ(dev.ecc_failed_pages(), std::vector<uint64_t>{kPage});
    std::vector<uint8_t> got;
    struct Step {
        const char *what;
        // Stored as a function so that the read happens in the loop, right before the statistics
        // are compared.
        std::function<void()> act;
        // Running totals since the device was added, not the change made by this step. A second
        // read of the spoiled page, even of one byte, raises failed from 1 to 2.
        uint32_t corrected, failed;
    };
    const Step steps[] = {
        {"a clean read", [&] { devio::read_at(dev.path(), 0, kPage, got); }, 0, 0},
        {"pages 0-2", [&] { devio::read_at(dev.path(), 0, 3 * kPage, got); }, 0, 1},
        {"the page again, a byte of it", [&] { devio::read_at(dev.path(), kPage + 7, 1, got); }, 0, 2},
        {"three corrected flips", [&] {
             dev.correct_next_read(3);
             // A failure here leaves only the lambda; the loop goes on to the statistics.
             ASSERT_EQ(devio::read_at(dev.path(), 2 * kPage, kPage, got), kPage);
             EXPECT_EQ(got, bytes(kPage, 0x5A)) << "corrected bytes come back intact";
         }, 3, 2},
        {"a flip ECC misses", [&] {
             // The data comes back wrong, yet neither counter moves, so a caller cannot detect
             // this from the statistics.
             dev.flip_next_read(0, 1);
             devio::read_at(dev.path(), 0, kPage, got);
         }, 3, 2},
    };
    for (const Step &step : steps) {
        step.act();
        mtd_ecc_stats stats;
        ASSERT_EQ(devio::ecc_stats(dev.path(), stats, O_RDONLY), 0) << step.what;
        EXPECT_EQ(stats.corrected, step.corrected) << step.what;
        EXPECT_EQ(stats.failed, step.failed) << step.what;
        EXPECT_EQ(stats.badblocks, 1u) << step.what;
        // The same numbers must be visible in three ways: the MTD request, the harness and the
        // sysfs attributes.
        const vdtest::EccStats mine = dev.ecc_stats();
        EXPECT_EQ(mine.corrected, step.corrected) << step.what;
        EXPECT_EQ(mine.failed, step.failed) << step.what;
        EXPECT_EQ(sysfs_attribute(dev, "corrected_bits"), std::to_string(step.corrected) + "\n") << step.what;
        EXPECT_EQ(sysfs_attribute(dev, "ecc_failures"), std::to_string(step.failed) + "\n") << step.what;
        EXPECT_EQ(sysfs_attribute(dev, "bad_blocks"), "1\n") << step.what;
    }
    ASSERT_EQ(devio::erase(dev.path(), 0, kBlock), 0);
    EXPECT_TRUE(dev.ecc_failed_pages().empty()) << "an erase mends the page";

    // Makes the statistics request itself fail, as a driver that does not know it would; 0 brings
    // the real answer back.
    dev.set_ecc_stats_error(ENOTTY);
    mtd_ecc_stats stats;
    EXPECT_EQ(devio::ecc_stats(dev.path(), stats), -ENOTTY) << "a driver without the request";
    dev.set_ecc_stats_error(0);
    EXPECT_EQ(devio::ecc_stats(dev.path(), stats), 0);
}

TEST_F(Nand, BadBlocksAnswerTheQueryAndRefuseEraseAndWrite)
{
    dev.mark_bad(2);
    EXPECT_EQ(devio::bad_block(dev.path(), 0), 0);
    EXPECT_EQ(devio::bad_block(dev.path(), 2 * kBlock), 1);
    EXPECT_EQ(devio::bad_block(dev.path(), 2 * kBlock + 5 * kPage), 1) << "any offset inside the block";
    EXPECT_EQ(devio::bad_block(dev.path(), 3 * kBlock), 0);
    EXPECT_EQ(devio::erase(dev.path(), 2 * kBlock, kBlock), -EIO);
    EXPECT_EQ(devio::write_at(dev.path(), 2 * kBlock, bytes(kPage, 0)), -EIO);

    // a multi-block erase stops at the bad block, like the driver
    dev.write_raw(kBlock, bytes(kPage, 0));
    // The erase goes block by block. Block 1 is already empty when block 2 stops it, so the -EIO
    // does not mean that nothing happened.
    EXPECT_EQ(devio::erase(dev.path(), kBlock, 2 * kBlock), -EIO);
    EXPECT_EQ(dev.read_raw(kBlock, kPage), bytes(kPage, 0xFF));

    // a block that goes bad under a chosen request: the second one here
    dev.bad_at(2);
    // The first of the two requests, so it still succeeds. The write that follows is the second:
    // it fails, and block 5 is bad from then on.
    ASSERT_EQ(devio::erase(dev.path(), 5 * kBlock, kBlock), 0);
    EXPECT_EQ(devio::write_at(dev.path(), 5 * kBlock, bytes(kPage, 0)), -EIO);
    EXPECT_EQ(dev.read_raw(5 * kBlock, kPage), bytes(kPage, 0xFF)) << "the failed write programmed nothing";
    EXPECT_EQ(devio::bad_block(dev.path(), 5 * kBlock), 1);
    EXPECT_EQ(dev.bad_blocks(), (std::vector<uint32_t>{2, 5}));

    // Replaces the answer for every block, even good ones, until it is set back to 0. The marks
    // underneath are kept, as the next query shows.
    dev.set_bad_block_query(EOPNOTSUPP);
    EXPECT_EQ(devio::bad_block(dev.path(), 0), -EOPNOTSUPP);
    dev.set_bad_block_query(0);
    EXPECT_EQ(devio::bad_block(dev.path(), 2 * kBlock), 1);
    dev.mark_bad(2, false);
    EXPECT_EQ(devio::bad_block(dev.path(), 2 * kBlock), 0);
}

// Silent corruption: what is stored changes for good, and no read, error or
// ECC statistic tells.
TEST_F(Nand, RotChangesStoredBytesSilently)
{
    dev.write_raw(0, bytes(kPage, 0x5A));
    // Flips the bits of 0x24 in byte 5 for good: 0x5A becomes 0x7E. Both bits go from 0 to 1,
    // which programming alone could not do.
    dev.rot(5, 0x24);
    const std::vector<uint8_t> rotten{0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A ^ 0x24, 0x5A, 0x5A};
    // Read twice to show that the change is stored, unlike flip_next_read, which alters a single
    // read.
    for (int read = 0; read < 2; ++read) {
        const ReadBack got = read_back(dev, 0, 8);
        EXPECT_EQ(got.rc, 8) << read;
        EXPECT_EQ(got.bytes, rotten) << read;
        EXPECT_EQ(got.failed, 0u) << read;
    }
    EXPECT_EQ(dev.ecc_stats().corrected, 0u);
    EXPECT_TRUE(dev.ecc_failed_pages().empty());
}

TEST_F(Nand, InjectedFaultsHitTheNextOperationsOnly)
{
    dev.write_raw(0, bytes(kPage, 0x5A));
    std::vector<uint8_t> got;

    // The count is used up by the operations it hits: two reads fail and the third succeeds.
    dev.fail_next(Op::read, 2, EIO);
    EXPECT_EQ(devio::read_at(dev.path(), 0, kPage, got), -EIO);
    EXPECT_EQ(devio::read_at(dev.path(), 0, kPage, got), -EIO);
    EXPECT_EQ(devio::read_at(dev.path(), 0, kPage, got), kPage);

    dev.fail_next(Op::write, 1, EROFS);
    EXPECT_EQ(devio::write_at(dev.path(), kPage, bytes(kPage, 0)), -EROFS);
    EXPECT_EQ(dev.read_raw(kPage, kPage), bytes(kPage, 0xFF)) << "a failed write programs nothing";

    dev.fail_next(Op::erase, 1, EIO);
    EXPECT_EQ(devio::erase(dev.path(), 0, kBlock), -EIO);
    EXPECT_EQ(dev.read_raw(0, kPage), bytes(kPage, 0x5A)) << "a failed erase erases nothing";

    // A short read is not an error: the call returns 100 and those bytes are correct. Callers have
    // to compare the count with what they asked for.
    dev.short_next(Op::read, 100);
    EXPECT_EQ(devio::read_at(dev.path(), 0, kPage, got), 100);
    EXPECT_EQ(got, bytes(100, 0x5A));

    // Ten bytes are programmed and the eleventh is still erased, although a request for ten bytes
    // would itself be refused as less than a sub-page.
    dev.short_next(Op::write, 10);
    EXPECT_EQ(devio::write_at(dev.path(), 2 * kPage, bytes(kPage, 0)), 10);
    EXPECT_EQ(dev.read_raw(2 * kPage, 11), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF}));

    // The bits change only in the returned data: 0x5A ^ 0x81 = 0xDB in byte 3. The stored byte
    // stays 0x5A, and the next read is correct again.
    dev.flip_next_read(3, 0x81);
    ASSERT_EQ(devio::read_at(dev.path(), 0, 8, got), 8);
    EXPECT_EQ(got, (std::vector<uint8_t>{0x5A, 0x5A, 0x5A, 0x5A ^ 0x81, 0x5A, 0x5A, 0x5A, 0x5A}));
    EXPECT_EQ(dev.read_raw(3, 1), bytes(1, 0x5A)) << "a flipped read leaves the flash alone";
    ASSERT_EQ(devio::read_at(dev.path(), 0, 8, got), 8);
    EXPECT_EQ(got, bytes(8, 0x5A));

    dev.fail_next(Op::write, vdtest::kAlways, EIO);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(devio::write_at(dev.path(), kBlock, bytes(kPage, 0)), -EIO) << "always, " << i;
    dev.fail_next(Op::read, 5, EIO);
    // Drops both the write failure that would last forever and the five read failures not yet
    // used.
    dev.clear_faults();
    EXPECT_EQ(devio::read_at(dev.path(), 0, kPage, got), kPage);
    EXPECT_EQ(devio::write_at(dev.path(), kBlock, bytes(kPage, 0)), kPage);
}

TEST(NandFaults, WhatAFailedEraseOrProgramLeaves)
{
    const uint32_t pages = kBlock / kPage;
    // The first four pages of the block: two with data and two erased. The failing write aims at
    // the erased pair, the failing erase at the whole block.
    const std::vector<uint8_t> old = [] {
        std::vector<uint8_t> v = bytes(2 * kPage, 0x5A);
        v.resize(4 * kPage, 0xFF);
        return v;
    }();
    std::vector<uint8_t> programmed = old;
    // A two-page write that stops halfway through its second page: page 2 is complete and page 3
    // is zero in its first half only, which is why one page fails ECC.
    std::fill(programmed.begin() + 2 * kPage, programmed.begin() + 3 * kPage + kPage / 2, 0x00);
    // Empty on purpose. It serves as a label, recognised below by its address and not by its
    // content.
    const std::vector<uint8_t> undefined; // random bits over the old content

    const struct {
        const char *what;
        std::function<void(const vdtest::Device &)> arm;
        bool erase; // else a two-page write at page 2
        int attempts;
        // Has to be a reference. A copy would have its own address, and the comparison with
        // &undefined would never match.
        const std::vector<uint8_t> &leaves; // the block's first four pages
        std::size_t ecc_failed_pages;
    } cases[] = {
        {"failed erase", [](const vdtest::Device &d) { d.fail_next(Op::erase, 1, EIO); }, true, 1, old, 0},
        {"failed erase, partly done",
         [](const vdtest::Device &d) { d.fail_next(Op::erase, 1, EIO, vdtest::Leaves::partly); }, true, 1, undefined,
         pages},
        {"failed write", [](const vdtest::Device &d) { d.fail_next(Op::write, 1, EIO); }, false, 1, old, 0},
        {"failed write, partly done",
         [](const vdtest::Device &d) { d.fail_next(Op::write, 1, EIO, vdtest::Leaves::partly); }, false, 1,
         programmed, 1},
        {"worn for erases", [](const vdtest::Device &d) { d.wear_out(1, Op::erase); }, true, 3, old, 0},
        {"worn for programs, partly done",
         [](const vdtest::Device &d) { d.wear_out(1, Op::write, vdtest::Leaves::partly); }, false, 3, programmed, 1},
    };
    for (const auto &c : cases) {
        const vdtest::Device dev = vdtest::add_nand("vendordata");
        SCOPED_TRACE(c.what);
        dev.write_raw(kBlock, old);
        c.arm(dev);
        // A one-time fault needs a single attempt. A worn block is tried three times to show that
        // it keeps failing and that repeated attempts add no further damage.
        for (int i = 0; i < c.attempts; ++i)
            EXPECT_EQ(c.erase ? devio::erase(dev.path(), kBlock, kBlock)
                              : devio::write_at(dev.path(), kBlock + 2 * kPage, bytes(2 * kPage, 0x00)),
                      -EIO)
                << "attempt " << i;
        EXPECT_EQ(devio::bad_block(dev.path(), kBlock), 0) << "the driver still reports the block good";
        EXPECT_EQ(dev.ecc_failed_pages().size(), c.ecc_failed_pages);
        const ReadBack r = read_back(dev, kBlock, 4 * kPage);
        EXPECT_EQ(r.rc, 4 * kPage);
        // Only four pages are read back, so a partly done erase shows 4 failures here although all
        // 64 pages of the block are marked.
        EXPECT_EQ(r.failed, std::min<std::size_t>(c.ecc_failed_pages, 4));
        if (&c.leaves == &undefined) {
            EXPECT_NE(r.bytes, old);
            // An erase can only turn bits from 0 to 1, so every bit set in 0x5A must still be set.
            // The erased pages, all 0xFF, satisfy this as well.
            EXPECT_TRUE(std::all_of(r.bytes.begin(), r.bytes.end(), [](uint8_t b) { return (b & 0x5A) == 0x5A; }));
        } else {
            EXPECT_EQ(r.bytes, c.leaves);
        }
        EXPECT_EQ(devio::erase(dev.path(), 2 * kBlock, kBlock), 0) << "other blocks work";
        EXPECT_EQ(devio::write_at(dev.path(), 2 * kBlock, bytes(kPage, 0)), kPage) << "other blocks work";
        // Needed for the worn cases, whose fault would otherwise outlast the attempts.
        dev.clear_faults();
        EXPECT_EQ(devio::erase(dev.path(), kBlock, kBlock), 0) << "cleared";
    }
}

TEST_F(Nand, TheLogListsEveryOperationInOrderWithItsProcess)
{
    dev.mark_bad(1);
    // Runs in a child so that the records carry a process id different from the test's own.
    const vdtest::ChildResult child = vdtest::run_in_child([&] {
        std::vector<uint8_t> got;
        devio::bad_block(dev.path(), kBlock);
        devio::erase(dev.path(), 0, kBlock);
        devio::write_at(dev.path(), 0, bytes(kPage, 0));
        // Refused because of its offset, but logged all the same, with EINVAL and nothing done.
        devio::write_at(dev.path(), 1, bytes(kPage, 0));
        devio::read_at(dev.path(), 0, 16, got);
        return 0;
    });
    ASSERT_TRUE(child.ok()) << child.describe();
    const std::vector<vdtest::OpRecord> log = dev.ops();
    ASSERT_EQ(log.size(), 5u);
    const struct {
        Op op;
        uint64_t offset, length;
        int error;
        // Bytes handled for reads, writes and erases, but the answer for a bad-block query: 1
        // because block 1 is bad.
        uint64_t done;
    } want[] = {{Op::bad_block_query, kBlock, 0, 0, 1},
                {Op::erase, 0, kBlock, 0, kBlock},
                {Op::write, 0, kPage, 0, kPage},
                {Op::write, 1, kPage, EINVAL, 0},
                {Op::read, 0, 16, 0, 16}};
    for (std::size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].op, want[i].op) << i;
        EXPECT_EQ(log[i].offset, want[i].offset) << i;
        EXPECT_EQ(log[i].length, want[i].length) << i;
        EXPECT_EQ(log[i].error, want[i].error) << i;
        EXPECT_EQ(log[i].done, want[i].done) << i;
        EXPECT_NE(log[i].pid, getpid()) << "the child issued it";
        EXPECT_FALSE(log[i].cut);
    }
    EXPECT_EQ(vdtest::mutating_ops(), 2u) << "the erase and the accepted write";
    vdtest::clear_ops();
    EXPECT_TRUE(dev.ops().empty());
}

// ---------------------------------------------------------------- power cuts

// Runs the requests in a child that the cut must kill; returns how it ended.
vdtest::ChildResult in_doomed_child(const std::function<void()> &requests)
{
    // The 0 is returned only if the requests come back, so a child that outlives its cut shows up
    // as a normal exit and fails killed_by(SIGKILL).
    return vdtest::run_in_child([&] {
        requests();
        return 0;
    });
}

TEST_F(Nand, ACutProgramKillsTheWriterAndLeavesAPageEccCannotCorrect)
{
    vdtest::cut_power_at(2, 1); // the second mutating request; one of its pages completes
    const vdtest::ChildResult child = in_doomed_child([&] {
        devio::write_at(dev.path(), 0, bytes(kPage, 0x11));
        // Starts at page 1 and covers two pages. Page 1 is the one allowed to complete, and page 2
        // is caught halfway.
        devio::write_at(dev.path(), kPage, bytes(2 * kPage, 0x22));
        std::printf("survived the cut\n");
    });
    EXPECT_TRUE(child.killed_by(SIGKILL)) << child.describe();
    EXPECT_FALSE(vdtest::powered());
    const std::vector<vdtest::OpRecord> log = dev.ops();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[1].cut);
    std::vector<uint8_t> got;
    // The parent is not killed, but its requests fail until power_on is called. Reading the flash
    // before that would say nothing about its content.
    EXPECT_EQ(devio::read_at(dev.path(), 0, kPage, got), -EIO) << "no power";
    vdtest::power_on();

    EXPECT_EQ(dev.ecc_failed_pages(), std::vector<uint64_t>{2 * kPage});
    const struct {
        const char *what;
        uint64_t offset;
        std::size_t length;
        std::vector<uint8_t> want;
        uint32_t failed;
    } cases[] = {
        {"the write before the cut", 0, kPage, bytes(kPage, 0x11), 0},
        {"the completed page of the cut write", kPage, kPage, bytes(kPage, 0x22), 0},
        {"the interrupted page, half programmed, as it is", 2 * kPage, kPage, halves(kPage, 0x22, 0xFF), 1},
        {"a byte of it", 2 * kPage + 100, 1, bytes(1, 0x22), 1},
        {"the page after it, never touched", 3 * kPage, kPage, bytes(kPage, 0xFF), 0},
    };
    for (const auto &c : cases) {
        const ReadBack r = read_back(dev, c.offset, c.length);
        // The kernel model hands back even the damaged page in full. The ECC count is the only
        // sign, and reading a single byte of the page raises it too.
        EXPECT_EQ(r.rc, static_cast<long>(c.length)) << c.what << ": a full count";
        EXPECT_EQ(r.bytes, c.want) << c.what;
        EXPECT_EQ(r.failed, c.failed) << c.what;
    }

    // Programming can only clear bits, and the page stays marked whatever is written. Recovery
    // takes an erase of the whole block.
    ASSERT_EQ(devio::write_at(dev.path(), 2 * kPage, bytes(kPage, 0)), kPage);
    EXPECT_EQ(read_back(dev, 2 * kPage, kPage).failed, 1u) << "programming does not mend it";
    ASSERT_EQ(devio::erase(dev.path(), 0, kBlock), 0);
    const ReadBack erased = read_back(dev, 2 * kPage, kPage);
    EXPECT_EQ(erased.bytes, bytes(kPage, 0xFF));
    EXPECT_EQ(erased.failed, 0u);
    EXPECT_TRUE(dev.ecc_failed_pages().empty());
}

TEST_F(Nand, ACutEraseLeavesEveryPageOfItsBlockUndefined)
{
    const uint32_t pages = kBlock / kPage;
    const auto cut_erase = [&] {
        // Every block gets content that differs from 0xFF, and the middle one a value of its own,
        // so erased, damaged and untouched blocks can be told apart.
        dev.write_raw(0, bytes(3 * kBlock, 0x00));
        dev.write_raw(kBlock, bytes(kBlock, 0x5A));
        // 64 pages finish block 0 and one more reaches into block 1. Even so all of block 1 ends
        // up undefined, the page counted as finished included, because a block is erased as a
        // whole.
        vdtest::cut_power_at(1, static_cast<int>(pages + 1)); // inside the second block
        const vdtest::ChildResult child = in_doomed_child([&] { devio::erase(dev.path(), 0, 3 * kBlock); });
        EXPECT_TRUE(child.killed_by(SIGKILL)) << child.describe();
        vdtest::power_on();
    };
    cut_erase();
    EXPECT_EQ(dev.read_raw(0, kBlock), bytes(kBlock, 0xFF)) << "the block before the cut is erased";
    EXPECT_EQ(dev.read_raw(2 * kBlock, kBlock), bytes(kBlock, 0x00)) << "the block after it is untouched";
    const std::vector<uint64_t> ecc = dev.ecc_failed_pages();
    ASSERT_EQ(ecc.size(), pages) << "every page of the interrupted block";
    EXPECT_EQ(ecc.front(), kBlock);
    // The last page of block 1 starts at 2 * 131072 - 2048 = 260096.
    EXPECT_EQ(ecc.back(), 2 * kBlock - kPage);

    const ReadBack r = read_back(dev, kBlock, kBlock);
    ASSERT_EQ(r.rc, kBlock) << "read as it is";
    EXPECT_EQ(r.failed, pages);
    for (uint32_t page = 0; page < pages; ++page) {
        const auto first = r.bytes.begin() + page * kPage, last = first + kPage;
        EXPECT_TRUE(std::all_of(first, last, [](uint8_t b) { return (b & 0x5A) == 0x5A; }))
            << "an erase only sets bits, page " << page;
        // Some bits have changed but not all of them: a page equal to the old data or to 0xFF
        // could pass for one that the cut had spared.
        EXPECT_NE(std::vector<uint8_t>(first, last), bytes(kPage, 0x5A)) << "page " << page;
        EXPECT_NE(std::vector<uint8_t>(first, last), bytes(kPage, 0xFF)) << "page " << page;
    }

    // Restarted so that both runs begin with a new daemon. The damage looks random but is
    // repeatable, so a failure seen after a cut can be reproduced.
    vdtest::restart_flash();
    cut_erase();
    EXPECT_EQ(dev.read_raw(kBlock, kBlock), r.bytes) << "the same requests leave the same bits";
}

TEST_F(Nand, TheModelDecidesWhatAPageEccCannotCorrectReadsAs)
{
    const struct {
        vdtest::CutModel model;
        long rc;
        uint32_t failed;
        bool marked;
    } cases[] = {
        {vdtest::CutModel::kernel, kPage, 1, true},
        {vdtest::CutModel::kinder_ebadmsg, -EBADMSG, 1, true},
        {vdtest::CutModel::raw, kPage, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.model));
        // Each model has to start from an erased page without a mark, or the damage from the
        // previous round would be counted again.
        dev.erase_all();
        dev.set_cut_model(c.model);
        vdtest::cut_power_at(1, 0);
        const vdtest::ChildResult child =
            in_doomed_child([&] { devio::write_at(dev.path(), 0, bytes(kPage, 0x00)); });
        EXPECT_TRUE(child.killed_by(SIGKILL)) << child.describe();
        vdtest::power_on();
        EXPECT_EQ(dev.ecc_failed_pages().empty(), !c.marked);
        const ReadBack r = read_back(dev, 0, kPage);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.failed, c.failed);
        // With -EBADMSG there are no bytes to compare. In the other two models the page holds
        // zeros in its first half and 0xFF in the rest.
        if (r.rc == kPage) {
            EXPECT_EQ(r.bytes, halves(kPage, 0x00, 0xFF));
        }
    }
}

TEST_F(Nand, ACutCountsErasesAndWritesOverEveryDevice)
{
    const vdtest::Device backup = vdtest::add_nand("vd_restore");
    // One counter serves both devices: an erase and a write on the first, then the write on the
    // second, which is cut. Reads and queries do not advance it.
    vdtest::cut_power_at(3, 0);
    const vdtest::ChildResult child = in_doomed_child([&] {
        std::vector<uint8_t> got;
        devio::erase(dev.path(), 0, kBlock);                    // 1
        devio::read_at(dev.path(), 0, kPage, got);              // not counted
        devio::bad_block(backup.path(), 0);                     // not counted
        devio::write_at(dev.path(), 0, bytes(kPage, 0));        // 2
        devio::write_at(backup.path(), 0, bytes(kPage, 0));     // 3: cut
        devio::write_at(backup.path(), kPage, bytes(kPage, 0)); // never issued
    });
    EXPECT_TRUE(child.killed_by(SIGKILL)) << child.describe();
    const std::vector<vdtest::OpRecord> log = vdtest::ops();
    // The cut request is logged as the last entry, and the sixth call is not there because its
    // process was already dead.
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log.back().device, backup.id);
    EXPECT_TRUE(log.back().cut);
    // The request that was cut counts as well.
    EXPECT_EQ(vdtest::mutating_ops(), 3u);
    vdtest::power_on();
    EXPECT_EQ(backup.ecc_failed_pages(), std::vector<uint64_t>{0});
    EXPECT_EQ(backup.read_raw(kPage, kPage), bytes(kPage, 0xFF));
}

TEST_F(Nand, ACrashKillsTheClientBeforeItsRequestAndKeepsThePower)
{
    // The client dies before its second request is carried out, so no page is left half
    // programmed. The power stays on, and the flash can be read without power_on.
    vdtest::crash_at(2);
    const vdtest::ChildResult child = in_doomed_child([&] {
        devio::write_at(dev.path(), 0, bytes(kPage, 0x11));
        devio::write_at(dev.path(), kPage, bytes(kPage, 0x22));
    });
    EXPECT_TRUE(child.killed_by(SIGKILL)) << child.describe();
    EXPECT_TRUE(vdtest::powered());
    EXPECT_EQ(dev.read_raw(0, kPage), bytes(kPage, 0x11));
    EXPECT_EQ(dev.read_raw(kPage, kPage), bytes(kPage, 0xFF)) << "the second write never reached the flash";
    EXPECT_TRUE(dev.ecc_failed_pages().empty());
    const std::vector<vdtest::OpRecord> log = dev.ops();
    ASSERT_EQ(log.size(), 2u);
    // The request is in the log although it had no effect. The crash flag marks it, so an entry
    // here does not prove that the flash changed.
    EXPECT_TRUE(log[1].crash);
    EXPECT_FALSE(log[1].cut);
}

// ---------------------------------------------------------------- persistence

VDTEST_ENTRY(program_page)
{
    // Runs in a separate process that has no access to the fixture, so the path is fixed and
    // relies on the test's device being the first MTD device.
    return devio::write_at("/dev/mtd0", 0, bytes(kPage, 0x42)) == kPage ? 0 : 1;
}

VDTEST_ENTRY(read_page)
{
    std::vector<uint8_t> got;
    // The offset comes as the first argument. The exit code is 0 for the expected page, the errno
    // of a failed read, or 100 for other content, which keeps damage distinct from an error.
    const long rc = devio::read_at("/dev/mtd0", std::stoul(args.at(0)), kPage, got);
    if (rc < 0)
        return static_cast<int>(-rc);
    return got == bytes(kPage, 0x42) ? 0 : 100;
}

TEST_F(Nand, ContentBadBlocksAndEccMarksOutliveClientsAndTheDaemon)
{
    ASSERT_TRUE(vdtest::run_entry("program_page").ok());
    dev.mark_bad(3);
    // Counting begins here: the write made earlier by program_page does not use up the 1.
    vdtest::cut_power_at(1, 0);
    const vdtest::ChildResult cut = in_doomed_child([&] { devio::write_at(dev.path(), kPage, bytes(kPage, 0)); });
    ASSERT_TRUE(cut.killed_by(SIGKILL)) << cut.describe();

    // Takes the place of power_on: the power was cut, and the new daemon comes up with it
    // restored.
    vdtest::restart_flash();
    EXPECT_TRUE(vdtest::powered()) << "a new daemon starts powered";
    EXPECT_TRUE(vdtest::ops().empty());
    const vdtest::ChildResult fresh = vdtest::run_entry("read_page", {"0"});
    EXPECT_TRUE(fresh.ok()) << fresh.describe();
    // Page 0 has been read by now, and without a failure. The damaged page is not counted until
    // the next line reads it.
    EXPECT_EQ(dev.ecc_stats().failed, 0u) << "counts start again with the daemon, as at boot";
    EXPECT_EQ(vdtest::run_entry("read_page", {std::to_string(kPage)}).code, 100) << "the half-programmed page";
    EXPECT_EQ(dev.ecc_stats().failed, 1u) << "its mark outlived the daemon";
    EXPECT_EQ(sysfs_attribute(dev, "ecc_failures"), "1\n") << "sysfs follows the new daemon";
    EXPECT_EQ(devio::bad_block(dev.path(), 3 * kBlock), 1);
    EXPECT_EQ(dev.ecc_failed_pages(), std::vector<uint64_t>{kPage});
}

// ---------------------------------------------------------------- eMMC

class Emmc : public ::testing::Test {
protected:
    void SetUp() override { dev = vdtest::add_emmc(5, 64 * 1024); }
    vdtest::Device dev;
};

TEST_F(Emmc, BehavesLikeAPlainBlockDevice)
{
    // A new eMMC device holds zeros, whereas new NAND reads as 0xFF.
    EXPECT_EQ(dev.read_raw(0, 4), bytes(4, 0));
    ASSERT_EQ(devio::write_at(dev.path(), 3, bytes(10, 0xF0)), 10) << "any offset and length";
    ASSERT_EQ(devio::write_at(dev.path(), 5, bytes(2, 0x0F)), 2);
    std::vector<uint8_t> got;
    ASSERT_EQ(devio::read_at(dev.path(), 2, 6, got), 6);
    // Bytes 2 to 7. The second write replaced bytes 5 and 6 with 0x0F; combined by AND as on
    // flash, 0xF0 and 0x0F would give 0.
    EXPECT_EQ(got, (std::vector<uint8_t>{0, 0xF0, 0xF0, 0x0F, 0x0F, 0xF0})) << "a write replaces the bytes";
    EXPECT_EQ(devio::sync(dev.path()), 0);
    // Counted before the failing sync is issued.
    EXPECT_EQ(dev.count(Op::sync), 1u);
    dev.fail_next(Op::sync, 1, EIO);
    EXPECT_EQ(devio::sync(dev.path()), -EIO);

    dev.write_raw(0, bytes(2048, 0xAA));
    // 2048 bytes are four sectors of 512, so the first two hold new data and the last two keep the
    // old.
    dev.fail_next(Op::write, 1, EIO, vdtest::Leaves::partly);
    EXPECT_EQ(devio::write_at(dev.path(), 0, bytes(2048, 0x55)), -EIO);
    EXPECT_EQ(dev.read_raw(0, 1024), bytes(1024, 0x55)) << "a failed write, partly done: the first half of its sectors";
    EXPECT_EQ(dev.read_raw(1024, 1024), bytes(1024, 0xAA));
}

TEST_F(Emmc, RefusesMtdRequestsAsABlockDeviceDoes)
{
    vdtest::skip_without_mtd_requests();
    EXPECT_EQ(devio::erase(dev.path(), 0, 512), -ENOTTY);
    EXPECT_EQ(devio::bad_block(dev.path(), 0), -ENOTTY);
}

TEST_F(Emmc, ACutWriteTearsAtSectors)
{
    struct Case {
        int keep;
        std::size_t new_sectors;
    };
    // A keep of -1 gives no number of its own, and half of the request completes: 2 of the 4
    // sectors. The other values are the number of new sectors.
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{3, 3}, Case{-1, 2}}) {
        SCOPED_TRACE(c.keep);
        // Restores the old content, since each round overwrites part of it.
        dev.write_raw(0, bytes(2048, 0xAA));
        vdtest::cut_power_at(1, c.keep);
        const vdtest::ChildResult child =
            in_doomed_child([&] { devio::write_at(dev.path(), 0, bytes(2048, 0x55)); });
        EXPECT_TRUE(child.killed_by(SIGKILL)) << child.describe();
        vdtest::power_on();
        const std::vector<uint8_t> got = dev.read_raw(0, 2048);
        for (std::size_t sector = 0; sector < 4; ++sector)
            EXPECT_EQ(std::vector<uint8_t>(got.begin() + 512 * sector, got.begin() + 512 * (sector + 1)),
                      bytes(512, sector < c.new_sectors ? 0x55 : 0xAA))
                << "sector " << sector;
    }
    // sectors count from the device's start, not from the write's
    dev.write_raw(0, bytes(2048, 0xAA));
    // The write covers bytes 500 to 599 and crosses the boundary at 512. Keeping one sector stores
    // the 12 bytes up to that boundary and leaves the other 88 old, although the whole write is
    // shorter than a sector.
    vdtest::cut_power_at(1, 1);
    in_doomed_child([&] { devio::write_at(dev.path(), 500, bytes(100, 0x55)); });
    vdtest::power_on();
    EXPECT_EQ(dev.read_raw(500, 12), bytes(12, 0x55));
    EXPECT_EQ(dev.read_raw(512, 88), bytes(88, 0xAA));
}

TEST(EmmcKey, HoldsExactlyTheGivenBytes)
{
    static const char keys[] = "\0vendordata_mmcpart=5\0";
    // The length is passed explicitly because the text begins with a zero byte, at which a plain C
    // string would end. sizeof also counts the terminating zero, so 23 bytes are stored.
    const vdtest::Device key = vdtest::add_emmc_key(std::string_view(keys, sizeof keys));
    EXPECT_EQ(key.path(), "/dev/mmcblk0p3");
    std::vector<uint8_t> got;
    // Asks for more than there is: the device ends after the given bytes, and nothing is padded.
    ASSERT_EQ(devio::read_at(key.path(), 0, 4096, got), static_cast<long>(sizeof keys));
    EXPECT_EQ(std::memcmp(got.data(), keys, sizeof keys), 0);
}

// The tests run at full speed: only a benchmark switches the timing model on,
// and a latency it cannot parse changes none of them.
TEST(TimingModel, StartsOffAndRefusesALatencyItCannotParse)
{
    const std::string defaults =
        "off\nread 25\nprogram 250\nerase 2000\nemmc-read 100\nemmc-write 200\nemmc-sync 1000\ntransport 0\n";
    EXPECT_EQ(vdtest::flash_command("timing"), defaults);
    std::string reply;
    // In the first two commands a valid read=30 comes before the faulty part. The defaults checked
    // below show that a refused command applies none of its settings.
    for (const char *bad : {"timing set read=30 erase=-1", "timing set read=30 bogus=1", "timing set read=", "timing up"})
        EXPECT_FALSE(vdtest::try_flash_command(bad, reply)) << bad;
    EXPECT_EQ(vdtest::flash_command("timing"), defaults);
    vdtest::flash_command("timing set read=30 emmc-sync=5 transport=7");
    vdtest::flash_command("timing on");
    // Only the named latencies change; the others keep their defaults.
    EXPECT_EQ(vdtest::flash_command("timing"),
              "on\nread 30\nprogram 250\nerase 2000\nemmc-read 100\nemmc-write 200\nemmc-sync 5\ntransport 7\n");
}

} // namespace
