// The store runs inside arbitrary client processes: it must never start a
// process of its own. Reads the dynamic symbol table of the built library and
// checks what it imports.
#include <gtest/gtest.h>

#include "elf_file.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

struct DynamicSymbols {
    std::set<std::string> imported; // undefined: resolved in other objects
    std::set<std::string> defined;
};

DynamicSymbols read_dynamic_symbols(const char *path)
{
    DynamicSymbols symbols;
    for (vdtest::DynamicSymbol &symbol : vdtest::ElfFile(path).dynamic_symbols())
        if (!symbol.name.empty())
            (symbol.defined() ? symbols.defined : symbols.imported).insert(std::move(symbol.name));
    return symbols;
}

bool starts_a_process(const std::string &name)
{
    static const std::set<std::string> exact = {"popen", "system", "fork", "vfork", "_Fork", "clone", "clone3",
                                                "fexecve"};
    return exact.count(name) != 0 || name.starts_with("exec") || name.starts_with("posix_spawn");
}

std::vector<std::string> process_starters(const DynamicSymbols &symbols)
{
    std::vector<std::string> found;
    std::copy_if(symbols.imported.begin(), symbols.imported.end(), std::back_inserter(found), starts_a_process);
    return found;
}

TEST(LibraryImports, NoFunctionThatStartsAProcess)
{
    const DynamicSymbols symbols = read_dynamic_symbols(VD_LIBRARY_PATH);

    // the table was really read: the store's own imports and exports are in it
    // (open64 where 32-bit processors take 64-bit file offsets)
    ASSERT_TRUE(symbols.imported.count("open") || symbols.imported.count("open64"))
        << "no import of open found in " << VD_LIBRARY_PATH;
    ASSERT_TRUE(symbols.imported.count("crc32"));
    ASSERT_TRUE(symbols.defined.count("qk_vendor_data_read_partition"));

    EXPECT_EQ(process_starters(symbols), std::vector<std::string>{});
}

// The same check on a library that does start processes must name each way it does.
TEST(LibraryImports, CatchesALibraryThatStartsProcesses)
{
    const DynamicSymbols symbols = read_dynamic_symbols(VD_OFFENDER_PATH);

    EXPECT_EQ(process_starters(symbols), (std::vector<std::string>{"execvp", "fork", "popen", "posix_spawn", "system"}));
}

} // namespace
