// The copy's trailer as bytes: written and read the same on every processor
// (these fixed bytes are checked under an emulated big-endian processor too),
// and every way a trailer can be wrong is refused.
#include "trailer.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

using vd::trailer::Verdict;
using Bytes = std::vector<unsigned char>;

// A fixed image: a pattern with the marker.
Bytes fixed_image()
{
    Bytes image(VD_IMAGE_SIZE);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<unsigned char>(i * 7 + 3);
    const unsigned char marker[4] = {0x56, 0x44, 0x20, 0x7F};
    std::copy(marker, marker + 4, image.begin() + VD_MARKER_OFFSET);
    return image;
}

constexpr uint64_t kSequence = 0x0102030405060708ULL;
constexpr uint32_t kImageCrc = 0xA8EBF23AU; // CRC-32 of fixed_image(), computed apart from the store

// The trailer of fixed_image() with kSequence, field by field.
constexpr std::array<unsigned char, vd::trailer::kSize> kTrailer = {
    0x56, 0x44, 0x43, 0x4B,                         // magic "VDCK"
    0x00, 0x01,                                     // format version 1
    0x00, 0x18,                                     // trailer size 24
    0xA8, 0xEB, 0xF2, 0x3A,                         // CRC-32 of the image
    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, // sequence number
    0x9A, 0x30, 0x39, 0x53,                         // CRC-32 of the 20 bytes before it
};

Bytes copy_of(const Bytes &image, const std::array<unsigned char, vd::trailer::kSize> &trailer)
{
    Bytes copy(image);
    copy.insert(copy.end(), trailer.begin(), trailer.end());
    return copy;
}

TEST(Trailer, EncodesFixedBytes)
{
    const Bytes image = fixed_image();
    std::array<unsigned char, vd::trailer::kSize> out{};
    vd::trailer::encode(image.data(), kSequence, out.data());
    EXPECT_EQ(out, kTrailer);
    EXPECT_EQ(vd::trailer::image_crc(image.data()), kImageCrc);
}

TEST(Trailer, DecodesFixedBytes)
{
    const std::optional<vd::trailer::Trailer> found = vd::trailer::decode(kTrailer.data());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->image_crc, kImageCrc);
    EXPECT_EQ(found->sequence, kSequence);
}

// Any one byte changed, and the trailers of other formats, are no trailer.
TEST(Trailer, RefusesEveryChangedByte)
{
    for (std::size_t at = 0; at < kTrailer.size(); ++at) {
        auto changed = kTrailer;
        changed[at] ^= 0x01;
        EXPECT_FALSE(vd::trailer::decode(changed.data())) << "byte " << at;
    }
    for (const unsigned char fill : {0x00, 0xFF}) {
        std::array<unsigned char, vd::trailer::kSize> blank;
        blank.fill(fill);
        EXPECT_FALSE(vd::trailer::decode(blank.data())) << int{fill};
    }
}

TEST(Trailer, AssessesCopies)
{
    const Bytes image = fixed_image();
    Bytes other_image = image;
    other_image[1020] ^= 0x40; // a bit that no marker check sees
    Bytes without_marker = image;
    without_marker[VD_MARKER_OFFSET + 3] = 0;
    std::array<unsigned char, vd::trailer::kSize> erased;
    erased.fill(0xFF);

    struct Case {
        const char *name;
        Bytes copy;
        Verdict verdict;
        uint64_t sequence;
    };
    const Case cases[] = {
        {"verified", copy_of(image, kTrailer), Verdict::verified, kSequence},
        {"image changed after its trailer", copy_of(other_image, kTrailer), Verdict::mismatched, 0},
        {"no trailer", copy_of(image, erased), Verdict::unchecked, 0},
        {"no marker", copy_of(without_marker, kTrailer), Verdict::invalid, 0},
    };
    for (const Case &c : cases) {
        const vd::trailer::Assessment found = vd::trailer::assess(c.copy.data());
        EXPECT_EQ(found.verdict, c.verdict) << c.name;
        EXPECT_EQ(found.sequence, c.sequence) << c.name;
    }
}

} // namespace
