/*
 * Creates a new file from a template ending in six X's and returns its write-only descriptor, or
 * -1 with errno set. Each attempt tries another hex suffix and lets the exclusive open decide
 * whether the name is free; the caller's template changes only on success.
 */
#include "common/platform/uTempFile.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include "common/platform/windows/uWide.h"

namespace kastrel {

int CreateUniqueFile(std::string& pathTemplate) {
    constexpr std::size_t SUFFIX = 6;
    if (pathTemplate.size() < SUFFIX ||
        pathTemplate.compare(pathTemplate.size() - SUFFIX, SUFFIX, "XXXXXX") != 0) {
        errno = EINVAL;
        return -1;
    }
    static std::atomic<unsigned> serial{0};
    const std::string stem = pathTemplate.substr(0, pathTemplate.size() - SUFFIX);
    for (int attempt = 0; attempt < 100; ++attempt) {
        char unique[16];
        // The serial separates threads and attempts that share a clock tick.
        const unsigned n = (::GetCurrentProcessId() * 2654435761u) ^ (::GetTickCount() + ++serial * 40503u);
        std::snprintf(unique, sizeof unique, "%06x", n & 0xFFFFFF);
        const std::string name = stem + unique;
        int fd = -1;
        try {
            // _O_EXCL: made by this call, never one that was there.
            fd = ::_wopen(Widen(name).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                          _S_IREAD | _S_IWRITE);
        } catch (const std::exception&) {
            errno = EINVAL;
            return -1;
        }
        if (fd >= 0) {
            pathTemplate = name;
            return fd;
        }
        // Only a taken name is worth another try; a missing directory, say, would fail the same
        // way each time.
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

} // namespace kastrel
