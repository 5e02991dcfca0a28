/*
 * Cuts text into names and values at the first '='. A script is read to its end, with bad lines
 * collected beside the good ones, so that a caller can report them together.
 */
#include "assignments.h"

#include "text_lines.h"

namespace vdtool {

std::optional<Assignment> parse_assignment(std::string_view text, unsigned line)
{
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0)
        return std::nullopt;
    // Later '=' signs stay in the value: "a=b=c" gives the name "a" and the value "b=c".
    return Assignment{line, std::string(text.substr(0, equals)), std::string(text.substr(equals + 1))};
}

AssignmentList parse_assignments(std::string_view text)
{
    AssignmentList list;
    for_each_line(text, [&list](std::string_view line, unsigned number) {
        // Blanks are skipped only at the start of a line; those at its end remain part of the
        // value.
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos || line[first] == '#')
            return;
        if (std::optional<Assignment> assignment = parse_assignment(line.substr(first), number))
            list.assignments.push_back(std::move(*assignment));
        else
            list.errors.push_back({number, "expected NAME=VALUE"});
    });
    return list;
}

} // namespace vdtool
