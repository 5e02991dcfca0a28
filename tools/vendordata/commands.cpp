#include "commands.h"

#include "assignments.h"
#include "field_value.h"
#include "store_access.h"

#include <vendordata.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <cerrno>

namespace vdtool {

namespace {

constexpr unsigned char kMarker[4] = {0x56, 0x44, 0x20, 0x7F};

__attribute__((format(printf, 2, 3))) void diagnose(const Context &context, const char *format, ...)
{
    if (context.quiet)
        return;
    std::fputs("vendordata: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

// A whole file, or standard input for "-".
std::optional<std::string> read_input(const std::string &path)
{
    if (path == "-")
        return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string map_path_of(const Context &context)
{
    if (!context.map_path.empty())
        return context.map_path;
    const char *variable = std::getenv(kMapVariable);
    return variable != nullptr && variable[0] != '\0' ? variable : kDefaultMapPath;
}

std::optional<FieldMap> load_map(const Context &context)
{
    const std::string path = map_path_of(context);
    const std::optional<std::string> text = read_input(path);
    if (!text) {
        diagnose(context, "%s: cannot read the field map: %s", path.c_str(), std::strerror(errno));
        return std::nullopt;
    }
    MapResult result = parse_field_map(*text);
    if (result.error) {
        diagnose(context, "%s:%u: %s", path.c_str(), result.error->line, result.error->reason.c_str());
        return std::nullopt;
    }
    return std::move(result.map);
}

// The field that --at, --len and --as describe.
std::optional<Field> direct_field(const Context &context, const DirectSpan &span)
{
    const std::optional<FieldType> type = type_named(span.as);
    if (!span.len || !type) {
        diagnose(context, "--at needs --len, and --as one of bool, int, string, bytes, mac");
        return std::nullopt;
    }
    if (const std::optional<std::string> fault = span_fault(*span.at, *span.len, *type)) {
        diagnose(context, "span %u+%u: %s", *span.at, *span.len, fault->c_str());
        return std::nullopt;
    }
    return Field{std::string("@").append(std::to_string(*span.at)), *span.at, *span.len, *type, false};
}

std::optional<Bytes> store_image(const Context &context)
{
    std::optional<Bytes> image;
    {
        const StoreOutputAside aside(context.quiet);
        image = load_image();
    }
    if (!image)
        diagnose(context, "no valid copy of the record could be loaded (see vendordata status)");
    return image;
}

Decoded decode_field(const Field &field, const Bytes &image)
{
    return decode_value(field.type, image.data() + field.offset, field.length);
}

// ---------------------------------------------------------------- set

// One assignment checked against the map; `where` prefixes its diagnostics.
struct CheckedValue {
    const Field *field;
    Bytes bytes;
    std::string where;
};

// The assignments as spans, or nothing after a line for every refused one.
std::optional<std::vector<CheckedValue>> check_assignments(const Context &context, const FieldMap &map,
                                                           const std::vector<Assignment> &assignments,
                                                           const std::string &source)
{
    std::vector<CheckedValue> checked;
    bool refused = false;
    for (const Assignment &assignment : assignments) {
        const std::string where = assignment.line ? source + ":" + std::to_string(assignment.line) + ": " : "";
        const Field *field = map.find(assignment.name);
        std::string reason;
        Encoded encoded;
        if (field == nullptr) {
            reason = "no such field";
        } else if (encoded = encode_value(field->type, field->length, assignment.value); encoded.error) {
            reason = *encoded.error;
        } else {
            for (const CheckedValue &earlier : checked)
                if (earlier.field == field)
                    reason = "given twice";
        }
        if (!reason.empty()) {
            diagnose(context, "%s%s: %s", where.c_str(), assignment.name.c_str(), reason.c_str());
            refused = true;
            continue;
        }
        checked.push_back({field, std::move(encoded.bytes), where});
    }
    if (refused)
        return std::nullopt;
    return checked;
}

// Read-only fields may only be given the value they hold.
bool read_only_kept(const Context &context, const std::vector<CheckedValue> &values, const Bytes &image)
{
    bool kept = true;
    for (const CheckedValue &value : values) {
        const Field &field = *value.field;
        if (field.read_only && !std::equal(value.bytes.begin(), value.bytes.end(), image.begin() + field.offset)) {
            diagnose(context, "%s%s: read-only field (--force to change it)", value.where.c_str(),
                     field.name.c_str());
            kept = false;
        }
    }
    return kept;
}

std::vector<Span> spans_of(const std::vector<CheckedValue> &values)
{
    std::vector<Span> spans;
    for (const CheckedValue &value : values)
        spans.push_back({value.field->offset, value.bytes});
    return spans;
}

// The assignments of the arguments and of the script, or nothing after the lines that refuse them.
std::optional<std::vector<Assignment>> gather_assignments(const Context &context,
                                                          const std::vector<std::string> &arguments,
                                                          const std::string &script)
{
    std::vector<Assignment> all;
    bool refused = false;
    for (const std::string &argument : arguments) {
        if (std::optional<Assignment> assignment = parse_assignment(argument)) {
            all.push_back(std::move(*assignment));
        } else {
            diagnose(context, "'%s': expected NAME=VALUE", argument.c_str());
            refused = true;
        }
    }
    if (!script.empty()) {
        const std::optional<std::string> text = read_input(script);
        if (!text) {
            diagnose(context, "%s: %s", script.c_str(), std::strerror(errno));
            return std::nullopt;
        }
        AssignmentList list = parse_assignments(*text);
        for (const AssignmentError &error : list.errors)
            diagnose(context, "%s:%u: %s", script.c_str(), error.line, error.reason.c_str());
        refused = refused || !list.errors.empty();
        all.insert(all.end(), list.assignments.begin(), list.assignments.end());
    }
    if (refused)
        return std::nullopt;
    return all;
}

int commit(const Context &context, const std::vector<CheckedValue> &values)
{
    int result;
    {
        const StoreOutputAside aside(context.quiet);
        result = commit_spans(spans_of(values));
    }
    if (result != 0) {
        diagnose(context, "the commit failed or is not durable: the record may not survive a restart");
        return kNotDurable;
    }
    return kSuccess;
}

// ---------------------------------------------------------------- status

void print_copy(const CopyReport &copy, const Inspection &inspection)
{
    std::printf("%s: %s", copy.label.c_str(), copy.name.c_str());
    if (copy.state == CopyState::missing) {
        std::printf(", no partition\n");
        return;
    }
    std::printf(" on %s", copy.device.c_str());
    if (!inspection.emmc)
        std::printf(", %u bytes", copy.size);
    std::printf("\n  copy: %s", state_name(copy.state));
    if (copy.offset == 0xFFFFFFFFU)
        std::printf(", no good erase block\n");
    else if (inspection.emmc)
        std::printf(" at 0x%x\n", copy.offset);
    else
        std::printf(" at 0x%x, after %u bad block%s\n", copy.offset, copy.bad_before, copy.bad_before == 1 ? "" : "s");
    if (copy.state == CopyState::unreadable || copy.state == CopyState::blank)
        return;
    switch (copy.checksum) {
    case Checksum::verified:
        std::printf("  checksum: verified, sequence %llu\n", static_cast<unsigned long long>(copy.sequence));
        break;
    case Checksum::mismatched:
        std::printf("  checksum: does not match the image\n");
        break;
    case Checksum::none:
        std::printf("  checksum: none (written by the factory or an older version)\n");
        break;
    }
}

const char *chunk_text(ChunkState state)
{
    switch (state) {
    case ChunkState::none:
        return "not configured";
    case ChunkState::unreadable:
        return "cannot be mapped";
    case ChunkState::unused:
        return "not in use (no image there)";
    case ChunkState::in_use:
        return "in use";
    }
    return "?";
}

bool valid(const CopyReport &copy) { return copy.state == CopyState::valid; }

bool healthy(const Inspection &inspection)
{
    const CopyReport &primary = inspection.primary, &backup = inspection.backup;
    return valid(primary) && valid(backup) && primary.bytes == backup.bytes && primary.checksum == backup.checksum &&
           primary.sequence == backup.sequence;
}

int verdict(const Inspection &inspection)
{
    if (!valid(inspection.primary) && !valid(inspection.backup))
        return kUnavailable;
    return healthy(inspection) ? kSuccess : kDegraded;
}

void print_inspection(const Inspection &inspection)
{
    std::printf("flow: %s\n", inspection.emmc ? "emmc" : "nand");
    if (!inspection.emmc)
        std::printf("geometry: erase block %u, page %u\n", inspection.block_size, inspection.page_size);
    print_copy(inspection.primary, inspection);
    print_copy(inspection.backup, inspection);
    if (valid(inspection.primary) && valid(inspection.backup))
        std::printf("copies: %s\n", healthy(inspection) ? "equal" : "different");
    if (inspection.chunk == ChunkState::none)
        std::printf("chunk: %s\n", chunk_text(inspection.chunk));
    else
        std::printf("chunk: 0x%x, %s\n", inspection.chunk_address, chunk_text(inspection.chunk));
    const int status = verdict(inspection);
    std::printf("state: %s\n", status == kSuccess ? "healthy" : status == kDegraded ? "degraded" : "no store");
}

std::optional<Inspection> inspect_store(const Context &context)
{
    Inspection inspection;
    {
        const StoreOutputAside aside(context.quiet);
        inspection = inspect();
    }
    if (!inspection.found) {
        diagnose(context, "the store's partitions are not found");
        return std::nullopt;
    }
    return inspection;
}

// ---------------------------------------------------------------- provision

Bytes blank_image()
{
    Bytes image(VD_IMAGE_SIZE, 0);
    std::memcpy(image.data() + VD_MARKER_OFFSET, kMarker, sizeof kMarker);
    return image;
}

std::optional<Bytes> image_from_file(const Context &context, const std::string &path)
{
    const std::optional<std::string> text = read_input(path);
    if (!text) {
        diagnose(context, "%s: %s", path.c_str(), std::strerror(errno));
        return std::nullopt;
    }
    if (text->size() != VD_IMAGE_SIZE) {
        diagnose(context, "%s: %zu bytes, an image is %d", path.c_str(), text->size(), VD_IMAGE_SIZE);
        return std::nullopt;
    }
    Bytes image(text->begin(), text->end());
    if (vendor_data_check(image.data()) != 0) {
        diagnose(context, "%s: no marker at bytes 124..127: not an image", path.c_str());
        return std::nullopt;
    }
    return image;
}

std::optional<Bytes> image_from_fields(const Context &context, const std::string &path)
{
    const std::optional<FieldMap> map = load_map(context);
    if (!map)
        return std::nullopt;
    const std::optional<std::vector<Assignment>> assignments = gather_assignments(context, {}, path);
    if (!assignments)
        return std::nullopt;
    const std::optional<std::vector<CheckedValue>> values = check_assignments(context, *map, *assignments, path);
    if (!values)
        return std::nullopt;
    Bytes image = blank_image();
    for (const CheckedValue &value : *values)
        std::copy(value.bytes.begin(), value.bytes.end(), image.begin() + value.field->offset);
    return image;
}

} // namespace

int run_get(const Context &context, const std::vector<std::string> &names, bool value_only, const DirectSpan &span)
{
    std::vector<Field> fields;
    if (span.at) {
        const std::optional<Field> field = direct_field(context, span);
        if (!field || !names.empty()) {
            if (field)
                diagnose(context, "--at takes no field names");
            return kUsage;
        }
        fields.push_back(*field);
        value_only = true;
    } else {
        if (names.empty() || (value_only && names.size() != 1)) {
            diagnose(context, value_only ? "-n takes exactly one field name" : "no field named");
            return kUsage;
        }
        const std::optional<FieldMap> map = load_map(context);
        if (!map)
            return kUsage;
        for (const std::string &name : names) {
            const Field *field = map->find(name);
            if (field == nullptr) {
                diagnose(context, "%s: no such field", name.c_str());
                return kUsage;
            }
            fields.push_back(*field);
        }
    }
    const std::optional<Bytes> image = store_image(context);
    if (!image)
        return kUnavailable;

    int status = kSuccess;
    for (const Field &field : fields) {
        const Decoded value = decode_field(field, *image);
        if (value.error) {
            diagnose(context, "%s: %s", field.name.c_str(), value.error->c_str());
            status = kUsage;
        } else if (value.empty) {
            if (status == kSuccess)
                status = kEmpty;
        } else if (value_only) {
            std::printf("%s\n", value.text.c_str());
        } else {
            std::printf("%s=%s\n", field.name.c_str(), value.text.c_str());
        }
    }
    return status;
}

int run_set(const Context &context, const std::vector<std::string> &arguments, const std::string &script, bool force,
            const DirectSpan &span)
{
    FieldMap map;
    std::vector<Assignment> assignments;
    if (span.at) {
        const std::optional<Field> field = direct_field(context, span);
        if (!field || arguments.size() != 1 || !script.empty()) {
            if (field)
                diagnose(context, "--at takes one VALUE and no -s");
            return kUsage;
        }
        map.fields.push_back(*field);
        assignments.push_back({0, field->name, arguments[0]});
    } else {
        std::optional<std::vector<Assignment>> gathered = gather_assignments(context, arguments, script);
        if (!gathered)
            return kUsage;
        if (gathered->empty()) {
            diagnose(context, "nothing to set");
            return kUsage;
        }
        std::optional<FieldMap> loaded = load_map(context);
        if (!loaded)
            return kUsage;
        map = std::move(*loaded);
        assignments = std::move(*gathered);
    }
    const std::optional<std::vector<CheckedValue>> values = check_assignments(context, map, assignments, script);
    if (!values)
        return kUsage;
    const std::optional<Bytes> image = store_image(context);
    if (!image)
        return kUnavailable;
    if (!force && !read_only_kept(context, *values, *image))
        return kUsage;
    return commit(context, *values);
}

int run_export(const Context &context)
{
    const std::optional<FieldMap> map = load_map(context);
    if (!map)
        return kUsage;
    const std::optional<Bytes> image = store_image(context);
    if (!image)
        return kUnavailable;
    int status = kSuccess;
    for (const Field &field : map->fields) {
        const Decoded value = decode_field(field, *image);
        if (value.error) {
            // the line that would restore it cannot be written: say so in the backup too
            std::printf("# %s not exported: %s\n", field.name.c_str(), value.error->c_str());
            diagnose(context, "%s: %s", field.name.c_str(), value.error->c_str());
            status = kUsage;
            continue;
        }
        std::printf("%s=%s\n", field.name.c_str(), value.text.c_str());
    }
    return status;
}

int run_dump(const Context &context, bool raw)
{
    const std::optional<Bytes> image = store_image(context);
    if (!image)
        return kUnavailable;
    if (raw) {
        std::fwrite(image->data(), 1, image->size(), stdout);
        return kSuccess;
    }
    constexpr std::size_t kRow = 16;
    for (std::size_t row = 0; row < image->size(); row += kRow) {
        std::string text;
        std::printf("%04zx ", row);
        for (std::size_t i = row; i < row + kRow; ++i) {
            const unsigned char byte = (*image)[i];
            std::printf(" %02x", byte);
            text += byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '.';
        }
        std::printf("  |%s|\n", text.c_str());
    }
    return kSuccess;
}

int run_status(const Context &context)
{
    const std::optional<Inspection> inspection = inspect_store(context);
    if (!inspection)
        return kUnavailable;
    print_inspection(*inspection);
    return verdict(*inspection);
}

int run_repair(const Context &context)
{
    const std::optional<Inspection> before = inspect_store(context);
    if (!before)
        return kUnavailable;
    const int status = verdict(*before);
    if (status == kSuccess) {
        diagnose(context, "both copies are valid and equal: nothing to repair");
        return kSuccess;
    }
    if (status == kUnavailable) {
        diagnose(context, "no copy loads: nothing to repair from (see vendordata provision)");
        return kUnavailable;
    }
    // a commit of the image the store loads rewrites every copy from it
    if (const int committed = commit(context, {}); committed != kSuccess)
        return committed;
    const std::optional<Inspection> after = inspect_store(context);
    if (!after)
        return kUnavailable;
    print_inspection(*after);
    return verdict(*after);
}

int run_provision(const Context &context, const std::string &image_path, const std::string &fields_path, bool force)
{
    if (image_path.empty() == fields_path.empty()) {
        diagnose(context, "provision takes one of --image and --fields");
        return kUsage;
    }
    const std::optional<Bytes> image =
        image_path.empty() ? image_from_fields(context, fields_path) : image_from_file(context, image_path);
    if (!image)
        return kUsage;
    const std::optional<Inspection> inspection = inspect_store(context);
    if (!inspection)
        return kUnavailable;
    if (!force && (valid(inspection->primary) || valid(inspection->backup))) {
        diagnose(context, "a copy of the record already loads (--force to overwrite it)");
        return kUsage;
    }
    std::string reason;
    bool written;
    {
        const StoreOutputAside aside(context.quiet);
        written = provision(*image, reason);
    }
    if (!written) {
        diagnose(context, "provisioning failed: %s", reason.c_str());
        return kNotDurable;
    }
    return kSuccess;
}

} // namespace vdtool
