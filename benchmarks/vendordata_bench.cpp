// In-process benchmarks of the store on emulated NAND, each beside its floor:
// - the typed readers against memcpy of the field plus the parse a client
//   would write itself (strtol, one comparison);
// - a commit under the flash timing model against the model's ideal for
//   what the design needs (per copy one block erase, one program and one
//   read of the copy's pages, and the look at both copies under the lock),
//   for several page sizes, and against the requests the design needs made
//   raw on descriptors kept open; a write of the value the copies hold
//   beside it;
// - a warm start-up (release, then init) and the call that finds the store
//   already started.
// Flash operations per iteration are reported as counters by kind, so an
// operation beyond the ideal shows up beside the time. Runs only inside the
// emulated device world: run-benchmarks.sh.
#include "raw_start_up.h"
#include "vendordata.h"

#include <vdtest/control.h>
#include <vdtest/world.h>

#include <android/log.h>
#include <benchmark/benchmark.h>
#include <ext/stdio_filebuf.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr unsigned kBoolPos = 150;
constexpr unsigned kIntPos = 200;
constexpr unsigned kIntLen = 11;
constexpr unsigned kStringPos = 300;
constexpr unsigned kStringLen = 64;
constexpr uint32_t kEraseSize = 128u << 10;
constexpr uint32_t kPageSizes[] = {512, 2048, 4096};

std::vector<uint8_t> factory_image()
{
    std::vector<uint8_t> image(VD_IMAGE_SIZE, 0);
    const uint8_t marker[] = {0x56, 0x44, 0x20, 0x7F};
    std::memcpy(image.data() + VD_MARKER_OFFSET, marker, sizeof marker);
    image[kBoolPos] = 'y';
    std::memcpy(image.data() + kIntPos, "-123456789", 10);
    std::memset(image.data() + kStringPos, 'a', kStringLen);
    return image;
}

// One pair of partitions per page size; /proc/mtd names only the pair in use.
std::map<uint32_t, std::string> gMtdLines;

void make_devices()
{
    const std::vector<uint8_t> image = factory_image();
    const std::string header = vdtest::read_proc_mtd();
    for (uint32_t page : kPageSizes) {
        vdtest::write_proc_mtd(header);
        for (const char *name : {"vendordata", "vd_restore"})
            vdtest::add_nand(name, {1u << 20, kEraseSize, page}).write_raw(0, image);
        gMtdLines[page] = vdtest::read_proc_mtd();
    }
}

// Starts the store afresh on the pair with this page size.
void use_page_size(uint32_t page)
{
    vdtest::write_proc_mtd(gMtdLines.at(page));
    qk_vendor_data_release();
    qk_vendor_data_init();
}

std::map<std::string, double> timing_model()
{
    std::map<std::string, double> us;
    std::istringstream reply(vdtest::flash_command("timing"));
    std::string key;
    double value = 0;
    std::getline(reply, key); // on / off
    while (reply >> key >> value)
        us[key] = value;
    return us;
}

// Runs the benchmark with the flash timing model on.
class TimedFlash {
public:
    TimedFlash() { vdtest::flash_command("timing on"); }
    TimedFlash(const TimedFlash &) = delete;
    TimedFlash &operator=(const TimedFlash &) = delete;
    ~TimedFlash() { vdtest::flash_command("timing off"); }
};

// Log lines are counted, not written: they are part of the cost of a call.
std::size_t log_lines;

void count_log_line(const __android_logger_data *, const char *)
{
    ++log_lines;
}

