// Several fields in one commit: what the flash sees of it, what a power cut
// in the middle of it leaves, and the requests it refuses.
#include "store_scenario.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using vdstore::Image;
using vdstore::logged;
using vdtest::Op;

// Three fields a client keeps: a boolean, an integer and a string.
struct Fields {
    // Each string holds its field's full length, zero bytes included, because spans_of takes a
    // span's length from size().
    std::string enabled, count, name;
};
constexpr unsigned kEnabledPos = 0, kCountPos = 8, kCountLen = 4, kNamePos = 32, kNameLen = 8;
// The explicit length keeps the zero bytes: built from the bare literal, the count would end after
// the 7 and become a span of one byte. The old and new sets differ in all three fields, so one
// field left behind shows up as a mix.
const Fields kOldFields{"n", std::string("7\0\0\0", kCountLen), "old-name"};
const Fields kNewFields{"y", std::string("42\0\0", kCountLen), "board-07"};

Image image_with(const Fields &fields)
{
    Image image = vdstore::with_field(vdstore::valid_image(), kEnabledPos, fields.enabled);
    image = vdstore::with_field(image, kCountPos, fields.count);
    return vdstore::with_field(image, kNamePos, fields.name);
}

std::vector<vd_span> spans_of(const Fields &fields)
{
    // A span only points at the string's bytes, so the Fields passed in must outlive the vector
    // returned.
    const auto span = [](unsigned pos, const std::string &bytes) {
        return vd_span{pos, static_cast<unsigned>(bytes.size()), reinterpret_cast<const unsigned char *>(bytes.data())};
    };
    return {span(kEnabledPos, fields.enabled), span(kCountPos, fields.count), span(kNamePos, fields.name)};
}

int write_fields(const Fields &fields)
{
    const std::vector<vd_span> spans = spans_of(fields);
    // Neither 0 nor -1, the results the tests expect, so a call that never ran cannot pass for one
    // that did.
    int result = -2;
    vdtest::capture_stdout([&] { result = qk_vendor_data_write_spans(spans.data(), static_cast<unsigned>(spans.size())); });
    return result;
}

// What a fresh process's start-up finds in the three fields.
VDTEST_ENTRY(fields_at_startup)
{
    const unsigned char *image = qk_vendor_data_init();
    if (image == nullptr)
        return 1;
    // Copies by length and does not stop at a zero byte, so the count is compared together with
    // its padding.
    const auto text = [image](unsigned pos, unsigned len) { return std::string(image + pos, image + pos + len); };
    const Fields found{text(kEnabledPos, 1), text(kCountPos, kCountLen), text(kNamePos, kNameLen)};
    for (const std::string &field : {found.enabled, found.count, found.name})
        std::printf("%s|", field.c_str()); // the count's zero bytes end its text
    std::printf("\n");
    // The exit code carries the verdict: 10 for all three old, 11 for all three new, 12 for
    // anything else, and 1 above for no image. found_by_a_fresh_process turns these numbers back
    // into Found, so the two change together.
    return found.enabled == kOldFields.enabled && found.count == kOldFields.count && found.name == kOldFields.name ? 10
           : found.enabled == kNewFields.enabled && found.count == kNewFields.count && found.name == kNewFields.name
               ? 11
               : 12;
}

enum class Found { old_fields, new_fields, mix, nothing };

Found found_by_a_fresh_process(std::string &out)
{
    const vdtest::ChildResult child = vdtest::run_entry("fields_at_startup");
    out = child.describe();
    // Without a normal exit there is no code to judge by; the caller gets the description in out.
    if (!child.exited)
        return Found::nothing;
    switch (child.code) {
    case 10:
        return Found::old_fields;
    case 11:
        return Found::new_fields;
    case 12:
        return Found::mix;
    // The entry's 1, a start-up without an image, ends up here.
    default:
        return Found::nothing;
    }
}

std::size_t erases_of_all_devices()
{
    std::size_t erases = 0;
    for (const vdtest::OpRecord &record : vdtest::ops())
        erases += record.op == Op::erase;
    return erases;
}

