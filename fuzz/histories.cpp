// Histories of the store from the fuzzer's bytes: commits of typed and raw
// fields, start-ups of fresh processes, faults on every kind of request,
// grown bad blocks and power cuts, run in-process on the flash device model
// (model_route.h) and judged step by step by the model of the last write
// that returned 0 and the writes in flight after it, as the history test
// judges them (tests/histories/judge.h).
//
// One process of the history lives at a time: a start-up resets the
// library's private state as a fresh process finds it and starts the store.
// A power cut or a crash inside a request turns the model's power off, so
// that nothing more of that process reaches the flash; its write counts as
// in flight whatever it returned, the power comes back, and the next step
// that needs a process starts a fresh one. Forks and several live processes
// at once need separate processes: the history test (tests/histories/)
// covers them.
//
// Input: a byte picking the flow, then the steps, each a byte whose low
// three bits pick it (0 a start-up, 6 a grown bad block, 7 a worn block, the
// others a commit) and whose bit 3 says that faults follow (of a start-up,
// bit 4: the process cannot open /dev/mem; bit 5: a warm reboot instead;
// bit 6: a run of the tool instead, bit 5 then a provision, with --force
// at bit 4, else a repair; of a commit, bit 6: a hold of the store lock
// with the commit inside it, bit 7: and a second one, whose field follows),
// then its own bytes: a commit's field, a block's device and number; a
// step's faults are a count byte and two bytes per fault (its kind, its
// device and count or place; a glitch fails the next programs of both
// devices, a later one decays the page of its device's last program). A
// finding prints the steps in the history test's language.
#include "catalogue.h"
#if HISTORY_TOOL
#include "commands.h"
#include "store_access.h"
#endif
#include "fuzz_world.h"
#include "judge.h"
#include "model_route.h"
#include "trailer.h"
#include "vendordata_private.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using fuzzworld::check;
using history::Field;
using history::Flow;
using history::Image;
using history::Patch;

constexpr std::size_t kMostSteps = 48;
constexpr uint64_t kChunkAddress = 0x9600000;
constexpr uint64_t kEmmcSize = 1u << 20;
constexpr char kChunkCmdline[] = "console=ttyS0 res_vd_addr=0x9600000 quiet\n";
constexpr char kProvisionImage[] = "/tmp/histories.img";

// ---------------------------------------------------------------- steps

enum class FaultKind { cut, crash, fail, shorten, badat, query, nostats, correct, glitch, later };
constexpr const char *kFailOps[] = {"read", "write", "erase", "sync", "mark"};
constexpr const char *kModelFailOps[] = {"read", "write", "erase", "sync", "markbad"};
constexpr unsigned kAlways = 0;

struct Fault {
    explicit Fault(FaultKind what) : kind(what) {}
    FaultKind kind;
    int device = 0; // 0 the primary, 1 the backup
    int op = 0;     // fail: index in kFailOps; shorten: 0 read, 1 write
    unsigned count = 1;
    int keep = -1; // cut: pages or sectors kept, -1 half
    bool partly = false;

    std::string text() const
    {
        const std::string d = device ? "b" : "p";
        switch (kind) {
        case FaultKind::cut:
            return "cut:" + std::to_string(count) + ":" + std::to_string(keep);
        case FaultKind::crash:
            return "crash:" + std::to_string(count);
        case FaultKind::fail:
            return "fail:" + d + ":" + kFailOps[op] + ":" + (count == kAlways ? "A" : std::to_string(count)) +
                   (partly ? ":p" : "");
        case FaultKind::shorten:
            return "short:" + d + (op ? ":write" : ":read");
        case FaultKind::badat:
            return "badat:" + d + ":" + std::to_string(count);
        case FaultKind::query:
            return "query:" + d;
        case FaultKind::nostats:
            return "nostats:" + d;
        case FaultKind::glitch:
            return "glitch:" + std::to_string(count);
        case FaultKind::later:
            return "later:" + d;
        default:
            return "correct:" + d;
        }
    }
    bool stops() const { return kind == FaultKind::cut || kind == FaultKind::crash; }
    // Lasting: fails every write, erase or sync of its device.
    bool lasting() const { return kind == FaultKind::fail && count == kAlways && op != 0 && op != 4; }
};

enum class StepKind { start, write, bad, worn, reboot, hold, provision, repair };

struct Step {
    explicit Step(StepKind what) : kind(what) {}
    StepKind kind;
    const Field *field = nullptr;
    const Field *second = nullptr; // hold: a second commit inside it
    bool force = false;            // provision: --force
    int device = 0;
    uint32_t block = 0;
    bool erase = false, partly = false; // worn: the operation, and whether it leaves its block undefined
    bool bare = false;                  // start: the process cannot open /dev/mem
    std::vector<Fault> faults;

