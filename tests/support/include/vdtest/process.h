// Processes for multi-process tests: a function in a forked child, the same
// test program started again as a fresh process, and standard output capture.
#pragma once

#include "log.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace vdtest {

// How a child ended and what it left: its standard output and error, and the
// log lines it wrote (streamed as they are logged, so a child killed midway
// still leaves the lines it wrote before).
struct ChildResult {
    bool exited = false; // ended through exit / return
    int code = -1;       // exit status when exited
    int signal = 0;      // the signal that ended it, otherwise 0
    std::string out;
    std::string err;
    std::vector<LogLine> logs;

    bool ok() const { return exited && code == 0; }
    bool killed_by(int sig) const { return !exited && signal == sig; }
    // "exit 3" / "signal 9", the output and the log, for failure messages.
    std::string describe() const;
};

// Runs fn in a forked child; its return value is the exit status. The child
// leaves through _exit after flushing stdio (no gtest teardown, no atexit).
ChildResult run_in_child(const std::function<int()> &fn);
// Starts fn in a forked child and returns its pid at once; wait_child collects it.
int start_child(const std::function<int()> &fn);
ChildResult wait_child(int pid);

// Entry points that a fresh process of the same test program runs instead of
// the tests: VDTEST_ENTRY(name) { ...; return status; } at namespace scope,
// then run_entry("name", {args}) execs this program to run it. A fresh process
// sees the devices, files and memory of the world as they are, nothing of the
// parent's state.
using EntryFunction = int (*)(const std::vector<std::string> &args);
// Replaces this process with the program at `path` (built for the processor
// of this test program: under a cross build's emulator, through it), with
// `argv` as its arguments, argv[0] included; returns only when that fails.
void exec_program(const std::string &path, const std::vector<std::string> &argv);
bool register_entry(const char *name, EntryFunction fn);
ChildResult run_entry(const std::string &name, const std::vector<std::string> &args = {});
int start_entry(const std::string &name, const std::vector<std::string> &args = {});

#define VDTEST_ENTRY(name)                                                                    \
    static int vdtest_entry_##name(const std::vector<std::string> &args);                     \
    [[maybe_unused]] static const bool vdtest_entry_registered_##name =                       \
        ::vdtest::register_entry(#name, vdtest_entry_##name);                                 \
    static int vdtest_entry_##name([[maybe_unused]] const std::vector<std::string> &args)

// Redirects this process's standard output (descriptor 1) to a file for its
// lifetime; text() flushes stdout and returns what was written so far.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;
    std::string text() const;

private:
    int saved_ = -1;
    int file_ = -1;
};

// Runs fn with standard output captured and returns the text.
std::string capture_stdout(const std::function<void()> &fn);

// Makes this process (a forked child) another user: that uid and gid, no
// supplementary group, and with them no capability, so that it can open
// neither the world's devices nor another user's files. False when refused.
bool become_user(unsigned uid, unsigned gid);

// `size` bytes of the file at `path` mapped shared, so that a fresh process
// (run_entry, start_entry) maps the same bytes; `create` makes the file anew,
// zero-filled. nullptr when refused.
void *map_shared_file(const char *path, std::size_t size, bool create);

// Gives this process (a forked child, still root) a /tmp of its own, empty,
// as a service with a private /tmp or a container has: a mount namespace of
// its own, whose /dev is still the world's. False when refused.
bool own_tmp();

// Waits up to `timeout_ms` until thread or process `tid` sits in a record-lock
// request (fcntl), in the wait for one made on another thread (futex) or in
// the pause between two (nanosleep), as
// /proc/<tid>/syscall shows; false when it did not. Under a processor
// emulator the case is skipped (see skip_case()).
bool wait_in_lock_request(int tid, int timeout_ms = 5000);

} // namespace vdtest
