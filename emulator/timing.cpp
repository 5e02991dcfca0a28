// The flash timing model behind vdflash::Busy and the "timing" command.
#include "timing.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include <sys/prctl.h>

namespace vdflash {
namespace {

struct Latencies {
    uint64_t read = 25, program = 250, erase = 2000;
    uint64_t emmc_read = 100, emmc_write = 200, emmc_sync = 1000;
    // the emulator's own round trip for one request, outside the charge
    uint64_t transport = 0;
};

struct Model {
    bool on = false;
    Latencies us;
    // per caller: the transports of the requests charged nothing since its
    // last charged one, which that one's wait makes up for
    std::unordered_map<int, uint64_t> owed_us;
};

Model gModel;

constexpr int64_t kNsPerUs = 1000;
constexpr int64_t kNsPerSecond = 1000000000;
// A sleep ends late by the scheduler's wake-up latency: the last stretch is
// spun so that a short latency (a 25 us page read) is still kept to the microsecond.
constexpr int64_t kSpinNs = 60 * kNsPerUs;

int64_t now_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * kNsPerSecond + t.tv_nsec;
}

void wait_until(int64_t deadline_ns)
{
    const int64_t wake_ns = deadline_ns - kSpinNs;
    if (now_ns() < wake_ns) {
        const timespec wake{static_cast<time_t>(wake_ns / kNsPerSecond), static_cast<long>(wake_ns % kNsPerSecond)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
        }
    }
    while (now_ns() < deadline_ns) {
    }
}

// The latencies' names in the "timing" command, in the order it reports them.
struct LatencyName {
    const char *name;
    uint64_t Latencies::*member;
};
constexpr LatencyName kLatencyNames[] = {
    {"read", &Latencies::read},           {"program", &Latencies::program},
    {"erase", &Latencies::erase},         {"emmc-read", &Latencies::emmc_read},
    {"emmc-write", &Latencies::emmc_write}, {"emmc-sync", &Latencies::emmc_sync},
    {"transport", &Latencies::transport},
};

std::string describe()
{
    std::string text = gModel.on ? "on\n" : "off\n";
    for (const LatencyName &latency : kLatencyNames)
        text += std::string(latency.name) + " " + std::to_string(gModel.us.*latency.member) + "\n";
    return text;
}

uint64_t *latency_named(const std::string &key)
{
    for (const LatencyName &latency : kLatencyNames)
        if (key == latency.name)
            return &(gModel.us.*latency.member);
    return nullptr;
}

// KEY=US; false when the key is unknown or the number malformed.
bool set_latency(const std::string &item)
{
    const std::size_t eq = item.find('=');
    if (eq == std::string::npos)
        return false;
    uint64_t *latency = latency_named(item.substr(0, eq));
    const std::string digits = item.substr(eq + 1);
    char *end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(digits.c_str(), &end, 10);
    if (latency == nullptr || digits.empty() || digits[0] == '-' || errno != 0 || *end != '\0')
        return false;
    *latency = value;
    return true;
}

} // namespace

Busy::Busy(int caller) : caller_(caller)
{
    if (gModel.on)
        start_ns_ = now_ns();
}

// The request reached the daemon through the transport and its answer goes
// back the same way: the wait ends that much earlier, so that the caller
// sees the charge end to end, as it would on the device. A request charged
// nothing still took its round trip: the caller's next charged request
// makes up for it, so that a run of requests costs the caller what the
// model charges for them.
Busy::~Busy()
{
    if (!gModel.on)
        return;
    uint64_t &owed = gModel.owed_us[caller_];
    owed += gModel.us.transport;
    const uint64_t credit = std::min(owed, charged_us_);
    owed -= credit;
    // a caller that owes nothing keeps no entry (with transport 0, none does)
    if (owed == 0)
        gModel.owed_us.erase(caller_);
    if (charged_us_ != 0)
        wait_until(start_ns_ + static_cast<int64_t>(charged_us_ - credit) * kNsPerUs);
}

void Busy::nand_read(uint64_t pages) { charged_us_ += pages * gModel.us.read; }
void Busy::nand_program(uint64_t pages) { charged_us_ += pages * gModel.us.program; }
void Busy::nand_erase(uint64_t blocks) { charged_us_ += blocks * gModel.us.erase; }
void Busy::emmc_read() { charged_us_ += gModel.us.emmc_read; }
void Busy::emmc_write() { charged_us_ += gModel.us.emmc_write; }
void Busy::emmc_sync() { charged_us_ += gModel.us.emmc_sync; }

std::string timing_command(const std::vector<std::string> &words)
{
    if (words.size() == 2 && (words[1] == "on" || words[1] == "off")) {
        gModel.on = words[1] == "on";
        gModel.owed_us.clear();
        // the default timer slack (50 us) would be longer than a page read
        if (gModel.on)
            prctl(PR_SET_TIMERSLACK, 1UL);
        return "ok\n";
    }
    if (words.size() >= 3 && words[1] == "set") {
        const Latencies kept = gModel.us;
        for (std::size_t i = 2; i < words.size(); ++i) {
            if (!set_latency(words[i])) {
                gModel.us = kept;
                return "error bad latency " + words[i] + "\n";
            }
        }
        gModel.owed_us.clear();
        return "ok\n";
    }
    if (words.size() == 1)
        return "ok\n" + describe();
    return "error bad arguments for timing\n";
}

} // namespace vdflash
