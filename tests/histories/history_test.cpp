// Random histories of the store on every flow, for a time budget: each one a
// seed's list of steps (history.h), judged by the model of the last write
// that returned 0 and the writes in flight after it (model.h). A failing
// history is shrunk to fewer steps and printed with the commands that replay
// it:
//   vdworld -- tests/histories/history_test --vdtest-entry=history_seed <flow> <seed>
//   vdworld -- tests/histories/history_test --vdtest-entry=history_steps <flow> '<steps>'
// VD_HISTORY_SECONDS sets the budget of each flow (default 7; ctest's timeout
// for a flow follows it, flow_timeouts.cmake), VD_HISTORY_SEED
// the first seed (default: one per flow, the same every run), and
// VD_HISTORY_STEPS the steps of each history (default 40). The shrunk
// histories the store still fails run only with VD_HISTORY_OPEN=1.
#include "history.h"

#include <vdtest/vdtest.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

namespace {

constexpr std::size_t kDefaultSteps = 40;
constexpr double kDefaultSeconds = 7;
constexpr double kShrinkSeconds = 60;

double env_number(const char *name, double fallback)
{
    const char *text = std::getenv(name);
    return text && *text ? std::strtod(text, nullptr) : fallback;
}

// The shrunk histories the store still fails run only with VD_HISTORY_OPEN=1.
bool run_open() { return env_number("VD_HISTORY_OPEN", 0) != 0; }

uint64_t first_seed(const history::Flow &flow)
{
    if (const char *text = std::getenv("VD_HISTORY_SEED"); text && *text)
        return std::strtoull(text, nullptr, 0);
    uint64_t hash = 1469598103934665603ULL;
    for (const char *c = flow.name; *c; ++c)
        hash = (hash ^ static_cast<unsigned char>(*c)) * 1099511628211ULL;
    return hash % 1000000000;
}

std::string label(const testing::TestParamInfo<history::Flow> &info)
{
    std::string text = info.param.name;
    for (char &c : text)
        if (c == '-')
            c = '_';
    return text;
}

} // namespace

namespace history {
void PrintTo(const Flow &flow, std::ostream *os) { *os << flow.name; }
} // namespace history

