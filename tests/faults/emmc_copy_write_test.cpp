// How one eMMC copy is written: its first sector without the marker, the rest
// with the trailer's sector, then the first sector with the marker, each step synced, so that a copy that
// stops anywhere on the way carries the marker only when it is whole.
#include "store_scenario.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <sys/mman.h>

namespace {

using vdstore::Image;

const Image kOld = vdstore::valid_image(0x11);
const Image kNew = vdstore::with_field(vdstore::valid_image(0x22), 600, "new");

class EmmcCopyWrite : public testing::Test {
protected:
    void SetUp() override
    {
        parts_ = vdstore::add_emmc_pair();
        vdstore::program(parts_.primary, kOld);
        vdstore::program(parts_.backup, kOld);
        ASSERT_NE(qk_vendor_data_init(), nullptr);
        vdtest::clear_ops();
    }

    int write_primary(const Image &image)
    {
        return qk_vendor_data_write_partition(const_cast<uint8_t *>(image.data()), VD_IMAGE_SIZE,
                                              &gVDInfo.nand[E_VD_VENDORADATA]);
    }

    std::vector<std::string> writes_and_syncs() const
    {
        std::vector<std::string> seen;
        for (const vdtest::OpRecord &op : parts_.primary.ops())
            if (op.op == vdtest::Op::write || op.op == vdtest::Op::sync)
                seen.push_back(op.op == vdtest::Op::sync ? "sync" + std::string(op.error ? " failed" : "")
                                                         : "write " + std::to_string(op.offset) + "+" +
                                                               std::to_string(op.length));
        return seen;
    }

    vdstore::Partitions parts_;
};

TEST_F(EmmcCopyWrite, MarkerSectorGoesLast)
{
    ASSERT_EQ(write_primary(kNew), 0);
    EXPECT_EQ(writes_and_syncs(), (std::vector<std::string>{"write 0+512", "sync", "write 512+2048", "sync",
                                                            "write 0+512", "sync"}));
    EXPECT_EQ(vdstore::copy_on(parts_.primary), kNew);
}

// The client dies before the second or the third write: the copy holds what
// landed, without the marker, so that a start-up turns to the other copy.
TEST_F(EmmcCopyWrite, CopyStoppedOnTheWayHasNoMarker)
{
    Image without_marker = kNew;
    std::fill(without_marker.begin() + VD_MARKER_OFFSET, without_marker.begin() + VD_MARKER_OFFSET + 4, 0);
    Image first_sector_only = kOld;
    std::copy(without_marker.begin(), without_marker.begin() + 512, first_sector_only.begin());

    for (const auto &[before_write, expected] : {std::pair{2u, first_sector_only}, std::pair{3u, without_marker}}) {
        SCOPED_TRACE(before_write);
        vdstore::program(parts_.primary, kOld);
        vdtest::crash_at(before_write);
        const vdtest::ChildResult child = vdtest::run_in_child([&] { return write_primary(kNew); });
        vdtest::cancel_power_cut();
        EXPECT_TRUE(child.killed_by(SIGKILL)) << child.describe();
        EXPECT_EQ(vdstore::copy_on(parts_.primary), expected);
    }
}

// The marker is cleared in a copy of the store's own: a source the caller
// cannot write to is written all the same, and comes back unchanged.
TEST_F(EmmcCopyWrite, SourceIsOnlyRead)
{
    void *page = mmap(nullptr, VD_IMAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    std::copy(kNew.begin(), kNew.end(), static_cast<uint8_t *>(page));
    ASSERT_EQ(mprotect(page, VD_IMAGE_SIZE, PROT_READ), 0);
    EXPECT_EQ(qk_vendor_data_write_partition(page, VD_IMAGE_SIZE, &gVDInfo.nand[E_VD_VENDORADATA]), 0);
    EXPECT_EQ(vdstore::image_at(static_cast<unsigned char *>(page)), kNew);
    EXPECT_EQ(vdstore::copy_on(parts_.primary), kNew);
    munmap(page, VD_IMAGE_SIZE);
}

// A step that fails ends the write there, with the partition write's line.
TEST_F(EmmcCopyWrite, FailedStepEndsTheWrite)
{
    parts_.primary.fail_next(vdtest::Op::sync, 1, EIO);
    EXPECT_EQ(write_primary(kNew), -1);
    EXPECT_EQ(writes_and_syncs(), (std::vector<std::string>{"write 0+512", "sync failed"}));
    EXPECT_EQ(vdtest::count_log(vdtest::kError, "Error: write error ret = -1, errno = 5, " + parts_.primary.path()),
              1u);
    EXPECT_NE(vendor_data_check(vdstore::copy_on(parts_.primary).data()), 0);
}

} // namespace
