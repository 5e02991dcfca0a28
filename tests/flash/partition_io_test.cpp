// Moving one image between memory and a partition: the good-block search, the
// read and the write, observed through what the emulated flash served and
// what it holds.
#include "flash_test.h"
#include "trailer.h"
#include "vendordata_private.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using flashtest::lines_match;
using flashtest::logged;
using flashtest::Lines;
using flashtest::served;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kBlock = 128u << 10;

Bytes pattern(std::size_t size, uint8_t seed)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

// What a partition write of `image` puts on flash: the image, its trailer
// (the sequence of a store that loaded nothing: 0), zeros to `size`.
Bytes copy_of(const Bytes &image, std::size_t size)
{
    Bytes copy(size, 0);
    std::copy(image.begin(), image.begin() + VD_IMAGE_SIZE, copy.begin());
    vd::trailer::encode(image.data(), 0, copy.data() + VD_IMAGE_SIZE);
    return copy;
}

class PartitionIo : public ::testing::Test {
protected:
    // A NAND pair of the given geometry, measured by the store; the log and
    // the operation log start empty.
    void start_nand(vdtest::NandGeometry geometry = {})
    {
        primary_ = vdtest::add_nand("vendordata", geometry);
        vdtest::add_nand("vd_restore", geometry);
        ASSERT_EQ(load_partition_info(), 0);
        settle();
    }

    void start_emmc()
    {
        vdtest::add_emmc_key(std::string("vendordata_mmcpart=5\0vd_restore_mmcpart=6\0", 42));
        primary_ = vdtest::add_emmc(5, 1u << 20);
        vdtest::add_emmc(6, 1u << 20);
        ASSERT_EQ(load_partition_info(), 0);
        settle();
    }

    static void settle()
    {
        vdtest::clear_ops();
        vdtest::clear_log();
    }

    static vd_nand_info_s &nand() { return gVDInfo.nand[E_VD_VENDORADATA]; }

    int read(Bytes &into) { return qk_vendor_data_read_partition(into.data(), static_cast<unsigned>(into.size()), &nand()); }
    int write(Bytes &from, unsigned size) { return qk_vendor_data_write_partition(from.data(), size, &nand()); }

    std::string bad_notice(uint32_t offset) const
    {
        return "Wnotice: find bad block at " + primary_.path() + " " + flashtest::hex(offset) + " \n";
    }

    vdtest::Device primary_;
};

struct SearchCase {
    const char *name;
    std::vector<uint32_t> bad_blocks;
    int query_error; // MEMGETBADBLOCK fails with this (0: answers)
    uint32_t found;
    std::vector<std::string> queries;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SearchCase &c, std::ostream *os)
{
    *os << c.name;
}


class GoodBlockSearch : public PartitionIo, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(GoodBlockSearch, ReadTakesTheFirstGoodBlock)
{
    const SearchCase &c = GetParam();
    start_nand();
    for (const uint32_t block : c.bad_blocks)
        primary_.mark_bad(block);
    primary_.set_bad_block_query(c.query_error);
    const Bytes image = pattern(2048, 1);
    primary_.write_raw(c.found, image);