    std::string text() const
    {
        std::string line;
        switch (kind) {
        case StepKind::start:
            line = bare ? "bare 0" : "start 0";
            break;
        case StepKind::reboot:
            line = "reboot";
            break;
        case StepKind::write:
            line = std::string("w 0 ") + field->name;
            break;
        case StepKind::hold:
            line = std::string("hold 0 ") + field->name + (second ? std::string(" ") + second->name : "");
            break;
        case StepKind::provision:
            line = force ? "tool provision --force" : "tool provision";
            break;
        case StepKind::repair:
            line = "tool repair";
            break;
        case StepKind::bad:
            line = std::string("bad ") + (device ? "b " : "p ") + std::to_string(block);
            break;
        case StepKind::worn:
            line = std::string("worn ") + (device ? "b " : "p ") + std::to_string(block) +
                   (erase ? " erase" : " write") + (partly ? " p" : "");
            break;
        }
        for (const Fault &fault : faults)
            line += " !" + fault.text();
        return line;
    }
};

// The input's bytes front to back; zeros once they run out.
class Input {
public:
    Input(const uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    uint8_t take() { return empty() ? 0 : data_[at_++]; }

private:
    const uint8_t *data_;
    std::size_t size_, at_ = 0;
};

// One fault from its two bytes, or nothing where the flow has no such request.
std::optional<Fault> decode_fault(const Flow &flow, uint8_t kind, uint8_t p)
{
    static constexpr unsigned kCounts[] = {1, 2, 8, kAlways};
    Fault fault(static_cast<FaultKind>(kind % 10));
    fault.device = p & 1;
    switch (fault.kind) {
    case FaultKind::cut:
        fault.count = 1 + p % 8;
        fault.keep = (p >> 3) % 5 - 1;
        fault.device = 0;
        break;
    case FaultKind::crash:
        fault.count = 1 + p % 8;
        fault.device = 0;
        break;
    case FaultKind::fail: {
        static constexpr int kNandOps[] = {0, 1, 2, 4}, kEmmcOps[] = {0, 1, 3};
        fault.op = flow.emmc ? kEmmcOps[(p >> 1) % 3] : kNandOps[(p >> 1) % 4];
        fault.count = kCounts[(p >> 3) % 4];
        fault.partly = (fault.op == 1 || fault.op == 2) && (p >> 5 & 1);
        break;
    }
    case FaultKind::shorten:
        fault.op = p >> 1 & 1;
        // the kernel's MTD device never answers a program with a short count
        if (fault.op == 1 && !flow.emmc)
            return std::nullopt;
        break;
    case FaultKind::badat:
        fault.count = 1 + (p >> 1) % 3;
        break;
    case FaultKind::glitch: {
        static constexpr unsigned kGlitchCounts[] = {2, 8, 32};
        fault.count = kGlitchCounts[p % 3];
        break;
    }
    default:
        break;
    }
    const bool nand_only = fault.kind == FaultKind::badat || fault.kind == FaultKind::query ||
                           fault.kind == FaultKind::nostats || fault.kind == FaultKind::correct ||
                           fault.kind == FaultKind::later;
    if (flow.emmc && nand_only)
        return std::nullopt;
    return fault;
}

// A run of the tool from a step's byte (see the input's layout above).
Step tool_step(uint8_t op)
{
    Step step(op & 0x20 ? StepKind::provision : StepKind::repair);
    step.force = (op & 0x10) != 0;
    return step;
}

std::optional<Step> decode_step(const Flow &flow, Input &in)
{
    const uint8_t op = in.take();
    Step step(StepKind::write);
    switch (op % 8) {
    case 0:
        step.kind = op & 0x20 ? StepKind::reboot : StepKind::start;
        step.bare = (op & 0x10) != 0;
        if (op & 0x40)
            step = tool_step(op);
        break;
    case 6:
    case 7: {
        const uint8_t where = in.take();
        step.kind = op % 8 == 6 ? StepKind::bad : StepKind::worn;
        step.device = where & 1;
        step.block = (where >> 1) % 4;
        step.erase = where >> 3 & 1;
        step.partly = where >> 4 & 1;
        if (flow.emmc || (step.kind == StepKind::worn && !flow.worn))
            return std::nullopt;
        break;
    }
    default:
        step.field = &history::kFields[in.take() % std::size(history::kFields)];
        if (op & 0x40)
            step.kind = StepKind::hold;
        if (op & 0x80 && step.kind == StepKind::hold)
            step.second = &history::kFields[in.take() % std::size(history::kFields)];
        break;
    }
    if (op & 8) {
        for (unsigned n = 1 + (in.take() & 1); n > 0; --n) {
            const uint8_t kind = in.take(), p = in.take();
            if (step.kind != StepKind::bad && step.kind != StepKind::worn && step.kind != StepKind::reboot)
                if (const std::optional<Fault> fault = decode_fault(flow, kind, p))
                    step.faults.push_back(*fault);
        }
    }
    return step;
}

// ---------------------------------------------------------------- the devices

struct Devices {
    flashmodel::Flash *flash = nullptr;
    flashmodel::Device *dev[2] = {nullptr, nullptr};
};

// Made anew for each input and freed after it: no static destructor.
Devices gDevices;
flashmodel::Stop gStopped = flashmodel::Stop::none;

void make_file_device(const std::string &path, std::string_view bytes)
{
    fuzzworld::make_device(path, fuzzworld::DeviceKind::file, bytes);
}

void make_devices(const Flow &flow)
{
    flashmodel::unroute_all();
    delete std::exchange(gDevices.flash, new flashmodel::Flash);
    static const char *const kNand[] = {"/dev/mtd0", "/dev/mtd1"};
    static const char *const kEmmc[] = {"/dev/mmcblk0p5", "/dev/mmcblk0p6"};
    if (flow.emmc) {
        make_file_device(vd::kEmmcKeyDevice, std::string_view("vendordata_mmcpart=5\0vd_restore_mmcpart=6\0", 42));
    } else {
        fuzzworld::remove_device(vd::kEmmcKeyDevice);
        fuzzworld::write_proc_mtd("dev:    size   erasesize  name\n"
                                  "mtd0: 00080000 00020000 \"vendordata\"\n"
                                  "mtd1: 00080000 00020000 \"vd_restore\"\n");
    }
    for (int copy = 0; copy < 2; ++copy) {
        const std::string path = flow.emmc ? kEmmc[copy] : kNand[copy];
        const flashmodel::Geometry geometry =
            flow.emmc ? flashmodel::Geometry{flashmodel::Kind::emmc, kEmmcSize, 0, 0}
                      : flashmodel::Geometry{flashmodel::Kind::nand, history::kNandSize, history::kEraseSize,
                                             flow.page_size};
        flashmodel::Device *dev = gDevices.flash->add(path.substr(5), geometry);
        check(dev != nullptr, "the device is made");
        gDevices.dev[copy] = dev;
        if (!flow.emmc) {
            const std::string id = path.substr(5);
            fuzzworld::write_mtd_attribute(id, "size", std::to_string(geometry.size));
            fuzzworld::write_mtd_attribute(id, "erasesize", std::to_string(geometry.erase));
            fuzzworld::write_mtd_attribute(id, "writesize", std::to_string(geometry.page));
        }
        if (flow.bad_first_block)
            dev->bad.insert(0);
        // the factory programmed the copy where a start-up looks
        const Image factory = history::factory_image();
        dev->storage->write(flow.bad_first_block ? history::kEraseSize : 0, factory.data(), factory.size());
        fuzzworld::remove_device(path);
        flashmodel::route(path, *gDevices.flash, *dev);
    }
    flashmodel::on_stop([](flashmodel::Stop stop) {
        if (gStopped == flashmodel::Stop::none)
            gStopped = stop;
        // the process dies here: nothing more of it reaches the flash
        gDevices.flash->command("power off");
    });
}

void command(const std::string &line)
{
    const std::string answer = gDevices.flash->command(line);
    if (answer.rfind("ok", 0) != 0) {
        std::fprintf(stderr, "histories: the flash model refused '%s': %s", line.c_str(), answer.c_str());
        std::abort();
    }
}

// The reserved memory: a file of the world in which an address is an offset.
void write_chunk(const Image &bytes)
{
    const int fd = open(vd::kKernelMem, O_RDWR | O_CLOEXEC);
    check(fd >= 0 && pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(kChunkAddress)) ==
                         static_cast<ssize_t>(bytes.size()),
          "the world's /dev/mem takes the chunk");
    close(fd);
}

