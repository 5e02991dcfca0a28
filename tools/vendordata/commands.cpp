#include "commands.h"

#include "assignments.h"
#include "field_value.h"
#include "image_file.h"
#include "input_file.h"
#include "store_access.h"

#include "owned.h"
#include "trailer.h"

#include <vendordata.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace vdtool {

namespace {

void vdiagnose(const char *format, va_list args)
{
    std::fputs("vendordata: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
}

// The tool's errors: -q never hides them.
__attribute__((format(printf, 2, 3))) void diagnose(const Context &, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vdiagnose(format, args);
    va_end(args);
}

// What the tool tells beside its results, hidden by -q.
__attribute__((format(printf, 2, 3))) void notice(const Context &context, const char *format, ...)
{
    if (context.quiet)
        return;
    va_list args;
    va_start(args, format);
    vdiagnose(format, args);
    va_end(args);
}

// A line's words are shown only to whom the tool may show the file.
const char *withheld(const std::string &reason)
{
    return privileged() ? "refused (not shown: the tool runs with rights of another user)" : reason.c_str();
}

std::string map_path_of(const Context &context)
{
    if (!context.map_path.empty())
        return context.map_path;
    // the environment of a setuid run is its caller's
    const char *variable = secure_getenv(kMapVariable);
    return variable != nullptr && variable[0] != '\0' ? variable : kDefaultMapPath;
}

std::optional<FieldMap> load_map(const Context &context)
{
    const std::string path = map_path_of(context);
    std::string error;
    const std::optional<std::string> text = read_input(path, error);
    if (!text) {
        diagnose(context, "%s: cannot read the field map: %s", path.c_str(), error.c_str());
        return std::nullopt;
    }
    MapResult result = parse_field_map(*text);
    if (result.error) {
        diagnose(context, "%s:%u: %s", path.c_str(), result.error->line, withheld(result.error->reason));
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

// The copy in a partition image or image file, with what it is worth.
std::optional<CopyReport> copy_in_file(const Context &context)
{
    std::string error;
    const std::optional<std::string> file = read_input(context.image_path, error);
    if (!file) {
        diagnose(context, "%s: %s", context.image_path.c_str(), error.c_str());
        return std::nullopt;
    }
    CopyReport report;
    report.label = "image";
    report.name = context.image_path;
    report.size = static_cast<uint32_t>(file->size());
    report.state = CopyState::blank;
    const std::optional<FoundCopy> found = find_copy(*file);
    if (!found)
        return report;
    report.offset = static_cast<uint32_t>(found->offset);
    report.bytes.assign(found->copy.begin(), found->copy.begin() + VD_IMAGE_SIZE);
    const vd::trailer::Assessment assessment = vd::trailer::assess(found->copy.data());
    report.sequence = assessment.sequence;
    report.checksum = assessment.verdict == vd::trailer::Verdict::verified     ? Checksum::verified
                      : assessment.verdict == vd::trailer::Verdict::mismatched ? Checksum::mismatched
                                                                               : Checksum::none;
    // a start-up does not load a copy whose trailer does not match it
    report.state = has_marker(report.bytes) && report.checksum != Checksum::mismatched ? CopyState::valid
                                                                                       : CopyState::damaged;
    return report;
}

std::optional<Bytes> store_image(const Context &context)
{
    if (!context.image_path.empty()) {
        const std::optional<CopyReport> copy = copy_in_file(context);
        if (!copy)
            return std::nullopt;
        if (copy->state != CopyState::valid) {
            diagnose(context, "%s: no copy that a start-up would load (see vendordata status --image)",
                     context.image_path.c_str());
            return std::nullopt;
        }
        return copy->bytes;
    }
    std::optional<Bytes> image;
    {
        const StoreOutputAside aside(context.store_lines);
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
        if (!reason.empty() && assignment.line != 0 && privileged()) {
            diagnose(context, "%s%s", where.c_str(), withheld(reason));
            refused = true;
            continue;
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
        std::string error;
        const std::optional<std::string> text = read_input(script, error);
        if (!text) {
            diagnose(context, "%s: %s", script.c_str(), error.c_str());
            return std::nullopt;
        }
        AssignmentList list = parse_assignments(*text);
        for (const AssignmentError &refusal : list.errors)
            diagnose(context, "%s:%u: %s", script.c_str(), refusal.line, withheld(refusal.reason));
        refused = refused || !list.errors.empty();
        all.insert(all.end(), list.assignments.begin(), list.assignments.end());
    }
    if (refused)
        return std::nullopt;
    return all;
}

int commit(const Context &context, const std::vector<CheckedValue> &values)
{
    Committed result;
    {
        const StoreOutputAside aside(context.store_lines);
        result = commit_spans(spans_of(values));
    }
    switch (result) {
    case Committed::durable:
        return kSuccess;
    case Committed::no_lock:
        diagnose(context, "the store lock could not be taken for writing: nothing was changed");
        return kUnavailable;
    case Committed::failed:
        break;
    }
    diagnose(context, "the commit failed or is not durable: the record may not survive a restart");
    return kNotDurable;
}

// ---------------------------------------------------------------- status

void print_checksum(const CopyReport &copy)
{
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

void print_copy(const CopyReport &copy, const Inspection &inspection)
{
    std::printf("%s: %s", copy.label.c_str(), copy.name.c_str());
    if (copy.state == CopyState::missing && copy.device.empty()) {
        std::printf(", no partition\n");
        return;
    }
    std::printf(" on %s", copy.device.c_str());
    if (!inspection.emmc)
        std::printf(", %u bytes", copy.size);
    if (!copy.found.empty())
        std::printf("\n  found: %s", copy.found.c_str());
    std::printf("\n  copy: %s", state_name(copy.state));
    if (!copy.reason.empty())
        std::printf(": %s\n", copy.reason.c_str());
    else if (copy.offset == 0xFFFFFFFFU)
        std::printf(", no good erase block\n");
    else if (inspection.emmc)
        std::printf(" at 0x%x\n", copy.offset);
    else
        std::printf(" at 0x%x, after %u bad block%s\n", copy.offset, copy.bad_before, copy.bad_before == 1 ? "" : "s");
    if (copy.state == CopyState::unreadable || copy.state == CopyState::blank)
        return;
    print_checksum(copy);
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
        const StoreOutputAside aside(context.store_lines);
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
    std::string error;
    const std::optional<std::string> text = read_input(path, error);
    if (!text) {
        diagnose(context, "%s: %s", path.c_str(), error.c_str());
        return std::nullopt;
    }
    if (text->size() != VD_IMAGE_SIZE) {
        diagnose(context, "%s: %zu bytes, an image is %d", path.c_str(), text->size(), VD_IMAGE_SIZE);
        return std::nullopt;
    }
    Bytes image(text->begin(), text->end());
    if (!has_marker(image)) {
        diagnose(context, "%s: no marker at bytes 124..127: not an image", path.c_str());
        return std::nullopt;
    }
    return image;
}

// `image` with the assignments applied, every field allowed (a factory sets
// the read-only ones), or nothing after the lines that refuse them.
std::optional<Bytes> with_assignments(const Context &context, Bytes image, const std::vector<std::string> &arguments,
                                      const std::string &script)
{
    const std::optional<std::vector<Assignment>> assignments = gather_assignments(context, arguments, script);
    if (!assignments)
        return std::nullopt;
    const std::optional<FieldMap> map = load_map(context);
    if (!map)
        return std::nullopt;
    const std::optional<std::vector<CheckedValue>> values = check_assignments(context, *map, *assignments, script);
    if (!values)
        return std::nullopt;
    for (const CheckedValue &value : *values)
        std::copy(value.bytes.begin(), value.bytes.end(), image.begin() + value.field->offset);
    return image;
}

std::optional<Bytes> image_from_fields(const Context &context, const std::string &path)
{
    return with_assignments(context, blank_image(), {}, path);
}

bool write_all(int fd, const unsigned char *bytes, std::size_t length)
{
    for (std::size_t done = 0; done < length;) {
        const ssize_t wrote = write(fd, bytes + done, length - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

// The copy, then the fill in pieces: a partition may be larger than memory.
bool write_partition(int fd, const PartitionImage &partition)
{
    if (!write_all(fd, partition.copy.data(), partition.copy.size()))
        return false;
    const Bytes fill(64 * 1024, partition.fill);
    for (uint64_t left = partition.size - partition.copy.size(); left > 0;) {
        const std::size_t piece = static_cast<std::size_t>(std::min<uint64_t>(left, fill.size()));
        if (!write_all(fd, fill.data(), piece))
            return false;
        left -= piece;
    }
    return true;
}

// Each copy a repair left as it was not, and why.
void report_unmended(const Context &context, const Inspection &after)
{
    for (const CopyReport *copy : {&after.primary, &after.backup})
        if (!valid(*copy))
            diagnose(context, "repair: the %s copy (%s) is %s%s%s", copy->label.c_str(), copy->name.c_str(),
                     state_name(copy->state), copy->reason.empty() ? "" : ": ", copy->reason.c_str());
    if (valid(after.primary) && valid(after.backup))
        diagnose(context, "repair: the copies still differ");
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
    if (!context.image_path.empty()) {
        const std::optional<CopyReport> copy = copy_in_file(context);
        if (!copy)
            return kUsage;
        std::printf("image: %s, %u bytes\n  copy: %s", copy->name.c_str(), copy->size, state_name(copy->state));
        if (copy->state == CopyState::blank) {
            std::printf(", no record in it\nstate: no store\n");
            return kUnavailable;
        }
        std::printf(" at 0x%x\n", copy->offset);
        print_checksum(*copy);
        std::printf("state: %s\n", copy->state == CopyState::valid ? "loads" : "does not load");
        return copy->state == CopyState::valid ? kSuccess : kUnavailable;
    }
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
        notice(context, "both copies are valid and equal: nothing to repair");
        return kSuccess;
    }
    if (status == kUnavailable) {
        diagnose(context, "no copy loads: nothing to repair from (see vendordata provision)");
        return kUnavailable;
    }
    // a commit of the image the store loads rewrites every copy from it
    const int committed = commit(context, {});
    const std::optional<Inspection> after = inspect_store(context);
    if (!after)
        return kUnavailable;
    if (committed == kSuccess)
        print_inspection(*after);
    if (verdict(*after) != kSuccess)
        report_unmended(context, *after);
    return committed != kSuccess ? committed : verdict(*after);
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
        const StoreOutputAside aside(context.store_lines);
        written = provision(*image, reason);
    }
    if (!written) {
        diagnose(context, "provisioning failed: %s", reason.c_str());
        return kNotDurable;
    }
    return kSuccess;
}

int run_image(const Context &context, const ImageRequest &request)
{
    if (request.fields_path.empty() == request.base_path.empty() ||
        (!request.fields_path.empty() && (!request.assignments.empty() || !request.script.empty()))) {
        diagnose(context, "image takes --fields, or --base with NAME=VALUE arguments and -s");
        return kUsage;
    }
    if (const std::optional<std::string> fault = layout_fault(request.layout)) {
        diagnose(context, "%s", fault->c_str());
        return kUsage;
    }
    std::optional<Bytes> image;
    if (!request.fields_path.empty()) {
        image = image_from_fields(context, request.fields_path);
    } else {
        const Context base{context.quiet, context.verbose, context.map_path, request.base_path, {}};
        image = store_image(base);
        if (image && (!request.assignments.empty() || !request.script.empty()))
            image = with_assignments(context, std::move(*image), request.assignments, request.script);
    }
    if (!image)
        return kUsage;
    const PartitionImage partition = partition_image(*image, request.layout);
    const bool to_stdout = request.output.empty() || request.output == "-";
    const vd::unique_fd out(to_stdout ? dup(STDOUT_FILENO) : create_output(request.output));
    if (!out.valid() || !write_partition(out.get(), partition)) {
        diagnose(context, "%s: %s", to_stdout ? "standard output" : request.output.c_str(), std::strerror(errno));
        return kUsage;
    }
    return kSuccess;
}

void show_store_lines(const Context &context, int status)
{
    const bool failed = status != kSuccess && status != kEmpty;
    if (context.verbose || (failed && !context.quiet))
        std::fputs(lines_to_show(context.store_lines, context.verbose).c_str(), stderr);
}

} // namespace vdtool
