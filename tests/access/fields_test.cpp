// Spans of the image and the typed field encodings, on an emulated NAND
// store with two valid copies.
#include "store_scenario.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <climits>

namespace {

using vdstore::Image;
using vdstore::logged;

// Both copies valid; the store is started by the first data call.
class Fields : public testing::Test {
protected:
    // Programs the flash but does not start the store, so a test can still watch calls made while
    // gVDPart is null. Tests that need a running store call start() themselves.
    void SetUp() override
    {
        parts_ = vdstore::add_nand_pair();
        vdstore::program(parts_.primary, vdstore::valid_image());
        vdstore::program(parts_.backup, vdstore::valid_image());
    }

    // Brings the image into memory, then drops the records of that start-up, so that operation and
    // log counts in a test begin at zero. Reading gVDPart for a comparison needs this call or an
    // accepted write first.
    void start()
    {
        ASSERT_NE(qk_vendor_data_init(), nullptr) << logged();
        vdtest::clear_ops();
        vdtest::clear_log();
    }

    // The bytes stored at pos, through the raw read.
    std::string stored(unsigned int pos, unsigned int len)
    {
        // The '?' filler shows up in the comparison if the read leaves bytes unfilled.
        std::string bytes(len, '?');
        // EXPECT and not ASSERT: a gtest ASSERT returns without a value, which a function
        // returning a string cannot do.
        EXPECT_EQ(qk_vendor_data_read(reinterpret_cast<unsigned char *>(bytes.data()), pos, len), 0);
        return bytes;
    }

    // Takes the string by value because the write wants a pointer to non-const bytes. Each call is
    // a real commit and may change flash, so a test that counts flash changes has to clear the
    // records after its last put().
    void put(unsigned int pos, std::string bytes)
    {
        ASSERT_EQ(qk_vendor_data_write(reinterpret_cast<unsigned char *>(bytes.data()), pos,
                                       static_cast<unsigned int>(bytes.size())),
                  0);
    }

    // Counts from the last clear_ops(), over both partitions together.
    void expect_flash_untouched()
    {
        EXPECT_EQ(vdstore::changes_of(parts_.primary) + vdstore::changes_of(parts_.backup), 0u);
    }

    vdstore::Partitions parts_;
};

// ---------------------------------------------------------------- spans

struct SpanCase {
    unsigned int pos;
    unsigned int len;
    // True when pos + len, computed without wrapping, is at most 2048: 2047 + 1 fits, 2047 + 2 =
    // 2049 does not.
    bool inside;
};

TEST_F(Fields, SpansInsideTheImageOnly)
{
    start();
    // The last entry wraps as well: 1 + 0xFFFFFFFF is 0 in 32 bits, so a check on the plain sum
    // would accept both huge cases.
    const SpanCase cases[] = {
        {0, 2048, true}, {2047, 1, true}, {2047, 2, false}, {2048, 1, false}, {0, 2049, false},
        {0xFFFFFFFFu, 2, false}, // pos + len wraps to 1
        {1, 0xFFFFFFFFu, false},
    };
    for (const SpanCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "pos " << c.pos << " len " << c.len);
        const Image before = vdstore::image_at(gVDPart);
        // The cap keeps the 0xFFFFFFFF case from allocating 4 GiB. The buffer is then far shorter
        // than the length passed, which works because the call has to refuse the span before it
        // touches any byte.
        std::vector<unsigned char> bytes(std::min(c.len, 4096u), 'w');
        if (c.pos == 0 && c.len >= VD_IMAGE_SIZE) // a whole image keeps the marker
            std::memcpy(bytes.data() + VD_MARKER_OFFSET, vdstore::kMarker, sizeof vdstore::kMarker);
        // Cleared on every round, since the accepted spans before this one did write to flash.
        vdtest::clear_ops();
        vdtest::clear_log();

        EXPECT_EQ(qk_vendor_data_write(bytes.data(), c.pos, c.len), c.inside ? 0 : -1);
        EXPECT_EQ(qk_vendor_data_read(bytes.data(), c.pos, c.len), c.inside ? 0 : -1);
        if (c.inside)
            continue;
        EXPECT_EQ(vdstore::image_at(gVDPart), before);
        expect_flash_untouched();
        char line[96];
        // The message prints both numbers as signed, so position 0xFFFFFFFF is expected as -1. The
        // write and the read were both refused, and a count of one means that the read does not
        // log this line.
        std::snprintf(line, sizeof line, "Error: write overflow pos = %d, len = %d", static_cast<int>(c.pos),
                      static_cast<int>(c.len));
        EXPECT_EQ(vdtest::count_log(vdtest::kError, line), 1u) << logged();
    }
    // After all the refusals the last byte can still be written; 'z' differs from the 'w' that the
    // loop left there.
    put(2047, "z");
    EXPECT_EQ(stored(2047, 1), "z");
}

