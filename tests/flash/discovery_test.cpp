// Finding the two partitions: the choice of flow, the eMMC keys in the raw
// bytes of the key device, and the /proc/mtd scan.
#include "flash_test.h"
#include "vendordata_private.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cerrno>
#include <csignal>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using flashtest::lines_match;
using flashtest::logged;
using flashtest::Lines;

const std::string kMtdHeader = "dev:    size   erasesize  name\n";

std::string mtd_line(int index, const std::string &name)
{
    char line[128];
    std::snprintf(line, sizeof(line), "mtd%d: 00100000 00020000 \"%s\"\n", index, name.c_str());
    return line;
}

// The file behind /proc/mtd (the world may give it as a link to a file of its own).
std::string mtd_list_file()
{
    char resolved[PATH_MAX];
    return realpath("/proc/mtd", resolved) ? resolved : "/proc/mtd";
}

std::string text_of(const char *value)
{
    return value ? value : "(null)";
}

// Every view of a path is the path itself or the path past "/dev/".
void expect_views_consistent()
{
    EXPECT_EQ(gVDInfo.nand[E_VD_VENDORADATA].dev, gVDInfo.partition_path);
    EXPECT_EQ(gVDInfo.nand[E_VD_VDRESTORE].dev, gVDInfo.partition_restore_path);
    if (gVDInfo.partition_path) {
        EXPECT_EQ(gVDInfo.partition_name, gVDInfo.partition_path + 5);
    }
    if (gVDInfo.partition_restore_path) {
        EXPECT_EQ(gVDInfo.partition_restore_name, gVDInfo.partition_restore_path + 5);
    }
}

TEST(Discovery, KeyDeviceSelectsEmmcEvenWhenMtdListsBoth)
{
    vdtest::add_nand("vendordata");
    vdtest::add_nand("vd_restore");
    vdtest::add_emmc_key(std::string("vendordata_mmcpart=7\0vd_restore_mmcpart=8\0", 42));

    EXPECT_EQ(text_of(extract_partition_path()), "/dev/mmcblk0p7");
    EXPECT_EQ(is_emmc, 1);
    EXPECT_STREQ(gVDInfo.partition_name, "mmcblk0p7");
    EXPECT_STREQ(gVDInfo.partition_restore_path, "/dev/mmcblk0p8");
    EXPECT_STREQ(gVDInfo.partition_restore_name, "mmcblk0p8");
    expect_views_consistent();
    EXPECT_TRUE(lines_match(logged(), {"D vendordata = /dev/mmcblk0p7 partition = mmcblk0p7",
                                       "D vendordata = /dev/mmcblk0p8 partition = mmcblk0p8 "}));
}

struct EmmcKeyCase {
    const char *name;
    std::string bytes;    // the primary's part of the key device
    const char *expected; // the primary's path, or nullptr
    Lines primary_lines;  // what the primary's lookup logs
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const EmmcKeyCase &c, std::ostream *os)
{
    *os << c.name;
}


class EmmcKeys : public ::testing::TestWithParam<EmmcKeyCase> {};

// The backup's key follows the primary's part, so its lookup shows that
// reading goes on past whatever the primary's lookup made of its bytes.
TEST_P(EmmcKeys, PrimaryKey)
{
    const EmmcKeyCase &c = GetParam();
    vdtest::add_emmc_key(c.bytes + std::string("\0vd_restore_mmcpart=9\0", 22));

    EXPECT_EQ(text_of(extract_partition_path()), text_of(c.expected));
    EXPECT_STREQ(gVDInfo.partition_restore_path, "/dev/mmcblk0p9");
    expect_views_consistent();
    Lines expected = c.primary_lines;
    expected.push_back("D vendordata = /dev/mmcblk0p9 partition = mmcblk0p9 ");
    EXPECT_TRUE(lines_match(logged(), expected));
}

Lines found(const std::string &number)
{
    return {"D vendordata = /dev/mmcblk0p" + number + " partition = mmcblk0p" + number};
}

const Lines kNoKey = {"E fscanf error = *"};
const Lines kTooLarge = {"W vendor data part num large then 99"};