Image read_chunk()
{
    Image bytes(VD_IMAGE_SIZE);
    const int fd = open(vd::kKernelMem, O_RDONLY | O_CLOEXEC);
    check(fd >= 0 && pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(kChunkAddress)) ==
                         static_cast<ssize_t>(bytes.size()),
          "the world's /dev/mem gives the chunk");
    close(fd);
    return bytes;
}

// What memory holds once the power came back: anything but the record.
Image scrambled_memory()
{
    Image bytes(VD_IMAGE_SIZE);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 29 + 11);
    return bytes;
}

// ---------------------------------------------------------------- the run

struct Worn {
    int device;
    uint32_t block;
    bool erase, partly;
};

// What the store meets as a start-up or a commit begins: each copy as it is
// stored (verified, mismatched, unchecked, no marker; no block left) and
// whether ECC can read it, which verified copy has the higher sequence,
// which drivers keep no ECC statistics in the step and whether a cut or a
// crash is armed. libFuzzer keeps an input that brings the store to a
// situation no input did before, so that a history whose fault needs an
// unusual pair of copies (a torn commit read without statistics, then cut in
// its repair) is reached step by step rather than by all its faults at once.
constexpr std::size_t kSituations = 2 * 9 * 9 * 3 * 4 * 2;
__attribute__((used, section("__libfuzzer_extra_counters"))) uint8_t gSituations[kSituations];

