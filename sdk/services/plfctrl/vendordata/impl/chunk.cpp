// Reserved-memory mirror: the chunk that holds the image in reserved physical
// memory for every process, and a diagnostic dump of a fixed physical area.
#include "log.h"
#include "owned.h"
#include "vendordata_private.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Where a physical address lies relative to the page that mmap must start at.
struct PageWindow {
    off_t page_base;
    std::size_t page_offset;
};

PageWindow page_window(std::uint64_t address)
{
    const auto pagesize = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const std::uint64_t page_base = address / pagesize * pagesize;
    return {static_cast<off_t>(page_base), static_cast<std::size_t>(address - page_base)};
}

vd::unique_fd open_kernel_mem()
{
    // O_CLOEXEC: a client's children must not inherit access to physical memory
    vd::unique_fd mem = vd::open_descriptor(vd::kKernelMem, O_RDWR);
    if (!mem.valid())
        VD_LOGE("%s [%s %d] Error: open KERNEL_MEM_PATH failed");
    return mem;
}

// Maps page_offset + length bytes from the window's page; MAP_FAILED on failure.
void *map_physical(int mem, PageWindow window, std::size_t length)
{
    return mmap(nullptr, window.page_offset + length, PROT_READ | PROT_WRITE, MAP_SHARED, mem, window.page_base);
}

} // namespace

// ---------------------------------------------------------------------------
// The chunk
// ---------------------------------------------------------------------------

namespace vd {

constinit ChunkMapping gChunkMapping{nullptr, 0, -1};

int unmap_chunk()
{
    if (gChunkMapping.start == nullptr)
        return 0;
    const int result = munmap(gChunkMapping.start, gChunkMapping.length);
    gChunkMapping = {nullptr, 0, -1};
    return result;
}

bool on_chunk() { return gChunkMapping.start != nullptr; }

int close_chunk()
{
    const int mem = gChunkMapping.fd;
    const int result = unmap_chunk();
    close(mem);
    gVDInfo.chunk_fd = -1;
    return result;
}

} // namespace vd

namespace {

constexpr char kAddressKey[] = "res_vd_addr=";
constexpr std::size_t kMaxBoundedValue = 10; // "0x" and eight digits

// Addresses are unsigned 32-bit: boards keep memory above 0x80000000, so such
// an address is taken as written; a sign or more than 32 bits is refused.
bool convert_address(const char *value, std::uint32_t *address)
{
    while (std::isspace(static_cast<unsigned char>(*value)))
        ++value;
    if (*value == '+' || *value == '-')
        return false;
    errno = 0;
    const unsigned long long converted = std::strtoull(value, nullptr, 16);
    if (errno == ERANGE || converted > UINT32_MAX)
        return false;
    *address = static_cast<std::uint32_t>(converted);
    return true;
}

// The image inside the chunk mapping, or NULL when none is mapped.
unsigned char *mapped_chunk()
{
    const vd::ChunkMapping &mapping = vd::gChunkMapping;
    auto *start = static_cast<unsigned char *>(mapping.start);
    return start == nullptr ? nullptr : start + mapping.length - VD_IMAGE_SIZE;
}

// The msync range for the image at chunk: the whole mapping when it is ours,
// which starts at a page boundary as msync demands.
vd::ChunkMapping sync_range(unsigned char *chunk)
{
    if (chunk == mapped_chunk())
        return vd::gChunkMapping;
    return {chunk, VD_IMAGE_SIZE, -1};
}

} // namespace

