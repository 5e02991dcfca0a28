// Copies with their trailer on the emulated flash: silent corruption caught
// and repaired, and what holds on flash that an older version or the factory
// wrote. Each case judges from what it put on flash before and from what a
// start-up in a fresh process, and the flash after it, show.
#include "store_scenario.h"
#include "trailer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace {

using vd::trailer::Verdict;
using vdstore::Image;
using vdstore::logged;
using vdstore::Partitions;

enum class Flow { nand, emmc };

void PrintTo(Flow flow, std::ostream *out) { *out << (flow == Flow::nand ? "nand" : "emmc"); }

Partitions add_pair(Flow flow) { return flow == Flow::nand ? vdstore::add_nand_pair() : vdstore::add_emmc_pair(); }

constexpr unsigned kField = 600;

// A factory image: a pattern in every byte but the marker's.
Image factory_image()
{
    Image image = vdstore::valid_image();
    for (std::size_t i = 0; i < VD_MARKER_OFFSET; ++i)
        image[i] = static_cast<uint8_t>(i * 13 + 7);
    for (std::size_t i = VD_MARKER_OFFSET + 4; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i * 13 + 7);
    return image;
}

Image with_value(const char *value)
{
    Image image = vdstore::with_field(factory_image(), kField, std::string(16, '\0'));
    return vdstore::with_field(image, kField, value);
}

// A client in a process of its own writes `value` into the field.
void commit_in_child(const char *value)
{
    const vdtest::ChildResult child = vdtest::run_in_child([value] {
        char text[16] = {};
        std::snprintf(text, sizeof text, "%s", value);
        return qk_vendor_data_write_string(text, kField, sizeof text) == 0 ? 0 : 1;
    });
    ASSERT_TRUE(child.ok()) << child.describe();
}

// Image and trailer as they lie on the device.
Image whole_copy_on(const vdtest::Device &device)
{
    return device.read_raw(0, vd::trailer::kCopySize);
}

vd::trailer::Assessment assessed(const vdtest::Device &device) { return vd::trailer::assess(whole_copy_on(device).data()); }

// Both copies hold `image` with a trailer that verifies, of the same sequence.
void expect_settled(const Partitions &parts, const Image &image, uint64_t sequence)
{
    for (const vdtest::Device &device : {parts.primary, parts.backup}) {
        SCOPED_TRACE(device.id);
        EXPECT_EQ(vdstore::copy_on(device), image) << "what an older reader sees";
        const vd::trailer::Assessment found = assessed(device);
        EXPECT_EQ(found.verdict, Verdict::verified);
        EXPECT_EQ(found.sequence, sequence);
    }
}

Image fixture(const char *name)
{
    std::ifstream in(std::string(VD_FIXTURE_DIR) + "/" + name, std::ios::binary);
    return Image(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class CopyFormat : public testing::TestWithParam<Flow> {
protected:
    void SetUp() override { parts_ = add_pair(GetParam()); }

    // What the factory leaves: both copies, no trailer.
    void program_factory()
    {
        vdstore::program(parts_.primary, factory_image());
        vdstore::program(parts_.backup, factory_image());
    }

    Partitions parts_;
};

// A byte of one copy changes on flash with no error and no ECC count: that
// copy does not load, the other is used, and the bad one is rewritten.
TEST_P(CopyFormat, SilentCorruptionLoadsTheOtherCopyAndRepairs)
{
    for (const bool primary_rots : {true, false}) {
        SCOPED_TRACE(primary_rots ? "primary rots" : "backup rots");
        qk_vendor_data_release();
        program_factory();
        commit_in_child("committed");
        const Image committed = with_value("committed");
        (primary_rots ? parts_.primary : parts_.backup).rot(1000, 0x10); // a client field, not the marker

        vdtest::clear_log();
        unsigned char *image = qk_vendor_data_init();
        ASSERT_NE(image, nullptr) << logged();
        EXPECT_EQ(vdstore::image_at(image), committed);
        const vdtest::Device &rotten = primary_rots ? parts_.primary : parts_.backup;
        EXPECT_EQ(vdtest::count_log(vdtest::kError, "Error: " + rotten.path() + " does not match its checksum"), 1u)
            << logged();
        expect_settled(parts_, committed, 1);
    }
}

// A factory copy loads on its marker and is left as it is; the first commit
// gives both copies a trailer, and their first 2048 bytes stay the image.
TEST_P(CopyFormat, FactoryCopiesGetATrailerAtTheFirstCommit)
{
    program_factory();
    vdtest::clear_ops();
    unsigned char *image = qk_vendor_data_init();
    ASSERT_NE(image, nullptr) << logged();
    EXPECT_EQ(vdstore::image_at(image), factory_image());
    EXPECT_EQ(vdstore::changes_of(parts_.primary) + vdstore::changes_of(parts_.backup), 0u);
    qk_vendor_data_release();

    commit_in_child("first");
    expect_settled(parts_, with_value("first"), 1);
    commit_in_child("second");
    expect_settled(parts_, with_value("second"), 2);
}

// Flash as the last release before the trailer left it after a commit of
// "old-release" over the factory image (built from commit 7b0a21f).
TEST_P(CopyFormat, LastReleaseFlashLoads)
{
    const Image old = fixture(GetParam() == Flow::nand ? "last-release-nand-copy.bin" : "last-release-emmc-copy.bin");
    ASSERT_EQ(old.size(), 4096u);
    for (const vdtest::Device &device : {parts_.primary, parts_.backup})
        device.write_raw(0, old);

    char value[16] = {};
    ASSERT_EQ(qk_vendor_data_read_string(kField, sizeof value, value), 0) << logged();
    EXPECT_STREQ(value, "old-release");
    EXPECT_EQ(vdstore::image_at(gVDPart), with_value("old-release"));
    qk_vendor_data_release();

    commit_in_child("this-release");
    expect_settled(parts_, with_value("this-release"), 1);
}

// An older version commits after this one. Both copies rewritten: neither
// carries a trailer that matches (on eMMC this version's trailer stays after
// the older image), and the record loads on its marker. Only the primary
// rewritten: the backup's trailer still verifies, and the start-up takes it,
// as after a commit of this version that did not reach the backup.
TEST_P(CopyFormat, OlderVersionWritingAfterThisOne)
{
    program_factory();
    commit_in_child("this-release");
    const Image older = with_value("older");

    for (const vdtest::Device &device : {parts_.primary, parts_.backup})
        device.write_raw(0, older); // what an older version writes: the image alone
    if (GetParam() == Flow::nand)   // and on NAND after an erase
        for (const vdtest::Device &device : {parts_.primary, parts_.backup})
            device.write_raw(VD_IMAGE_SIZE, Image(VD_IMAGE_SIZE, 0xFF));
    unsigned char *image = qk_vendor_data_init();
    ASSERT_NE(image, nullptr) << logged();
    EXPECT_EQ(vdstore::image_at(image), older);
    qk_vendor_data_release();

    vdtest::clear_ops();
    commit_in_child("this-release");
    parts_.primary.write_raw(0, older);
    image = qk_vendor_data_init();
    ASSERT_NE(image, nullptr) << logged();
    EXPECT_EQ(vdstore::image_at(image), with_value("this-release"));
    // the commit after the older image counted from it, which had no sequence
    expect_settled(parts_, with_value("this-release"), 1);
}

INSTANTIATE_TEST_SUITE_P(Flows, CopyFormat, testing::Values(Flow::nand, Flow::emmc));

} // namespace
