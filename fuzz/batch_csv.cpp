// The command-line tool's batch input: a CSV of one board a line.
//
// Input: the text, whole.
#include "batch.h"
#include "fuzz_input.h"

#include <string>
#include <vector>

namespace {

using fuzzworld::check;

// Every cell quoted, each line ended by '\n': the same cells, read again.
std::string requoted(const vdtool::Csv &csv)
{
    const auto line_of = [](const std::vector<std::string> &cells) {
        std::string line;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            line += i == 0 ? "\"" : ",\"";
            for (const char c : cells[i])
                line += c == '"' ? std::string("\"\"") : std::string(1, c);
            line += '"';
        }
        return line + "\n";
    };
    std::string text = line_of(csv.columns);
    for (const vdtool::CsvRow &row : csv.rows)
        text += line_of(row.cells);
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const vdtool::Csv csv = vdtool::parse_csv(text);
    if (csv.error)
        return 0;
    unsigned last_line = 0;
    for (const vdtool::CsvRow &row : csv.rows) {
        check(row.cells.size() == csv.columns.size(), "a row has a cell for each column");
        check(row.line > last_line, "rows come in the order of their lines");
        last_line = row.line;
    }
    // a quoted cell ends on its line
    for (const vdtool::CsvRow &row : csv.rows)
        for (const std::string &cell : row.cells)
            check(cell.find('\n') == std::string::npos, "a cell never holds a line end");
    const vdtool::Csv again = vdtool::parse_csv(requoted(csv));
    check(!again.error, "the cells, quoted, are a CSV");
    check(again.columns == csv.columns, "quoted, the columns read the same");
    check(again.rows.size() == csv.rows.size(), "quoted, every row is read");
    for (std::size_t i = 0; i < csv.rows.size() && i < again.rows.size(); ++i)
        check(again.rows[i].cells == csv.rows[i].cells, "quoted, a row's cells read the same");
    return 0;
}