INSTANTIATE_TEST_SUITE_P(
    Discovery, EmmcKeys,
    ::testing::Values(
        EmmcKeyCase{"seven", "vendordata_mmcpart=7", "/dev/mmcblk0p7", found("7")},
        EmmcKeyCase{"zero", "vendordata_mmcpart=0", "/dev/mmcblk0p0", found("0")},
        EmmcKeyCase{"largest", "vendordata_mmcpart=99", "/dev/mmcblk0p99", found("99")},
        EmmcKeyCase{"above_99", "vendordata_mmcpart=100", nullptr, kTooLarge},
        EmmcKeyCase{"beyond_32_bits", "vendordata_mmcpart=99999999999", nullptr, kTooLarge},
        EmmcKeyCase{"text_after_number", "vendordata_mmcpart=12abc", "/dev/mmcblk0p12", found("12")},
        EmmcKeyCase{"blanks_before_number", "vendordata_mmcpart= \t5", "/dev/mmcblk0p5", found("5")},
        EmmcKeyCase{"first_in_device_order", "vendordata_mmcpart=2\nvendordata_mmcpart=4", "/dev/mmcblk0p2",
                    found("2")},
        EmmcKeyCase{"after_binary_bytes", std::string("\xff\x7f\0\x10vendordata_mmcpart=8", 24), "/dev/mmcblk0p8",
                    found("8")},
        EmmcKeyCase{"key_across_read_chunks", std::string(4090, '\0') + "vendordata_mmcpart=42", "/dev/mmcblk0p42",
                    found("42")},
        EmmcKeyCase{"number_across_read_chunks", std::string(65536 - 20, '\0') + "vendordata_mmcpart=42",
                    "/dev/mmcblk0p42", found("42")},
        EmmcKeyCase{"key_opens_a_read_chunk", std::string(65536, '\0') + "vendordata_mmcpart=7", "/dev/mmcblk0p7",
                    found("7")},
        EmmcKeyCase{"run_from_the_last_chunk_goes_on", std::string(65535, '\0') + "xvendordata_mmcpart=5", nullptr,
                    kNoKey},
        EmmcKeyCase{"runs_of_first_letters", "v\x01vv\x02vendor\x03vvendordata_mmcpart=1\x04vendordata_mmcpart=4",
                    "/dev/mmcblk0p4", found("4")},
        EmmcKeyCase{"not_at_run_start", "xvendordata_mmcpart=5", nullptr, kNoKey},
        EmmcKeyCase{"later_run_is_a_key", "xvendordata_mmcpart=5\x01vendordata_mmcpart=6", "/dev/mmcblk0p6",
                    found("6")},
        EmmcKeyCase{"longer_partition_name", "vendordata_old_mmcpart=5", nullptr, kNoKey},
        // the first key decides: a later one is not read
        EmmcKeyCase{"key_without_number", "vendordata_mmcpart=x7\nvendordata_mmcpart=6", nullptr, kNoKey},
        EmmcKeyCase{"number_in_next_run", "vendordata_mmcpart=\n5", nullptr, kNoKey},
        EmmcKeyCase{"missing", "", nullptr, kNoKey}),
    [](const ::testing::TestParamInfo<EmmcKeyCase> &info) { return std::string(info.param.name); });

struct KeyRuleCase {
    const char *name;
    std::string keys;     // the key device's bytes
    const char *primary;  // expected paths, or nullptr
    const char *backup;
    Lines lines;
};

void PrintTo(const KeyRuleCase &c, std::ostream *os)
{
    *os << c.name;
}

class EmmcKeyRules : public ::testing::TestWithParam<KeyRuleCase> {};

// A key may not name the key partition, and the two copies need two partitions.
TEST_P(EmmcKeyRules, Paths)
{
    const KeyRuleCase &c = GetParam();
    vdtest::add_emmc_key(c.keys);

    EXPECT_EQ(text_of(extract_partition_path()), text_of(c.primary));
    EXPECT_EQ(text_of(gVDInfo.partition_restore_path), text_of(c.backup));
    expect_views_consistent();
    EXPECT_TRUE(lines_match(logged(), c.lines));
}

std::string keys(const std::string &primary, const std::string &backup)
{
    return "vendordata_mmcpart=" + primary + std::string(1, '\0') + "vd_restore_mmcpart=" + backup +
           std::string(1, '\0');
}

const std::string kPrimaryIsKeyPartition =
    "W vendordata_mmcpart=3 names the key partition /dev/mmcblk0p3: the key counts as missing";
const std::string kBackupIsKeyPartition =
    "W vd_restore_mmcpart=3 names the key partition /dev/mmcblk0p3: the key counts as missing";

INSTANTIATE_TEST_SUITE_P(
    Discovery, EmmcKeyRules,
    ::testing::Values(
        KeyRuleCase{"primary_names_key_partition", keys("3", "9"), nullptr, "/dev/mmcblk0p9",
                    {kPrimaryIsKeyPartition, "D vendordata = /dev/mmcblk0p9 partition = mmcblk0p9 "}},
        KeyRuleCase{"leading_zero_still_key_partition", keys("03", "9"), nullptr, "/dev/mmcblk0p9",
                    {kPrimaryIsKeyPartition, "D vendordata = /dev/mmcblk0p9 partition = mmcblk0p9 "}},
        KeyRuleCase{"backup_names_key_partition", keys("5", "3"), "/dev/mmcblk0p5", nullptr,
                    {"D vendordata = /dev/mmcblk0p5 partition = mmcblk0p5", kBackupIsKeyPartition}},
        KeyRuleCase{"both_name_key_partition", keys("3", "3"), nullptr, nullptr,
                    {kPrimaryIsKeyPartition, kBackupIsKeyPartition}},
        KeyRuleCase{"both_name_one_partition", keys("7", "07"), "/dev/mmcblk0p7", nullptr,
                    {"D vendordata = /dev/mmcblk0p7 partition = mmcblk0p7",
                     "W vd_restore_mmcpart=7 names the partition of vendordata: the backup counts as missing"}},
        // without a primary there is nothing to share a partition with
        KeyRuleCase{"primary_refused_backup_alone", keys("100", "7"), nullptr, "/dev/mmcblk0p7",
                    {"W vendor data part num large then 99", "D vendordata = /dev/mmcblk0p7 partition = mmcblk0p7 "}}),
    [](const ::testing::TestParamInfo<KeyRuleCase> &info) { return std::string(info.param.name); });