    // the search on its own reports the block and leaves the record alone
    {
        const int fd = open(primary_.path().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(vendor_data_find_good_block(fd, &nand()), static_cast<int>(c.found));
        close(fd);
        EXPECT_EQ(nand().nand_offset, 0u);
        EXPECT_EQ(served(primary_), c.queries);
    }
    Lines notices; // one for each bad block before the one found
    for (uint32_t offset = 0; offset < c.found; offset += kBlock)
        notices.push_back(bad_notice(offset));
    EXPECT_TRUE(lines_match(logged(), notices));
    settle();

    Bytes got(2048);
    EXPECT_EQ(read(got), 0);
    EXPECT_EQ(nand().nand_offset, c.found);
    EXPECT_EQ(got, image);
    // the driver's ECC statistics around the read
    std::vector<std::string> expected = c.queries;
    expected.insert(expected.end(), {"eccstats", "read " + flashtest::hex(c.found) + "+0x800", "eccstats"});
    EXPECT_EQ(served(primary_), expected);
    // the search above logged them: a bad block is logged once
    EXPECT_TRUE(lines_match(logged(), {}));
}

INSTANTIATE_TEST_SUITE_P(
    PartitionIo, GoodBlockSearch,
    ::testing::Values(SearchCase{"first_good", {}, 0, 0, {"query 0x0"}},
                      SearchCase{"later_block_bad", {2}, 0, 0, {"query 0x0"}},
                      SearchCase{"one_bad", {0}, 0, 0x20000, {"query 0x0", "query 0x20000"}},
                      SearchCase{"three_bad", {0, 1, 2}, 0, 0x60000,
                                 {"query 0x0", "query 0x20000", "query 0x40000", "query 0x60000"}},
                      // a device that is no MTD device has no bad blocks
                      SearchCase{"query_unknown_to_the_device", {0}, ENOTTY, 0, {"query 0x0 !" + std::to_string(ENOTTY)}}),
    [](const ::testing::TestParamInfo<SearchCase> &info) { return std::string(info.param.name); });

// A process logs each bad block once, at the first search that meets it: not
// again at every read or write, and not the blocks a search from further on
// (a copy moving past a worn block) leaves unseen; a block that goes bad
// later is logged when a search meets it.
TEST_F(PartitionIo, EachBadBlockIsLoggedOnce)
{
    start_nand();
    primary_.mark_bad(0);
    primary_.mark_bad(2);
    Bytes image = pattern(2048, 3);
    primary_.write_raw(kBlock, image);
    Bytes got(2048);

    ASSERT_EQ(read(got), 0);
    ASSERT_EQ(read(got), 0);
    EXPECT_EQ(write(image, 2048), 0);
    vd::PartitionDevice device(&nand(), vd::PartitionDevice::Use::read);
    EXPECT_EQ(vd::locate_copy(device, 2 * kBlock), 3 * kBlock);
    EXPECT_EQ(vd::locate_copy(device, 2 * kBlock), 3 * kBlock);
    EXPECT_EQ(vd::locate_copy(device, 0), kBlock);
    EXPECT_TRUE(lines_match(logged(), {bad_notice(0), bad_notice(2 * kBlock)}));
    settle();

    primary_.mark_bad(1);
    ASSERT_EQ(read(got), 0);
    EXPECT_EQ(vd::locate_copy(device, 0), 3 * kBlock);
    EXPECT_TRUE(lines_match(logged(), {bad_notice(kBlock)}));
}

// A block whose bad-block query failed may be bad and hold an older copy: the
// search that a writer of a copy relies on finds no place there, says why,
// and does not look further.
TEST_F(PartitionIo, SearchFindsNoPlaceWhereTheQueryFails)
{
    start_nand();
    for (const int error : {EIO, EOPNOTSUPP}) {
        SCOPED_TRACE(error);
        primary_.set_bad_block_query(error);
        const int fd = open(primary_.path().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(vendor_data_find_good_block(fd, &nand()), -1);
        close(fd);
        EXPECT_EQ(served(primary_), (std::vector<std::string>{"query 0x0 !" + std::to_string(error)}));
        EXPECT_EQ(vdtest::count_log(vdtest::kError, "the copy's place is unknown"), 1u);
        settle();
    }
}

TEST_F(PartitionIo, NoGoodBlockStopsWritesUntilAReadFindsOne)
{
    start_nand();
    for (uint32_t block = 0; block < primary_.blocks(); ++block)
        primary_.mark_bad(block);
    Bytes image = pattern(2048, 3);

    Bytes got(2048);
    EXPECT_EQ(read(got), -1);
    EXPECT_EQ(nand().nand_offset, 0xFFFFFFFFu);
    Lines expected;
    for (uint32_t block = 0; block < primary_.blocks(); ++block)
        expected.push_back(bad_notice(block * kBlock));
    expected.push_back("E Error: no good block at " + primary_.path());
    EXPECT_TRUE(lines_match(logged(), expected));
    EXPECT_EQ(primary_.count(vdtest::Op::read), 0u);
    settle();

    EXPECT_EQ(write(image, 2048), -1);
    EXPECT_TRUE(served(primary_).empty());
    EXPECT_TRUE(lines_match(logged(), {"E Error: no good block at " + primary_.path()}));

    primary_.mark_bad(5, false);
    ASSERT_EQ(read(got), 0);
    EXPECT_EQ(nand().nand_offset, 5 * kBlock);
    settle();
    EXPECT_EQ(write(image, 2048), 0);
    EXPECT_EQ(served(primary_), (std::vector<std::string>{"erase 0xa0000+0x20000", "write 0xa0000+0x1000"}));
    EXPECT_EQ(primary_.read_raw(5 * kBlock, 2048), image);
}

// The block is programmed to zeros first: only an erase before the write can
// leave the image there, since programming only clears bits. One write of two
// pages: the image's and the trailer's.
void expect_written_at(const vdtest::Device &device, uint32_t offset, const Bytes &image)
{
    constexpr std::size_t kCopy = 4096;
    EXPECT_EQ(served(device), (std::vector<std::string>{"erase " + flashtest::hex(offset) + "+0x20000",
                                                        "write " + flashtest::hex(offset) + "+0x1000"}));
    EXPECT_EQ(device.read_raw(offset, kCopy), copy_of(image, kCopy));
    EXPECT_EQ(device.read_raw(offset + kCopy, kBlock - kCopy), Bytes(kBlock - kCopy, 0xFF));
}

TEST_F(PartitionIo, WriteBeforeAnyReadGoesToOffsetZero)
{
    start_nand();
    primary_.write_raw(0, Bytes(kBlock, 0));
    Bytes image = pattern(2048, 5);

    EXPECT_EQ(write(image, 2048), 0);
    expect_written_at(primary_, 0, image);
    EXPECT_TRUE(lines_match(logged(), {}));
}

TEST_F(PartitionIo, WriteGoesToTheBlockTheReadFound)
{
    start_nand();
    primary_.mark_bad(0);
    primary_.write_raw(kBlock, Bytes(kBlock, 0));
    Bytes got(2048);
    ASSERT_EQ(read(got), 0);
    settle();
    Bytes image = pattern(2048, 9);

    EXPECT_EQ(write(image, 2048), 0);
    expect_written_at(primary_, kBlock, image);
    EXPECT_EQ(nand().nand_offset, kBlock);
}

TEST_F(PartitionIo, WriteSendsWholePages)
{
    start_nand({.size = 1u << 20, .erase_size = kBlock, .page_size = 4096});
    Bytes page = pattern(4096, 11);

    // the trailer lies in the image's page
    EXPECT_EQ(write(page, 2048), 0);
    EXPECT_EQ(served(primary_), (std::vector<std::string>{"erase 0x0+0x20000", "write 0x0+0x1000"}));
    EXPECT_EQ(primary_.read_raw(0, 4096), copy_of(page, 4096));
    settle();

    // the count is what the device took, the size what the caller asked for
    primary_.short_next(vdtest::Op::write, 2048);
    EXPECT_EQ(write(page, 2048), -1);
    EXPECT_TRUE(lines_match(logged(), {"E Error: only write 2048/2048 " + primary_.path()}));
}

// A NOR-type device programs single bytes: the copy goes out as it is, the
// trailer right after the image, and reads back whole.
TEST_F(PartitionIo, WriteOnSingleByteUnitsSendsTheCopyAlone)
{
    start_nand({.size = 1u << 20, .erase_size = kBlock, .page_size = 1});
    Bytes image = pattern(VD_IMAGE_SIZE, 5);

    EXPECT_EQ(write(image, VD_IMAGE_SIZE), 0);
    EXPECT_EQ(served(primary_), (std::vector<std::string>{"erase 0x0+0x20000", "write 0x0+0x818"}));
    // the bytes after the copy stay erased
    Bytes on_flash = copy_of(image, vd::trailer::kCopySize);
    on_flash.resize(vd::trailer::kCopySize + 8, 0xFF);
    EXPECT_EQ(primary_.read_raw(0, vd::trailer::kCopySize + 8), on_flash);
    Bytes back(VD_IMAGE_SIZE, 0);
    EXPECT_EQ(read(back), 0);
    EXPECT_EQ(back, image);
}

// Programming over a block that did not erase would leave the AND of old and
// new bytes, which can keep the marker: nothing is written after a failed erase.
TEST_F(PartitionIo, FailedEraseEndsTheWriteBeforeAnyProgram)
{
    start_nand();
    const Bytes old_bytes = pattern(2048, 12);
    primary_.write_raw(0, old_bytes);
    primary_.fail_next(vdtest::Op::erase, 1, EIO);
    Bytes image = pattern(2048, 13);

    EXPECT_EQ(write(image, 2048), -1);
    EXPECT_EQ(served(primary_), (std::vector<std::string>{"erase 0x0+0x20000 !5"}));
    EXPECT_EQ(primary_.read_raw(0, 2048), old_bytes);
    EXPECT_TRUE(lines_match(logged(), {"E  Error: erase failed errno = 5"}));
}

TEST_F(PartitionIo, FailedWriteFails)
{
    start_nand();
    primary_.fail_next(vdtest::Op::write, 1, EIO);
    Bytes image = pattern(2048, 17);

    EXPECT_EQ(write(image, 2048), -1);
    // the program that failed may have left part of the copy: the block is
    // erased again, so that no start-up takes a torn image
    EXPECT_EQ(served(primary_),
              (std::vector<std::string>{"erase 0x0+0x20000", "write 0x0+0x1000 !5", "erase 0x0+0x20000"}));
    EXPECT_EQ(primary_.read_raw(0, 2048), Bytes(2048, 0xFF));
    EXPECT_TRUE(lines_match(logged(), {"E Error: write error ret = -1, errno = 5, " + primary_.path()}));
}

TEST_F(PartitionIo, ShortReadsAreCompletedWithoutWritingPastSize)
{
    start_nand();
    const Bytes image = pattern(4096, 19);
    primary_.write_raw(0, image);
    primary_.short_next(vdtest::Op::read, 100);

    Bytes got(2048 + 64, 0xA5);
    EXPECT_EQ(qk_vendor_data_read_partition(got.data(), 2048, &nand()), 0);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 2048), Bytes(image.begin(), image.begin() + 2048));
    EXPECT_EQ(Bytes(got.begin() + 2048, got.end()), Bytes(64, 0xA5));
    EXPECT_EQ(served(primary_), (std::vector<std::string>{"query 0x0", "eccstats", "read 0x0+0x800",
                                                          "read 0x64+0x79c", "eccstats"}));
    EXPECT_TRUE(lines_match(logged(), {}));
}

