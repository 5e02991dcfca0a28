// The power-cut campaign: a scenario of the store (a commit over an old value,
// or a start-up that repairs a damaged copy) on one flash flow, with the power
// cut (or the client killed) at every erase and write it issues, then a fresh
// process on what survived. Every case has a short name that replays it alone:
//
//   <scenario>/<flow>/<chunk>/<cut>[+<cut>]
//   scenario: commit, repair-primary, repair-backup
//   flow:     nand, nand-bad0 (as Linux reads NAND: a page that ECC cannot
//             correct comes back with its bits and a full count, counted in
//             ECCGETSTATS failed), emmc, nand-raw, nand-bad0-raw (no ECC:
//             a torn page reads back as a mix of bits, caught by the trailer)
//   chunk:    none (no chunk), lost (power cut, the chunk's memory is
//             scrambled), kept (the client is killed, power and chunk stay)
//   cut:      N (the N-th erase or write) or N:k (eMMC: k sectors, NAND
//             without ECC: k pages of that write land before the cut, the
//             next page torn); a second cut hits the start-up
//             that follows the first one, a third the next commit (of a
//             third value, by a process that starts up first)
//
// e.g. "commit/emmc/none/1:2", "commit/nand-bad0/lost/3+1" or "commit/nand/kept/2+1+3".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace campaign {

enum class Scenario { commit, repair_primary, repair_backup };
enum class Flow { nand, nand_bad0, emmc, nand_raw, nand_bad0_raw };
enum class Chunk { none, lost, kept };

// One interruption: the op-th erase or write from the start of its stage; for
// eMMC power cuts, `keep` sectors of that write land first (NAND without ECC:
// pages; -1: the world's default, half of the pages, for NAND).
struct Cut {
    unsigned op = 0;
    int keep = -1;
};

struct Case {
    Scenario scenario = Scenario::commit;
    Flow flow = Flow::nand;
    Chunk chunk = Chunk::none;
    std::vector<Cut> cuts; // one; two for a cut during the following start-up; three for one in the next commit
};

std::string name(const Case &c);
std::optional<Case> parse(std::string_view text);
const char *name(Scenario s);
const char *name(Flow f);
const char *name(Chunk c);

enum class Outcome { old_image, new_image, next_image, failed };

struct Result {
    Outcome outcome = Outcome::failed;
    bool image_obtained = false;
    std::string failure; // why the case failed, empty otherwise
    std::string trace;   // every stage's output and log, for a replay
};

// One erase or write of a stage, as the device saw it.
struct MutatingOp {
    std::string device;
    bool erase;
    uint64_t units; // pages (NAND) or sectors (eMMC) it covers
};

// Sets the flow's devices up in this world (once per world).
void build_world(Flow flow);
// Runs one case from a fresh device.
Result run(const Case &c);
// The erases and writes of a stage run without a cut: stage 0 is the scenario,
// stage 1 the start-up after c.cuts[0], stage 2 the next commit after c.cuts[1].
std::vector<MutatingOp> stage_ops(const Case &c, std::size_t stage);
// Every cut point of a stage whose ops are known.
std::vector<Cut> cut_points(const Case &c, const std::vector<MutatingOp> &ops);

// A row of the table: the cases of one scenario, flow and chunk mode.
struct Row {
    std::string scenario, flow, chunk;
    unsigned first_cuts = 0; // cut points of the scenario itself
    unsigned tried = 0, old_count = 0, new_count = 0, next_count = 0, failed = 0, no_image = 0;
    std::vector<std::string> failures; // "name: why"
};

// Every case of the scenario on the flow with this chunk mode; depth 2 cuts
// the commit, then every start-up that follows.
Row sweep(Scenario s, Flow f, Chunk chunk, bool depth2);
// Depth 3 of the commit on the flow with this chunk mode, sampled: up to
// `samples` distinct cases, each cut drawn from the cut points of its stage
// by a generator seeded with `seed` (the same seed draws the same cases).
Row sample_depth3(Flow f, Chunk chunk, unsigned samples, uint64_t seed);
std::string table_header();
std::string table_line(const Row &row);

} // namespace campaign
