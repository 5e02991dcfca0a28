// The store runs inside arbitrary client processes: it must never start a
// process of its own. Reads the dynamic symbol table of the built library and
// checks what it imports.
#include <gtest/gtest.h>

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

struct DynamicSymbols {
    std::set<std::string> imported; // undefined: resolved in other objects
    std::set<std::string> defined;
};

template <typename T>
T read_at(const std::vector<char> &file, std::size_t offset)
{
    T value{};
    if (offset + sizeof(T) > file.size())
        ADD_FAILURE() << "read past the end of the file at " << offset;
    else
        std::memcpy(&value, file.data() + offset, sizeof(T));
    return value;
}

DynamicSymbols read_dynamic_symbols(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    DynamicSymbols symbols;
    if (file.size() < sizeof(Elf64_Ehdr) || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0 ||
        file[EI_CLASS] != ELFCLASS64) {
        ADD_FAILURE() << path << " is no 64-bit ELF file";
        return symbols;
    }
    const auto header = read_at<Elf64_Ehdr>(file, 0);
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        const auto section = read_at<Elf64_Shdr>(file, header.e_shoff + i * header.e_shentsize);
        if (section.sh_type != SHT_DYNSYM)
            continue;
        const auto strings = read_at<Elf64_Shdr>(file, header.e_shoff + section.sh_link * header.e_shentsize);
        for (std::size_t at = section.sh_offset; at + sizeof(Elf64_Sym) <= section.sh_offset + section.sh_size;
             at += sizeof(Elf64_Sym)) {
            const auto symbol = read_at<Elf64_Sym>(file, at);
            if (symbol.st_name == 0 || strings.sh_offset + symbol.st_name >= file.size())
                continue;
            std::string name(file.data() + strings.sh_offset + symbol.st_name);
            (symbol.st_shndx == SHN_UNDEF ? symbols.imported : symbols.defined).insert(std::move(name));
        }
    }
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
    ASSERT_TRUE(symbols.imported.count("open")) << "no import of open found in " << VD_LIBRARY_PATH;
    ASSERT_TRUE(symbols.imported.count("__android_log_print"));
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