extern "C" int vendor_data_parse_offset(void)
{
    char line[2048] = {};
    vd::text_file cmdline(vd::kCmdline);
    if (!cmdline.valid()) {
        VD_LOGE("%s [%s %d] can not read cmdline: %s ", vd::kCmdline);
        return 0;
    }

    std::uint32_t address = 0;
    char *key = nullptr;
    bool cut = false;
    if (const std::size_t length = cmdline.line(line, sizeof line); length != 0) {
        key = std::strstr(line, kAddressKey);
        cut = length == sizeof line - 1 && line[length - 1] != '\n' && cmdline.next() != EOF;
    }
    if (key != nullptr) {
        char *value = key + sizeof kAddressKey - 1;
        value[std::strcspn(value, "\n")] = '\0';
        char *space = std::strchr(value, ' ');
        if (space != nullptr)
            *space = '\0';
        // a value that runs to the end of a line longer than the buffer is
        // only its start: taken whole, it names other memory
        const bool whole = space != nullptr || !cut;
        const bool bounded = space == nullptr || std::strlen(value) <= kMaxBoundedValue;
        if (!whole || !bounded || !convert_address(value, &address)) {
            VD_LOGE("%s [%s:%d] Error: offset over bound: %s ", value);
            return 0;
        }
    }
    VD_LOGD("%s [%s %d] 0x%x ", address);
    return static_cast<int>(address);
}

namespace {

// The chunk is valid, or is reset from `source` when there is one.
int check_chunk_from(unsigned char *chunk, const unsigned char *source)
{
    if (chunk == nullptr)
        return -1;
    // memory a boot left holds no image: its reset from flash is the first start-up's
    const int priority = source == nullptr ? VD_LOG_ERROR : VD_LOG_INFO;
    if (vd::check_marker(chunk, priority) == 0)
        return 0;
    VD_LOG_AT(priority, "%s [%s:%d] Error: chunk data failed, reset");
    if (source == nullptr)
        return -1;

    std::memmove(chunk, source, VD_IMAGE_SIZE);
    const vd::ChunkMapping range = sync_range(chunk);
    msync(range.start, range.length, MS_SYNC); // best effort: the shared mapping holds the bytes already
    return 0;
}

} // namespace

extern "C" int vendor_data_check_chunk(unsigned char *chunk)
{
    return check_chunk_from(chunk, gVDPart);
}

namespace {

// Maps the chunk that the command line names; NULL, after the line that
// says why, when there is none or it cannot be mapped.
unsigned char *map_chunk()
{
    if (gVDInfo.offset == 0)
        gVDInfo.offset = static_cast<std::uint32_t>(vendor_data_parse_offset());
    if (gVDInfo.offset == 0) {
        // the command line names no reserved memory: a store of its own
        VD_LOGI("%s [%s %d] Error: can not parse offset from  %s", vd::kCmdline);
        return nullptr;
    }

    const PageWindow window = page_window(gVDInfo.offset);
    vd::unique_fd mem = open_kernel_mem();
    if (!mem.valid()) {
        gVDInfo.chunk_fd = -1;
        return nullptr;
    }
    void *start = map_physical(mem.get(), window, VD_IMAGE_SIZE);
    if (start == MAP_FAILED) {
        VD_LOGE("%s [%s %d] Error: can't map vendordata chunk memory");
        gVDInfo.chunk_fd = -1;
        return nullptr;
    }
    vd::gChunkMapping = {start, window.page_offset + VD_IMAGE_SIZE, mem.release()};
    return static_cast<unsigned char *>(start) + window.page_offset;
}

// The mapped chunk becomes the store's image in place of *part, and this
// process's own image starts as what it holds.
void take_chunk(unsigned char **part, unsigned char *chunk)
{
    std::free(*part);
    *part = chunk;
    gVDInfo.chunk_fd = vd::gChunkMapping.fd;
    std::memcpy(vd::gPrivateImage, chunk, VD_IMAGE_SIZE);
}

// The mapped chunk is given up: unmapped, its descriptor closed.
void give_up_chunk()
{
    if (vd::close_chunk() != 0)
        std::perror("Can't unmap memory");
}

// The store's image is the chunk already: mapping it again and freeing the
// image would free the mapping.
bool is_chunk(const unsigned char *image)
{
    return image != nullptr && image == mapped_chunk();
}

// Flash is the record and the chunk a copy of it that the processes on it
// share: the chunk may be older than flash (a process that cannot map it
// commits to flash alone) or hold bits that decayed over a warm reboot that
// kept its marker. A start-up that loaded an image from flash therefore
// never takes the chunk's bytes over it: it sets the chunk from the image,
// or, when it may not write, takes the chunk only if it holds the image.
// Whether the chunk holds the image now.
bool holds_loaded_image(unsigned char *chunk, const unsigned char *image, bool may_write)
{
    if (std::memcmp(chunk, image, VD_IMAGE_SIZE) == 0)
        return true;
    if (!may_write)
        return false;
    // memory a boot left holds no image: its reset from flash is the first start-up's
    if (vd::check_marker(chunk, VD_LOG_INFO) == 0)
        VD_LOGW("%s [%s %d] Warning: chunk differs from flash, set from flash");
    else
        VD_LOGI("%s [%s:%d] Error: chunk data failed, reset");
    vd::set_chunk(image);
    const vd::ChunkMapping range = sync_range(chunk);
    msync(range.start, range.length, MS_SYNC); // best effort: the shared mapping holds the bytes already
    return true;
}

} // namespace

