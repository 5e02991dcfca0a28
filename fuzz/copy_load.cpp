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

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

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
// its sequence and, up to the page-aligned length, zeros. A NAND device's
// bytes end at its last one not erased: past that end it holds 0xFF (a
// copy may end in one).
bool repaired(const std::optional<Bytes> &device, uint64_t offset, const Bytes &loaded, uint32_t write_size)
{
    if (!device)
        return false;
    Bytes copy(loaded.begin(), loaded.begin() + VD_IMAGE_SIZE);
    copy.resize(write_size, 0);
    vd::trailer::encode(loaded.data(), vd::trailer::assess(loaded.data()).sequence, copy.data() + VD_IMAGE_SIZE);
    const std::size_t from = std::min<std::size_t>(offset, device->size());
    const std::size_t to = std::min<std::size_t>(offset + write_size, device->size());
    Bytes held(device->begin() + static_cast<std::ptrdiff_t>(from), device->begin() + static_cast<std::ptrdiff_t>(to));
    held.resize(write_size, 0xFF);
    return held == copy;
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

// Where a start-up looks now: the first block the driver calls good, after
// the repair marked those it moved past bad.
std::optional<uint64_t> first_good_now(const fuzzworld::Geometry &geometry, int copy)
{
    const int fd = open(geometry.device(copy), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::optional<uint64_t> found;
    for (uint64_t offset = 0; !found && offset < geometry.partition_size(copy); offset += geometry.erase) {
        loff_t at = static_cast<loff_t>(offset);
        if (ioctl(fd, MEMGETBADBLOCK, &at) <= 0)
            found = offset;
    }
    close(fd);
    return found;
}

// A copy whose block would not take the erase is written as a commit writes
// it: past the blocks that fail, which are then marked bad, whole where the
// search now finds it; or, where no block took it, the search finds the copy
// it found before or one that carries no marker, never another.
void check_moved_repair(const fuzzworld::Geometry &geometry, int copy, uint64_t offset, const Bytes &image,
                        const fuzzworld::Devices &before, const fuzzworld::Devices &after)
{
    const std::optional<uint64_t> now = first_good_now(geometry, copy);
    if (now && *now != offset) {
        check(repaired(after[copy], *now, image, geometry.copy_write_size()),
              "a copy moved past blocks that would not erase is rewritten whole where the search finds it");
        return;
    }
    check(!fuzzworld::copy_loads(geometry, copy, after[copy]) ||
              fuzzworld::copy_on(geometry, copy, after[copy]) == fuzzworld::copy_on(geometry, copy, before[copy]),
          "a copy that could not be rewritten is left as it was or carries no marker");
}

// A copy that failed to load, or that differs from the copy that loaded, is
// rewritten in its block when its device takes the erase and the write, and
// past that block as a commit moves otherwise; every other device is left as
// it was.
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
        if (repairs)
            check(repaired(after[copy], *offset, *image, geometry.copy_write_size()),
                  "the failed copy is rewritten whole in its block");
        else if (rewrites && !geometry.emmc)
            check_moved_repair(geometry, copy, *offset, *image, before, after);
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
