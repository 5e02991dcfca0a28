// Benchmarks of the store on an emulated NAND device: the calls a client
// makes on every access (start-up check, typed reads), a start-up that loads
// both copies, and a commit to both partitions. Flash operations per call are
// reported as counters, so a change that adds I/O shows up beside the time.
#include "vendordata.h"

#include <vdtest/world.h>

#include <android/log.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr unsigned kIntPos = 200;
constexpr unsigned kIntLen = 11;
constexpr unsigned kStringPos = 300;
constexpr unsigned kStringLen = 64;

std::vector<uint8_t> factory_image()
{
    std::vector<uint8_t> image(VD_IMAGE_SIZE, 0);
    const uint8_t marker[] = {0x56, 0x44, 0x20, 0x7F};
    std::memcpy(image.data() + VD_MARKER_OFFSET, marker, sizeof marker);
    std::memcpy(image.data() + kIntPos, "-123456789", 10);
    std::memset(image.data() + kStringPos, 'a', kStringLen);
    return image;
}

void make_device()
{
    const std::vector<uint8_t> image = factory_image();
    for (const char *name : {"vendordata", "vd_restore"})
        vdtest::add_nand(name).write_raw(0, image);
}

// Log lines are counted, not written: they are part of the cost of a call.
std::size_t log_lines;

void count_log_line(const __android_logger_data *, const char *)
{
    ++log_lines;
}

// Flash operations (every request the device served) and log lines per
// iteration, from the emulator's log and the counting logger.
class CallCost {
public:
    CallCost() : ops_before_(vdtest::ops().size()), logs_before_(log_lines) {}
    void report(benchmark::State &state) const
    {
        const auto per_iteration = [](std::size_t count) {
            return benchmark::Counter(static_cast<double>(count), benchmark::Counter::kAvgIterations);
        };
        state.counters["flash_ops"] = per_iteration(vdtest::ops().size() - ops_before_);
        state.counters["log_lines"] = per_iteration(log_lines - logs_before_);
    }

private:
    std::size_t ops_before_;
    std::size_t logs_before_;
};

void BM_InitWhenLoaded(benchmark::State &state)
{
    qk_vendor_data_init();
    for (auto _ : state)
        benchmark::DoNotOptimize(qk_vendor_data_init());
}
BENCHMARK(BM_InitWhenLoaded);

void BM_ReadInt(benchmark::State &state)
{
    int value = 0;
    for (auto _ : state) {
        qk_vendor_data_read_int(kIntPos, kIntLen, &value);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_ReadInt);

void BM_ReadString(benchmark::State &state)
{
    char text[kStringLen];
    for (auto _ : state) {
        qk_vendor_data_read_string(kStringPos, kStringLen, text);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_ReadString);

void BM_StartUp(benchmark::State &state)
{
    const CallCost cost;
    for (auto _ : state) {
        qk_vendor_data_release();
        benchmark::DoNotOptimize(qk_vendor_data_init());
    }
    cost.report(state);
}
BENCHMARK(BM_StartUp)->Unit(benchmark::kMicrosecond);

void BM_CommitInt(benchmark::State &state)
{
    int value = 0;
    const CallCost cost;
    for (auto _ : state)
        benchmark::DoNotOptimize(qk_vendor_data_write_int(value++ % 1000, kIntPos, kIntLen));
    cost.report(state);
}
BENCHMARK(BM_CommitInt)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    if (!vdtest::in_world()) {
        std::fprintf(stderr, "vendordata_bench: runs only inside the emulated device world (vdworld -- %s)\n", argv[0]);
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // the commit's lines on standard output would drown the report: the
    // report keeps the real standard output, the store's stdio gets /dev/null
    std::ofstream report("/dev/fd/" + std::to_string(dup(STDOUT_FILENO)));
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        return 1;
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&report);
    reporter.SetErrorStream(&std::cerr);
    __android_log_set_logger(count_log_line);
    __android_log_set_minimum_priority(ANDROID_LOG_DEBUG);
    make_device();
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
