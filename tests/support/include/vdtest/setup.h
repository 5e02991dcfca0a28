// Pieces of the support library shared between its units and the world's
// own programs (vdworld, vdflashctl), not meant for tests.
#pragma once

#include "log.h"

#include <string>
#include <vector>

namespace vdtest {

// [[noreturn]] report of a broken world: a message on stderr, then abort.
[[noreturn]] void world_failure(const std::string &what);

// Streams every captured log record to fd (a child's channel to its parent).
void stream_log_to(int fd);
std::vector<LogLine> parse_log_stream(const std::string &bytes);

// Runs the entry point `name` in this process (the support main, for
// "--vdtest-entry=NAME args..."); returns its status.
int run_entry_here(const std::string &name, const std::vector<std::string> &args);

// Starts one of the world's daemons, detached (the world's init adopts and
// reaps it) and out of the terminal's reach, with descriptor `keep` (if any)
// left open for it; argv gets "--ready-fd N" appended, and this returns once
// the daemon wrote a byte there.
void start_daemon(const std::vector<std::string> &argv, int keep = -1);
// Starts a flash daemon for the world and returns once its file system is mounted.
void start_flash_daemon();

} // namespace vdtest
