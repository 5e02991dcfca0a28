// What the store's fuzz targets share: the world's plain files filled from
// one input (the partition list, the MTD attributes, the command line, and
// device files that are regular files of the world's /dev holding the input's
// bytes). These targets run inside a world (vdworld): they refuse to start
// outside one, since they write /proc, /sys/class and /dev.
#pragma once

#include "fuzz_input.h"
#include "vendordata.h"

#include <cstddef>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzworld {

using Bytes = std::vector<uint8_t>;

void write_file(const std::string &path, std::string_view bytes);
// The whole file, or nothing when it cannot be read as a file.
std::optional<Bytes> read_file(const std::string &path);
// Removes a file or an empty directory; nothing when it is not there.
void remove_path(const std::string &path);

void write_proc_mtd(std::string_view text);
void write_cmdline(std::string_view text);

// /sys/class/mtd/<device>/<attribute> holding text. Only a plain name gets
// attributes (no '/', not "." or ".."); false for any other.
bool write_mtd_attribute(const std::string &device, const char *attribute, std::string_view text);
// Removes what write_mtd_attribute made for the device.
void remove_mtd_attributes(const std::string &device);

// A world device file at path: a regular file holding bytes, a directory
// (opens for reading, every read and write fails) or nothing at all.
enum class DeviceKind { file, directory, missing };
DeviceKind device_kind(uint8_t selector);
void make_device(const std::string &path, DeviceKind kind, std::string_view bytes);
void remove_device(const std::string &path);

// The device and name members are views of the two paths discovery stored.
void check_path_views();

// A sysfs attribute read as the kernel writes it: one unsigned decimal number
// (blanks first); nothing when there is none or it does not fit 32 bits.
std::optional<uint32_t> attribute_number(const std::optional<Bytes> &text);

// Whether the first 2048 bytes exist and carry the marker at 124..127.
bool holds_valid_image(const std::optional<Bytes> &bytes);

// ---------------------------------------------------------------- a NAND pair

// The two partitions as the input gives them. NAND: mtd0 "vendordata" and
// mtd1 "vd_restore" in /proc/mtd, their attributes as texts, and their
// devices: devices of the flash model (device_model.h) of the sizes the
// attributes give, holding the input's bytes, with bad blocks among the
// first 8, which the store reaches in-process (model_route.h). eMMC: a key
// device naming mmcblk0p5 and mmcblk0p6, and those two as regular files.
struct FlashPair {
    bool emmc;
    std::string_view size, erasesize, writesize, backup_size;
    DeviceKind primary_kind, backup_kind;
    uint8_t primary_bad, backup_bad; // bit k: erase block k is bad
    std::string_view primary_bytes, backup_bytes;
};
// The pair from input pieces: four attribute texts, bytes choosing the two
// device kinds, their bad blocks and the flow, then the two devices' bytes.
FlashPair flash_pair(const std::vector<std::string_view> &piece);

// The geometry the store is to take from the attribute files, and the bad
// blocks the driver reports.
struct Geometry {
    uint32_t size, backup_size, erase, page;
    uint8_t bad[2] = {0, 0};
    bool emmc = false; // then the rest does not count: the copies live at offset 0

    const char *device(int copy) const
    {
        if (emmc)
            return copy == 0 ? "/dev/mmcblk0p5" : "/dev/mmcblk0p6";
        return copy == 0 ? "/dev/mtd0" : "/dev/mtd1";
    }

    // sizes that flash has: write units of 1 to 65536 bytes (NOR-type
    // devices write single bytes), and erase blocks of whole units up to 64 MiB
    bool valid() const
    {
        if (emmc)
            return true;
        const bool page_ok = page >= 1 && page <= 65536;
        return (size != 0 || backup_size != 0) && page_ok && erase != 0 && erase % page == 0 &&
               erase <= (64U << 20);
    }
    uint32_t partition_size(int copy) const { return copy == 0 ? size : backup_size; }
    bool bad_block(int copy, uint64_t offset) const
    {
        const uint64_t block = offset / erase;
        return block < 8 && (bad[copy] >> block & 1);
    }
    // where the copy lives: the first block of the partition that is not bad
    std::optional<uint64_t> copy_offset(int copy) const
    {
        if (emmc)
            return 0;
        for (uint64_t offset = 0; erase != 0 && offset < partition_size(copy); offset += erase) {
            if (!bad_block(copy, offset))
                return offset;
        }
        return std::nullopt;
    }
    // what a partition write of the copy (image and 24-byte trailer) programs, and the blocks it erases first
    uint32_t copy_write_size() const { return whole_units(VD_IMAGE_SIZE + 24, emmc ? 512 : page); }
    uint32_t image_erase_size() const { return whole_units(copy_write_size(), erase); }
    static uint32_t whole_units(uint32_t bytes, uint32_t unit) { return (bytes + unit - 1) / unit * unit; }
};

// Fills the world's files for the pair; returns the geometry they give.
Geometry make_flash_pair(const FlashPair &pair);
void remove_flash_pair();
// Both devices' bytes as they are now (a NAND device's up to the last byte
// that is not erased, and at least those the input gave it).
using Devices = std::array<std::optional<Bytes>, 2>;
Devices read_devices(const Geometry &geometry);

// The copy on a device as it is now (the image and its trailer's bytes), when
// the device holds them.
std::optional<Bytes> copy_on(const Geometry &geometry, int copy, const std::optional<Bytes> &device);
// Whether a start-up can take that copy: it is there and carries the marker.
bool copy_loads(const Geometry &geometry, int copy, const std::optional<Bytes> &device);
// The same image, with a trailer judged the same (both verified with one
// sequence, or neither verified for the same reason).
bool same_copy(const Bytes &a, const Bytes &b);
// The copy a start-up loads from the pair as the files hold it, or nothing:
// a copy whose trailer verifies before one without (the higher sequence of
// two verified ones), the primary before the backup.
std::optional<Bytes> expected_image(const Geometry &geometry, const std::optional<Bytes> &primary,
                                    const std::optional<Bytes> &backup);

} // namespace fuzzworld