// The primary kept from an earlier attempt counts as well: the backup may not join it.
TEST(Discovery, EmmcBackupMayNotShareTheKeptPrimary)
{
    const vdtest::Device key_device = vdtest::add_emmc_key(keys("7", "100") + std::string(16, '\0'));
    ASSERT_STREQ(extract_partition_path(), "/dev/mmcblk0p7");
    ASSERT_EQ(gVDInfo.partition_restore_path, nullptr);
    const std::string now = keys("5", "7");
    key_device.write_raw(0, now.data(), now.size());
    vdtest::clear_log();

    EXPECT_STREQ(extract_partition_path(), "/dev/mmcblk0p7");
    EXPECT_EQ(gVDInfo.partition_restore_path, nullptr);
    EXPECT_TRUE(lines_match(
        logged(), {"W vd_restore_mmcpart=7 names the partition of vendordata: the backup counts as missing"}));
}

// With the backup's key naming the key partition the store still runs on the
// primary, and a committed write leaves the keys as they were.
TEST(Discovery, CommitNeverWritesTheKeyPartition)
{
    const std::string key_bytes = keys("5", "3") + std::string(4096, '\0');
    const vdtest::Device key_device = vdtest::add_emmc_key(key_bytes);
    const vdtest::Device primary = vdtest::add_emmc(5, 1u << 20);
    std::vector<uint8_t> image(VD_IMAGE_SIZE, 0);
    const uint8_t marker[] = {0x56, 0x44, 0x20, 0x7f};
    std::copy(std::begin(marker), std::end(marker), image.begin() + VD_MARKER_OFFSET);
    primary.write_raw(0, image);

    ASSERT_NE(qk_vendor_data_init(), nullptr);
    EXPECT_EQ(qk_vendor_data_write_int(42, 200, 4), 0);

    EXPECT_EQ(key_device.contents(), std::vector<uint8_t>(key_bytes.begin(), key_bytes.end()));
    EXPECT_EQ(primary.read_raw(200, 4), (std::vector<uint8_t>{'4', '2', 0, 0}));
    for (const vdtest::OpRecord &op : key_device.ops()) {
        EXPECT_EQ(op.op, vdtest::Op::read) << vdtest::op_name(op.op);
    }
}

// The key device's reads in the order served.
std::vector<vdtest::OpRecord> key_reads(const vdtest::Device &key_device)
{
    std::vector<vdtest::OpRecord> reads;
    for (const vdtest::OpRecord &op : key_device.ops()) {
        if (op.op == vdtest::Op::read)
            reads.push_back(op);
    }
    return reads;
}

// One pass from the start in reads of at least 64 KiB, each byte read once;
// returns where the pass ended.
uint64_t expect_one_pass(const std::vector<vdtest::OpRecord> &reads)
{
    uint64_t next = 0;
    for (const vdtest::OpRecord &op : reads) {
        EXPECT_EQ(op.offset, next) << "the scan read out of order or twice";
        EXPECT_GE(op.length, 64u * 1024) << "at " << op.offset;
        next = op.offset + op.done;
    }
    return next;
}

struct KeyPlacement {
    const char *name;
    uint64_t primary_at; // where each key's run starts
    uint64_t backup_at;
};

void PrintTo(const KeyPlacement &c, std::ostream *os)
{
    *os << c.name;
}

class EmmcKeyPass : public ::testing::TestWithParam<KeyPlacement> {};

