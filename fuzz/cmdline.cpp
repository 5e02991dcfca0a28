// The kernel command line: the address of the reserved-memory chunk.
//
// Input: the /proc/cmdline text, whole.
#include "fuzz_world.h"
#include "vendordata_private.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace {

using fuzzworld::check;

constexpr std::string_view kKey = "res_vd_addr=";

// The value's hexadecimal digits, after blanks and an optional 0x: nothing
// for a sign or more than 32 bits, 0 without a digit.
std::optional<uint32_t> hex_value(std::string_view value)
{
    std::size_t i = 0;
    while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i])))
        ++i;
    if (i < value.size() && (value[i] == '+' || value[i] == '-'))
        return std::nullopt;
    if (i + 2 < value.size() && value[i] == '0' && (value[i + 1] == 'x' || value[i + 1] == 'X') &&
        std::isxdigit(static_cast<unsigned char>(value[i + 2])))
        i += 2;
    uint64_t number = 0;
    for (; i < value.size() && std::isxdigit(static_cast<unsigned char>(value[i])); ++i) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(value[i])));
        number = number * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        if (number > UINT32_MAX)
            return std::nullopt;
    }
    return static_cast<uint32_t>(number);
}

constexpr std::size_t kReadLimit = 2047;

// The address the command line names: its first line is read up to its
// newline, 2047 bytes at most, and searched as text (to its first NUL) for
// the key. The value ends at the first space, and then may be 10 characters
// long at most; without a space it runs to the line's end, and when the read
// stopped at its limit before that end the value is only a start: refused.
uint32_t expected_address(std::string_view text)
{
    const std::size_t newline = text.find('\n');
    const std::size_t read = std::min(kReadLimit, newline == std::string_view::npos ? text.size() : newline + 1);
    const bool cut = read == kReadLimit && text[read - 1] != '\n' && text.size() > read;
    std::string_view line = text.substr(0, read);
    line = line.substr(0, line.find('\0'));
    const std::size_t key = line.find(kKey);
    if (key == std::string_view::npos)
        return 0;
    std::string_view value = line.substr(key + kKey.size());
    value = value.substr(0, value.find('\n'));
    const std::size_t space = value.find(' ');
    if (space == std::string_view::npos)
        return cut ? 0 : hex_value(value).value_or(0);
    value = value.substr(0, space);
    return value.size() > 10 ? 0 : hex_value(value).value_or(0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    fuzzworld::write_cmdline(text);

    const auto address = static_cast<uint32_t>(vendor_data_parse_offset());

    check(address == expected_address(text), "the address as the command line writes it, or 0");
    return 0;
}
