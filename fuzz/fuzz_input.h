// What every fuzz target shares: the input cut into pieces, and a check that
// stops the program on a broken property.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace fuzzworld {

// Aborts with the message when a property does not hold: libFuzzer keeps the
// input as a crash, the replay reports it.
void check(bool holds, const char *what);

// The input cut at each byte 0x1e (record separator) into `count` pieces;
// missing pieces are empty, the last piece takes the rest whole.
std::vector<std::string_view> pieces(const uint8_t *data, std::size_t size, std::size_t count);

} // namespace fuzzworld