// Both keys come from one pass that ends with the read holding the later key's end.
TEST_P(EmmcKeyPass, StopsOnceBothAreFound)
{
    const KeyPlacement &c = GetParam();
    constexpr uint64_t kDeviceSize = 4u << 20;
    std::string bytes(kDeviceSize, '\0');
    const std::string primary_key = "vendordata_mmcpart=11";
    const std::string backup_key = "vd_restore_mmcpart=12";
    bytes.replace(c.primary_at, primary_key.size(), primary_key);
    bytes.replace(c.backup_at, backup_key.size(), backup_key);
    const vdtest::Device key_device = vdtest::add_emmc_key(bytes);

    EXPECT_STREQ(extract_partition_path(), "/dev/mmcblk0p11");
    EXPECT_STREQ(gVDInfo.partition_restore_path, "/dev/mmcblk0p12");

    const std::vector<vdtest::OpRecord> reads = key_reads(key_device);
    ASSERT_FALSE(reads.empty());
    const uint64_t ended = expect_one_pass(reads);
    // the byte after the later number ends its run: no read starts past it
    const uint64_t last_needed = std::max(c.primary_at + primary_key.size(), c.backup_at + backup_key.size());
    EXPECT_GT(ended, last_needed);
    EXPECT_LE(reads.back().offset, last_needed);
}

INSTANTIATE_TEST_SUITE_P(
    Discovery, EmmcKeyPass,
    ::testing::Values(KeyPlacement{"both_in_first_read", 0, 100},
                      KeyPlacement{"backup_first_far_apart", (3u << 20) + 17, 300u << 10},
                      KeyPlacement{"primary_across_a_read_boundary", (64u << 10) - 10, 1u << 20},
                      KeyPlacement{"number_ends_a_read", (128u << 10) - 21, 5}),
    [](const ::testing::TestParamInfo<KeyPlacement> &info) { return std::string(info.param.name); });

// Without the keys the device is read to its end, once.
TEST(Discovery, EmmcWithoutKeysReadsTheDeviceOnce)
{
    constexpr uint64_t kDeviceSize = 1u << 20;
    const vdtest::Device key_device = vdtest::add_emmc_key(std::string(kDeviceSize, 'x'));

    EXPECT_EQ(extract_partition_path(), nullptr);
    EXPECT_EQ(gVDInfo.partition_restore_path, nullptr);
    EXPECT_EQ(expect_one_pass(key_reads(key_device)), kDeviceSize);
    EXPECT_TRUE(lines_match(logged(), {"E fscanf error = *", "E fscanf error = *"}));
}

// A second attempt keeps what the first found and looks up only the rest.
TEST(Discovery, EmmcSecondRunLooksUpOnlyTheMissingPath)
{
    const std::string first = std::string("vd_restore_mmcpart=9\0", 21) + std::string(43, '\0');
    const vdtest::Device keys = vdtest::add_emmc_key(first);
    ASSERT_EQ(extract_partition_path(), nullptr);
    char *const backup = gVDInfo.partition_restore_path;
    ASSERT_STREQ(backup, "/dev/mmcblk0p9");

    const std::string second = std::string("vd_restore_mmcpart=5\0vendordata_mmcpart=7\0", 42) + std::string(22, '\0');
    keys.write_raw(0, second.data(), second.size());
    vdtest::clear_log();

    EXPECT_EQ(text_of(extract_partition_path()), "/dev/mmcblk0p7");
    EXPECT_EQ(gVDInfo.partition_restore_path, backup);
    EXPECT_STREQ(backup, "/dev/mmcblk0p9");
    expect_views_consistent();
    EXPECT_TRUE(lines_match(logged(), found("7")));
}

// ---- partitions found by their names in the partition table

const uint64_t kPartitionSize = 1u << 20;

void named_pair(const std::string &disk, vdtest::Nodes nodes = vdtest::Nodes::dev)
{
    vdtest::add_block_partition(disk, 5, "vendordata", kPartitionSize, nodes);
    vdtest::add_block_partition(disk, 6, "vd_restore", kPartitionSize, nodes);
}

struct NamedCase {
    const char *name;
    void (*setup)();
    const char *primary; // expected paths, or nullptr
    const char *backup;
    vd::FoundBy how; // the primary's, else the backup's
    Lines lines;
};

void PrintTo(const NamedCase &c, std::ostream *os)
{
    *os << c.name;
}

class NamedPartitions : public ::testing::TestWithParam<NamedCase> {};

TEST_P(NamedPartitions, Paths)
{
    const NamedCase &c = GetParam();
    c.setup();
    vdtest::clear_log();

    EXPECT_EQ(text_of(extract_partition_path()), text_of(c.primary));
    EXPECT_EQ(text_of(gVDInfo.partition_restore_path), text_of(c.backup));
    EXPECT_EQ(vd::found_by(c.primary ? E_VD_VENDORADATA : E_VD_VDRESTORE), c.how);
    if (c.primary || c.backup) {
        EXPECT_EQ(is_emmc, c.how != vd::FoundBy::mtd_list);
    }
    expect_views_consistent();
    EXPECT_TRUE(lines_match(logged(), c.lines));
}

Lines found_pair(const std::string &primary, const std::string &backup)
{
    return {"D vendordata = /dev/" + primary + " partition = " + primary,
            "D vendordata = /dev/" + backup + " partition = " + backup + " "};
}

