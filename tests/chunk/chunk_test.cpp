// The reserved-memory chunk and the dump diagnostic on the world's /dev/mem,
// a sparse file in which a physical address is a file offset.
#include "vendordata.h"
#include "vendordata_private.h"

#include <vdtest/vdtest.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;

// On a page boundary, so an offset added to it is the image's offset within its page.
constexpr uint32_t kAddress = 0x9480000;

// Lower case without leading zeros. The same text goes into the command line, is looked for in the
// log and names the ChunkAt cases, so its form matters to all three.
std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

// A valid image whose client bytes follow from seed.
Bytes image(uint8_t seed)
{
    Bytes bytes(VD_IMAGE_SIZE);
    // Byte i is seed + 7 * i modulo 256, so image(1) starts 1, 8, 15. Two different seeds below
    // 256 differ in every byte outside the marker, which lets a test tell which image it was
    // given.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 7);
    const uint8_t marker[] = {0x56, 0x44, 0x20, 0x7F};
    std::memcpy(&bytes[VD_MARKER_OFFSET], marker, sizeof marker);
    return bytes;
}

// Changes the last marker byte from 0x7F to 0x7E and nothing else, the smallest damage that the
// check has to notice.
Bytes invalid(Bytes bytes)
{
    bytes[VD_MARKER_OFFSET + 3] = 0x7E;
    return bytes;
}

Bytes bytes_at(const unsigned char *data) { return Bytes(data, data + VD_IMAGE_SIZE); }

std::string logged() { return vdtest::format_log(vdtest::log_lines()); }

// The iterator holds a descriptor of its own while it counts, so the number is good only for
// comparing with another call's.
std::size_t open_descriptors()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// Mappings of /dev/mem that this process holds.
std::size_t mem_mappings()
{
    std::ifstream maps("/proc/self/maps");
    std::size_t count = 0;
    // The path ends a line of maps. The space in front keeps a longer path with the same ending
    // from matching, and ends_with leaves out /dev/mem.aside.
    for (std::string line; std::getline(maps, line);)
        count += line.ends_with(std::string(" ") + vdtest::kMem);
    return count;
}

// A FIFO in place of /dev/mem: it opens read-write but cannot be mapped.
class UnmappableMem {
public:
    // The world's file keeps its contents under the other name; mkfifo fails on a name that
    // exists, so the rename has to come first.
    UnmappableMem()
    {
        EXPECT_EQ(rename(vdtest::kMem, kAside), 0);
        EXPECT_EQ(mkfifo(vdtest::kMem, 0600), 0);
    }
    // Runs on a failed ASSERT too, so later tests find the world's file again.
    ~UnmappableMem()
    {
        unlink(vdtest::kMem);
        rename(kAside, vdtest::kMem);
    }
    // A copy's destructor would unlink the file already put back and find nothing left to rename.
    UnmappableMem(const UnmappableMem &) = delete;
    UnmappableMem &operator=(const UnmappableMem &) = delete;

private:
    static constexpr const char kAside[] = "/dev/mem.aside";
};

// The store's state as start-up leaves it just before the chunk step.
class Chunk : public testing::Test {
protected:
    void SetUp() override
    {
        gVDInfo = {};
        // Zeroing leaves 0, which is a valid descriptor; -1 is what says that no chunk is open.
        gVDInfo.chunk_fd = -1;
        gVDPart = nullptr;
    }

    void TearDown() override
    {
        // The descriptor tells who owns gVDPart. With a chunk adopted it points into the mapping,
        // which must be unmapped and never freed; otherwise it is the heap image, or null where a
        // test loaded none, and free accepts both.
        if (gVDInfo.chunk_fd >= 0) {
            EXPECT_EQ(vd::unmap_chunk(), 0);
            EXPECT_EQ(vd::gChunkMapping.start, nullptr);
            EXPECT_EQ(mem_mappings(), 0u);
            close(gVDInfo.chunk_fd);
        } else {
            std::free(gVDPart);
        }
        gVDPart = nullptr;
    }

    // A heap image as the loader leaves it; the store frees it when it adopts a chunk.
    unsigned char *load_heap_image(const Bytes &bytes)
    {
        // From malloc, to match the free in TearDown. The pointer returned is good for comparing
        // addresses, but dangles once a chunk has been adopted.
        auto *heap = static_cast<unsigned char *>(std::malloc(VD_IMAGE_SIZE));
        std::memcpy(heap, bytes.data(), VD_IMAGE_SIZE);
        gVDPart = heap;
        return heap;
    }

