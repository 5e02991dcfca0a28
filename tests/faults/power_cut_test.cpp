// Power cut at every erase and write of a commit and of a repairing start-up,
// and again in the start-up after it (and, sampled, in the next commit after
// that), on each flash flow, with and without the
// chunk: the next start-up must find the old or the new image, never none,
// never a mix, and leave both copies equal, holding the image it found (after
// a crash that kept the chunk, whose image the next commit writes: equal only).
//
// One case alone replays with its name, e.g.
//   vdworld -- tests/faults/power_cut_test --vdtest-entry=campaign_replay commit/emmc/none/1:2
#include "campaign.h"

#include <vdtest/vdtest.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

namespace campaign {
void PrintTo(Flow flow, std::ostream *os) { *os << name(flow); }
} // namespace campaign

namespace {

using campaign::Chunk;
using campaign::Flow;
using campaign::Scenario;

struct Sweep {
    Flow flow;
    Scenario scenario;
    bool depth2;
};

std::string sweep_label(const Sweep &sweep)
{
    std::string text = std::string(campaign::name(sweep.flow)) + "_" + campaign::name(sweep.scenario) +
                       (sweep.depth2 ? "_depth2" : "");
    for (char &c : text)
        if (c == '-')
            c = '_';
    return text;
}

std::string sweep_name(const testing::TestParamInfo<Sweep> &info) { return sweep_label(info.param); }

void PrintTo(const Sweep &sweep, std::ostream *os) { *os << sweep_label(sweep); }

class PowerCut : public testing::TestWithParam<Sweep> {};

TEST_P(PowerCut, EveryCutPointLeavesOldOrNew)
{
    const Sweep sweep = GetParam();
    campaign::build_world(sweep.flow);
    std::string table = campaign::table_header();
    std::string failures;
    for (Chunk chunk : {Chunk::none, Chunk::lost, Chunk::kept}) {
        const campaign::Row row = campaign::sweep(sweep.scenario, sweep.flow, chunk, sweep.depth2);
        table += campaign::table_line(row);
        for (const std::string &failure : row.failures)
            failures += "  " + failure + "\n";
        // a sweep that found no cut point proves nothing (a start-up after a
        // cut may have nothing to repair, so depth 2 may try none)
        EXPECT_GT(row.first_cuts, 0u) << row.chunk;
        EXPECT_EQ(row.failed, 0u) << row.chunk;
    }
    std::printf("%s%s", table.c_str(), failures.empty() ? "" : ("failing cases:\n" + failures).c_str());
}

std::vector<Sweep> sweeps()
{
    std::vector<Sweep> all;
    for (Flow flow : {Flow::nand, Flow::nand_bad0, Flow::emmc, Flow::nand_raw, Flow::nand_bad0_raw}) {
        for (Scenario scenario : {Scenario::commit, Scenario::repair_primary, Scenario::repair_backup}) {
            all.push_back({flow, scenario, false});
            all.push_back({flow, scenario, true});
        }
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Campaign, PowerCut, testing::ValuesIn(sweeps()), sweep_name);

// Depth 3: a cut in a commit, one in the start-up that repairs it, one in the
// next commit (of a third value). The product of every cut point is too
// large to run each time: VD_CAMPAIGN_DEPTH3_SAMPLES cases per chunk mode
// (default 16) are drawn with the seed VD_CAMPAIGN_SEED (default 1), and
// every case replays alone by its name. Old, new or the next value, never
// none, never a mix.
class PowerCutDepth3 : public testing::TestWithParam<Flow> {};

unsigned long env_number(const char *name, unsigned long fallback)
{
    const char *text = std::getenv(name);
    return text && *text ? std::strtoul(text, nullptr, 0) : fallback;
}

TEST_P(PowerCutDepth3, SampledCutPointsLeaveOldNewOrNext)
{
    const Flow flow = GetParam();
    campaign::build_world(flow);
    const auto samples = static_cast<unsigned>(env_number("VD_CAMPAIGN_DEPTH3_SAMPLES", 16));
    const uint64_t seed = env_number("VD_CAMPAIGN_SEED", 1);
    std::string table = campaign::table_header();
    std::string failures;
    for (Chunk chunk : {Chunk::none, Chunk::lost, Chunk::kept}) {
        const campaign::Row row = campaign::sample_depth3(flow, chunk, samples, seed);
        table += campaign::table_line(row);
        for (const std::string &failure : row.failures)
            failures += "  " + failure + "\n";
        // a cut in the commit always leaves a start-up something to repair
        // at some cut point, and that start-up's cut a next commit to run
        EXPECT_GT(row.tried, 0u) << row.chunk;
        EXPECT_EQ(row.failed, 0u) << row.chunk;
    }
    std::printf("seed %llu\n%s%s", static_cast<unsigned long long>(seed), table.c_str(),
                failures.empty() ? "" : ("failing cases:\n" + failures).c_str());
}

std::string flow_name(const testing::TestParamInfo<Flow> &info)
{
    std::string text = campaign::name(info.param);
    for (char &c : text)
        if (c == '-')
            c = '_';
    return text;
}

INSTANTIATE_TEST_SUITE_P(Campaign, PowerCutDepth3,
                         testing::Values(Flow::nand, Flow::nand_bad0, Flow::emmc, Flow::nand_raw, Flow::nand_bad0_raw),
                         flow_name);

const char *outcome_name(campaign::Outcome outcome)
{
    switch (outcome) {
    case campaign::Outcome::old_image:
        return "old";
    case campaign::Outcome::new_image:
        return "new";
    case campaign::Outcome::next_image:
        return "next";
    case campaign::Outcome::failed:
        break;
    }
    return "failed";
}

// Replays one case by name in a fresh world and shows every stage.
VDTEST_ENTRY(campaign_replay)
{
    const std::optional<campaign::Case> c = args.empty() ? std::nullopt : campaign::parse(args[0]);
    if (!c) {
        std::fprintf(stderr, "usage: --vdtest-entry=campaign_replay <scenario>/<flow>/<chunk>/<cut>[+<cut>[+<cut>]]\n");
        return 2;
    }
    campaign::build_world(c->flow);
    const campaign::Result result = campaign::run(*c);
    std::printf("%s\n%s: %s\n", result.trace.c_str(), campaign::name(*c).c_str(),
                result.failure.empty() ? outcome_name(result.outcome) : ("FAILED: " + result.failure).c_str());
    return result.failure.empty() ? 0 : 1;
}

} // namespace