INSTANTIATE_TEST_SUITE_P(
    Discovery, NamedPartitions,
    ::testing::Values(
        NamedCase{"second_mmc_device", [] { named_pair("mmcblk1"); }, "/dev/mmcblk1p5", "/dev/mmcblk1p6",
                  vd::FoundBy::block_name, found_pair("mmcblk1p5", "mmcblk1p6")},
        NamedCase{"virtio_disk", [] { named_pair("vdb"); }, "/dev/vdb5", "/dev/vdb6", vd::FoundBy::block_name,
                  found_pair("vdb5", "vdb6")},
        NamedCase{"android_links", [] { named_pair("mmcblk0", vdtest::Nodes::android); }, "/dev/block/mmcblk0p5",
                  "/dev/block/mmcblk0p6", vd::FoundBy::by_name_link,
                  found_pair("block/mmcblk0p5", "block/mmcblk0p6")},
        NamedCase{"android_nodes_without_links",
                  [] {
                      named_pair("mmcblk0", vdtest::Nodes::android);
                      for (const char *name : {"vendordata", "vd_restore"})
                          unlink((std::string(vdtest::kAndroidByName) + name).c_str());
                  },
                  "/dev/block/mmcblk0p5", "/dev/block/mmcblk0p6", vd::FoundBy::block_name,
                  found_pair("block/mmcblk0p5", "block/mmcblk0p6")},
        // an SD card's third partition is no key device when it holds no key
        NamedCase{"third_partition_without_keys",
                  [] {
                      vdtest::add_emmc_key(std::string(4096, '\0'));
                      named_pair("mmcblk1");
                  },
                  "/dev/mmcblk1p5", "/dev/mmcblk1p6", vd::FoundBy::block_name, found_pair("mmcblk1p5", "mmcblk1p6")},
        // boards found by their keys or by /proc/mtd keep their partitions
        NamedCase{"keys_before_names",
                  [] {
                      vdtest::add_emmc_key(keys("7", "8"));
                      named_pair("mmcblk1");
                  },
                  "/dev/mmcblk0p7", "/dev/mmcblk0p8", vd::FoundBy::emmc_key, found_pair("mmcblk0p7", "mmcblk0p8")},
        NamedCase{"mtd_list_before_names",
                  [] {
                      vdtest::add_nand("vendordata", {}, 0);
                      vdtest::add_nand("vd_restore", {}, 1);
                      named_pair("mmcblk1");
                  },
                  "/dev/mtd0", "/dev/mtd1", vd::FoundBy::mtd_list, found_pair("mtd0", "mtd1")},
        // the name does not say which of two devices holds the record
        NamedCase{"name_on_two_devices",
                  [] {
                      vdtest::add_block_partition("mmcblk0", 5, "vendordata", kPartitionSize);
                      named_pair("mmcblk1");
                  },
                  nullptr, "/dev/mmcblk1p6", vd::FoundBy::block_name,
                  {"W partition name vendordata on both *", "D vendordata = /dev/mmcblk1p6 partition = mmcblk1p6 "}},
        NamedCase{"longer_names",
                  [] {
                      vdtest::add_block_partition("mmcblk1", 5, "vendordata_old", kPartitionSize);
                      vdtest::add_block_partition("mmcblk1", 6, "vd_restore2", kPartitionSize);
                  },
                  nullptr, nullptr, vd::FoundBy::nothing, {}},
        NamedCase{"named_partition_without_node",
                  [] {
                      named_pair("mmcblk1");
                      vdtest::device("mmcblk1p5").remove_node();
                  },
                  nullptr, "/dev/mmcblk1p6", vd::FoundBy::block_name,
                  {"W mmcblk1p5, named vendordata, has no node in /dev/ or /dev/block/: the partition counts as missing",
                   "D vendordata = /dev/mmcblk1p6 partition = mmcblk1p6 "}},
        NamedCase{"backup_link_to_the_primary",
                  [] {
                      vdtest::add_block_partition("mmcblk0", 5, "vendordata", kPartitionSize, vdtest::Nodes::android);
                      const std::string link = std::string(vdtest::kAndroidByName) + "vd_restore";
                      (void)!symlink("../mmcblk0p5", link.c_str());
                  },
                  "/dev/block/mmcblk0p5", nullptr, vd::FoundBy::by_name_link,
                  {"D vendordata = /dev/block/mmcblk0p5 partition = block/mmcblk0p5",
                   "W vd_restore is /dev/block/mmcblk0p5, the partition of vendordata: the backup counts as missing"}}),
    [](const ::testing::TestParamInfo<NamedCase> &info) { return std::string(info.param.name); });

