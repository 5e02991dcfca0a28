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

// Starts a flash daemon for the world (detached: the world's init reaps it)
// and returns once its file system is mounted.
void start_flash_daemon();

} // namespace vdtest
