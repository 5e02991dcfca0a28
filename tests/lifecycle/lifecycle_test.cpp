// Start-up, loading, repair and release of the store, observed on the
// emulated flash: which operations reached each device and what it holds.
#include "store_scenario.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using vdstore::Image;
using vdstore::logged;
using vdstore::Partitions;
using vdtest::Op;

enum class Flow { nand, emmc };

struct Setting {
    Flow flow;
    bool chunk;
};

std::string name_of(const Setting &setting)
{
    return std::string(setting.flow == Flow::nand ? "Nand" : "Emmc") + (setting.chunk ? "Chunk" : "Heap");
}

std::string setting_name(const testing::TestParamInfo<Setting> &info) { return name_of(info.param); }

// Test names stay readable (and free of the record's padding bytes).
void PrintTo(const Setting &setting, std::ostream *out) { *out << name_of(setting); }
void PrintTo(Flow flow, std::ostream *out) { *out << (flow == Flow::nand ? "nand" : "emmc"); }

Partitions add_partitions(Flow flow) { return flow == Flow::nand ? vdstore::add_nand_pair() : vdstore::add_emmc_pair(); }

const Image kPrimary = vdstore::with_field(vdstore::valid_image(), 0, "primary copy");
const Image kBackup = vdstore::with_field(vdstore::valid_image(), 0, "backup copy");

bool record_is_zero()
{
    const vd_part_info_s zero{};
    return std::memcmp(&gVDInfo, &zero, sizeof zero) == 0;
}

bool mem_is_mapped()
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(vdtest::kMem) != std::string::npos)
            return true;
    return false;
}

// ---------------------------------------------------------------- on every flow, with and without a chunk

class StartUp : public testing::TestWithParam<Setting> {
protected:
    void SetUp() override
    {
        parts_ = add_partitions(GetParam().flow);
        if (GetParam().chunk)
            vdstore::configure_chunk(Image(VD_IMAGE_SIZE, 0)); // reset from flash at start-up
    }

    // After start-up: the image, and with a chunk that it lives there.
    void expect_image(const unsigned char *image, const Image &expected)
    {
        ASSERT_NE(image, nullptr) << logged();
        EXPECT_EQ(vdstore::image_at(image), expected);
        if (GetParam().chunk) {
            EXPECT_GE(gVDInfo.chunk_fd, 0);
            EXPECT_EQ(vdstore::chunk_content(), expected);
        } else {
            EXPECT_EQ(gVDInfo.chunk_fd, -1);
        }
    }

    Partitions parts_;
};

TEST_P(StartUp, SecondInitTouchesNothing)
{
    vdstore::program(parts_.primary, kPrimary);
    vdstore::program(parts_.backup, kPrimary);
    unsigned char *first = qk_vendor_data_init();
    ASSERT_NE(first, nullptr) << logged();

    vdtest::clear_ops();
    vdtest::clear_log();
    ASSERT_TRUE(vdstore::block_store_lock()); // a lock attempt would log
    EXPECT_EQ(qk_vendor_data_init(), first);
    EXPECT_TRUE(vdtest::ops().empty());
    EXPECT_TRUE(vdtest::log_lines().empty()) << logged();
}

// A fresh process's start-up, and one that commits a field after it.
VDTEST_ENTRY(starts) { return qk_vendor_data_init() != nullptr ? 0 : 1; }

VDTEST_ENTRY(commits)
{
    unsigned char field[] = "healthy";
    return qk_vendor_data_init() != nullptr && qk_vendor_data_write(field, 0, sizeof field) == 0 ? 0 : 1;
}

// A healthy store logs nothing at error priority, each step in a fresh
// process: start-ups on the factory's copies (no trailer) and on copies a
// commit wrote, on NAND past a bad first block; with the chunk the first
// start-up after a boot resets it from flash, and the next takes it as it is.
TEST_P(StartUp, HealthyStoreLogsNoError)
{
    const uint32_t block = GetParam().flow == Flow::nand ? 1 : 0;
    if (block != 0)
        parts_.primary.mark_bad(0);
    vdstore::program(parts_.primary, kPrimary, block);
    vdstore::program(parts_.backup, kPrimary);
    const auto expect_healthy = [](const char *step, const char *entry) {
        SCOPED_TRACE(step);
        const vdtest::ChildResult result = vdtest::run_entry(entry);
        EXPECT_TRUE(result.ok()) << result.describe();
        EXPECT_EQ(vdtest::count_log(result.logs, vdtest::kError, ""), 0u) << result.describe();
    };
    expect_healthy("first start-up on the factory's copies", "starts");
    expect_healthy("second start-up", "starts");
    expect_healthy("commit", "commits");
    if (GetParam().chunk)
        vdstore::configure_chunk(Image(VD_IMAGE_SIZE, 0)); // a reboot
    expect_healthy("start-up on the copies the commit wrote", "starts");
}

