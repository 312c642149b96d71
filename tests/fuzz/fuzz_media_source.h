#pragma once
// An input of the fuzzer as a file the media code can open by name: an in-memory file
// (memfd), named through /proc/self/fd, so that the real open with its whitelists runs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace kastrel::fuzz {

class TMemoryFile {
public:
    TMemoryFile(const uint8_t* data, size_t size) : FFd(::memfd_create("fuzz-media", MFD_CLOEXEC)) {
        if (FFd < 0) return;
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(FFd, data + done, size - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    }
    ~TMemoryFile() {
        if (FFd >= 0) ::close(FFd);
    }
    TMemoryFile(const TMemoryFile&) = delete;
    TMemoryFile& operator=(const TMemoryFile&) = delete;
    bool Ok() const { return FFd >= 0; }
    std::string Path() const { return "/proc/self/fd/" + std::to_string(FFd); }

private:
    int FFd;
};

// Smaller than the server's bound, so that one input cannot take the fuzzer's memory.
inline constexpr int64_t FUZZ_MAX_PIXELS = int64_t{2048} * 2048;

} // namespace kastrel::fuzz
