// Partition geometry from the MTD attributes (or the eMMC constants) and the
// alignment of byte counts to pages and erase blocks.
#include "flash_test.h"
#include "vendordata_private.h"

#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>

namespace {

using flashtest::lines_match;
using flashtest::logged;
using flashtest::Lines;

// These lines imitate the MTD table, whose size columns are hexadecimal: 00100000 is 1 MiB and
// 00020000 is 128 KiB. The partition is found by its name here, while the expected geometry
// follows the attribute files: the case with a 384 KiB erase size still uses the 00020000 line and
// expects 393216.
const std::string kMtdHeader = "dev:    size   erasesize  name\n";
const std::string kPrimaryLine = "mtd0: 00100000 00020000 \"vendordata\"\n";
const std::string kBackupLine = "mtd1: 00100000 00020000 \"vd_restore\"\n";
const std::string kPrimaryFound = "D vendordata = /dev/mtd0 partition = mtd0";
// The space at the end belongs to the expected text. Lines without a final '*' are compared whole,
// so trimming it would fail every case with a backup.
const std::string kBackupFound = "D vendordata = /dev/mtd1 partition = mtd1 ";
// Any nonzero value would do. It is planted before a load so that an offset reset to 0 can be told
// from one left alone.
constexpr uint32_t kStaleOffset = 0x1234;

// Writes one attribute of an MTD device, or removes it when text is null.
void set_attribute(const std::string &device, const char *attribute, const char *text)
{
    const std::string path = "mtd/" + device + "/" + attribute;
    // Only a null pointer removes the file; an empty string would still create one, which is a
    // different input for the reader.
    if (text)
        vdtest::write_sysfs(path, text);
    else
        vdtest::remove_sysfs(path);
}

// The attributes are kept as text, so that a case can hold blanks, units or numbers too large for
// 32 bits. The expected numbers are given separately and not computed from that text.
struct GeometryCase {
    const char *name;
    const char *size; // the primary's attributes as the files hold them; null: missing
    const char *erase;
    const char *write;
    bool has_backup;
    const char *backup_attribute;
    // Either 0 or -1. It also decides which masks and offsets the test expects, so a wrong value
    // here shows up in several checks.
    int result;
    // These are expected after a failed load too: the fields keep what was read even when the
    // geometry is then rejected.
    uint32_t primary_size, backup_size, block_size, page_size;
    // A line may end in '*' to leave its tail open, as the scan failures do for their errno.
    Lines lines; // what follows discovery's lines
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const GeometryCase &c, std::ostream *os)
{
    *os << c.name;
}


class NandGeometry : public ::testing::TestWithParam<GeometryCase> {};

// Sets up one device from text attributes, loads the geometry once and checks the result, every
// derived field and the complete log. An unreadable attribute keeps its earlier value, so the
// cases that expect 0 for one rely on gVDInfo holding zeros when the test starts.
TEST_P(NandGeometry, FromAttributes)
{
    const GeometryCase &c = GetParam();
    vdtest::write_proc_mtd(kMtdHeader + kPrimaryLine + (c.has_backup ? kBackupLine : ""));
    set_attribute("mtd0", "size", c.size);
    set_attribute("mtd0", "erasesize", c.erase);
    set_attribute("mtd0", "writesize", c.write);
    // a backup that was not found has no size to read, whatever sysfs holds
    set_attribute("mtd1", "size", c.backup_attribute);
    gVDInfo.nand[E_VD_VENDORADATA].nand_offset = kStaleOffset;
    gVDInfo.nand[E_VD_VDRESTORE].nand_offset = kStaleOffset;

    EXPECT_EQ(load_partition_info(), c.result);

    EXPECT_EQ(gVDInfo.nand[E_VD_VENDORADATA].partition_size, c.primary_size);
    EXPECT_EQ(gVDInfo.nand[E_VD_VDRESTORE].partition_size, c.backup_size);
    EXPECT_EQ(gVDInfo.block_size, c.block_size);
    EXPECT_EQ(gVDInfo.page_size, c.page_size);
    EXPECT_EQ(gVDInfo.partition_addr_start, 0u);
    // The backup address is one erase block past the start, for example 131072. It is set on
    // failure as well, and is 0 when the erase size was read as 0.
    EXPECT_EQ(gVDInfo.partition_addr_backup, c.block_size);
    const bool valid = c.result == 0;
    // Unsigned subtraction from 0 gives the mask: 131072 yields 0xFFFE0000, which clears the low
    // 17 bits, and a page size of 1 yields 0xFFFFFFFF, which clears none. For 393216 it yields
    // 0xFFFA0000, which does not round to multiples of that size. A rejected geometry must leave
    // both masks 0, the value on which alignment falls back.
    EXPECT_EQ(gVDInfo.block_mask, valid ? 0u - c.block_size : 0u);
    EXPECT_EQ(gVDInfo.page_mask, valid ? 0u - c.page_size : 0u);
    // Only a valid geometry resets the offsets to 0; a failed load must not touch them.
    EXPECT_EQ(gVDInfo.nand[E_VD_VENDORADATA].nand_offset, valid ? 0u : kStaleOffset);
    EXPECT_EQ(gVDInfo.nand[E_VD_VDRESTORE].nand_offset, valid ? 0u : kStaleOffset);

    // The order matters, since lines are compared by position: the primary's discovery, the
    // backup's if it is listed, then the lines of the case.
    Lines expected{kPrimaryFound};
    if (c.has_backup)
        expected.push_back(kBackupFound);
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_TRUE(lines_match(logged(), expected));
}

const char kScanFailed[] = "E fscanf error = *";

// A 1 MiB primary without a backup, whose erase and page sizes (as the
// attributes give them) are no geometry that flash has.
GeometryCase not_flash(const char *name, const char *erase, const char *write, uint32_t block, uint32_t page)
{
    // The log prints the sizes as signed numbers, hence the casts: a page size of 4294965249
    // (0xFFFFF801) appears as -2047.
    const std::string values = "size = 1048576,0 erase = " + std::to_string(static_cast<int32_t>(block)) +
                               ", write = " + std::to_string(static_cast<int32_t>(page));
    // The same values are logged twice, first as a debug line and then inside the error. The size
    // of 1 MiB is still expected in the partition record although the load fails.
    return {name, "1048576\n", erase, write, false, nullptr, -1, 1048576, 0, block, page,
            {"D " + values, "E Error: wrong partition infor size: " + values}};
}

// The accepted and rejected cases mark the limits from both sides: a page of 65536 passes and
// 65537 fails, an erase block of 64 MiB passes and 128 MiB fails. The erase size must also be a
// whole number of write units: 393216 / 3072 is 128, but 130048 / 4096 is 31.75. One partition
// with a size is enough, whichever of the two it is. Case names become test names, so they must be
// unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Geometry, NandGeometry,
    ::testing::Values(
        GeometryCase{"pair", "1048576\n", "131072\n", "2048\n", true, "524288\n", 0, 1048576, 524288, 131072, 2048,
                     {"D size = 1048576,524288 erase = 131072, write = 2048"}},
        GeometryCase{"without_backup", "1048576\n", "131072\n", "4096\n", false, "524288\n", 0, 1048576, 0, 131072,
                     4096, {"D size = 1048576,0 erase = 131072, write = 4096"}},
        GeometryCase{"only_backup_has_size", "0\n", "131072\n", "2048\n", true, "1048576\n", 0, 0, 1048576, 131072,
                     2048, {"D size = 0,1048576 erase = 131072, write = 2048"}},
        GeometryCase{"backup_size_missing", "1048576\n", "131072\n", "2048\n", true, nullptr, 0, 1048576, 0, 131072,
                     2048, {kScanFailed, "D size = 1048576,0 erase = 131072, write = 2048"}},
        GeometryCase{"blanks_and_text_around_numbers", " 1048576 bytes", "\t131072\n\n", "2048kB", false, nullptr, 0,
                     1048576, 0, 131072, 2048, {"D size = 1048576,0 erase = 131072, write = 2048"}},
        GeometryCase{"largest_size", "4294967295\n", "131072\n", "2048\n", false, nullptr, 0, 0xFFFFFFFF, 0, 131072,
                     2048, {"D size = -1,0 erase = 131072, write = 2048"}},
        GeometryCase{"no_size", "0\n", "131072\n", "2048\n", true, "0\n", -1, 0, 0, 131072, 2048,
                     {"D size = 0,0 erase = 131072, write = 2048",
                      "E Error: wrong partition infor size: size = 0,0 erase = 131072, write = 2048"}},
        GeometryCase{"erase_size_zero", "1048576\n", "0\n", "2048\n", false, nullptr, -1, 1048576, 0, 0, 2048,
                     {"D size = 1048576,0 erase = 0, write = 2048",
                      "E Error: wrong partition infor size: size = 1048576,0 erase = 0, write = 2048"}},
        GeometryCase{"write_size_missing", "1048576\n", "131072\n", nullptr, false, nullptr, -1, 1048576, 0, 131072, 0,
                     {kScanFailed, "D size = 1048576,0 erase = 131072, write = 0",
                      "E Error: wrong partition infor size: size = 1048576,0 erase = 131072, write = 0"}},
        GeometryCase{"erase_size_not_a_number", "1048576\n", "abc\n", "2048\n", false, nullptr, -1, 1048576, 0, 0,
                     2048,
                     {kScanFailed, "D size = 1048576,0 erase = 0, write = 2048",
                      "E Error: wrong partition infor size: size = 1048576,0 erase = 0, write = 2048"}},
        // an erase block that is no power of two: 96 pages of 4 KiB
        GeometryCase{"erase_of_384_kib", "1572864\n", "393216\n", "4096\n", false, nullptr, 0, 1572864, 0, 393216,
                     4096, {"D size = 1572864,0 erase = 393216, write = 4096"}},
        // NOR-type devices: a write unit of single bytes or a few of them
        GeometryCase{"write_of_one_byte", "2097152\n", "131072\n", "1\n", false, nullptr, 0, 2097152, 0, 131072, 1,
                     {"D size = 2097152,0 erase = 131072, write = 1"}},
        GeometryCase{"write_of_256_bytes", "1048576\n", "65536\n", "256\n", false, nullptr, 0, 1048576, 0, 65536, 256,
                     {"D size = 1048576,0 erase = 65536, write = 256"}},
        GeometryCase{"write_not_a_power_of_two", "1572864\n", "393216\n", "3072\n", false, nullptr, 0, 1572864, 0,
                     393216, 3072, {"D size = 1572864,0 erase = 393216, write = 3072"}},
        GeometryCase{"largest_page_and_block", "134217728\n", "67108864\n", "65536\n", false, nullptr, 0, 134217728,
                     0, 67108864, 65536, {"D size = 134217728,0 erase = 67108864, write = 65536"}},
        not_flash("page_above_64k", "262144\n", "131072\n", 262144, 131072),
        not_flash("page_just_above_64k", "65537\n", "65537\n", 65537, 65537),
        // wrapped align2page: a load read 2048 bytes into a buffer of none
        not_flash("page_wrapping_the_alignment", "131072\n", "4294965249\n", 131072, 0xFFFFF801u),
        // a load allocated 2 GiB
        not_flash("page_of_2_gib", "131072\n", "2147483648\n", 131072, 0x80000000u),
        not_flash("erase_not_whole_pages", "130048\n", "4096\n", 130048, 4096),
        not_flash("erase_not_whole_write_units", "131072\n", "3\n", 131072, 3),
        not_flash("erase_above_64_mib", "134217728\n", "2048\n", 134217728, 2048),
        GeometryCase{"erase_size_beyond_32_bits", "1048576\n", "4294967296\n", "2048\n", false, nullptr, -1, 1048576,
                     0, 0, 2048,
                     {kScanFailed, "D size = 1048576,0 erase = 0, write = 2048",
                      "E Error: wrong partition infor size: size = 1048576,0 erase = 0, write = 2048"}}),
    [](const ::testing::TestParamInfo<GeometryCase> &info) { return std::string(info.param.name); });