// Three fields, one commit: each copy erased and programmed once, as one
// write of one field costs.
TEST(Spans, ThreeFieldsOneEraseEachCopy)
{
    const vdstore::Partitions parts = vdstore::nand_pair_holding(image_with(kOldFields));
    ASSERT_NE(qk_vendor_data_init(), nullptr) << logged();
    // Drops what start-up did to the flash, so that the counts below belong to the commit alone.
    vdtest::clear_ops();

    ASSERT_EQ(write_fields(kNewFields), 0) << logged();
    // The total rules out an erase on some other device; the loop below rules out two on one copy
    // and none on the other.
    EXPECT_EQ(erases_of_all_devices(), 2u);
    for (const vdtest::Device &device : {parts.primary, parts.backup}) {
        EXPECT_EQ(device.count(Op::erase), 1u) << device.id;
        EXPECT_EQ(vdstore::copy_on(device), image_with(kNewFields)) << device.id;
    }
    std::string out;
    EXPECT_EQ(found_by_a_fresh_process(out), Found::new_fields) << out;
}

class SpansCut : public testing::TestWithParam<vdtest::Kind> {};

// A power cut at any erase or program of the commit: the next start-up finds
// the three old fields or the three new ones, never some of each.
TEST_P(SpansCut, AnywhereLeavesAllOrNone)
{
    const vdstore::Partitions parts =
        GetParam() == vdtest::Kind::nand ? vdstore::add_nand_pair() : vdstore::add_emmc_pair();
    // Power comes back first, so that the erase and the program below can run. Every round then
    // starts from the same old fields, whatever the last cut left.
    const auto reset = [&] {
        vdtest::cancel_power_cut();
        vdtest::power_on();
        for (const vdtest::Device &device : {parts.primary, parts.backup}) {
            device.clear_faults();
            device.erase_all();
            vdstore::program(device, image_with(kOldFields));
        }
    };
    // The commit runs in a child because the cut ends it midway; this process never starts the
    // store, so no state is carried from one round to the next.
    const auto write_in_child = [] { return vdtest::run_in_child([] { return write_fields(kNewFields) == 0 ? 0 : 1; }); };

    reset();
    const std::size_t before = vdtest::mutating_ops();
    ASSERT_TRUE(write_in_child().ok());
    // An uncut run measures how many steps a commit takes. If the counter goes from 4 to 8, steps
    // is 4 and the loop cuts at 1, 2, 3 and 4. The count is taken after reset, whose own
    // operations must not be included.
    const std::size_t steps = vdtest::mutating_ops() - before;
    ASSERT_GE(steps, 2u) << "a program of each copy at least";

    std::vector<Found> seen;
    for (unsigned cut = 1; cut <= steps; ++cut) {
        SCOPED_TRACE("cut at step " + std::to_string(cut));
        reset();
        vdtest::cut_power_at(cut);
        // Even a cut at the last step must make the child fail; a success would mean that the cut
        // never struck.
        EXPECT_FALSE(write_in_child().ok());
        vdtest::cancel_power_cut();
        vdtest::power_on();
        std::string out;
        const Found found = found_by_a_fresh_process(out);
        EXPECT_TRUE(found == Found::old_fields || found == Found::new_fields) << out;
        seen.push_back(found);
    }
    // the cuts fell before and after the point where the commit holds
    EXPECT_NE(std::find(seen.begin(), seen.end(), Found::old_fields), seen.end());
    // Without this a loop whose cuts all fell too early would pass, and the later half of the
    // commit would go untested.
    EXPECT_NE(std::find(seen.begin(), seen.end(), Found::new_fields), seen.end());
}

INSTANTIATE_TEST_SUITE_P(Spans, SpansCut, testing::Values(vdtest::Kind::nand, vdtest::Kind::emmc),
                         [](const testing::TestParamInfo<vdtest::Kind> &info) {
                             return info.param == vdtest::Kind::nand ? "Nand" : "Emmc";
                         });

struct Refusal {
    const char *name;
    std::vector<vd_span> spans;
    long count; // passed with them; -1: their own number
    // Passes a null pointer in place of the list, with count still nonzero, so that the pointer is
    // the only thing wrong.
    bool null_spans;
    const char *line; // the error line's text
};

// gtest prints this name in its messages instead of the struct's raw bytes.
void PrintTo(const Refusal &r, std::ostream *out) { *out << r.name; }

const unsigned char kField[8] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
const unsigned char kZeros[4] = {};

