// Writes that must not harm the store whatever a client passes: spans over the
// validity marker, strings shorter than their field, a client without its
// standard descriptors.
#include "store_scenario.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>

namespace {

using vdstore::Image;
using vdstore::logged;

const Image kStored = vdstore::with_field(vdstore::valid_image(), 100, "stored description");

// A fresh process starts on what flash holds and finds exactly kStored.
VDTEST_ENTRY(finds_stored)
{
    const unsigned char *image = qk_vendor_data_init();
    return image != nullptr && vdstore::image_at(image) == kStored ? 0 : 1;
}

// ---------------------------------------------------------------- the marker

struct MarkerCase {
    const char *name;
    unsigned int pos;
    std::string bytes;
};

TEST(Marker, WriteThatWouldLoseItIsRefused)
{
    const vdstore::Partitions parts = vdstore::nand_pair_holding(kStored);
    ASSERT_NE(qk_vendor_data_init(), nullptr) << logged();
    const MarkerCase cases[] = {
        {"long description", 100, std::string(200, 'd')},
        {"zeros over the marker", 124, std::string(4, '\0')},
        {"last marker byte", 127, "x"},
        {"marker reversed", 124, "\x7f\x20\x44\x56"},
    };
    for (const MarkerCase &c : cases) {
        SCOPED_TRACE(c.name);
        vdtest::clear_log();
        vdtest::clear_ops();
        std::string bytes = c.bytes;
        EXPECT_EQ(qk_vendor_data_write(reinterpret_cast<unsigned char *>(bytes.data()), c.pos,
                                       static_cast<unsigned int>(bytes.size())),
                  -1);
        const std::string span = "pos = " + std::to_string(c.pos) + ", len = " + std::to_string(bytes.size());
        EXPECT_EQ(vdtest::count_log(vdtest::kError, span), 1u) << logged();
        EXPECT_EQ(vdtest::count_log(vdtest::kError, "marker 56 44 20 7f"), 1u) << logged();
        EXPECT_EQ(vdstore::image_at(gVDPart), kStored);
        EXPECT_TRUE(vdtest::ops().empty());
    }
    char description[201];
    std::memset(description, 'd', 200);
    description[200] = '\0';
    EXPECT_EQ(qk_vendor_data_write_string(description, 100, 200), -1);
    EXPECT_EQ(vdstore::copy_on(parts.primary), kStored);
    EXPECT_EQ(vdstore::copy_on(parts.backup), kStored);
    const vdtest::ChildResult fresh = vdtest::run_entry("finds_stored");
    EXPECT_TRUE(fresh.ok()) << fresh.describe();
}

// Spans that cover the marker and keep it are writes like any other.
TEST(Marker, WriteThatKeepsItIsAccepted)
{
    const vdstore::Partitions parts = vdstore::nand_pair_holding(kStored);
    Image whole = vdstore::with_field(kStored, 0, "whole image");
    ASSERT_EQ(qk_vendor_data_write(whole.data(), 0, VD_IMAGE_SIZE), 0) << logged();
    unsigned char marker[] = {0x56, 0x44, 0x20, 0x7F};
    ASSERT_EQ(qk_vendor_data_write(marker, VD_MARKER_OFFSET, sizeof marker), 0) << logged();
    EXPECT_EQ(vdstore::copy_on(parts.primary), whole);
    EXPECT_EQ(vdstore::copy_on(parts.backup), whole);
}

// ---------------------------------------------------------------- strings

// `text` (its terminator included when it has one) placed so that its last
// byte is the last one before a page nobody may read.
class GuardedText {
public:
    explicit GuardedText(const std::string &text)
    {
        const long page = sysconf(_SC_PAGESIZE);
        area_ = static_cast<char *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        EXPECT_NE(area_, MAP_FAILED);
        EXPECT_EQ(mprotect(area_ + page, page, PROT_NONE), 0);
        length_ = 2 * page;
        text_ = area_ + page - text.size();
        std::memcpy(text_, text.data(), text.size());
    }
    ~GuardedText() { munmap(area_, length_); }
    char *get() const { return text_; }

private:
    char *area_;
    std::size_t length_;
    char *text_;
};

// The string goes in up to its terminator and no further, at most len bytes,
// and the rest of the field is zero: reading past the caller's string would
// fault on the guard page.
TEST(Strings, WrittenUpToTheTerminatorAndZeroFilled)
{
    const vdstore::Partitions parts = vdstore::nand_pair_holding(kStored);
    struct Case {
        const char *name;
        std::string text; // as it lies in the caller's memory
        unsigned int len;
        std::string stored;
    };
    const Case cases[] = {
        {"shorter than the field", std::string("serial\0", 7), 32, "serial" + std::string(26, '\0')},
        {"exactly the field", std::string("serial\0", 7), 6, "serial"},
        {"longer, unterminated", "serial", 4, "seri"},
        {"empty", std::string("\0", 1), 8, std::string(8, '\0')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string filler(c.len, 'X');
        ASSERT_EQ(qk_vendor_data_write(reinterpret_cast<unsigned char *>(filler.data()), 300, c.len), 0);
        const GuardedText text(c.text);
        EXPECT_EQ(qk_vendor_data_write_string(text.get(), 300, c.len), 0) << logged();
        std::string field(c.len, '?');
        ASSERT_EQ(qk_vendor_data_read(reinterpret_cast<unsigned char *>(field.data()), 300, c.len), 0);
        EXPECT_EQ(field, c.stored);
        EXPECT_EQ(vdstore::copy_on(parts.primary), vdstore::image_at(gVDPart));
    }
}

// ---------------------------------------------------------------- the standard descriptors

bool all_zero(const std::vector<uint8_t> &bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t byte) { return byte == 0; });
}

// A client that closed its standard output: the store's descriptors must not
// take its place, or the commit's lines land in physical memory (with the
// chunk) or in the lock file (without).
class Descriptors : public testing::TestWithParam<bool> {};

TEST_P(Descriptors, ClosedStandardOutputReceivesNothing)
{
    const bool chunk = GetParam();
    const vdstore::Partitions parts = vdstore::nand_pair_holding(kStored);
    if (chunk)
        vdstore::configure_chunk(Image(VD_IMAGE_SIZE, 0));
    const Image expected = vdstore::with_field(kStored, 40, "12");

    const vdtest::ChildResult result = vdtest::run_in_child([chunk] {
        std::setvbuf(stdout, nullptr, _IONBF, 0); // every line reaches descriptor 1 at once
        close(STDOUT_FILENO);
        if (qk_vendor_data_init() == nullptr)
            return 1;
        if (chunk && gVDInfo.chunk_fd <= STDERR_FILENO)
            return 2;
        return qk_vendor_data_write_int(12, 40, 2) == 0 ? 0 : 3;
    });
    EXPECT_TRUE(result.ok()) << result.describe();
    EXPECT_TRUE(all_zero(vdtest::mem_read(0, 4096))) << "the lines landed in physical memory";
    struct stat lock {};
    ASSERT_EQ(stat("/tmp/qk_vendordata_lock", &lock), 0);
    EXPECT_EQ(lock.st_size, 0) << "the lines landed in the lock file";
    EXPECT_EQ(vdstore::copy_on(parts.primary), expected);
    EXPECT_EQ(vdstore::copy_on(parts.backup), expected);
}

INSTANTIATE_TEST_SUITE_P(Images, Descriptors, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool> &info) { return info.param ? "Chunk" : "Heap"; });

} // namespace
