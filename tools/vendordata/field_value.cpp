#include "field_value.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>

namespace vdtool {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr unsigned kMacLength = 6;

Encoded refused(std::string reason) { return {{}, std::move(reason)}; }

// The leading false says that the field is not empty, so unreadable contents stay distinct from an
// unset field.
Decoded not_a_value(std::string reason) { return {false, {}, std::move(reason)}; }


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

bool is_c0_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The length of the UTF-8 sequence at text[at] (2 to 4 bytes), or 0 when
// none starts there.
std::size_t utf8_sequence(std::string_view text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    const std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xF0 && lead <= 0xF4                               ? 4
                                                                                            : 0;
    if (length == 0 || at + length > text.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i)
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
    // no overlong form, no surrogate, nothing past U+10FFFF
    const unsigned char second = byte(at + 1);
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90) ||
        (lead == 0xF4 && second > 0x8F))
        return 0;
    return length;
}

// Where a terminal would take a byte of the text as a control: C0 and DEL,
// and C1 (0x80..0x9F) both as a raw byte and as U+0080..U+009F in UTF-8.
// Other UTF-8 is text; other bytes above 0x7F are taken as they are.
std::optional<std::size_t> first_control(std::string_view text)
{
    for (std::size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (is_c0_control(c))
            return at;
        const std::size_t sequence = c >= 0x80 ? utf8_sequence(text, at) : 0;
        if ((sequence == 0 && c >= 0x80 && c <= 0x9F) ||
            (sequence == 2 && c == 0xC2 && static_cast<unsigned char>(text[at + 1]) <= 0x9F))
            return at;
        at += sequence == 0 ? 1 : sequence;
    }
    return std::nullopt;
}

// The text with every byte of a control character as \xNN, and '\' as
// \\: a text that cannot be shown as it is, shown without acting on a terminal.
std::string escaped(std::string_view text)
{
    std::string shown;
    for (std::size_t at = 0; at < text.size();) {
        const std::optional<std::size_t> control = first_control(text.substr(at));
        const std::size_t plain = control.value_or(text.size() - at);
        for (const char c : text.substr(at, plain)) {
            if (c == '\\')
                shown += '\\';
            shown += c;
        }
        at += plain;
        if (!control)
            break;
        // a C1 character in UTF-8 is two bytes, each shown
        const std::size_t length = static_cast<unsigned char>(text[at]) == 0xC2 ? 2 : 1;
        for (std::size_t i = 0; i < length; ++i) {
            shown += "\\x";
            append_hex(shown, static_cast<unsigned char>(text[at + i]));
        }
        at += length;
    }
    return shown;
}

// The text before the field's first 0 byte.
std::string_view text_of(const unsigned char *bytes, unsigned length)
{
    const auto *chars = reinterpret_cast<const char *>(bytes);
    // A field filled to its last byte has no 0, so find returns the end and the whole length is
    // the text.
    return {chars, static_cast<std::size_t>(std::find(chars, chars + length, '\0') - chars)};
}

// The prefixes 0x, 0o and 0b as the store's integer reader takes them, and
// the base: each looked for in that order after the ones before, the last
// found winning ("0x0b101" reads as binary 101 there).
int base_of(std::string_view &digits)
{
    constexpr std::pair<const char *, int> kPrefixes[] = {{"0x", 16}, {"0o", 8}, {"0b", 2}};
    int found = 10;
    for (const auto &[prefix, base] : kPrefixes)
        if (digits.starts_with(prefix)) {
            digits.remove_prefix(2);
            found = base;
        }
    return found;
}

// An integer as the store's reader takes it: an optional '-', then decimal
// digits or digits after 0x, 0o or 0b; the whole text, 32 bits (after a '-'
// down to -2147483648).
std::optional<int> integer_of(std::string_view text)
{
    const bool negative = text.starts_with('-');
    std::string_view digits = text.substr(negative ? 1 : 0);
    const int base = base_of(digits);
    // from_chars takes no sign or prefix of its own: they are refused here
    if (digits.empty() || digits[0] == '-' || digits[0] == '+')
        return std::nullopt;
    uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    const uint64_t limit = negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
    if (error != std::errc() || end != digits.data() + digits.size() || magnitude > limit)
        return std::nullopt;
    return static_cast<int>(negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude));
}

Encoded encode_integer(unsigned length, std::string_view text)
{
    const std::optional<int> value = integer_of(text);
    if (!value)
        return refused(std::string("'").append(text).append("' is not a 32-bit integer (decimal, 0x, 0o or 0b)"));
    // stored in decimal, as the typed writer stores it
    const std::string digits = std::to_string(*value);
    if (digits.size() > length)
        return refused(digits + " does not fit in " + std::to_string(length) + " bytes");
    Bytes bytes(length, 0);
    std::copy(digits.begin(), digits.end(), bytes.begin());
    return {bytes, std::nullopt};
}

Encoded encode_string(unsigned length, std::string_view text)
{
    if (text.size() > length)
        return refused("longer than " + std::to_string(length) + " bytes");
    if (first_control(text))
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

// The spellings of yes and no that scripts use, in any case; the field
// holds 'y' or 'n', which the store's reader takes.
Encoded encode_boolean(std::string_view text)
{
    constexpr const char *kYes[] = {"y", "yes", "true", "on", "1"};
    constexpr const char *kNo[] = {"n", "no", "false", "off", "0"};
    const auto spelled = [text](const char *word) {
        return std::equal(text.begin(), text.end(), word, word + std::strlen(word),
                          [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    };
    if (std::any_of(std::begin(kYes), std::end(kYes), spelled))
        return {Bytes{'y'}, std::nullopt};
    if (std::any_of(std::begin(kNo), std::end(kNo), spelled))
        return {Bytes{'n'}, std::nullopt};
    return refused(std::string("'").append(text).append("' is not a boolean (y/n, yes/no, true/false, on/off, 1/0)"));
}

Encoded encode_mac(std::string_view text)
{
    constexpr std::size_t kMacText = kMacLength * 3 - 1; // aa:bb:cc:dd:ee:ff
    Bytes bytes(kMacLength, 0);
    bool valid = text.size() == kMacText;
    for (unsigned i = 0; valid && i < kMacLength; ++i) {
        const int byte = hex_byte(text, i * 3);
        valid = byte >= 0 && (i + 1 == kMacLength || text[i * 3 + 2] == ':');
        bytes[i] = static_cast<unsigned char>(byte);
    }
    if (!valid)
        return refused(std::string("'").append(text).append("' is not a MAC address aa:bb:cc:dd:ee:ff"));
    // the low bit of the first byte makes a group address (broadcast among them): no interface's own
    if ((bytes[0] & 0x01) != 0)
        return refused(std::string("'").append(text).append("' is a multicast or broadcast address, not a device's"));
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
    const std::optional<int> value = integer_of(text_of(bytes, length));
    if (!value)
        return not_a_value("does not hold an integer");
    return {false, std::to_string(*value), std::nullopt};
}

Decoded decode_string(const unsigned char *bytes, unsigned length)
{
    const std::string_view text = text_of(bytes, length);
    if (first_control(text))
        return not_a_value("holds bytes that are not text: \"" + escaped(text) + "\" (read it as bytes)");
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
    if (text.empty())
        return {Bytes(length, 0), std::nullopt};
    switch (type) {
    case FieldType::boolean:
        return encode_boolean(text);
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