// Equal copies are left alone; a backup that differs from the primary (a
// commit cut between the copies) is rewritten from it, so that a later failure
// of the primary cannot roll the store back to the backup's older image.
TEST_P(StartUp, TwoValidCopiesEndEqual)
{
    for (const bool differ : {false, true}) {
        SCOPED_TRACE(differ ? "copies differ" : "copies equal");
        qk_vendor_data_release();
        if (GetParam().chunk)
            vdstore::configure_chunk(Image(VD_IMAGE_SIZE, 0));
        vdstore::program(parts_.primary, kPrimary);
        vdstore::program(parts_.backup, differ ? kBackup : kPrimary);
        vdtest::clear_ops();
        expect_image(qk_vendor_data_init(), kPrimary);
        EXPECT_EQ(vdstore::changes_of(parts_.primary), 0u);
        EXPECT_EQ(vdstore::copy_on(parts_.primary), kPrimary);
        EXPECT_EQ(vdstore::copy_on(parts_.backup), kPrimary);
        if (differ)
            EXPECT_EQ(vdstore::written_span(parts_.backup), vdstore::whole_copy(parts_.backup));
        else
            EXPECT_EQ(vdstore::changes_of(parts_.backup), 0u);
    }
}

TEST_P(StartUp, ErasedBackupIsRewrittenFromThePrimary)
{
    vdstore::program(parts_.primary, kPrimary);
    expect_image(qk_vendor_data_init(), kPrimary);
    EXPECT_EQ(vdstore::copy_on(parts_.backup), kPrimary);
    EXPECT_EQ(vdstore::written_span(parts_.backup), vdstore::whole_copy(parts_.backup));
    EXPECT_EQ(vdstore::changes_of(parts_.primary), 0u);
}

TEST_P(StartUp, PrimaryWithoutMarkerIsRewrittenFromTheBackup)
{
    Image damaged = kPrimary;
    damaged[VD_MARKER_OFFSET + 3] = 0;
    vdstore::program(parts_.primary, damaged);
    vdstore::program(parts_.backup, kBackup);
    expect_image(qk_vendor_data_init(), kBackup);
    EXPECT_EQ(vdstore::copy_on(parts_.primary), kBackup);
    EXPECT_EQ(vdstore::written_span(parts_.primary), vdstore::whole_copy(parts_.primary));
    EXPECT_EQ(vdstore::changes_of(parts_.backup), 0u);
    EXPECT_EQ(vdtest::count_log(vdtest::kError, "Error: chk = 0x56442000 "), 1u) << logged();
}

// Neither copy loads: with no chunk nothing is current and every data call
// starts again; a chunk that carries the marker becomes the image.
TEST_P(StartUp, NeitherCopyLoads)
{
    const Image in_chunk = vdstore::with_field(vdstore::valid_image(), 0, "chunk");
    if (GetParam().chunk)
        vdtest::mem_write(vdstore::kChunkAddress, in_chunk);

    unsigned char *image = qk_vendor_data_init();
    EXPECT_EQ(vdtest::count_log(vdtest::kError, "Error: both block can not load"), 1u) << logged();
    EXPECT_EQ(vdstore::changes_of(parts_.primary) + vdstore::changes_of(parts_.backup), 0u);
    if (GetParam().chunk) {
        expect_image(image, in_chunk);
        return;
    }
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(vdtest::count_log(vdtest::kInfo, "Error: can not parse offset from  /proc/cmdline"), 1u) << logged();

    // the next data call runs the whole start-up again
    vdtest::clear_ops();
    vdtest::clear_log();
    unsigned char byte = 0;
    EXPECT_EQ(qk_vendor_data_read(&byte, 0, 1), -1);
    EXPECT_EQ(vdtest::count_log(vdtest::kError, "Error: both block can not load"), 1u) << logged();
    EXPECT_EQ(vdtest::count_log(vdtest::kError, "Error: init failed"), 1u) << logged();
    EXPECT_EQ(vdstore::ops_of(parts_.primary, Op::read).size(), 1u);
    EXPECT_EQ(vdstore::ops_of(parts_.backup, Op::read).size(), 1u);

    vdstore::program(parts_.backup, kBackup);
    EXPECT_EQ(qk_vendor_data_read(&byte, 0, 1), 0) << logged();
    EXPECT_EQ(byte, 'b');
    EXPECT_EQ(vdstore::copy_on(parts_.primary), kBackup);
}

INSTANTIATE_TEST_SUITE_P(Flows, StartUp,
                         testing::Values(Setting{Flow::nand, false}, Setting{Flow::nand, true},
                                         Setting{Flow::emmc, false}, Setting{Flow::emmc, true}),
                         setting_name);

