// A plain build hardens the store's binaries as a distribution's flags would,
// read from the built files: what the build added (VD_HARDENED_*, set where
// the given flags chose nothing of the kind) is there.
#include <gtest/gtest.h>

#include "elf_file.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

bool binds_now(const vdtest::ElfFile &file)
{
    const std::vector<ElfW(Dyn)> entries = file.dynamic_entries();
    return std::any_of(entries.begin(), entries.end(), [](const ElfW(Dyn) &entry) {
        return (entry.d_tag == DT_FLAGS && (entry.d_un.d_val & DF_BIND_NOW)) ||
               (entry.d_tag == DT_FLAGS_1 && (entry.d_un.d_val & DF_1_NOW));
    });
}

std::set<std::string> imports(const vdtest::ElfFile &file)
{
    std::set<std::string> names;
    for (const vdtest::DynamicSymbol &symbol : file.dynamic_symbols())
        if (!symbol.defined())
            names.insert(symbol.name);
    return names;
}

// glibc's checked forms of the calls the store makes with sizes it knows
bool calls_fortified_functions(const std::set<std::string> &imported)
{
    return std::any_of(imported.begin(), imported.end(), [](const std::string &name) {
        return name.starts_with("__") && name.ends_with("_chk") && name != "__stack_chk_fail";
    });
}

TEST(Hardening, TheStoresBinariesAreHardened)
{
    for (const char *path : {VD_LIBRARY_PATH, VD_EXAMPLE_PATH}) {
        SCOPED_TRACE(path);
        const vdtest::ElfFile file(path);
        const std::set<std::string> imported = imports(file);
        if (VD_HARDENED_NOW) {
            EXPECT_TRUE(binds_now(file)) << "no BIND_NOW";
        }
        if (VD_HARDENED_RELRO) {
            const std::vector<std::uint32_t> types = file.segment_types();
            EXPECT_NE(std::find(types.begin(), types.end(), PT_GNU_RELRO), types.end()) << "no RELRO segment";
        }
        if (VD_HARDENED_STACK) {
            EXPECT_TRUE(imported.count("__stack_chk_fail")) << "no stack protector";
        }
        if (VD_HARDENED_FORTIFY) {
            EXPECT_TRUE(calls_fortified_functions(imported)) << "no _FORTIFY_SOURCE";
        }
    }
}

} // namespace
