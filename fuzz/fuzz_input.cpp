/*
 * Splits fuzz input into views on its bytes without copying, so they last only as long as the
 * input, and aborts when a checked property is false.
 */
#include "fuzz_input.h"

#include <cstdio>
#include <cstdlib>

namespace fuzzworld {

namespace {

constexpr char kSeparator = 0x1e;

} // namespace

void check(bool holds, const char *what)
{
    if (holds)
        return;
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
}

std::vector<std::string_view> pieces(const uint8_t *data, std::size_t size, std::size_t count)
{
    std::string_view rest(reinterpret_cast<const char *>(data), size);
    std::vector<std::string_view> out;
    // With count 2, the bytes a, 0x1e, b, 0x1e, c give a and then the rest, its separator kept.
    while (out.size() + 1 < count) {
        const std::size_t cut = rest.find(kSeparator);
        if (cut == std::string_view::npos)
            break;
        out.push_back(rest.substr(0, cut));
        rest.remove_prefix(cut + 1);
    }
    out.push_back(rest);
    out.resize(count);
    return out;
}

} // namespace fuzzworld
