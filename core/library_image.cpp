/*
 * Reads a 64-bit ELF header and its program header table with pread, and checks that every PT_LOAD
 * segment lies within the file's size. A file that cannot be opened or stat'ed passes, as does one
 * that is not 64-bit ELF or whose entry size is unexpected. Only a provably truncated image is
 * rejected.
 */
#include "core/library_image.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace zq {
namespace core {

namespace {

bool ReadAt(int fd, void* buffer, size_t size, off_t offset)
{
    return pread(fd, buffer, size, offset) == static_cast<ssize_t>(size);
}

bool SegmentsWithin(int fd, uint64_t fileSize)
{
    Elf64_Ehdr header;
    if (!ReadAt(fd, &header, sizeof(header), 0) || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64)
        return true;  // not ours to judge
    if (header.e_phentsize != sizeof(Elf64_Phdr))
        return true;
    std::vector<Elf64_Phdr> segments(header.e_phnum);
    const size_t tableSize = segments.size() * sizeof(Elf64_Phdr);
    // Subtracting from fileSize avoids the overflow that `e_phoff + tableSize` could wrap into
    // with a huge offset. The segment check below uses the same form.
    if (header.e_phoff > fileSize || tableSize > fileSize - header.e_phoff)
        return false;
    if (!ReadAt(fd, segments.data(), tableSize, static_cast<off_t>(header.e_phoff)))
        return false;
    for (const auto& segment : segments) {
        if (segment.p_type == PT_LOAD &&
            (segment.p_offset > fileSize || segment.p_filesz > fileSize - segment.p_offset))
            return false;
    }
    return true;
}

}  // namespace

bool LibraryImageComplete(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;
    struct stat status {};
    // A failed fstat counts as complete, so the loader decides.
    const bool complete = fstat(fd, &status) != 0 || SegmentsWithin(fd, static_cast<uint64_t>(status.st_size));
    close(fd);
    return complete;
}

}  // namespace core
}  // namespace zq
