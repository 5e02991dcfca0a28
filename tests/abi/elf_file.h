// A small reader of ELF files of the processor it is built for (32- or 64-bit)
// for the interface checks: sections and their names, the dynamic symbol table,
// the dynamic section, the segments' types and the version nodes a file defines. Every read is bounds-checked; a read
// past the end is a test failure.
#pragma once

#include <gtest/gtest.h>

#include <elf.h>
#include <link.h>

#include <cstdint>
#include <cstdlib>
#include <cxxabi.h>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vdtest {

// the file class of the processor this is built for (link.h's ElfW)
using Elf_Ehdr = ElfW(Ehdr);
using Elf_Shdr = ElfW(Shdr);
using Elf_Sym = ElfW(Sym);
using Elf_Verdef = ElfW(Verdef);
using Elf_Verdaux = ElfW(Verdaux);
inline constexpr unsigned char kElfClass = __ELF_NATIVE_CLASS == 64 ? ELFCLASS64 : ELFCLASS32;

// A C++ symbol's name without its parameters, whose types vary by processor
// (vd::trailer::encode); a C symbol's as it is.
inline std::string name_without_parameters(const std::string &symbol)
{
    if (!symbol.starts_with("_Z"))
        return symbol;
    int status = -1;
    char *const demangled = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
    const std::string name = status == 0 ? std::string(demangled) : symbol;
    std::free(demangled);
    return name.substr(0, name.find('('));
}

struct DynamicSymbol {
    std::string name;
    std::uint16_t section; // SHN_UNDEF for an import, SHN_ABS for a version node's symbol
    unsigned char type;    // STT_FUNC, STT_OBJECT, ...
    unsigned char binding; // STB_GLOBAL, STB_WEAK; STB_LOCAL for a section symbol some linkers add
    std::string node;      // the version node a defined symbol belongs to; empty for none

    bool defined() const { return section != SHN_UNDEF; }
};

class ElfFile {
public:
    explicit ElfFile(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (bytes_.size() < sizeof(Elf_Ehdr) || std::memcmp(bytes_.data(), ELFMAG, SELFMAG) != 0 ||
            bytes_[EI_CLASS] != kElfClass) {
            ADD_FAILURE() << path << " is no ELF file of this processor's class";
            return;
        }
        header_ = at<Elf_Ehdr>(0);
        read_sections();
    }

    // Names of the real sections, in file order (the null section at index 0 left out).
    std::vector<std::string> section_names() const
    {
        std::vector<std::string> names;
        const Elf_Shdr *strings = name_table_ != SHN_UNDEF ? section(name_table_) : nullptr;
        for (std::size_t i = 1; strings != nullptr && i < sections_.size(); ++i)
            names.push_back(string(*strings, sections_[i].sh_name));
        return names;
    }

    // Every entry of the dynamic symbol table but the null one at index 0.
    std::vector<DynamicSymbol> dynamic_symbols() const
    {
        const std::map<unsigned, std::string> nodes = version_nodes_by_index();
        const Elf_Shdr *versions = section_of_type(SHT_GNU_versym);
        std::vector<DynamicSymbol> symbols;
        for (const Elf_Shdr &table : sections_) {
            const Elf_Shdr *strings = table.sh_type == SHT_DYNSYM ? section(table.sh_link) : nullptr;
            if (strings == nullptr)
                continue;
            for (std::size_t i = 1; i < table.sh_size / sizeof(Elf_Sym); ++i) {
                const auto symbol = at<Elf_Sym>(table.sh_offset + i * sizeof(Elf_Sym));
                // the version table runs beside the symbol table, one entry per symbol
                const unsigned index =
                    versions == nullptr ? 0 : at<ElfW(Versym)>(versions->sh_offset + i * sizeof(ElfW(Versym))) & 0x7fff;
                const auto node = nodes.find(index);
                symbols.push_back({string(*strings, symbol.st_name), symbol.st_shndx,
                                   static_cast<unsigned char>(ELF32_ST_TYPE(symbol.st_info)), // same in both classes
                                   static_cast<unsigned char>(ELF32_ST_BIND(symbol.st_info)),
                                   node == nodes.end() ? std::string() : node->second});
            }
        }
        return symbols;
    }

    // The entries of the dynamic section up to its end (DT_NULL).
    std::vector<ElfW(Dyn)> dynamic_entries() const
    {
        std::vector<ElfW(Dyn)> entries;
        const Elf_Shdr *table = section_of_type(SHT_DYNAMIC);
        for (std::size_t i = 0; table != nullptr && i < table->sh_size / sizeof(ElfW(Dyn)); ++i) {
            const auto entry = at<ElfW(Dyn)>(table->sh_offset + i * sizeof(ElfW(Dyn)));
            if (entry.d_tag == DT_NULL)
                break;
            entries.push_back(entry);
        }
        return entries;
    }

