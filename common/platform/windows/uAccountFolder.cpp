#include "common/platform/uAccountFolder.h"

#include <cstdlib>
#include <stdexcept>

#include "common/platform/windows/uWide.h"

namespace kastrel {

std::string AccountProgramFolder() {
    const wchar_t* local = ::_wgetenv(L"LOCALAPPDATA");
    if (local == nullptr || *local == L'\0')
        throw std::runtime_error("program folder: %LOCALAPPDATA% is not set");
    return Narrow(std::wstring(local) + L"\\Kastrel/");
}

} // namespace kastrel
