/*
 * Carries out the tool's commands; each run_ function takes the shared Context and returns the
 * exit status. Input text becomes a FieldMap and a list of Assignment, check_assignments encodes
 * these into CheckedValue, and the result is either committed to the store as spans or copied into
 * an image in memory. Commands that read values get their record from store_image, which takes it
 * from an image file or from the store. Results go to standard output and diagnostics to standard
 * error. Calls into the store run under a StoreOutputAside on context.store_lines, which
 * show_store_lines prints from, so that function belongs after the command.
 */
#include "commands.h"

#include "assignments.h"
#include "batch.h"
#include "field_value.h"
#include "image_file.h"
#include "input_file.h"
#include "store_access.h"

#include "owned.h"
#include "trailer.h"

#include <vendordata.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace vdtool {

namespace {

// in the order the tool gives its members
using Json = nlohmann::ordered_json;

// JSON text is UTF-8: a string's bytes that are not are shown as U+FFFD
void print_json(const Json &document)
{
    // The replace handler matters because dump by default throws on bytes that are not UTF-8, and
    // a string field may hold such bytes.
    std::puts(document.dump(2, ' ', false, Json::error_handler_t::replace).c_str());
}

// The shared body of diagnose and notice; the caller starts and ends args, which are used up after
// this call.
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
    // The pointer borrows from reason, so the string has to outlive the diagnostic that prints it.
    return privileged() ? "refused (not shown: the tool runs with rights of another user)" : reason.c_str();
}

// Picks the map's path: -f first, then the environment variable, then the default. A variable that
// is set but empty counts as not set.
std::string map_path_of(const Context &context)
{
    if (!context.map_path.empty())
        return context.map_path;
    // the environment of a setuid run is its caller's
    const char *variable = secure_getenv(kMapVariable);
    // secure_getenv gives null in a setuid run, so such a run falls through to the default path
    // unless -f names a map.
    return variable != nullptr && variable[0] != '\0' ? variable : kDefaultMapPath;
}

std::optional<FieldMap> load_map(const Context &context)
{
    const std::string path = map_path_of(context);
    std::string error;
    const std::optional<std::string> text = read_input(path, error);
    if (!text) {
        // a board without a map of its own yet: the installed example shows one
        const bool no_default = path == kDefaultMapPath && error == std::strerror(ENOENT);
        // The hint appears when the path equals the default and the message is the one for ENOENT.
        // The test compares text, so it depends on read_input reporting a missing file in
        // strerror's words.
        diagnose(context, "%s: cannot read the field map: %s%s", path.c_str(), error.c_str(),
                 no_default ? " (the example " VD_EXAMPLE_MAP_INSTALLED " shows one: copy it there and fit it to the "
                              "board, or give a map with -f)"
                            : "");
        return std::nullopt;
    }
    // Parsing stops the command at the error the parser reports; its line number is shown in any
    // case, its reason goes through withheld because it may quote the file.
    MapResult result = parse_field_map(*text);
    if (result.error) {
        diagnose(context, "%s:%u: %s", path.c_str(), result.error->line, withheld(result.error->reason));
        return std::nullopt;
    }
    // A member is not moved implicitly on return, so the map is moved out explicitly.
    return std::move(result.map);
}

// The field that --at, --len and --as describe.
std::optional<Field> direct_field(const Context &context, const DirectSpan &span)
{
    // span.at has to be set, as it is dereferenced below without a test; run_get and run_set both
    // check it first.
    const std::optional<FieldType> type = type_named(span.as);
    if (!span.len || !type) {
        diagnose(context, "--at needs --len, and --as one of bool, int, string, bytes, mac");
        return std::nullopt;
    }
    // The map's parser plays no part for a direct span, so its offset, length and type are checked
    // here before anything reads or writes through them.
    if (const std::optional<std::string> fault = span_fault(*span.at, *span.len, *type)) {
        diagnose(context, "span %u+%u: %s", *span.at, *span.len, fault->c_str());
        return std::nullopt;
    }
    // The name is made from the offset, so --at 128 gives @128, which diagnostics show and run_set
    // uses to look the field up. read_only is false, so read_only_kept lets a direct span through
    // without --force.
    return Field{std::string("@").append(std::to_string(*span.at)), *span.at, *span.len, *type, false};
}