// A second attempt looks up the missing partition the way the kept one was
// found, so that both copies come from one flow.
TEST(Discovery, NamedSecondRunKeepsItsWay)
{
    vdtest::add_block_partition("mmcblk1", 5, "vendordata", kPartitionSize);
    ASSERT_STREQ(extract_partition_path(), "/dev/mmcblk1p5");
    ASSERT_EQ(gVDInfo.partition_restore_path, nullptr);
    // /proc/mtd now names a backup, and the disk has one too
    vdtest::add_nand("vd_restore", {}, 0);
    vdtest::add_block_partition("mmcblk1", 6, "vd_restore", kPartitionSize);
    vdtest::clear_log();

    EXPECT_STREQ(extract_partition_path(), "/dev/mmcblk1p5");
    EXPECT_STREQ(gVDInfo.partition_restore_path, "/dev/mmcblk1p6");
    EXPECT_EQ(is_emmc, 1);
    EXPECT_TRUE(lines_match(logged(), {"D vendordata = /dev/mmcblk1p6 partition = mmcblk1p6 "}));
}

// A key device whose read fails has not shown that it holds no keys: the
// names do not count, and the next attempt finds the keys' partitions.
TEST(Discovery, UnreadableKeyDeviceLeavesTheNamesAside)
{
    const vdtest::Device key = vdtest::add_emmc_key(keys("7", "8"));
    named_pair("mmcblk1");
    key.fail_next(vdtest::Op::read, 1, EIO);
    vdtest::clear_log();

    EXPECT_EQ(extract_partition_path(), nullptr);
    EXPECT_EQ(gVDInfo.partition_restore_path, nullptr);
    EXPECT_EQ(is_emmc, 1);
    EXPECT_TRUE(lines_match(logged(), {"E fscanf error = *", "E fscanf error = *"}));

    EXPECT_STREQ(extract_partition_path(), "/dev/mmcblk0p7");
    EXPECT_STREQ(gVDInfo.partition_restore_path, "/dev/mmcblk0p8");
    EXPECT_EQ(vd::found_by(E_VD_VENDORADATA), vd::FoundBy::emmc_key);
}

// A client on partitions found by their names: a fresh process writes a
// field, another reads it, and both copies on the named devices hold it.
constexpr unsigned kFieldPos = 300;
constexpr unsigned kFieldLen = 16;

VDTEST_ENTRY(client_writes)
{
    std::string value = args.at(0);
    return qk_vendor_data_write_string(value.data(), kFieldPos, kFieldLen) == 0 ? 0 : 1;
}

VDTEST_ENTRY(client_reads)
{
    char value[kFieldLen] = {};
    if (qk_vendor_data_read_string(kFieldPos, kFieldLen, value) != 0)
        return 1;
    std::printf("%s\n", value);
    return 0;
}

struct ClientLayout {
    const char *name;
    const char *disk;
    vdtest::Nodes nodes;
};

void PrintTo(const ClientLayout &c, std::ostream *os)
{
    *os << c.name;
}

class NamedClient : public ::testing::TestWithParam<ClientLayout> {};

TEST_P(NamedClient, WritesAndReadsOnTheNamedDevices)
{
    const ClientLayout &c = GetParam();
    const vdtest::Device primary = vdtest::add_block_partition(c.disk, 5, "vendordata", kPartitionSize, c.nodes);
    const vdtest::Device backup = vdtest::add_block_partition(c.disk, 6, "vd_restore", kPartitionSize, c.nodes);
    std::vector<vdtest::Device> devices = {primary, backup};
    // beside another disk, a decoy at the first eMMC's place: the store must not use it
    if (std::string(c.disk) != "mmcblk0")
        devices.push_back(vdtest::add_emmc(5, kPartitionSize));
    std::vector<uint8_t> image(VD_IMAGE_SIZE, 0);
    const uint8_t marker[] = {0x56, 0x44, 0x20, 0x7f};
    std::copy(std::begin(marker), std::end(marker), image.begin() + VD_MARKER_OFFSET);
    for (const vdtest::Device &dev : devices)
        dev.write_raw(0, image);

    const vdtest::ChildResult wrote = vdtest::run_entry("client_writes", {"board-42"});
    ASSERT_TRUE(wrote.ok()) << wrote.describe();
    const vdtest::ChildResult read = vdtest::run_entry("client_reads");
    ASSERT_TRUE(read.ok()) << read.describe();

    EXPECT_NE(read.out.find("board-42\n"), std::string::npos) << read.describe();
    const std::vector<uint8_t> expected = {'b', 'o', 'a', 'r', 'd', '-', '4', '2', 0};
    EXPECT_EQ(primary.read_raw(kFieldPos, expected.size()), expected);
    EXPECT_EQ(backup.read_raw(kFieldPos, expected.size()), expected);
    for (std::size_t decoy = 2; decoy < devices.size(); ++decoy) {
        EXPECT_EQ(devices[decoy].read_raw(kFieldPos, expected.size()), std::vector<uint8_t>(expected.size(), 0));
    }
}