// An attribute that cannot be read on a later attempt keeps the earlier value.
TEST(Geometry, UnreadableAttributeKeepsTheEarlierValue)
{
    vdtest::add_nand("vendordata", {.size = 1u << 20, .erase_size = 128u << 10, .page_size = 2048});
    ASSERT_EQ(load_partition_info(), 0);

    // The size changes while the erase size disappears, so the second load has to show a fresh
    // value beside a kept one. A load that read nothing again would still report 1048576.
    vdtest::write_sysfs("mtd/mtd0/size", "2097152\n");
    vdtest::remove_sysfs("mtd/mtd0/erasesize");
    vdtest::clear_log();

    EXPECT_EQ(load_partition_info(), 0);
    EXPECT_EQ(gVDInfo.nand[E_VD_VENDORADATA].partition_size, 2097152u);
    EXPECT_EQ(gVDInfo.block_size, 131072u);
    // The failed scan is logged, yet the load succeeds, because the kept 131072 still forms a
    // valid geometry with the new size.
    EXPECT_TRUE(lines_match(logged(), {kScanFailed, "D size = 2097152,0 erase = 131072, write = 2048"}));
}

TEST(Geometry, FailsWithoutPrimaryPartition)
{
    // The backup is the only device, so it becomes mtd0. Finding it is logged but does not make up
    // for the primary, and the load ends before any size line.
    vdtest::add_nand("vd_restore");

    EXPECT_EQ(load_partition_info(), -1);
    EXPECT_TRUE(lines_match(logged(), {"D vendordata = /dev/mtd0 partition = mtd0 ",
                                       "E Error: Can not get parition information"}));
}