class MissingBackup : public testing::TestWithParam<Flow> {};

// A backup that discovery does not find fails its load and its repair, and
// the store runs on the primary.
TEST_P(MissingBackup, StoreRunsOnThePrimary)
{
    vdtest::Device primary;
    if (GetParam() == Flow::nand) {
        primary = vdtest::add_nand("vendordata");
    } else {
        vdtest::add_emmc_key(std::string_view("\0vendordata_mmcpart=7\0", 22));
        primary = vdtest::add_emmc(vdstore::kEmmcPrimary, vdstore::kEmmcSize);
    }
    vdstore::program(primary, kPrimary);

    const unsigned char *image = qk_vendor_data_init();
    ASSERT_NE(image, nullptr) << logged();
    EXPECT_EQ(vdstore::image_at(image), kPrimary);
    EXPECT_EQ(gVDInfo.partition_restore_path, nullptr);
    EXPECT_EQ(vdtest::count_log(vdtest::kError, "Error: empty device path"), 2u) << logged();
    EXPECT_EQ(vdstore::changes_of(primary), 0u);
}

INSTANTIATE_TEST_SUITE_P(Flows, MissingBackup, testing::Values(Flow::nand, Flow::emmc),
                         [](const testing::TestParamInfo<Flow> &info) {
                             return std::string(info.param == Flow::nand ? "Nand" : "Emmc");
                         });

// ---------------------------------------------------------------- flow-specific placement

TEST(StartUpNand, RepairLandsInTheBlockTheFailedLoadFound)
{
    const Partitions parts = vdstore::add_nand_pair();
    parts.primary.mark_bad(0);
    vdstore::program(parts.backup, kBackup);

    ASSERT_NE(qk_vendor_data_init(), nullptr) << logged();
    EXPECT_EQ(vdstore::copy_on(parts.primary, 1), kBackup);
    EXPECT_EQ(vdstore::copy_on(parts.primary, 0), vdstore::erased_nand());
    for (Op op : {Op::erase, Op::write}) {
        const auto done = vdstore::ops_of(parts.primary, op);
        ASSERT_EQ(done.size(), 1u) << vdtest::op_name(op);
        EXPECT_EQ(done[0].offset, parts.primary.erase_size) << vdtest::op_name(op);
    }
    EXPECT_EQ(gVDInfo.nand[E_VD_VENDORADATA].nand_offset, parts.primary.erase_size);
}

// A repair whose copy does not read back logs why; the caller's standard
// output stays its own (a commit's progress lines are not a start-up's).
TEST(StartUpNand, FailedRepairLeavesStandardOutputAlone)
{
    const Partitions parts = vdstore::add_nand_pair();
    vdstore::program(parts.backup, kBackup);
    parts.primary.fail_next(Op::read, vdtest::kAlways, EIO);
    testing::internal::CaptureStdout();
    const unsigned char *image = qk_vendor_data_init();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(image, nullptr) << logged();
    EXPECT_EQ(out, "");
    EXPECT_EQ(vdtest::count_log(vdtest::kError, "Error: can not find good block to write, vendordata"), 1u) << logged();
}

// With pages smaller than the image the repair still writes all of it, and its trailer.
TEST(StartUpNand, RepairWithSmallPagesWritesTheWholeImage)
{
    const Partitions parts = vdstore::add_nand_pair({1u << 20, 16u << 10, 512});
    vdstore::program(parts.primary, kPrimary);
    ASSERT_NE(qk_vendor_data_init(), nullptr) << logged();
    EXPECT_EQ(vdstore::copy_on(parts.backup), kPrimary);
    const auto writes = vdstore::ops_of(parts.backup, Op::write);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].length, vdstore::whole_copy(parts.backup).end);
}

