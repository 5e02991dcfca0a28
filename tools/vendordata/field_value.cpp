/*
 * Converts a setting's text into the bytes of its field and back, choosing the conversion by the
 * field's type. Both directions share one form for an unset value: empty text becomes all zero
 * bytes, and such bytes are decoded as empty. Integers and strings are padded with zeros, and
 * reading them stops at the first zero. Lengths are expected to suit the type already, since a
 * bool is written as 1 byte and a mac as 6 whatever length is passed.
 */
#include "field_value.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace vdtool {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr unsigned kMacLength = 6;

Encoded refused(std::string reason) { return {{}, std::move(reason)}; }

// The leading false says that the field is not empty, so unreadable contents stay distinct from an
// unset field.
Decoded not_a_value(std::string reason) { return {false, {}, std::move(reason)}; }

// Taking an unsigned char keeps bytes from 0x80 up, as in UTF-8 text, from counting as negative
// and so as control characters.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Two hex digits at text[at], or -1.
int hex_byte(std::string_view text, std::size_t at)
{
    if (at + 2 > text.size())
        return -1;
    const int high = hex_value(text[at]);
    const int low = hex_value(text[at + 1]);
    // Both digits must be valid; "a5" gives 10 * 16 + 5 = 165.
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

void append_hex(std::string &text, unsigned char byte)
{
    text += kHexDigits[byte >> 4];
    text += kHexDigits[byte & 0x0F];
}

// The text before the field's first 0 byte.
std::string_view text_of(const unsigned char *bytes, unsigned length)
{
    const auto *chars = reinterpret_cast<const char *>(bytes);
    // A field filled to its last byte has no 0, so find returns the end and the whole length is
    // the text.
    return {chars, static_cast<std::size_t>(std::find(chars, chars + length, '\0') - chars)};
}

// Decimal text as the typed writer prints it: an optional '-' and digits, 32 bits.
std::optional<int> decimal_of(std::string_view text)
{
    // The sign is set aside only for the digit check, which refuses a lone "-", a '+' and blanks.
    // The conversion below takes the full text and fails outside the int range, as for 2147483648.
    const std::string_view digits = text.substr(!text.empty() && text[0] == '-' ? 1 : 0);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

Encoded encode_integer(unsigned length, std::string_view text)
{
    const std::optional<int> value = decimal_of(text);
    if (!value)
        return refused(std::string("'").append(text).append("' is not a decimal 32-bit integer"));
    // Printing the number again drops leading zeros before the length is tested, so "007" is
    // stored as "7" and fits in 1 byte.
    const std::string digits = std::to_string(*value);
    if (digits.size() > length)
        return refused(digits + " does not fit in " + std::to_string(length) + " bytes");
    Bytes bytes(length, 0);
    std::copy(digits.begin(), digits.end(), bytes.begin());
    return {bytes, std::nullopt};
}

Encoded encode_string(unsigned length, std::string_view text)
{
    // Text of exactly the field's length is accepted without a closing 0, which text_of allows
    // for.
    if (text.size() > length)
        return refused("longer than " + std::to_string(length) + " bytes");
    // This also refuses a 0 byte, which would cut the value short when read back. decode_string
    // applies the same test.
    if (std::any_of(text.begin(), text.end(), [](char c) { return is_control(static_cast<unsigned char>(c)); }))
        return refused("a control character in the text");
    Bytes bytes(length, 0);
    std::copy(text.begin(), text.end(), bytes.begin());
    return {bytes, std::nullopt};
}

Encoded encode_bytes(unsigned length, std::string_view text)
{
    // Unlike a string, the value must fill the field: 4 bytes take exactly 8 digits, with no
    // padding and no separators.
    if (text.size() != std::size_t{length} * 2)
        return refused("expected " + std::to_string(length * 2) + " hex digits");
    Bytes bytes(length, 0);
    for (unsigned i = 0; i < length; ++i) {
        const int byte = hex_byte(text, i * 2);
        if (byte < 0)
            return refused(std::string("'").append(text).append("' is not hex"));
        bytes[i] = static_cast<unsigned char>(byte);
    }
    return {bytes, std::nullopt};
}

Encoded encode_mac(std::string_view text)
{
    // Two digits and a colon for each byte, less the last colon: 6 * 3 - 1 = 17.
    constexpr std::size_t kMacText = kMacLength * 3 - 1; // aa:bb:cc:dd:ee:ff
    Bytes bytes(kMacLength, 0);
    bool valid = text.size() == kMacText;
    for (unsigned i = 0; valid && i < kMacLength; ++i) {
        const int byte = hex_byte(text, i * 3);
        // Byte 1 is read at 3 and its colon at 5. The last byte has no colon after it, so the
        // index test must come first to avoid reading past the text. After a failure the loop ends
        // and the bytes are dropped.
        valid = byte >= 0 && (i + 1 == kMacLength || text[i * 3 + 2] == ':');
        bytes[i] = static_cast<unsigned char>(byte);
    }
    if (!valid)
        return refused(std::string("'").append(text).append("' is not a MAC address aa:bb:cc:dd:ee:ff"));
    return {bytes, std::nullopt};
}

Decoded decode_boolean(unsigned char byte)
{
    // Capitals are accepted when reading but reported in lower case, the only form encode_value
    // takes.
    if (byte == 'y' || byte == 'Y')
        return {false, "y", std::nullopt};
    if (byte == 'n' || byte == 'N')
        return {false, "n", std::nullopt};
    char shown[8];
    std::snprintf(shown, sizeof shown, "0x%02x", byte);
    return not_a_value(std::string("holds the byte ") + shown + ", not y or n");
}

Decoded decode_integer(const unsigned char *bytes, unsigned length)
{
    const std::optional<int> value = decimal_of(text_of(bytes, length));
    if (!value)
        return not_a_value("does not hold a decimal integer");
    // Going through the number means that a stored "007" is shown as "7".
    return {false, std::to_string(*value), std::nullopt};
}

Decoded decode_string(const unsigned char *bytes, unsigned length)
{
    const std::string_view text = text_of(bytes, length);
    if (std::any_of(text.begin(), text.end(), [](char c) { return is_control(static_cast<unsigned char>(c)); }))
        return not_a_value("holds bytes that are not text (read it as bytes)");
    return {false, std::string(text), std::nullopt};
}

Decoded decode_hex(const unsigned char *bytes, unsigned length, const char *separator)
{
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        if (i > 0)
            text += separator;
        append_hex(text, bytes[i]);
    }
    return {false, text, std::nullopt};
}

} // namespace