    // The libraries the file needs (DT_NEEDED), in order.
    std::vector<std::string> needed() const
    {
        std::vector<std::string> names;
        const Elf_Shdr *table = section_of_type(SHT_DYNAMIC);
        const Elf_Shdr *strings = table != nullptr ? section(table->sh_link) : nullptr;
        for (const ElfW(Dyn) &entry : dynamic_entries())
            if (entry.d_tag == DT_NEEDED && strings != nullptr)
                names.push_back(string(*strings, entry.d_un.d_val));
        return names;
    }

    // The types of the program headers (PT_LOAD, PT_GNU_RELRO, ...), in order.
    std::vector<std::uint32_t> segment_types() const
    {
        std::vector<std::uint32_t> types;
        for (std::size_t i = 0; i < header_.e_phnum; ++i)
            types.push_back(at<ElfW(Phdr)>(header_.e_phoff + i * std::size_t{header_.e_phentsize}).p_type);
        return types;
    }

    // Names of the version nodes the file defines (the base entry, its own SONAME, excluded).
    std::set<std::string> version_nodes() const
    {
        std::set<std::string> names;
        for (const auto &[index, name] : version_nodes_by_index())
            names.insert(name);
        return names;
    }

private:
    template <typename T>
    T at(std::size_t offset) const
    {
        T value{};
        if (offset <= bytes_.size() && sizeof(T) <= bytes_.size() - offset)
            std::memcpy(&value, bytes_.data() + offset, sizeof(T));
        else
            ADD_FAILURE() << "read past the end of the file at " << offset;
        return value;
    }

    // The NUL-terminated string at index of a string table; empty when it lies outside the file.
    std::string string(const Elf_Shdr &table, std::size_t index) const
    {
        const std::size_t offset = table.sh_offset + index;
        if (offset >= bytes_.size())
            return std::string();
        return std::string(bytes_.data() + offset, strnlen(bytes_.data() + offset, bytes_.size() - offset));
    }

    // Past 0xff00 sections the header's count and name-table index move into section 0.
    void read_sections()
    {
        if (header_.e_shoff == 0)
            return;
        if (header_.e_shentsize < sizeof(Elf_Shdr) || header_.e_shoff >= bytes_.size()) {
            ADD_FAILURE() << "no section header table at " << header_.e_shoff;
            return;
        }
        const auto first = at<Elf_Shdr>(header_.e_shoff);
        const std::size_t count = header_.e_shnum != 0 ? header_.e_shnum : first.sh_size;
        name_table_ = header_.e_shstrndx != SHN_XINDEX ? header_.e_shstrndx : first.sh_link;
        if (count > (bytes_.size() - header_.e_shoff) / header_.e_shentsize) {
            ADD_FAILURE() << count << " section headers do not fit in the file";
            return;
        }
        for (std::size_t i = 0; i < count; ++i)
            sections_.push_back(at<Elf_Shdr>(header_.e_shoff + i * std::size_t{header_.e_shentsize}));
    }

    // The version nodes the file defines by their index in the version table.
    std::map<unsigned, std::string> version_nodes_by_index() const
    {
        std::map<unsigned, std::string> nodes;
        const Elf_Shdr *table = section_of_type(SHT_GNU_verdef);
        const Elf_Shdr *strings = table != nullptr ? section(table->sh_link) : nullptr;
        if (strings == nullptr)
            return nodes;
        std::size_t at = table->sh_offset;
        for (unsigned i = 0; i < table->sh_info; ++i) {
            const auto def = this->at<Elf_Verdef>(at);
            if (!(def.vd_flags & VER_FLG_BASE))
                nodes[def.vd_ndx] = string(*strings, this->at<Elf_Verdaux>(at + def.vd_aux).vda_name);
            at += def.vd_next;
        }
        return nodes;
    }

    const Elf_Shdr *section_of_type(std::uint32_t type) const
    {
        for (const Elf_Shdr &table : sections_)
            if (table.sh_type == type)
                return &table;
        return nullptr;
    }

    const Elf_Shdr *section(std::size_t index) const
    {
        if (index < sections_.size())
            return &sections_[index];
        ADD_FAILURE() << "no section " << index << " of " << sections_.size();
        return nullptr;
    }

    std::vector<char> bytes_;
    Elf_Ehdr header_{};
    std::vector<Elf_Shdr> sections_;
    std::size_t name_table_ = SHN_UNDEF;
};

} // namespace vdtest