    static void name_address(uint32_t address) { vdtest::write_cmdline("console=ttyS0 res_vd_addr=" + hex(address) + " quiet\n"); }
};

// ---------------------------------------------------------------- the command line

struct CmdlineCase {
    const char *name;
    std::string line;
    uint32_t address;
    const char *refused; // the value in the "offset over bound" line, or nullptr
};

void PrintTo(const CmdlineCase &c, std::ostream *os) { *os << c.name; }

class ParseOffset : public testing::TestWithParam<CmdlineCase> {};

TEST_P(ParseOffset, FindsTheAddress)
{
    const CmdlineCase &c = GetParam();
    vdtest::write_cmdline(c.line);
    vdtest::clear_log();
    // The cast compares all 32 bits as unsigned, which the cases from 0x80000000 upwards need if
    // the result comes back negative.
    EXPECT_EQ(static_cast<uint32_t>(vendor_data_parse_offset()), c.address);
    if (c.refused) {
        // The space after the value matters: without it 0x9f would also be found in a line about
        // 0x9ff00000.
        EXPECT_TRUE(vdtest::find_log(vdtest::kError, std::string("Error: offset over bound: ") + c.refused + " "))
            << logged();
        EXPECT_EQ(vdtest::count_log(vdtest::kDebug, ""), 0u) << logged();
    } else {
        // A successful parse logs its address once, and an absent key counts as one too, with 0x0.
        EXPECT_EQ(vdtest::count_log(vdtest::kDebug, "] " + hex(c.address) + " "), 1u) << logged();
        EXPECT_EQ(vdtest::count_log(vdtest::kError, ""), 0u) << logged();
    }
}

// Puts the key near the end of the 2047 bytes read. After 2000 bytes the whole option still fits,
// ending at byte 2018. With 40 more and a space, only the first six characters of the key are
// read, so it is not found.
const std::string kFiller(2000, 'x');
// 2031 bytes: a key after them leaves room for four characters of its value
const std::string kCut = std::string(2030, 'x') + " ";

// The value decides, not its length: sixteen characters that come to 0x1000 pass, while
// 0x100000000 needs a 33rd bit and is refused. For the cut cases, 2031 filler bytes and the 12 of
// the key leave four, "0x9f". That is refused when the file goes on, even by a mere newline, and
// taken when the file ends there. With one filler byte less, the space after the value is still
// read and proves the value complete.
INSTANTIATE_TEST_SUITE_P(
    Chunk, ParseOffset,
    testing::Values(
        CmdlineCase{"middle", "console=ttyS0 res_vd_addr=0x9480000 quiet\n", 0x9480000, nullptr},
        CmdlineCase{"without_0x", "console=ttyS0 res_vd_addr=9480000 quiet\n", 0x9480000, nullptr},
        CmdlineCase{"last_option", "console=ttyS0 res_vd_addr=0x9480000\n", 0x9480000, nullptr},
        CmdlineCase{"inside_longer_name", "console=ttyS0 my_res_vd_addr=0x1000 quiet\n", 0x1000, nullptr},
        CmdlineCase{"no_key", "console=ttyS0 quiet\n", 0, nullptr},
        CmdlineCase{"zero", "res_vd_addr=0 quiet\n", 0, nullptr},
        CmdlineCase{"key_then_space", "res_vd_addr= quiet\n", 0, nullptr},
        CmdlineCase{"ten_characters", "res_vd_addr=0x0000a000 quiet\n", 0xa000, nullptr},
        CmdlineCase{"eleven_characters", "res_vd_addr=0x123456789 quiet\n", 0, "0x123456789"},
        CmdlineCase{"first_high_address", "res_vd_addr=0x80000000 quiet\n", 0x80000000, nullptr},
        CmdlineCase{"top_page", "console=ttyS0 res_vd_addr=fffff000\n", 0xfffff000, nullptr},
        CmdlineCase{"sign", "res_vd_addr=-0x1000 quiet\n", 0, "-0x1000"},
        CmdlineCase{"last_option_over_32_bits", "quiet res_vd_addr=0x100000000\n", 0, "0x100000000"},
        CmdlineCase{"last_option_long_but_fits", "quiet res_vd_addr=0x00000000001000\n", 0x1000, nullptr},
        CmdlineCase{"within_first_2047", kFiller + " res_vd_addr=0x1000 quiet\n", 0x1000, nullptr},
        CmdlineCase{"beyond_first_2047", kFiller + std::string(40, 'y') + " res_vd_addr=0x1000 quiet\n", 0,
                    nullptr},
        // 2047 bytes are read: a value that runs to their end is cut, and its start names other memory
        CmdlineCase{"cut_at_the_end_of_what_is_read", kCut + "res_vd_addr=0x9ff00000\n", 0, "0x9f"},
        CmdlineCase{"cut_before_its_newline", kCut + "res_vd_addr=0x9f\n", 0, "0x9f"},
        CmdlineCase{"whole_file_as_long_as_what_is_read", kCut + "res_vd_addr=0x9f", 0x9f, nullptr},
        CmdlineCase{"ended_by_a_space_before_the_end", kCut.substr(1) + "res_vd_addr=0x9f quiet", 0x9f, nullptr}),
    [](const testing::TestParamInfo<CmdlineCase> &info) { return std::string(info.param.name); });