void expect_read_failed(const std::string &dev)
{
    const Lines lines = logged();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "E Error: read " + dev + " failed");
}

TEST_F(PartitionIo, ReadErrorFailsTheRead)
{
    start_nand();
    primary_.fail_next(vdtest::Op::read, 1, EIO);
    Bytes got(2048);
    EXPECT_EQ(read(got), -1);
    expect_read_failed(primary_.path());
}

struct EccCase {
    const char *name;
    bool uncorrectable; // a page of the copy that ECC cannot correct
    unsigned corrected; // bit flips that ECC corrects
    int stats_error;    // ECCGETSTATS fails with this (a driver without it)
    int result;
    Lines lines;
};

void PrintTo(const EccCase &c, std::ostream *os) { *os << c.name; }

class EccRead : public PartitionIo, public ::testing::WithParamInterface<EccCase> {};

// The driver returns a page that ECC could not correct with a full count: the
// read fails only because the ECC statistics rose. Corrected flips are no
// failure, and a driver without statistics is read as it answers.
TEST_P(EccRead, UncorrectablePageFailsTheRead)
{
    const EccCase &c = GetParam();
    start_nand();
    const Bytes image = pattern(2048, 37);
    primary_.write_raw(0, image);
    if (c.uncorrectable)
        primary_.mark_uncorrectable(1024);
    if (c.corrected)
        primary_.correct_next_read(c.corrected);
    primary_.set_ecc_stats_error(c.stats_error);
    settle();

    Bytes got(2048);
    EXPECT_EQ(read(got), c.result);
    if (c.result == 0) {
        EXPECT_EQ(got, image);
    }
    const std::string stats = c.stats_error ? "eccstats !" + std::to_string(c.stats_error) : "eccstats";
    std::vector<std::string> expected{"query 0x0", stats, "read 0x0+0x800"};
    if (!c.stats_error)
        expected.push_back(stats);
    EXPECT_EQ(served(primary_), expected);
    std::vector<std::string> lines;
    for (const std::string &line : c.lines)
        lines.push_back(line == "*" ? "E Error: read " + primary_.path() + " failed: 1 uncorrectable ECC errors" : line);
    EXPECT_TRUE(lines_match(logged(), lines));
}

