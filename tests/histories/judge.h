// How a step of a history is judged, shared by the history test (history.cpp,
// its processes over the emulated world) and the history fuzz target
// (fuzz/histories.cpp, in-process on the device model): each runs the steps
// its own way and tells the judge what a start-up found, what a write
// returned and which faults the step had; the judge keeps the model (model.h)
// and what may be lost, and asks the runner only what the flash serves and
// what the chunk's memory holds.
#pragma once

#include "catalogue.h"
#include "model.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace history {

// A copy as the flash serves it where a start-up looks: the image and its
// trailer (a whole copy's bytes).
using Served = std::vector<uint8_t>;

// What the judge asks of the runner.
class Scene {
public:
    virtual ~Scene() = default;
    // Whether partition `device` (0 the primary, 1 the backup) keeps a block
    // that can hold a copy.
    virtual bool usable(int device) const = 0;
    // The copy where a start-up looks; nullopt where no block is left, the
    // read fails or ECC could not correct it.
    virtual std::optional<Served> served_copy(int device) const = 0;
    // Its bytes as they are stored, whatever ECC makes of them (what a read
    // returns where the driver keeps no ECC statistics); nullopt where no
    // block is left.
    virtual std::optional<Served> stored_copy(int device) const = 0;
    // The blocks of both partitions that the driver reports bad.
    virtual std::size_t bad_blocks() const = 0;
    // The image the chunk's memory holds now, and putting one there (flows
    // with the chunk only).
    virtual Image chunk() const = 0;
    virtual void set_chunk(const Image &image) = 0;
    // A property broke: the history ends there.
    virtual void fail(const std::string &why) = 0;
    virtual void trace(const std::string &line) = 0;
};

// What a step's faults were, as far as the judge needs to know.
struct StepKinds {
    bool any = false;             // some fault was armed
    bool lasting_on_both = false; // every write, erase or sync of both devices failed (a glitch too)
    bool bad_at = false;          // a block went bad under a request
    // a passing fault of the whole device (every program of both devices
    // failed for a while, erases went through) and nothing else but a cut
    // or a crash
    bool device_wide = false;
    // Of each device (0 the primary, 1 the backup): a read or the bad-block
    // query may fail, so that the store may not find its copy
    bool reads_fail[2] = {false, false};
    // and its driver keeps no ECC statistics, so that a page ECC cannot
    // correct reads as bytes that nothing tells from right ones.
    bool no_stats[2] = {false, false};
};

// What a run of the tool came to, as far as the judge needs to know.
enum class ToolResult {
    done,    // exit 0: provisioned, or both copies valid and equal
    refused, // it wrote nothing (a record kept, no lock, no copy to repair from)
    failed,  // a write failed or is not durable, or one copy is left degraded
    killed,  // a cut or a crash ended it
};
// What the tool's exit status (nullopt: it was killed) says it did.
ToolResult tool_result(std::optional<int> exit);

class Judge {
public:
    Judge(const Flow &flow, Scene &scene);

    const Model &model() const { return model_; }

    // The first commit is over: from now on every copy carries a trailer.
    void in_service() { in_service_ = true; }

    // The history went where the store's rules end (see catalogue.h): it
    // stops there.
    bool beyond_limit() const { return beyond_limit_; }

    // A start-up or a write is about to run with these faults armed. Where
    // it would read one copy that may mislead (see misleading) while the other
    // holds no image the model allows, or cannot be read in this step, the
    // record was lost by two independent faults, beyond the store's rules:
    // the history ends there, the step unjudged.
    void step_begins(const StepKinds &step = {});
    // The last program of `device` read back right and its page has decayed
    // since: later reads return a bit flipped, counted nowhere.
    void copy_decayed(int device);

    // Process `who` is about to start up; `bare`: it cannot open /dev/mem
    // (with the chunk: it commits to flash alone).
    void starting(int who, bool bare);
    // Process `who` started up and found `image` (nullopt: none).
    void start_up(int who, const std::optional<Image> &image, const StepKinds &step);