// The result is 0 just as for a command line without the key, so only the log tells the two apart.
TEST(ParseOffsetWithoutCmdline, LogsTheErrorAndNoDebugLine)
{
    // the world's /proc/cmdline may be a link to its file: remove the file itself
    ASSERT_TRUE(std::filesystem::remove(std::filesystem::canonical("/proc/cmdline")));
    EXPECT_EQ(vendor_data_parse_offset(), 0);
    EXPECT_TRUE(vdtest::find_log(vdtest::kError, "can not read cmdline: /proc/cmdline ")) << logged();
    EXPECT_EQ(vdtest::count_log(vdtest::kDebug, ""), 0u) << logged();
}

// ---------------------------------------------------------------- adopting the chunk

class ChunkAt : public Chunk, public testing::WithParamInterface<uint32_t> {};

// Whatever the address, the image lands at the physical address written and
// the mapping starts at its page.
TEST_P(ChunkAt, ValidChunkIsAdoptedUnchanged)
{
    const uint32_t address = GetParam();
    const Bytes in_chunk = image(1);
    // Chunk and heap image come from different seeds, so the comparisons below show which of the
    // two the store kept.
    vdtest::mem_write(address, in_chunk);
    load_heap_image(image(2));
    name_address(address);

    ASSERT_EQ(vendor_data_init_chunk(&gVDPart), 0) << logged();
    EXPECT_EQ(gVDInfo.offset, address);
    ASSERT_GE(gVDInfo.chunk_fd, 0);
    // Close-on-exec keeps access to physical memory from passing to programs that this process
    // starts.
    EXPECT_EQ(fcntl(gVDInfo.chunk_fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    const auto page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
    const auto *start = static_cast<unsigned char *>(vd::gChunkMapping.start);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(start) % page, 0u);
    // mmap takes only offsets on a page boundary, so the mapping starts earlier and gVDPart points
    // into it. With pages of 4096 bytes, address 0x9480123 is mapped from 0x9480000 with length
    // 0x123 + 2048 = 2339, and the image starts 0x123 bytes in.
    EXPECT_EQ(vd::gChunkMapping.length, address % page + VD_IMAGE_SIZE);
    EXPECT_EQ(gVDPart, start + address % page);
    EXPECT_EQ(mem_mappings(), 1u);

    // nothing copied either way
    EXPECT_EQ(bytes_at(gVDPart), in_chunk);
    EXPECT_EQ(vdtest::mem_read(address, VD_IMAGE_SIZE), in_chunk);
    EXPECT_EQ(vdtest::count_log(vdtest::kError, ""), 0u) << logged();

    // the image is the physical memory at that address
    gVDPart[0] = 0xA5;
    gVDPart[VD_IMAGE_SIZE - 1] = 0x5A;
    // A private mapping would keep these two bytes from the file. Checking the first and the last
    // byte shows that the whole image is reached.
    EXPECT_EQ(vdtest::mem_read(address, 1), Bytes{0xA5});
    EXPECT_EQ(vdtest::mem_read(address + VD_IMAGE_SIZE - 1, 1), Bytes{0x5A});
}

// With pages of 4096 bytes, offset 0xc00 makes the image cross into a second page, as 0xc00 +
// 0x800 is 0x1400. 0x80000000 is the first address with the top bit set. 0xfffff7f0 + 0x800 is
// 0xfffffff0, so that image ends 16 bytes below the 32-bit limit.
INSTANTIATE_TEST_SUITE_P(Chunk, ChunkAt, testing::Values(kAddress, kAddress + 0x123, kAddress + 0xc00, 0x80000000u, 0xfffff7f0u),
                         [](const testing::TestParamInfo<uint32_t> &info) { return hex(info.param); });

TEST_F(Chunk, InvalidChunkIsResetFromTheLoadedImage)
{
    const uint32_t address = kAddress + 0xa00; // the image crosses into a second page
    vdtest::mem_scramble(address, VD_IMAGE_SIZE);
    const Bytes loaded = image(3);
    load_heap_image(loaded);
    name_address(address);

    ASSERT_EQ(vendor_data_init_chunk(&gVDPart), 0) << logged();
    EXPECT_EQ(vdtest::mem_read(address, VD_IMAGE_SIZE), loaded);
    EXPECT_EQ(bytes_at(gVDPart), loaded);

    // what a boot leaves there is no failure: the reset is every first start-up's
    EXPECT_EQ(vdtest::count_log(vdtest::kError, ""), 0u) << logged();
    std::vector<std::string> notes;
    for (const auto &line : vdtest::log_lines())
        if (line.priority == vdtest::kInfo)
            notes.push_back(line.message);
    // These two messages are information here because there is a loaded image to reset from;
    // without one, InvalidChunkWithoutImageIsGivenUp expects them as errors.
    ASSERT_EQ(notes.size(), 2u) << logged();
    EXPECT_NE(notes[0].find("], Error: chk = 0x"), std::string::npos) << logged();
    EXPECT_NE(notes[1].find("] Error: chunk data failed, reset"), std::string::npos) << logged();
}

// A second setup given the image that already is the chunk leaves it alone:
// taking it as a heap image would free the mapping.
TEST_F(Chunk, SetupOnTheChunkItselfDoesNothing)
{
    const uint32_t address = kAddress + 0x123;
    Bytes in_chunk = image(6);
    vdtest::mem_write(address, in_chunk);
    load_heap_image(image(7));
    name_address(address);
    ASSERT_EQ(vendor_data_init_chunk(&gVDPart), 0) << logged();
    unsigned char *const chunk = gVDPart;
    const int fd = gVDInfo.chunk_fd;
    // Counted after the first setup, whose descriptor stays open, so the second must add none.
    const std::size_t descriptors = open_descriptors();
    gVDPart[200] = 0x42; // a client's change, not on flash
    in_chunk[200] = 0x42;

    EXPECT_EQ(vendor_data_init_chunk(&gVDPart), 0) << logged();
    EXPECT_EQ(gVDPart, chunk);
    EXPECT_EQ(gVDInfo.chunk_fd, fd);
    EXPECT_EQ(mem_mappings(), 1u);
    EXPECT_EQ(open_descriptors(), descriptors);
    // Byte 200 still being 0x42 shows that the second call neither reset the chunk nor loaded
    // anything over it.
    EXPECT_EQ(vdtest::mem_read(address, VD_IMAGE_SIZE), in_chunk);
}

TEST_F(Chunk, InvalidChunkWithoutImageIsGivenUp)
{
    const Bytes in_chunk = invalid(image(4)); // the image crosses into a second page
    vdtest::mem_write(kAddress + 0xc00, in_chunk);
    name_address(kAddress + 0xc00);
    // Taken before the call, which opens /dev/mem and has to close it again on giving up.
    const std::size_t before = open_descriptors();

    EXPECT_EQ(vendor_data_init_chunk(&gVDPart), -1);
    EXPECT_EQ(gVDPart, nullptr);
    EXPECT_EQ(gVDInfo.chunk_fd, -1);
    EXPECT_EQ(vd::gChunkMapping.start, nullptr);
    EXPECT_EQ(mem_mappings(), 0u);
    EXPECT_EQ(open_descriptors(), before);
    // With nothing to reset from, the damaged bytes stay as they were and are not overwritten.
    EXPECT_EQ(vdtest::mem_read(kAddress + 0xc00, VD_IMAGE_SIZE), in_chunk);

    std::vector<std::string> errors;
    for (const auto &line : vdtest::log_lines())
        if (line.priority == vdtest::kError && line.tag == vdtest::kTag)
            errors.push_back(line.message);
    ASSERT_EQ(errors.size(), 3u) << logged();
    // The marker's four bytes in image order, the last one being the 0x7e that invalid() put
    // there.
    EXPECT_NE(errors[0].find("], Error: chk = 0x5644207e "), std::string::npos) << logged();
    EXPECT_NE(errors[1].find("] Error: chunk data failed, reset"), std::string::npos) << logged();
    EXPECT_NE(errors[2].find("] Error: chunk flag is wrong"), std::string::npos) << logged();
}

// No heap image is loaded, so gVDPart is null at the call: a valid chunk is enough by itself.
TEST_F(Chunk, ValidChunkWithoutImageBecomesTheImage)
{
    const Bytes in_chunk = image(5);
    vdtest::mem_write(kAddress, in_chunk);
    name_address(kAddress);

    ASSERT_EQ(vendor_data_init_chunk(&gVDPart), 0) << logged();
    ASSERT_NE(gVDPart, nullptr);
    EXPECT_EQ(bytes_at(gVDPart), in_chunk);
}

TEST_F(Chunk, WithoutAddressTheHeapImageStays)
{
    // A valid image does lie in memory, so the chunk is passed over only because the command line
    // names no address.
    vdtest::mem_write(kAddress, image(6));
    unsigned char *heap = load_heap_image(image(7));
    vdtest::write_cmdline("console=ttyS0 quiet\n");

    EXPECT_EQ(vendor_data_init_chunk(&gVDPart), -1);
    EXPECT_EQ(gVDPart, heap);
    EXPECT_EQ(gVDInfo.chunk_fd, -1);
    EXPECT_TRUE(vdtest::find_log(vdtest::kDebug, "] 0x0 ")) << logged();
    // a store without reserved memory is no failure
    EXPECT_TRUE(vdtest::find_log(vdtest::kInfo, "] Error: can not parse offset from  /proc/cmdline")) << logged();
    EXPECT_EQ(vdtest::count_log(vdtest::kError, ""), 0u) << logged();
}

TEST_F(Chunk, KnownAddressIsNotParsedAgain)
{
    vdtest::mem_write(kAddress, image(8));
    vdtest::write_cmdline("console=ttyS0 quiet\n");
    // An offset that is already set stands in for the command line, which names none here. Success
    // shows that the offset was used, and the missing debug line that nothing was parsed.
    gVDInfo.offset = kAddress;

    ASSERT_EQ(vendor_data_init_chunk(&gVDPart), 0) << logged();
    EXPECT_EQ(vdtest::count_log(vdtest::kDebug, ""), 0u) << logged();
}

TEST_F(Chunk, WithoutAccessToMemoryTheHeapImageStays)
{
    vdtest::mem_write(kAddress, image(9));
    unsigned char *heap = load_heap_image(image(10));
    name_address(kAddress);
    // Address and chunk are both good, so opening the memory is the only step that can fail. The
    // caller keeps its heap image and can go on with it.
    vdtest::mem_block();

    EXPECT_EQ(vendor_data_init_chunk(&gVDPart), -1);
    vdtest::mem_restore();
    EXPECT_EQ(gVDPart, heap);
    EXPECT_EQ(gVDInfo.chunk_fd, -1);
    EXPECT_EQ(vd::gChunkMapping.start, nullptr);
    EXPECT_TRUE(vdtest::find_log(vdtest::kError, "] Error: open KERNEL_MEM_PATH failed")) << logged();
}

TEST_F(Chunk, UnmappableMemoryLeavesNothingBehind)
{
    unsigned char *heap = load_heap_image(image(13));
    name_address(kAddress);
    const UnmappableMem fifo;
    // Counted with the FIFO already in place. It opens, so the failure comes at the mapping, when
    // a descriptor is held that must be closed again.
    const std::size_t before = open_descriptors();

    EXPECT_EQ(vendor_data_init_chunk(&gVDPart), -1);
    EXPECT_EQ(gVDPart, heap);
    EXPECT_EQ(gVDInfo.chunk_fd, -1);
    EXPECT_EQ(vd::gChunkMapping.start, nullptr);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_TRUE(vdtest::find_log(vdtest::kError, "] Error: can't map vendordata chunk memory")) << logged();
}

// A null chunk is answered with -1 and no log line, even while a heap image is loaded.
TEST_F(Chunk, CheckOfNoChunkFailsQuietly)
{
    load_heap_image(image(11));
    EXPECT_EQ(vendor_data_check_chunk(nullptr), -1);
    EXPECT_EQ(vdtest::count_log(vdtest::kAnyPriority, ""), 0u) << logged();
}

// A fresh process adopts the chunk this test's process already uses.
VDTEST_ENTRY(adopt_and_exchange)
{
    // The fixture's SetUp does not run in this process, so the entry marks the descriptor as none
    // itself. gVDPart is null, so the chunk can only be adopted, not reset from another image.
    // Codes 2 and 3 tell a failed setup from a byte that did not arrive.
    gVDInfo.chunk_fd = -1;
    if (vendor_data_init_chunk(&gVDPart) != 0)
        return 2;
    if (gVDPart[200] != 0x11)
        return 3; // the other process's byte is not here
    gVDPart[201] = 0x22;
    return 0;
}

TEST_F(Chunk, TwoProcessesShareTheChunk)
{
    const uint32_t address = kAddress + 0x40;
    vdtest::mem_write(address, image(12));
    name_address(address);
    ASSERT_EQ(vendor_data_init_chunk(&gVDPart), 0) << logged();
    // Written after adoption and before the other process starts, which checks for it. image(12)
    // has 0x84 at byte 200 and 0x8b at byte 201, so neither 0x11 nor 0x22 can be there by chance.
    gVDPart[200] = 0x11;

    const vdtest::ChildResult other = vdtest::run_entry("adopt_and_exchange");
    EXPECT_TRUE(other.ok()) << other.describe();
    EXPECT_EQ(gVDPart[201], 0x22);
}

// ---------------------------------------------------------------- the dump

constexpr uint64_t kDumpAddress = 0x9480000;

TEST(DumpChunk, LogsTheAreaTwiceAndChangesNothing)
{
    Bytes area(256);
    // 37 is odd, so the 256 values are all different modulo 256 and a skipped or swapped byte
    // shows. The bytes set below replace some of them: 0x0a and 0x00 check that two digits are
    // printed.
    for (std::size_t i = 0; i < area.size(); ++i)
        area[i] = static_cast<uint8_t>(i * 37 + 11);
    area[0] = 0x0a;
    area[1] = 0x00;
    area[2] = '0'; // a byte the dump must not touch
    area[3] = 0xff;
    area[255] = 0x99; // just past the dumped area
    vdtest::mem_write(kDumpAddress, area);

    EXPECT_EQ(dump_chunk(), 0) << logged();

    std::vector<std::string> debug;
    for (const auto &line : vdtest::log_lines())
        if (line.priority == vdtest::kDebug && line.tag == vdtest::kTag)
            debug.push_back(line.message);
    // One line for each byte: 255 bytes, twice.
    ASSERT_EQ(debug.size(), 510u) << logged();
    EXPECT_EQ(debug[0], "0a ");
    EXPECT_EQ(debug[1], "00 ");
    EXPECT_EQ(debug[3], "ff ");
    for (std::size_t i = 0; i < debug.size(); ++i) {
        char expected[8];
        std::snprintf(expected, sizeof expected, "%02x ", area[i % 255]);
        ASSERT_EQ(debug[i], expected) << "line " << i;
    }
    EXPECT_EQ(vdtest::count_log(vdtest::kError, ""), 0u) << logged();
    EXPECT_EQ(vdtest::mem_read(kDumpAddress, area.size()), area);
}

TEST(DumpChunk, WithoutAccessToMemoryLogsOnlyTheError)
{
    // There are bytes to show, so the absence of debug lines comes from the blocked access alone.
    vdtest::mem_write(kDumpAddress, Bytes(256, 0x42));
    vdtest::mem_block();
    EXPECT_EQ(dump_chunk(), -1);
    vdtest::mem_restore();
    EXPECT_TRUE(vdtest::find_log(vdtest::kError, "] Error: open KERNEL_MEM_PATH failed")) << logged();
    EXPECT_EQ(vdtest::count_log(vdtest::kDebug, ""), 0u) << logged();
}

TEST(DumpChunk, UnmappableMemoryLogsOnlyTheError)
{
    const UnmappableMem fifo;
    const std::size_t before = open_descriptors();
    EXPECT_EQ(dump_chunk(), -1);
    // The FIFO was opened before the mapping failed; an equal count shows that dump_chunk closed
    // it.
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_TRUE(vdtest::find_log(vdtest::kError, "] Can't map memory")) << logged();
    EXPECT_EQ(vdtest::count_log(vdtest::kDebug, ""), 0u) << logged();
}

} // namespace
