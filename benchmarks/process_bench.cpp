// The benchmarks that must be timed as whole processes, each subject beside
// its floor or peer in the same world; every round visits each point of a
// curve and swaps which subject goes first:
//   startup_nand  a fresh client's first data call against the raw-I/O floor
//                 (vdbench_floor), by the number of bad blocks before the copy;
//   library_load  the same floor with libvendordata.so loaded, never called
//                 (vdbench_floor_loaded), against the floor: the library's
//                 own loading, part of every client's start-up;
//   own_work      the store's start-up against that floor with the library
//                 loaded: what the store's own code adds;
//   bare_floor    the store's start-up against the floor before it made the
//                 lock's requests and wrote the line (vdbench_floor_bare);
//   static_client the same first data call of a client of the static library
//                 (vdbench_first_call_static) against the floor, no bad block;
//   startup_emmc  the same on eMMC, by the position of the keys in the key device;
//   commit_nand   a fresh client committing one change against fw_setenv of
//                 one variable, its redundant environment in the second
//                 erase block of the same NAND partitions;
//   commit_emmc   the same on eMMC partitions;
//   fresh_write   a fresh client whose first call commits one change, against
//                 one that starts the store first and then commits (a
//                 start-up and a commit each in its own hold: how a first
//                 write ran before it started the store in its commit's hold);
//   fresh_write_before  the same first write against the library as it was
//                 before (VD_BENCH_BEFORE_LIB: its directory; VD_BENCH_LIB:
//                 this build's, so that both loaders search alike), when the
//                 environment names them;
//   contention    1, 2, 4 and 8 writers committing in a loop at once, and
//                 storms of 1 to 16 fresh start-ups at once (NAND, no bad
//                 block), in OUT.tsv.load, for ROUNDS / 20 rounds.
// After each commit case, the wear of one committed change by each subject,
// changing a value and writing the value the copies already hold.
// The flash timing model is on throughout. fw_setenv takes a device as MTD
// only when stat calls it a character device; the world's NAND devices are
// files that answer the MTD requests, so fw_setenv runs with a preloaded
// shim (chrdev_shim.c) that reports them as the character devices they are
// on a board. The store's process gets the same shim, so that both pay
// for loading it. On eMMC fw_setenv takes the device as a file, as a block
// device.
//
//   vdbench_process ROUNDS OUT.tsv [CASE...]   (inside a world: run-benchmarks.sh)
//
// With CASE names given, only those cases run.
// Each line of OUT.tsv is one sample: case, x, subject, microseconds; or
// a peak resident set: "rss", case, x, subject, KiB; or a
// wear record: "wear", case, subject ("store" or "fw_setenv", with
// " unchanged" for a write of the value held), blocks erased, bytes
// programmed.
#include <vdtest/control.h>
#include <vdtest/world.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr unsigned kFieldPos = 200;
constexpr uint32_t kEraseSize = 128u << 10;
constexpr unsigned kBadBlockCounts[] = {0, 1, 2, 4, 8};
constexpr uint64_t kKeyPositionsKiB[] = {0, 1024, 4096, 16384};
constexpr uint64_t kEmmcPartitionSize = 1u << 20;
constexpr const char kFwNandConfig[] = "/tmp/fw_env_nand.config";
constexpr const char kFwEmmcConfig[] = "/tmp/fw_env_emmc.config";
constexpr const char kFwDefaults[] = "/tmp/fw_env.defaults";

[[noreturn]] void fail(const std::string &what)
{
    std::fprintf(stderr, "vdbench_process: %s\n", what.c_str());
    std::exit(1);
}

std::vector<uint8_t> factory_image()
{
    std::vector<uint8_t> image(2048, 0);
    const uint8_t marker[] = {0x56, 0x44, 0x20, 0x7F};
    std::memcpy(image.data() + 124, marker, sizeof marker);
    std::memcpy(image.data() + kFieldPos, "42", 2);
    return image;
}

std::string bin_dir()
{
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        fail("cannot find my own directory");
    const std::string self(path, static_cast<std::size_t>(length));
    return self.substr(0, self.rfind('/'));
}

double now_us()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// An argument "{round}" stands for the round's number, so that a change
// committed in every round changes something; "{other}" for a number no
// "{round}" takes, so that two subjects that write the same field in one
// round both change it.
std::vector<std::string> for_round(std::vector<std::string> argv, unsigned round)
{
    for (std::string &arg : argv) {
        if (arg == "{round}")
            arg = std::to_string(round);
        else if (arg == "{other}")
            arg = std::to_string(1000000 + round);
    }
    return argv;
}

