// The tool's parsers over text: the field map, NAME=VALUE input and the
// field encodings, in-process.
#include "assignments.h"
#include "batch.h"
#include "field_map.h"
#include "field_value.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace vdtool;

struct MapCase {
    const char *text;
    // Lines count from 1, comments and blank lines included, which leaves 0 free to mean no error.
    unsigned line; // 0: accepted
    const char *reason;
};

TEST(FieldMapParser, RefusesEveryUnusableLineWithItsNumber)
{
    // The offsets sit on the limits. A field at 4 may follow one that ends at byte 3, and 0x80 is
    // the first byte after the marker. 2047 plus 2 ends one byte too far, and 4294967295 plus 2
    // wraps to 1 in 32 bits, so an unguarded sum would pass.
    const MapCase cases[] = {
        {"a 0 4 int\n# c\n\nb 4 1 bool ro # trailing comment\n", 0, ""},
        {"a 0x80 6 mac\n", 0, ""},
        {"a 0 4 int\nb 3 2 string\n", 2, "'b' overlaps 'a'"},
        {"a 0 4 int\na 8 4 int\n", 2, "named twice"},
        {"a 120 8 bytes\n", 1, "covers the marker at bytes 124..127"},
        {"a 127 1 bool\n", 1, "covers the marker"},
        {"a 2047 2 bytes\n", 1, "outside the 2048 bytes"},
        {"a 4294967295 2 bytes\n", 1, "outside the 2048 bytes"},
        {"a 0 0 bytes\n", 1, "length 0"},
        {"a 0 4 float\n", 1, "unknown type 'float'"},
        {"a 0 4 int rw\n", 1, "unknown flag 'rw'"},
        {"a 0 4\n", 1, "expected NAME OFFSET LENGTH TYPE [ro]"},
        {"a 0 4 int ro x\n", 1, "expected NAME OFFSET LENGTH TYPE [ro]"},
        {"a 1O 4 int\n", 1, "bad offset '1O'"},
        {"a 0 -4 int\n", 1, "bad length '-4'"},
        {"9a 0 4 int\n", 1, "bad field name"},
        {"a=b 0 4 int\n", 1, "bad field name"},
        {"a 0 5 mac\n", 1, "a mac is 6 bytes"},
        {"a 0 2 bool\n", 1, "a bool is 1 byte"},
    };
    for (const MapCase &c : cases) {
        SCOPED_TRACE(c.text);
        const MapResult result = parse_field_map(c.text);
        if (c.line == 0) {
            // The streamed text is evaluated only when the expectation fails, so the reason is not
            // read from an absent error.
            EXPECT_FALSE(result.error) << result.error->reason;
            continue;
        }
        // ASSERT ends the test here, because the next lines read through the error.
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->line, c.line);
        // Only a part of the message is compared, so its wording around that part may change.
        EXPECT_NE(result.error->reason.find(c.reason), std::string::npos) << result.error->reason;
    }
}

TEST(FieldMapParser, KeepsEveryFieldAsWritten)
{
    // One text mixes a CRLF line end, a leading tab, a hexadecimal offset and a last line without
    // a newline; 0x20 must come out as 32.
    const MapResult result = parse_field_map("serial 0 32 string ro\r\n\tmac 0x20 6 mac\nflag 40 1 bool");
    ASSERT_FALSE(result.error);
    ASSERT_EQ(result.map.fields.size(), 3u);
    const Field *mac = result.map.find("mac");
    ASSERT_NE(mac, nullptr);
    EXPECT_EQ(mac->offset, 32u);
    EXPECT_EQ(mac->length, 6u);
    EXPECT_EQ(mac->type, FieldType::mac);
    EXPECT_FALSE(mac->read_only);
    EXPECT_TRUE(result.map.find("serial")->read_only);
    EXPECT_EQ(result.map.find("flag")->type, FieldType::boolean);
    EXPECT_EQ(result.map.find("nope"), nullptr);
}