// What the judge needs to know of a step's faults.
history::StepKinds kinds_of(const std::vector<Fault> &faults)
{
    history::StepKinds kinds;
    kinds.any = !faults.empty();
    bool lasting[2] = {false, false};
    for (const Fault &f : faults) {
        lasting[f.device] = lasting[f.device] || f.lasting();
        if (f.kind == FaultKind::glitch) // for its length, every program of both
            lasting[0] = lasting[1] = true;
        kinds.bad_at = kinds.bad_at || f.kind == FaultKind::badat;
        kinds.reads_fail[f.device] = kinds.reads_fail[f.device] || f.kind == FaultKind::query ||
                                     (f.kind == FaultKind::fail && f.op == 0);
        kinds.no_stats[f.device] = kinds.no_stats[f.device] || f.kind == FaultKind::nostats;
    }
    kinds.lasting_on_both = lasting[0] && lasting[1];
    kinds.device_wide = std::any_of(faults.begin(), faults.end(), [](const Fault &f) {
        return f.kind == FaultKind::glitch;
    }) && std::all_of(faults.begin(), faults.end(), [](const Fault &f) { return f.stops() || f.kind == FaultKind::glitch; });
    return kinds;
}

class Runner : public history::Scene {
public:
    explicit Runner(const Flow &flow) : flow_(flow), judge_(flow, *this)
    {
        make_devices(flow);
        fuzzworld::write_cmdline(flow.chunk ? kChunkCmdline : "console=ttyS0 quiet\n");
        if (flow.chunk)
            write_chunk(Image(VD_IMAGE_SIZE, 0));
    }

    void run(Input &in)
    {
        // a client committed over the factory's copies first and ended: both
        // carry a trailer, as on a device in service (the history test's
        // first commit, so that the steps printed replay there too)
        execute(Step(StepKind::start));
        Step first(StepKind::write);
        first.field = history::field_named("raw3");
        execute(first);
        end_process();
        steps_.clear();
        judge_.in_service();
        trace("(the first commit)");
        while (!in.empty() && steps_.size() < kMostSteps && !judge_.model().saturated() && !judge_.beyond_limit())
            if (const std::optional<Step> step = decode_step(flow_, in))
                execute(*step);
        qk_vendor_data_release();
    }

private:
    void execute(const Step &step)
    {
        if ((step.kind == StepKind::write || step.kind == StepKind::hold) && !live_)
            execute(Step(StepKind::start));
        steps_.push_back(step.text());
        trace(step.text());
        switch (step.kind) {
        case StepKind::start:
            return start_up(step.faults, step.bare);
        case StepKind::reboot:
            return warm_reboot();
        case StepKind::write:
            return write(*step.field, step.faults);
        case StepKind::bad:
            return grow_bad_block(step.device, step.block);
        case StepKind::worn:
            worn_.push_back({step.device, step.block, step.erase, step.partly});
            judge_.block_worn();
            return wear_out(worn_.back());
        case StepKind::hold:
            return hold(step);
        case StepKind::provision:
        case StepKind::repair:
            return run_tool(step);
        }
    }

    // The store lock taken with the step's faults armed (its look at flash
    // may find no copy), the step's commits inside the hold, then let go.
    void hold(const Step &step)
    {
        judge_.hold_begins();
        arm(step.faults);
        int fd = -1;
        trace("  hold rc " + std::to_string(vendor_data_get_lock(&fd)));
        for (const Field *field : {step.field, step.second}) {
            const std::optional<Patch> patch = field ? judge_.value_for(*field) : std::nullopt;
            if (!patch || gStopped != flashmodel::Stop::none)
                continue;
            const int rc = history::store_write(field->kind, field->pos, field->len, patch->bytes);
            const bool stopped = gStopped != flashmodel::Stop::none;
            judge_.write(id_, *patch, stopped ? std::nullopt : std::optional<int>(rc), kinds_of(step.faults));
            trace("  rc " + std::to_string(rc) + " (" + field->name + "=" + history::hex(patch->bytes) + ")");
        }
        vendor_data_release_lock(&fd);
        if (settle(step.faults))
            trace("  killed in its hold");
    }

    // The tool's provision or repair, a fresh process, as its main runs them.
    void run_tool(const Step &step)
    {
#if HISTORY_TOOL
        const bool provision = step.kind == StepKind::provision;
        const std::optional<Image> image = provision ? judge_.provision_image() : std::nullopt;
        if (provision && !image)
            return trace("  (the field ran out of new values)");
        if (provision)
            make_file_device(kProvisionImage,
                             std::string_view(reinterpret_cast<const char *>(image->data()), image->size()));
        fresh_process();
        judge_.tool_starting(id_);
        arm(step.faults);
        vdtool::Context context;
        context.quiet = true;
        int exit = 0;
        {
            std::string lines;
            const vdtool::StoreOutputAside aside(lines);
            exit = provision ? vdtool::run_provision(context, kProvisionImage, "", step.force)
                             : vdtool::run_repair(context);
        }
        // the tool's result is judged from the copies it left, before a page decays
        const bool stopped = settle(step.faults, false);
        trace("  exit " + (stopped ? std::string("(killed)") : std::to_string(exit)));
        const history::ToolResult result = history::tool_result(stopped ? std::nullopt : std::optional<int>(exit));
        if (provision)
            judge_.provisioned(id_, *image, step.force, result);
        else
            judge_.repaired(result);
        decay_last_programs();
        end_process();
#else
        trace("  (no tool in this build)");
        (void)step;
#endif
    }

