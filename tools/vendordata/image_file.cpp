/*
 * Builds the bytes of a partition image and finds a copy in such bytes again. A layout has to pass
 * layout_fault before partition_image uses it, since the arithmetic there divides and subtracts
 * without checks of its own. partition_image returns only the staged copy in full; the rest is a
 * fill byte and a total size, which the caller expands.
 */
#include "image_file.h"

#include "trailer.h"

#include <vendordata.h>

#include <algorithm>
#include <cstring>

namespace vdtool {

namespace {

constexpr uint32_t kSector = 512;

// Rounds up to a multiple of `unit`, which must not be 0: 2049 in units of 512 is 2560 / 512 = 5
// units, so 2560.
uint64_t align_up(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

bool all_of(const unsigned char *bytes, std::size_t length, unsigned char value)
{
    return std::all_of(bytes, bytes + length, [value](unsigned char b) { return b == value; });
}

// The image with its trailer, in whole units of `unit`, zeros after.
Bytes staged_copy(const Bytes &image, uint32_t unit)
{
    Bytes copy(align_up(vd::trailer::kCopySize, unit), 0);
    std::copy(image.begin(), image.end(), copy.begin());
    // The image has to be in place first, as encode takes it as input. It must not exceed
    // VD_IMAGE_SIZE, where the trailer begins.
    vd::trailer::encode(copy.data(), 0, copy.data() + VD_IMAGE_SIZE);
    return copy;
}

uint64_t default_size(const ImageLayout &layout)
{
    return layout.emmc ? align_up(vd::trailer::kCopySize, kSector) : layout.erase_block;
}

} // namespace

std::optional<std::string> layout_fault(const ImageLayout &layout)
{
    if (layout.emmc) {
        if (layout.bad_blocks != 0)
            return "eMMC has no bad blocks";
        if (layout.size != 0 && layout.size < default_size(layout))
            return "the partition is smaller than a copy";
        return std::nullopt;
    }
    // Also stops a page of 0, by which the next check divides.
    if (layout.page < kSector || layout.page % kSector != 0)
        return "the page size is not a multiple of 512";
    if (layout.erase_block < align_up(vd::trailer::kCopySize, layout.page) || layout.erase_block % layout.page != 0)
        return "the erase block is not a whole number of pages holding a copy";
    if (layout.size % layout.erase_block != 0)
        return "the partition size is not a whole number of erase blocks";
    if (layout.bad_blocks != 0 && layout.size == 0)
        return "--bad-blocks needs the partition's --size";
    // Keeps the subtraction in partition_image above zero: of four blocks, three may be bad, not
    // four.
    if (layout.size != 0 && layout.size / layout.erase_block <= layout.bad_blocks)
        return "no erase block is left for the copy";
    return std::nullopt;
}

PartitionImage partition_image(const Bytes &image, const ImageLayout &layout)
{
    // Widened before multiplying, so that a large product does not wrap at 32 bits.
    const uint64_t size = layout.size != 0 ? layout.size - uint64_t{layout.bad_blocks} * layout.erase_block
                                           : default_size(layout);
    // after the copy, flash that was never written: erased NAND, zeroed eMMC
    return {staged_copy(image, layout.emmc ? kSector : layout.page), static_cast<unsigned char>(layout.emmc ? 0x00 : 0xFF),
            size};
}

std::optional<FoundCopy> find_copy(const std::string &file)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(file.data());
    for (std::size_t at = 0; at + VD_IMAGE_SIZE <= file.size(); at += VD_IMAGE_SIZE) {
        if (all_of(bytes + at, VD_IMAGE_SIZE, 0xFF) || all_of(bytes + at, VD_IMAGE_SIZE, 0x00))
            continue;
        // A bare 2048-byte image has no trailer to copy, so that part stays zero.
        const std::size_t length = std::min(file.size() - at, vd::trailer::kCopySize);
        FoundCopy found{at, Bytes(vd::trailer::kCopySize, 0)};
        std::memcpy(found.copy.data(), bytes + at, length);
        return found;
    }
    return std::nullopt;
}

bool has_marker(const Bytes &image)
{
    return image.size() >= VD_IMAGE_SIZE && std::memcmp(image.data() + VD_MARKER_OFFSET, kMarker, sizeof kMarker) == 0;
}

} // namespace vdtool
