// A field's value as text and as the bytes the image holds, both ways, in the
// encodings the store's typed accessors use. Plain functions over buffers.
#pragma once

#include "field_map.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vdtool {

using Bytes = std::vector<unsigned char>;

// The `length` bytes that `text` becomes in a field of `type`, or why the
// text is refused. An empty text clears the field (all bytes 0).
struct Encoded {
    Bytes bytes;
    std::optional<std::string> error;
};
Encoded encode_value(FieldType type, unsigned length, std::string_view text);

// A field's bytes as text. A field holds no value when its first byte is 0;
// bytes and mac fields are raw data, where a first byte 0 is ordinary, and
// hold no value only when every byte is 0.
struct Decoded {
    bool empty = false;
    std::string text;
    std::optional<std::string> error; // the bytes are no value of the type
};
Decoded decode_value(FieldType type, const unsigned char *bytes, unsigned length);

} // namespace vdtool
