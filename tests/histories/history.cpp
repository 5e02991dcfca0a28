// Runs histories: each process of a history is a child of this program that
// takes commands over a pair of named pipes (so that a child forked by one of
// them in the middle of a commit can be driven too), and every step is judged
// against the model and against what the flash devices serve.
#include "history.h"

#include "judge.h"
#include "model.h"
#include "store_scenario.h"
#include "trailer.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <atomic>
#include <unistd.h>

#if HISTORY_HAVE_LIBLOG
#include <android/log.h>
#endif

#include <vdtest/control.h>
#include <vdtest/process.h>

namespace history {
namespace {

using vdtest::Device;
using vdtest::Op;

// A history that cannot go on (a pipe, a process, a step it does not know).
[[noreturn]] void broken(const std::string &what)
{
    std::fprintf(stderr, "history: %s\n", what.c_str());
    std::abort();
}

// ---------------------------------------------------------------- values on the pipes

std::vector<uint8_t> unhex(const std::string &text)
{
    std::vector<uint8_t> bytes;
    // Two digits make one byte, so "0aff" gives 10 and 255; an odd digit at the end is dropped.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Empty pieces are dropped, so repeated, leading or trailing separators do no harm: " a  b" gives
// "a" and "b".
std::vector<std::string> words(const std::string &text, char separator = ' ')
{
    std::vector<std::string> found;
    std::string word;
    std::istringstream in(text);
    while (std::getline(in, word, separator))
        if (!word.empty())
            found.push_back(word);
    return found;
}

// ---------------------------------------------------------------- a process of the history

constexpr const char kPipeDir[] = "/tmp/histories";

std::string pipe_path(int id, const char *end) { return std::string(kPipeDir) + "/p" + std::to_string(id) + end; }

void make_pipes(int id)
{
    // The result is not looked at because the directory usually exists already; if it could not be
    // made, mkfifo fails below and ends the run.
    mkdir(kPipeDir, 0700);
    for (const char *end : {".cmd", ".rep"}) {
        // Process numbers are used again within a run and across runs, and mkfifo refuses a path
        // that exists.
        unlink(pipe_path(id, end).c_str());
        if (mkfifo(pipe_path(id, end).c_str(), 0600) != 0)
            broken("mkfifo " + pipe_path(id, end) + ": " + std::strerror(errno));
    }
}

// The store's call for one write command: KIND POS LEN HEX.
int perform_write(const std::vector<std::string> &w, std::size_t at)
{
    // `at` is the index of KIND: 1 after "w", 2 after "fork CHILD". A command with too few words
    // throws from at().
    return store_write(w.at(at)[0], static_cast<unsigned>(std::stoul(w.at(at + 1))),
                       static_cast<unsigned>(std::stoul(w.at(at + 2))), unhex(w.at(at + 3)));
}

// Declared ahead because the two call each other: serve runs fork_during_write, whose child goes
// on in serve under its own number.
[[noreturn]] void serve(int id);

// A write on another thread, and a fork while its first erase or write is
// held at the flash: the writer is then inside a request, not inside the
// allocator, whose lock a child would otherwise inherit taken.
std::string fork_during_write(const std::vector<std::string> &w, FILE *in, FILE *out)
{
    // `done` is polled while the writer runs, so it is atomic. `rc` is a plain int: it is read
    // only after the join.
    std::atomic<bool> done{false};
    int rc = -1;
    vdtest::HeldRequest held(pipe_path(std::stoi(w.at(1)), ".hold"));
    std::thread writer([&] {
        rc = perform_write(w, 2);
        done = true;
    });
    // Ends in one of two ways: the writer is held at the flash, or the whole write finished
    // without being held.
    while (!done && !held.reached())
        std::this_thread::yield();
    // a write that ended without reaching the flash: its thread is joined
    // first, since a thread that is ending gives its allocator cache back
    if (done)
        writer.join();
    // Only the calling thread exists in the child, while its memory shows the commit as far as the
    // writer had come.
    const pid_t child = fork();
    if (child == 0) {
        // The child drops its copies of the parent's pipe ends. If it kept them, the parent's
        // death would not show as end of file on the reply pipe, and the runner would wait for the
        // full timeout.
        std::fclose(in);
        std::fclose(out);
        serve(std::stoi(w.at(1)));
    }
    // The held request goes on only after the fork; released sooner, the commit could be over
    // before the child is made.
    held.release();
    // Not joinable when the write had already ended and was joined before the fork.
    if (writer.joinable())
        writer.join();
    // The runner takes this apart by position: in "rc 0 4711", word 1 is the result and word 2 the
    // child's pid.
    return "rc " + std::to_string(rc) + " " + std::to_string(child) + "\n";
}

// The process's hold of the store lock (vendor_data_get_lock), kept across
// commands: the commands run on one thread, so writes between "hold" and
// "unhold" are inside it.
constinit int gHoldFd = -1;

// The raw write a signal handler makes (prepared before: a handler must not
// allocate), and its result.
constinit const unsigned char *gHandlerBytes = nullptr;
constinit unsigned gHandlerPos = 0, gHandlerLen = 0;
constinit volatile sig_atomic_t gHandlerRc = 1;

void write_from_handler(int) { gHandlerRc = qk_vendor_data_write(gHandlerBytes, gHandlerPos, gHandlerLen); }

// "sig POS HEX": the process takes the store lock, and a signal arrives
// while the hold looks at flash (reads made slow meanwhile, so that it falls
// inside the look); its handler writes HEX at POS. Replies with the hold's
// result and the handler's.
std::string signal_during_look(const std::vector<std::string> &w)
{
    const std::vector<uint8_t> bytes = unhex(w.at(2));
    gHandlerBytes = bytes.data();
    gHandlerPos = static_cast<unsigned>(std::stoul(w.at(1)));
    gHandlerLen = static_cast<unsigned>(bytes.size());
    gHandlerRc = 1;
    struct sigaction action {};
    action.sa_handler = write_from_handler;
    struct sigaction previous {};
    sigaction(SIGUSR1, &action, &previous);
    vdtest::flash_command("timing on");
    vdtest::flash_command("timing set read=100000");
    const pthread_t holder = pthread_self();
    std::thread signaller([holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30)); // inside the look's first read
        pthread_kill(holder, SIGUSR1);
    });
    const int got = vendor_data_get_lock(&gHoldFd);
    signaller.join();
    vdtest::flash_command("timing off");
    sigaction(SIGUSR1, &previous, nullptr);
    return "rc " + std::to_string(got) + " " + std::to_string(gHandlerRc) + "\n";
}

// Serves commands until its pipe closes: "init", "w KIND POS LEN HEX",
// "fork CHILD KIND POS LEN HEX", "hold", "sig POS HEX", "unhold".
[[noreturn]] void serve(int id)
{
    FILE *in = std::fopen(pipe_path(id, ".cmd").c_str(), "r");
    FILE *out = std::fopen(pipe_path(id, ".rep").c_str(), "w");
    if (in == nullptr || out == nullptr)
        _exit(111);
    char *line = nullptr;
    std::size_t size = 0;
    while (getline(&line, &size, in) > 0) {
        const std::vector<std::string> w = words(std::string(line, std::strcspn(line, "\n")));
        std::string reply;
        if (w.empty())
            reply = "error\n";
        else if (w[0] == "init") {
            const unsigned char *image = qk_vendor_data_init();
            reply = image ? "image " + hex(vdstore::image_at(image)) + "\n" : "none\n";
        } else if (w[0] == "w")
            reply = "rc " + std::to_string(perform_write(w, 1)) + "\n";
        else if (w[0] == "fork")
            reply = fork_during_write(w, in, out);
        else if (w[0] == "hold")
            reply = "rc " + std::to_string(vendor_data_get_lock(&gHoldFd)) + "\n";
        else if (w[0] == "sig")
            reply = signal_during_look(w);
        else if (w[0] == "unhold")
            reply = "rc " + std::to_string(vendor_data_release_lock(&gHoldFd)) + "\n";
        std::fputs(reply.c_str(), out);
        std::fflush(out);
    }
    _exit(0);
}

// This program's handle on a process of the history.
struct Process {
    // `cmd` is the write end of the commands and `rep` the read end of the replies. `buffered`
    // keeps what was read beyond the last complete line.
    pid_t pid = -1;
    bool ours = false; // our child (reaped here); a forked one is its parent's
    int cmd = -1, rep = -1;
    std::string buffered;
};

void open_pipes(Process &p, int id)
{
    // Both opens wait for the process to open its ends, so a return from here also means that it
    // has reached serve.
    p.cmd = open(pipe_path(id, ".cmd").c_str(), O_WRONLY | O_CLOEXEC);
    p.rep = open(pipe_path(id, ".rep").c_str(), O_RDONLY | O_CLOEXEC);
    if (p.cmd < 0 || p.rep < 0)
        broken("open the pipes of process " + std::to_string(id));
}

// The processes keep no log: the capturing logger's lock, held by a thread
// inside a commit when another forks, would stop the child at its first line.
void discard_log()
{
#if HISTORY_HAVE_LIBLOG
    __android_log_set_logger([](const __android_logger_data *, const char *) {});
#endif
}

// `bare`: a process that cannot open /dev/mem (a service user without raw
// access to memory), beside the others on the chunk.
Process start_process(int id, bool bare)
{
    make_pipes(id);
    Process p;
    p.pid = fork();
    if (p.pid < 0)
        broken("fork");
    if (p.pid == 0) {
        // none of this program's ends of the other processes' pipes: each
        // process must see its own pipe close
        close_range(3, ~0u, 0);
        discard_log();
        if (bare && !vdtest::deny_mem())
            _exit(112);
        serve(id);
    }
    p.ours = true;
    open_pipes(p, id);
    return p;
}

// The limit holds for each wait for more bytes, not for the whole reply, since receive polls anew
// after every read.
constexpr int kAnswerMs = 30000;

// Where each thread of a process waits (/proc: its wait channel and system call).
std::string where_threads_wait(pid_t pid)
{
    const auto first_word = [](const std::filesystem::path &file) {
        // A file that cannot be read leaves the word empty, so the report still gets its line for
        // the thread.
        std::ifstream in(file);
        std::string word;
        in >> word;
        return word;
    };
    std::string text;
    // With the error code, a process that has just gone gives an empty listing instead of an
    // exception in the middle of a report.
    std::error_code error;
    for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
        text += " thread " + task.path().filename().string() + " in " + first_word(task.path() / "wchan") +
                " (system call " + first_word(task.path() / "syscall") + ")";
    return text;
}

bool send(Process &p, const std::string &command)
{
    const std::string line = command + "\n";
    // A dead process makes this return false rather than killing the test, because build_world
    // ignores SIGPIPE and write then fails with EPIPE. A short write counts as a failure too.
    return write(p.cmd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

// The reply to the command sent last, or nullopt when the process died first.
std::optional<std::string> receive(Process &p)
{
    // A reply may come in several reads: a 2048-byte image alone is 4096 hex digits. The loop
    // gathers bytes until a newline is there and leaves the rest for the next call.
    for (;;) {
        const std::size_t end = p.buffered.find('\n');
        if (end != std::string::npos) {
            std::string reply = p.buffered.substr(0, end);
            p.buffered.erase(0, end + 1);
            return reply;
        }
        pollfd ready{p.rep, POLLIN, 0};
        // A timeout yields a text beginning with "hung" instead of nullopt, so that callers can
        // tell a stuck process from a dead one.
        if (poll(&ready, 1, kAnswerMs) <= 0)
            return "hung " + where_threads_wait(p.pid);
        char chunk[8192];
        const ssize_t got = read(p.rep, chunk, sizeof chunk);
        // End of file or an error means the process is gone; a partial line is given up with it.
        if (got <= 0)
            return std::nullopt;
        p.buffered.append(chunk, static_cast<std::size_t>(got));
    }
}

std::optional<std::string> ask(Process &p, const std::string &command)
{
    return send(p, command) ? receive(p) : std::nullopt;
}

void end_process(Process &p, bool kill_it)
{
    if (kill_it)
        kill(p.pid, SIGKILL);
    // Closing the command pipe is what ends a process that is not killed: it must come before
    // waitpid, which would otherwise wait for a process still waiting for commands.
    close(p.cmd);
    close(p.rep);
    if (p.ours)
        waitpid(p.pid, nullptr, 0);
}

// ---------------------------------------------------------------- faults of a step

struct Worn {
    // Index into the runner's devices, 0 for the primary and 1 for the backup. The record is kept
    // because disarming a step's faults clears the wear as well, and settle_faults has to arm it
    // again.
    int device;
    uint32_t block;
    Op op;
    bool partly;
};

struct StepFaults {
    std::vector<std::string> items;
    bool any() const { return !items.empty(); }
    bool power() const { return has("cut"); }
    bool crash() const { return has("crash"); }
    bool has(const std::string &kind) const
    {
        return std::any_of(items.begin(), items.end(), [&](const std::string &i) { return i.rfind(kind + ":", 0) == 0; });
    }
    // Lasting faults on the writes, erases or syncs of both devices: nothing
    // may be left that can hold an image.
    bool lasting_on_both() const
    {
        bool hit[2] = {false, false};
        for (const std::string &item : items) {
            const std::vector<std::string> f = words(item, ':');
            if (f.size() >= 4 && f[0] == "fail" && f[3] == "A" && f[2] != "read" && f[2] != "mark")
                hit[f[1] == "b"] = true;
            if (f[0] == "glitch") // for its length, every program of both
                hit[0] = hit[1] = true;
        }
        return hit[0] && hit[1];
    }
    // Glitches, with nothing else but a cut or a crash.
    bool device_wide() const
    {
        return has("glitch") && std::all_of(items.begin(), items.end(), [](const std::string &i) {
                   return i.rfind("glitch:", 0) == 0 || i.rfind("cut:", 0) == 0 || i.rfind("crash:", 0) == 0;
               });
    }
    StepKinds kinds() const
    {
        StepKinds kinds{any(), lasting_on_both(), has("badat"), device_wide(), {}, {}};
        for (const std::string &item : items) {
            const std::vector<std::string> f = words(item, ':');
            const int device = f.size() > 1 && f[1] == "b";
            if ((f[0] == "fail" && f.size() > 2 && f[2] == "read") || f[0] == "query")
                kinds.reads_fail[device] = true;
            if (f[0] == "nostats")
                kinds.no_stats[device] = true;
        }
        return kinds;
    }
};

Op op_named(const std::string &name)
{
    static const std::map<std::string, Op> ops{{"read", Op::read},   {"write", Op::write},
                                               {"erase", Op::erase}, {"sync", Op::sync},
                                               {"mark", Op::mark_bad}};
    const auto found = ops.find(name);
    if (found == ops.end())
        broken("no operation " + name);
    return found->second;
}

// ---------------------------------------------------------------- the run

class Runner : public Scene {
public:
    Runner(const Flow &flow) : flow_(flow), judge_(flow, *this), devices_(find_devices())
    {
        reset();
    }
    ~Runner() override { end_all(true); }

    Verdict run(const Steps &steps)
    {
        // a client committed over the factory's copies first: both carry a
        // trailer, as on a device in service
        step_ = "the first commit";
        for (const char *step : {"start 8", "w 8 raw3", "end 8"})
            execute(step);
        if (!verdict_.ok)
            return verdict_;
        judge_.in_service();
        for (std::size_t i = 0; i < steps.size() && verdict_.ok && !judge_.beyond_limit(); ++i) {
            if (judge_.model().saturated()) {
                trace("(the writes in flight since the last one that returned 0 are too many to follow: the "
                      "history ends here)");
                break;
            }
            step_ = "step " + std::to_string(i + 1) + " (" + steps[i] + ")";
            trace(step_);
            execute(steps[i]);
        }
        return verdict_;
    }

private:
    // ---- devices
    std::vector<Device> find_devices()
    {
        // Fixes the order the rest of the class relies on: 0 is the primary, 1 the backup. NAND
        // devices are matched by partition name, eMMC ones by partition number.
        Device found[2];
        for (const Device &device : vdtest::devices()) {
            if (device.partition == "vendordata" || device.id == "mmcblk0p" + std::to_string(vdstore::kEmmcPrimary))
                found[0] = device;
            if (device.partition == "vd_restore" || device.id == "mmcblk0p" + std::to_string(vdstore::kEmmcBackup))
                found[1] = device;
        }
        return {found[0], found[1]};
    }

    bool worn(int device, uint32_t block) const
    {
        return std::any_of(worn_.begin(), worn_.end(),
                           [&](const Worn &w) { return w.device == device && w.block == block; });
    }
    std::vector<uint32_t> bad(int device) const { return devices_[device].bad_blocks(); }
    std::size_t bad_blocks() const override { return flow_.emmc ? 0 : bad(0).size() + bad(1).size(); }
    Image chunk() const override { return vdtest::mem_read(vdstore::kChunkAddress, VD_IMAGE_SIZE); }
    void set_chunk(const Image &image) override { vdtest::mem_write(vdstore::kChunkAddress, image); }
    bool is_bad(const std::vector<uint32_t> &bad, uint32_t block) const
    {
        return std::find(bad.begin(), bad.end(), block) != bad.end();
    }
    bool usable(int device) const override
    {
        if (flow_.emmc)
            return true;
        const std::vector<uint32_t> bad_now = bad(device);
        for (uint32_t block = 0; block < devices_[device].blocks(); ++block)
            if (!is_bad(bad_now, block) && !worn(device, block))
                return true;
        return false;
    }

    // The offset of the copy where a start-up looks; nullopt where no block is left.
    std::optional<uint64_t> copy_place(int index) const
    {
        if (flow_.emmc)
            return 0;
        const std::vector<uint32_t> bad_now = bad(index);
        uint32_t block = 0;
        while (block < devices_[index].blocks() && is_bad(bad_now, block))
            ++block;
        if (block == devices_[index].blocks())
            return std::nullopt;
        return uint64_t{block} * devices_[index].erase_size;
    }

    std::optional<Served> served_copy(int index) const override
    {
        const Device &device = devices_[index];
        const std::optional<uint64_t> place = copy_place(index);
        if (!place)
            return std::nullopt;
        const uint64_t offset = *place;
        const int fd = open(device.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return std::nullopt;
        const uint32_t failed_before = flow_.emmc ? 0 : device.ecc_stats().failed;
        Served copy(vd::trailer::kCopySize);
        const ssize_t got = pread(fd, copy.data(), copy.size(), static_cast<off_t>(offset));
        close(fd);
        if (got != static_cast<ssize_t>(copy.size()))
            return std::nullopt;
        if (!flow_.emmc && device.ecc_stats().failed != failed_before)
            return std::nullopt;
        return copy;
    }

    std::optional<Served> stored_copy(int index) const override
    {
        const std::optional<uint64_t> place = copy_place(index);
        if (!place)
            return std::nullopt;
        return devices_[index].read_raw(*place, vd::trailer::kCopySize);
    }

    // later:D: the last program of D in the step, where it wrote the copy a
    // start-up reads, read back right; its page decays now.
    void decay_last_programs()
    {
        if (decaying_.empty())
            return;
        const std::vector<vdtest::OpRecord> log = vdtest::ops();
        for (const auto &[index, from] : std::exchange(decaying_, {})) {
            const Device &device = devices_[index];
            const auto last = std::find_if(log.rbegin(), log.rend() - static_cast<std::ptrdiff_t>(from),
                                           [&](const vdtest::OpRecord &op) {
                                               return op.device == device.id && op.op == Op::write && op.error == 0 &&
                                                      !op.cut && !op.crash && op.done == op.length;
                                           });
            const std::optional<uint64_t> place = copy_place(index);
            if (last == log.rend() - static_cast<std::ptrdiff_t>(from) || !place || last->offset != *place) {
                trace("  (no copy programmed where a start-up reads it: nothing decays)");
                continue;
            }
            device.rot(*place + kDecayedByte, kDecayedBits);
            judge_.copy_decayed(index);
        }
    }

    void reset()
    {
        // Every run starts from the same state whatever the last one left. Power and faults come
        // first, since a fault still armed could hit the erases and writes below.
        vdtest::cancel_power_cut();
        vdtest::power_on();
        const Image factory = factory_image();
        for (const Device &device : devices_) {
            disarm(device);
            // Bad marks of the previous run are taken off before the flow's own one is set; the
            // factory image then goes into block 1 instead of block 0.
            for (const uint32_t block : device.bad_blocks())
                device.mark_bad(block, false);
            if (flow_.bad_first_block)
                device.mark_bad(0);
            device.erase_all();
            vdstore::program(device, factory, flow_.bad_first_block ? 1 : 0);
        }
        // Cleared after the devices are prepared, so that a failure report lists only what the
        // history did.
        vdtest::clear_ops();
        if (flow_.chunk)
            vdstore::configure_chunk(Image(VD_IMAGE_SIZE, 0));
        else
            vdtest::write_cmdline("console=ttyS0 quiet\n");
    }

    void disarm(const Device &device) const
    {
        device.clear_faults();
        // These two settings concern bad blocks and ECC, which only the NAND flows have.
        if (!flow_.emmc) {
            device.set_bad_block_query(0);
            device.set_ecc_stats_error(0);
        }
    }

    void arm(const StepFaults &faults)
    {
        judge_.step_begins(faults.kinds());
        for (const std::string &item : faults.items) {
            const std::vector<std::string> f = words(item, ':');
            const auto number = [&](std::size_t i) { return std::stoi(f.at(i)); };
            if (f[0] == "cut") {
                vdtest::cut_power_at(static_cast<unsigned>(number(1)), f.size() > 2 ? number(2) : -1);
                continue;
            }
            if (f[0] == "crash") {
                vdtest::crash_at(static_cast<unsigned>(number(1)));
                continue;
            }
            if (f[0] == "glitch") {
                for (const Device &device : devices_)
                    device.fail_next(Op::write, static_cast<unsigned>(number(1)), EIO);
                continue;
            }
            const Device &device = devices_.at(f.at(1) == "b");
            if (f[0] == "fail") {
                const Op op = op_named(f.at(2));
                const unsigned count = f.at(3) == "A" ? vdtest::kAlways : static_cast<unsigned>(number(3));
                device.fail_next(op, count, EIO,
                                 f.size() > 4 && f[4] == "p" ? vdtest::Leaves::partly : vdtest::Leaves::nothing);
            } else if (f[0] == "query")
                device.set_bad_block_query(EOPNOTSUPP);
            else if (f[0] == "nostats")
                device.set_ecc_stats_error(ENOTTY);
            else if (f[0] == "short")
                device.short_next(op_named(f.at(2)), f.at(2) == "read" ? VD_IMAGE_SIZE / 2 : 256);
            else if (f[0] == "correct")
                device.correct_next_read(1);
            else if (f[0] == "badat")
                device.bad_at(static_cast<unsigned>(number(2)));
            else if (f[0] == "later")
                decaying_.push_back({f.at(1) == "b", vdtest::ops().size()});
            else
                broken("no fault " + item);
        }
    }

    // After a step: its faults disarmed, the worn blocks armed again, and the
    // power back (every process dies with it, and the chunk's memory is lost).
    // A page of later:D decays here unless the caller judges the copies first
    // and lets it decay after (`decay` false).
    void settle_faults(const StepFaults &faults, bool power_failed, bool decay = true)
    {
        if (faults.power() || faults.crash()) {
            vdtest::cancel_power_cut();
            vdtest::power_on();
        }
        if (faults.any()) {
            for (const Device &device : devices_)
                disarm(device);
            for (const Worn &w : worn_)
                devices_[w.device].wear_out(w.block, w.op, w.partly ? vdtest::Leaves::partly : vdtest::Leaves::nothing);
        }
        if (decay)
            decay_last_programs();
        judge_.faults_settled(faults.kinds());
        if (power_failed) {
            trace("  the power failed: every process is gone");
            end_all(true);
            judge_.power_lost();
            if (flow_.chunk)
                vdtest::mem_scramble(vdstore::kChunkAddress, VD_IMAGE_SIZE);
        }
    }

    // ---- steps
    void execute(const std::string &text)
    {
        std::vector<std::string> parts = words(text, '!');
        const std::vector<std::string> w = words(parts.empty() ? "" : parts[0]);
        StepFaults faults;
        for (std::size_t i = 1; i < parts.size(); ++i)
            if (const std::vector<std::string> item = words(parts[i]); !item.empty())
                faults.items.push_back(item[0]);
        if (w.empty())
            return;
        if (w[0] == "start" && w.size() == 2)
            return start_up(std::stoi(w[1]), faults, false);
        if (w[0] == "look")
            return start_up(kLookId, faults, true);
        if (w[0] == "bare" && w.size() == 2)
            return start_up(std::stoi(w[1]), faults, false, true);
        if (w[0] == "reboot")
            return warm_reboot();
        if (w[0] == "end" && w.size() == 2) {
            const auto p = processes_.find(std::stoi(w[1]));
            if (p != processes_.end())
                finish(p->first, false);
            return;
        }
        if (w[0] == "w" && w.size() == 3)
            return write(std::stoi(w[1]), w[2], faults);
        if (w[0] == "fork" && w.size() == 4)
            return fork_write(std::stoi(w[1]), std::stoi(w[2]), w[3]);
        if ((w[0] == "hold" || w[0] == "sig") && w.size() >= 3)
            return hold(std::stoi(w[1]), w[0] == "sig", {w.begin() + 2, w.end()}, faults);
        if (w[0] == "tool" && w.size() >= 2 && (w[1] == "provision" || w[1] == "repair"))
            return run_tool(w[1] == "provision", w.size() > 2 && w[2] == "--force", faults);
        if (w[0] == "worn" && w.size() >= 4 && !flow_.emmc) {
            const Worn worn{w[1] == "b", static_cast<uint32_t>(std::stoul(w[2])), op_named(w[3]),
                            w.size() > 4 && w[4] == "p"};
            worn_.push_back(worn);
            judge_.block_worn();
            devices_[worn.device].wear_out(worn.block, worn.op,
                                           worn.partly ? vdtest::Leaves::partly : vdtest::Leaves::nothing);
            return;
        }
        if (w[0] == "bad" && w.size() == 3 && !flow_.emmc)
            return grow_bad_block(w[1] == "b", static_cast<uint32_t>(std::stoul(w[2])));
        if (flow_.emmc && (w[0] == "worn" || w[0] == "bad"))
            return trace("  (no blocks on eMMC)");
        broken("no step " + text);
    }

    // A warm reboot: every process ends with the boot.
    void warm_reboot()
    {
        end_all(true);
        judge_.warm_reboot();
    }

    // A block that goes bad while it holds a copy takes that copy away from
    // every reader (the other may be blank after a write that returned 0).
    void grow_bad_block(int device, uint32_t block)
    {
        const std::vector<uint32_t> bad_now = bad(device);
        uint32_t first_good = 0;
        while (is_bad(bad_now, first_good))
            ++first_good;
        judge_.block_grew_bad(block == first_good);
        devices_[device].mark_bad(block);
    }

    // A process that did not answer: the history ends there.
    bool hung(int id, const std::optional<std::string> &reply)
    {
        // A missing reply is a death, not a hang, and is left to the caller to judge. For a hang,
        // the text after the four letters of "hung" says where the threads wait.
        if (!reply || reply->rfind("hung", 0) != 0)
            return false;
        fail("process " + std::to_string(id) + " did not answer within " + std::to_string(kAnswerMs / 1000) +
             " s:" + reply->substr(4));
        return true;
    }

    void finish(int id, bool killed)
    {
        end_process(processes_.at(id), killed);
        processes_.erase(id);
        judge_.ended(id);
    }

    void end_all(bool killed)
    {
        // finish erases the entry, so the first one is looked up anew each time instead of walking
        // the map with an iterator.
        while (!processes_.empty())
            finish(processes_.begin()->first, killed);
    }

    void fail(const std::string &why) override
    {
        if (!verdict_.ok)
            return;
        verdict_.ok = false;
        verdict_.failure = step_ + ": " + why;
        trace("  FAILED: " + why);
        trace_flash();
    }

    void trace(const std::string &line) override { verdict_.trace += line + "\n"; }

    // The erases, writes and markings since the history began, and every
    // request that failed, was cut or had its process killed.
    void trace_flash()
    {
        trace("flash operations:");
        for (const vdtest::OpRecord &op : vdtest::ops()) {
            // Reads are left out unless they failed, were cut or crashed, which keeps the list to
            // what changed or could have changed the flash.
            if (op.op != Op::erase && op.op != Op::write && op.op != Op::mark_bad && op.op != Op::sync &&
                !op.error && !op.cut && !op.crash)
                continue;
            trace("  pid " + std::to_string(op.pid) + " " + op.device + " " + vdtest::op_name(op.op) + " " +
                  std::to_string(op.offset) + "+" + std::to_string(op.length) +
                  (op.error ? " errno " + std::to_string(op.error) : "") + (op.cut ? " CUT" : "") +
                  (op.crash ? " CRASH" : ""));
        }
    }

    // A number of its own, apart from 0 to 3 and the 8 of the first commit, so a look replaces no
    // process of the history.
    static constexpr int kLookId = 9;

    void start_up(int id, const StepFaults &faults, bool look, bool bare = false)
    {
        if (processes_.count(id))
            finish(id, false);
        processes_[id] = start_process(id, bare);
        judge_.starting(id, bare);
        arm(faults);
        const std::optional<std::string> reply = ask(processes_[id], "init");
        if (hung(id, reply))
            return;
        const bool died = !reply;
        if (died)
            finish(id, true);
        settle_faults(faults, died && faults.power());
        if (died) {
            if (!faults.power() && !faults.crash())
                fail("the process died in its start-up");
            trace("  killed in its start-up");
            return;
        }
        const std::optional<Image> image =
            *reply == "none" ? std::nullopt : std::optional<Image>(unhex(reply->substr(6)));
        judge_.start_up(id, image, faults.kinds());
        if ((look || !image) && processes_.count(id))
            finish(id, false);
    }

    void write(int id, const std::string &field_name, const StepFaults &faults)
    {
        const auto process = processes_.find(id);
        const Field *field = field_named(field_name);
        if (field == nullptr)
            broken("no field " + field_name);
        if (process == processes_.end())
            return trace("  (no process " + std::to_string(id) + ")");
        const std::optional<Patch> patch = judge_.value_for(*field);
        if (!patch)
            return trace("  (the field ran out of new values)");
        arm(faults);
        const std::optional<std::string> reply = ask(process->second, command("w", *field, *patch));
        if (hung(id, reply))
            return;
        const bool died = !reply;
        const std::optional<int> rc =
            died ? std::nullopt : std::optional<int>(std::stoi(words(*reply).at(1)));
        judge_.write(id, *patch, rc, faults.kinds());
        if (died)
            finish(id, true);
        settle_faults(faults, died && faults.power());
        if (died) {
            trace("  killed in its commit");
            if (!faults.power() && !faults.crash())
                fail("the process died in its commit");
            return;
        }
        trace("  " + *reply + " (" + field->name + "=" + hex(patch->bytes) + ")");
    }

    static std::string command(const std::string &verb, const Field &field, const Patch &patch)
    {
        // For int0 this gives "w i 200 9 " and 18 hex digits, the order in which perform_write
        // reads the words.
        return verb + " " + field.kind + " " + std::to_string(field.pos) + " " + std::to_string(field.len) + " " +
               hex(patch.bytes);
    }

    void fork_write(int id, int child, const std::string &field_name)
    {
        const Field *field = field_named(field_name);
        if (field == nullptr)
            broken("no field " + field_name);
        if (!processes_.count(id) || processes_.count(child) || child == id)
            return trace("  (no process to fork, or the child's number is taken)");
        const std::optional<Patch> patch = judge_.value_for(*field);
        if (!patch)
            return trace("  (the field ran out of new values)");
        judge_.step_begins();
        if (judge_.beyond_limit())
            return;
        make_pipes(child);
        Process &parent = processes_.at(id);
        if (send(parent, "fork " + std::to_string(child) + " " + command("", *field, *patch).substr(1))) {
            Process forked;
            open_pipes(forked, child);
            processes_[child] = forked;
        }
        const std::optional<std::string> reply = receive(parent);
        if (hung(id, reply))
            return;
        if (!reply || !processes_.count(child)) {
            fail("a process forking during its commit died");
            return;
        }
        judge_.fork_write(id, child, *patch, std::stoi(words(*reply).at(1)));
        processes_[child].pid = std::stoi(words(*reply).at(2));
        trace("  " + *reply);
    }

    // ---- holds and signals
    // Whether process `id` died at `where` of a hold (the reply never came):
    // then it is gone and the step's faults settled.
    bool died_in_hold(int id, const std::optional<std::string> &reply, const StepFaults &faults, const char *where)
    {
        if (reply)
            return false;
        finish(id, true);
        settle_faults(faults, faults.power());
        trace(std::string("  killed in ") + where);
        if (!faults.power() && !faults.crash())
            fail(std::string("the process died in ") + where);
        return true;
    }

    // Process `id` takes the store lock with the step's faults armed (its
    // hold's look at flash may find no copy), writes the fields inside the
    // hold, and lets go. `signalled`: the first field is written by a
    // signal handler that runs during the hold's look.
    void hold(int id, bool signalled, const std::vector<std::string> &names, const StepFaults &faults)
    {
        std::vector<const Field *> fields;
        for (const std::string &name : names)
            if (const Field *field = field_named(name); field != nullptr)
                fields.push_back(field);
            else
                broken("no field " + name);
        const auto process = processes_.find(id);
        if (process == processes_.end())
            return trace("  (no process " + std::to_string(id) + ")");
        const std::optional<Patch> handler = signalled ? judge_.value_for(*fields[0]) : std::nullopt;
        if (signalled && !handler)
            return trace("  (the field ran out of new values)");
        judge_.hold_begins();
        arm(faults);
        const std::string take =
            signalled ? "sig " + std::to_string(handler->pos) + " " + hex(handler->bytes) : std::string("hold");
        const std::optional<std::string> held = ask(process->second, take);
        if (hung(id, held) || died_in_hold(id, held, faults, "its hold's look at flash"))
            return;
        trace("  hold " + *held);
        if (signalled)
            judge_.handler_wrote(id, *handler, std::stoi(words(*held).at(2)), faults.kinds());
        for (std::size_t i = signalled ? 1 : 0; i < fields.size(); ++i) {
            const std::optional<Patch> patch = judge_.value_for(*fields[i]);
            if (!patch)
                continue;
            const std::optional<std::string> reply = ask(process->second, command("w", *fields[i], *patch));
            if (hung(id, reply))
                return;
            judge_.write(id, *patch, reply ? std::optional<int>(std::stoi(words(*reply).at(1))) : std::nullopt,
                         faults.kinds());
            if (died_in_hold(id, reply, faults, "a commit inside its hold"))
                return;
            trace("  " + *reply + " (" + fields[i]->name + "=" + hex(patch->bytes) + ")");
        }
        const std::optional<std::string> released = ask(process->second, "unhold");
        if (hung(id, released) || died_in_hold(id, released, faults, "its release of the hold"))
            return;
        settle_faults(faults, false);
    }

    // ---- the tool
    static constexpr int kToolId = 10;

    // The vendordata command, a fresh process of the world: its exit
    // status, or nullopt when a cut or a crash killed it.
    static std::optional<int> tool_exit(const std::vector<std::string> &args)
    {
#ifdef HISTORY_TOOL_PATH
        const pid_t pid = fork();
        if (pid < 0)
            broken("fork");
        if (pid == 0) {
            close_range(3, ~0u, 0);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            // (a cross build's tool runs through the emulator)
            std::vector<std::string> argv{HISTORY_TOOL_PATH};
            argv.insert(argv.end(), args.begin(), args.end());
            vdtest::exec_program(HISTORY_TOOL_PATH, argv);
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
            broken("the tool did not run");
        return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
#else
        (void)args;
        broken("this build has no vendordata command");
#endif
    }

    // `vendordata provision --image FILE [--force]` or `vendordata repair`,
    // with the step's faults armed for the whole run.
    void run_tool(bool provision, bool force, const StepFaults &faults)
    {
        std::optional<Image> image;
        std::vector<std::string> args{"-q", provision ? "provision" : "repair"};
        if (provision) {
            if (!(image = judge_.provision_image()))
                return trace("  (the field ran out of new values)");
            const std::string path = std::string(kPipeDir) + "/provision.img";
            std::ofstream(path, std::ios::binary | std::ios::trunc)
                .write(reinterpret_cast<const char *>(image->data()), static_cast<std::streamsize>(image->size()));
            args.insert(args.end(), {"--image", path});
            if (force)
                args.push_back("--force");
        }
        judge_.tool_starting(kToolId);
        arm(faults);
        const std::optional<int> exit = tool_exit(args);
        // the tool's result is judged from the copies it left, before a page decays
        settle_faults(faults, !exit && faults.power(), false);
        trace("  exit " + (exit ? std::to_string(*exit) : std::string("(killed)")));
        if (provision)
            judge_.provisioned(kToolId, *image, force, tool_result(exit));
        else
            judge_.repaired(tool_result(exit));
        decay_last_programs();
        judge_.ended(kToolId);
    }

    Flow flow_;
    Judge judge_;
    std::vector<Device> devices_;
    std::vector<Worn> worn_;
    // later:D of the step: the device, and where the step's requests begin in the log
    std::vector<std::pair<int, std::size_t>> decaying_;
    std::map<int, Process> processes_;
    // Put in front of the failure text, so it has to be set before the step is executed.
    std::string step_;
    Verdict verdict_;
};

} // namespace

// ---------------------------------------------------------------- the interface

std::string join(const Steps &steps)
{
    std::string text;
    for (const std::string &step : steps)
        text += (text.empty() ? "" : "; ") + step;
    return text;
}

Steps split_steps(const std::string &text)
{
    Steps steps;
    for (std::string step : words(text, ';')) {
        // A piece of blanks only is emptied by this line, as the search finds nothing and the
        // erase runs to the end. The next line then erases from 0, and the empty step is skipped.
        step.erase(0, step.find_first_not_of(' '));
        step.erase(step.find_last_not_of(' ') + 1);
        if (!step.empty())
            steps.push_back(step);
    }
    return steps;
}

namespace {

// One or two faults for a step; lasting ones on one device only.
std::string random_faults(const Flow &flow, std::mt19937_64 &random)
{
    const auto pick = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
    const char *lasting_device = pick(2) ? "b" : "p";
    std::string text;
    for (unsigned n = pick(5) == 0 ? 2 : 1; n > 0; --n) {
        if (pick(11) == 0) {
            static const char *const glitch_counts[] = {"2", "8", "32"};
            text += std::string(" !glitch:") + glitch_counts[pick(3)];
            continue;
        }
        if (!flow.emmc && pick(12) == 0) {
            text += std::string(" !later:") + (pick(2) ? "b" : "p");
            continue;
        }
        const std::string device = pick(2) ? "b" : "p";
        std::string fault;
        switch (pick(flow.emmc ? 6 : 10)) {
        case 0:
            fault = "cut:" + std::to_string(1 + pick(6)) + ":" + std::to_string(static_cast<int>(pick(5)) - 1);
            break;
        case 1:
            fault = "crash:" + std::to_string(1 + pick(6));
            break;
        case 2:
        case 3: {
            static const char *const nand_ops[] = {"read", "write", "erase", "mark"};
            static const char *const emmc_ops[] = {"read", "write", "sync"};
            const std::string op = flow.emmc ? emmc_ops[pick(3)] : nand_ops[pick(4)];
            static const char *const counts[] = {"1", "2", "8", "A"};
            const std::string count = counts[pick(4)];
            const bool partly = (op == "write" || op == "erase") && pick(2);
            fault = "fail:" + (count == "A" ? std::string(lasting_device) : device) + ":" + op + ":" + count +
                    (partly ? ":p" : "");
            break;
        }
        case 4:
        case 5: {
            // the kernel's MTD device never answers a program with a short
            // count (it programs the whole request or fails it): on NAND
            // only reads come short
            const bool write = pick(2) == 0;
            fault = std::string("short:") + device + (write && flow.emmc ? ":write" : ":read");
            break;
        }
        case 6:
            fault = "badat:" + device + ":" + std::to_string(1 + pick(3));
            break;
        case 7:
            fault = "query:" + device;
            break;
        case 8:
            fault = "nostats:" + device;
            break;
        default:
            fault = "correct:" + device;
            break;
        }
        text += " !" + fault;
    }
    return text;
}

// A hold with writes inside it (its look at flash failing on both copies
// now and then), a signal whose handler writes during a hold's look (rare:
// the look is made slow for it), or a run of the tool.
std::string hold_or_tool_step(const Flow &flow, std::mt19937_64 &random)
{
    const auto pick = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
    const auto field = [&] { return std::string(kFields[pick(std::size(kFields))].name); };
    const unsigned kind = pick(12);
    const std::string fields = field() + (pick(2) ? " " + field() : std::string());
    static const char *const look_faults[] = {"", "", " !fail:p:read:1 !fail:b:read:1", " !fail:p:read:1",
                                              " !fail:b:read:1"};
    const std::string look_fails = look_faults[pick(std::size(look_faults))];
    if (kind < 6)
        return "hold " + std::to_string(pick(4)) + " " + fields + look_fails +
               (look_fails.empty() && pick(2) ? random_faults(flow, random) : std::string());
    // a processor emulator delivers a signal to a thread blocked in a read of
    // the world's devices its own way (a cross target's process once hung
    // there): cross builds draw no signal, the named history still runs
    if (kind == 11 && std::getenv("VDTEST_EMULATOR") == nullptr)
        return "sig " + std::to_string(pick(4)) + " " + fields + look_fails;
#ifdef HISTORY_TOOL_PATH
    const std::string faults = pick(2) ? random_faults(flow, random) : std::string();
    if (kind < 9)
        return std::string("tool provision") + (pick(2) ? " --force" : "") + faults;
    return "tool repair" + faults;
#else
    return "hold " + std::to_string(pick(4)) + " " + fields;
#endif
}

} // namespace

Steps generate(const Flow &flow, uint64_t seed, std::size_t length)
{
    std::mt19937_64 random(seed);
    const auto pick = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
    const auto process = [&] { return std::to_string(pick(4)); };
    const auto field = [&] { return std::string(kFields[pick(std::size(kFields))].name); };
    Steps steps;
    while (steps.size() < length) {
        const unsigned roll = pick(100);
        if (roll < 10)
            steps.push_back((flow.chunk && pick(3) == 0 ? "bare " : "start ") + process());
        else if (roll < 14)
            steps.push_back("end " + process());
        else if (roll < 26)
            steps.push_back("look" + (pick(3) == 0 ? random_faults(flow, random) : std::string()));
        else if (roll < 30 && flow.worn)
            steps.push_back(std::string("worn ") + (pick(2) ? "b " : "p ") + std::to_string(pick(4)) +
                            (pick(2) ? " erase" : " write") + (pick(2) ? " p" : ""));
        else if (roll < 34 && !flow.emmc)
            steps.push_back(std::string("bad ") + (pick(2) ? "b " : "p ") + std::to_string(pick(4)));
        else if (roll < 38)
            steps.push_back("fork " + process() + " " + process() + " " + field());
        else if (roll < 40 && flow.chunk)
            steps.push_back("reboot");
        else if (roll >= 40 && roll < 46)
            steps.push_back(hold_or_tool_step(flow, random));
        else
            steps.push_back("w " + process() + " " + field() +
                            (pick(2) ? random_faults(flow, random) : std::string()));
    }
    return steps;
}

void build_world(const Flow &flow)
{
    // Without this, a command sent to a process that has died would kill the test itself.
    signal(SIGPIPE, SIG_IGN);
    if (flow.emmc)
        vdstore::add_emmc_pair();
    else
        vdstore::add_nand_pair({kNandSize, kEraseSize, flow.page_size});
}

Verdict run(const Flow &flow, const Steps &steps)
{
    // A fresh runner for each run: its constructor restores the factory state and its destructor
    // ends the processes, so runs do not affect each other.
    Runner runner(flow);
    return runner.run(steps);
}

Steps shrink(const Flow &flow, const Steps &steps, double seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Replaced only by a shorter history that failed when run, so the result still fails if the
    // given one did. It may fail for another reason than the first.
    Steps best = steps;
    std::size_t chunks = 2;
    while (best.size() > 1 && std::chrono::steady_clock::now() < deadline) {
        // Rounded up so the pieces cover everything: ten steps in four pieces give size 3, with
        // pieces starting at 0, 3, 6 and 9, the last holding one step.
        const std::size_t size = (best.size() + chunks - 1) / chunks;
        bool removed = false;
        for (std::size_t start = 0; start < best.size() && std::chrono::steady_clock::now() < deadline;
             start += size) {
            Steps fewer = best;
            fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(start),
                        fewer.begin() + static_cast<std::ptrdiff_t>(std::min(start + size, fewer.size())));
            // The history without this piece is run in full; if it still fails, the piece was not
            // needed.
            if (!run(flow, fewer).ok) {
                best = fewer;
                removed = true;
                break;
            }
        }
        // After a removal the pieces get a little larger again, and the search restarts on the
        // shorter history. If no piece could go, their number doubles, up to one step each; when
        // even single steps cannot be removed, the search is over.
        if (removed)
            chunks = std::max<std::size_t>(chunks - 1, 2);
        else if (size == 1)
            break;
        else
            chunks = std::min(chunks * 2, best.size());
    }
    return best;
}

} // namespace history