    // ---- a process
    // What a fresh process of the library finds: no image, no partitions,
    // no sequence, no base image.
    void fresh_process()
    {
        end_process();
        qk_vendor_data_release();
        gVDInfo = {};
        std::memset(vd::gBaseImage, 0, sizeof vd::gBaseImage);
        std::memset(vd::gPrivateImage, 0, sizeof vd::gPrivateImage);
        ++id_;
        live_ = true;
    }

    void end_process()
    {
        if (live_)
            judge_.ended(id_);
        live_ = false;
    }

    void start_up(const std::vector<Fault> &faults, bool bare)
    {
        fresh_process();
        judge_.starting(id_, bare);
        note_situation(true, faults);
        arm(faults);
        const unsigned char *image = bare ? start_without_mem() : qk_vendor_data_init();
        if (settle(faults)) {
            trace("  killed in its start-up");
            return;
        }
        judge_.start_up(id_, image ? std::optional<Image>(Image(image, image + VD_IMAGE_SIZE)) : std::nullopt,
                        kinds_of(faults));
        if (image == nullptr)
            end_process();
    }

    // A start-up of a process that cannot open /dev/mem (a service user
    // without raw access to memory): a directory stands in its place meanwhile.
    const unsigned char *start_without_mem()
    {
        static constexpr char kAside[] = "/dev/.mem.bare";
        check(rename(vd::kKernelMem, kAside) == 0 && mkdir(vd::kKernelMem, 0) == 0, "/dev/mem is put aside");
        const unsigned char *image = qk_vendor_data_init();
        check(rmdir(vd::kKernelMem) == 0 && rename(kAside, vd::kKernelMem) == 0, "/dev/mem comes back");
        return image;
    }

    // A warm reboot: the process ends with the boot.
    void warm_reboot()
    {
        end_process();
        judge_.warm_reboot();
    }

    void write(const Field &field, const std::vector<Fault> &faults)
    {
        const std::optional<Patch> patch = judge_.value_for(field);
        if (!patch)
            return trace("  (the field ran out of new values)");
        note_situation(false, faults);
        arm(faults);
        const int rc = history::store_write(field.kind, field.pos, field.len, patch->bytes);
        // a process stopped in its commit returned nothing to its caller
        const bool stopped = gStopped != flashmodel::Stop::none;
        judge_.write(id_, *patch, stopped ? std::nullopt : std::optional<int>(rc), kinds_of(faults));
        if (settle(faults))
            return trace("  killed in its commit");
        trace("  rc " + std::to_string(rc) + " (" + field.name + "=" + history::hex(patch->bytes) + ")");
    }

    // ---- the flash
    const char *id(int device) const { return gDevices.dev[device]->id.c_str(); }

    void arm(const std::vector<Fault> &faults)
    {
        judge_.step_begins(kinds_of(faults));
        gStopped = flashmodel::Stop::none;
        for (const Fault &f : faults) {
            const std::string on = std::string(" ") + id(f.device) + " ";
            switch (f.kind) {
            case FaultKind::cut:
                command("cut " + std::to_string(f.count) + " " + std::to_string(f.keep));
                break;
            case FaultKind::crash:
                command("crash " + std::to_string(f.count));
                break;
            case FaultKind::fail:
                command("fail" + on + kModelFailOps[f.op] + " " +
                        (f.count == kAlways ? "always" : std::to_string(f.count)) + " 5" + (f.partly ? " partly" : ""));
                break;
            case FaultKind::shorten:
                command("short" + on + (f.op ? "write 256" : "read 1024"));
                break;
            case FaultKind::badat:
                command("bad-at" + on + std::to_string(f.count));
                break;
            case FaultKind::query:
                command("query" + on + "95");
                break;
            case FaultKind::nostats:
                command("nostats" + on + "25");
                break;
            case FaultKind::correct:
                command("correct" + on + "1");
                break;
            case FaultKind::glitch:
                for (int device = 0; device < 2; ++device)
                    command(std::string("fail ") + id(device) + " write " + std::to_string(f.count) + " 5");
                break;
            case FaultKind::later:
                decaying_.push_back({f.device, gDevices.flash->log().size()});
                break;
            }
        }
    }

    // After a step: its faults disarmed, the worn blocks armed again and the
    // power back. True when the process died in the step (a cut or a crash);
    // a cut took the chunk's memory with it. A page of later:D decays here
    // unless the caller judges the copies first and lets it decay after.
    bool settle(const std::vector<Fault> &faults, bool decay = true)
    {
        const flashmodel::Stop stopped = std::exchange(gStopped, flashmodel::Stop::none);
        command("cancel-cut");
        command("power on");
        for (int device = 0; device < 2; ++device) {
            command(std::string("clear ") + id(device));
            command(std::string("query ") + id(device) + " 0");
            if (!flow_.emmc)
                command(std::string("nostats ") + id(device) + " 0");
        }
        for (const Worn &w : worn_)
            wear_out(w);
        if (decay)
            decay_last_programs();
        judge_.faults_settled(kinds_of(faults));
        if (stopped == flashmodel::Stop::none)
            return false;
        end_process();
        if (stopped == flashmodel::Stop::cut) {
            trace("  the power failed: the process is gone, the chunk's memory too");
            judge_.power_lost();
            if (flow_.chunk)
                write_chunk(scrambled_memory());
        }
        return true;
    }

