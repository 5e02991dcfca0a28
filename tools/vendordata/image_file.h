// A partition's bytes as a factory programs them, made and read on a host
// without a device: one copy (the image and its trailer) where a start-up
// looks for it, the rest of the partition as flash holds it unwritten.
#pragma once

#include "field_value.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vdtool {

struct ImageLayout {
    bool emmc = false;
    uint32_t page = 2048;             // NAND write page
    uint32_t erase_block = 128u << 10; // NAND erase block
    uint64_t size = 0;                 // the partition; 0: one erase block (NAND), the copy's sectors (eMMC)
    uint32_t bad_blocks = 0;           // NAND: erase blocks the programmer may skip, left off the end
};

// Why the layout cannot hold a copy, or nothing.
std::optional<std::string> layout_fault(const ImageLayout &layout);

// The partition image holding `image`: its copy at byte 0 (NAND: zeros to
// the end of its last page), then `fill`, 0xFF (NAND) or zeros (eMMC), up to
// `size` bytes in all.
struct PartitionImage {
    Bytes copy;
    unsigned char fill;
    uint64_t size;
};
PartitionImage partition_image(const Bytes &image, const ImageLayout &layout);

// The copy found in a partition image or a bare 2048-byte image: the first
// 2048-byte-aligned stretch that is neither erased nor zeroed, as many bytes
// as a copy takes (zeros past the end of the file).
struct FoundCopy {
    uint64_t offset = 0;
    Bytes copy;
};
std::optional<FoundCopy> find_copy(const std::string &file);

// The record's marker at bytes 124..127.
inline constexpr unsigned char kMarker[4] = {0x56, 0x44, 0x20, 0x7F};

// The image carries the marker (judged without the store's log).
bool has_marker(const Bytes &image);

} // namespace vdtool