// Runs argv to its end with its output discarded; the wall time in
// microseconds from the spawn to the reaped exit. Leading NAME=VALUE words
// are added to its environment, as a shell takes them. A run that fails ends
// the benchmark: a failed call is no figure.
double timed_run(const std::vector<std::string> &words)
{
    std::vector<char *> env;
    for (char **variable = environ; *variable != nullptr; ++variable)
        env.push_back(*variable);
    std::size_t first = 0;
    for (; first < words.size() && words[first].find('=') != std::string::npos; ++first)
        env.insert(env.begin(), const_cast<char *>(words[first].c_str()));
    env.push_back(nullptr);
    const std::vector<std::string> argv(words.begin() + static_cast<std::ptrdiff_t>(first), words.end());
    std::vector<char *> args;
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const double start = now_us();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        fail("cannot start " + argv[0] + ": " + std::strerror(spawned));
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        fail("cannot wait for " + argv[0]);
    const double elapsed = now_us() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail(argv[0] + " failed (status " + std::to_string(status) + ")");
    return elapsed;
}

// One process of a group started together: its time from its spawn to its
// reaped exit and what it wrote on standard output.
struct Finished {
    double us = 0;
    std::string out;
};

// Starts every command at once (their output each in a file of its own),
// waits for all of them; the group's makespan in microseconds. A command
// that fails ends the benchmark, as in timed_run.
double run_together(const std::vector<std::vector<std::string>> &commands, std::vector<Finished> &finished)
{
    finished.assign(commands.size(), {});
    std::map<pid_t, std::size_t> running;
    std::vector<std::string> outputs;
    const double start = now_us();
    std::vector<double> started;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        outputs.push_back("/tmp/vdbench_together." + std::to_string(i));
        std::vector<char *> args;
        for (const std::string &arg : commands[i])
            args.push_back(const_cast<char *>(arg.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputs[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        started.push_back(now_us());
        const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0)
            fail("cannot start " + commands[i][0] + ": " + std::strerror(spawned));
        running[pid] = i;
    }
    while (!running.empty()) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, 0);
        const auto found = running.find(pid);
        if (found == running.end())
            fail("cannot wait for a process of the group");
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            fail(commands[found->second][0] + " failed (status " + std::to_string(status) + ")");
        finished[found->second].us = now_us() - started[found->second];
        running.erase(found);
    }
    const double makespan = now_us() - start;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        std::ifstream in(outputs[i]);
        finished[i].out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        unlink(outputs[i].c_str());
    }
    return makespan;
}

// Two subjects compared over the points of a curve (a number of bad blocks,
// a position of the keys). Each round visits every point and runs both
// subjects there, swapping which goes first every round, so that the load
// of a shared machine spreads evenly over points and subjects alike.
struct Series {
    std::string name;
    std::vector<uint64_t> points;
    std::function<void(uint64_t)> set_up; // makes the world show this point
    std::string first_name;
    std::vector<std::string> first;
    std::string second_name;
    std::vector<std::string> second;
};

class Samples {
public:
    Samples(const char *path, std::string launcher) : out_(path), launcher_(std::move(launcher))
    {
        if (!out_)
            fail(std::string("cannot write ") + path);
    }

    void compare(const Series &series, unsigned rounds)
    {
        timed_series(series, rounds);
        peaks(series, launcher_);
        out_.flush();
        std::fprintf(stderr, "  %s done\n", series.name.c_str());
    }

    // A commit series, then the wear of one change by each subject and of
    // one more write of the same value.
    void compare_commits(const Series &series, unsigned rounds)
    {
        timed_series(series, rounds);
        peaks(series, launcher_);
        series.set_up(0);
        for (const auto &[name, words] : {std::pair{series.first_name, series.first},
                                          std::pair{series.second_name, series.second}}) {
            wear(series.name, name, words, rounds + 1);
            wear(series.name, name + " unchanged", words, rounds + 1);
        }
        out_.flush();
        std::fprintf(stderr, "  %s done\n", series.name.c_str());
    }

private:
    void timed_series(const Series &series, unsigned rounds)
    {
        // one unrecorded run of each warms the page cache and the daemons
        for (uint64_t x : series.points) {
            series.set_up(x);
            timed_run(for_round(series.first, rounds));
            timed_run(for_round(series.second, rounds));
        }
        for (unsigned round = 0; round < rounds; ++round) {
            const bool swap = round % 2 == 1;
            for (uint64_t x : series.points) {
                series.set_up(x);
                const double a = timed_run(for_round(swap ? series.second : series.first, round));
                const double b = timed_run(for_round(swap ? series.first : series.second, round));
                write(series.name, x, series.first_name, swap ? b : a);
                write(series.name, x, series.second_name, swap ? a : b);
            }
        }
    }

