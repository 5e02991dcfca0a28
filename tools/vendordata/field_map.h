// The field map: which bytes of the image hold which setting, read from a text
// file of lines "NAME OFFSET LENGTH TYPE [ro]". A plain function over the
// text, so that it can be driven in-process.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vdtool {

enum class FieldType { boolean, integer, string, bytes, mac };

// The type's name in a map ("bool", "int", ...), and the type of a name.
const char *type_name(FieldType type);
std::optional<FieldType> type_named(std::string_view name);

struct Field {
    std::string name;
    unsigned offset = 0;
    unsigned length = 0;
    FieldType type = FieldType::bytes;
    bool read_only = false;
};

// Why a map, or one span, cannot be used; line 0 when no line is to blame.
struct MapError {
    unsigned line = 0;
    std::string reason;
};

struct FieldMap {
    std::vector<Field> fields; // in the order of the file
    const Field *find(std::string_view name) const;
};

// A span's fault as a field ("outside the 2048 bytes", "covers the marker at
// bytes 124..127", a mac that is not 6 bytes), or nothing when it is usable.
std::optional<std::string> span_fault(unsigned offset, unsigned length, FieldType type);

// The map in `text`, or the first line that makes it unusable and why.
struct MapResult {
    FieldMap map;
    std::optional<MapError> error;
};
MapResult parse_field_map(std::string_view text);

} // namespace vdtool
