// Helpers shared by the flash access tests: the store's log lines without
// their file/function/line part, and the flash daemon's operation log in a
// compact form.
#pragma once

#include <vdtest/vdtest.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace flashtest {

// "D", "W" or "E" followed by the line's text after its "[file:function:line]"
// part, e.g. "D vendordata = /dev/mtd0 partition = mtd0"; only the store's tag.
inline std::vector<std::string> logged()
{
    std::vector<std::string> lines;
    for (const vdtest::LogLine &line : vdtest::log_lines()) {
        if (line.tag != vdtest::kTag)
            continue;
        const char letter = line.priority == vdtest::kDebug ? 'D' : line.priority == vdtest::kWarn ? 'W' : 'E';
        const std::size_t site_end = line.message.find(']');
        lines.push_back(letter + (site_end == std::string::npos ? line.message : line.message.substr(site_end + 1)));
    }
    return lines;
}

inline std::string hex(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// One served operation as "erase 0x20000+0x20000", "write 0x0+0x800",
// "query 0x40000", "markbad 0x20000", "eccstats" or "sync"; a failed one ends
// in " !errno".
inline std::string describe(const vdtest::OpRecord &op)
{
    std::string text;
    switch (op.op) {
    case vdtest::Op::bad_block_query:
        text = "query " + hex(op.offset);
        break;
    case vdtest::Op::mark_bad:
        text = "markbad " + hex(op.offset);
        break;
    case vdtest::Op::ecc_stats:
        text = "eccstats";
        break;
    case vdtest::Op::sync:
        text = "sync";
        break;
    default:
        text = std::string(vdtest::op_name(op.op)) + " " + hex(op.offset) + "+" + hex(op.length);
    }
    if (op.error != 0)
        text += " !" + std::to_string(op.error);
    return text;
}

inline std::vector<std::string> served(const vdtest::Device &device)
{
    std::vector<std::string> ops;
    for (const vdtest::OpRecord &op : device.ops())
        ops.push_back(describe(op));
    return ops;
}

using Lines = std::vector<std::string>;

// Compares log lines with expected ones; an expected line ending in '*'
// matches any line that begins with the text before it (for errno values).
inline ::testing::AssertionResult lines_match(const Lines &actual, const Lines &expected)
{
    bool same = actual.size() == expected.size();
    for (std::size_t i = 0; same && i < actual.size(); ++i) {
        const std::string &want = expected[i];
        same = !want.empty() && want.back() == '*' ? actual[i].starts_with(want.substr(0, want.size() - 1))
                                                    : actual[i] == want;
    }
    if (same)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "logged " << ::testing::PrintToString(actual) << "\nexpected "
                                         << ::testing::PrintToString(expected);
}

} // namespace flashtest
