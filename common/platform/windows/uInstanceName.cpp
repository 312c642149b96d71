#include "common/platform/windows/uInstanceName.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace kastrel {

std::wstring InstanceNameSuffix() {
    const wchar_t* dir = ::_wgetenv(L"KASTREL_MACHINE_DIR");
    if (!dir || !*dir) return L"";
    // FNV-1a: the same digest in every program that reads the same folder name.
    std::uint64_t h = 1469598103934665603ull;
    for (const wchar_t* p = dir; *p; ++p) {
        h ^= static_cast<std::uint64_t>(*p);
        h *= 1099511628211ull;
    }
    wchar_t text[24];
    std::swprintf(text, 24, L"-%016llx", static_cast<unsigned long long>(h));
    return text;
}

} // namespace kastrel
