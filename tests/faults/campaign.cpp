// The power-cut campaign's cases: the world of a flow, the stages of a case
// (each one a fresh process of this program), and what a case found.
#include "campaign.h"

#include "store_scenario.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <unistd.h>

namespace campaign {
namespace {

using vdstore::Image;

// The field a commit changes lies across the boundary of two 512-byte
// sectors, so that a write torn at a sector can split it.
constexpr unsigned kFieldPos = 1020;
constexpr unsigned kFieldLen = 11;
constexpr int kOldValue = -1234567890; // every byte of its text differs from the new one's
constexpr int kNewValue = 987654321;
constexpr int kNextValue = 2061735840; // the next commit's, differing from both at nearly every byte

constexpr uint32_t kBadBlocks = 1; // the bad-first-block flows
constexpr int kDefaultKeep = -1; // the world's choice: half of the pages

// ---------------------------------------------------------------- names

constexpr const char *kScenarioNames[] = {"commit", "repair-primary", "repair-backup"};
constexpr const char *kFlowNames[] = {"nand", "nand-bad0", "emmc", "nand-raw", "nand-bad0-raw"};
constexpr const char *kChunkNames[] = {"none", "lost", "kept"};

template <typename E, std::size_t N>
std::optional<E> lookup(const char *const (&names)[N], std::string_view text)
{
    for (std::size_t i = 0; i < N; ++i)
        if (text == names[i])
            return static_cast<E>(i);
    return std::nullopt;
}

std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

std::optional<unsigned> number(std::string_view text)
{
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    return static_cast<unsigned>(std::stoul(std::string(text)));
}

std::string cut_name(const Cut &cut)
{
    std::string text = std::to_string(cut.op);
    if (cut.keep >= 0)
        text.append(":").append(std::to_string(cut.keep));
    return text;
}

bool is_nand(Flow f) { return f != Flow::emmc; }
bool has_bad_first_block(Flow f) { return f == Flow::nand_bad0 || f == Flow::nand_bad0_raw; }
bool raw_model(Flow f) { return f == Flow::nand_raw || f == Flow::nand_bad0_raw; }

// ---------------------------------------------------------------- images

// A factory image: the marker, a pattern in every other byte so that a copy
// mixed with erased or zeroed flash shows, and the commit's field empty.
Image factory_image()
{
    Image image = vdstore::valid_image();
    for (std::size_t i = 0; i < image.size(); ++i)
        if (i < VD_MARKER_OFFSET || i >= VD_MARKER_OFFSET + 4)
            image[i] = static_cast<uint8_t>(i * 13 + 7);
    std::fill(image.begin() + kFieldPos, image.begin() + kFieldPos + kFieldLen, 0);
    return image;
}

// The image with the field written as qk_vendor_data_write_int stores it.
Image with_int(Image image, int value)
{
    char text[kFieldLen + 1] = {};
    std::snprintf(text, sizeof text, "%d", value);
    std::copy(text, text + kFieldLen, image.begin() + kFieldPos);
    return image;
}

Image old_image() { return with_int(factory_image(), kOldValue); }
Image new_image() { return with_int(factory_image(), kNewValue); }
Image next_image() { return with_int(factory_image(), kNextValue); }

const char *classify(const Image &image)
{
    if (image == old_image())
        return "old";
    if (image == new_image())
        return "new";
    if (image == next_image())
        return "next";
    if (image == factory_image())
        return "factory";
    return "mixed";
}

// ---------------------------------------------------------------- devices

struct Copies {
    vdtest::Device primary, backup;
    uint32_t block; // the erase block holding each copy
};

Copies copies_of(Flow flow)
{
    Copies found{{}, {}, has_bad_first_block(flow) ? kBadBlocks : 0};
    for (const vdtest::Device &device : vdtest::devices()) {
        if (device.partition == "vendordata" || device.id == "mmcblk0p" + std::to_string(vdstore::kEmmcPrimary))
            found.primary = device;
        if (device.partition == "vd_restore" || device.id == "mmcblk0p" + std::to_string(vdstore::kEmmcBackup))
            found.backup = device;
    }
    return found;
}

uint64_t copy_offset(const vdtest::Device &device, uint32_t block) { return uint64_t{block} * device.erase_size; }

// The copy as the device serves it to a reader: a read that fails, or that
// ECC could not correct (the device's count of failed reads rose: the kernel
// hands back the bytes all the same), gives nothing.
std::optional<Image> served_copy(const vdtest::Device &device, uint32_t block)
{
    const int fd = open(device.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    const uint32_t failed_before = device.kind == vdtest::Kind::nand ? device.ecc_stats().failed : 0;
    Image copy(VD_IMAGE_SIZE);
    const ssize_t got = pread(fd, copy.data(), copy.size(), static_cast<off_t>(copy_offset(device, block)));
    close(fd);
    if (got != static_cast<ssize_t>(copy.size()))
        return std::nullopt;
    if (device.kind == vdtest::Kind::nand && device.ecc_stats().failed != failed_before)
        return std::nullopt;
    return copy;
}

// Empty when both copies read, carry the marker and hold `image` (or, without
// one, hold the same image); else why not, in words joined by '-' and ','.
std::string unsettled_copies(const Copies &copies, const std::optional<Image> &image)
{
    std::string why;
    std::optional<Image> seen[2];
    int index = 0;
    for (const auto &[label, device] : {std::pair{"primary", copies.primary}, std::pair{"backup", copies.backup}}) {
        const std::optional<Image> copy = seen[index++] = served_copy(device, copies.block);
        if (!copy)
            why += std::string(",") + label + "-unreadable";
        else if (vendor_data_check(const_cast<unsigned char *>(copy->data())) != 0)
            why += std::string(",") + label + "-without-marker";
        else if (image && *copy != *image)
            why += std::string(",") + label + "-holds-" + classify(*copy);
    }
    if (why.empty() && seen[0] != seen[1])
        why = ",primary-holds-" + std::string(classify(*seen[0])) + ",backup-" + classify(*seen[1]);
    return why;
}

// After a crash that kept the chunk, the image a start-up finds may be the
// chunk's, which only the next commit writes: then the copies need only agree.
std::optional<Image> copies_must_hold(const Case &c, const Image &found)
{
    if (c.chunk == Chunk::kept)
        return std::nullopt;
    return found;
}

// ---------------------------------------------------------------- stages

uint64_t fnv1a(std::string_view text)
{
    uint64_t hash = 1469598103934665603ULL;
    for (const char c : text)
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    return hash;
}

// Reserved memory as a boot finds it: bytes from a fixed seed per case and moment.
Image scrambled_memory(std::string_view seed)
{
    std::mt19937_64 random(fnv1a(seed));
    Image bytes(VD_IMAGE_SIZE);
    for (uint8_t &b : bytes)
        b = static_cast<uint8_t>(random());
    return bytes;
}

void program_copy(const vdtest::Device &device, uint32_t block, const Image &image)
{
    device.write_raw(copy_offset(device, block), image);
}

// What a damaged copy holds: erased NAND, or zeroed eMMC.
void damage_copy(const vdtest::Device &device, uint32_t block)
{
    const Image blank(VD_IMAGE_SIZE, device.kind == vdtest::Kind::nand ? 0xFF : 0x00);
    device.write_raw(copy_offset(device, block), blank);
}

// A fresh device: both copies at their block, no faults, power on, and the
// chunk's memory (when configured) as a boot leaves it.
void reset(const Case &c)
{
    vdtest::cancel_power_cut();
    vdtest::power_on();
    const Copies copies = copies_of(c.flow);
    for (const vdtest::Device &device : {copies.primary, copies.backup}) {
        device.clear_faults();
        device.erase_all();
        program_copy(device, copies.block, factory_image());
    }
    if (c.chunk == Chunk::none)
        vdtest::write_cmdline("console=ttyS0 quiet\n");
    else
        vdstore::configure_chunk(scrambled_memory(name(c) + "/boot"));
}

void arm(const Case &c, const Cut &cut)
{
    if (c.chunk == Chunk::kept)
        vdtest::crash_at(cut.op);
    else
        vdtest::cut_power_at(cut.op, cut.keep);
}

// After a cut the power comes back; reserved memory lost its content.
void recover_power(const Case &c, std::size_t stage)
{
    vdtest::cancel_power_cut();
    vdtest::power_on();
    if (c.chunk == Chunk::lost)
        vdtest::mem_write(vdstore::kChunkAddress, scrambled_memory(name(c) + "/cut" + std::to_string(stage)));
}

struct Stage {
    vdtest::ChildResult child;
    std::map<std::string, std::string> result; // the RESULT line's key=value pairs
};

std::map<std::string, std::string> parse_result(const std::string &out)
{
    std::map<std::string, std::string> values;
    const std::size_t at = out.rfind("RESULT ");
    if (at == std::string::npos)
        return values;
    std::istringstream line(out.substr(at + 7, out.find('\n', at) - at - 7));
    for (std::string word; line >> word;) {
        const std::size_t eq = word.find('=');
        if (eq != std::string::npos)
            values[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return values;
}

Stage run_stage(const char *entry, const Case &c, std::string &trace, std::vector<std::string> extra = {})
{
    std::vector<std::string> args{name(c)};
    args.insert(args.end(), extra.begin(), extra.end());
    Stage stage{vdtest::run_entry(entry, args), {}};
    stage.result = parse_result(stage.child.out);
    trace += std::string("=== ") + entry + ": " + stage.child.describe() + "\n";
    return stage;
}

std::string describe_op(const vdtest::OpRecord &op)
{
    return op.device + " " + vdtest::op_name(op.op) + " " + std::to_string(op.offset) + "+" +
           std::to_string(op.length) + (op.error ? " !" + std::to_string(op.error) : "") + (op.cut ? " CUT" : "") +
           (op.crash ? " CRASH" : "");
}

void trace_ops(std::string &trace)
{
    trace += "=== flash operations\n";
    for (const vdtest::OpRecord &op : vdtest::ops())
        if (op.op == vdtest::Op::erase || op.op == vdtest::Op::write || op.op == vdtest::Op::sync || op.cut ||
            op.crash)
            trace += "  " + describe_op(op) + "\n";
}

// Runs a stage that a cut must end.
bool cut_stage(const char *entry, const Case &c, const Cut &cut, std::size_t index, std::string &trace)
{
    arm(c, cut);
    const Stage stage = run_stage(entry, c, trace);
    recover_power(c, index);
    return stage.child.killed_by(SIGKILL);
}

// The world up to the scenario: the old value committed by an earlier client
// over the factory's copies (so it is a value reported written, and both
// copies carry a trailer), and for a repair one copy damaged.
bool prepare(const Case &c, std::string &trace)
{
    reset(c);
    if (!run_stage("campaign_prepare", c, trace).child.ok())
        return false;
    const Copies copies = copies_of(c.flow);
    if (c.scenario == Scenario::repair_primary)
        damage_copy(copies.primary, copies.block);
    if (c.scenario == Scenario::repair_backup)
        damage_copy(copies.backup, copies.block);
    return true;
}

std::vector<MutatingOp> mutating_ops_since_clear()
{
    std::vector<MutatingOp> found;
    std::map<std::string, uint32_t> unit;
    for (const vdtest::Device &device : vdtest::devices())
        unit[device.id] = device.page_size;
    for (const vdtest::OpRecord &op : vdtest::ops()) {
        if (op.op != vdtest::Op::erase && op.op != vdtest::Op::write)
            continue;
        const uint64_t size = unit[op.device] ? unit[op.device] : 1;
        found.push_back({op.device, op.op == vdtest::Op::erase, (op.length + size - 1) / size});
    }
    return found;
}

int store_image_or_fail()
{
    return qk_vendor_data_init() == nullptr ? 1 : 0;
}

// ---------------------------------------------------------------- entries

Case case_arg(const std::vector<std::string> &args)
{
    const std::optional<Case> c = args.empty() ? std::nullopt : parse(args[0]);
    if (!c) {
        std::fprintf(stderr, "campaign: no case name given\n");
        std::_Exit(120);
    }
    return *c;
}

} // namespace

// A client from before the scenario: it commits the old value.
VDTEST_ENTRY(campaign_prepare)
{
    case_arg(args);
    return qk_vendor_data_write_int(kOldValue, kFieldPos, kFieldLen) == 0 ? 0 : 1;
}

// The scenario itself: a commit of the new value, or a start-up that repairs.
VDTEST_ENTRY(campaign_scenario)
{
    const Case c = case_arg(args);
    if (c.scenario == Scenario::commit) {
        const int rc = qk_vendor_data_write_int(kNewValue, kFieldPos, kFieldLen);
        std::printf("RESULT write=%d\n", rc);
        return 0;
    }
    return store_image_or_fail();
}

// The next commit, by a process that starts up first: a third value.
VDTEST_ENTRY(campaign_next)
{
    case_arg(args);
    return qk_vendor_data_write_int(kNextValue, kFieldPos, kFieldLen) == 0 ? 0 : 1;
}

VDTEST_ENTRY(campaign_startup)
{
    case_arg(args);
    return store_image_or_fail();
}

// A start-up after the cuts: which image it obtained, and whether its repairs
// left both copies holding it.
void report_start_up(const Case &c, const char *key)
{
    unsigned char *image = qk_vendor_data_init();
    if (image == nullptr) {
        std::printf("RESULT %s=none\n", key);
        return;
    }
    const Image got = vdstore::image_at(image);
    const std::string why = unsettled_copies(copies_of(c.flow), copies_must_hold(c, got));
    std::printf("RESULT %s=%s copies=%s\n", key, classify(got), why.empty() ? "ok" : ("bad:" + why.substr(1)).c_str());
}

VDTEST_ENTRY(campaign_recover)
{
    report_start_up(case_arg(args), "image");
    return 0;
}

// A later start-up: the image it finds must be the one the recovery settled on.
VDTEST_ENTRY(campaign_verify)
{
    report_start_up(case_arg(args), "verify");
    return 0;
}

// ---------------------------------------------------------------- the model

const char *name(Scenario s) { return kScenarioNames[static_cast<int>(s)]; }
const char *name(Flow f) { return kFlowNames[static_cast<int>(f)]; }
const char *name(Chunk c) { return kChunkNames[static_cast<int>(c)]; }

std::string name(const Case &c)
{
    std::string text = std::string(name(c.scenario)) + "/" + name(c.flow) + "/" + name(c.chunk) + "/";
    for (std::size_t i = 0; i < c.cuts.size(); ++i)
        text.append(i ? "+" : "").append(cut_name(c.cuts[i]));
    return text;
}

std::optional<Case> parse(std::string_view text)
{
    const std::vector<std::string_view> parts = split(text, '/');
    if (parts.size() != 4)
        return std::nullopt;
    const auto s = lookup<Scenario>(kScenarioNames, parts[0]);
    const auto f = lookup<Flow>(kFlowNames, parts[1]);
    const auto k = lookup<Chunk>(kChunkNames, parts[2]);
    if (!s || !f || !k)
        return std::nullopt;
    Case c{*s, *f, *k, {}};
    if (parts[3].empty())
        return c;
    for (std::string_view cut_text : split(parts[3], '+')) {
        const std::vector<std::string_view> op_keep = split(cut_text, ':');
        const std::optional<unsigned> op = number(op_keep[0]);
        if (!op || *op == 0 || op_keep.size() > 2)
            return std::nullopt;
        Cut cut{*op, -1};
        if (op_keep.size() == 2) {
            const std::optional<unsigned> keep = number(op_keep[1]);
            if (!keep)
                return std::nullopt;
            cut.keep = static_cast<int>(*keep);
        }
        c.cuts.push_back(cut);
    }
    return c.cuts.size() <= 3 ? std::optional<Case>(c) : std::nullopt;
}

void build_world(Flow flow)
{
    const vdstore::Partitions parts = is_nand(flow) ? vdstore::add_nand_pair() : vdstore::add_emmc_pair();
    for (const vdtest::Device &device : {parts.primary, parts.backup}) {
        if (has_bad_first_block(flow))
            for (uint32_t block = 0; block < kBadBlocks; ++block)
                device.mark_bad(block);
        if (is_nand(flow))
            device.set_cut_model(raw_model(flow) ? vdtest::CutModel::raw : vdtest::CutModel::kernel);
    }
}

std::vector<MutatingOp> stage_ops(const Case &c, std::size_t stage)
{
    std::string trace;
    if (!prepare(c, trace))
        return {};
    const char *const entries[] = {"campaign_scenario", "campaign_startup", "campaign_next"};
    for (std::size_t i = 0; i < stage; ++i)
        if (!cut_stage(entries[i], c, c.cuts.at(i), i, trace))
            return {};
    const char *entry = entries[stage];
    vdtest::clear_ops();
    if (!run_stage(entry, c, trace).child.ok())
        return {};
    return mutating_ops_since_clear();
}

std::vector<Cut> cut_points(const Case &c, const std::vector<MutatingOp> &ops)
{
    std::vector<Cut> points;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const unsigned op = static_cast<unsigned>(i + 1);
        // a torn eMMC write is tried at every sector, a NAND write without
        // ECC at every page (a torn page there reads back as a mix of bits);
        // a NAND cut under ECC once per operation (its page or block reads
        // back as an error wherever the cut falls); a crash tears nothing
        const bool every_unit = c.flow == Flow::emmc || raw_model(c.flow);
        if (every_unit && c.chunk != Chunk::kept && !ops[i].erase)
            for (uint64_t keep = 0; keep < ops[i].units; ++keep)
                points.push_back({op, static_cast<int>(keep)});
        else
            points.push_back({op, kDefaultKeep});
    }
    return points;
}

Result run(const Case &c)
{
    Result result;
    std::string &trace = result.trace;
    trace = "case " + name(c) + "\n";
    if (!prepare(c, trace)) {
        result.failure = "the client before the scenario failed";
        return result;
    }
    vdtest::clear_ops();
    const char *entries[] = {"campaign_scenario", "campaign_startup", "campaign_next"};
    for (std::size_t i = 0; i < c.cuts.size(); ++i) {
        if (!cut_stage(entries[i], c, c.cuts[i], i, trace)) {
            result.failure = std::string("no cut in ") + entries[i];
            trace_ops(trace);
            return result;
        }
    }
    trace_ops(trace);

    const Stage recovered = run_stage("campaign_recover", c, trace);
    const std::string image = recovered.result.count("image") ? recovered.result.at("image") : "";
    result.image_obtained = !image.empty() && image != "none";
    const bool commit_allowed = c.scenario == Scenario::commit;
    if (!recovered.child.ok() || image.empty())
        result.failure = "the start-up after the cut ended abnormally";
    else if (image == "none")
        result.failure = "start-up obtained no image";
    else if (image == "factory")
        result.failure = "the old value, reported written, is lost (factory image)";
    else if (image == "mixed")
        result.failure = "the image is a mix of old and new";
    else if (image == "new" && !commit_allowed)
        result.failure = "a repair produced an image it was never given";
    else if (image == "next" && c.cuts.size() < 3)
        result.failure = "an image no client wrote";
    else if (recovered.result.at("copies") != "ok")
        result.failure = "copies not settled by the start-up: " + recovered.result.at("copies");
    if (!result.failure.empty())
        return result;

    const Stage verified = run_stage("campaign_verify", c, trace);
    const std::string later = verified.result.count("verify") ? verified.result.at("verify") : "";
    if (later != image || verified.result.at("copies") != "ok")
        result.failure = "a later start-up found " + (later.empty() ? "nothing" : later) + " instead of " + image;
    else
        result.outcome = image == "old" ? Outcome::old_image : image == "new" ? Outcome::new_image : Outcome::next_image;
    return result;
}

namespace {

void tally(Row &row, const Case &c, const Result &result)
{
    ++row.tried;
    row.no_image += result.image_obtained ? 0 : 1;
    switch (result.outcome) {
    case Outcome::old_image:
        ++row.old_count;
        break;
    case Outcome::new_image:
        ++row.new_count;
        break;
    case Outcome::next_image:
        ++row.next_count;
        break;
    case Outcome::failed:
        ++row.failed;
        row.failures.push_back(name(c) + ": " + result.failure);
        break;
    }
}

} // namespace

Row sweep(Scenario s, Flow f, Chunk chunk, bool depth2)
{
    Row row;
    row.scenario = std::string(name(s)) + (depth2 ? " + start-up" : "");
    row.flow = name(f);
    row.chunk = name(chunk);
    const Case base{s, f, chunk, {}};
    std::vector<Case> cases;
    const std::vector<Cut> firsts = cut_points(base, stage_ops(base, 0));
    row.first_cuts = static_cast<unsigned>(firsts.size());
    for (const Cut &first : firsts) {
        Case one = base;
        one.cuts.push_back(first);
        if (!depth2) {
            cases.push_back(one);
            continue;
        }
        for (const Cut &second : cut_points(one, stage_ops(one, 1))) {
            Case two = one;
            two.cuts.push_back(second);
            cases.push_back(two);
        }
    }
    for (const Case &c : cases)
        tally(row, c, run(c));
    return row;
}

Row sample_depth3(Flow f, Chunk chunk, unsigned samples, uint64_t seed)
{
    Row row;
    row.scenario = "commit + start-up + commit";
    row.flow = name(f);
    row.chunk = name(chunk);
    std::mt19937_64 random(seed);
    const auto draw = [&](const std::vector<Cut> &points) { return points[random() % points.size()]; };
    const Case base{Scenario::commit, f, chunk, {}};
    const std::vector<Cut> firsts = cut_points(base, stage_ops(base, 0));
    row.first_cuts = static_cast<unsigned>(firsts.size());
    std::set<std::string> tried;
    // a draw whose start-up has nothing to repair has no second cut: try again
    for (unsigned attempt = 0; !firsts.empty() && attempt < samples * 4 && row.tried < samples; ++attempt) {
        Case c = base;
        c.cuts.push_back(draw(firsts));
        for (std::size_t stage = 1; stage < 3; ++stage) {
            const std::vector<Cut> points = cut_points(c, stage_ops(c, stage));
            if (points.empty())
                break;
            c.cuts.push_back(draw(points));
        }
        if (c.cuts.size() == 3 && tried.insert(name(c)).second)
            tally(row, c, run(c));
    }
    return row;
}

std::string table_header()
{
    char line[200];
    std::snprintf(line, sizeof line, "| %-30s | %-13s | %-5s | %5s | %4s | %4s | %4s | %6s | %8s |\n", "scenario",
                  "flow", "chunk", "cuts", "old", "new", "next", "failed", "no image");
    return line;
}

std::string table_line(const Row &row)
{
    char line[200];
    std::snprintf(line, sizeof line, "| %-30s | %-13s | %-5s | %5u | %4u | %4u | %4u | %6u | %8u |\n",
                  row.scenario.c_str(), row.flow.c_str(), row.chunk.c_str(), row.tried, row.old_count, row.new_count,
                  row.next_count, row.failed, row.no_image);
    return line;
}

} // namespace campaign
