// The command-line tool's `set -s` input: NAME=VALUE lines, comments and
// blank lines.
//
// Input: the text, whole.
#include "assignments.h"
#include "fuzz_input.h"

#include <string>
#include <vector>

namespace {

using fuzzworld::check;

// The input's lines as a reader numbers them: cut at '\n', a '\r' before it
// dropped; a final line end starts no further line.
std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
    }
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const std::vector<std::string_view> lines = lines_of(text);
    const vdtool::AssignmentList list = vdtool::parse_assignments(text);

    // each line is a comment, blank, one assignment or one error, in order
    std::size_t next_assignment = 0, next_error = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const unsigned number = static_cast<unsigned>(i + 1);
        const std::size_t first = lines[i].find_first_not_of(" \t");
        const bool skipped = first == std::string_view::npos || lines[i][first] == '#';
        const std::string_view body = skipped ? std::string_view() : lines[i].substr(first);
        const std::size_t equals = body.find('=');
        if (skipped)
            continue;
        if (equals == std::string_view::npos || equals == 0) {
            check(next_error < list.errors.size() && list.errors[next_error].line == number,
                  "a line without NAME= is an error of its own");
            ++next_error;
            continue;
        }
        check(next_assignment < list.assignments.size(), "a NAME=VALUE line is an assignment");
        const vdtool::Assignment &assignment = list.assignments[next_assignment++];
        check(assignment.line == number, "an assignment names its line");
        check(assignment.name == body.substr(0, equals) && assignment.value == body.substr(equals + 1),
              "the name is the text before the first '=', the value all after it");
    }
    check(next_assignment == list.assignments.size() && next_error == list.errors.size(),
          "nothing but the input's lines");

    // a single argument reads as the same line would
    const std::optional<vdtool::Assignment> argument = vdtool::parse_assignment(text);
    const std::size_t equals = text.find('=');
    check(argument.has_value() == (equals != std::string_view::npos && equals != 0), "an argument needs NAME=");
    if (argument)
        check(argument->name == text.substr(0, equals) && argument->value == text.substr(equals + 1),
              "an argument splits at its first '='");
    return 0;
}