    void wear_out(const Worn &w)
    {
        command(std::string("worn ") + id(w.device) + " " + std::to_string(w.block) + (w.erase ? " erase" : " write") +
                (w.partly ? " partly" : ""));
    }

    // A block that goes bad while it holds a copy takes that copy away from
    // every reader (the other may be blank after a write that returned 0).
    void grow_bad_block(int device, uint32_t block)
    {
        judge_.block_grew_bad(block == first_good(device));
        gDevices.dev[device]->bad.insert(block);
    }

    uint32_t first_good(int device) const
    {
        const flashmodel::Device &dev = *gDevices.dev[device];
        uint32_t block = 0;
        while (block < dev.blocks() && dev.bad.count(block))
            ++block;
        return block;
    }

    bool worn(int device, uint32_t block) const
    {
        return std::any_of(worn_.begin(), worn_.end(),
                           [&](const Worn &w) { return w.device == device && w.block == block; });
    }

    std::size_t bad_blocks() const override { return gDevices.dev[0]->bad.size() + gDevices.dev[1]->bad.size(); }
    Image chunk() const override { return read_chunk(); }
    void set_chunk(const Image &image) override { write_chunk(image); }

    bool usable(int device) const override
    {
        const flashmodel::Device &dev = *gDevices.dev[device];
        for (uint32_t block = 0; block < dev.blocks(); ++block)
            if (!dev.bad.count(block) && !worn(device, block))
                return true;
        return !dev.nand();
    }

    std::optional<history::Served> stored_copy(int device) const override
    {
        const flashmodel::Device &dev = *gDevices.dev[device];
        const uint64_t offset = copy_place(device);
        if (offset >= dev.geometry.size)
            return std::nullopt;
        history::Served copy(vd::trailer::kCopySize);
        if (!dev.storage->read(offset, copy.data(), copy.size()))
            return std::nullopt;
        return copy;
    }

    // The offset of the copy where a start-up looks (past the end where no
    // block is left).
    uint64_t copy_place(int device) const
    {
        const flashmodel::Device &dev = *gDevices.dev[device];
        return dev.nand() ? uint64_t{first_good(device)} * dev.geometry.erase : 0;
    }

    // A copy as stored, 0 where no block is left, and whether ECC reads it.
    unsigned copy_state(int device) const
    {
        const std::optional<history::Served> stored = stored_copy(device);
        if (!stored)
            return 0;
        const auto verdict = static_cast<unsigned>(vd::trailer::assess(stored->data()).verdict);
        return 1 + verdict * 2 + (served_copy(device) ? 1 : 0);
    }

    void note_situation(bool start, const std::vector<Fault> &faults) const
    {
        const history::StepKinds kinds = kinds_of(faults);
        const auto sequence = [&](int device) {
            const std::optional<history::Served> stored = stored_copy(device);
            return stored ? vd::trailer::assess(stored->data()).sequence : 0;
        };
        const uint64_t primary = sequence(0), backup = sequence(1);
        const unsigned higher = primary > backup ? 0 : primary == backup ? 1 : 2;
        const bool stops = std::any_of(faults.begin(), faults.end(), [](const Fault &f) { return f.stops(); });
        std::size_t at = start;
        at = at * 9 + copy_state(0);
        at = at * 9 + copy_state(1);
        at = at * 3 + higher;
        at = at * 4 + kinds.no_stats[0] * 2u + kinds.no_stats[1];
        at = at * 2 + stops;
        ++gSituations[at];
    }

    // later:D: the last program of D in the step, where it wrote the copy a
    // start-up reads, read back right; its page decays now.
    void decay_last_programs()
    {
        const std::vector<flashmodel::Record> &log = gDevices.flash->log();
        for (const auto &[device, from] : std::exchange(decaying_, {})) {
            const flashmodel::Device &dev = *gDevices.dev[device];
            const auto end = log.rend() - static_cast<std::ptrdiff_t>(from);
            const auto last = std::find_if(log.rbegin(), end, [&](const flashmodel::Record &r) {
                return r.device == dev.id && r.op == flashmodel::Op::write && r.error == 0 && !r.cut && !r.crash &&
                       r.done == r.length;
            });
            const uint64_t place = copy_place(device);
            uint8_t byte = 0;
            if (last == end || last->offset != place || !dev.storage->read(place + history::kDecayedByte, &byte, 1)) {
                trace("  (no copy programmed where a start-up reads it: nothing decays)");
                continue;
            }
            byte ^= history::kDecayedBits;
            dev.storage->write(place + history::kDecayedByte, &byte, 1);
            judge_.copy_decayed(device);
        }
    }

