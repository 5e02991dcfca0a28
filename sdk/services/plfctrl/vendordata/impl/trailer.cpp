// The copy format's trailer: encode, decode and the verdict on a copy.
#include "trailer.h"

#include <cstring>

#include <zlib.h>

namespace vd::trailer {
namespace {

constexpr unsigned char kMagic[4] = {0x56, 0x44, 0x43, 0x4B}; // "VDCK"
// The check field fills the last four bytes, so the CRC never covers itself: 24 - 4 = 20, the same
// place as kCheckAt.
constexpr std::size_t kCheckedBytes = kSize - 4;              // what the trailer's own CRC covers

// Field offsets inside the trailer.
constexpr std::size_t kVersionAt = 4, kSizeAt = 6, kImageCrcAt = 8, kSequenceAt = 12, kCheckAt = 20;

uint32_t crc_of(const unsigned char *bytes, std::size_t length)
{
    // The inner call with Z_NULL only yields zlib's starting value, which the outer call carries
    // over the bytes.
    return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), bytes, static_cast<uInt>(length)));
}

void put_be(unsigned char *out, uint64_t value, std::size_t bytes)
{
    // Highest byte first: value 24 in 2 bytes is shifted by 8, then 0, and stored as 00 18. Bits
    // above the field's width are dropped.
    for (std::size_t i = 0; i < bytes; ++i)
        out[i] = static_cast<unsigned char>(value >> (8 * (bytes - 1 - i)));
}

uint64_t get_be(const unsigned char *in, std::size_t bytes)
{
    uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i)
        value = value << 8 | in[i];
    return value;
}

bool has_marker(const unsigned char *image)
{
    return get_be(image + VD_MARKER_OFFSET, 4) == VD_MARKER;
}

} // namespace

uint32_t image_crc(const unsigned char *image) { return crc_of(image, VD_IMAGE_SIZE); }

void encode(const unsigned char *image, uint64_t sequence, unsigned char *out)
{
    std::memcpy(out, kMagic, sizeof kMagic);
    put_be(out + kVersionAt, kVersion, 2);
    put_be(out + kSizeAt, kSize, 2);
    put_be(out + kImageCrcAt, image_crc(image), 4);
    put_be(out + kSequenceAt, sequence, 8);
    // Has to come last, since it sums the 20 bytes filled in above.
    put_be(out + kCheckAt, crc_of(out, kCheckedBytes), 4);
}

std::optional<Trailer> decode(const unsigned char *bytes)
{
    // Any failed test gives the same empty result, which assess reports as unchecked, not as
    // mismatched.
    if (std::memcmp(bytes, kMagic, sizeof kMagic) != 0 || get_be(bytes + kVersionAt, 2) != kVersion ||
        get_be(bytes + kSizeAt, 2) != kSize || get_be(bytes + kCheckAt, 4) != crc_of(bytes, kCheckedBytes))
        return std::nullopt;
    return Trailer{static_cast<uint32_t>(get_be(bytes + kImageCrcAt, 4)), get_be(bytes + kSequenceAt, 8)};
}

Assessment assess(const unsigned char *copy)
{
    // Tested first, so an intact trailer cannot rescue an image without the marker.
    if (!has_marker(copy))
        return {Verdict::invalid, 0};
    const std::optional<Trailer> found = decode(copy + VD_IMAGE_SIZE);
    if (!found)
        return {Verdict::unchecked, 0};
    // The sequence number is dropped here, so a mismatched copy adds nothing to highest_sequence
    // in the store.
    if (found->image_crc != image_crc(copy))
        return {Verdict::mismatched, 0};
    return {Verdict::verified, found->sequence};
}

} // namespace vd::trailer
