// The lines of a text input, numbered from 1, without their line ends.
#pragma once

#include <algorithm>
#include <string_view>

namespace vdtool {

// Calls fn(line, number) for each line; a file written on another system may
// end its lines with CR LF, so a CR before the LF is dropped too.
template <typename Fn>
void for_each_line(std::string_view text, Fn fn)
{
    unsigned number = 0;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        fn(line, ++number);
    }
}

} // namespace vdtool