    // One run of argv (its round "{round}" as given), with the erases and
    // programs it made of the flash.
    void wear(const std::string &name, const std::string &subject, const std::vector<std::string> &words,
              unsigned round)
    {
        vdtest::clear_ops();
        timed_run(for_round(words, round));
        uint64_t erased = 0, programmed = 0;
        for (const vdtest::OpRecord &op : vdtest::ops()) {
            if (op.error != 0)
                continue;
            if (op.op == vdtest::Op::erase)
                erased += op.length / kEraseSize;
            else if (op.op == vdtest::Op::write)
                programmed += op.done;
        }
        out_ << "wear\t" << name << '\t' << subject << '\t' << erased << '\t' << programmed << '\n';
    }

    void write(const std::string &name, uint64_t x, const std::string &subject, double us)
    {
        out_ << name << '\t' << x << '\t' << subject << '\t' << us << '\n';
    }

    // The peak resident set of a few runs of each subject, started through
    // vdbench_peak_exec, after the timed rounds.
    void peaks(const Series &series, const std::string &launcher)
    {
        for (uint64_t x : series.points) {
            series.set_up(x);
            for (unsigned run = 0; run < kPeakRuns; ++run)
                for (const auto &[name, words] : {std::pair{series.first_name, series.first},
                                                  std::pair{series.second_name, series.second}}) {
                    timed_run(through(launcher, for_round(words, run)));
                    std::ifstream measured(kPeakFile);
                    long kib = 0;
                    if (!(measured >> kib))
                        fail("no peak resident set measured");
                    out_ << "rss\t" << series.name << '\t' << x << '\t' << name << '\t' << kib << '\n';
                }
        }
    }

    static std::vector<std::string> through(const std::string &launcher, std::vector<std::string> words)
    {
        std::size_t first = 0;
        while (first < words.size() && words[first].find('=') != std::string::npos)
            ++first;
        words.insert(words.begin() + static_cast<std::ptrdiff_t>(first), {launcher, kPeakFile});
        return words;
    }

    static constexpr unsigned kPeakRuns = 5;
    static constexpr const char *kPeakFile = "/tmp/vdbench_peak";

    std::ofstream out_;
    std::string launcher_;
};

constexpr unsigned kWriterCounts[] = {1, 2, 4, 8};
constexpr unsigned kCommitsPerWriter = 15;
constexpr unsigned kStormSizes[] = {1, 2, 4, 8, 16};

// Contention: N writers committing in a loop at once, and storms of M
// fresh start-ups at once. Each line: "load", the load ("writers" or
// "storm"), its size, the round, the process (or "-"), what is timed
// ("commit": one commit of a writer; "process": a whole process, spawn to
// reaped exit; "makespan": the whole group), microseconds.
void contention(std::ostream &out, const std::string &client, unsigned rounds)
{
    std::vector<Finished> finished;
    for (unsigned round = 0; round < rounds; ++round) {
        for (unsigned writers : kWriterCounts) {
            std::vector<std::vector<std::string>> commands;
            for (unsigned w = 0; w < writers; ++w)
                commands.push_back({client, "loop", std::to_string((w + 1) * 1000 + round), std::to_string(kCommitsPerWriter)});
            const double makespan = run_together(commands, finished);
            out << "load\twriters\t" << writers << '\t' << round << "\t-\tmakespan\t" << makespan << '\n';
            for (unsigned w = 0; w < writers; ++w) {
                out << "load\twriters\t" << writers << '\t' << round << '\t' << w << "\tprocess\t" << finished[w].us
                    << '\n';
                // the store prints its progress lines there too
                std::istringstream lines(finished[w].out);
                for (std::string line; std::getline(lines, line);)
                    if (line.starts_with("commit_us "))
                        out << "load\twriters\t" << writers << '\t' << round << '\t' << w << "\tcommit\t"
                            << line.substr(10) << '\n';
            }
        }
        for (unsigned size : kStormSizes) {
            const std::vector<std::vector<std::string>> commands(size, {client, "read"});
            const double makespan = run_together(commands, finished);
            out << "load\tstorm\t" << size << '\t' << round << "\t-\tmakespan\t" << makespan << '\n';
            for (unsigned i = 0; i < size; ++i)
                out << "load\tstorm\t" << size << '\t' << round << '\t' << i << "\tprocess\t" << finished[i].us
                    << '\n';
        }
    }
    std::fprintf(stderr, "  contention done\n");
}