namespace {

class Histories : public testing::TestWithParam<history::Flow> {};

TEST_P(Histories, EveryStartUpFindsTheLastReturnedWriteOrOneInFlight)
{
    const history::Flow flow = GetParam();
    history::build_world(flow);
    const auto length = static_cast<std::size_t>(env_number("VD_HISTORY_STEPS", kDefaultSteps));
    const auto budget = std::chrono::duration<double>(env_number("VD_HISTORY_SECONDS", kDefaultSeconds));
    const auto start = std::chrono::steady_clock::now();
    const uint64_t seed0 = first_seed(flow);
    unsigned histories = 0;
    for (uint64_t seed = seed0; histories == 0 || std::chrono::steady_clock::now() - start < budget; ++seed) {
        const history::Steps steps = history::generate(flow, seed, length);
        ++histories;
        const history::Verdict verdict = history::run(flow, steps);
        if (verdict.ok)
            continue;
        const history::Steps shrunk = history::shrink(flow, steps, kShrinkSeconds);
        const history::Verdict again = history::run(flow, shrunk);
        ADD_FAILURE() << "history " << flow.name << " seed " << seed << ": " << verdict.failure
                      << "\nreplay: vdworld -- tests/histories/history_test --vdtest-entry=history_seed " << flow.name
                      << " " << seed << "\nshrunk to " << shrunk.size() << " steps: " << history::join(shrunk)
                      << "\nreplay: vdworld -- tests/histories/history_test --vdtest-entry=history_steps "
                      << flow.name << " '" << history::join(shrunk) << "'\n"
                      << (again.ok ? "(the shrunk history passed when run again)\n" : again.trace);
        break;
    }
    std::printf("%s: %u histories of %zu steps from seed %llu\n", flow.name, histories, length,
                static_cast<unsigned long long>(seed0));
}

INSTANTIATE_TEST_SUITE_P(Flows, Histories, testing::ValuesIn(history::flows()), label);

// Histories the random ones found, shrunk, and those of processes with and
// without the chunk side by side and of a warm reboot. Those whose reason is
// empty fail without the store's rules for several operations in a row (the
// copy without the record written first, flash the record with the chunk too, the sequence that only goes up, a fork
// that takes none of another commit's bytes, no commit while no copy can be
// read under the lock, a torn program cleared, a repair that moves as a
// commit does, no copy read or written where the bad-block query fails) and
// pass with them, or, as the crashed commit before a grown bad block under the
// primary and the forked writers over grown bad blocks under both copies, once
// failed where the model did not follow what a commit takes in from flash, or
// fail without a hold's rules (a write inside a hold whose look at flash found
// no copy takes in itself, a signal handler's write during that look is
// refused) or the tool's (a provision without --force keeps a copy it could
// not read or a damaged one, and writes first the copy that holds less of
// the record, one that loads last, and the other only once the first is
// written or where it holds no record either; a repair judges a copy where
// its block's place is unknown as unreadable, as a start-up does), or, as a
// torn or decayed copy beside one lost to a fault of its own, where the judge
// did not know that the record had gone beyond what the store can know; the
// others still fail, for the reason given, and run only with VD_HISTORY_OPEN=1.
struct Shrunk {
    const char *name;
    const char *flow;
    const char *steps;
    const char *open; // why it still fails, or ""
};

const Shrunk kShrunk[] = {
    {"crash_in_a_forked_childs_commit_after_a_crash", "emmc",
     "start 2; fork 2 3 bool1; w 2 int0 !crash:5; w 3 int0 !crash:2; start 3", ""},
    {"cut_after_a_crash_in_the_commit_before", "nand-bad0",
     "start 2; start 1; w 1 bool2 !crash:4; w 2 int1 !cut:6:1 !crash:2; look", ""},
    {"cut_after_a_commit_whose_backup_never_synced", "emmc-chunk",
     "start 0; w 0 raw0 !fail:b:sync:A !short:p:write; w 0 bool4 !short:p:read !cut:2:1; look", ""},
    {"crash_after_a_commit_that_failed_on_both_copies", "nand4k-chunk",
     "start 0; w 0 int0 !fail:b:read:2 !fail:p:write:2:p; w 0 raw0 !crash:2; start 2", ""},
    {"commit_over_a_copy_it_could_not_read", "nand",
     "start 1; start 3; w 3 raw1; start 2; w 2 raw2 !crash:2; w 1 str2 !fail:b:read:8; look", ""},
    {"commit_over_a_copy_it_could_not_read_emmc", "emmc",
     "start 1; start 3; w 3 raw1; start 2; w 2 raw2 !crash:2; w 1 str2 !fail:b:read:8; look", ""},
    {"commit_of_a_forked_child_over_copies_it_could_not_read", "emmc",
     "start 2; start 1; fork 2 0 str1; w 1 str2 !fail:p:read:8 !fail:b:read:8; start 2", ""},
    {"forked_writers_under_lasting_read_and_sync_faults", "emmc",
     "start 0; fork 0 1 bool4; fork 0 3 raw2; w 1 bool0 !fail:b:read:8; w 1 int0 !fail:p:sync:8; look; "
     "w 3 bool0; w 1 str2; look", ""},
    {"torn_repair_beside_a_grown_bad_block", "nand-bad0", "bad p 1; look !short:p:write; bad b 1; look", ""},
    {"torn_repair_beside_a_grown_bad_block_at_zero", "nand", "bad p 0; look !short:p:write; bad b 0; start 2", ""},
    {"crashed_commit_then_a_grown_bad_block_under_the_primary", "nand",
     "start 0; start 2; w 0 bool3 !nostats:b; w 2 raw1 !short:b:write; w 0 int1; w 0 bool1 !crash:4; bad p 0; "
     "w 2 raw0; start 2", ""},
    {"lasting_program_faults_then_a_grown_bad_block_with_the_chunk", "nand-bad0-chunk",
     "start 0; w 0 raw2 !fail:p:write:A:p; bad b 1; look", ""},
    {"forked_writers_over_grown_bad_blocks_under_both_copies", "nand-bad0",
     "start 2; fork 2 3 raw1; end 2; w 3 raw2; fork 3 2 raw2; bad p 1; bad b 1; w 2 str2; start 1", ""},
    {"backup_faults_then_a_grown_bad_block_with_the_chunk", "nand-chunk",
     "look !fail:b:read:A !fail:b:write:8:p; bad p 0; start 3", ""},
    {"stale_copy_in_a_retired_block_without_the_bad_block_query", "nand",
     "start 0; w 0 bool1 !badat:p:1; bad b 0; look !query:p !query:p", ""},
    {"commit_without_the_bad_block_query_and_the_backup_unreadable", "nand4k",
     "start 3; w 3 raw1 !badat:p:1; w 3 bool2 !fail:b:read:A !query:p; look", ""},
    {"commits_without_the_bad_block_query_leave_the_copies_apart", "nand4k-chunk",
     "start 1; start 3; w 3 raw2 !fail:p:erase:2:p; w 3 raw1 !query:b !fail:b:write:8:p; "
     "w 1 int3 !query:p !query:b; start 1", ""},
    {"torn_commit_without_ecc_statistics_beside_a_backup_whose_place_is_unknown", "nand",
     "start 2; w 2 int3 !fail:p:write:8:p; w 2 raw0 !nostats:p !query:b; start 3; w 2 bool0; look", ""},
    {"commit_after_both_copies_went_bad_carries_what_it_took_in_before", "nand",
     "start 3; start 0; w 3 int2; w 0 raw0; w 3 raw2 !correct:b; bad p 0; bad b 0; w 0 int1 !short:b:read; "
     "look !correct:b",
     ""},
    {"cut_in_a_chunk_commit_over_an_unreadable_copy_that_holds_the_record", "emmc-chunk",
     "start 1; w 1 int0 !fail:b:sync:8; w 1 bool4 !cut:1:3 !fail:p:read:8; look", ""},
    {"short_program_and_a_crash_before_its_clear_with_the_other_copy_gone_bad", "nand-bad0",
     "start 0; bad b 1; w 0 int3 !crash:5; w 0 str0 !short:p:write !crash:3; bad b 2; look !correct:b",
     "a NAND write that programs only part of a copy (no kernel does that: random histories draw short programs "
     "on eMMC only) leaves the marker and no trailer; killed before the erase that clears it, with the other "
     "copy's block gone bad, a start-up cannot tell it from a copy an older version wrote and loads it"},
    {"cut_program_without_ecc_statistics_and_the_other_copy_gone_bad", "nand",
     "bad b 0; start 0; w 0 bool3 !cut:2:0; bad b 1; look !nostats:p", ""},
    {"decayed_copy_beside_a_verified_one", "nand", "start 0; w 0 int0 !later:p; look !nostats:p; w 0 int1; look", ""},
    {"decayed_copy_beside_a_backup_left_blank", "nand", "start 0; w 0 int0 !later:p !fail:b:write:A; look", ""},
    {"cut_in_a_repair_from_a_copy_read_without_ecc_statistics", "nand",
     "start 0; w 0 bool0 !cut:2:-1; start 0 !cut:2:0 !nostats:p; start 0", ""},
    {"passing_fault_of_the_whole_device", "nand", "start 0; w 0 bool0 !glitch:32; w 0 int0; look", ""},
    {"passing_fault_of_the_whole_device_in_a_repair", "nand-bad0",
     "start 0; bad b 1; look !glitch:8; w 0 int0; look", ""},
    {"repair_over_a_worn_block", "nand-worn",
     "start 0; w 0 str0; w 0 bool2 !fail:b:read:A; worn p 0 write; w 0 int2 !cut:4:1; look", ""},
    {"start_up_on_the_chunk_after_a_write_of_a_process_without_it", "nand-chunk",
     "start 0; w 0 int0; bare 1; w 1 int1; start 2", ""},
    {"commit_on_the_chunk_after_a_write_of_a_process_without_it", "emmc-chunk",
     "start 0; bare 1; w 1 int1; w 0 int0; look", ""},
    {"start_up_after_a_warm_reboot_that_decayed_the_chunk", "nand4k-chunk",
     "start 0; w 0 str0; reboot; start 1; w 1 bool0; look", ""},
    {"start_up_on_the_chunk_that_reads_no_copy_after_a_write_without_it", "emmc-chunk",
     "bare 3; w 3 bool0; look !fail:b:read:2 !fail:p:read:1", ""},
    {"start_up_on_the_chunk_without_the_bad_block_query_after_a_write_without_it", "nand-bad0-worn-chunk",
     "bare 3; w 3 raw1; look !fail:p:read:1 !query:b", ""},
    {"write_inside_a_hold_whose_look_found_no_copy", "nand",
     "start 0; start 1; w 1 int0; hold 0 int1 !fail:p:read:1 !fail:b:read:1; look", ""},
    {"signal_handlers_write_during_a_holds_look_then_a_write_inside_the_hold", "nand",
     "start 0; start 1; w 1 int0; sig 0 bool0 int1 !fail:p:read:1; look", ""},
    {"provision_without_force_beside_copies_it_could_not_read", "nand",
     "tool provision !fail:p:read:1 !fail:b:read:1; look", ""},
    {"provision_without_force_beside_a_copy_a_cut_left_damaged", "nand-chunk",
     "start 1; bad p 0; w 1 raw0 !cut:3:-1; bad p 1; tool provision !nostats:b", ""},
    {"repair_where_the_bad_block_query_fails_beside_a_retired_block", "nand", "bad p 0; tool repair !query:p", ""},
    {"repair_whose_program_decays_after_it", "nand", "bad p 0; tool repair !later:p; look", ""},
    {"repair_beyond_a_decayed_copy_beside_one_a_crash_left_blank", "nand",
     "start 3; w 3 bool5 !later:p !crash:4; tool repair", ""},
    {"forced_provision_whose_program_fails_once_on_each_copy", "nand",
     "tool provision --force !fail:p:write:1 !fail:b:write:1; look", ""},
    {"forced_provision_killed_over_the_only_copy_of_the_record", "emmc",
     "start 1; w 1 str0 !cut:5:2; tool provision --force !crash:2; look", ""},
    {"forced_provision_beside_a_copy_a_cut_left_unreadable", "nand",
     "start 0; w 0 int1 !cut:4:0; tool provision --force !fail:p:write:1; look", ""},
};

void PrintTo(const Shrunk &shrunk, std::ostream *os) { *os << shrunk.name; }

class ShrunkHistories : public testing::TestWithParam<Shrunk> {};

TEST_P(ShrunkHistories, KeepTheLastReturnedWrite)
{
    const Shrunk shrunk = GetParam();
    if (*shrunk.open && !run_open())
        GTEST_SKIP() << shrunk.open;
    const std::optional<history::Flow> flow = history::flow_named(shrunk.flow);
    ASSERT_TRUE(flow) << shrunk.flow;
    history::build_world(*flow);
    const history::Verdict verdict = history::run(*flow, history::split_steps(shrunk.steps));
    EXPECT_TRUE(verdict.ok) << verdict.failure << "\n" << verdict.trace;
}

INSTANTIATE_TEST_SUITE_P(Found, ShrunkHistories, testing::ValuesIn(kShrunk),
                         [](const testing::TestParamInfo<Shrunk> &info) { return std::string(info.param.name); });

int replay(const history::Flow &flow, const history::Steps &steps)
{
    history::build_world(flow);
    const history::Verdict verdict = history::run(flow, steps);
    std::printf("%s%s\n", verdict.trace.c_str(), verdict.ok ? "passed" : ("FAILED: " + verdict.failure).c_str());
    return verdict.ok ? 0 : 1;
}

std::optional<history::Flow> flow_arg(const std::vector<std::string> &args)
{
    const std::optional<history::Flow> flow = args.size() == 2 ? history::flow_named(args[0]) : std::nullopt;
    if (!flow)
        std::fprintf(stderr, "usage: <flow> <seed or steps>; flows: nand nand-chunk nand4k nand4k-chunk nand-bad0 "
                             "nand-bad0-chunk emmc emmc-chunk nand-worn nand-bad0-worn-chunk\n");
    return flow;
}

// One history by its seed, as the test generates it.
VDTEST_ENTRY(history_seed)
{
    const std::optional<history::Flow> flow = flow_arg(args);
    if (!flow)
        return 2;
    const auto length = static_cast<std::size_t>(env_number("VD_HISTORY_STEPS", kDefaultSteps));
    const history::Steps steps =
        history::generate(*flow, std::strtoull(args[1].c_str(), nullptr, 0), length);
    std::printf("steps: %s\n", history::join(steps).c_str());
    return replay(*flow, steps);
}

// One history given as its steps.
VDTEST_ENTRY(history_steps)
{
    const std::optional<history::Flow> flow = flow_arg(args);
    return flow ? replay(*flow, history::split_steps(args[1])) : 2;
}

} // namespace