// eMMC keeps each copy at offset 0; a load's buffer is the image's 2048
// bytes, taken without asking the page alignment (it has no mask on eMMC and
// would log its error on every healthy start-up). A load reads the image and
// its trailer.
TEST(StartUpEmmc, LoadsAndRepairsAtOffsetZero)
{
    const Partitions parts = vdstore::add_emmc_pair();
    vdstore::program(parts.primary, kPrimary);
    vdstore::program(parts.backup, kPrimary);
    ASSERT_NE(qk_vendor_data_init(), nullptr) << logged();
    EXPECT_EQ(vdtest::count_log(vdtest::kError, "Error: page_size or page_mask is 0"), 0u) << logged();
    for (const vdtest::Device &device : {parts.primary, parts.backup}) {
        const auto reads = vdstore::ops_of(device, Op::read);
        ASSERT_EQ(reads.size(), 1u) << device.id;
        EXPECT_EQ(reads[0].offset, 0u) << device.id;
        EXPECT_EQ(reads[0].length, uint64_t{VD_IMAGE_SIZE + 24}) << device.id;
    }

    // a damaged primary is rewritten in place from the backup, and reaches the device
    qk_vendor_data_release();
    vdstore::program(parts.backup, kBackup);
    parts.primary.write_raw(VD_MARKER_OFFSET, "\0", 1);
    vdtest::clear_ops();
    ASSERT_NE(qk_vendor_data_init(), nullptr) << logged();
    EXPECT_EQ(vdstore::written_span(parts.primary), vdstore::whole_copy(parts.primary));
    // the repair's last write is synced before it is read back
    const auto ops = parts.primary.ops();
    const auto last_write = std::find_if(ops.rbegin(), ops.rend(), [](const auto &op) { return op.op == Op::write; });
    ASSERT_NE(last_write, ops.rend());
    EXPECT_TRUE(std::any_of(ops.rbegin(), last_write, [](const auto &op) { return op.op == Op::sync; }))
        << "the repair did not end on the device";
    EXPECT_EQ(vdstore::copy_on(parts.primary), kBackup);
}

// ---------------------------------------------------------------- failures before any load

TEST(StartUpNand, GeometryFailureOpensNoPartitionAndSkipsTheChunk)
{
    const Partitions parts = vdstore::add_nand_pair();
    vdstore::program(parts.primary, kPrimary);
    vdtest::remove_sysfs("mtd/" + parts.primary.id + "/erasesize");
    vdstore::configure_chunk(vdstore::valid_image());

    EXPECT_EQ(qk_vendor_data_init(), nullptr);
    EXPECT_EQ(vdtest::count_log(vdtest::kError, " Error: load_partition_info failed"), 1u) << logged();
    EXPECT_TRUE(vdtest::ops().empty());
    EXPECT_EQ(vdtest::count_log(vdtest::kDebug, "0x9600000"), 0u) << logged();
    EXPECT_FALSE(mem_is_mapped());
}

// ---------------------------------------------------------------- loading one copy

TEST(Load, WithoutValueValidatesAndKeepsNothing)
{
    const Partitions parts = vdstore::add_nand_pair();
    vdstore::program(parts.primary, kPrimary);
    vdstore::program(parts.backup, kPrimary);
    ASSERT_NE(qk_vendor_data_init(), nullptr);
    vd_nand_info_s *primary = &gVDInfo.nand[E_VD_VENDORADATA];

    vdtest::clear_ops();
    EXPECT_EQ(vendor_data_load(gVDInfo.partition_path, nullptr, primary), 0);
    EXPECT_EQ(vdstore::ops_of(parts.primary, Op::read).size(), 1u);

    // an invalid copy hands nothing over
    parts.primary.erase_all();
    unsigned char untouched = 0;
    unsigned char *value = &untouched;
    EXPECT_EQ(vendor_data_load(gVDInfo.partition_path, &value, primary), -1);
    EXPECT_EQ(value, &untouched);
    EXPECT_EQ(vendor_data_load(gVDInfo.partition_path, nullptr, primary), -1);
    EXPECT_EQ(vdtest::count_log(vdtest::kError, "Error: chk = 0xffffffff "), 2u) << logged();

    // a valid one hands over a zeroed buffer holding the copy
    vdstore::program(parts.primary, kBackup);
    ASSERT_EQ(vendor_data_load(gVDInfo.partition_path, &value, primary), 0);
    EXPECT_EQ(vdstore::image_at(value), kBackup);
    std::free(value);
}

// ---------------------------------------------------------------- release

TEST(Release, HeapImageAndTwiceInARow)
{
    const Partitions parts = vdstore::add_nand_pair();
    vdstore::program(parts.primary, kPrimary);
    ASSERT_NE(qk_vendor_data_init(), nullptr);
    EXPECT_EQ(qk_vendor_data_release(), 0);
    EXPECT_EQ(gVDPart, nullptr);
    EXPECT_TRUE(record_is_zero());
    // the zeroed record reads chunk_fd 0: a second release must not close it
    EXPECT_EQ(qk_vendor_data_release(), 0);
    EXPECT_TRUE(record_is_zero());
    EXPECT_NE(fcntl(0, F_GETFD), -1) << "descriptor 0 was closed";

    // the next call starts afresh (and, the backup now verifying, repairs
    // the primary, which it reads back)
    vdtest::clear_ops();
    ASSERT_NE(qk_vendor_data_init(), nullptr);
    EXPECT_FALSE(vdstore::ops_of(parts.primary, Op::read).empty());
}

