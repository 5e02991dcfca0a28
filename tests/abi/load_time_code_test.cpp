// Nothing of the store runs when a client loads or unloads the library: none
// of the objects it is made of carries a constructor or destructor table.
#include <gtest/gtest.h>

#include "elf_file.h"

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> lines_of(const char *path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

// The sanitizers' instrumentation registers every object with its runtime
// from tables of priority 99; in a sanitized build those are not the store's.
bool instrumentation_table(const std::string &name)
{
    return VD_SANITIZED && (name == ".init_array.00099" || name == ".fini_array.00099");
}

// The tables the loader runs at load and unload, however the compiler names them.
std::vector<std::string> load_time_tables(const std::string &object)
{
    std::vector<std::string> found;
    for (const std::string &name : vdtest::ElfFile(object).section_names())
        for (const char *table : {".init_array", ".fini_array", ".preinit_array", ".ctors", ".dtors"})
            if (name.starts_with(table) && !instrumentation_table(name))
                found.push_back(name);
    return found;
}

TEST(LoadTimeCode, NoObjectOfTheLibraryHasConstructorTables)
{
    const std::vector<std::string> objects = lines_of(VD_STORE_OBJECTS);
    ASSERT_GE(objects.size(), 5u) << "object list " << VD_STORE_OBJECTS;
    for (const std::string &object : objects) {
        SCOPED_TRACE(object);
        ASSERT_GT(vdtest::ElfFile(object).section_names().size(), 5u) << "no sections read";
        EXPECT_EQ(load_time_tables(object), std::vector<std::string>{});
    }
}

// This program's own object registers its tests from a static constructor:
// the check must see that table.
TEST(LoadTimeCode, CatchesAnObjectWithAConstructor)
{
    const std::vector<std::string> objects = lines_of(VD_TEST_OBJECTS);
    ASSERT_EQ(objects.size(), 1u);
    const std::vector<std::string> tables = load_time_tables(objects[0]);
    EXPECT_NE(std::find(tables.begin(), tables.end(), ".init_array"), tables.end()) << testing::PrintToString(tables);
}

} // namespace