void start_emmc()
{
    // The explicit length keeps the zero bytes inside the string: each entry is 20 characters and
    // its terminator, 42 in all. Without it the string would end after the first entry and the
    // backup would be lost.
    vdtest::add_emmc_key(std::string("vendordata_mmcpart=5\0vd_restore_mmcpart=6\0", 42));
}

TEST(Geometry, EmmcConstants)
{
    start_emmc();
    // Nonzero offsets, partition sizes and block size go in first, so the zeros checked below must
    // have been written by the load.
    gVDInfo.nand[E_VD_VENDORADATA] = {kStaleOffset, 4096, nullptr};
    gVDInfo.nand[E_VD_VDRESTORE] = {kStaleOffset, 4096, nullptr};
    gVDInfo.block_size = 4096;

    EXPECT_EQ(load_partition_info(), 0);

    for (const vd_nand_info_s &nand : gVDInfo.nand) {
        EXPECT_EQ(nand.partition_size, 0u);
        EXPECT_EQ(nand.nand_offset, 0u);
    }
    EXPECT_EQ(gVDInfo.block_size, 0u);
    // The page size is set although both masks stay 0. Alignment therefore cannot work from this
    // geometry, which AlignmentFallsBackWithoutGeometry depends on.
    EXPECT_EQ(gVDInfo.page_size, 2048u);
    EXPECT_EQ(gVDInfo.partition_addr_backup, 0u);
    EXPECT_EQ(gVDInfo.block_mask, 0u);
    EXPECT_EQ(gVDInfo.page_mask, 0u);
    EXPECT_TRUE(lines_match(logged(), {"D vendordata = /dev/mmcblk0p5 partition = mmcblk0p5",
                                       "D vendordata = /dev/mmcblk0p6 partition = mmcblk0p6 ",
                                       "D size = 0, erase = 0, write = 2048 emmc flow"}));
}

