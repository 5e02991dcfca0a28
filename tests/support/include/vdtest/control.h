// The flash daemon's control channel: a file in its mount that takes one
// command line per write and answers it on the next read of the same open
// file. The vdflashctl tool speaks the same lines by hand.
#pragma once

#include <string>
#include <string_view>

namespace vdtest {

inline constexpr const char kFlashMount[] = "/proc/vdworld/flash";
inline constexpr const char kFlashControl[] = "/proc/vdworld/flash/control";
inline constexpr const char kFlashStore[] = "/proc/vdworld/store";

// Sends one command (e.g. "fail mtd0 read 1 5") and returns the reply's
// payload. false with the daemon's message in `reply` when it refused.
bool try_flash_command(std::string_view command, std::string &reply);
// The same, aborting the program when the command fails.
std::string flash_command(std::string_view command);

// Measures the daemon's round trip for a request it charges nothing for, the
// median of `requests` made one after another, and sets the timing model's
// transport to it, in whole microseconds rounded down (so that no charge is
// cut by more than the round trip). The request is a bad-block query on
// `nand_device` (a path in /dev), or without one an MTD request on the
// control file, which the daemon refuses at once (a little quicker than a
// device's). Returns the median in nanoseconds.
long calibrate_transport(const char *nand_device = nullptr, int requests = 1001);

} // namespace vdtest
