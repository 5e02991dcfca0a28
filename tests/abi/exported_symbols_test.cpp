// The library exports its interface and nothing else: the defined symbols of
// its dynamic symbol table, read from the built file, are exactly the
// interface's functions and variables (the version node aside).
#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

enum class Kind { function, variable, other };

using Exports = std::map<std::string, Kind>;

class ElfFile {
public:
    explicit ElfFile(const char *path)
    {
        std::ifstream in(path, std::ios::binary);
        bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        valid_ = bytes_.size() >= sizeof(Elf64_Ehdr) && std::memcmp(bytes_.data(), ELFMAG, SELFMAG) == 0 &&
                 bytes_[EI_CLASS] == ELFCLASS64;
        if (valid_)
            header_ = at<Elf64_Ehdr>(0);
    }

    bool valid() const { return valid_; }

    template <typename T>
    T at(std::size_t offset) const
    {
        T value{};
        if (offset + sizeof(T) <= bytes_.size())
            std::memcpy(&value, bytes_.data() + offset, sizeof(T));
        else
            ADD_FAILURE() << "read past the end of the file at " << offset;
        return value;
    }

    std::vector<Elf64_Shdr> sections() const
    {
        std::vector<Elf64_Shdr> found;
        for (unsigned i = 0; i < header_.e_shnum; ++i)
            found.push_back(at<Elf64_Shdr>(header_.e_shoff + i * std::size_t{header_.e_shentsize}));
        return found;
    }

    std::string string(const Elf64_Shdr &table, std::size_t index) const
    {
        const std::size_t offset = table.sh_offset + index;
        return offset < bytes_.size() ? std::string(bytes_.data() + offset) : std::string();
    }

private:
    std::vector<char> bytes_;
    Elf64_Ehdr header_{};
    bool valid_ = false;
};

// Names of the version nodes the file defines (the base entry, its own SONAME, excluded).
std::set<std::string> version_nodes(const ElfFile &elf)
{
    std::set<std::string> nodes;
    const auto sections = elf.sections();
    for (const Elf64_Shdr &section : sections) {
        if (section.sh_type != SHT_GNU_verdef)
            continue;
        std::size_t at = section.sh_offset;
        for (unsigned i = 0; i < section.sh_info; ++i) {
            const auto def = elf.at<Elf64_Verdef>(at);
            if (!(def.vd_flags & VER_FLG_BASE))
                nodes.insert(elf.string(sections[section.sh_link], elf.at<Elf64_Verdaux>(at + def.vd_aux).vda_name));
            at += def.vd_next;
        }
    }
    return nodes;
}

Exports defined_dynamic_symbols(const char *path)
{
    const ElfFile elf(path);
    Exports exports;
    if (!elf.valid()) {
        ADD_FAILURE() << path << " is no 64-bit ELF file";
        return exports;
    }
    const std::set<std::string> nodes = version_nodes(elf);
    const auto sections = elf.sections();
    for (const Elf64_Shdr &section : sections) {
        if (section.sh_type != SHT_DYNSYM)
            continue;
        for (std::size_t at = section.sh_offset + sizeof(Elf64_Sym); at < section.sh_offset + section.sh_size;
             at += sizeof(Elf64_Sym)) {
            const auto symbol = elf.at<Elf64_Sym>(at);
            const std::string name = elf.string(sections[section.sh_link], symbol.st_name);
            if (symbol.st_shndx == SHN_UNDEF || (symbol.st_shndx == SHN_ABS && nodes.count(name)))
                continue;
            const int type = ELF64_ST_TYPE(symbol.st_info);
            exports[name] = type == STT_FUNC ? Kind::function : type == STT_OBJECT ? Kind::variable : Kind::other;
        }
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
const char *const kVariables[] = {"gVDInfo", "gVDPart", "vd_part_info", "VENDOR_DATA_SYNC_DIRECT"};

TEST(ExportedSymbols, ExactlyTheInterface)
{
    Exports expected;
    for (const char *name : kFunctions)
        expected[name] = Kind::function;
    for (const char *name : kVariables)
        expected[name] = Kind::variable;
    ASSERT_EQ(expected.size(), 30u);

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

// The version node is the interface's own, so that clients bind to it.
TEST(ExportedSymbols, OneVersionNode)
{
    EXPECT_EQ(version_nodes(ElfFile(VD_LIBRARY_PATH)), std::set<std::string>{"VENDORDATA_1"});
}

} // namespace