TEST(Release, UnloadedStoreFreesOnlyThePaths)
{
    vdstore::add_nand_pair(); // both erased: start-up keeps the paths, no image
    ASSERT_EQ(qk_vendor_data_init(), nullptr);
    ASSERT_NE(gVDInfo.partition_path, nullptr);
    EXPECT_EQ(qk_vendor_data_release(), 0); // the sanitizer build sees the paths freed
    EXPECT_TRUE(record_is_zero());
    EXPECT_NE(fcntl(0, F_GETFD), -1);
}

// A client that overwrites the exported descriptor decides nothing of what
// release frees, unmaps or closes: the store's own record of its image does.
TEST(Release, OverwrittenChunkDescriptorDecidesNothing)
{
    const Partitions parts = vdstore::add_nand_pair();
    vdstore::program(parts.primary, kPrimary);
    for (const bool chunk : {true, false}) {
        SCOPED_TRACE(chunk ? "chunk image, descriptor set to -1" : "heap image, descriptor set to the client's");
        if (chunk)
            vdstore::configure_chunk(Image(VD_IMAGE_SIZE, 0));
        else
            vdtest::write_cmdline("quiet\n");
        const vdtest::ChildResult child = vdtest::run_in_child([chunk] {
            if (qk_vendor_data_init() == nullptr || (gVDInfo.chunk_fd >= 0) != chunk)
                return 2;
            const int mem = gVDInfo.chunk_fd;
            const int clients = open("/dev/null", O_RDONLY | O_CLOEXEC);
            gVDInfo.chunk_fd = chunk ? -1 : clients;
            qk_vendor_data_release();
            if (mem_is_mapped() || (chunk && fcntl(mem, F_GETFD) != -1))
                return 3;
            return fcntl(clients, F_GETFD) == -1 ? 4 : 0;
        });
        EXPECT_TRUE(child.ok()) << child.describe();
    }
}

class ReleaseChunk : public testing::TestWithParam<uint64_t> {};

// The whole mapping goes, also for an address inside a page.
TEST_P(ReleaseChunk, UnmapsClosesAndZeroes)
{
    const Partitions parts = vdstore::add_nand_pair();
    vdstore::program(parts.primary, kPrimary);
    char cmdline[64];
    std::snprintf(cmdline, sizeof cmdline, "res_vd_addr=0x%llx\n", static_cast<unsigned long long>(GetParam()));
    vdtest::write_cmdline(cmdline);

    ASSERT_NE(qk_vendor_data_init(), nullptr) << logged();
    const int fd = gVDInfo.chunk_fd;
    ASSERT_GE(fd, 0);
    EXPECT_EQ(vdtest::mem_read(GetParam(), VD_IMAGE_SIZE), kPrimary);
    ASSERT_TRUE(mem_is_mapped());

    EXPECT_EQ(qk_vendor_data_release(), 0);
    EXPECT_FALSE(mem_is_mapped());
    errno = 0;
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(gVDPart, nullptr);
    EXPECT_TRUE(record_is_zero());
    EXPECT_EQ(vdtest::count_log(vdtest::kError, "Can't unmap memory"), 0u) << logged();
    EXPECT_EQ(qk_vendor_data_release(), 0);
}

INSTANTIATE_TEST_SUITE_P(Addresses, ReleaseChunk, testing::Values(vdstore::kChunkAddress, vdstore::kChunkAddress + 0x140));

// ---------------------------------------------------------------- content check

TEST(CheckContent, ValidImageChangesNothing)
{
    const Partitions parts = vdstore::add_nand_pair();
    vdstore::program(parts.primary, kPrimary);
    vdstore::program(parts.backup, kPrimary);
    unsigned char *image = qk_vendor_data_init();
    ASSERT_NE(image, nullptr);
    vdtest::clear_ops();
    vdtest::clear_log();
    EXPECT_EQ(vendor_data_check_content(), 0);
    EXPECT_EQ(gVDPart, image);
    EXPECT_TRUE(vdtest::ops().empty());
    EXPECT_TRUE(vdtest::log_lines().empty()) << logged();
}

TEST(CheckContent, LostMarkerStartsAgainFromFlash)
{
    const Partitions parts = vdstore::add_nand_pair();
    vdstore::program(parts.primary, kPrimary);
    vdstore::program(parts.backup, kPrimary);
    ASSERT_NE(qk_vendor_data_init(), nullptr);
    gVDPart[VD_MARKER_OFFSET] = 'v';
    gVDPart[0] = 'X';

    vdtest::clear_ops();
    vdtest::clear_log();
    EXPECT_EQ(vendor_data_check_content(), 0);
    EXPECT_EQ(vdtest::count_log(vdtest::kError, "Error: chk = 0x7644207f "), 1u) << logged();
    EXPECT_EQ(vdstore::ops_of(parts.primary, Op::read).size(), 1u);
    ASSERT_NE(gVDPart, nullptr);
    EXPECT_EQ(vdstore::image_at(gVDPart), kPrimary);

    // when flash has no valid copy either, nothing is current
    gVDPart[VD_MARKER_OFFSET] = 'v';
    parts.primary.erase_all();
    parts.backup.erase_all();
    EXPECT_EQ(vendor_data_check_content(), -1);
    EXPECT_EQ(gVDPart, nullptr);
}