Encoded encode_value(FieldType type, unsigned length, std::string_view text)
{
    // Comes before the choice of type, so that empty text clears a field of any type, even where
    // the type's own parser would refuse it.
    if (text.empty())
        return {Bytes(length, 0), std::nullopt};
    switch (type) {
    case FieldType::boolean:
        if (text != "y" && text != "n")
            return refused(std::string("'").append(text).append("' is not y or n"));
        return {Bytes{static_cast<unsigned char>(text[0])}, std::nullopt};
    case FieldType::integer:
        return encode_integer(length, text);
    case FieldType::string:
        return encode_string(length, text);
    case FieldType::bytes:
        return encode_bytes(length, text);
    case FieldType::mac:
        return encode_mac(text);
    }
    return refused("unknown type");
}

Decoded decode_value(FieldType type, const unsigned char *bytes, unsigned length)
{
    const bool raw = type == FieldType::bytes || type == FieldType::mac;
    // In bytes and mac a 0 is ordinary data, so 00:11:22:33:44:55 holds a value and only all zeros
    // counts as empty. The other types are empty when the first byte is 0, whatever follows it,
    // which needs a length of at least 1.
    const bool empty = raw ? std::all_of(bytes, bytes + length, [](unsigned char b) { return b == 0; }) : bytes[0] == 0;
    if (empty)
        return {true, {}, std::nullopt};
    switch (type) {
    case FieldType::boolean:
        return decode_boolean(bytes[0]);
    case FieldType::integer:
        return decode_integer(bytes, length);
    case FieldType::string:
        return decode_string(bytes, length);
    case FieldType::bytes:
        return decode_hex(bytes, length, "");
    case FieldType::mac:
        return decode_hex(bytes, length, ":");
    }
    return not_a_value("unknown type");
}

} // namespace vdtool
