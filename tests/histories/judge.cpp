#include "judge.h"

#include "trailer.h"
#include "vendordata.h"

#include <algorithm>
#include <utility>

namespace history {
namespace {

using vd::trailer::Verdict;

bool holds_marker(const std::optional<Served> &copy)
{
    return copy && vendor_data_check(const_cast<unsigned char *>(copy->data())) == 0;
}

// What a reader makes of a copy, and its sequence.
std::string judged(const std::optional<Served> &copy)
{
    static const char *const kVerdicts[] = {"verified", "mismatched", "unchecked", "invalid"};
    if (!copy)
        return "unreadable";
    const vd::trailer::Assessment a = vd::trailer::assess(copy->data());
    return std::string(kVerdicts[static_cast<int>(a.verdict)]) + " (sequence " + std::to_string(a.sequence) + ")";
}

// The same image, with a trailer judged the same.
bool same_copy(const Served &a, const Served &b)
{
    const vd::trailer::Assessment first = vd::trailer::assess(a.data()), second = vd::trailer::assess(b.data());
    return std::equal(a.begin(), a.begin() + VD_IMAGE_SIZE, b.begin()) && first.verdict == second.verdict &&
           first.sequence == second.sequence;
}

// The fields in which two copies' images differ.
std::string apart(const std::optional<Served> &a, const std::optional<Served> &b)
{
    std::string fields;
    for (const Field &field : kFields)
        if (a && b && !std::equal(a->begin() + field.pos, a->begin() + field.pos + field.len, b->begin() + field.pos))
            fields += std::string(" ") + field.name;
    return fields.empty() ? "" : ", apart in" + fields;
}

} // namespace

Judge::Judge(const Flow &flow, Scene &scene) : flow_(flow), scene_(scene), model_(factory_image()) {}

// Verified, or before the first commit the factory's copy (no trailer).
bool Judge::sound(const std::optional<Served> &copy) const
{
    if (!holds_marker(copy))
        return false;
    const Verdict verdict = vd::trailer::assess(copy->data()).verdict;
    return verdict == Verdict::verified || (!in_service_ && verdict == Verdict::unchecked);
}

void Judge::step_begins(const StepKinds &step)
{
    bad_before_ = scene_.bad_blocks();
    for (int device = 0; device < 2 && !beyond_limit_; ++device)
        if (misleading(device, step) && !holds_record(1 - device, step)) {
            scene_.trace(std::string("  the ") + (device ? "backup" : "primary") +
                         " may read as bytes it was not programmed with, which nothing tells from a copy an older "
                         "version wrote, and the other copy holds no image the model allows or may not be read: "
                         "beyond what the store can know (a limit), the history ends here");
            beyond_limit_ = true;
        }
}

void Judge::copy_decayed(int device)
{
    decayed_[device] = scene_.stored_copy(device);
    scene_.trace(std::string("  the ") + (device ? "backup" : "primary") +
                 " copy read back right, and a bit of it has decayed since");
}

// A copy that the store may take although its bytes are not what was
// programmed, and that nothing tells from a copy an older version wrote: one
// that decayed after its read-back, or one with a page that ECC cannot
// correct (a program or an erase cut part way) read where the driver keeps
// no ECC statistics.
bool Judge::misleading(int device, const StepKinds &step) const
{
    if (!decayed_[device] && !step.no_stats[device])
        return false;
    const std::optional<Served> stored = scene_.stored_copy(device);
    if (!holds_marker(stored))
        return false;
    if (decayed_[device] && *decayed_[device] == *stored)
        return true;
    return step.no_stats[device] && !scene_.served_copy(device);
}

// The copy can be read in this step and holds an image the model allows.
bool Judge::holds_record(int device, const StepKinds &step) const
{
    if (step.reads_fail[device])
        return false;
    const std::optional<Served> copy = scene_.served_copy(device);
    return sound(copy) && model_.may_load(Image(copy->begin(), copy->begin() + VD_IMAGE_SIZE));
}

void Judge::starting(int who, bool bare)
{
    if (bare)
        bare_.insert(who);
    if (flow_.chunk)
        chunk_before_ = scene_.chunk();
}

void Judge::start_up(int who, const std::optional<Image> &image, const StepKinds &step)
{
    if (beyond_limit_)
        return;
    const bool anything_dead = !scene_.usable(0) || !scene_.usable(1);
    if (!image) {
        scene_.trace("  found no image");
        if (!step.any && !anything_dead && !record_may_vanish_)
            scene_.fail("a start-up found no image, though every partition keeps a good block");
        return;
    }
    views_[who] = {*image};
    if (!model_.may_load(*image)) {
        if (took_stale_chunk(*image))
            return;
        return scene_.fail("a start-up loaded an image that is neither the last written one nor one in flight "
                           "after it:" +
                           describe(model_, *image));
    }
    scene_.trace("  loaded an image the model allows");
    if (step.any || anything_dead)
        return;
    judge_settled_copies(who, *image);
}

// The start-up took the chunk as it found it, no copy on flash carrying the
// marker: see catalogue.h.
bool Judge::took_stale_chunk(const Image &image)
{
    const bool had_copy = holds_marker(scene_.served_copy(0)) || holds_marker(scene_.served_copy(1));
    if (!beyond_stale_chunk(image, chunk_before_, chunk_may_be_stale_, had_copy))
        return false;
    scene_.trace(kStaleChunkLimit);
    beyond_limit_ = true;
    return true;
}

// A start-up that could write leaves both copies holding the image it loaded.
void Judge::judge_settled_copies(int who, const Image &image)
{
    const std::optional<Served> copies[2] = {scene_.served_copy(0), scene_.served_copy(1)};
    if (flow_.chunk && record_may_vanish_ && !holds_marker(copies[0]) && !holds_marker(copies[1]))
        return scene_.trace("  no copy left on flash: the chunk holds the record, the next commit writes it");
    if (!sound(copies[0]) || !sound(copies[1]) || !same_copy(*copies[0], *copies[1]))
        return scene_.fail("after a start-up that could write, the copies are not the same verified copy: primary " +
                           judged(copies[0]) + ", backup " + judged(copies[1]) + apart(copies[0], copies[1]));
    if (std::equal(image.begin(), image.end(), copies[0]->begin())) {
        model_.settled(image);
        record_may_vanish_ = false;
        if (on_chunk(who))
            chunk_may_be_stale_ = false;
    } else {
        // with the chunk too: flash is the record, and a start-up that
        // loaded it sets the chunk from it
        scene_.fail("after a start-up both copies hold an image other than the one it loaded");
    }
}

// A write of a process without the chunk leaves the chunk behind flash.
void Judge::note_write_of(int who)
{
    if (flow_.chunk && !on_chunk(who))
        chunk_may_be_stale_ = true;
}

void Judge::warm_reboot()
{
    model_.power_lost();
    if (!flow_.chunk)
        return scene_.trace("  every process is gone");
    Image chunk = scene_.chunk();
    const Field &field = decay(chunk, reboots_++);
    scene_.set_chunk(chunk);
    chunk_may_be_stale_ = true;
    scene_.trace(std::string("  every process is gone; the chunk keeps its memory, a bit of ") + field.name +
                 " decayed");
}

void Judge::write(int who, const Patch &patch, std::optional<int> rc, const StepKinds &step)
{
    if (beyond_limit_)
        return;
    const bool returned_zero = rc && *rc == 0;
    note_write_of(who);
    advance_view(who, patch, model_.write(who, patch, returned_zero, own_view(who)));
    if (returned_zero)
        record_may_vanish_ = false;
    if (rc && *rc != 0 && !step.any && pristine_)
        scene_.fail("a write failed with no fault armed and no block worn or gone bad");
    if (!step.any && rc)
        judge_write_after_device_fault(rc);
}

// Once a passing fault of the whole device is over, the first write commits
// both copies (a block worn out may keep a partition from it).
void Judge::judge_write_after_device_fault(std::optional<int> rc)
{
    if (!std::exchange(device_fault_passed_, false) || wearing_ || !scene_.usable(0) || !scene_.usable(1))
        return;
    if (*rc != 0)
        return scene_.fail("the first write after a passing fault of the whole device failed");
    const std::optional<Served> copies[2] = {scene_.served_copy(0), scene_.served_copy(1)};
    if (!sound(copies[0]) || !sound(copies[1]) || !same_copy(*copies[0], *copies[1]) ||
        !model_.may_load(Image(copies[0]->begin(), copies[0]->begin() + VD_IMAGE_SIZE)))
        scene_.fail("the first write after a passing fault of the whole device left the copies apart: primary " +
                    judged(copies[0]) + ", backup " + judged(copies[1]) + apart(copies[0], copies[1]));
}

void Judge::fork_write(int parent, int child, const Patch &patch, int rc)
{
    if (beyond_limit_)
        return;
    model_.forked(parent, child);
    views_[child] = views_[parent];
    if (bare_.count(parent))
        bare_.insert(child);
    note_write_of(parent);
    advance_view(parent, patch, model_.write(parent, patch, rc == 0, own_view(parent)));
    if (rc == 0)
        record_may_vanish_ = false;
    if (rc != 0 && pristine_)
        scene_.fail("a write failed with no fault armed and no block worn or gone bad");
}

void Judge::faults_settled(const StepKinds &step)
{
    if (beyond_limit_)
        return;
    // marking is permanent: a fault that passes must not cost a block
    if (step.device_wide && !wearing_ && scene_.bad_blocks() > bad_before_)
        scene_.fail("a passing fault of the whole device marked a block bad");
    // where no copy may be left to read, the store may refuse to commit over
    // one it could not read: only a record left on flash is built on
    if (step.device_wide)
        device_fault_passed_ = !record_may_vanish_;
    if (step.lasting_on_both)
        record_may_vanish_ = true;
    if (step.bad_at)
        pristine_ = false;
}

// A block that goes bad while it holds a copy takes that copy away from
// every reader (the other may be blank after a write that returned 0).
void Judge::block_grew_bad(bool under_copy)
{
    if (under_copy) {
        record_may_vanish_ = true;
        // with a copy gone the next write may find no record to build on
        device_fault_passed_ = false;
    }
    pristine_ = false;
}

// Where no copy may be left on flash, a process can only build on the image
// it holds: what it loaded, or what its last commit took in from flash, with
// its own writes since (on the chunk: what the chunk holds).
std::vector<Image> Judge::own_view(int who) const
{
    if (!record_may_vanish_)
        return {};
    if (on_chunk(who))
        return {scene_.chunk()};
    if (!views_.count(who))
        return {};
    return views_.at(who);
}

// After a write the process holds one of the images the write may have made
// (its commit took in what flash held), or an image it held before with the
// write's bytes (no copy loaded under the lock).
void Judge::advance_view(int who, const Patch &patch, std::vector<Image> made)
{
    for (const Image &image : views_[who])
        Model::add(made, applied(image, patch));
    views_[who] = std::move(made);
}

} // namespace history

