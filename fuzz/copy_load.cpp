// A copy loaded from flash: a start-up on two NAND partitions whose geometry
// and copies come from the input, the repair it attempts, and a second
// start-up on what the first left behind.
//
// Input (cut at 0x1e): the primary's size, erasesize and writesize
// attributes, the backup's size attribute, a byte each choosing what the
// primary's and the backup's device files are, then the two devices' bytes.
#include "fuzz_world.h"
#include "vendordata_private.h"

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

// The devices here are plain files, which answer no MEMERASE, and a NAND
// write programs nothing after a failed erase: whatever the start-up repairs,
// both files stay as they were.
void check_devices(const std::optional<Bytes> (&before)[2])
{
    const std::optional<Bytes> after[2] = {fuzzworld::read_file(fuzzworld::kPrimaryDevice),
                                           fuzzworld::read_file(fuzzworld::kBackupDevice)};
    for (int copy = 0; copy < 2; ++copy)
        check(after[copy] == before[copy], "a device that takes no erase is left as it was");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    const fuzzworld::NandPair pair = fuzzworld::nand_pair(fuzzworld::pieces(data, size, 7));
    fuzzworld::make_nand_pair(pair);
    const std::optional<Bytes> before[2] = {fuzzworld::read_file(fuzzworld::kPrimaryDevice),
                                            fuzzworld::read_file(fuzzworld::kBackupDevice)};
    const fuzzworld::Geometry geometry = fuzzworld::nand_geometry();
    const std::optional<Bytes> image = fuzzworld::expected_image(geometry, before[0], before[1]);

    check(image_is(qk_vendor_data_init(), image), "the start-up takes the primary, else the backup, else nothing");
    check_devices(before);

    // the next start-up finds the same record
    qk_vendor_data_release();
    check(image_is(qk_vendor_data_init(), image), "a second start-up finds the same image");

    qk_vendor_data_release();
    fuzzworld::remove_nand_pair();
    return 0;
}
