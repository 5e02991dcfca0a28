// "NAME=VALUE" assignments: the arguments of `set` and the lines of a `set -s`
// input ('#' comment lines and blank lines allowed). Plain functions over text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vdtool {

struct Assignment {
    unsigned line = 0; // in the input it came from; 0 for an argument
    std::string name;
    std::string value; // everything after the first '=', as given
};

// One assignment, or nothing when the text has no '=' or no name before it.
std::optional<Assignment> parse_assignment(std::string_view text, unsigned line = 0);

// Every assignment of a `set -s` input; errors name the line and why.
struct AssignmentError {
    unsigned line;
    std::string reason;
};
struct AssignmentList {
    std::vector<Assignment> assignments;
    std::vector<AssignmentError> errors;
};
AssignmentList parse_assignments(std::string_view text);

} // namespace vdtool
