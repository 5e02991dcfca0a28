// The marker check decides whether a copy may be used: bytes 124..127 read
// big-endian, nothing else examined.
#include "store_scenario.h"

#include <gtest/gtest.h>

namespace {

using vdstore::Image;

// One input of the table below, with the return value and the log it must produce.
struct MarkerCase {
    const char *name;
    Image image;
    int result;
    const char *logged; // the error line's text, or nullptr for none
};

// Overwrites bytes in place and never grows the image, so pos plus the number of bytes must stay
// within it.
Image with_bytes(Image image, std::size_t pos, std::vector<uint8_t> bytes)
{
    std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<long>(pos));
    return image;
}

TEST(MarkerCheck, DecidesOnBytes124To127BigEndian)
{
    // The expected text is the value in hex without leading zeros: with the marker one byte late,
    // bytes 124..127 are 00 56 44 20, logged as 0x564420.
    const MarkerCase cases[] = {
        {"erased", Image(VD_IMAGE_SIZE, 0xFF), -1, "Error: chk = 0xffffffff "},
        {"all zero", Image(VD_IMAGE_SIZE, 0x00), -1, "Error: chk = 0x0 "},
        {"reversed marker", with_bytes(Image(VD_IMAGE_SIZE, 0), 124, {0x7F, 0x20, 0x44, 0x56}), -1,
         "Error: chk = 0x7f204456 "},
        {"marker one byte late", with_bytes(Image(VD_IMAGE_SIZE, 0), 125, {0x56, 0x44, 0x20, 0x7F}), -1,
         "Error: chk = 0x564420 "},
        {"all 0xFF but the marker", vdstore::valid_image(0xFF), 0, nullptr},
        {"marker alone", vdstore::valid_image(0x00), 0, nullptr},
    };
    for (const MarkerCase &c : cases) {
        SCOPED_TRACE(c.name);
        vdtest::clear_log();
        // The check runs on a copy, so that c.image stays as the reference for the comparison
        // after it.
        Image image = c.image;
        EXPECT_EQ(vendor_data_check(image.data()), c.result);
        EXPECT_EQ(image, c.image) << "the check changed the image";
        if (c.logged) {
            EXPECT_EQ(vdtest::count_log(vdtest::kError, c.logged), 1u) << vdstore::logged();
        }
        // Counts lines of every level, so an extra warning fails a case too, and an accepted image
        // must log nothing.
        EXPECT_EQ(vdtest::log_lines().size(), c.logged ? 1u : 0u) << vdstore::logged();
    }
}

TEST(MarkerCheck, AnyMarkerByteChangedFails)
{
    for (std::size_t pos = VD_MARKER_OFFSET; pos < VD_MARKER_OFFSET + 4; ++pos) {
        SCOPED_TRACE(pos);
        Image image = vdstore::valid_image();
        // Flipping the lowest bit always gives a different byte, such as 0x7E for 0x7F; the fresh
        // image keeps the other three intact.
        image[pos] ^= 0x01;
        EXPECT_EQ(vendor_data_check(image.data()), -1);
    }
}

TEST(MarkerCheck, NullIsAWarning)
{
    // The result is the same as for a bad marker; only the log tells the two apart.
    EXPECT_EQ(vendor_data_check(nullptr), -1);
    EXPECT_EQ(vdtest::count_log(vdtest::kWarn, "null pointer "), 1u) << vdstore::logged();
}

// A client write that would change the marker is refused: the image and both
// copies keep it, and the next start-up finds the image.
TEST(MarkerCheck, ClientWriteOverTheMarkerIsRefused)
{
    const vdstore::Partitions parts = vdstore::add_nand_pair();
    vdstore::program(parts.primary, vdstore::valid_image());
    vdstore::program(parts.backup, vdstore::valid_image());

    unsigned char x = 'x';
    // Offset 126 holds 0x20 and 'x' is 0x78, so this write would really change the marker.
    ASSERT_EQ(qk_vendor_data_write(&x, VD_MARKER_OFFSET + 2, 1), -1);
    // A null gVDPart would give -1 here, so this also needs an image to be loaded after the
    // refusal.
    EXPECT_EQ(vendor_data_check(gVDPart), 0);
    EXPECT_EQ(vdstore::copy_on(parts.primary), vdstore::valid_image());
    EXPECT_EQ(vdstore::copy_on(parts.backup), vdstore::valid_image());

    qk_vendor_data_release();
    EXPECT_NE(qk_vendor_data_init(), nullptr) << vdstore::logged();
}

} // namespace
