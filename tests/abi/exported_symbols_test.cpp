// The library exports its interface and nothing else: the defined symbols of
// its dynamic symbol table, read from the built file, are exactly the
// interface's functions and variables (the version node aside).
#include <gtest/gtest.h>

#include "elf_file.h"

#include <map>
#include <set>
#include <string>

namespace {

enum class Kind { function, variable, other };

using Exports = std::map<std::string, Kind>;

Exports defined_dynamic_symbols(const char *path)
{
    const vdtest::ElfFile elf(path);
    const std::set<std::string> nodes = elf.version_nodes();
    Exports exports;
    for (const vdtest::DynamicSymbol &symbol : elf.dynamic_symbols()) {
        if (!symbol.defined() || symbol.binding == STB_LOCAL || (symbol.section == SHN_ABS && nodes.count(symbol.name)))
            continue;
        exports[symbol.name] = symbol.type == STT_FUNC     ? Kind::function
                               : symbol.type == STT_OBJECT ? Kind::variable
                                                           : Kind::other;
    }
    return exports;
}

const char *const kFunctions[] = {
    "qk_vendor_data_init", "qk_vendor_data_release", "vendor_data_check_content", "vendor_data_load",
    "vendor_data_check", "align2page", "align2block", "vendor_data_find_good_block",
    "qk_vendor_data_read_partition", "qk_vendor_data_write_partition", "vendor_data_get_lock",
    "vendor_data_release_lock", "vendor_data_lock", "vendor_data_parse_offset", "vendor_data_init_chunk",
    "vendor_data_check_chunk", "dump_chunk", "qk_vendor_data_read", "qk_vendor_data_write",
    "vendor_data_extract_raw", "qk_vendor_data_read_bool", "qk_vendor_data_read_int", "qk_vendor_data_read_string",
    "qk_vendor_data_write_bool", "qk_vendor_data_write_int", "qk_vendor_data_write_string",
    "qk_vendor_data_version", "qk_vendor_data_write_spans", "qk_vendor_data_get_state",
};
const char *const kVariables[] = {"gVDInfo", "gVDPart", "vd_part_info", "VENDOR_DATA_SYNC_DIRECT"};

TEST(ExportedSymbols, ExactlyTheInterface)
{
    Exports expected;
    for (const char *name : kFunctions)
        expected[name] = Kind::function;
    for (const char *name : kVariables)
        expected[name] = Kind::variable;
    ASSERT_EQ(expected.size(), 33u);

    const Exports exported = defined_dynamic_symbols(VD_LIBRARY_PATH);
    for (const auto &[name, kind] : exported) {
        const auto wanted = expected.find(name);
        if (wanted == expected.end())
            ADD_FAILURE() << "exported but not part of the interface: " << name;
        else
            EXPECT_EQ(kind, wanted->second) << name << " is exported as the wrong kind of symbol";
    }
    for (const auto &[name, kind] : expected)
        EXPECT_TRUE(exported.count(name)) << "not exported: " << name;
}

// The version nodes are the interface's own, so that clients bind to them:
// the first release's, and one for the calls each later minor version added,
// so that a client of a newer call refuses to start on an older library.
TEST(ExportedSymbols, VersionNodePerRelease)
{
    EXPECT_EQ(vdtest::ElfFile(VD_LIBRARY_PATH).version_nodes(),
              (std::set<std::string>{"VENDORDATA_1", "VENDORDATA_1.1"}));
}

} // namespace