    // The value a write of `field` puts there, nullopt when it ran out.
    std::optional<Patch> value_for(const Field &field) const { return fresh_value(model_, field); }
    // A write of `patch` by `who`: its result (nullopt: the process died).
    void write(int who, const Patch &patch, std::optional<int> rc, const StepKinds &step);
    // `parent` forked into `child` during a write of `patch` that returned `rc`.
    void fork_write(int parent, int child, const Patch &patch, int rc);

    void ended(int who)
    {
        model_.ended(who);
        bare_.erase(who);
    }
    // The power failed: every process is gone, the chunk's memory too.
    void power_lost() { model_.power_lost(); }
    // A warm reboot, every process gone: the reserved memory keeps the chunk,
    // its marker included, with one bit decayed in a field.
    void warm_reboot();
    // A hold (vendor_data_get_lock) or a signal is about to take process
    // `who`'s look at flash; the copies as they are now are kept.
    void hold_begins() { copies_before_ = served_copies(); }
    // A signal handler on `who` wrote `patch` during its hold's look at flash
    // and got `rc`: a refused write (-1) changes nothing, an accepted one is
    // judged as any write.
    void handler_wrote(int who, const Patch &patch, int rc, const StepKinds &step);

    // The tool (a fresh process `who`) is about to run, before the step's
    // faults are armed.
    void tool_starting(int who);
    // The image a provision writes: the factory's with a new value in a field.
    std::optional<Image> provision_image() const;
    // The tool's provision of `image`, with --force or not.
    void provisioned(int who, const Image &image, bool force, ToolResult result);
    // The tool's repair.
    void repaired(ToolResult result);

    // After a step's faults were disarmed.
    void faults_settled(const StepKinds &step);
    // A block went bad now; `under_copy`: it was where a start-up looks.
    void block_grew_bad(bool under_copy);
    // A block wore out.
    void block_worn()
    {
        pristine_ = false;
        wearing_ = true;
    }

private:
    bool on_chunk(int who) const { return flow_.chunk && !bare_.count(who); }
    void note_write_of(int who);
    bool took_stale_chunk(const Image &image);
    std::vector<Image> own_view(int who) const;
    void advance_view(int who, const Patch &patch, std::vector<Image> made);
    bool sound(const std::optional<Served> &copy) const;
    bool misleading(int device, const StepKinds &step) const;
    bool holds_record(int device, const StepKinds &step) const;
    void judge_settled_copies(int who, const Image &image);
    void judge_write_after_device_fault(std::optional<int> rc);
    std::vector<std::optional<Served>> served_copies() const;
    void copies_unchanged(const char *what);

    Flow flow_;
    Scene &scene_;
    Model model_;
    std::map<int, std::vector<Image>> views_; // the images each process may hold
    std::set<int> bare_;                      // the processes that cannot map the chunk
    unsigned reboots_ = 0;
    // A process without the chunk wrote, or a warm reboot decayed the chunk,
    // since a start-up on the chunk last left both copies holding its image.
    bool chunk_may_be_stale_ = false;
    Image chunk_before_;        // the chunk as the last start-up found it
    bool beyond_limit_ = false; // the history went where the store's rules end
    // Lasting faults on both devices, or a grown bad block under a copy,
    // since the last write that returned 0: a start-up may find no image.
    bool record_may_vanish_ = false;
    // No block worn or gone bad since the factory: a commit without faults
    // must succeed.
    bool pristine_ = true;
    // The first commit put a trailer on both copies: from now on every copy
    // a commit or a repair writes has one.
    bool in_service_ = false;
    // A block wore out: its retirement is the store's to judge, not a fault's.
    bool wearing_ = false;
    std::size_t bad_before_ = 0;
    // Each device's copy as it decayed, while it may still be there.
    std::optional<Served> decayed_[2];
    // A passing fault of the whole device is over, and no write since has
    // run without faults: the next one commits both copies.
    bool device_fault_passed_ = false;
    // The copies when a hold or a run of the tool began, and whether a copy
    // then may have held the record (it carried the marker, or could not be
    // read).
    std::vector<std::optional<Served>> copies_before_;
    bool record_before_ = false;
};

} // namespace history
