// The library exports its interface and nothing else: the defined symbols of
// its dynamic symbol table, read from the built file, are exactly the
// interface's functions and variables in its version node, and the
// internals the vendordata command links in the private node (the version
// nodes aside).
#include <gtest/gtest.h>

#include "elf_file.h"

#include <map>
#include <set>
#include <string>

namespace {

// Reduces the built library's dynamic symbol table to a map from name to kind and compares it with
// hand-kept name lists. The comparison runs both ways, so an extra export, a missing one and a
// function exported as a variable each fail. A second test pins the version node that the symbol
// filter leaves out.
enum class Kind { function, variable, other };

struct Export {
    Kind kind;
    std::string node;
    bool operator==(const Export &) const = default;
};

void PrintTo(const Export &symbol, std::ostream *out)
{
    *out << (symbol.kind == Kind::function ? "function" : symbol.kind == Kind::variable ? "variable" : "other") << " in "
         << (symbol.node.empty() ? "no version node" : symbol.node);
}

using Exports = std::map<std::string, Export>;

constexpr char kInterfaceNode[] = "VENDORDATA_1";
constexpr char kInterfaceNode_1_1[] = "VENDORDATA_1.1";
constexpr char kToolNode[] = "VENDORDATA_PRIVATE";

Exports defined_dynamic_symbols(const char *path)
{
    const vdtest::ElfFile elf(path);
    const std::set<std::string> nodes = elf.version_nodes();
    Exports exports;
    for (const vdtest::DynamicSymbol &symbol : elf.dynamic_symbols()) {
        if (!symbol.defined() || symbol.binding == STB_LOCAL || (symbol.section == SHN_ABS && nodes.count(symbol.name)))
            continue;
        const Kind kind = symbol.type == STT_FUNC     ? Kind::function
                          : symbol.type == STT_OBJECT ? Kind::variable
                                                      : Kind::other;
        exports[vdtest::name_without_parameters(symbol.name)] = {kind, symbol.node};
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
};
// the calls that version 1.1 added, in a node of their own
const char *const kFunctions_1_1[] = {"qk_vendor_data_version", "qk_vendor_data_write_spans", "qk_vendor_data_get_state"};
const char *const kVariables[] = {"gVDInfo", "gVDPart", "vd_part_info", "VENDOR_DATA_SYNC_DIRECT"};
// The tool's (tool_shared.h): the one-commit batch, discovery, the store lock,
// the copy format; C++ names without their parameters, whose types vary by processor.
const char *const kToolFunctions[] = {
    "load_partition_info",          "vendor_data_write_spans", "vd::acquire_store_lock", "vd::release_store_lock",
    "vd::copy_size",                "vd::inspect_copies",      "vd::trailer::assess",    "vd::trailer::encode",
    "vd::trailer::image_crc",       "vd::found_by",
};
const char *const kToolVariables[] = {"is_emmc"};

TEST(ExportedSymbols, ExactlyTheInterface)
{
    Exports expected;
    for (const char *name : kFunctions)
        expected[name] = {Kind::function, kInterfaceNode};
    for (const char *name : kVariables)
        expected[name] = {Kind::variable, kInterfaceNode};
    for (const char *name : kFunctions_1_1)
        expected[name] = {Kind::function, kInterfaceNode_1_1};
    ASSERT_EQ(expected.size(), 33u);
    for (const char *name : kToolFunctions)
        expected[name] = {Kind::function, kToolNode};
    for (const char *name : kToolVariables)
        expected[name] = {Kind::variable, kToolNode};

    const Exports exported = defined_dynamic_symbols(VD_LIBRARY_PATH);
    for (const auto &[name, kind] : exported) {
        const auto wanted = expected.find(name);
        if (wanted == expected.end())
            ADD_FAILURE() << "exported but not part of the interface: " << name;
        else
            EXPECT_EQ(kind, wanted->second) << name << " is exported as the wrong kind of symbol or in the wrong node";
    }
    for (const auto &[name, kind] : expected)
        EXPECT_TRUE(exported.count(name)) << "not exported: " << name;
}

// The interface's own nodes, which clients bind to: the first release's, and
// one for the calls each later minor version added, so that a client of a
// newer call refuses to start on an older library; and the tool's.
TEST(ExportedSymbols, TheInterfaceNodesAndTheToolsNode)
{
    EXPECT_EQ(vdtest::ElfFile(VD_LIBRARY_PATH).version_nodes(),
              (std::set<std::string>{kInterfaceNode, kInterfaceNode_1_1, kToolNode}));
}

} // namespace