// ---------------------------------------------------------------- holds, signals and the tool

namespace history {

ToolResult tool_result(std::optional<int> exit)
{
    if (!exit)
        return ToolResult::killed;
    switch (*exit) {
    case 0:
        return ToolResult::done;
    case 1: // a record kept (provision without --force)
    case 3: // no lock, or no copy to repair from
        return ToolResult::refused;
    default: // 4: a write failed; 5: one copy left degraded
        return ToolResult::failed;
    }
}

std::vector<std::optional<Served>> Judge::served_copies() const
{
    return {scene_.served_copy(0), scene_.served_copy(1)};
}

// Neither copy changed since the hold or the tool's run began: `what` must
// not have written.
void Judge::copies_unchanged(const char *what)
{
    const std::vector<std::optional<Served>> now = served_copies();
    for (int device = 0; device < 2; ++device)
        if (now[device] != copies_before_[device])
            return scene_.fail(std::string(what) + " changed the " + (device ? "backup" : "primary") + ": it was " +
                               judged(copies_before_[device]) + ", now " + judged(now[device]));
}

void Judge::handler_wrote(int who, const Patch &patch, int rc, const StepKinds &step)
{
    if (beyond_limit_)
        return;
    if (rc == 0)
        return write(who, patch, rc, step);
    scene_.trace("  the handler's write was refused");
    // (with faults armed the copies cannot be read now: the model, which
    // never saw its bytes, judges every later start-up)
    if (!step.any)
        copies_unchanged("a write refused in a signal handler");
}

void Judge::tool_starting(int who)
{
    starting(who, false);
    copies_before_ = served_copies();
    record_before_ = false;
    for (int device = 0; device < 2; ++device)
        record_before_ = record_before_ || (scene_.usable(device) &&
                                            (!copies_before_[device] || holds_marker(copies_before_[device])));
}

std::optional<Image> Judge::provision_image() const
{
    const std::optional<Patch> patch = value_for(*field_named("raw3"));
    return patch ? std::optional<Image>(applied(factory_image(), *patch)) : std::nullopt;
}

// Without --force a provision leaves alone a device where a copy may hold
// the record (one that carries the marker, or one it could not read); one
// that wrote is judged as a write of the whole image.
void Judge::provisioned(int who, const Image &image, bool force, ToolResult result)
{
    if (beyond_limit_)
        return;
    if (!force && record_before_) {
        if (result == ToolResult::done)
            return scene_.fail("a provision without --force wrote over a copy that may hold the record");
        return copies_unchanged("a provision without --force beside a copy that may hold the record");
    }
    if (result == ToolResult::refused)
        return copies_unchanged("a provision that was refused");
    model_.write(who, Patch{0, image}, result == ToolResult::done);
    if (result == ToolResult::done)
        record_may_vanish_ = false;
}

// A repair writes no new bytes: it commits what its start-up loaded. One
// that ends with both copies valid and equal leaves the record there.
void Judge::repaired(ToolResult result)
{
    if (beyond_limit_)
        return;
    if (result != ToolResult::done || !scene_.usable(0) || !scene_.usable(1))
        return;
    const std::vector<std::optional<Served>> copies = served_copies();
    if (!sound(copies[0]) || !sound(copies[1]) || !same_copy(*copies[0], *copies[1]))
        return scene_.fail("a repair that succeeded left the copies apart: primary " + judged(copies[0]) +
                           ", backup " + judged(copies[1]) + apart(copies[0], copies[1]));
    const Image image(copies[0]->begin(), copies[0]->begin() + VD_IMAGE_SIZE);
    if (!model_.may_load(image)) {
        const bool had_copy = holds_marker(copies_before_[0]) || holds_marker(copies_before_[1]);
        if (beyond_stale_chunk(image, chunk_before_, chunk_may_be_stale_, had_copy)) {
            scene_.trace(kStaleChunkLimit);
            beyond_limit_ = true;
            return;
        }
        return scene_.fail("a repair left on both copies an image that is neither the last written one nor one in "
                           "flight after it:" +
                           describe(model_, image));
    }
    model_.settled(image);
    record_may_vanish_ = false;
    if (flow_.chunk)
        chunk_may_be_stale_ = false;
}

} // namespace history