INSTANTIATE_TEST_SUITE_P(Discovery, NamedClient,
                         ::testing::Values(ClientLayout{"second_mmc_device", "mmcblk1", vdtest::Nodes::dev},
                                           ClientLayout{"android_block_layout", "mmcblk0", vdtest::Nodes::android}),
                         [](const ::testing::TestParamInfo<ClientLayout> &info) { return std::string(info.param.name); });

TEST(Discovery, NandPairFromTheEmulatedDevices)
{
    const vdtest::Device primary = vdtest::add_nand("vendordata");
    const vdtest::Device backup = vdtest::add_nand("vd_restore");

    EXPECT_EQ(text_of(extract_partition_path()), primary.path());
    EXPECT_EQ(is_emmc, 0);
    EXPECT_EQ(text_of(gVDInfo.partition_restore_path), backup.path());
    EXPECT_EQ(text_of(gVDInfo.partition_name), primary.id);
    expect_views_consistent();
    EXPECT_TRUE(lines_match(logged(), {"D vendordata = " + primary.path() + " partition = " + primary.id,
                                       "D vendordata = " + backup.path() + " partition = " + backup.id + " "}));
}

struct MtdCase {
    const char *name;
    std::string table; // /proc/mtd after its header line
    const char *primary;
    const char *backup;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const MtdCase &c, std::ostream *os)
{
    *os << c.name;
}


class MtdTables : public ::testing::TestWithParam<MtdCase> {};

TEST_P(MtdTables, Paths)
{
    const MtdCase &c = GetParam();
    vdtest::write_proc_mtd(kMtdHeader + c.table);

    EXPECT_EQ(text_of(extract_partition_path()), text_of(c.primary));
    EXPECT_EQ(text_of(gVDInfo.partition_path), text_of(c.primary));
    EXPECT_EQ(text_of(gVDInfo.partition_restore_path), text_of(c.backup));
    expect_views_consistent();
}

INSTANTIATE_TEST_SUITE_P(
    Discovery, MtdTables,
    ::testing::Values(
        MtdCase{"backup_listed_first", mtd_line(1, "vd_restore") + mtd_line(0, "vendordata"), "/dev/mtd0",
                "/dev/mtd1"},
        // only the whole name in its quotes counts
        MtdCase{"longer_name_first", mtd_line(3, "vendordata_old") + mtd_line(4, "vendordata") + mtd_line(5, "vd_restore"),
                "/dev/mtd4", "/dev/mtd5"},
        MtdCase{"line_naming_both", mtd_line(2, "vendordata+vd_restore") + mtd_line(6, "vd_restore"), nullptr,
                "/dev/mtd6"},
        MtdCase{"line_naming_both_alone", mtd_line(2, "vendordata+vd_restore"), nullptr, nullptr},
        MtdCase{"quotes_inside_the_name", mtd_line(2, "x\" \"vendordata") + mtd_line(3, "vendordata"), "/dev/mtd3",
                nullptr},
        MtdCase{"not_a_device_line",
                "../tmp/x: 00100000 00020000 \"vendordata\"\n" + kMtdHeader + "mtd1: 0100000 00020000 \"vendordata\"\n" +
                    mtd_line(4, "vendordata"),
                "/dev/mtd4", nullptr},
        MtdCase{"size_above_32_bits", "mtd0: 100000000 00020000 \"vendordata\"\n", "/dev/mtd0", nullptr},
        // the kernel ends every line: a piece without its newline is not one
        MtdCase{"last_line_without_newline", "mtd0: 00100000 00020000 \"vendordata\"", nullptr, nullptr},
        MtdCase{"backup_missing", mtd_line(0, "vendordata"), "/dev/mtd0", nullptr},
        MtdCase{"primary_missing", mtd_line(1, "vd_restore"), nullptr, "/dev/mtd1"},
        MtdCase{"neither", mtd_line(0, "boot") + mtd_line(1, "rootfs"), nullptr, nullptr}),
    [](const ::testing::TestParamInfo<MtdCase> &info) { return std::string(info.param.name); });

// A line longer than the scan's buffer is one line: a piece of it, here
// one that would name the node /dev/../tmp/x, is not read as a line of its own.
TEST(Discovery, MtdLineLongerThanTheBufferIsNotTakenInPieces)
{
    const std::string head = "mtd9: 00100000 00020000 \"";
    const std::string long_line = head + std::string(254 - head.size(), 'a') + "../tmp/x:vendordata\"\n";
    vdtest::write_proc_mtd(kMtdHeader + long_line + mtd_line(3, "vendordata"));

    EXPECT_EQ(text_of(extract_partition_path()), "/dev/mtd3");
    expect_views_consistent();
}

