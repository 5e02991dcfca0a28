// The vendordata command's links, read from the built file.
#include <gtest/gtest.h>

#include "elf_file.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

// The vendordata command takes the store from the library, not from a copy of
// its objects: it needs libvendordata.so.1 and imports the store's functions,
// the interface's and its own node's, so that a fix to the library reaches it.
TEST(Tool, LinksTheLibraryNotACopyOfIt)
{
    const vdtest::ElfFile tool(VD_TOOL_PATH);
    const std::vector<std::string> needed = tool.needed();
    EXPECT_NE(std::find(needed.begin(), needed.end(), "libvendordata.so.1"), needed.end())
        << VD_TOOL_PATH << " does not need libvendordata.so.1";
    std::set<std::string> imported;
    for (const vdtest::DynamicSymbol &symbol : tool.dynamic_symbols())
        if (!symbol.defined())
            imported.insert(vdtest::name_without_parameters(symbol.name));
    for (const char *name : {"qk_vendor_data_init", "qk_vendor_data_read_partition", "vendor_data_write_spans",
                             "vd::acquire_store_lock", "vd::trailer::assess"})
        EXPECT_TRUE(imported.count(name)) << VD_TOOL_PATH << " does not take " << name << " from the library";
}

} // namespace