// The copy in a partition image or image file, with what it is worth.
std::optional<CopyReport> copy_in_file(const Context &context)
{
    // Nothing is returned just when the file cannot be read. A file without a copy, or with a
    // damaged one, still gives a report, and the caller judges its state.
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
    // Blank is the answer when find_copy finds nothing; offset, bytes and checksum then keep their
    // defaults, so callers have to look at the state before using them.
    report.state = CopyState::blank;
    const std::optional<FoundCopy> found = find_copy(*file);
    if (!found)
        return report;
    report.offset = static_cast<uint32_t>(found->offset);
    // The report keeps the image alone, while assess below gets the whole copy because it needs
    // the trailer as well.
    report.bytes.assign(found->copy.begin(), found->copy.begin() + VD_IMAGE_SIZE);
    const vd::trailer::Assessment assessment = vd::trailer::assess(found->copy.data());
    // The sequence is stored whatever the verdict is; the printing functions use it for a verified
    // trailer and leave it out otherwise.
    report.sequence = assessment.sequence;
    // A verdict that is neither verified nor mismatched becomes none. Such a copy still counts as
    // valid below if it has its marker, which is how a factory image without a trailer loads.
    report.checksum = assessment.verdict == vd::trailer::Verdict::verified     ? Checksum::verified
                      : assessment.verdict == vd::trailer::Verdict::mismatched ? Checksum::mismatched
                                                                               : Checksum::none;
    // a start-up does not load a copy whose trailer does not match it
    report.state = has_marker(report.bytes) && report.checksum != Checksum::mismatched ? CopyState::valid
                                                                                       : CopyState::damaged;
    return report;
}

// Gives the record that get, set, export and dump work on, or nothing after a diagnostic. With
// --image the store is not touched.
std::optional<Bytes> store_image(const Context &context)
{
    if (!context.image_path.empty()) {
        const std::optional<CopyReport> copy = copy_in_file(context);
        if (!copy)
            return std::nullopt;
        // Blank and damaged copies are refused alike, so that values are not read out of a record
        // a device would not start with.
        if (copy->state != CopyState::valid) {
            diagnose(context, "%s: no copy that a start-up would load (see vendordata status --image)",
                     context.image_path.c_str());
            return std::nullopt;
        }
        return copy->bytes;
    }
    // The image is declared outside the inner block so that the StoreOutputAside has ended before
    // diagnose writes to standard error. The other store calls in this file are laid out the same
    // way.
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
    // No bounds are checked here: the field's span has to lie inside the image.
    return decode_value(field.type, image.data() + field.offset, field.length);
}

// A value in JSON: a boolean or an integer as one, the other types as the text set takes.
Json value_json(FieldType type, const Decoded &value)
{
    // An empty field becomes null, which keeps it apart from false, 0 and an empty string. The
    // caller has to rule out value.error first, since stoll below throws on text that is not a
    // number.
    if (value.empty)
        return nullptr;
    if (type == FieldType::boolean)
        return value.text == "y";
    if (type == FieldType::integer)
        return std::stoll(value.text);
    return value.text;
}

// Every mapped field's value, and why the ones that hold no value of their type do not.
Json fields_json(const Context &context, const FieldMap &map, const Bytes &image)
{
    // A field lands in exactly one of the two objects. Callers can tell from an empty not_exported
    // that the whole map could be decoded.
    Json fields = Json::object(), refused = Json::object();
    for (const Field &field : map.fields) {
        const Decoded value = decode_field(field, image);
        if (value.error) {
            diagnose(context, "%s: %s", field.name.c_str(), value.error->c_str());
            refused[field.name] = *value.error;
        } else {
            fields[field.name] = value_json(field.type, value);
        }
    }
    return {{"fields", fields}, {"not_exported", refused}};
}

// ---------------------------------------------------------------- set

// One assignment checked against the map; `where` prefixes its diagnostics.
struct CheckedValue {
    // Points into the map's fields, so the map has to outlive the checked values and its field
    // list must not change meanwhile.
    const Field *field;
    // The value as the image stores it, to be placed at the field's offset.
    Bytes bytes;
    std::string where;
};

// The assignments as spans, or nothing after a line for every refused one.
std::optional<std::vector<CheckedValue>> check_assignments(const Context &context, const FieldMap &map,
                                                           const std::vector<Assignment> &assignments,
                                                           const std::string &source)
{
    // The loop goes on after a refusal, so one run reports each bad assignment. A single refusal
    // still discards the whole list, and no part of it is applied.
    std::vector<CheckedValue> checked;
    bool refused = false;
    for (const Assignment &assignment : assignments) {
        const std::string where = assignment.line ? source + ":" + std::to_string(assignment.line) + ": " : "";
        const Field *field = map.find(assignment.name);
        std::string reason;
        Encoded encoded;
        // The value is encoded inside the second condition, so that branch is taken when encoding
        // fails, and the last one has the encoded bytes ready.
        if (field == nullptr) {
            reason = "no such field";
        } else if (encoded = encode_value(field->type, field->length, assignment.value); encoded.error) {
            reason = *encoded.error;
        } else {
            // find returns the address of the map's own field, so equal pointers mean the same
            // field. This also catches a field given both as an argument and in the script, or
            // both as a CSV column and as a counter.
            for (const CheckedValue &earlier : checked)
                if (earlier.field == field)
                    reason = "given twice";
        }
        // With another user's rights even the field name on a line of a file is kept back, and
        // just source and line are named. An argument is the caller's own text, so its name and
        // reason are shown in full.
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
        // The encoded bytes are compared, not the text, so two spellings that encode alike count
        // as the same value. Repeating the current value is therefore allowed without --force.
        if (field.read_only && !std::equal(value.bytes.begin(), value.bytes.end(), image.begin() + field.offset)) {
            diagnose(context, "%s%s: read-only field (--force to change it)", value.where.c_str(),
                     field.name.c_str());
            kept = false;
        }
    }
    return kept;
}

