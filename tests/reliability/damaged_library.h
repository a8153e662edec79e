// Plugin files as a copy tool that sizes the file first, or a power loss
// during an update, leaves them: at full size, the headers in place, the
// rest not written.
#ifndef TESTS_RELIABILITY_DAMAGED_LIBRARY_H
#define TESTS_RELIABILITY_DAMAGED_LIBRARY_H

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

enum class Damage { Zeroed, Garbage };

// Copies `library` to `target` with every byte after its program headers
// zeroed or random; false when `library` is no 64-bit ELF file.
inline bool WriteDamagedCopy(const std::string& library, const std::string& target, Damage damage)
{
    std::ifstream in(library, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Elf64_Ehdr header;
    if (bytes.size() < sizeof header)
        return false;
    std::memcpy(&header, bytes.data(), sizeof header);
    const size_t headersEnd = header.e_phoff + size_t{header.e_phnum} * header.e_phentsize;
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || headersEnd >= bytes.size())
        return false;
    std::mt19937 random(20);
    for (size_t n = headersEnd; n < bytes.size(); ++n)
        bytes[n] = damage == Damage::Zeroed ? '\0' : static_cast<char>(random());
    std::ofstream(target, std::ios::binary) << bytes;
    return true;
}

#endif