struct AlignCase {
    uint32_t page_size, block_size;
    unsigned value;
    unsigned to_page, to_block;
};

void PrintTo(const AlignCase &c, std::ostream *os)
{
    *os << "page " << c.page_size << ", block " << c.block_size << ", value " << c.value;
}

// Each case loads a real geometry first, since align2page and align2block take their units from
// gVDInfo and not from arguments.
class Alignment : public ::testing::TestWithParam<AlignCase> {};

TEST_P(Alignment, RoundsUpToWholeUnits)
{
    const AlignCase &c = GetParam();
    // The partition spans four erase blocks only to give it a valid size; the expected results do
    // not depend on it.
    vdtest::add_nand("vendordata", {.size = 4ull * c.block_size, .erase_size = c.block_size, .page_size = c.page_size});
    ASSERT_EQ(load_partition_info(), 0);
    vdtest::clear_log();

    EXPECT_EQ(align2page(c.value), c.to_page);
    EXPECT_EQ(align2block(c.value), c.to_block);
    // Rounding with a valid geometry logs nothing, which separates it from the fallback even where
    // the numbers would agree.
    EXPECT_TRUE(lines_match(logged(), {}));
}

// With 2048-byte pages, 131073 needs 65 pages (133120) and two blocks (262144). The 393216 cases
// rule out rounding by mask alone: 393217 + 393215 is 786432, and applying 0xFFFA0000 to that
// gives 524288 instead of two blocks.
INSTANTIATE_TEST_SUITE_P(Geometry, Alignment,
                         ::testing::Values(AlignCase{2048, 131072, 0, 0, 0},
                                           AlignCase{2048, 131072, 1, 2048, 131072},
                                           AlignCase{2048, 131072, 2048, 2048, 131072},
                                           AlignCase{2048, 131072, 2049, 4096, 131072},
                                           AlignCase{2048, 131072, 131073, 133120, 262144},
                                           // the largest count wraps around to 0
                                           AlignCase{2048, 131072, UINT_MAX, 0, 0},
                                           AlignCase{4096, 262144, 2048, 4096, 262144},
                                           AlignCase{4096, 262144, 4097, 8192, 262144},
                                           // a multiple of an erase size that is no power of two
                                           AlignCase{4096, 393216, 2048, 4096, 393216},
                                           AlignCase{4096, 393216, 393217, 397312, 786432},
                                           // single bytes: every count is whole, the erase block still rounds
                                           AlignCase{1, 131072, 2049, 2049, 131072},
                                           AlignCase{1, 131072, UINT_MAX, UINT_MAX, 0}));

// Without a page or block geometry every call falls back and says so: before
// any geometry, and on eMMC, whose page size comes without a mask.
TEST(Geometry, AlignmentFallsBackWithoutGeometry)
{
    // The order is needed: the first pass must run before any load, because the second one leaves
    // its eMMC values in gVDInfo.
    for (const bool emmc : {false, true}) {
        SCOPED_TRACE(emmc ? "eMMC geometry" : "no geometry");
        if (emmc) {
            start_emmc();
            ASSERT_EQ(load_partition_info(), 0);
        }
        vdtest::clear_log();
        // The fallback ignores the count: 0 gives a whole page and block, and UINT_MAX gives no
        // more than that.
        for (const unsigned value : {0u, 1u, 4096u, UINT_MAX}) {
            EXPECT_EQ(align2page(value), 2048u) << value;
            EXPECT_EQ(align2block(value), 0x20000u) << value;
        }
        // Four values with two calls each make eight lines. The block alignment logs the same text
        // about the page as the page alignment does.
        EXPECT_TRUE(lines_match(logged(), Lines(8, "E Error: page_size or page_mask is 0")));
    }
}

} // namespace