TEST_F(Fields, ExtractChecksItsSpan)
{
    start();
    // A non-zero byte is needed here, because the extract returns null for a span whose first byte
    // is zero.
    put(2047, "z");
    // The result points into the image itself and is not a copy.
    EXPECT_EQ(vendor_data_extract_raw(2047, 1), gVDPart + 2047);
    struct {
        int pos, len;
        const char *line;
    } refused[] = {
        {2047, 2, "Error: extract overflow pos 2047 + len 2 > 2048"},
        {-1, 1, "Error: extract overflow pos -1 + len 1 > 2048"},
        {0, -1, "Error: extract overflow pos 0 + len -1 > 2048"},
    };
    // The log is not cleared between rounds; each expected line is different, so each is still
    // counted once.
    for (const auto &c : refused) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(vendor_data_extract_raw(c.pos, c.len), nullptr);
        EXPECT_EQ(vdtest::count_log(vdtest::kError, c.line), 1u) << logged();
    }
}

// Refused before the store starts: nothing is read from flash.
TEST_F(Fields, WrongParametersAreRefusedBeforeStartUp)
{
    // start() is left out on purpose: the checks on gVDPart and on the operations below hold only
    // if none of the refused calls started the store.
    unsigned char byte = 'a';
    EXPECT_EQ(qk_vendor_data_write(nullptr, 5, 1), -1);
    EXPECT_EQ(vdtest::count_log(vdtest::kError, "Error: wrong param, pos = 5, len = 1, input = 0x0 "), 1u) << logged();
    EXPECT_EQ(qk_vendor_data_write(&byte, 6, 0), -1);
    char line[96];
    // The message contains the caller's pointer, so the expected line is built at run time from
    // the address of byte.
    std::snprintf(line, sizeof line, "Error: wrong param, pos = 6, len = 0, input = 0x%" PRIxPTR " ",
                  reinterpret_cast<uintptr_t>(&byte));
    EXPECT_EQ(vdtest::count_log(vdtest::kError, line), 1u) << logged();
    EXPECT_EQ(vendor_data_extract_raw(7, 0), nullptr);
    EXPECT_EQ(vdtest::count_log(vdtest::kError, "Error: wrong param, pos = 7, len = 0"), 1u) << logged();
    EXPECT_EQ(gVDPart, nullptr);
    EXPECT_TRUE(vdtest::ops().empty());

    // the next accepted call starts the store
    EXPECT_EQ(qk_vendor_data_write(&byte, 5, 1), 0) << logged();
    EXPECT_EQ(stored(5, 1), "a");
}

// Only the first byte of a span says whether it holds a value.
TEST_F(Fields, FirstByteZeroMeansNoData)
{
    start();
    // The explicit length keeps the leading zero; built from the literal alone, the string would
    // be empty.
    put(300, std::string("\0ab", 3));
    EXPECT_EQ(vendor_data_extract_raw(300, 3), nullptr);
    EXPECT_EQ(vdtest::count_log(vdtest::kWarn, "Warning: no data"), 1u) << logged();

    // With the log cleared, the two lines expected below both come from the string read: first the
    // extract's warning, then the reader's own with the position.
    vdtest::clear_log();
    char text[3];
    EXPECT_EQ(qk_vendor_data_read_string(300, 3, text), -1);
    const auto lines = vdtest::log_lines();
    ASSERT_EQ(lines.size(), 2u) << logged();
    EXPECT_NE(lines[0].message.find("Warning: no data"), std::string::npos);
    EXPECT_EQ(lines[1].priority, vdtest::kWarn);
    EXPECT_NE(lines[1].message.find("Warning: read position failed, no initial value? (300)"), std::string::npos);

    // The raw read does not apply the first-byte rule and returns the same three bytes.
    EXPECT_EQ(stored(300, 3), std::string("\0ab", 3));
}

