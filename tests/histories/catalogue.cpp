/*
 * Supplies the fixed tables of flows and fields, and the steps that turn a field into a store
 * call. A value starts in fresh_value, which asks the model which bytes a position has already
 * held, and goes on to store_write, which converts those bytes to the argument type its kind
 * needs. The two must agree on each kind's alphabet. When an image is not one the model allows,
 * describe names the fields at fault, using hex for their bytes.
 */
#include "catalogue.h"

#include "vendordata.h"

#include <algorithm>
#include <string>

namespace history {

const std::vector<Flow> &flows()
{
    static const std::vector<Flow> all{
        {"nand", false, 2048, false, false, false},
        {"nand-chunk", false, 2048, false, true, false},
        {"nand4k", false, 4096, false, false, false},
        {"nand4k-chunk", false, 4096, false, true, false},
        {"nand-bad0", false, 2048, true, false, false},
        {"nand-bad0-chunk", false, 2048, true, true, false},
        {"emmc", true, 0, false, false, false},
        {"emmc-chunk", true, 0, false, true, false},
        {"nand-worn", false, 2048, false, false, true},
        {"nand-bad0-worn-chunk", false, 2048, true, true, true},
    };
    return all;
}

std::optional<Flow> flow_named(const std::string &name)
{
    for (const Flow &flow : flows())
        if (name == flow.name)
            return flow;
    return std::nullopt;
}

const Field *field_named(const std::string &name)
{
    for (const Field &field : kFields)
        if (name == field.name)
            return &field;
    return nullptr;
}

Image factory_image()
{
    Image image(VD_IMAGE_SIZE);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i * 13 + 7);
    // The marker goes in last, over the pattern, most significant byte first.
    for (std::size_t i = 0; i < 4; ++i)
        image[VD_MARKER_OFFSET + i] = static_cast<uint8_t>(VD_MARKER >> (24 - 8 * i));
    return image;
}

// Nothing is recorded in the model here, so a second call before the model learns of the value
// picks the same bytes. One exhausted position fails the whole field: a bool gives 'y', then 'n',
// then nullopt.
std::optional<Patch> fresh_value(const Model &model, const Field &field)
{
    Patch patch{field.pos, {}};
    for (unsigned i = 0; i < field.len; ++i) {
        std::vector<uint8_t> alphabet;
        // A first digit of at least 1 keeps all nine digits significant, and 999999999 still fits
        // an int.
        if (field.kind == 'i')
            for (char digit = i == 0 ? '1' : '0'; digit <= '9'; ++digit)
                alphabet.push_back(static_cast<uint8_t>(digit));
        else if (field.kind == 'b')
            alphabet = {'y', 'n'};
        else
            for (int byte = field.kind == 's' ? 0x21 : 1; byte <= (field.kind == 's' ? 0x7e : 255); ++byte)
                alphabet.push_back(static_cast<uint8_t>(byte));
        const auto unseen = std::find_if(alphabet.begin(), alphabet.end(),
                                         [&](uint8_t byte) { return !model.seen(field.pos + i, byte); });
        if (unseen == alphabet.end())
            return std::nullopt;
        patch.bytes.push_back(*unseen);
    }
    return patch;
}

int store_write(char kind, unsigned pos, unsigned len, std::vector<uint8_t> bytes)
{
    switch (kind) {
    case 'i':
        return qk_vendor_data_write_int(std::stoi(std::string(bytes.begin(), bytes.end())), pos, len);
    case 's':
        // The terminator goes into this function's own copy; len still counts only the field's
        // bytes.
        bytes.push_back(0);
        return qk_vendor_data_write_string(reinterpret_cast<char *>(bytes.data()), pos, len);
    case 'b':
        return qk_vendor_data_write_bool(bytes.at(0) == 'y', pos);
    default:
        return qk_vendor_data_write(bytes.data(), pos, len);
    }
}

const Field &decay(Image &chunk, unsigned reboot)
{
    // With 17 fields, reboot 18 picks index 1, int1. Only the field's first byte changes: '1'
    // (0x31) becomes '5' (0x35).
    const Field &field = kFields[reboot % std::size(kFields)];
    chunk[field.pos] ^= 0x04;
    return field;
}

std::string describe(const Model &model, const Image &image)
{
    std::string text;
    const std::vector<Image> allowed = model.loadable();
    for (const Field &field : kFields) {
        const Image part(image.begin() + field.pos, image.begin() + field.pos + field.len);
        // Each field may match a different allowed image, so a mixture of two passes here and gets
        // the closing text below. With no allowed image, every field is listed.
        const bool matches = std::any_of(allowed.begin(), allowed.end(), [&](const Image &may) {
            return Image(may.begin() + field.pos, may.begin() + field.pos + field.len) == part;
        });
        if (!matches)
            text += std::string(" ") + field.name + "=" + hex(part);
    }
    if (vendor_data_check(const_cast<unsigned char *>(image.data())) != 0)
        text += " (no marker)";
    return text.empty() ? " (each field matches some image, not all at once)" : text;
}

std::string hex(const std::vector<uint8_t> &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

} // namespace history