// No values give an empty list; run_repair depends on this to commit without changing a field.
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
    // Arguments come before the script's lines. Faulty ones are reported from both sources before
    // the command gives up, except that an unreadable script ends it at once.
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
    // An empty script name means that -s was not given.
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
    // The list may be empty, for instance for a script of comments. run_set refuses that, while
    // with_assignments accepts it and leaves the image as it was.
    return all;
}

// Writes the values to the store and turns the outcome into an exit status. The two failures
// differ in what the caller may assume: without the lock nothing was changed, after a failed
// commit the record's state is uncertain.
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
        // The cast fits %llu on platforms where uint64_t is unsigned long.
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
    // A missing copy without a device has no partition at all, so there is nothing further to
    // print. A missing copy with a device goes on and shows where it was looked for.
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
    // A reason takes the place of the position, since an offset says little about a copy that
    // could not be judged. Without one, offset 0xFFFFFFFF marks a partition with no good erase
    // block. Each branch ends the line, which the checksum line below needs.
    if (!copy.reason.empty())
        std::printf(": %s\n", copy.reason.c_str());
    else if (copy.offset == 0xFFFFFFFFU)
        std::printf(", no good erase block\n");
    else if (inspection.emmc)
        std::printf(" at 0x%x\n", copy.offset);
    else
        std::printf(" at 0x%x, after %u bad block%s\n", copy.offset, copy.bad_before, copy.bad_before == 1 ? "" : "s");
    // These two states have no trailer to speak of, so a checksum line would be misleading.
    if (copy.state == CopyState::unreadable || copy.state == CopyState::blank)
        return;
    print_checksum(copy);
}

// These words are values in the JSON output, which scripts may compare, unlike the longer wording
// of print_checksum.
const char *checksum_name(Checksum checksum)
{
    switch (checksum) {
    case Checksum::verified:
        return "verified";
    case Checksum::mismatched:
        return "mismatched";
    case Checksum::none:
        break;
    }
    return "none";
}

// The trailer's verdict and, when it is verified, its sequence.
void add_checksum_json(Json &out, const CopyReport &copy)
{
    out["checksum"] = checksum_name(copy.checksum);
    // The key is left out instead of set to 0, so a reader cannot take the number of an unverified
    // trailer for a real sequence.
    if (copy.checksum == Checksum::verified)
        out["sequence"] = copy.sequence;
}

Json copy_json(const CopyReport &copy, const Inspection &inspection)
{
    // device starts as null and stays so when there is no partition; the object then has just
    // these three keys.
    Json out{{"partition", copy.name}, {"device", nullptr}, {"state", state_name(copy.state)}};
    if (copy.state == CopyState::missing && copy.device.empty())
        return out;
    out["device"] = copy.device;
    if (!copy.found.empty())
        out["found"] = copy.found;
    if (!inspection.emmc)
        out["size"] = copy.size;
    // The order of these tests follows print_copy. The 0xFFFFFFFF mark is not passed on as a
    // number: the offset key is simply absent.
    if (!copy.reason.empty())
        out["reason"] = copy.reason;
    else if (copy.offset != 0xFFFFFFFFU)
        out["offset"] = copy.offset;
    // Unlike the text output, this count is also given when no good erase block was found.
    if (!inspection.emmc && copy.reason.empty())
        out["bad_blocks_before"] = copy.bad_before;
    // The same two states as in print_copy go without a checksum; change both places together.
    if (copy.state != CopyState::unreadable && copy.state != CopyState::blank)
        add_checksum_json(out, copy);
    return out;
}

// The chunk's state as JSON names it, and as status says it.
struct ChunkWords {
    // key is for programs reading the JSON and text for people, so the wording of text can change
    // without breaking scripts.
    const char *key;
    const char *text;
};
ChunkWords chunk_words(ChunkState state)
{
    switch (state) {
    case ChunkState::unreadable:
        return {"unreadable", "cannot be mapped"};
    case ChunkState::unused:
        return {"unused", "not in use (no image there)"};
    case ChunkState::in_use:
        return {"in_use", "in use"};
    case ChunkState::none:
        break;
    }
    // Reached for ChunkState::none, which leaves the switch by its break.
    return {"none", "not configured"};
}