// ---------------------------------------------------------------- integers

TEST_F(Fields, IntegerTextsRead)
{
    start();
    // A leading zero does not mean octal, prefixes count in lower case only ("0X1F" stops after
    // its 0), and a prefix may follow another, as in "0x0b11". Values out of range end at the
    // nearest int limit. Two minus signs cancel for 5, but "--2147483648" gives INT_MIN, as int
    // has no positive 2147483648.
    const struct {
        const char *text;
        int value;
    } cases[] = {
        {"42", 42},
        {"-42", -42},
        {"010", 10},
        {"0x1F", 31},
        {"-0x10", -16},
        {"0o17", 15},
        {"0b101", 5},
        {"0x0b11", 3},
        {"--5", 5},
        {"0X1F", 0},
        {"12ab", 12},
        {"abc", 0},
        {"2147483648", 2147483647},
        {"2147483647", 2147483647},
        {"-2147483647", -2147483647},
        {"-2147483648", INT_MIN},
        {"-2147483649", INT_MIN},
        {"--2147483648", INT_MIN},
        {" 7", 7},
        {"1234567890123456", 2147483647}, // the field's 16 bytes, no terminator
    };
    constexpr unsigned int kPos = 400, kLen = 16;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string field(c.text);
        // Pads with zeros to the full field, so that digits of a longer text from an earlier round
        // cannot follow a shorter one.
        field.resize(kLen, '\0');
        put(kPos, field);
        // No case expects 12345, so a read that returns 0 without storing a value is noticed, also
        // for "abc", which counts as a successful read of 0.
        int value = 12345;
        EXPECT_EQ(qk_vendor_data_read_int(kPos, kLen, &value), 0);
        EXPECT_EQ(value, c.value);
    }
}

TEST_F(Fields, IntegersStoredAsDecimalText)
{
    start();
    const struct {
        int value;
        unsigned int len;
        std::string bytes; // the whole field
    } cases[] = {
        {-5, 4, std::string("-5\0\0", 4)},
        {99, 2, "99"}, // exactly len characters: no terminator
        {0, 1, "0"},
        {INT_MIN, 11, "-2147483648"},
        {INT_MAX, 12, std::string("2147483647\0\0", 12)},
        {1234, 300, "1234" + std::string(296, '\0')}, // longer than the text buffer's 255
    };
    constexpr unsigned int kPos = 600;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        // With every byte set to 'x' first, the comparison proves that the write fills the rest of
        // the field with zeros and does not stop after the digits.
        put(kPos, std::string(c.len, 'x')); // stale bytes to be overwritten
        EXPECT_EQ(qk_vendor_data_write_int(c.value, kPos, c.len), 0) << logged();
        EXPECT_EQ(stored(kPos, c.len), c.bytes);
        // Looks at the backup on flash as well, since the raw read above shows what the store
        // returns and not what was committed.
        const Image copy = vdstore::copy_on(parts_.backup);
        EXPECT_EQ(std::string(copy.begin() + kPos, copy.begin() + kPos + c.len), c.bytes);
        int value = 0;
        EXPECT_EQ(qk_vendor_data_read_int(kPos, c.len, &value), 0);
        EXPECT_EQ(value, c.value);
    }
}