TEST(AssignmentParser, TakesLinesCommentsAndValuesAsGiven)
{
    const AssignmentList list =
        parse_assignments("# backup\n  name=a=b # not a comment\n\r\nempty=\r\nbroken\n=x\nlast=1");
    // The size is asserted before the entries are indexed.
    ASSERT_EQ(list.assignments.size(), 3u);
    EXPECT_EQ(list.assignments[0].name, "name");
    EXPECT_EQ(list.assignments[0].value, "a=b # not a comment");
    EXPECT_EQ(list.assignments[0].line, 2u);
    EXPECT_EQ(list.assignments[1].value, "");
    EXPECT_EQ(list.assignments[2].name, "last");
    ASSERT_EQ(list.errors.size(), 2u);
    EXPECT_EQ(list.errors[0].line, 5u);
    EXPECT_EQ(list.errors[1].line, 6u);
}

struct ValueCase {
    FieldType type;
    unsigned length;
    // Also the label of the case in a failure message.
    std::string text;
    std::string bytes; // what the field holds
};

// Each text goes into the field as the typed writers store it and reads back as given.
TEST(FieldValues, RoundTripInTheStoresEncodings)
{
    using namespace std::string_literals;
    const ValueCase cases[] = {
        {FieldType::boolean, 1, "y", "y"},
        {FieldType::boolean, 1, "n", "n"},
        {FieldType::integer, 4, "-5", "-5\0\0"s},
        {FieldType::integer, 2, "99", "99"},
        {FieldType::integer, 11, "-2147483648", "-2147483648"},
        {FieldType::string, 6, "eu", "eu\0\0\0\0"s},
        {FieldType::string, 2, "ab", "ab"},
        {FieldType::string, 8, "\xc3\xa9t\xe2\x82\xac", "\xc3\xa9t\xe2\x82\xac\0\0"s}, // UTF-8 beyond C1
        {FieldType::bytes, 3, "00ff10", "\x00\xff\x10"s},
        {FieldType::mac, 6, "00:1a:2b:3c:4d:5e", "\x00\x1a\x2b\x3c\x4d\x5e"s},
    };
    for (const ValueCase &c : cases) {
        SCOPED_TRACE(c.text);
        const Encoded encoded = encode_value(c.type, c.length, c.text);
        ASSERT_FALSE(encoded.error) << *encoded.error;
        EXPECT_EQ(std::string(encoded.bytes.begin(), encoded.bytes.end()), c.bytes);
        const Decoded decoded = decode_value(c.type, encoded.bytes.data(), c.length);
        EXPECT_FALSE(decoded.empty);
        EXPECT_EQ(decoded.text, c.text);
    }
}

// The other spellings that scripts use go into the field as the store's
// writers put them, and read back in that form.
TEST(FieldValues, TakesTheSpellingsOfScripts)
{
    const ValueCase cases[] = {
        {FieldType::boolean, 1, "yes", "y"},   {FieldType::boolean, 1, "TRUE", "y"},
        {FieldType::boolean, 1, "On", "y"},    {FieldType::boolean, 1, "1", "y"},
        {FieldType::boolean, 1, "Y", "y"},     {FieldType::boolean, 1, "no", "n"},
        {FieldType::boolean, 1, "false", "n"}, {FieldType::boolean, 1, "OFF", "n"},
        {FieldType::boolean, 1, "0", "n"},     {FieldType::integer, 2, "0x10", "16"},
        {FieldType::integer, 3, "-0x10", "-16"}, {FieldType::integer, 2, "0o17", "15"},
        {FieldType::integer, 1, "0b101", "5"}, {FieldType::integer, 11, "-0x80000000", "-2147483648"},
        {FieldType::integer, 10, "0x7fffffff", "2147483647"},
        {FieldType::integer, 2, "0x0b101", "5"}, // the store's reader takes the last prefix
    };
    for (const ValueCase &c : cases) {
        SCOPED_TRACE(c.text);
        const Encoded encoded = encode_value(c.type, c.length, c.text);
        ASSERT_FALSE(encoded.error) << *encoded.error;
        const std::string held(encoded.bytes.begin(), encoded.bytes.end());
        EXPECT_EQ(held.substr(0, held.find('\0')), c.bytes);
        EXPECT_EQ(decode_value(c.type, encoded.bytes.data(), c.length).text, c.bytes);
    }
}

