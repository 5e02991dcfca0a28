// Capture of the system log lines a test program writes: the support
// library's main installs a logger in Android's logging library and lowers the
// minimum priority so that debug lines are kept too.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vdtest {

// The priorities the store uses (android_LogPriority values).
inline constexpr int kDebug = 3;
inline constexpr int kInfo = 4;
inline constexpr int kWarn = 5;
inline constexpr int kError = 6;
inline constexpr int kAnyPriority = -1;
inline constexpr const char kTag[] = "VENDORDATA";

struct LogLine {
    int priority;
    std::string tag;
    std::string message; // the formatted line
};

// The lines this process logged since it started or since clear_log(), in order.
std::vector<LogLine> log_lines();
void clear_log();

// Lines with this priority (kAnyPriority: any) and tag whose message contains
// `text`. Match on the message text, never on the file/function/line values.
std::size_t count_log(int priority, std::string_view text, std::string_view tag = kTag);
std::optional<LogLine> find_log(int priority, std::string_view text, std::string_view tag = kTag);
// The same over lines collected elsewhere (e.g. a child's, see process.h).
std::size_t count_log(const std::vector<LogLine> &lines, int priority, std::string_view text,
                      std::string_view tag = kTag);
std::optional<LogLine> find_log(const std::vector<LogLine> &lines, int priority, std::string_view text,
                                std::string_view tag = kTag);
// One line per record, "P/TAG: message", for failure messages.
std::string format_log(const std::vector<LogLine> &lines);

// Installs the capturing logger (the support main does this; a program with
// its own main may call it).
void install_log_capture();

} // namespace vdtest
