// The copy format's trailer: the verdict on arbitrary copy bytes, and what a
// freshly encoded trailer stands up to.
//
// Input: the copy (image then trailer; bytes missing at the end read as
// erased flash, 0xff), then 4 more bytes that pick one bit of the copy to flip.
#include "fuzz_input.h"
#include "trailer.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <zlib.h>

namespace {

using fuzzworld::check;
namespace trailer = vd::trailer;

using Bytes = std::vector<unsigned char>;

uint64_t big_endian(const unsigned char *bytes, std::size_t count)
{
    uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i)
        value = value << 8 | bytes[i];
    return value;
}

uint32_t crc(const unsigned char *bytes, std::size_t count)
{
    return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), bytes, static_cast<uInt>(count)));
}

bool has_marker(const Bytes &copy) { return big_endian(copy.data() + VD_MARKER_OFFSET, 4) == VD_MARKER; }

// The trailer as the byte table of the format describes it.
std::optional<trailer::Trailer> expected_trailer(const unsigned char *bytes)
{
    static constexpr unsigned char kMagic[4] = {'V', 'D', 'C', 'K'};
    if (std::memcmp(bytes, kMagic, 4) != 0 || big_endian(bytes + 4, 2) != 1 || big_endian(bytes + 6, 2) != 24 ||
        big_endian(bytes + 20, 4) != crc(bytes, 20))
        return std::nullopt;
    return trailer::Trailer{static_cast<uint32_t>(big_endian(bytes + 8, 4)), big_endian(bytes + 12, 8)};
}

trailer::Assessment expected_assessment(const Bytes &copy)
{
    if (!has_marker(copy))
        return {trailer::Verdict::invalid, 0};
    const std::optional<trailer::Trailer> found = expected_trailer(copy.data() + VD_IMAGE_SIZE);
    if (!found)
        return {trailer::Verdict::unchecked, 0};
    if (found->image_crc != crc(copy.data(), VD_IMAGE_SIZE))
        return {trailer::Verdict::mismatched, 0};
    return {trailer::Verdict::verified, found->sequence};
}

bool same(const trailer::Assessment &a, const trailer::Assessment &b)
{
    return a.verdict == b.verdict && a.sequence == b.sequence;
}

// The trailer's bytes alone in a buffer of their exact size, so that a read
// past them is caught.
std::optional<trailer::Trailer> decode_alone(const Bytes &copy)
{
    const Bytes bytes(copy.begin() + VD_IMAGE_SIZE, copy.begin() + trailer::kCopySize);
    return trailer::decode(bytes.data());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    Bytes copy(trailer::kCopySize, 0xFF);
    std::copy_n(data, std::min(size, copy.size()), copy.begin());
    check(same(trailer::assess(copy.data()), expected_assessment(copy)), "the verdict is the byte table's");
    const std::optional<trailer::Trailer> decoded = decode_alone(copy);
    const std::optional<trailer::Trailer> expected = expected_trailer(copy.data() + VD_IMAGE_SIZE);
    check(decoded.has_value() == expected.has_value() &&
              (!decoded || (decoded->image_crc == expected->image_crc && decoded->sequence == expected->sequence)),
          "a trailer decodes as the byte table says");

    // the image with a trailer of its own, the input's sequence field as its sequence
    const uint64_t sequence = big_endian(copy.data() + VD_IMAGE_SIZE + 12, 8);
    Bytes written(copy.begin(), copy.begin() + VD_IMAGE_SIZE);
    written.resize(trailer::kCopySize);
    trailer::encode(written.data(), sequence, written.data() + VD_IMAGE_SIZE);
    const std::optional<trailer::Trailer> back = decode_alone(written);
    check(back && back->sequence == sequence && back->image_crc == crc(written.data(), VD_IMAGE_SIZE),
          "an encoded trailer decodes to what was encoded");
    const trailer::Assessment fresh = trailer::assess(written.data());
    check(has_marker(written) ? same(fresh, {trailer::Verdict::verified, sequence})
                              : fresh.verdict == trailer::Verdict::invalid,
          "a copy with its own trailer is verified");

    // one bit flipped anywhere: CRC-32 catches every single-bit change
    if (size < trailer::kCopySize + 4)
        return 0;
    const std::size_t bit = big_endian(data + trailer::kCopySize, 4) % (trailer::kCopySize * 8);
    written[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
    const trailer::Verdict flipped = trailer::assess(written.data()).verdict;
    if (!has_marker(written))
        check(flipped == trailer::Verdict::invalid, "a copy without the marker is invalid");
    else if (bit / 8 < VD_IMAGE_SIZE)
        check(flipped == trailer::Verdict::mismatched, "a flipped image bit fails the image's CRC");
    else
        check(flipped == trailer::Verdict::unchecked, "a flipped trailer bit fails the trailer's own check");
    return 0;
}
