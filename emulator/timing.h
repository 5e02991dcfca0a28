// The flash timing model: how long the device is busy with each operation it
// serves. Off by default (tests run at full speed); the benchmarks switch it
// on through the control command "timing on" so that a commit costs what the
// flash would charge for it. The defaults are those of an SLC NAND data
// sheet (page read 25 us, page program 250 us, block erase 2 ms); an eMMC
// partition is charged per read request (its command, the card's access and
// the transfer of up to 64 KiB: 100 us), per write request and per sync. Every request also
// travels to the daemon and back (a FUSE round trip, which a driver called
// in the caller's own system call does not make): "transport", measured by
// the caller (vdflashctl timing calibrate), is taken off each charge, so a
// charged request costs its latency as its caller sees it. A request charged
// nothing (a bad-block query, ECC statistics) costs the round trip all the
// same, which its caller's next charged request makes up for: a run of
// requests then costs what the model charges for it, as on a device where
// such a query costs next to nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vdflash {

// One request of `caller` (a thread id) that reached the flash. It starts
// its clock when it arrives and, once charged, answers no earlier than the
// charge less the transports owed allows, so the emulator's own work
// overlaps the modelled latency instead of adding to it.
class Busy {
public:
    explicit Busy(int caller);
    Busy(const Busy &) = delete;
    Busy &operator=(const Busy &) = delete;
    ~Busy();

    void nand_read(uint64_t pages);
    void nand_program(uint64_t pages);
    void nand_erase(uint64_t blocks);
    void emmc_read();
    void emmc_write();
    void emmc_sync();

private:
    int caller_;
    int64_t start_ns_ = 0;
    uint64_t charged_us_ = 0;
};

// The "timing" control command: "timing" reports the model, "timing on" and
// "timing off" switch it, "timing set KEY=US ..." changes latencies (keys:
// read, program, erase, emmc-read, emmc-write, emmc-sync, transport). Returns the reply.
std::string timing_command(const std::vector<std::string> &words);

} // namespace vdflash