TEST(Discovery, NandSecondRunKeepsKnownPathAndLooksUpTheMissingOne)
{
    vdtest::write_proc_mtd(kMtdHeader + mtd_line(0, "vendordata"));
    char *const primary = extract_partition_path();
    ASSERT_STREQ(primary, "/dev/mtd0");
    ASSERT_EQ(gVDInfo.nand[E_VD_VDRESTORE].dev, nullptr);

    // the primary now appears elsewhere: the known path must not move
    vdtest::write_proc_mtd(kMtdHeader + mtd_line(7, "vendordata") + mtd_line(1, "vd_restore"));
    vdtest::clear_log();

    EXPECT_EQ(extract_partition_path(), primary);
    EXPECT_STREQ(primary, "/dev/mtd0");
    EXPECT_STREQ(gVDInfo.partition_restore_path, "/dev/mtd1");
    expect_views_consistent();
    EXPECT_TRUE(lines_match(logged(), {"D vendordata = /dev/mtd1 partition = mtd1 "}));
}

TEST(Discovery, UnreadableMtdListFailsAndLeavesTheDevicesAlone)
{
    vdtest::write_proc_mtd(kMtdHeader + mtd_line(0, "vendordata"));
    ASSERT_STREQ(extract_partition_path(), "/dev/mtd0");
    char *const primary = gVDInfo.partition_path;
    char sentinel[] = "/dev/sentinel";
    gVDInfo.nand[E_VD_VENDORADATA].dev = sentinel;
    ASSERT_EQ(unlink(mtd_list_file().c_str()), 0);
    vdtest::clear_log();

    EXPECT_EQ(extract_partition_path(), nullptr);
    EXPECT_EQ(gVDInfo.partition_path, primary);
    EXPECT_EQ(gVDInfo.nand[E_VD_VENDORADATA].dev, sentinel);
    EXPECT_TRUE(lines_match(logged(), {"E Error: cannot get partition table /proc/mtd"}));
}

// Replaces /proc/mtd with a pipe, so that a test sees the scan while it reads.
void make_mtd_list_a_pipe()
{
    const std::string file = mtd_list_file();
    ASSERT_EQ(unlink(file.c_str()), 0) << file;
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0) << file;
    std::signal(SIGPIPE, SIG_IGN);
}

// /proc/mtd as a pipe: a reader that stops after the pair closes it while the
// writer still holds more lines; one that reads on would wait for them.
TEST(Discovery, NandStopsReadingOnceBothAreFound)
{
    ASSERT_NO_FATAL_FAILURE(make_mtd_list_a_pipe());

    std::atomic<bool> reader_closed{false};
    std::thread writer([&] {
        const int fd = open("/proc/mtd", O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        const std::string head = kMtdHeader + mtd_line(0, "vendordata") + mtd_line(1, "vd_restore");
        if (write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size())) {
            pollfd watch{fd, 0, 0};
            reader_closed = poll(&watch, 1, 5000) == 1 && (watch.revents & POLLERR);
        }
        if (!reader_closed) {
            const std::string rest = mtd_line(2, "other");
            (void)!write(fd, rest.data(), rest.size());
        }
        close(fd);
    });
    char *const path = extract_partition_path();
    writer.join();

    EXPECT_STREQ(path, "/dev/mtd0");
    EXPECT_STREQ(gVDInfo.partition_restore_path, "/dev/mtd1");
    EXPECT_TRUE(reader_closed) << "the scan went on reading after the pair was complete";
}

// The flags of this process's descriptor fd other than `own` that is open on
// path, or -1 when there is none.
long flags_of_other_descriptor(const std::string &path, int own)
{
    for (int fd = 0; fd < 1024; ++fd) {
        char target[256];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
        if (fd == own || length <= 0 || std::string(target, static_cast<std::size_t>(length)) != path)
            continue;
        std::FILE *info = std::fopen(("/proc/self/fdinfo/" + std::to_string(fd)).c_str(), "re");
        long flags = -1;
        char line[128];
        while (info && std::fgets(line, sizeof(line), info))
            std::sscanf(line, "flags: %lo", &flags);
        if (info)
            std::fclose(info);
        return flags;
    }
    return -1;
}

// A process forked by another thread while the scan runs must not inherit the list.
TEST(Discovery, MtdListIsNotInheritedAcrossExec)
{
    ASSERT_NO_FATAL_FAILURE(make_mtd_list_a_pipe());
    long flags = -1;
    std::thread writer([&] {
        // opening the write end waits for the scan to open the read end
        const int fd = open("/proc/mtd", O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        // the scan's descriptor appears once its open returns; it then waits for the text
        for (int tries = 0; tries < 2000 && flags == -1; ++tries) {
            flags = flags_of_other_descriptor(mtd_list_file(), fd);
            if (flags == -1)
                usleep(1000);
        }
        const std::string table = kMtdHeader + mtd_line(0, "vendordata");
        (void)!write(fd, table.data(), table.size());
        close(fd);
    });
    EXPECT_STREQ(extract_partition_path(), "/dev/mtd0");
    writer.join();

    ASSERT_NE(flags, -1) << "the scan's descriptor was not found";
    EXPECT_TRUE(flags & O_CLOEXEC) << std::oct << flags;
}

} // namespace