bool valid(const CopyReport &copy) { return copy.state == CopyState::valid; }

// When both copies are valid, the callers below also read this as the copies being equal.
bool healthy(const Inspection &inspection) { return inspection.degraded == 0; }

int verdict(const Inspection &inspection)
{
    // This test comes first because without a valid copy there is nothing to load, however the
    // degraded count stands. One valid copy is enough to get past it.
    if (!valid(inspection.primary) && !valid(inspection.backup))
        return kUnavailable;
    return healthy(inspection) ? kSuccess : kDegraded;
}

const char *verdict_name(int status)
{
    // Words for the three statuses verdict returns; any other status would also read as "no
    // store".
    return status == kSuccess ? "healthy" : status == kDegraded ? "degraded" : "no store";
}

void print_inspection_json(const Inspection &inspection)
{
    Json out{{"flow", inspection.emmc ? "emmc" : "nand"}};
    if (!inspection.emmc)
        out["geometry"] = {{"erase_block", inspection.block_size}, {"page", inspection.page_size}};
    out["primary"] = copy_json(inspection.primary, inspection);
    out["backup"] = copy_json(inspection.backup, inspection);
    // Equality is told just for two valid copies; with one of them unusable the key is absent, not
    // false.
    if (valid(inspection.primary) && valid(inspection.backup))
        out["copies_equal"] = healthy(inspection);
    out["chunk"] = {{"state", chunk_words(inspection.chunk).key}};
    // An address exists just for a configured chunk, so "none" comes without one.
    if (inspection.chunk != ChunkState::none)
        out["chunk"]["address"] = inspection.chunk_address;
    out["state"] = verdict_name(verdict(inspection));
    print_json(out);
}

// The same facts as print_inspection_json in lines for people; a new fact usually belongs in both.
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
        std::printf("chunk: %s\n", chunk_words(inspection.chunk).text);
    else
        std::printf("chunk: 0x%x, %s\n", inspection.chunk_address, chunk_words(inspection.chunk).text);
    // The word comes from the same verdict that run_status returns, so the text and the exit
    // status agree.
    std::printf("state: %s\n", verdict_name(verdict(inspection)));
}

