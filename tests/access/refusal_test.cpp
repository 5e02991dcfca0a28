// Exported functions given NULL where they take a pointer: each refuses the
// call, as its other refusals do, instead of crashing the client.
#include "store_scenario.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using vdstore::Image;

const Image kStored = vdstore::with_field(vdstore::valid_image(), 100, "stored description");

struct NullCase {
    const char *name;
    std::function<bool()> refused; // the call's result is its refusal
    bool logs;                     // its refusal has a "wrong parameter" line
};

void PrintTo(const NullCase &c, std::ostream *out) { *out << c.name; }

class NullArgument : public testing::TestWithParam<NullCase> {};

// In a child of a store started on the chunk, so that a crash shows as its
// signal; the image and both copies stay as they were, and the store lock
// stays free.
TEST_P(NullArgument, IsRefusedAndChangesNothing)
{
    const vdstore::Partitions parts = vdstore::nand_pair_holding(kStored);
    vdstore::configure_chunk(kStored);
    ASSERT_NE(qk_vendor_data_init(), nullptr) << vdstore::logged();
    ASSERT_GE(gVDInfo.chunk_fd, 0) << vdstore::logged();
    const NullCase &c = GetParam();
    const vdtest::ChildResult result = vdtest::run_in_child([&c] {
        vdtest::clear_log();
        if (!c.refused())
            return 10;
        if (vdstore::image_at(gVDPart) != kStored)
            return 11;
        int fd = -1;
        if (vendor_data_get_lock(&fd) != 0)
            return 12;
        vendor_data_release_lock(&fd);
        return 0;
    });
    EXPECT_TRUE(result.ok()) << result.describe();
    if (c.logs) {
        EXPECT_EQ(vdtest::count_log(result.logs, vdtest::kError, "Error: wrong parameter"), 1u)
            << vdtest::format_log(result.logs);
    }
    EXPECT_EQ(vdstore::copy_on(parts.primary), kStored);
    EXPECT_EQ(vdstore::copy_on(parts.backup), kStored);
}

INSTANTIATE_TEST_SUITE_P(
    Refusal, NullArgument,
    testing::Values(
        NullCase{"get_lock", [] { return vendor_data_get_lock(nullptr) == -1; }, true},
        NullCase{"release_lock", [] { return vendor_data_release_lock(nullptr) == -1; }, true},
        NullCase{"init_chunk", [] { return vendor_data_init_chunk(nullptr) == -1; }, true},
        NullCase{"check_chunk", [] { return vendor_data_check_chunk(nullptr) == -1; }, false},
        NullCase{"check", [] { return vendor_data_check(nullptr) == -1; }, false},
        NullCase{"load", [] { return vendor_data_load(nullptr, nullptr, nullptr) == -1; }, true},
        NullCase{"find_good_block", [] { return vendor_data_find_good_block(-1, nullptr) == -1; }, false},
        NullCase{"read_partition",
                 [] { return qk_vendor_data_read_partition(nullptr, VD_IMAGE_SIZE, &gVDInfo.nand[0]) == -1; }, true},
        NullCase{"write_partition",
                 [] { return qk_vendor_data_write_partition(nullptr, VD_IMAGE_SIZE, &gVDInfo.nand[0]) == -1; }, true},
        NullCase{"read_partition_nand",
                 [] {
                     unsigned char buffer[VD_IMAGE_SIZE];
                     return qk_vendor_data_read_partition(buffer, sizeof buffer, nullptr) == -1;
                 },
                 true},
        NullCase{"read", [] { return qk_vendor_data_read(nullptr, 100, 4) == -1; }, false},
        NullCase{"write", [] { return qk_vendor_data_write(nullptr, 100, 4) == -1; }, false},
        NullCase{"read_bool", [] { return qk_vendor_data_read_bool(100, nullptr) == -1; }, false},
        NullCase{"read_int", [] { return qk_vendor_data_read_int(100, 4, nullptr) == -1; }, false},
        NullCase{"read_string", [] { return qk_vendor_data_read_string(100, 4, nullptr) == -1; }, false},
        NullCase{"write_string", [] { return qk_vendor_data_write_string(nullptr, 100, 4) == -1; }, false}),
    [](const testing::TestParamInfo<NullCase> &info) { return std::string(info.param.name); });

} // namespace
