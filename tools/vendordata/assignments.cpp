#include "assignments.h"

#include <algorithm>

namespace vdtool {

std::optional<Assignment> parse_assignment(std::string_view text, unsigned line)
{
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0)
        return std::nullopt;
    return Assignment{line, std::string(text.substr(0, equals)), std::string(text.substr(equals + 1))};
}

AssignmentList parse_assignments(std::string_view text)
{
    AssignmentList list;
    unsigned line_number = 0;
    while (!text.empty()) {
        ++line_number;
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        // a file written on another system may end its lines with CR LF
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos || line[first] == '#')
            continue;
        if (std::optional<Assignment> assignment = parse_assignment(line.substr(first), line_number))
            list.assignments.push_back(std::move(*assignment));
        else
            list.errors.push_back({line_number, "expected NAME=VALUE"});
    }
    return list;
}

} // namespace vdtool
