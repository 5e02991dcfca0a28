// Retiring erase blocks: marking [from, to) bad on a NAND partition whose
// size, erase block and bad blocks come from the input, then finding the
// copy's place after them as the next commit does.
//
// Input: a byte for the partition's size in erase blocks (1 to 64), a byte
// choosing the erase block (16 KiB << (b % 4)), eight bytes of bad blocks
// (bit k: block k), and a byte each for the first block and the end (in
// blocks; the end may lie past the partition).
#include "fuzz_world.h"
#include "model_route.h"
#include "vendordata_private.h"

#include <mtd/mtd-user.h>
#include <sys/ioctl.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

using fuzzworld::check;

constexpr const char kDevice[] = "/dev/mtd0";

bool bad_now(int fd, uint64_t offset)
{
    loff_t at = static_cast<loff_t>(offset);
    return ioctl(fd, MEMGETBADBLOCK, &at) > 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    if (size < 12)
        return 0;
    const uint32_t blocks = data[0] % 64 + 1;
    const uint32_t erase = 16384u << (data[1] % 4);
    uint64_t bad = 0;
    for (int i = 0; i < 8; ++i)
        bad |= uint64_t{data[2 + i]} << (8 * i);
    if (blocks < 64)
        bad &= (uint64_t{1} << blocks) - 1;
    const uint32_t from = data[10] % 72, to = data[11] % 72;

    // a fresh device of the flash model for every input, reached in-process
    static flashmodel::Flash *flash = nullptr;
    flashmodel::unroute_all();
    delete flash;
    flash = new flashmodel::Flash;
    flashmodel::Device *model = flash->add(kDevice + 5, {flashmodel::Kind::nand, uint64_t{blocks} * erase, erase, 2048});
    check(model != nullptr, "the device is made");
    for (uint32_t block = 0; block < blocks; ++block)
        if (bad >> block & 1)
            model->bad.insert(block);
    fuzzworld::remove_device(kDevice);
    flashmodel::route(kDevice, *flash, *model);
    static char device[] = "/dev/mtd0";
    gVDInfo = {};
    is_emmc = 0;
    gVDInfo.block_size = erase;
    gVDInfo.page_size = 2048;
    gVDInfo.nand[E_VD_VENDORADATA] = {0, blocks * erase, device};

    int result = 0;
    uint32_t located = 0;
    {
        vd::PartitionDevice partition(&gVDInfo.nand[E_VD_VENDORADATA], vd::PartitionDevice::Use::commit);
        result = vd::retire_blocks(partition, from * erase, to * erase);
        located = vd::locate_copy(partition, 0);
    }

    // every block of the range inside the partition is marked, up to the
    // first one past its end, where the driver refuses and the retirement stops
    const bool past_end = from < to && to > blocks;
    check(result == (past_end ? -1 : 0), "the retirement fails only past the partition's end");
    const int fd = open(kDevice, O_RDONLY | O_CLOEXEC);
    check(fd >= 0, "the device opens");
    uint32_t first_good = UINT32_MAX;
    for (uint32_t block = 0; block < blocks; ++block) {
        const bool was_bad = (bad >> block & 1) != 0;
        const bool retired = block >= from && block < to;
        check(bad_now(fd, uint64_t{block} * erase) == (was_bad || retired), "exactly the range is marked bad");
        if (first_good == UINT32_MAX && !(was_bad || retired))
            first_good = block;
    }
    close(fd);
    check(located == (first_good == UINT32_MAX ? vd::kNoGoodBlock : first_good * erase),
          "the copy's place is the first block left good");
    flashmodel::unroute_all();
    gVDInfo = {};
    return 0;
}
