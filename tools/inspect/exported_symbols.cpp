/*
 * Reads a whole file into memory and lists the names of the functions that its ELF dynamic symbol
 * tables export. ExportedFunctions checks for a 64-bit ELF header, walks the section headers for
 * each SHT_DYNSYM table and the string table it links to, and AddNames keeps the symbols Exported
 * accepts. Every read of a header or symbol goes through Record, which checks bounds and copies,
 * so a short or damaged file yields fewer names or none.
 */
#include "exported_symbols.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

using Bytes = std::vector<char>;

// Record `index` of a table of T at `offset`, copied out since the file
// need not keep it aligned; false when it is not within the file.
template <typename T>
bool Record(const Bytes& file, uint64_t offset, uint64_t index, T& record)
{
    // Checking offset first keeps file.size() - offset from wrapping, and dividing keeps index *
    // sizeof(T) from overflowing; e.g. a 100-byte file, offset 64 and a 24-byte T allow only index
    // 0.
    if (offset > file.size() || index >= (file.size() - offset) / sizeof(T))
        return false;
    memcpy(&record, file.data() + offset + index * sizeof(T), sizeof(T));
    return true;
}

bool Exported(const Elf64_Sym& symbol)
{
    const unsigned type = ELF64_ST_TYPE(symbol.st_info);
    const unsigned binding = ELF64_ST_BIND(symbol.st_info);
    // Keeps defined symbols only, as undefined ones are imports, of function or indirect-function
    // type, global or weak, and of default visibility.
    return symbol.st_shndx != SHN_UNDEF && (type == STT_FUNC || type == STT_GNU_IFUNC) &&
           (binding == STB_GLOBAL || binding == STB_WEAK) && ELF64_ST_VISIBILITY(symbol.st_other) == STV_DEFAULT;
}

void AddNames(const Bytes& file, const Elf64_Shdr& table, const Elf64_Shdr& strings, std::vector<std::string>& names)
{
    if (strings.sh_offset > file.size() || strings.sh_size > file.size() - strings.sh_offset)
        return;
    const char* text = file.data() + strings.sh_offset;
    Elf64_Sym symbol;
    // The loop also stops at the first symbol that lies outside the file.
    for (uint64_t k = 0; k < table.sh_size / sizeof(Elf64_Sym) && Record(file, table.sh_offset, k, symbol); ++k) {
        if (Exported(symbol) && symbol.st_name < strings.sh_size)
            names.emplace_back(text + symbol.st_name, strnlen(text + symbol.st_name, strings.sh_size - symbol.st_name));
    }
}

}  // namespace

std::vector<std::string> ExportedFunctions(const std::string& path)
{
    std::ifstream stream(path, std::ios::binary);
    const Bytes file{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
    std::vector<std::string> names;
    Elf64_Ehdr header;
    if (!Record(file, 0, 0, header) || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64)
        return names;
    Elf64_Shdr table;
    Elf64_Shdr strings;
    // sh_link of a dynamic symbol table is the index of its string table among the section
    // headers.
    for (unsigned k = 0; k < header.e_shnum && Record(file, header.e_shoff, k, table); ++k) {
        if (table.sh_type == SHT_DYNSYM && table.sh_link < header.e_shnum &&
            Record(file, header.e_shoff, table.sh_link, strings))
            AddNames(file, table, strings, names);
    }
    return names;
}
