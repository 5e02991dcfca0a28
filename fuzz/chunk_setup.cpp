// The reserved-memory chunk: its setup over any command line and any bytes at
// the address that line names, with or without an image loaded from flash,
// then a second setup given the chunk itself.
//
// Input (cut at 0x1e): the /proc/cmdline text, the bytes at the address (2048
// at most, zeros after), a byte whose bit 0 says that an image was loaded,
// then the loaded image's bytes (its marker is put in).
#include "fuzz_world.h"
#include "vendordata_private.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

using fuzzworld::Bytes;
using fuzzworld::check;

constexpr uint8_t kMarker[] = {0x56, 0x44, 0x20, 0x7f};

Bytes image_of(std::string_view bytes)
{
    Bytes image(VD_IMAGE_SIZE, 0);
    std::copy_n(bytes.begin(), std::min(bytes.size(), image.size()), image.begin());
    return image;
}

bool carries_marker(const Bytes &image) { return std::equal(std::begin(kMarker), std::end(kMarker), image.begin() + VD_MARKER_OFFSET); }

// The world's /dev/mem is a file in which a physical address is an offset.
class PhysicalMemory {
public:
    PhysicalMemory() : fd_(open(vd::kKernelMem, O_RDWR | O_CLOEXEC)) { check(fd_ >= 0, "the world has /dev/mem"); }
    ~PhysicalMemory() { close(fd_); }
    PhysicalMemory(const PhysicalMemory &) = delete;
    PhysicalMemory &operator=(const PhysicalMemory &) = delete;
    Bytes read(uint64_t address) const
    {
        Bytes bytes(VD_IMAGE_SIZE);
        check(pread(fd_, bytes.data(), bytes.size(), static_cast<off_t>(address)) == VD_IMAGE_SIZE, "/dev/mem reads");
        return bytes;
    }
    void write(uint64_t address, const Bytes &bytes) const
    {
        check(pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(address)) == VD_IMAGE_SIZE, "/dev/mem writes");
    }

private:
    int fd_;
};

unsigned char *heap_copy(const Bytes &image)
{
    auto *heap = static_cast<unsigned char *>(std::malloc(VD_IMAGE_SIZE));
    check(heap != nullptr, "memory for the loaded image");
    std::memcpy(heap, image.data(), VD_IMAGE_SIZE);
    return heap;
}

// The store took the chunk: its image is the memory at the address itself
// (a change through it is at the address), and a second setup given it
// changes nothing.
void check_taken(const PhysicalMemory &mem, uint32_t address, unsigned char *&part, const Bytes &expected)
{
    check(std::memcmp(part, expected.data(), VD_IMAGE_SIZE) == 0, "the store's image is what the chunk holds");
    check(mem.read(address) == expected, "the chunk holds what its rule says");
    part[0] ^= 0xff;
    check(mem.read(address)[0] == part[0], "the store's image is the memory at the address named");
    part[0] ^= 0xff;
    unsigned char *const taken = part;
    const int fd = gVDInfo.chunk_fd;
    check(vendor_data_init_chunk(&part) == 0 && part == taken && gVDInfo.chunk_fd == fd,
          "a setup given the chunk itself keeps it");
    check(mem.read(address) == expected, "a setup given the chunk itself changes nothing in it");
    check(vd::unmap_chunk() == 0, "the chunk unmaps");
    close(gVDInfo.chunk_fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    const auto piece = fuzzworld::pieces(data, size, 4);
    fuzzworld::write_cmdline(piece[0]);
    const auto address = static_cast<uint32_t>(vendor_data_parse_offset());
    const PhysicalMemory mem;
    const Bytes in_chunk = image_of(piece[1]);
    if (address != 0)
        mem.write(address, in_chunk);
    const bool loaded = !piece[2].empty() && (static_cast<uint8_t>(piece[2][0]) & 1) != 0;
    Bytes image = image_of(piece[3]);
    std::copy(std::begin(kMarker), std::end(kMarker), image.begin() + VD_MARKER_OFFSET);

    gVDInfo = {};
    gVDInfo.chunk_fd = -1;
    unsigned char *part = loaded ? heap_copy(image) : nullptr;
    unsigned char *const before = part;
    const int result = vendor_data_init_chunk(&part);

    if (address == 0) {
        check(result == -1 && part == before && gVDInfo.chunk_fd == -1, "no address: no chunk");
    } else if (carries_marker(in_chunk)) {
        check(result == 0, "a valid chunk is taken");
        check_taken(mem, address, part, in_chunk);
        part = nullptr;
    } else if (loaded) {
        check(result == 0, "an invalid chunk is reset from the loaded image and taken");
        check_taken(mem, address, part, image);
        part = nullptr;
    } else {
        check(result == -1 && part == nullptr && gVDInfo.chunk_fd == -1, "an invalid chunk without an image is given up");
        check(mem.read(address) == in_chunk, "a chunk given up is left as it was");
    }
    check(vd::gChunkMapping.start == nullptr, "nothing stays mapped");
    std::free(part);
    gVDInfo = {};
    return 0;
}
