// Scenarios of the store's device world shared by the store, lifecycle and
// access tests: images with and without the marker, the two partitions on NAND
// or eMMC, and a reserved-memory chunk.
#pragma once

#include <vdtest/vdtest.h>
#include <vendordata.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <future>
#include <memory>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vdstore {

using Image = std::vector<uint8_t>;

inline constexpr uint8_t kMarker[4] = {0x56, 0x44, 0x20, 0x7F};
// A page-aligned physical address for the chunk.
inline constexpr uint64_t kChunkAddress = 0x9600000;

// 2048 bytes of `fill` with the marker at 124..127.
inline Image valid_image(uint8_t fill = 0)
{
    Image image(VD_IMAGE_SIZE, fill);
    std::memcpy(image.data() + VD_MARKER_OFFSET, kMarker, sizeof kMarker);
    return image;
}

// The image with `bytes` stored at pos, as a client field.
inline Image with_field(Image image, std::size_t pos, std::string_view bytes)
{
    std::memcpy(image.data() + pos, bytes.data(), bytes.size());
    return image;
}

inline Image erased_nand() { return Image(VD_IMAGE_SIZE, 0xFF); }

inline Image image_at(const unsigned char *image) { return Image(image, image + VD_IMAGE_SIZE); }

// The two partitions, primary first.
struct Partitions {
    vdtest::Device primary;
    vdtest::Device backup;
};

// "vendordata" and "vd_restore" as MTD devices, erased.
inline Partitions add_nand_pair(vdtest::NandGeometry geometry = {})
{
    return {vdtest::add_nand("vendordata", geometry), vdtest::add_nand("vd_restore", geometry)};
}

inline constexpr unsigned kEmmcPrimary = 7;
inline constexpr unsigned kEmmcBackup = 8;
inline constexpr uint64_t kEmmcSize = 1u << 20;

// The key device naming /dev/mmcblk0p7 and /dev/mmcblk0p8 (both all 0).
inline Partitions add_emmc_pair()
{
    using namespace std::string_view_literals;
    vdtest::add_emmc_key("\0vendordata_mmcpart=7\0vd_restore_mmcpart=8\0"sv);
    return {vdtest::add_emmc(kEmmcPrimary, kEmmcSize), vdtest::add_emmc(kEmmcBackup, kEmmcSize)};
}

// Factory programming of a copy at the start of erase block `block` (eMMC: 0).
inline void program(const vdtest::Device &device, const Image &image, uint32_t block = 0)
{
    device.write_raw(uint64_t{block} * device.erase_size, image);
}

// Both NAND copies programmed with the same image, as a healthy store holds it.
inline Partitions nand_pair_holding(const Image &image)
{
    Partitions parts = add_nand_pair();
    program(parts.primary, image);
    program(parts.backup, image);
    return parts;
}

// The copy as it lies on the device's backing store.
// The first erase block the device does not report bad: where a start-up looks.
inline uint32_t first_good_block(const vdtest::Device &device)
{
    const std::vector<uint32_t> bad = device.bad_blocks();
    uint32_t block = 0;
    while (std::find(bad.begin(), bad.end(), block) != bad.end())
        ++block;
    return block;
}

inline Image copy_on(const vdtest::Device &device, uint32_t block = 0)
{
    return device.read_raw(uint64_t{block} * device.erase_size, VD_IMAGE_SIZE);
}

// Operations of one kind that reached a device since the log was last cleared.
inline std::vector<vdtest::OpRecord> ops_of(const vdtest::Device &device, vdtest::Op op)
{
    std::vector<vdtest::OpRecord> found;
    for (const vdtest::OpRecord &record : device.ops())
        if (record.op == op)
            found.push_back(record);
    return found;
}

// The bytes a device's writes covered since the log was last cleared, from the
// lowest offset to the highest end ({0, 0} for none); a copy may be written in
// several steps.
struct Span {
    uint64_t begin = 0;
    uint64_t end = 0;
    bool operator==(const Span &) const = default;
};

inline Span written_span(const vdtest::Device &device)
{
    Span span;
    bool any = false;
    for (const vdtest::OpRecord &record : ops_of(device, vdtest::Op::write)) {
        const uint64_t end = record.offset + record.length;
        span.begin = any ? std::min(span.begin, record.offset) : record.offset;
        span.end = any ? std::max(span.end, end) : end;
        any = true;
    }
    return span;
}

// The bytes a whole copy covers: the image and its 24-byte trailer, in whole
// pages (NAND) or 512-byte sectors (eMMC).
inline Span whole_copy(const vdtest::Device &device)
{
    constexpr uint64_t kTrailerSize = 24;
    const uint64_t unit = device.kind == vdtest::Kind::nand ? device.page_size : 512;
    return {0, (VD_IMAGE_SIZE + kTrailerSize + unit - 1) / unit * unit};
}

inline std::ostream &operator<<(std::ostream &out, const Span &span)
{
    return out << "[" << span.begin << ", " << span.end << ")";
}

// Erases and writes of a device since the log was last cleared.
inline std::size_t changes_of(const vdtest::Device &device)
{
    return device.count(vdtest::Op::erase) + device.count(vdtest::Op::write);
}

// Names the chunk on the kernel command line and puts `content` there.
inline void configure_chunk(const Image &content)
{
    vdtest::write_cmdline("console=ttyS0 res_vd_addr=0x9600000 quiet\n");
    vdtest::mem_write(kChunkAddress, content);
}

inline Image chunk_content() { return vdtest::mem_read(kChunkAddress, VD_IMAGE_SIZE); }

// Makes every flash device node read-only (a read-only bind over each),
// which no one can open for writing: the store lock, which writers take on
// the primary's node, is not to be had, while the copies can still be read.
inline bool block_store_lock()
{
    bool any = false;
    for (const std::string prefix : {"mtd", "mmcblk0p"})
        for (int index = 0; index < 100; ++index) {
            const std::string node = "/dev/" + prefix + std::to_string(index);
            if (access(node.c_str(), F_OK) != 0)
                continue;
            if (mount(nullptr, node.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
                return false;
            any = true;
        }
    return any;
}

// Whether another process could take the store's record lock now.
inline bool record_lock_is_free()
{
    return vdtest::run_in_child([] {
               const int fd = open("/tmp/qk_vendordata_lock", O_RDWR | O_CLOEXEC);
               struct flock request {};
               request.l_type = F_WRLCK;
               request.l_whence = SEEK_SET;
               return fd >= 0 && fcntl(fd, F_SETLK, &request) == 0 ? 0 : 1;
           }).ok();
}

// Runs fn on another thread and gives up on it after 10 s: a call that hangs
// fails the test instead of hanging it.
inline bool finishes(const std::function<bool()> &fn)
{
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> answer = done->get_future();
    std::thread([done, fn] { done->set_value(fn()); }).detach();
    return answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready && answer.get();
}

// This process's log so far, for failure messages.
inline std::string logged() { return vdtest::format_log(vdtest::log_lines()); }

} // namespace vdstore