TEST(CheckContent, UnloadedStoreStarts)
{
    const Partitions parts = vdstore::add_nand_pair();
    EXPECT_EQ(vendor_data_check_content(), -1);
    vdstore::program(parts.primary, kPrimary);
    EXPECT_EQ(vendor_data_check_content(), 0);
    ASSERT_NE(gVDPart, nullptr);
    EXPECT_EQ(vdstore::image_at(gVDPart), kPrimary);
}

// ---------------------------------------------------------------- two processes

// Each load holds the store lock over its search and read, so on each device
// the operations of one process's load are never split by another's. The
// copies sit behind bad blocks to make every load a longer sequence.
TEST(StartUpNand, ProcessesStartingTogetherLoadOneAfterTheOther)
{
    constexpr uint32_t kBadBlocks = 4;
    const Partitions parts = vdstore::add_nand_pair();
    for (const vdtest::Device &device : {parts.primary, parts.backup}) {
        for (uint32_t block = 0; block < kBadBlocks; ++block)
            device.mark_bad(block);
        vdstore::program(device, kPrimary, kBadBlocks);
    }

    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<int> children;
    for (int i = 0; i < 2; ++i) {
        children.push_back(vdtest::start_child([&] {
            close(gate[1]);
            char byte;
            (void)!read(gate[0], &byte, 1); // returns when the parent closes the gate
            const unsigned char *image = qk_vendor_data_init();
            return image != nullptr && vdstore::image_at(image) == kPrimary ? 0 : 1;
        }));
    }
    close(gate[0]);
    vdtest::clear_ops();
    close(gate[1]);
    for (int pid : children) {
        const vdtest::ChildResult result = vdtest::wait_child(pid);
        EXPECT_TRUE(result.ok()) << result.describe();
    }

    for (const vdtest::Device &device : {parts.primary, parts.backup}) {
        SCOPED_TRACE(device.id);
        const auto ops = device.ops();
        // per load: a query for each bad block and the first good one, then the
        // read between two looks at the ECC statistics
        constexpr std::size_t kPerLoad = kBadBlocks + 4;
        ASSERT_EQ(ops.size(), 2 * kPerLoad);
        for (std::size_t load = 0; load < 2; ++load) {
            for (std::size_t i = 0; i < kPerLoad; ++i)
                EXPECT_EQ(ops[load * kPerLoad + i].pid, ops[load * kPerLoad].pid) << "operation " << load * kPerLoad + i;
            EXPECT_EQ(ops[load * kPerLoad + kPerLoad - 2].op, Op::read);
        }
        EXPECT_NE(ops[0].pid, ops[kPerLoad].pid);
    }
}

// ---------------------------------------------------------------- start-up and the store lock

constexpr const char kLockFile[] = "/tmp/qk_vendordata_lock";

// Memory shared with forked children, zeroed.
template <typename T>
T *shared_memory()
{
    void *memory = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(memory, MAP_FAILED);
    return new (memory) T{};
}

// One request on the store's record lock, as another process makes it.
bool record_lock(int fd, short type, int command)
{
    struct flock request {};
    request.l_type = type;
    request.l_whence = SEEK_SET;
    return fcntl(fd, command, &request) == 0;
}

bool held_by_another(int fd)
{
    struct flock request {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    return fcntl(fd, F_GETLK, &request) == 0 && request.l_type != F_UNLCK;
}

bool wait_until(const std::function<bool()> &done, int timeout_ms = 5000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end)
        if (done())
            return true;
    return false;
}

// Another process that takes the store lock whenever it is free, as a commit
// of another client would. While it holds the lock it reads the start of the
// backup partition, which puts its pid in the operation log, and it counts
// any change of the chunk, which no one may make without the lock.
struct Prober {
    std::atomic<int> holds;
    std::atomic<int> chunk_changes;
    std::atomic<bool> stop;
};

int start_prober(Prober *shared, const vdtest::Device &device)
{
    return vdtest::start_child([shared, path = device.path()] {
        const int lock = open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        const int dev = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (lock < 0 || dev < 0)
            return 1;
        std::vector<char> page(VD_IMAGE_SIZE);
        while (!shared->stop) {
            if (!record_lock(lock, F_WRLCK, F_SETLK))
                continue;
            const Image before = vdstore::chunk_content();
            if (pread(dev, page.data(), page.size(), 0) != static_cast<ssize_t>(page.size()))
                return 2;
            usleep(20000);
            if (vdstore::chunk_content() != before)
                shared->chunk_changes.fetch_add(1);
            record_lock(lock, F_UNLCK, F_SETLK);
            shared->holds.fetch_add(1);
            // room for a waiter: then the next grab comes the moment it lets go
            wait_until([lock] { return held_by_another(lock); }, 10);
        }
        return 0;
    });
}