// A pair of NAND partitions whose copies sit behind `bad` bad blocks; returns
// the /proc/mtd that names this pair only.
std::string nand_pair_behind(unsigned bad, const std::string &header)
{
    vdtest::write_proc_mtd(header);
    const std::vector<uint8_t> image = factory_image();
    for (const char *name : {"vendordata", "vd_restore"}) {
        const vdtest::Device dev = vdtest::add_nand(name, {2u << 20, kEraseSize, 2048});
        for (unsigned block = 0; block < bad; ++block)
            dev.mark_bad(block);
        dev.write_raw(uint64_t{bad} * kEraseSize, image);
    }
    return vdtest::read_proc_mtd();
}

// The key device with both keys at one position, nothing else printable:
// moving them clears only where they were.
class KeyPlacement {
public:
    explicit KeyPlacement(vdtest::Device keys) : keys_(std::move(keys)) {}
    void place(uint64_t position)
    {
        static const char kKeys[] = "vendordata_mmcpart=5\0vd_restore_mmcpart=6";
        keys_.write_raw(position_, std::vector<uint8_t>(sizeof kKeys, 0));
        keys_.write_raw(position, kKeys, sizeof kKeys);
        position_ = position;
    }

private:
    vdtest::Device keys_;
    uint64_t position_ = 0;
};

void write_text(const char *path, const std::string &text)
{
    std::ofstream out(path);
    out << text;
    if (!out.flush())
        fail(std::string("cannot write ") + path);
}