TEST(FieldValues, RefusesWhatTheFieldCannotHold)
{
    const ValueCase cases[] = {
        {FieldType::boolean, 1, "maybe", ""},   {FieldType::boolean, 1, "yess", ""},
        {FieldType::integer, 2, "100", ""},     {FieldType::integer, 4, "0X10", ""},
        {FieldType::integer, 4, "0x", ""},      {FieldType::integer, 4, "0x-1", ""},
        {FieldType::integer, 4, "-+1", ""},     {FieldType::integer, 12, "0x80000000", ""},
        {FieldType::integer, 4, "0b12", ""},    {FieldType::integer, 4, "0x0x1", ""},
        {FieldType::string, 4, "a\x9b", ""},    {FieldType::string, 4, "a\xc2\x85", ""},
        {FieldType::string, 4, "\x80", ""},     {FieldType::mac, 6, "01:00:5e:00:00:01", ""},
        {FieldType::mac, 6, "ff:ff:ff:ff:ff:ff", ""}, {FieldType::mac, 6, "03:1a:2b:3c:4d:5e", ""},
        {FieldType::integer, 4, "+5", ""},      {FieldType::integer, 4, "1 ", ""},
        {FieldType::integer, 12, "2147483648", ""}, {FieldType::string, 2, "abc", ""},
        {FieldType::string, 4, "a\nb", ""},     {FieldType::bytes, 2, "0g00", ""},
        {FieldType::bytes, 2, "00", ""},        {FieldType::mac, 6, "00-1a-2b-3c-4d-5e", ""},
        {FieldType::mac, 6, "00:1a:2b:3c:4d:5", ""},
    };
    for (const ValueCase &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_TRUE(encode_value(c.type, c.length, c.text).error);
    }
}

// The store's empty field: a first byte 0; raw data (bytes, mac) may begin
// with 0 and is empty only when every byte is 0. An empty text clears a field.
TEST(FieldValues, EmptyFields)
{
    // The same six bytes are empty for text types, which look at the first byte, and a value for
    // raw ones, because of the 0x1a after it.
    const unsigned char leading_zero[6] = {0, 0x1a, 0, 0, 0, 0};
    const unsigned char zeros[6] = {};
    EXPECT_TRUE(decode_value(FieldType::string, leading_zero, 6).empty);
    EXPECT_TRUE(decode_value(FieldType::integer, leading_zero, 6).empty);
    EXPECT_FALSE(decode_value(FieldType::mac, leading_zero, 6).empty);
    EXPECT_FALSE(decode_value(FieldType::bytes, leading_zero, 6).empty);
    EXPECT_TRUE(decode_value(FieldType::mac, zeros, 6).empty);
    // mac is left out because its length is fixed at 6 and the fields here have length 1.
    for (FieldType type : {FieldType::boolean, FieldType::integer, FieldType::string, FieldType::bytes}) {
        const Encoded cleared = encode_value(type, 1, "");
        ASSERT_FALSE(cleared.error);
        EXPECT_EQ(cleared.bytes, Bytes{0});
    }
}