// The operation log's positions of this process's first and last operation
// on the two partitions.
std::pair<std::size_t, std::size_t> own_span(const std::vector<vdtest::OpRecord> &ops, const Partitions &parts)
{
    std::pair<std::size_t, std::size_t> span{ops.size(), 0};
    for (std::size_t i = 0; i < ops.size(); ++i) {
        if (ops[i].pid != getpid() || (ops[i].device != parts.primary.id && ops[i].device != parts.backup.id))
            continue;
        span.first = std::min(span.first, i);
        span.second = i;
    }
    return span;
}

// A fresh process's start-up obtains the primary's image.
VDTEST_ENTRY(finds_primary)
{
    const unsigned char *found = qk_vendor_data_init();
    return found != nullptr && vdstore::image_at(found) == kPrimary ? 0 : 1;
}

// The start-up's loads, its repair and its chunk reset lie inside one hold of
// the store lock: a process that takes the lock whenever it is free gets it
// before or after, never in between.
TEST(StartUpNand, LoadsRepairAndChunkResetShareOneHoldOfTheLock)
{
    const Partitions parts = vdstore::add_nand_pair();
    vdstore::program(parts.primary, kPrimary);
    vdstore::configure_chunk(Image(VD_IMAGE_SIZE, 0));
    Prober *shared = shared_memory<Prober>();
    const int prober = start_prober(shared, parts.backup);
    ASSERT_TRUE(wait_until([&] { return shared->holds.load() > 0; }));

    vdtest::clear_ops();
    const unsigned char *image = qk_vendor_data_init();
    const int holds = shared->holds.load();
    EXPECT_TRUE(wait_until([&] { return shared->holds.load() > holds; })) << "the prober stopped";
    shared->stop = true;
    const vdtest::ChildResult result = vdtest::wait_child(prober);
    ASSERT_TRUE(result.ok()) << result.describe();

    ASSERT_NE(image, nullptr) << logged();
    const auto ops = vdtest::ops();
    const auto [first, last] = own_span(ops, parts);
    ASSERT_LT(first, last);
    for (std::size_t i = first; i <= last; ++i)
        EXPECT_EQ(ops[i].pid, getpid()) << "operation " << i << " of another process inside the start-up";
    EXPECT_EQ(shared->chunk_changes.load(), 0) << "the chunk changed while another process held the lock";

    const vdtest::ChildResult fresh = vdtest::run_entry("finds_primary");
    EXPECT_TRUE(fresh.ok()) << fresh.describe();
    EXPECT_EQ(vdstore::chunk_content(), kPrimary);
    EXPECT_EQ(vdstore::copy_on(parts.backup), kPrimary);
}

constexpr unsigned kFirstWritePos = 300;
constexpr unsigned kFirstWriteLen = 8;

// args: the value a fresh process must find in the field a first write wrote,
// and optionally a position and value that another process wrote.
VDTEST_ENTRY(finds_first_write)
{
    int value = 0;
    if (qk_vendor_data_read_int(kFirstWritePos, kFirstWriteLen, &value) != 0 || value != std::stoi(args[0]))
        return 1;
    if (args.size() == 3 &&
        (qk_vendor_data_read_int(std::stoul(args[1]), kFirstWriteLen, &value) != 0 || value != std::stoi(args[2])))
        return 2;
    return 0;
}

// A process whose first call is a write starts the store inside the hold
// its commit runs in and keeps its start-up's look: a process that takes the
// lock whenever it is free gets it before or after the write, never between
// its start-up and its commit, and each copy is read twice, by the look and
// by the commit's read-back.
TEST(StartUpNand, FirstWriteStartsAndCommitsInOneHoldWithOneLook)
{
    const Partitions parts = vdstore::nand_pair_holding(kPrimary);
    Prober *shared = shared_memory<Prober>();
    const int prober = start_prober(shared, parts.backup);
    ASSERT_TRUE(wait_until([&] { return shared->holds.load() > 0; }));

    vdtest::clear_ops();
    const int written = qk_vendor_data_write_int(4321, kFirstWritePos, kFirstWriteLen);
    const int holds = shared->holds.load();
    EXPECT_TRUE(wait_until([&] { return shared->holds.load() > holds; })) << "the prober stopped";
    shared->stop = true;
    const vdtest::ChildResult result = vdtest::wait_child(prober);
    ASSERT_TRUE(result.ok()) << result.describe();
    ASSERT_EQ(written, 0) << logged();

    const auto ops = vdtest::ops();
    const auto [first, last] = own_span(ops, parts);
    ASSERT_LT(first, last);
    for (std::size_t i = first; i <= last; ++i)
        EXPECT_EQ(ops[i].pid, getpid()) << "operation " << i << " of another process inside the write";
    for (const vdtest::Device &device : {parts.primary, parts.backup}) {
        const auto reads = vdstore::ops_of(device, Op::read);
        EXPECT_EQ(std::count_if(reads.begin(), reads.end(), [](const auto &op) { return op.pid == getpid(); }), 2)
            << device.id;
    }
    const vdtest::ChildResult fresh = vdtest::run_entry("finds_first_write", {"4321"});
    EXPECT_TRUE(fresh.ok()) << fresh.describe();
}

