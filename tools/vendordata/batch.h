// The inputs of a factory batch: a CSV of one board a line, and counters
// that give each board the next value of a field. Plain functions over text.
#pragma once

#include "field_map.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vdtool {

// A CSV: the first line names the columns, every other line that is not
// blank is one row. Cells are separated by commas; a cell in double quotes
// may hold commas, and "" for a quote. Lines may end in CR LF.
struct CsvRow {
    unsigned line = 0;
    std::vector<std::string> cells;
};
struct Csv {
    std::vector<std::string> columns;
    std::vector<CsvRow> rows;
    std::optional<std::string> error; // with the line it is on
};
Csv parse_csv(std::string_view text);

// The value a counter that starts at `start` gives the board `index` after
// the first (0: `start` itself): a MAC counts up as a 48-bit number, an
// integer as one, a string in the decimal digits it ends in (their width
// kept, more when they run over). Nothing, with `error`, when the type does
// not count or the count runs past what the field can be.
std::optional<std::string> counted(FieldType type, const std::string &start, unsigned long index, std::string &error);

} // namespace vdtool
