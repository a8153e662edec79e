/*
 * Matches each function a library exports against the entry names the service reports missing, and
 * writes one hint for each pair that matches. Demangled turns a mangled C++ name into its
 * signature, UnqualifiedName cuts that down to the bare function name, and SameIgnoringCase
 * compares the result with each missing entry; a name that does not demangle is compared as it
 * stands. Each hint names the export, its C++ signature when it has one, and why the service
 * passes it by.
 */
#include "entry_hints.h"

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

namespace {

// The C++ signature behind a mangled name, or empty for a C name.
std::string Demangled(const std::string& symbol)
{
    int status = 0;
    // __cxa_demangle returns a malloc'ed buffer, so the unique_ptr frees it with std::free; a name
    // that is not mangled, such as "Load", gives a nonzero status and so an empty result.
    std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status),
                                                 std::free);
    return status == 0 && text ? std::string(text.get()) : std::string();
}

// "ns::Load(void*, void*)" -> "Load".
std::string UnqualifiedName(const std::string& signature)
{
    // With no '(' find gives npos and substr keeps the whole name.
    const std::string name = signature.substr(0, signature.find('('));
    const size_t scope = name.rfind("::");
    return scope == std::string::npos ? name : name.substr(scope + 2);
}

bool SameIgnoringCase(const std::string& a, const std::string& b)
{
    // The size check comes first so std::equal never reads past the end of b; characters go
    // through unsigned char because tolower is undefined for negative values other than EOF.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::vector<std::string> EntryHints(const std::vector<std::string>& exported, const std::vector<std::string>& missing)
{
    std::vector<std::string> hints;
    for (const auto& symbol : exported) {
        const std::string signature = Demangled(symbol);
        const std::string name = signature.empty() ? symbol : UnqualifiedName(signature);
        for (const auto& entry : missing) {
            if (!SameIgnoringCase(name, entry))
                continue;
            std::string hint = "exports \"" + symbol + "\"";
            if (!signature.empty())
                hint += ", " + signature + " with C++ linkage";
            hint += "; the service looks for \"" + entry + "\" only";
            // E.g. export "load" with "Load" missing gets the case note; "_Z4LoadPvS_" demangles
            // to "Load(void*, void*)", matches exactly and gets only the extern "C" advice.
            if (name != entry)
                hint += " (names are case-sensitive)";
            if (!signature.empty())
                hint += "; declare the entry extern \"C\", as dvrplugin_helpers.h does";
            hints.push_back(hint);
        }
    }
    return hints;
}
