// The command-line tool's field map and its value encodings: a map text, and
// a value given to every field it defines.
//
// Input (cut at 0x1e): the map text, then the value text.
#include "field_map.h"
#include "field_value.h"
#include "fuzz_input.h"

#include <string>

namespace {

using fuzzworld::check;

bool same(const vdtool::Field &a, const vdtool::Field &b)
{
    return a.name == b.name && a.offset == b.offset && a.length == b.length && a.type == b.type &&
           a.read_only == b.read_only;
}

// The map written back as map lines: it must read as the same fields.
std::string map_text(const vdtool::FieldMap &map)
{
    std::string text;
    for (const vdtool::Field &field : map.fields) {
        text += field.name + " " + std::to_string(field.offset) + " " + std::to_string(field.length) + " " +
                vdtool::type_name(field.type) + (field.read_only ? " ro" : "") + "\n";
    }
    return text;
}

void check_fields(const vdtool::FieldMap &map)
{
    for (std::size_t i = 0; i < map.fields.size(); ++i) {
        const vdtool::Field &field = map.fields[i];
        check(!vdtool::span_fault(field.offset, field.length, field.type), "every field of a map is usable");
        check(map.find(field.name) == &field, "a field is found by its name, and only it");
        for (std::size_t j = 0; j < i; ++j) {
            const vdtool::Field &earlier = map.fields[j];
            check(field.offset >= earlier.offset + earlier.length || earlier.offset >= field.offset + field.length,
                  "no two fields share a byte");
        }
    }
    const vdtool::MapResult again = vdtool::parse_field_map(map_text(map));
    check(!again.error && again.map.fields.size() == map.fields.size(), "a map written back reads whole");
    for (std::size_t i = 0; i < map.fields.size(); ++i)
        check(same(again.map.fields[i], map.fields[i]), "a map written back reads as the same fields");
}

// A value that a field takes becomes exactly `length` bytes, which read back
// as a text that becomes the same bytes again.
void check_value(const vdtool::Field &field, std::string_view text)
{
    const vdtool::Encoded encoded = vdtool::encode_value(field.type, field.length, text);
    if (encoded.error)
        return;
    check(encoded.bytes.size() == field.length, "an encoded value fills its field exactly");
    const vdtool::Decoded decoded = vdtool::decode_value(field.type, encoded.bytes.data(), field.length);
    check(!decoded.error, "an encoded value decodes");
    if (decoded.empty)
        return;
    const vdtool::Encoded again = vdtool::encode_value(field.type, field.length, decoded.text);
    check(!again.error && again.bytes == encoded.bytes, "a decoded value encodes to the same bytes");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    const auto piece = fuzzworld::pieces(data, size, 2);
    const vdtool::MapResult result = vdtool::parse_field_map(piece[0]);
    if (result.error) {
        check(result.error->line >= 1 && !result.error->reason.empty(), "a refused map names a line and why");
        return 0;
    }
    check_fields(result.map);
    for (const vdtool::Field &field : result.map.fields)
        check_value(field, piece[1]);
    return 0;
}