std::vector<Refusal> refusals()
{
    // One span more than allowed. The last keeps position 0 and so also overlaps the first, yet
    // the expected line speaks of the count: that is judged before the overlaps.
    std::vector<vd_span> every_byte(VD_SPANS_MAX + 1, vd_span{0, 1, kField});
    for (unsigned i = 0; i < VD_SPANS_MAX; ++i)
        every_byte[i].pos = i;
    // Most cases put a good span first, so that one bad span must refuse the whole request. The
    // image has 2048 bytes: 2047 + 2 ends at 2049, one too far. 0xFFFFFFFF + 2 wraps to 1 in 32
    // bits, which a plain check of the sum would let through. In overlapping, span 0 covers bytes
    // 40 to 43 and span 2 bytes 43 and 44; the unrelated span between them shows that more than
    // neighbours are compared.
    return {
        {"null_spans", {}, 1, true, "wrong param, spans = 0x0"},
        {"no_span", {{40, 4, kField}}, 0, false, "count = 0"},
        {"too_many", every_byte, -1, false, "count = 2049"},
        {"null_data", {{40, 4, kField}, {48, 4, nullptr}}, -1, false, "span 1: pos = 48, len = 4, data = 0x0"},
        {"empty_span", {{40, 4, kField}, {48, 0, kField}}, -1, false, "span 1: pos = 48, len = 0"},
        {"past_the_end", {{40, 4, kField}, {2047, 2, kField}}, -1, false, "write overflow span 1: pos = 2047, len = 2"},
        {"wrapping", {{0xFFFFFFFFu, 2, kField}}, -1, false, "write overflow span 0"},
        {"overlapping", {{40, 4, kField}, {50, 2, kField}, {43, 2, kField}}, -1, false,
         "span 2 (pos = 43, len = 2) overlaps an earlier span at byte 43"},
        {"same_place", {{40, 4, kField}, {40, 4, kField}}, -1, false, "overlaps an earlier span at byte 40"},
        {"marker_lost", {{40, 4, kField}, {VD_MARKER_OFFSET, 4, kZeros}}, -1, false, "not the marker"},
    };
}

class SpansRefused : public testing::TestWithParam<Refusal> {};

// Refused before anything changes: no image byte, no flash operation.
TEST_P(SpansRefused, ChangesNothing)
{
    const Refusal &r = GetParam();
    const Image old_image = image_with(kOldFields);
    vdstore::nand_pair_holding(old_image);
    ASSERT_NE(qk_vendor_data_init(), nullptr) << logged();
    vdtest::clear_ops();
    vdtest::clear_log();

    // no_span passes 0 although its list holds a span, so the count alone decides.
    const unsigned count = static_cast<unsigned>(r.count < 0 ? static_cast<long>(r.spans.size()) : r.count);
    EXPECT_EQ(qk_vendor_data_write_spans(r.null_spans ? nullptr : r.spans.data(), count), -1);
    EXPECT_EQ(vdtest::count_log(vdtest::kError, r.line), 1u) << logged();
    EXPECT_EQ(vdstore::image_at(gVDPart), old_image);
    // Reads are allowed; only an erase or a write would be a change.
    for (const vdtest::OpRecord &record : vdtest::ops())
        EXPECT_TRUE(record.op != Op::erase && record.op != Op::write) << record.device;
}

INSTANTIATE_TEST_SUITE_P(Spans, SpansRefused, testing::ValuesIn(refusals()),
                         [](const testing::TestParamInfo<Refusal> &info) { return std::string(info.param.name); });

// The most a request may carry: one span for every byte of the image, each
// byte its own span, the marker's among them, side by side.
TEST(Spans, OneSpanPerByteIsOneCommit)
{
    vdstore::nand_pair_holding(image_with(kOldFields));
    ASSERT_NE(qk_vendor_data_init(), nullptr) << logged();
    // Holds the valid marker, so the spans over the marker's bytes rewrite it with itself and are
    // accepted, unlike in marker_lost.
    const Image wanted = image_with(kNewFields);
    std::vector<vd_span> spans;
    for (unsigned pos = 0; pos < VD_IMAGE_SIZE; ++pos)
        spans.push_back({pos, 1, wanted.data() + pos});
    vdtest::clear_ops();
    int result = -2;
    // Relies on VD_SPANS_MAX being equal to VD_IMAGE_SIZE, the number of spans built above.
    vdtest::capture_stdout([&] { result = qk_vendor_data_write_spans(spans.data(), VD_SPANS_MAX); });
    ASSERT_EQ(result, 0) << logged();
    EXPECT_EQ(erases_of_all_devices(), 2u);
    std::string out;
    EXPECT_EQ(found_by_a_fresh_process(out), Found::new_fields) << out;
}

// A store that cannot start (no partitions) refuses the write.
TEST(Spans, UnstartedStoreRefuses)
{
    // Nothing has called qk_vendor_data_init here: the write attempts the start-up itself and
    // reports its failure once.
    EXPECT_EQ(write_fields(kNewFields), -1);
    EXPECT_EQ(vdtest::count_log(vdtest::kError, "Error: init failed"), 1u) << logged();
}

} // namespace
