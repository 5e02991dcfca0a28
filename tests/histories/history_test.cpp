// Random histories of the store on every flow, for a time budget: each one a
// seed's list of steps (history.h), judged by the model of the last write
// that returned 0 and the writes in flight after it (model.h). A failing
// history is shrunk to fewer steps and printed with the commands that replay
// it:
//   vdworld -- tests/histories/history_test --vdtest-entry=history_seed <flow> <seed>
//   vdworld -- tests/histories/history_test --vdtest-entry=history_steps <flow> '<steps>'
// VD_HISTORY_SECONDS sets the budget of each flow (default 7), VD_HISTORY_SEED
// the first seed (default: one per flow, the same every run), and
// VD_HISTORY_STEPS the steps of each history (default 25). The flows whose
// blocks wear out stay out of the normal run for the reason in
// history::kWornBlocksLeftOut; VD_HISTORY_WORN=1 runs them.
#include "history.h"

#include <vdtest/vdtest.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

namespace {

constexpr std::size_t kDefaultSteps = 25;
constexpr double kDefaultSeconds = 7;
constexpr double kShrinkSeconds = 60;

double env_number(const char *name, double fallback)
{
    const char *text = std::getenv(name);
    return text && *text ? std::strtod(text, nullptr) : fallback;
}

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
    if (flow.worn && env_number("VD_HISTORY_WORN", 0) == 0)
        GTEST_SKIP() << history::kWornBlocksLeftOut;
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
    const history::Steps steps = history::generate(*flow, std::strtoull(args[1].c_str(), nullptr, 0), length);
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
