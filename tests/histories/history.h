// Histories of the store: a list of steps (processes starting up, commits,
// faults, power cuts, grown bad blocks, forks and kills in the middle of a
// commit) run against the emulated flash, judged step by step by the model
// (model.h) and by what fresh processes find. A history is text, one step
// per ';'-separated item, so a failing one prints as steps that replay it:
//
//   start S            process S starts up (S: 0..3); judged
//   bare S             process S starts up unable to open /dev/mem (with the
//                      chunk: it commits to flash alone); judged
//   reboot             a warm reboot: every process ends, the chunk keeps its
//                      memory with a bit of a field decayed
//   look [!F...]       a fresh process starts up and ends; judged
//   end S              process S ends
//   w S FIELD [!F...]  process S writes FIELD: int0..int3 (typed int),
//                      str0..str2 (typed string), bool0..bool5, raw0..raw3
//   fork S C FIELD     S writes on a thread and forks into process C mid-commit
//   worn D B OP [p]    block B of device D (p, b) wears out for OP (erase,
//                      write), p: each failure leaves its block or page undefined
//   bad D B            block B of device D goes bad now
//   hold S FIELD... [!F...]
//                      S takes the store lock (vendor_data_get_lock), the
//                      step's faults armed from its look at flash on (failed
//                      reads on both copies: the look finds none), writes
//                      each FIELD inside the hold and lets go
//   sig S FIELD [FIELD...] [!F...]
//                      as hold, a signal arriving during the hold's look at
//                      flash whose handler writes the first FIELD (refused)
//   tool provision [--force] [!F...], tool repair [!F...]
//                      the vendordata command runs as a fresh process,
//                      provisioning the factory's image with a new raw3, or
//                      repairing; judged by what it wrote
//
// faults of one step (disarmed after it): fail:D:OP:N[:p] (OP read, write,
// erase, sync, mark; N a count or A for every one), query:D (the bad-block
// query fails), nostats:D (no ECC statistics), short:D:OP, correct:D,
// badat:D:N (the block of D's N-th erase or write goes bad), cut:N:K (the power fails in the N-th erase or write, K pages or sectors of
// it kept, -1 half), crash:N (the process is killed before its N-th),
// glitch:N (a passing fault of the whole device: the next N programs of each
// device fail, erases succeed), later:D (NAND: the last program of D in the
// step, where it wrote the copy a start-up reads, reads back right, and its
// page decays after the step: later reads return a bit flipped, as a driver
// without ECC statistics serves a page that ECC cannot correct).
// Such a copy, like a torn one read without ECC statistics, cannot be told
// from a copy an older version wrote: where the other copy holds no image
// the model allows, the history ends (judge.h).
#pragma once

#include "catalogue.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace history {

using Steps = std::vector<std::string>;

std::string join(const Steps &steps);
Steps split_steps(const std::string &text);

// The history of a seed: `length` steps for the flow.
Steps generate(const Flow &flow, uint64_t seed, std::size_t length);

struct Verdict {
    bool ok = true;
    std::string failure; // the first violation, with the step that showed it
    std::string trace;   // what each step did
};

// Sets the flow's devices up in this world (once per world).
void build_world(const Flow &flow);
// Runs a history from a fresh device.
Verdict run(const Flow &flow, const Steps &steps);
// The shortest history found (removing steps) that still fails, within
// `seconds`.
Steps shrink(const Flow &flow, const Steps &steps, double seconds);

} // namespace history