TEST_F(Fields, IntegerLongerThanItsFieldIsRefused)
{
    start();
    // The minus sign takes a character too: -10 needs three and does not fit in two.
    const struct {
        int value;
        unsigned int len;
        const char *line;
    } cases[] = {
        {100, 2, "Error: write int by string is over the length (700) value = 100, string = 100, len = 2"},
        {-10, 2, "Error: write int by string is over the length (700) value = -10, string = -10, len = 2"},
        {7, 0, "Error: write int by string is over the length (700) value = 7, string = 7, len = 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        const Image before = vdstore::image_at(gVDPart);
        vdtest::clear_log();
        EXPECT_EQ(qk_vendor_data_write_int(c.value, 700, c.len), -1);
        EXPECT_EQ(vdtest::count_log(vdtest::kError, c.line), 1u) << logged();
        EXPECT_EQ(vdstore::image_at(gVDPart), before);
    }
    // Nothing has cleared the operations since start(), so this covers all three refusals.
    expect_flash_untouched();
}

TEST_F(Fields, ReadersRefuseBeforeTheyRead)
{
    start();
    // A readable number is stored here, so the refusals below come from the arguments and not from
    // a missing value.
    put(800, "12");
    int value = 5;
    EXPECT_EQ(qk_vendor_data_read_int(800, 0, &value), -1);
    EXPECT_EQ(value, 5);
    const auto lines = vdtest::log_lines();
    ASSERT_EQ(lines.size(), 2u) << logged();
    EXPECT_NE(lines[0].message.find("Error: wrong param, pos = 800, len = 0"), std::string::npos);
    EXPECT_NE(lines[1].message.find("Warning: read position failed, no initial value? (800)"), std::string::npos);

    vdtest::clear_log();
    // Each reader gets its own position, so the number in the logged line tells which of them
    // wrote it.
    EXPECT_EQ(qk_vendor_data_read_int(800, 2, nullptr), -1);
    EXPECT_EQ(qk_vendor_data_read_bool(801, nullptr), -1);
    EXPECT_EQ(qk_vendor_data_read_string(802, 1, nullptr), -1);
    for (const char *line : {"Error: value is NULL pointer (800)", "Error: value is NULL pointer (801)",
                             "Error: value is NULL pointer (802)"})
        EXPECT_EQ(vdtest::count_log(vdtest::kError, line), 1u) << line << "\n" << logged();

    // a position beyond INT_MAX is outside the image for the readers
    vdtest::clear_log();
    // As an int this position is negative, and the extract refuses it as it does -1.
    EXPECT_EQ(qk_vendor_data_read_int(0x80000000u, 2, &value), -1);
    EXPECT_EQ(vdtest::count_log(vdtest::kError, "Error: extract overflow"), 1u) << logged();
}

// ---------------------------------------------------------------- booleans and strings

TEST_F(Fields, BooleansAreOneLetter)
{
    start();
    const struct {
        char stored;
        int result;
        bool value; // after a start value of the opposite of `value` when refused
        std::size_t lines;
    } cases[] = {
        {'y', 0, true, 0}, {'Y', 0, true, 0}, {'n', 0, false, 0}, {'N', 0, false, 0},
        {'x', -1, true, 0},  // not a boolean: refused without a line
        {'\0', -1, true, 2}, // no value: the extract's warning and the reader's
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "byte " << int{c.stored});
        put(900, std::string(1, c.stored));
        vdtest::clear_log();
        // An accepted letter starts from the opposite value, so the reader has to store its
        // result; a refused one starts from the expected value, so the reader has to leave it
        // alone.
        bool value = c.result == 0 ? !c.value : c.value;
        EXPECT_EQ(qk_vendor_data_read_bool(900, &value), c.result);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(vdtest::log_lines().size(), c.lines) << logged();
    }
    EXPECT_EQ(qk_vendor_data_write_bool(true, 901), 0);
    EXPECT_EQ(qk_vendor_data_write_bool(false, 902), 0);
    EXPECT_EQ(stored(901, 2), "yn");
}

TEST_F(Fields, StringsAreCopiedAsStored)
{
    start();
    char value[] = {'a', '\0', 'b', 'c'};
    put(1000, std::string(value, 4));

    // Two bytes longer than the field and filled with '#', so a terminator or any other byte
    // written past the fourth would show.
    char read[6];
    std::memset(read, '#', sizeof read);
    EXPECT_EQ(qk_vendor_data_read_string(1000, 4, read), 0);
    EXPECT_EQ(std::string(read, 6), std::string("a\0bc##", 6)); // no terminator added

    vdtest::clear_log();
    EXPECT_EQ(qk_vendor_data_write_string(nullptr, 1000, 4), -1);
    EXPECT_EQ(vdtest::count_log(vdtest::kError, "Error: wrong param, pos = 1000, len = 4, input = 0x0 "), 1u)
        << logged();
    EXPECT_EQ(stored(1000, 4), std::string(value, 4));
}

} // namespace