std::optional<Inspection> inspect_store(const Context &context)
{
    Inspection inspection;
    {
        const StoreOutputAside aside(context.store_lines);
        // The inspection is made anew on each call, so run_repair can compare the store before and
        // after its commit.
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
    // Starts from zeroes and adds the marker, without which has_marker would not accept the result
    // as an image.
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
    // The size has to match exactly: this takes a bare image, not a partition dump with a trailer
    // or fill around it.
    if (text->size() != VD_IMAGE_SIZE) {
        diagnose(context, "%s: %zu bytes, an image is %d", path.c_str(), text->size(), VD_IMAGE_SIZE);
        return std::nullopt;
    }
    Bytes image(text->begin(), text->end());
    // Size alone would let through an unrelated file that happens to be as long as an image.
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
    // The image was taken by value, so the caller's copy stays as it was if an assignment is
    // refused. The assignments are parsed before the map is loaded, so a malformed one is reported
    // even when the map is missing too.
    const std::optional<std::vector<Assignment>> assignments = gather_assignments(context, arguments, script);
    if (!assignments)
        return std::nullopt;
    const std::optional<FieldMap> map = load_map(context);
    if (!map)
        return std::nullopt;
    const std::optional<std::vector<CheckedValue>> values = check_assignments(context, *map, *assignments, script);
    if (!values)
        return std::nullopt;
    // Runs after the whole list has passed, so no half-applied image can be returned.
    for (const CheckedValue &value : *values)
        std::copy(value.bytes.begin(), value.bytes.end(), image.begin() + value.field->offset);
    return image;
}

std::optional<Bytes> image_from_fields(const Context &context, const std::string &path)
{
    // An input without assignments is accepted and gives the blank image with its marker.
    return with_assignments(context, blank_image(), {}, path);
}

bool write_all(int fd, const unsigned char *bytes, std::size_t length)
{
    // write may take less than it is given, as pipes do: if 4096 of 65536 bytes go out, the next
    // turn starts at bytes + 4096 with 61440 left.
    for (std::size_t done = 0; done < length;) {
        const ssize_t wrote = write(fd, bytes + done, length - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        // A result of 0 counts as failure too, since going on without progress could loop forever.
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
    // The subtraction is unsigned, so partition.size has to be at least the size of the copy. With
    // 100000 bytes left the loop writes 65536 and then 34464.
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
    // This function is called when the store is still not healthy, so with two valid copies the
    // remaining cause is a difference between them.
    if (valid(after.primary) && valid(after.backup))
        diagnose(context, "repair: the copies still differ");
}

} // namespace

int run_get(const Context &context, const std::vector<std::string> &names, bool value_only, const DirectSpan &span)
{
    std::vector<Field> fields;
    if (span.at) {
        const std::optional<Field> field = direct_field(context, span);
        // direct_field has already reported its own fault, so a message is added here just when
        // the span was good and names were given beside it.
        if (!field || !names.empty()) {
            if (field)
                diagnose(context, "--at takes no field names");
            return kUsage;
        }
        fields.push_back(*field);
        // A direct span has no name worth printing, so the bare value is written as with -n.
        value_only = true;
    } else {
        if (names.empty() || (value_only && names.size() != 1)) {
            diagnose(context, value_only ? "-n takes exactly one field name" : "no field named");
            return kUsage;
        }
        const std::optional<FieldMap> map = load_map(context);
        if (!map)
            return kUsage;
        // The names are resolved before the store is read, so a misspelt one ends the command
        // before any value is printed.
        for (const std::string &name : names) {
            const Field *field = map->find(name);
            if (field == nullptr) {
                diagnose(context, "%s: no such field", name.c_str());
                return kUsage;
            }
            // The field is copied because the map ends with this block, while the fields are used
            // after it.
            fields.push_back(*field);
        }
    }
    const std::optional<Bytes> image = store_image(context);
    if (!image)
        return kUnavailable;

    // One bad field does not stop the others from being printed. A value that does not decode
    // outweighs an empty one whatever their order: empty then faulty ends as kUsage, and so does
    // faulty then empty.
    int status = kSuccess;
    for (const Field &field : fields) {
        const Decoded value = decode_field(field, *image);
        if (value.error) {
            diagnose(context, "%s: %s", field.name.c_str(), value.error->c_str());
            status = kUsage;
        } else if (value.empty) {
            // An empty field prints no line at all; the status is how the caller learns of it.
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
    // Declared out here because the checked values point into it until the commit.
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
        // A script holding just comments and blank lines ends up here too, so a commit without
        // changes is not made by accident.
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
    // The record is loaded with --force as well, so a store without a valid copy is refused in
    // both cases before anything is written.
    const std::optional<Bytes> image = store_image(context);
    if (!image)
        return kUnavailable;
    if (!force && !read_only_kept(context, *values, *image))
        return kUsage;
    // The changed spans are handed over, not the image read above, which served for the read-only
    // check.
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
    if (context.json) {
        const Json out = fields_json(context, *map, *image);
        print_json(out);
        // A field that does not decode makes the export a failure, though the other fields have
        // been printed.
        return out["not_exported"].empty() ? kSuccess : kUsage;
    }
    int status = kSuccess;
    // Fields come out in map order. An empty one still gets its line here, where run_get leaves it
    // out.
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
        // The bytes go out as they are, with no newline added, so the output is as long as the
        // image.
        std::fwrite(image->data(), 1, image->size(), stdout);
        return kSuccess;
    }
    constexpr std::size_t kRow = 16;
    for (std::size_t row = 0; row < image->size(); row += kRow) {
        std::string text;
        std::printf("%04zx ", row);
        // Whole rows are read, so the image's size has to be a multiple of 16.
        for (std::size_t i = row; i < row + kRow; ++i) {
            const unsigned char byte = (*image)[i];
            std::printf(" %02x", byte);
            // Printable ASCII is shown as itself and the rest as a dot: 0x41 gives A, 0x0A gives a
            // dot, so the column stays 16 characters wide.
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
        // An unreadable file counts as a usage error here, while the commands going through
        // store_image return kUnavailable for it.
        if (!copy)
            return kUsage;
        const bool loads = copy->state == CopyState::valid;
        if (context.json) {
            Json out{{"image", copy->name}, {"size", copy->size}, {"state", state_name(copy->state)}};
            // A blank file has no copy, so its offset and checksum would be defaults and are left
            // out.
            if (copy->state != CopyState::blank) {
                out["offset"] = copy->offset;
                add_checksum_json(out, *copy);
            }
            out["loads"] = loads;
            print_json(out);
            return loads ? kSuccess : kUnavailable;
        }
        std::printf("image: %s, %u bytes\n  copy: %s", copy->name.c_str(), copy->size, state_name(copy->state));
        if (copy->state == CopyState::blank) {
            std::printf(", no record in it\nstate: no store\n");
            return kUnavailable;
        }
        std::printf(" at 0x%x\n", copy->offset);
        print_checksum(*copy);
        std::printf("state: %s\n", copy->state == CopyState::valid ? "loads" : "does not load");
        // The exit status follows the loads line: a damaged copy is described in full but still
        // fails.
        return copy->state == CopyState::valid ? kSuccess : kUnavailable;
    }
    const std::optional<Inspection> inspection = inspect_store(context);
    if (!inspection)
        return kUnavailable;
    if (context.json)
        print_inspection_json(*inspection);
    else
        print_inspection(*inspection);
    // The exit status is kDegraded when one copy still loads, so a script can tell that from a
    // store with nothing to load.
    return verdict(*inspection);
}

int run_repair(const Context &context)
{
    const std::optional<Inspection> before = inspect_store(context);
    if (!before)
        return kUnavailable;
    // Just a degraded store goes on from here. A healthy one is left unwritten, and one without a
    // valid copy has no source to repair from.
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
    // The store is looked at again even after a failed commit, so the report tells what is there
    // now and not what the commit was meant to do.
    const std::optional<Inspection> after = inspect_store(context);
    if (!after)
        return kUnavailable;
    if (committed == kSuccess)
        print_inspection(*after);
    // A commit that reports success is not taken as proof of a repair; the fresh inspection
    // decides.
    if (verdict(*after) != kSuccess)
        report_unmended(context, *after);
    // A failed commit keeps its own status even if the copies now look healthy, because they may
    // not be durable.
    return committed != kSuccess ? committed : verdict(*after);
}

int run_provision(const Context &context, const std::string &image_path, const std::string &fields_path, bool force)
{
    // Comparing the two tests for emptiness refuses both options together as well as neither.
    if (image_path.empty() == fields_path.empty()) {
        diagnose(context, "provision takes one of --image and --fields");
        return kUsage;
    }
    // The image is completed and checked before provision is called, so a bad input leaves the
    // store as it was.
    const std::optional<Bytes> image =
        image_path.empty() ? image_from_fields(context, fields_path) : image_from_file(context, image_path);
    if (!image)
        return kUsage;
    std::string reason;
    Provisioned result;
    {
        const StoreOutputAside aside(context.store_lines);
        result = provision(*image, force, reason);
    }
    // Apart from success, the messages use the reason that provision fills in. A store that
    // already holds a record is a usage error, apart from the failures of the store itself.
    switch (result) {
    case Provisioned::written:
        return kSuccess;
    case Provisioned::not_found:
        diagnose(context, "%s", reason.c_str());
        return kUnavailable;
    case Provisioned::holds_record:
        diagnose(context, "%s", reason.c_str());
        return kUsage;
    case Provisioned::failed:
        break;
    }
    diagnose(context, "provisioning failed: %s", reason.c_str());
    return kNotDurable;
}

// The record `image` starts from: --fields over an empty one, or --base
// with its assignments and script.
std::optional<Bytes> record_of(const Context &context, const ImageRequest &request)
{
    if (!request.fields_path.empty())
        return image_from_fields(context, request.fields_path);
    // A second context that points store_image at the base file, so the base passes the same test
    // as --image: it has to be a copy a start-up would load. base_path must not be empty, or the
    // store itself would be read; run_image sees to that. The initializers follow the order of
    // Context's members.
    const Context base{context.quiet, context.verbose, context.map_path, request.base_path, false, {}};
    std::optional<Bytes> image = store_image(base);
    // Without changes the base is used as it is and no field map is needed.
    if (image && (!request.assignments.empty() || !request.script.empty()))
        image = with_assignments(context, std::move(*image), request.assignments, request.script);
    return image;
}

bool write_image_file(const Context &context, const Bytes &image, const ImageLayout &layout, const std::string &output)
{
    const PartitionImage partition = partition_image(image, layout);
    const bool to_stdout = output.empty() || output == "-";
    // Standard output is duplicated because unique_fd closes what it holds, and the real one
    // should stay open.
    const vd::unique_fd out(to_stdout ? dup(STDOUT_FILENO) : create_output(output));
    if (!out.valid() || !write_partition(out.get(), partition)) {
        diagnose(context, "%s: %s", to_stdout ? "standard output" : output.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

// What a factory keeps of an image it made: its file, the record's checksum
// and sequence as its trailer holds them, and every field's value.
Json manifest_entry(const Context &context, const FieldMap &map, const Bytes &image, const std::string &file)
{
    // Eight hexadecimal digits and the terminator; leading zeroes are kept, so the text has a
    // fixed width.
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08x", vd::trailer::image_crc(image.data()));
    Json entry{{"file", file}, {"crc32", crc}, {"sequence", 0}};
    // Puts fields and not_exported beside file, crc32 and sequence at the top level of the entry.
    entry.update(fields_json(context, map, image));
    return entry;
}

// The batch's board `index` (from 1), its line's cells and counters' values over `record`.
std::optional<Bytes> board_image(const Context &context, const FieldMap &map, const Bytes &record, const Csv &csv,
                                 std::size_t index, const std::vector<Assignment> &counters, const std::string &source)
{
    // The index counts from 0 here, so the first row gets a counter's start itself and the third
    // row gets start + 2.
    const CsvRow &row = csv.rows[index];
    std::vector<Assignment> assignments;
    // parse_csv has made each row as wide as the header, so both lists can be indexed together.
    // The row's line goes along, which lets check_assignments name the CSV line in its
    // diagnostics.
    for (std::size_t column = 0; column < csv.columns.size(); ++column)
        assignments.push_back({row.line, csv.columns[column], row.cells[column]});
    for (const Assignment &counter : counters) {
        const Field *field = map.find(counter.name);
        std::string error;
        const std::optional<std::string> value =
            field == nullptr ? std::nullopt : counted(field->type, counter.value, index, error);
        if (!value) {
            diagnose(context, "%s:%u: --counter %s: %s", source.c_str(), row.line, counter.name.c_str(),
                     field == nullptr ? "no such field" : error.c_str());
            return std::nullopt;
        }
        // The counted value joins the cells as text and passes the same check, where the field's
        // length is applied. A field that is both a column and a counter is refused there as given
        // twice.
        assignments.push_back({row.line, counter.name, *value});
    }
    const std::optional<std::vector<CheckedValue>> values = check_assignments(context, map, assignments, source);
    if (!values)
        return std::nullopt;
    // Each board starts from a fresh copy of the record, so no value carries over from the board
    // before.
    Bytes image = record;
    for (const CheckedValue &value : *values)
        std::copy(value.bytes.begin(), value.bytes.end(), image.begin() + value.field->offset);
    return image;
}

// `pattern` with {n} as the board's number, at least four digits.
std::string board_file(const std::string &pattern, std::size_t number)
{
    char digits[24];
    // Board 7 becomes 0007 and board 12345 stays 12345, so names sort in order up to 9999.
    std::snprintf(digits, sizeof digits, "%04zu", number);
    std::string file = pattern;
    // Replaces each {n} in the pattern; the loop ends because the digits put in cannot form a new
    // one. Board 7 turns b{n}/img{n}.bin into b0007/img0007.bin.
    for (std::size_t at; (at = file.find("{n}")) != std::string::npos;)
        file.replace(at, 3, digits);
    return file;
}

// A CSV cell for the text manifest, quoted where it has to be.
std::string csv_cell(const std::string &text)
{
    // Plain text stays unquoted. A cell such as 5" disk is put in quotes with its own quote
    // doubled: "5"" disk".
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (const char c : text)
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

// As a CSV: a line naming the columns, then a line for each board with
// the values of the fields the batch gave.
void print_text_manifest(const Json &images, const std::vector<std::string> &names)
{
    std::string header = "board,file,crc32,sequence";
    for (const std::string &name : names)
        header.append(",").append(csv_cell(name));
    std::puts(header.c_str());
    for (const Json &entry : images) {
        std::string line = std::to_string(entry["board"].get<std::size_t>()) + "," +
                           csv_cell(entry["file"].get<std::string>()) + "," + entry["crc32"].get<std::string>() + "," +
                           std::to_string(entry["sequence"].get<uint64_t>());
        for (const std::string &name : names) {
            // The name has to be a key of fields: the entry is const, so the lookup cannot add a
            // missing one.
            const Json &value = entry["fields"][name];
            // Strings are taken out with get, since dump would put JSON quotes around them.
            // Booleans turn back into the y and n that set takes, null into an empty cell, and an
            // integer is dumped as its digits.
            line.append(",").append(csv_cell(value.is_string()    ? value.get<std::string>()
                                             : value.is_boolean() ? std::string(value.get<bool>() ? "y" : "n")
                                             : value.is_null()    ? std::string()
                                                                  : value.dump()));
        }
        std::puts(line.c_str());
    }
}

// The fields a batch gives each board, in the order of the columns, then the counters.
std::vector<std::string> batch_fields(const Csv &csv, const std::vector<Assignment> &counters)
{
    std::vector<std::string> names = csv.columns;
    for (const Assignment &counter : counters)
        names.push_back(counter.name);
    return names;
}

int run_batch(const Context &context, const ImageRequest &request, const Bytes &record)
{
    // Required even for a single board, because a name without the number would make the boards
    // overwrite one another.
    if (request.output.find("{n}") == std::string::npos) {
        diagnose(context, "--batch needs -o with {n}, the board's number, in the file name");
        return kUsage;
    }
    std::string error;
    const std::optional<std::string> text = read_input(request.batch_path, error);
    const Csv csv = text ? parse_csv(*text) : Csv{};
    // Three causes share one message line; its conditions are tested in the same order, so an
    // unreadable file is not reported as one without boards.
    if (!text || csv.error || csv.rows.empty()) {
        diagnose(context, "%s: %s", request.batch_path.c_str(),
                 !text ? error.c_str() : csv.error ? csv.error->c_str() : "no line for a board");
        return kUsage;
    }
    const std::optional<FieldMap> map = load_map(context);
    if (!map)
        return kUsage;
    std::vector<Assignment> counters;
    // Just the form NAME=START is checked here. Whether the field exists and can count shows when
    // the first board is built.
    for (const std::string &counter : request.counters) {
        std::optional<Assignment> parsed = parse_assignment(counter);
        if (!parsed) {
            diagnose(context, "--counter '%s': expected NAME=START", counter.c_str());
            return kUsage;
        }
        counters.push_back(std::move(*parsed));
    }
    // every board is checked before a file is written
    std::vector<Bytes> images;
    for (std::size_t index = 0; index < csv.rows.size(); ++index) {
        std::optional<Bytes> image = board_image(context, *map, record, csv, index, counters, request.batch_path);
        if (!image)
            return kUsage;
        // What is held in memory is one record per board; the full partition is built when its
        // file is written.
        images.push_back(std::move(*image));
    }
    Json manifest = Json::array();
    for (std::size_t index = 0; index < images.size(); ++index) {
        const std::string file = board_file(request.output, index + 1);
        // Files written before a failure stay behind, but no manifest is printed for them.
        if (!write_image_file(context, images[index], request.layout, file))
            return kUsage;
        Json entry{{"board", index + 1}, {"line", csv.rows[index].line}};
        entry.update(manifest_entry(context, *map, images[index], file));
        manifest.push_back(std::move(entry));
    }
    // Printed after the last file is written, so a manifest on standard output means the whole
    // batch succeeded.
    if (context.json)
        print_json({{"images", manifest}});
    else
        print_text_manifest(manifest, batch_fields(csv, counters));
    return kSuccess;
}

int run_image(const Context &context, const ImageRequest &request)
{
    // The first comparison demands exactly one of --fields and --base. Changes are accepted with
    // --base alone, since a --fields input already carries its own assignments.
    if (request.fields_path.empty() == request.base_path.empty() ||
        (!request.fields_path.empty() && (!request.assignments.empty() || !request.script.empty()))) {
        diagnose(context, "image takes --fields, or --base with NAME=VALUE arguments and -s");
        return kUsage;
    }
    if (request.batch_path.empty() && !request.counters.empty()) {
        diagnose(context, "--counter counts the boards of a --batch");
        return kUsage;
    }
    // the manifest is standard output's, so an image is written to a file
    if ((context.json || !request.batch_path.empty()) && (request.output.empty() || request.output == "-")) {
        diagnose(context, "%s writes a manifest on standard output: give the images' file with -o",
                 request.batch_path.empty() ? "--json" : "--batch");
        return kUsage;
    }
    // The layout is checked before any input is read, and write_image_file builds the partition
    // from it without another check.
    if (const std::optional<std::string> fault = layout_fault(request.layout)) {
        diagnose(context, "%s", fault->c_str());
        return kUsage;
    }
    const std::optional<Bytes> image = record_of(context, request);
    if (!image)
        return kUsage;
    // In a batch the record just built is the common starting point, and the CSV and counters are
    // laid over it for each board.
    if (!request.batch_path.empty())
        return run_batch(context, request, *image);
    std::optional<FieldMap> map;
    // The map is needed for the manifest alone, and it is loaded before the file is written so
    // that a bad map leaves no image behind.
    if (context.json && !(map = load_map(context)))
        return kUsage;
    if (!write_image_file(context, *image, request.layout, request.output))
        return kUsage;
    // A single image is also wrapped in a list, so readers find the same "images" key as in a
    // batch.
    if (context.json)
        print_json({{"images", Json::array({manifest_entry(context, *map, *image, request.output)})}});
    return kSuccess;
}

void show_store_lines(const Context &context, int status)
{
    // An empty field is an answer and not a failure, so kEmpty does not bring up the store's
    // lines, while kDegraded does.
    const bool failed = status != kSuccess && status != kEmpty;
    // Verbose wins over quiet: with both set the lines are shown, and with quiet alone they stay
    // hidden even after a failure.
    if (context.verbose || (failed && !context.quiet))
        std::fputs(lines_to_show(context.store_lines, context.verbose).c_str(), stderr);
}

} // namespace vdtool
