// The files the tool reads (field maps, set scripts, images): regular files
// or standard input, of a bounded size, opened as the user who ran the tool.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace vdtool {

// Larger than any field map, set script or partition image of a real board.
inline constexpr std::size_t kInputLimit = 1u << 20;

// The whole of `path` ("-": standard input), or nothing with `error` saying
// why: a directory, a device or a socket, a FIFO in a privileged run or one
// that no process writes to, more than kInputLimit bytes, or what open or
// read answered. A FIFO's open never waits for a writer; its read waits for
// the end of what the writer sends, as a pipe on standard input does.
std::optional<std::string> read_input(const std::string &path, std::string &error);

// `path` created or truncated for writing, with the real user's rights as
// for reading; -1 with errno when it cannot be.
int create_output(const std::string &path);

// The tool runs with rights its real user lacks (setuid or setgid): it must
// not show that user the contents of what it reads.
bool privileged();

} // namespace vdtool