    std::optional<history::Served> served_copy(int device) const override
    {
        const flashmodel::Device &dev = *gDevices.dev[device];
        const uint64_t offset = copy_place(device);
        if (dev.nand() && offset >= dev.geometry.size)
            return std::nullopt;
        fuzzworld::Bytes copy(vd::trailer::kCopySize);
        if (!dev.storage->read(offset, copy.data(), copy.size()))
            return std::nullopt;
        if (dev.nand()) {
            const auto first = dev.ecc_pages.lower_bound(offset / dev.geometry.page);
            if (first != dev.ecc_pages.end() && *first <= (offset + copy.size() - 1) / dev.geometry.page)
                return std::nullopt;
        }
        return copy;
    }

    void trace(const std::string &line) override { trace_ += line + "\n"; }

    // The history so far, what each step did and the requests that change the flash, then
    // the property that broke: libFuzzer keeps the input.
    [[noreturn]] void fail(const std::string &why) override
    {
        std::string steps;
        for (const std::string &step : steps_)
            steps += (steps.empty() ? "" : "; ") + step;
        std::fprintf(stderr, "histories: flow %s, steps: %s\n%sflash operations:\n", flow_.name, steps.c_str(),
                     trace_.c_str());
        for (const flashmodel::Record &r : gDevices.flash->log())
            if (r.op == flashmodel::Op::erase || r.op == flashmodel::Op::write || r.op == flashmodel::Op::mark_bad ||
                r.op == flashmodel::Op::sync || r.cut || r.crash)
                std::fprintf(stderr, "  %s %s %llu+%llu%s%s%s\n", r.device.c_str(), flashmodel::op_name(r.op),
                             static_cast<unsigned long long>(r.offset), static_cast<unsigned long long>(r.length),
                             r.error ? (" errno " + std::to_string(r.error)).c_str() : "", r.cut ? " CUT" : "",
                             r.crash ? " CRASH" : "");
        check(false, ("step " + std::to_string(steps_.size()) + " (" + steps_.back() + "): " + why).c_str());
        std::abort();
    }

    Flow flow_;
    history::Judge judge_;
    std::vector<Worn> worn_;
    // later:D of the step: the device, and where the step's requests begin in the log
    std::vector<std::pair<int, std::size_t>> decaying_;
    int id_ = 0;        // the live process's number for the model
    bool live_ = false; // a process is running with the store started
    std::vector<std::string> steps_;
    std::string trace_;
};

} // namespace

// ---------------------------------------------------------------- mutations

// A history's cause and the fault that shows it lie steps apart, each step
// several bytes: libFuzzer's byte mutations mostly break the step they land
// in and shift every one after it. This mutator works on whole steps and
// single faults (insert, drop, copy or swap a step; add, drop or change one
// fault; another flow), and leaves one mutation in four to libFuzzer's own,
// which keep the comparisons it traces.
namespace {

// A step's bytes, in the layout decode_step reads: the step byte, the field
// or block byte (all but start-ups), a hold's second field (bits 6 and 7),
// then with bit 3 a count byte and the faults' byte pairs.
struct RawStep {
    uint8_t op = 0;
    std::vector<uint8_t> body;
    std::vector<std::pair<uint8_t, uint8_t>> faults;
};
constexpr std::size_t kMostFaults = 2;

RawStep take_raw_step(Input &in)
{
    RawStep step;
    step.op = in.take();
    if (step.op % 8 != 0)
        step.body.push_back(in.take());
    if (step.op % 8 < 6 && step.op % 8 != 0 && (step.op & 0xc0) == 0xc0)
        step.body.push_back(in.take());
    if (step.op & 8)
        for (unsigned n = 1 + (in.take() & 1); n > 0; --n) {
            const uint8_t kind = in.take();
            step.faults.emplace_back(kind, in.take());
        }
    return step;
}

struct RawHistory {
    uint8_t flow = 0;
    std::vector<RawStep> steps;
};

RawHistory parse_raw(const uint8_t *data, std::size_t size)
{
    Input in(data, size);
    RawHistory history;
    history.flow = in.take();
    while (!in.empty())
        history.steps.push_back(take_raw_step(in));
    return history;
}

std::vector<uint8_t> encode_raw(const RawHistory &history)
{
    std::vector<uint8_t> bytes{history.flow};
    for (const RawStep &step : history.steps) {
        bytes.push_back(static_cast<uint8_t>(step.faults.empty() ? step.op & ~8u : step.op | 8u));
        bytes.insert(bytes.end(), step.body.begin(), step.body.end());
        if (step.faults.empty())
            continue;
        bytes.push_back(static_cast<uint8_t>(step.faults.size() - 1));
        for (const auto &[kind, p] : step.faults) {
            bytes.push_back(kind);
            bytes.push_back(p);
        }
    }
    return bytes;
}

class MutationRandom {
public:
    explicit MutationRandom(unsigned seed) : engine_(seed) {}
    std::size_t below(std::size_t n) { return n == 0 ? 0 : engine_() % n; }
    uint8_t byte() { return static_cast<uint8_t>(engine_()); }

private:
    std::minstd_rand engine_;
};

// A new fault, or half the time one the history has already on another
// step: a fault that showed something once often shows more elsewhere (a
// cut in a commit, then one in the start-up that repairs it).
std::pair<uint8_t, uint8_t> random_fault(const RawHistory &history, MutationRandom &random)
{
    std::vector<std::pair<uint8_t, uint8_t>> known;
    for (const RawStep &step : history.steps)
        known.insert(known.end(), step.faults.begin(), step.faults.end());
    if (!known.empty() && random.below(2))
        return known[random.below(known.size())];
    return {random.byte(), random.byte()};
}

RawStep random_step(const RawHistory &history, MutationRandom &random)
{
    RawStep step;
    step.op = random.byte();
    if (step.op % 8 != 0)
        step.body.push_back(random.byte());
    for (std::size_t n = random.below(kMostFaults + 1); n > 0; --n)
        step.faults.push_back(random_fault(history, random));
    return step;
}

// One mutation of whole steps or single faults; false when it found nothing
// to change.
bool mutate_steps(RawHistory &history, MutationRandom &random)
{
    std::vector<RawStep> &steps = history.steps;
    const std::size_t at = random.below(steps.size());
    switch (random.below(9)) {
    case 0:
        steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(random.below(steps.size() + 1)),
                     random_step(history, random));
        return true;
    case 1:
        if (steps.empty())
            return false;
        steps.erase(steps.begin() + static_cast<std::ptrdiff_t>(at));
        return true;
    case 2:
        if (steps.empty())
            return false;
        steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(random.below(steps.size() + 1)), RawStep(steps[at]));
        return true;
    case 3:
        if (steps.size() < 2 || at + 1 == steps.size())
            return false;
        std::swap(steps[at], steps[at + 1]);
        return true;
    case 4:
        if (steps.empty() || steps[at].faults.size() >= kMostFaults)
            return false;
        steps[at].faults.push_back(random_fault(history, random));
        return true;
    case 5:
        if (steps.empty() || steps[at].faults.empty())
            return false;
        steps[at].faults.erase(steps[at].faults.begin() +
                               static_cast<std::ptrdiff_t>(random.below(steps[at].faults.size())));
        return true;
    case 6: {
        if (steps.empty() || steps[at].faults.empty())
            return false;
        auto &[kind, p] = steps[at].faults[random.below(steps[at].faults.size())];
        (random.below(2) ? kind : p) = random.byte();
        return true;
    }
    case 7:
        if (steps.empty())
            return false;
        // another step of its kind's byte, or another field or block
        if (steps[at].body.empty() || random.below(2))
            steps[at].op = random.byte();
        else
            steps[at].body[0] = random.byte();
        if (steps[at].op % 8 != 0 && steps[at].body.empty())
            steps[at].body.push_back(random.byte());
        if (steps[at].op % 8 == 0)
            steps[at].body.clear();
        return true;
    default:
        history.flow = random.byte();
        return true;
    }
}

} // namespace

