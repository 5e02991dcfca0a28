/*
 * Reads the text of a map into a list of fields and keeps the first reason that makes the map
 * unusable. Each line is cut into words, the words become one field checked by itself, and that
 * field is then compared with the fields accepted before it. The order matters, because the
 * overlap test relies on spans that have already passed span_fault. No state is kept between
 * calls.
 */
#include "field_map.h"

#include "text_lines.h"

#include <vendordata.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <utility>

namespace vdtool {

namespace {

// Read in both directions by type_name and type_named, so a printed name can be read back. A type
// without a row prints as "?" and cannot be named in a map.
constexpr std::array<std::pair<FieldType, const char *>, 5> kTypeNames{{
    {FieldType::boolean, "bool"},
    {FieldType::integer, "int"},
    {FieldType::string, "string"},
    {FieldType::bytes, "bytes"},
    {FieldType::mac, "mac"},
}};

constexpr unsigned kMacLength = 6;

// With '\r' as a blank, one left at the end of a line does not stick to the last word: "ro\r"
// still reads as "ro".
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The line's words, up to a '#' that starts a comment.
std::vector<std::string_view> words_of(std::string_view line)
{
    // Without a '#', find gives npos and the whole line is kept. A '#' inside a word cuts it too.
    line = line.substr(0, line.find('#'));
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && is_blank(line[at]))
            ++at;
        std::size_t end = at;
        while (end < line.size() && !is_blank(line[end]))
            ++end;
        // Trailing blanks leave end equal to at, which would otherwise add an empty word. The
        // words are views into the caller's text and must not outlive it.
        if (end > at)
            words.push_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

bool valid_name(std::string_view name)
{
    // The cast matters because isalnum and isalpha are undefined for a negative char.
    const auto allowed = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
    };
    return !name.empty() && (std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_') &&
           std::all_of(name.begin(), name.end(), allowed);
}

// Decimal, or hexadecimal after 0x; the whole word must be the number.
std::optional<unsigned> number_of(std::string_view word)
{
    int base = 10;
    // A bare "0x" stays decimal, where parsing stops at the 'x' and the word is refused.
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
        base = 16;
        word.remove_prefix(2);
    }
    unsigned value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value, base);
    // Overflow sets error, while a tail as in "12k" leaves end short of the word's end.
    if (error != std::errc() || end != word.data() + word.size() || word.empty())
        return std::nullopt;
    return value;
}

bool overlap(const Field &a, const Field &b)
{
    // Spans that only touch do not overlap: with 0..3 and 4..7, 4 < 4 is false. The sums cannot
    // wrap, since both spans lie within the image.
    return a.offset < b.offset + b.length && b.offset < a.offset + a.length;
}

// One map line's field, or why the line is refused.
std::pair<std::optional<Field>, std::string> field_of(const std::vector<std::string_view> &words)
{
    if (words.size() < 4 || words.size() > 5)
        return {std::nullopt, "expected NAME OFFSET LENGTH TYPE [ro]"};
    Field field;
    field.name = words[0];
    if (!valid_name(field.name))
        return {std::nullopt, "bad field name '" + field.name + "'"};
    const std::optional<unsigned> offset = number_of(words[1]);
    const std::optional<unsigned> length = number_of(words[2]);
    if (!offset)
        return {std::nullopt, "bad offset '" + std::string(words[1]) + "'"};
    if (!length)
        return {std::nullopt, "bad length '" + std::string(words[2]) + "'"};
    const std::optional<FieldType> type = type_named(words[3]);
    if (!type)
        return {std::nullopt, "unknown type '" + std::string(words[3]) + "' (bool, int, string, bytes or mac)"};
    if (words.size() == 5 && words[4] != "ro")
        return {std::nullopt, "unknown flag '" + std::string(words[4]) + "' (only ro)"};
    field.offset = *offset;
    field.length = *length;
    field.type = *type;
    field.read_only = words.size() == 5;
    if (const std::optional<std::string> fault = span_fault(field.offset, field.length, field.type))
        return {std::nullopt, field.name + ": " + *fault};
    return {field, ""};
}

// Why `field` cannot join the fields read so far, or "".
std::string clash_with(const FieldMap &map, const Field &field)
{
    for (const Field &earlier : map.fields) {
        if (earlier.name == field.name)
            return "field '" + field.name + "' named twice";
        if (overlap(earlier, field))
            return "'" + field.name + "' overlaps '" + earlier.name + "'";
    }
    return "";
}

} // namespace

const char *type_name(FieldType type)
{
    for (const auto &[known, name] : kTypeNames)
        if (known == type)
            return name;
    return "?";
}

std::optional<FieldType> type_named(std::string_view name)
{
    for (const auto &[type, known] : kTypeNames)
        if (name == known)
            return type;
    return std::nullopt;
}

const Field *FieldMap::find(std::string_view name) const
{
    for (const Field &field : fields)
        if (field.name == name)
            return &field;
    return nullptr;
}

std::optional<std::string> span_fault(unsigned offset, unsigned length, FieldType type)
{
    if (length == 0)
        return "length 0";
    // Subtracting instead of adding avoids wrap-around, and the first test keeps the subtraction
    // from going below zero. In 2048 bytes, offset 2040 with length 16 fails as 16 > 8.
    if (offset > VD_IMAGE_SIZE || length > VD_IMAGE_SIZE - offset)
        return "outside the " + std::to_string(VD_IMAGE_SIZE) + " bytes of the image";
    // Length 4 at offset 120 ends just before the marker and passes; length 5 is refused.
    if (offset < VD_MARKER_OFFSET + 4 && VD_MARKER_OFFSET < offset + length)
        return "covers the marker at bytes 124..127";
    if (type == FieldType::boolean && length != 1)
        return "a bool is 1 byte";
    if (type == FieldType::mac && length != kMacLength)
        return "a mac is 6 bytes";
    return std::nullopt;
}

MapResult parse_field_map(std::string_view text)
{
    MapResult result;
    for_each_line(text, [&result](std::string_view line, unsigned number) {
        const std::vector<std::string_view> words = words_of(line);
        // Lines after the first error are still visited but ignored, so the error reported is the
        // earliest one.
        if (result.error || words.empty())
            return;
        auto [field, reason] = field_of(words);
        // A missing field comes with a non-empty reason from field_of, so the dereference below is
        // reached only with a field present.
        if (field)
            reason = clash_with(result.map, *field);
        if (!reason.empty())
            result.error = MapError{number, reason};
        else
            result.map.fields.push_back(std::move(*field));
    });
    return result;
}

} // namespace vdtool