void vd::set_chunk(const unsigned char *image)
{
    unsigned char *chunk = mapped_chunk();
    for (std::size_t i = 0; i < VD_IMAGE_SIZE; ++i)
        if (chunk[i] != image[i])
            chunk[i] = image[i];
}

extern "C" int vendor_data_init_chunk(unsigned char **part)
{
    if (part == nullptr) {
        VD_LOGE("%s [%s:%d] Error: wrong parameter");
        return -1;
    }
    if (is_chunk(*part))
        return 0;
    unsigned char *chunk = map_chunk();
    if (chunk == nullptr)
        return -1;
    // the start-up's image is not published yet: the reset takes it from *part
    if (check_chunk_from(chunk, *part) == 0) {
        take_chunk(part, chunk);
        return 0;
    }
    VD_LOGE("%s [%s %d] Error: chunk flag is wrong");
    give_up_chunk();
    return -1;
}

int vd::mirror_chunk(unsigned char **part, bool may_write, bool flash_unknown)
{
    if (is_chunk(*part))
        return 0;
    unsigned char *chunk = map_chunk();
    if (chunk == nullptr)
        return -1;
    // a copy that could not be read may hold the write of a process that
    // cannot map the chunk, which the chunk then misses
    if (*part == nullptr && flash_unknown) {
        VD_LOGE("%s [%s %d] Error: a copy could not be read, the chunk is not taken");
        give_up_chunk();
        return -1;
    }
    if (*part != nullptr ? holds_loaded_image(chunk, *part, may_write) : check_chunk_from(chunk, nullptr) == 0) {
        take_chunk(part, chunk);
        return 0;
    }
    if (*part == nullptr)
        VD_LOGE("%s [%s %d] Error: chunk flag is wrong");
    give_up_chunk();
    return -1;
}

// ---------------------------------------------------------------------------
// The dump diagnostic
// ---------------------------------------------------------------------------

namespace {

constexpr std::uint64_t kDumpAddress = 0x9480000;
constexpr std::size_t kDumpLength = 255;

// One debug line per byte, without the usual file, function and line.
void log_bytes(const unsigned char *bytes, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        vd::log_print(VD_LOG_DEBUG, VD_LOG_TAG, "%02x ", static_cast<unsigned int>(bytes[i]));
}

} // namespace

// Only reads the area: it may hold the live image of every process.
extern "C" int dump_chunk(void)
{
    const PageWindow window = page_window(kDumpAddress);
    vd::unique_fd mem = open_kernel_mem();
    if (!mem.valid())
        return -1;
    vd::unique_mapping mapping(map_physical(mem.get(), window, kDumpLength), window.page_offset + kDumpLength);
    if (!mapping.valid()) {
        VD_LOGE("%s [%s %d] Can't map memory");
        return -1;
    }

    const unsigned char *area = mapping.get() + window.page_offset;
    log_bytes(area, kDumpLength);
    log_bytes(area, kDumpLength);

    const std::size_t length = mapping.length();
    msync(mapping.get(), length, MS_SYNC);
    if (munmap(mapping.release(), length) != 0) {
        VD_LOGE("%s [%s %d]Can't unmap memory");
        return -1;
    }
    return 0;
}