TEST(FieldValues, BytesThatAreNoValueOfTheType)
{
    const unsigned char not_bool[1] = {'x'};
    const unsigned char hex_int[4] = {'0', 'x', '1', 'F'};
    const unsigned char control[3] = {'a', '\n', 'b'};
    EXPECT_NE(decode_value(FieldType::boolean, not_bool, 1).error->find("0x78"), std::string::npos);
    EXPECT_EQ(decode_value(FieldType::integer, hex_int, 4).text, "31"); // as the store's reader takes it
    EXPECT_TRUE(decode_value(FieldType::string, control, 3).error);
    // a C1 control, raw or in UTF-8, is shown escaped, never as the byte a terminal acts on
    const unsigned char c1[] = {'a', 0xC2, 0x9B, '2', 'J', 0x9B, '\\'};
    const Decoded shown = decode_value(FieldType::string, c1, sizeof c1);
    ASSERT_TRUE(shown.error);
    EXPECT_NE(shown.error->find("\"a\\xc2\\x9b2J\\x9b\\\\\""), std::string::npos) << *shown.error;
    const unsigned char upper[1] = {'Y'};
    EXPECT_EQ(decode_value(FieldType::boolean, upper, 1).text, "y");
}


TEST(BatchCsv, CellsQuotedOrNotAndTheLinesThatAreRefused)
{
    const Csv csv = parse_csv("serial_number,hostname\n\nSN-1,\"a,\"\"b\"\"\"\r\n  \nSN-2,\n");
    ASSERT_FALSE(csv.error) << *csv.error;
    EXPECT_EQ(csv.columns, (std::vector<std::string>{"serial_number", "hostname"}));
    ASSERT_EQ(csv.rows.size(), 2u);
    EXPECT_EQ(csv.rows[0].line, 3u);
    EXPECT_EQ(csv.rows[0].cells, (std::vector<std::string>{"SN-1", "a,\"b\""}));
    EXPECT_EQ(csv.rows[1].line, 5u);
    EXPECT_EQ(csv.rows[1].cells, (std::vector<std::string>{"SN-2", ""}));
    const std::pair<const char *, const char *> refused[] = {
        {"a,b\n\"x,y\n", "line 2: a quote that does not end on its line"},
        {"a\n\"x\"y\n", "line 2: text after a quoted cell"},
        {"a,b\nx\n", "line 2: 1 cells, the first line names 2"},
        {"\n\n", "no line names the columns"},
    };
    for (const auto &[text, reason] : refused) {
        SCOPED_TRACE(text);
        const Csv bad = parse_csv(text);
        ASSERT_TRUE(bad.error);
        EXPECT_EQ(*bad.error, reason);
    }
}

TEST(BatchCounters, CountInTheFieldsType)
{
    struct Case {
        FieldType type;
        const char *start;
        unsigned long index;
        const char *value; // nullptr: refused
    };
    const Case cases[] = {
        {FieldType::string, "SN-0098", 3, "SN-0101"},   {FieldType::string, "SN-99", 1, "SN-100"},
        {FieldType::string, "7", 0, "7"},               {FieldType::string, "SN-", 1, nullptr},
        {FieldType::mac, "00:11:22:33:44:ff", 1, "00:11:22:33:45:00"},
        {FieldType::mac, "fe:ff:ff:ff:ff:fe", 1, "fe:ff:ff:ff:ff:ff"},
        {FieldType::integer, "0x10", 2, "18"},
        {FieldType::integer, "-1", 2, "1"},             {FieldType::integer, "2147483647", 1, nullptr},
        {FieldType::boolean, "y", 1, nullptr},          {FieldType::bytes, "00", 1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.start);
        std::string error;
        const std::optional<std::string> value = counted(c.type, c.start, c.index, error);
        if (c.value == nullptr) {
            EXPECT_FALSE(value);
            EXPECT_FALSE(error.empty());
        } else {
            ASSERT_TRUE(value) << error;
            EXPECT_EQ(*value, c.value);
        }
    }
    // a MAC counts in 48 bits: past ff:ff:ff:ff:ff:ff is refused (a board
    // index reaches that far only where it has 64 bits)
    if constexpr (sizeof(unsigned long) > 4) {
        std::string error;
        EXPECT_FALSE(counted(FieldType::mac, "fe:ff:ff:ff:ff:ff", static_cast<unsigned long>(uint64_t{1} << 40) + 1,
                             error));
        EXPECT_NE(error.find("counts past ff:ff:ff:ff:ff:ff"), std::string::npos) << error;
    }
}

} // namespace