INSTANTIATE_TEST_SUITE_P(PartitionIo, EccRead,
                         ::testing::Values(EccCase{"uncorrectable", true, 0, 0, -1, {"*"}},
                                           EccCase{"corrected", false, 3, 0, 0, {}},
                                           EccCase{"without_statistics", true, 0, ENOTTY, 0, {}}),
                         [](const ::testing::TestParamInfo<EccCase> &info) { return std::string(info.param.name); });

// Only the last block is good and the read asks for more than it holds: the
// device ends (a read of 0 bytes) before the size has arrived.
TEST_F(PartitionIo, DeviceEndingEarlyFailsTheRead)
{
    start_nand();
    for (uint32_t block = 0; block + 1 < primary_.blocks(); ++block)
        primary_.mark_bad(block);
    Bytes got(kBlock + 2048);
    EXPECT_EQ(read(got), -1);
    EXPECT_EQ(nand().nand_offset, (primary_.blocks() - 1) * kBlock);
    expect_read_failed(primary_.path());
}

TEST_F(PartitionIo, WrongParametersTouchNoDevice)
{
    start_nand();
    Bytes buffer(2048);
    const std::string wrong = "E Error: wrong parameter";
    EXPECT_EQ(qk_vendor_data_read_partition(nullptr, 2048, &nand()), -1);
    EXPECT_EQ(qk_vendor_data_read_partition(buffer.data(), 0, &nand()), -1);
    EXPECT_EQ(qk_vendor_data_read_partition(buffer.data(), 2048, nullptr), -1);
    EXPECT_EQ(qk_vendor_data_write_partition(nullptr, 2048, &nand()), -1);
    EXPECT_EQ(qk_vendor_data_write_partition(buffer.data(), 0, &nand()), -1);
    EXPECT_EQ(qk_vendor_data_write_partition(buffer.data(), 2048, nullptr), -1);
    EXPECT_TRUE(lines_match(logged(), Lines(6, wrong)));
    EXPECT_TRUE(vdtest::ops().empty());
}

