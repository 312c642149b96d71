/*
 * Streams a file through one XXH3 state a block at a time, so memory use does not grow with the
 * file. FileDigest opens the path, turns away what is no regular file and closes its descriptor on
 * success and failure alike; FileDigestOf does the hashing and leaves the descriptor open for its
 * caller. Failures come out as exceptions, not as an empty digest.
 */
#include "common/uDigest.h"

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>
#include <xxhash.h>

#include "common/platform/uFileIo.h"

namespace kastrel {

namespace {
constexpr std::size_t BLOCK = 1 << 20;

struct TStateFree {
    void operator()(XXH3_state_t* s) const { XXH3_freeState(s); }
};
} // namespace

std::string FileDigestOf(int fd, const std::string& pathForErrors) {
    std::unique_ptr<XXH3_state_t, TStateFree> state(XXH3_createState());
    if (!state || XXH3_128bits_reset(state.get()) != XXH_OK) throw std::bad_alloc();
    std::vector<char> buf(BLOCK);
    for (;;) {
        long long n = ReadFd(fd, buf.data(), buf.size());
        if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + pathForErrors);
        if (n == 0) break;
        // A read may bring less than a full block, so only the n bytes it returned are hashed.
        XXH3_128bits_update(state.get(), buf.data(), static_cast<std::size_t>(n));
    }
    XXH128_canonical_t canon;
    XXH128_canonicalFromHash(&canon, XXH3_128bits_digest(state.get()));
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : canon.digest) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

std::string FileDigest(const std::string& path) {
    int fd = OpenFile(path, TFileMode::Read);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    if (RegularFileSize(fd) < 0) {
        CloseFd(fd);
        throw std::system_error(EINVAL, std::generic_category(), "not a regular file: " + path);
    }
    AdviseSequential(fd, 0);
    try {
        std::string d = FileDigestOf(fd, path);
        CloseFd(fd);
        return d;
    } catch (...) {
        CloseFd(fd);
        throw;
    }
}

} // namespace kastrel
