// The capturing logger: every line this process logs through Android's
// logging library is kept with its priority and tag, and, in a child started
// by the process helpers, also streamed to the parent as it is written.
#include "vdtest/log.h"
#include "vdtest/setup.h"

#if VDTEST_HAVE_LIBLOG
#include <android/log.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace vdtest {
namespace {

std::mutex gMutex;
std::vector<LogLine> gLines;
int gStreamFd = -1;

#if VDTEST_HAVE_LIBLOG
bool gEcho = false;

void capture(const __android_logger_data *data, const char *message)
{
    LogLine line{data->priority, data->tag ? data->tag : "", message ? message : ""};
    std::lock_guard lock(gMutex);
    if (gEcho)
        std::fprintf(stderr, "%d/%s: %s\n", line.priority, line.tag.c_str(), line.message.c_str());
    if (gStreamFd >= 0) {
        // one write per record, so a child killed midway leaves whole records
        const std::string record = std::to_string(line.priority) + ' ' + std::to_string(line.tag.size()) + ' ' +
                                   std::to_string(line.message.size()) + '\n' + line.tag + line.message;
        (void)!write(gStreamFd, record.data(), record.size());
    }
    gLines.push_back(std::move(line));
}
#endif

bool matches(const LogLine &line, int priority, std::string_view text, std::string_view tag)
{
    return (priority == kAnyPriority || line.priority == priority) && line.tag == tag &&
           line.message.find(text) != std::string::npos;
}

} // namespace

// without the logging library nothing is captured: only programs that never
// read the log are built then
void install_log_capture()
{
#if VDTEST_HAVE_LIBLOG
    gEcho = std::getenv("VDTEST_LOG_ECHO") != nullptr;
    __android_log_set_logger(capture);
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
#endif
}

void stream_log_to(int fd)
{
    std::lock_guard lock(gMutex);
    gStreamFd = fd;
}

std::vector<LogLine> parse_log_stream(const std::string &bytes)
{
    std::vector<LogLine> lines;
    size_t pos = 0;
    while (pos < bytes.size()) {
        const size_t eol = bytes.find('\n', pos);
        int priority = 0;
        size_t tag_len = 0, msg_len = 0;
        if (eol == std::string::npos ||
            std::sscanf(bytes.c_str() + pos, "%d %zu %zu", &priority, &tag_len, &msg_len) != 3 ||
            eol + 1 + tag_len + msg_len > bytes.size())
            break;
        lines.push_back({priority, bytes.substr(eol + 1, tag_len), bytes.substr(eol + 1 + tag_len, msg_len)});
        pos = eol + 1 + tag_len + msg_len;
    }
    return lines;
}

std::vector<LogLine> log_lines()
{
    std::lock_guard lock(gMutex);
    return gLines;
}

void clear_log()
{
    std::lock_guard lock(gMutex);
    gLines.clear();
}

std::size_t count_log(const std::vector<LogLine> &lines, int priority, std::string_view text, std::string_view tag)
{
    std::size_t n = 0;
    for (const LogLine &line : lines)
        n += matches(line, priority, text, tag);
    return n;
}

std::optional<LogLine> find_log(const std::vector<LogLine> &lines, int priority, std::string_view text,
                                std::string_view tag)
{
    for (const LogLine &line : lines)
        if (matches(line, priority, text, tag))
            return line;
    return std::nullopt;
}

std::size_t count_log(int priority, std::string_view text, std::string_view tag)
{
    return count_log(log_lines(), priority, text, tag);
}

std::optional<LogLine> find_log(int priority, std::string_view text, std::string_view tag)
{
    return find_log(log_lines(), priority, text, tag);
}

std::string format_log(const std::vector<LogLine> &lines)
{
    std::string out;
    for (const LogLine &line : lines)
        out += std::to_string(line.priority) + '/' + line.tag + ": " + line.message + '\n';
    return out;
}

} // namespace vdtest