// A backup that was not found has no path; an empty one counts the same.
TEST_F(PartitionIo, MissingDevicePathFailsBothWays)
{
    vdtest::add_nand("vendordata");
    ASSERT_EQ(load_partition_info(), 0);
    settle();
    vd_nand_info_s &backup = gVDInfo.nand[E_VD_VDRESTORE];
    ASSERT_EQ(backup.dev, nullptr);
    char empty[] = "";
    Bytes buffer(2048);

    for (char *dev : {static_cast<char *>(nullptr), empty}) {
        backup.dev = dev;
        backup.nand_offset = 0x40000;
        EXPECT_EQ(qk_vendor_data_read_partition(buffer.data(), 2048, &backup), -1);
        EXPECT_EQ(qk_vendor_data_write_partition(buffer.data(), 2048, &backup), -1);
        EXPECT_EQ(backup.nand_offset, 0x40000u);
    }
    EXPECT_TRUE(lines_match(logged(), Lines(4, "E Error: empty device path")));
    EXPECT_TRUE(vdtest::ops().empty());
}

TEST_F(PartitionIo, OpenFailures)
{
    start_nand();
    char missing[] = "/dev/mtd9";
    char *const present = nand().dev;
    nand().dev = missing;
    nand().nand_offset = 0x40000;
    Bytes buffer(2048);

    EXPECT_EQ(read(buffer), -1);
    EXPECT_EQ(vd::last_open_errno(), ENOENT);
    EXPECT_EQ(nand().nand_offset, 0x40000u);
    EXPECT_EQ(write(buffer, 2048), -1);
    EXPECT_EQ(vd::last_open_errno(), ENOENT);
    EXPECT_TRUE(lines_match(logged(), {"E Error: open failed /dev/mtd9: No such file or directory",
                                       "E Error: open failed -1 errno = 2, /dev/mtd9: No such file or directory"}));
    // the reason is each open's own: one that succeeds clears it
    nand().dev = present;
    EXPECT_EQ(read(buffer), 0);
    EXPECT_EQ(vd::last_open_errno(), 0);
}