// Flash operations by kind (every request the device served) and log lines
// per iteration, from the emulator's log and the counting logger.
class CallCost {
public:
    CallCost() : ops_before_(vdtest::ops().size()), logs_before_(log_lines) {}
    // With `page`, also the flash pages the reads and writes covered.
    void report(benchmark::State &state, uint32_t page = 0) const
    {
        const auto per_iteration = [](std::size_t count) {
            return benchmark::Counter(static_cast<double>(count), benchmark::Counter::kAvgIterations);
        };
        std::map<std::string, std::size_t> counts;
        const std::vector<vdtest::OpRecord> all = vdtest::ops();
        for (std::size_t i = ops_before_; i < all.size(); ++i) {
            const vdtest::OpRecord &op = all[i];
            ++counts[vdtest::op_name(op.op)];
            if (page != 0 && (op.op == vdtest::Op::read || op.op == vdtest::Op::write))
                counts[std::string("pages_") + vdtest::op_name(op.op)] += (op.length + page - 1) / page;
        }
        for (const char *kind : {"read", "write", "erase", "badblock", "sync"})
            state.counters[std::string("op_") + kind] = per_iteration(counts[kind]);
        if (page != 0)
            for (const char *kind : {"pages_read", "pages_write"})
                state.counters[kind] = per_iteration(counts[kind]);
        state.counters["log_lines"] = per_iteration(log_lines - logs_before_);
    }

private:
    std::size_t ops_before_;
    std::size_t logs_before_;
};

// ---------------------------------------------------------------- typed reads and their floors

// The floors are what a client would do with the image at hand: one call
// that copies the field's bytes (a memcpy of a length known only at run
// time, as the readers have) and parses them, nothing more.
__attribute__((noipa)) int bool_floor(const unsigned char *image, unsigned pos, bool *value)
{
    unsigned char letter;
    std::memcpy(&letter, image + pos, 1);
    *value = letter == 'y' || letter == 'Y';
    return 0;
}

__attribute__((noipa)) int int_floor(const unsigned char *image, unsigned pos, unsigned len, int *value)
{
    char text[VD_IMAGE_SIZE + 1];
    std::memcpy(text, image + pos, len);
    text[len] = '\0';
    *value = static_cast<int>(std::strtol(text, nullptr, 10));
    return 0;
}

__attribute__((noipa)) int string_floor(const unsigned char *image, unsigned pos, unsigned len, char *value)
{
    std::memcpy(value, image + pos, len);
    return 0;
}

