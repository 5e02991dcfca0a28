/*
 * Splits CSV text into rows as wide as the first line, and works out the value a counter gives the
 * board at a given index. parse_csv cuts the text into lines and hands those that are not blank to
 * cells_of, a scanner that tracks quotes; the first fault ends the parse with its line number.
 * counted picks a helper by field type, and the helper reads the start, adds the index and writes
 * the sum back as text, or fills in error and returns nothing. No state is kept between calls.
 */
#include "batch.h"

#include "field_value.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>

namespace vdtool {

namespace {

struct LineCells {
    std::vector<std::string> cells;
    std::optional<std::string> error;
};

// One line's cells (the line without its end).
LineCells cells_of(std::string_view line)
{
    LineCells result;
    std::string cell;
    bool quoted = false;
    // Stays set after the closing quote until the next comma, so that an empty quoted cell cannot
    // open a second quote and text behind a quoted cell is refused.
    bool was_quoted = false;
    for (std::size_t at = 0; at < line.size(); ++at) {
        const char c = line[at];
        // Inside quotes a comma is plain text and a doubled quote stands for one, so "a,""b"""
        // becomes a,"b". A quote followed by anything else closes the cell.
        if (quoted) {
            if (c != '"')
                cell += c;
            else if (at + 1 < line.size() && line[at + 1] == '"')
                cell += line[++at];
            else
                quoted = false;
        } else if (c == ',') {
            result.cells.push_back(std::move(cell));
            cell.clear();
            was_quoted = false;
        } else if (c == '"' && cell.empty() && !was_quoted) {
            quoted = was_quoted = true;
        } else if (was_quoted) {
            result.error = "text after a quoted cell";
            return result;
        } else {
            cell += c;
        }
    }
    if (quoted)
        result.error = "a quote that does not end on its line";
    result.cells.push_back(std::move(cell));
    return result;
}

std::string on_line(unsigned line, const std::string &reason) { return "line " + std::to_string(line) + ": " + reason; }

std::optional<std::string> counted_mac(const std::string &start, unsigned long index, std::string &error)
{
    const Encoded encoded = encode_value(FieldType::mac, 6, start);
    if (encoded.error) {
        error = *encoded.error;
        return std::nullopt;
    }
    uint64_t first = 0;
    for (const unsigned char byte : encoded.bytes)
        first = first << 8 | byte;
    // Six bytes cannot exceed kLast, so kLast - first does not wrap, and comparing this way round
    // avoids overflowing first + index.
    constexpr uint64_t kLast = (uint64_t{1} << 48) - 1;
    if (index > kLast - first) {
        error = "counts past ff:ff:ff:ff:ff:ff";
        return std::nullopt;
    }
    const uint64_t value = first + index;
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", static_cast<unsigned>(value >> 40 & 0xFF),
                  static_cast<unsigned>(value >> 32 & 0xFF), static_cast<unsigned>(value >> 24 & 0xFF),
                  static_cast<unsigned>(value >> 16 & 0xFF), static_cast<unsigned>(value >> 8 & 0xFF),
                  static_cast<unsigned>(value & 0xFF));
    return std::string(text);
}

std::optional<std::string> counted_integer(const std::string &start, unsigned long index, std::string &error)
{
    // the field's own reading of the start, 0x and the like included
    const Encoded encoded = encode_value(FieldType::integer, 11, start);
    if (encoded.error) {
        error = *encoded.error;
        return std::nullopt;
    }
    const Decoded first = decode_value(FieldType::integer, encoded.bytes.data(), 11);
    const int64_t value = std::stoll(first.text) + static_cast<int64_t>(index);
    // The sum is made in 64 bits, so 2147483647 with index 1 shows up as 2147483648 and is refused
    // instead of wrapping.
    if (value > INT32_MAX) {
        error = "counts past 2147483647";
        return std::nullopt;
    }
    return std::to_string(value);
}

std::optional<std::string> counted_string(const std::string &start, unsigned long index, std::string &error)
{
    const auto digits_from =
        std::find_if_not(start.rbegin(), start.rend(), [](char c) { return c >= '0' && c <= '9'; });
    const std::size_t width = static_cast<std::size_t>(digits_from - start.rbegin());
    // At most 18 digits stay below 10^18, which stoull can hold.
    if (width == 0 || width > 18) {
        error = "'" + start + "' does not end in 1 to 18 decimal digits to count in";
        return std::nullopt;
    }
    const std::string prefix = start.substr(0, start.size() - width);
    std::string number = std::to_string(std::stoull(start.substr(prefix.size())) + index);
    // SN-0099 with index 1 has width 4 and prefix SN-; 99 + 1 = 100 is padded to SN-0100. SN-9999
    // becomes SN-10000, one character longer: the field's length is not known here.
    if (number.size() < width)
        number.insert(0, width - number.size(), '0');
    return prefix + number;
}

} // namespace

Csv parse_csv(std::string_view text)
{
    Csv csv;
    unsigned line = 0;
    bool header = true;
    while (!text.empty()) {
        // A last line without a newline gives npos, which min turns into the rest of the text.
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view content = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        // Blank lines are counted too, so the number matches the line in the file.
        ++line;
        if (content.ends_with('\r'))
            content.remove_suffix(1);
        if (content.find_first_not_of(" \t") == std::string_view::npos)
            continue;
        LineCells found = cells_of(content);
        if (found.error) {
            csv.error = on_line(line, *found.error);
            return csv;
        }
        if (header) {
            csv.columns = std::move(found.cells);
            header = false;
        } else if (found.cells.size() != csv.columns.size()) {
            // With other widths refused, callers may index a row's cells by column number.
            csv.error = on_line(line, std::to_string(found.cells.size()) + " cells, the first line names " +
                                          std::to_string(csv.columns.size()));
            return csv;
        } else {
            csv.rows.push_back({line, std::move(found.cells)});
        }
    }
    if (header)
        csv.error = "no line names the columns";
    return csv;
}

std::optional<std::string> counted(FieldType type, const std::string &start, unsigned long index, std::string &error)
{
    switch (type) {
    case FieldType::mac:
        return counted_mac(start, index, error);
    case FieldType::integer:
        return counted_integer(start, index, error);
    case FieldType::string:
        return counted_string(start, index, error);
    case FieldType::boolean:
    case FieldType::bytes:
        break;
    }
    error = std::string("a ") + type_name(type) + " field does not count";
    return std::nullopt;
}

} // namespace vdtool