// A user who may not open the device learns which device and why.
TEST_F(PartitionIo, DeviceThisUserMayNotOpenIsNamedWithTheReason)
{
    start_nand();
    const vdtest::ChildResult result = vdtest::run_in_child([this] {
        if (!vdtest::become_user(2000, 2000))
            return 10;
        Bytes buffer(2048);
        if (read(buffer) != -1 || vd::last_open_errno() != EACCES)
            return 11;
        return 0;
    });
    EXPECT_TRUE(result.ok()) << result.describe();
    const std::string line = std::string("Error: open failed ") + gVDInfo.nand[E_VD_VENDORADATA].dev + ": Permission denied";
    EXPECT_EQ(vdtest::count_log(result.logs, vdtest::kError, line), 1u) << vdtest::format_log(result.logs);
}

// A pipe opens like a device but cannot be read or written at an offset (and
// knows no MTD requests).
TEST_F(PartitionIo, SeekFailures)
{
    start_nand();
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    std::string dev = "/proc/self/fd/" + std::to_string(ends[0]);
    vd_nand_info_s pipe_nand{0, 1u << 20, dev.data()};
    Bytes buffer(2048);

    EXPECT_EQ(qk_vendor_data_read_partition(buffer.data(), 2048, &pipe_nand), -1);
    EXPECT_EQ(qk_vendor_data_write_partition(buffer.data(), 2048, &pipe_nand), -1);
    close(ends[0]);
    close(ends[1]);
    // the pipe answers the erase ENOTTY, as a device without one: the write
    // goes on without it, fails at the program, and so does the clearing of
    // what it may have left
    const std::string write_failed = "E Error: write error ret = -1, errno = " + std::to_string(ESPIPE) + ", " + dev;
    EXPECT_TRUE(lines_match(logged(), {"E Error: read " + dev + " failed", write_failed, write_failed}));
}

// eMMC keeps no bad-block table: the image lives at the start of its partition.
TEST_F(PartitionIo, EmmcReadTakesOffsetZeroWithoutSearch)
{
    start_emmc();
    const Bytes image = pattern(2048, 23);
    primary_.write_raw(0, image);
    nand().nand_offset = 0x20000;

    Bytes got(2048);
    EXPECT_EQ(read(got), 0);
    EXPECT_EQ(got, image);
    EXPECT_EQ(nand().nand_offset, 0u);
    EXPECT_EQ(served(primary_), (std::vector<std::string>{"read 0x0+0x800"}));
    EXPECT_TRUE(lines_match(logged(), {}));
}

// No erase on eMMC, and every step of the write is on the device before the
// next one (the first sector goes last, with the marker); a verifying read
// then reads the device.
TEST_F(PartitionIo, EmmcWriteSyncsWithoutErase)
{
    start_emmc();
    Bytes image = pattern(2048, 29);

    EXPECT_EQ(write(image, 2048), 0);
    EXPECT_EQ(primary_.read_raw(0, 2560), copy_of(image, 2560));
    Bytes got(2048);
    EXPECT_EQ(read(got), 0);
    EXPECT_EQ(got, image);
    // the trailer's sector goes with the rest of the image
    EXPECT_EQ(served(primary_), (std::vector<std::string>{"write 0x0+0x200", "sync", "write 0x200+0x800", "sync",
                                                          "write 0x0+0x200", "sync", "read 0x0+0x800"}));
    EXPECT_TRUE(lines_match(logged(), {}));
}

TEST_F(PartitionIo, EmmcWriteFailsWhenTheSyncFails)
{
    start_emmc();
    primary_.fail_next(vdtest::Op::sync, 1, EIO);
    Bytes image = pattern(2048, 31);

    EXPECT_EQ(write(image, 2048), -1);
    EXPECT_EQ(served(primary_), (std::vector<std::string>{"write 0x0+0x200", "sync !5"}));
    EXPECT_TRUE(lines_match(logged(), {"E Error: write error ret = -1, errno = 5, " + primary_.path()}));
}

} // namespace