void BM_ReadBool(benchmark::State &state)
{
    bool value = false;
    for (auto _ : state) {
        qk_vendor_data_read_bool(kBoolPos, &value);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_ReadBool);

void BM_ReadBoolFloor(benchmark::State &state)
{
    const unsigned char *image = qk_vendor_data_init();
    bool value = false;
    for (auto _ : state) {
        bool_floor(image, kBoolPos, &value);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_ReadBoolFloor);

void BM_ReadInt(benchmark::State &state)
{
    int value = 0;
    for (auto _ : state) {
        qk_vendor_data_read_int(kIntPos, kIntLen, &value);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_ReadInt);

void BM_ReadIntFloor(benchmark::State &state)
{
    const unsigned char *image = qk_vendor_data_init();
    int value = 0;
    for (auto _ : state) {
        int_floor(image, kIntPos, kIntLen, &value);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_ReadIntFloor);

void BM_ReadString(benchmark::State &state)
{
    char text[kStringLen];
    for (auto _ : state) {
        qk_vendor_data_read_string(kStringPos, kStringLen, text);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_ReadString);

void BM_ReadStringFloor(benchmark::State &state)
{
    const unsigned char *image = qk_vendor_data_init();
    char text[kStringLen];
    for (auto _ : state) {
        string_floor(image, kStringPos, kStringLen, text);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_ReadStringFloor);

// ---------------------------------------------------------------- start-up

void BM_InitWhenLoaded(benchmark::State &state)
{
    qk_vendor_data_init();
    for (auto _ : state)
        benchmark::DoNotOptimize(qk_vendor_data_init());
}
BENCHMARK(BM_InitWhenLoaded);

void BM_StartUpWarm(benchmark::State &state)
{
    use_page_size(2048);
    const TimedFlash timed;
    const CallCost cost;
    for (auto _ : state) {
        qk_vendor_data_release();
        benchmark::DoNotOptimize(qk_vendor_data_init());
    }
    cost.report(state);
}
BENCHMARK(BM_StartUpWarm)->Unit(benchmark::kMicrosecond);

void BM_StartUpWarmFloor(benchmark::State &state)
{
    use_page_size(2048);
    const TimedFlash timed;
    const CallCost cost;
    for (auto _ : state) {
        if (raw_start_up() != 0) {
            state.SkipWithError("the raw start-up found no valid copy");
            break;
        }
    }
    cost.report(state);
}
BENCHMARK(BM_StartUpWarmFloor)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------- commit

// A copy on flash: the image and its 24-byte trailer.
constexpr uint32_t kCopyBytes = VD_IMAGE_SIZE + 24;

// What the design needs of the flash for one commit: per copy one erase of
// the image's block, one program and one read-back of the copy's pages; and,
// without the chunk, one read of each copy when the lock is taken, which
// takes in what other processes committed since this one loaded (both
// copies: a start-up chooses between them by their sequence numbers).
double ideal_commit_us(uint32_t page)
{
    const std::map<std::string, double> us = timing_model();
    const double pages = (kCopyBytes + page - 1) / page;
    const double look = 2 * pages * us.at("read");
    return look + 2 * (us.at("erase") + pages * us.at("program") + pages * us.at("read"));
}

void BM_Commit(benchmark::State &state)
{
    const auto page = static_cast<uint32_t>(state.range(0));
    use_page_size(page);
    const TimedFlash timed;
    int value = 0;
    const CallCost cost;
    for (auto _ : state) {
        if (qk_vendor_data_write_int(value++ % 1000, kIntPos, kIntLen) != 0) {
            state.SkipWithError("the commit failed");
            break;
        }
    }
    cost.report(state, page);
    state.counters["ideal_us"] = ideal_commit_us(page);
}
BENCHMARK(BM_Commit)->ArgName("page")->Arg(512)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A write of the value both copies already hold: what a boot script that
// sets the same value at every boot costs, in time and in wear.
void BM_CommitUnchanged(benchmark::State &state)
{
    const auto page = static_cast<uint32_t>(state.range(0));
    use_page_size(page);
    constexpr int kHeld = 421;
    if (qk_vendor_data_write_int(kHeld, kIntPos, kIntLen) != 0) {
        state.SkipWithError("the first commit failed");
        return;
    }
    const TimedFlash timed;
    const CallCost cost;
    for (auto _ : state) {
        if (qk_vendor_data_write_int(kHeld, kIntPos, kIntLen) != 0) {
            state.SkipWithError("the write failed");
            break;
        }
    }
    cost.report(state, page);
}
BENCHMARK(BM_CommitUnchanged)->ArgName("page")->Arg(512)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The block at offset is where a start-up looks: the driver calls it good.
bool good_block(int fd, uint32_t offset)
{
    loff_t block = offset;
    return ioctl(fd, MEMGETBADBLOCK, &block) == 0;
}

// One read of a copy as the design needs it: with the ECC statistics before
// and after, since a page that ECC could not correct still reads with a full
// count.
bool read_copy_raw(int fd, std::vector<unsigned char> &copy, uint32_t offset)
{
    const unsigned before = raw_ecc_failed(fd);
    const bool read = pread(fd, copy.data(), kCopyBytes, offset) == static_cast<ssize_t>(kCopyBytes);
    return read && raw_ecc_failed(fd) == before;
}

// The requests a commit needs made raw, on descriptors opened once: under
// the lock, the look at both copies where a start-up finds them, then per
// copy the look for its block, one erase of it, one program and one
// read-back of the copy's pages, compared; each read as read_copy_raw makes
// it. What the emulator can do at best.
void BM_CommitFloor(benchmark::State &state)
{
    const auto page = static_cast<uint32_t>(state.range(0));
    use_page_size(page);
    const std::size_t size = (kCopyBytes + page - 1) / page * page;
    std::vector<unsigned char> image(size, 0), back(size), look(size);
    std::memcpy(image.data(), qk_vendor_data_init(), VD_IMAGE_SIZE);
    const int lock = open("/tmp/qk_vendordata_lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    int fds[E_VD_MAX];
    for (int i = 0; i < E_VD_MAX; ++i)
        fds[i] = open(gVDInfo.nand[i].dev, O_RDWR | O_CLOEXEC);
    const TimedFlash timed;
    const CallCost cost;
    for (auto _ : state) {
        struct flock request{};
        request.l_type = F_WRLCK;
        request.l_whence = SEEK_SET;
        bool same = fcntl(lock, F_SETLKW, &request) == 0;
        for (int i = 0; i < E_VD_MAX; ++i) {
            const uint32_t offset = gVDInfo.nand[i].nand_offset;
            same = same && good_block(fds[i], offset) && read_copy_raw(fds[i], look, offset);
        }
        for (int i = 0; i < E_VD_MAX; ++i) {
            const uint32_t offset = gVDInfo.nand[i].nand_offset;
            erase_info_user erase{offset, gVDInfo.block_size};
            same = same && good_block(fds[i], offset) && ioctl(fds[i], MEMERASE, &erase) == 0 &&
                   pwrite(fds[i], image.data(), size, offset) == static_cast<ssize_t>(size) &&
                   read_copy_raw(fds[i], back, offset) && std::equal(back.begin(), back.begin() + kCopyBytes, image.begin());
        }
        request.l_type = F_UNLCK;
        fcntl(lock, F_SETLK, &request);
        if (!same) {
            state.SkipWithError("a raw commit failed");
            break;
        }
    }
    cost.report(state);
    state.counters["ideal_us"] = ideal_commit_us(page);
    for (int fd : fds)
        close(fd);
    close(lock);
}
BENCHMARK(BM_CommitFloor)->ArgName("page")->Arg(512)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Colour as --benchmark_color asks (true/false; auto by default): auto
// colours a terminal only, and not when NO_COLOR is set.
benchmark::ConsoleReporter::OutputOptions console_options(int argc, char **argv, int fd)
{
    constexpr std::string_view kFlag = "--benchmark_color=";
    std::string_view wanted = "auto";
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]).starts_with(kFlag))
            wanted = std::string_view(argv[i]).substr(kFlag.size());
    const char *no_color = std::getenv("NO_COLOR");
    bool color = isatty(fd) && (no_color == nullptr || no_color[0] == '\0');
    if (wanted == "true" || wanted == "yes" || wanted == "1")
        color = true;
    else if (wanted == "false" || wanted == "no" || wanted == "0")
        color = false;
    return color ? benchmark::ConsoleReporter::OO_Defaults : benchmark::ConsoleReporter::OO_Tabular;
}

// The console report, remembering whether any benchmark failed, so that a
// failed call ends the run with a failure instead of a figure.
class FailureAwareReporter : public benchmark::ConsoleReporter {
public:
    using benchmark::ConsoleReporter::ConsoleReporter;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs)
            failed_ = failed_ || run.error_occurred;
        benchmark::ConsoleReporter::ReportRuns(runs);
    }
    bool failed() const { return failed_; }

private:
    bool failed_ = false;
};

} // namespace

int main(int argc, char **argv)
{
    if (!vdtest::in_world()) {
        std::fprintf(stderr, "vendordata_bench: runs only inside the emulated device world (vdworld -- %s)\n", argv[0]);
        return 2;
    }
    const int report_fd = dup(STDOUT_FILENO);
    const benchmark::ConsoleReporter::OutputOptions options = console_options(argc, argv, report_fd);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // the commit's lines on standard output would drown the report: the
    // report keeps the real standard output, the store's stdio gets
    // /dev/null. The report writes to that descriptor itself, sharing its
    // offset, so that a file it goes to is appended to, never overwritten.
    __gnu_cxx::stdio_filebuf<char> report_buffer(report_fd, std::ios::out);
    std::ostream report(&report_buffer);
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        return 1;
    FailureAwareReporter reporter(options);
    reporter.SetOutputStream(&report);
    reporter.SetErrorStream(&std::cerr);
    __android_log_set_logger(count_log_line);
    __android_log_set_minimum_priority(ANDROID_LOG_DEBUG);
    make_devices();
    // a charged request then costs its latency end to end, as on the device
    vdtest::calibrate_transport("/dev/mtd0");
    std::string model = vdtest::flash_command("timing");
    model = model.substr(model.find('\n') + 1);
    for (char &c : model)
        c = c == '\n' ? ',' : c;
    benchmark::AddCustomContext("timing_model_us", model);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return reporter.failed() ? 1 : 0;
}
