// A copy loaded from flash: a start-up on two NAND or eMMC partitions whose
// geometry and copies come from the input, the repair of the copy that failed, and a
// second start-up on what the first left behind.
//
// Input (cut at 0x1e): the primary's size, erasesize and writesize
// attributes, the backup's size attribute, a byte each choosing what the
// primary's and the backup's device files are, a byte each with their bad
// blocks among the first 8 and a byte whose lowest bit picks the eMMC flow
// (the attributes and bad blocks then do not count), then the two devices'
// bytes.
#include "fuzz_world.h"
#include "trailer.h"
#include "vendordata_private.h"

#include <algorithm>
#include <cstring>

namespace {

using fuzzworld::Bytes;
using fuzzworld::check;

bool image_is(const unsigned char *image, const std::optional<Bytes> &expected)
{
    if (!expected)
        return image == nullptr;
    return image != nullptr && std::memcmp(image, expected->data(), VD_IMAGE_SIZE) == 0;
}

// A repaired copy holds, at its block, the loaded image with the trailer of
// its sequence and, up to the page-aligned length, zeros.
bool repaired(const std::optional<Bytes> &device, uint64_t offset, const Bytes &loaded, uint32_t write_size)
{
    if (!device || device->size() < offset + write_size)
        return false;
    Bytes copy(loaded.begin(), loaded.begin() + VD_IMAGE_SIZE);
    copy.resize(write_size, 0);
    vd::trailer::encode(loaded.data(), vd::trailer::assess(loaded.data()).sequence, copy.data() + VD_IMAGE_SIZE);
    return std::equal(copy.begin(), copy.end(), device->begin() + static_cast<std::ptrdiff_t>(offset));
}

// Whether the erase before the copy's write goes through: it must fit the
// partition and meet no bad block.
bool erasable(const fuzzworld::Geometry &geometry, int copy, uint64_t offset)
{
    if (geometry.emmc)
        return true; // rewritten in place
    const uint64_t end = offset + geometry.image_erase_size();
    if (end > geometry.partition_size(copy))
        return false;
    for (uint64_t block = offset; block < end; block += geometry.erase) {
        if (geometry.bad_block(copy, block))
            return false;
    }
    return true;
}

// Where the erase before the copy's write stops at a bad block, as the
// driver stops: the blocks before it are erased.
std::optional<uint64_t> bad_block_met(const fuzzworld::Geometry &geometry, int copy, uint64_t offset)
{
    const uint64_t end = offset + geometry.image_erase_size();
    if (geometry.emmc || end > geometry.partition_size(copy))
        return std::nullopt;
    for (uint64_t block = offset; block < end; block += geometry.erase)
        if (geometry.bad_block(copy, block))
            return block;
    return std::nullopt;
}

// The device's bytes after an erase of [from, to), listed as
// fuzzworld::read_devices lists them: erased bytes past the input's (`kept`)
// are not listed.
Bytes erased(Bytes bytes, uint64_t from, uint64_t to, uint64_t kept)
{
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(from, bytes.size())),
              bytes.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(to, bytes.size())), 0xFF);
    while (bytes.size() > kept && bytes.back() == 0xFF)
        bytes.pop_back();
    return bytes;
}

// A copy that failed to load, or that differs from the copy that loaded, is
// rewritten in its block when its device takes the erase and the write, and
// an erase that meets a bad block leaves the blocks before it erased; every
// other device is left as it was.
void check_devices(const fuzzworld::FlashPair &pair, const fuzzworld::Geometry &geometry,
                   const std::optional<Bytes> &image, const fuzzworld::Devices &before)
{
    const fuzzworld::Devices after = fuzzworld::read_devices(geometry);
    const fuzzworld::DeviceKind kinds[2] = {pair.primary_kind, pair.backup_kind};
    for (int copy = 0; copy < 2; ++copy) {
        // an image means a valid geometry
        const std::optional<uint64_t> offset = geometry.copy_offset(copy);
        const bool rewrites = image && kinds[copy] == fuzzworld::DeviceKind::file && offset &&
                              !(fuzzworld::copy_loads(geometry, copy, before[copy]) &&
                                fuzzworld::same_copy(*fuzzworld::copy_on(geometry, copy, before[copy]), *image));
        const bool repairs = rewrites && erasable(geometry, copy, *offset);
        const std::string_view input = copy == 0 ? pair.primary_bytes : pair.backup_bytes;
        if (repairs)
            check(repaired(after[copy], *offset, *image, geometry.copy_write_size()),
                  "the failed copy is rewritten whole in its block");
        else if (const auto bad = rewrites ? bad_block_met(geometry, copy, *offset) : std::nullopt)
            check(after[copy] == erased(*before[copy], *offset, *bad,
                                        std::min<uint64_t>(input.size(), geometry.partition_size(copy))),
                  "an erase that meets a bad block erases the blocks before it, and the copy is not written");
        else
            check(after[copy] == before[copy], "a copy that loaded, or could not be written, is left alone");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    const fuzzworld::FlashPair pair = fuzzworld::flash_pair(fuzzworld::pieces(data, size, 7));
    const fuzzworld::Geometry geometry = fuzzworld::make_flash_pair(pair);
    const fuzzworld::Devices before = fuzzworld::read_devices(geometry);
    const std::optional<Bytes> image = fuzzworld::expected_image(geometry, before[0], before[1]);

    check(image_is(qk_vendor_data_init(), image), "the start-up takes the primary, else the backup, else nothing");
    check_devices(pair, geometry, image, before);

    // the next start-up finds the same record
    qk_vendor_data_release();
    check(image_is(qk_vendor_data_init(), image), "a second start-up finds the same image");

    qk_vendor_data_release();
    fuzzworld::remove_flash_pair();
    return 0;
}