// libFuzzer's own mutations (absent where the target runs without it)
extern "C" __attribute__((weak)) std::size_t LLVMFuzzerMutate(uint8_t *data, std::size_t size, std::size_t max_size);

extern "C" std::size_t LLVMFuzzerCustomMutator(uint8_t *data, std::size_t size, std::size_t max_size, unsigned seed)
{
    MutationRandom random(seed);
    if (LLVMFuzzerMutate != nullptr && random.below(4) == 0)
        return LLVMFuzzerMutate(data, size, max_size);
    RawHistory history = parse_raw(data, size);
    for (std::size_t n = 1 + random.below(2); n > 0;)
        if (mutate_steps(history, random))
            --n;
    std::vector<uint8_t> bytes = encode_raw(history);
    bytes.resize(std::min(bytes.size(), max_size));
    std::copy(bytes.begin(), bytes.end(), data);
    return bytes.size();
}

// The steps of one history up to a point, then those of the other after one.
extern "C" std::size_t LLVMFuzzerCustomCrossOver(const uint8_t *data1, std::size_t size1, const uint8_t *data2,
                                                 std::size_t size2, uint8_t *out, std::size_t max_out_size,
                                                 unsigned seed)
{
    MutationRandom random(seed);
    RawHistory first = parse_raw(data1, size1);
    const RawHistory second = parse_raw(data2, size2);
    first.steps.resize(random.below(first.steps.size() + 1));
    const std::size_t from = random.below(second.steps.size() + 1);
    first.steps.insert(first.steps.end(), second.steps.begin() + static_cast<std::ptrdiff_t>(from), second.steps.end());
    std::vector<uint8_t> bytes = encode_raw(first);
    bytes.resize(std::min(bytes.size(), max_out_size));
    std::copy(bytes.begin(), bytes.end(), out);
    return bytes.size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    Input in(data, size);
    const std::vector<Flow> &flows = history::flows();
    {
        Runner runner(flows[in.take() % flows.size()]);
        runner.run(in);
    }
    // an input that keeps memory it allocated makes libFuzzer run it once
    // more under the leak checker: the devices go with their input
    flashmodel::unroute_all();
    delete std::exchange(gDevices.flash, nullptr);
    gDevices.dev[0] = gDevices.dev[1] = nullptr;
    return 0;
}
