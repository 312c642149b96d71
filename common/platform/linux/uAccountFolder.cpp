#include "common/platform/uAccountFolder.h"

#include <cstdlib>

namespace kastrel {

std::string AccountProgramFolder() {
    const char* data = std::getenv("XDG_DATA_HOME");
    std::string base;
    if (data != nullptr && data[0] == '/') {
        base = data;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home != nullptr && home[0] != '\0' ? home : "/tmp") + "/.local/share";
    }
    if (base.back() != '/') base += '/';
    return base + "kastrel/";
}

} // namespace kastrel