// A first write that waits for the lock while another process commits
// starts the store from what that commit left: it keeps the other write.
TEST(StartUpNand, FirstWriteKeepsTheWriteCommittedWhileItWaited)
{
    const Partitions parts = vdstore::nand_pair_holding(kPrimary);
    struct Gate {
        std::atomic<bool> held, commit;
    } *gate = shared_memory<Gate>();
    const int other = vdtest::start_child([gate] {
        int lock_fd = -1;
        if (qk_vendor_data_init() == nullptr || vendor_data_get_lock(&lock_fd) != 0)
            return 1;
        gate->held = true;
        wait_until([gate] { return gate->commit.load(); });
        const int written = qk_vendor_data_write_int(777, 400, kFirstWriteLen);
        vendor_data_release_lock(&lock_fd);
        return written == 0 ? 0 : 2;
    });
    ASSERT_TRUE(wait_until([&] { return gate->held.load(); }));

    const int first_writer = vdtest::start_child(
        [] { return qk_vendor_data_write_int(4321, kFirstWritePos, kFirstWriteLen) == 0 ? 0 : 1; });
    EXPECT_TRUE(vdtest::wait_in_lock_request(first_writer));
    gate->commit = true;
    for (const int pid : {other, first_writer}) {
        const vdtest::ChildResult result = vdtest::wait_child(pid);
        EXPECT_TRUE(result.ok()) << result.describe();
    }
    const vdtest::ChildResult fresh = vdtest::run_entry("finds_first_write", {"4321", "400", "777"});
    EXPECT_TRUE(fresh.ok()) << fresh.describe();
}

std::atomic<int> *gStartUpSignals;

void count_start_up_signal(int) { gStartUpSignals->fetch_add(1); }

// A signal that interrupts the start-up's wait for the lock is no failed
// load: the start-up waits on and keeps the primary, instead of taking the
// backup's older image and writing it over the primary.
TEST(StartUpNand, InterruptedLockWaitKeepsThePrimary)
{
    const Partitions parts = vdstore::add_nand_pair();
    vdstore::program(parts.primary, kPrimary);
    vdstore::program(parts.backup, kBackup);
    gStartUpSignals = shared_memory<std::atomic<int>>();

    struct Holder {
        std::atomic<bool> held, leave;
    } *holding = shared_memory<Holder>();
    const int holder = vdtest::start_child([holding] {
        const int lock = open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock < 0 || !record_lock(lock, F_WRLCK, F_SETLKW))
            return 1;
        holding->held = true;
        wait_until([holding] { return holding->leave.load(); });
        return 0;
    });
    ASSERT_TRUE(wait_until([&] { return holding->held.load(); }));

    const int start_up = vdtest::start_child([] {
        struct sigaction action {};
        action.sa_handler = count_start_up_signal; // no SA_RESTART: the wait ends with EINTR
        sigaction(SIGUSR1, &action, nullptr);
        return qk_vendor_data_init() != nullptr ? 0 : 1;
    });
    ASSERT_TRUE(vdtest::wait_in_lock_request(start_up));
    kill(start_up, SIGUSR1);
    EXPECT_TRUE(wait_until([&] { return gStartUpSignals->load() == 1; }));
    EXPECT_TRUE(vdtest::wait_in_lock_request(start_up));
    holding->leave = true;
    const vdtest::ChildResult holder_result = vdtest::wait_child(holder);
    const vdtest::ChildResult result = vdtest::wait_child(start_up);
    EXPECT_TRUE(holder_result.ok()) << holder_result.describe();
    EXPECT_TRUE(result.ok()) << result.describe();

    EXPECT_EQ(vdstore::copy_on(parts.primary), kPrimary);
    EXPECT_EQ(vdstore::copy_on(parts.backup), kPrimary);
    const vdtest::ChildResult fresh = vdtest::run_entry("finds_primary");
    EXPECT_TRUE(fresh.ok()) << fresh.describe();
}

} // namespace