// fw_setenv on a redundant environment of one page in each of the store's
// partitions, after the store's copy (`config`: its configuration's lines),
// its lock in a directory of the world's own. Two changes leave both copies
// valid; returns the words that change one variable each round, `words`
// (its environment) first.
std::vector<std::string> set_up_fw_env(const char *config_path, const char *config, std::vector<std::string> words)
{
    static bool lock_dir_mounted = false;
    if (!lock_dir_mounted && mount("vdbench", "/run/lock", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        fail(std::string("cannot mount a tmpfs on /run/lock: ") + std::strerror(errno));
    lock_dir_mounted = true;
    write_text(config_path, config);
    write_text(kFwDefaults, "bootdelay=3\nserial=0\n");
    words.insert(words.end(), {"fw_setenv", "-c", config_path});
    for (const char *value : {"1", "2"}) {
        std::vector<std::string> first = words;
        first.insert(first.end(), {"-f", kFwDefaults, "serial", value});
        timed_run(first);
    }
    words.insert(words.end(), {"serial", "{round}"});
    return words;
}

} // namespace

int main(int argc, char **argv)
{
    if (!vdtest::in_world()) {
        std::fprintf(stderr, "vdbench_process: runs only inside the emulated device world\n");
        return 2;
    }
    if (argc < 3 || std::atoi(argv[1]) <= 0) {
        std::fprintf(stderr, "usage: vdbench_process ROUNDS OUT.tsv [CASE...]\n");
        return 2;
    }
    const std::vector<std::string> only(argv + 3, argv + argc);
    const auto wanted = [&only](const char *name) {
        return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
    };
    const auto rounds = static_cast<unsigned>(std::atoi(argv[1]));
    const std::string bin = bin_dir();
    Samples samples(argv[2], bin + "/vdbench_peak_exec");
    const std::vector<std::string> floor = {bin + "/vdbench_floor"};
    const std::vector<std::string> first_read = {bin + "/vdbench_first_call", "read"};
    vdtest::flash_command("timing on");

    // a charged request then costs its latency end to end, as on the device:
    // measured on the first NAND device where there is one
    const bool nand = wanted("startup_nand") || wanted("library_load") || wanted("own_work") ||
                      wanted("bare_floor") || wanted("static_client") || wanted("commit_nand") ||
                      wanted("fresh_write") || wanted("fresh_write_before") || wanted("contention");
    if (!nand)
        vdtest::calibrate_transport();
    if (nand) {
        const std::string header = vdtest::read_proc_mtd();
        std::map<uint64_t, std::string> tables;
        for (unsigned bad : kBadBlockCounts) {
            tables[bad] = nand_pair_behind(bad, header);
            // the copies a start-up meets in the field: as the store wrote them
            timed_run({bin + "/vdbench_first_call", "write", "42"});
        }
        vdtest::calibrate_transport("/dev/mtd0");
        if (wanted("startup_nand"))
            samples.compare({"startup_nand", {std::begin(kBadBlockCounts), std::end(kBadBlockCounts)},
                             [&tables](uint64_t bad) { vdtest::write_proc_mtd(tables.at(bad)); }, "floor", floor,
                             "store", first_read},
                            rounds);
        const auto no_bad_block = [&tables](uint64_t) { vdtest::write_proc_mtd(tables.at(0)); };
        if (wanted("library_load"))
            samples.compare({"library_load", {0}, no_bad_block, "floor", floor, "loaded",
                             {bin + "/vdbench_floor_loaded"}},
                            rounds);
        if (wanted("own_work"))
            samples.compare({"own_work", {0}, no_bad_block, "floor", {bin + "/vdbench_floor_loaded"}, "store",
                             first_read},
                            rounds);
        if (wanted("bare_floor"))
            samples.compare({"bare_floor", {0}, no_bad_block, "floor", {bin + "/vdbench_floor_bare"}, "store",
                             first_read},
                            rounds);
        if (wanted("static_client"))
            samples.compare({"static_client", {0}, no_bad_block, "floor", floor, "store",
                             {bin + "/vdbench_first_call_static", "read"}},
                            rounds);
        if (wanted("fresh_write"))
            samples.compare({"fresh_write", {0}, no_bad_block, "init_then_write",
                             {bin + "/vdbench_first_call", "init-write", "{other}"}, "first_write",
                             {bin + "/vdbench_first_call", "write", "{round}"}},
                            rounds);
        const char *before_lib = std::getenv("VD_BENCH_BEFORE_LIB");
        const char *this_lib = std::getenv("VD_BENCH_LIB");
        if (wanted("fresh_write_before") && before_lib != nullptr && this_lib != nullptr)
            samples.compare({"fresh_write_before", {0}, no_bad_block, "before",
                             {std::string("LD_LIBRARY_PATH=") + before_lib, bin + "/vdbench_first_call", "write",
                              "{other}"},
                             "first_write",
                             {std::string("LD_LIBRARY_PATH=") + this_lib, bin + "/vdbench_first_call", "write",
                              "{round}"}},
                            rounds);
        if (wanted("contention")) {
            no_bad_block(0);
            std::ofstream load(std::string(argv[2]) + ".load");
            contention(load, bin + "/vdbench_first_call", std::max(1u, rounds / 20));
        }
        if (wanted("commit_nand")) {
            // the pair without bad blocks is the first: mtd0 and mtd1
            no_bad_block(0);
            const std::string shim = "LD_PRELOAD=" + bin + "/vdbench_chrdev_shim.so";
            const std::vector<std::string> fw = set_up_fw_env(
                kFwNandConfig, "/dev/mtd0 0x20000 0x800 0x20000\n/dev/mtd1 0x20000 0x800 0x20000\n", {shim});
            samples.compare_commits({"commit_nand", {0}, no_bad_block, "fw_setenv", fw, "store",
                                     {shim, bin + "/vdbench_first_call", "write", "{round}"}},
                                    rounds);
        }
    }
    if (!wanted("startup_emmc") && !wanted("commit_emmc"))
        return 0;

    // from here on the key device makes every start-up take the eMMC flow
    KeyPlacement keys(vdtest::add_emmc_key(std::string((kKeyPositionsKiB[3] + 64) << 10, '\0')));
    for (unsigned number : {5, 6})
        vdtest::add_emmc(number, kEmmcPartitionSize).write_raw(0, factory_image());
    const auto place_keys = [&keys](uint64_t kib) { keys.place(kib << 10); };
    place_keys(0);
    timed_run({bin + "/vdbench_first_call", "write", "42"});
    if (wanted("startup_emmc"))
        samples.compare({"startup_emmc", {std::begin(kKeyPositionsKiB), std::end(kKeyPositionsKiB)}, place_keys,
                         "floor", floor, "store", first_read},
                        rounds);
    if (wanted("commit_emmc")) {
        const std::vector<std::string> fw =
            set_up_fw_env(kFwEmmcConfig, "/dev/mmcblk0p5 0x10000 0x800\n/dev/mmcblk0p6 0x10000 0x800\n", {});
        samples.compare_commits({"commit_emmc", {0}, place_keys, "fw_setenv", fw, "store",
                                 {bin + "/vdbench_first_call", "write", "{round}"}},
                                rounds);
    }
    return 0;
}
