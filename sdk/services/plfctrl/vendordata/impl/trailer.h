// The copy format: the 2048-byte image, then a trailer that older readers
// never look at. Pure functions over bytes, the same on every processor.
//
//   copy byte  size  field
//   0          2048  the image (marker at 124..127)
//   2048       4     magic "VDCK" (0x56 0x44 0x43 0x4B)
//   2052       2     format version, big-endian: 1
//   2054       2     trailer size in bytes, big-endian: 24
//   2056       4     CRC-32 of image bytes 0..2047, big-endian
//   2060       8     sequence number, big-endian: raised by every commit
//   2068       4     CRC-32 of trailer bytes 0..19 (copy bytes 2048..2067), big-endian
//
// CRC-32 is zlib's crc32(): the reflected polynomial 0xEDB88320, initial and
// final value all ones.
#pragma once

#include "tool_shared.h"
#include "vendordata.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vd::trailer {

inline constexpr std::size_t kSize = 24;
inline constexpr std::size_t kCopySize = VD_IMAGE_SIZE + kSize;
inline constexpr uint16_t kVersion = 1;

struct Trailer {
    uint32_t image_crc;
    uint64_t sequence;
};

VD_TOOL_SHARED uint32_t image_crc(const unsigned char *image);

// Writes the kSize bytes of the trailer for `image` with `sequence`.
VD_TOOL_SHARED void encode(const unsigned char *image, uint64_t sequence, unsigned char *out);

// The trailer in these kSize bytes, or nothing when they hold none of this
// version (another magic, version or size, or its own check fails).
std::optional<Trailer> decode(const unsigned char *bytes);

// What a copy of kCopySize bytes is worth to a reader.
enum class Verdict {
    verified,   // marker, a trailer, and its CRC matches the image
    mismatched, // marker and a trailer whose CRC does not match the image
    unchecked,  // marker, no trailer (older writer, factory, or a torn trailer)
    invalid,    // no marker
};

struct Assessment {
    Verdict verdict;
    uint64_t sequence; // 0 unless verified
};

// Decides on the marker and the trailer alone; logs nothing.
VD_TOOL_SHARED Assessment assess(const unsigned char *copy);

} // namespace vd::trailer
