#include "framelift/uJpegSave.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <turbojpeg.h>
#include <unistd.h>

namespace framelift {

namespace {

// The quality the Windows imaging encoder uses when it is given no parameters.
constexpr int kJpegQuality = 75;

bool WriteAll(int fd, const unsigned char* data, unsigned long size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<unsigned long>(n);
    }
    return true;
}

std::string TemporaryName(const std::string& path) {
    static std::atomic<unsigned long> counter{0};
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, ".part-%ld-%lu", static_cast<long>(::getpid()), ++counter);
    return path + suffix;
}

bool WriteFileAtomically(const std::string& path, const unsigned char* data, unsigned long size) {
    const std::string temp = TemporaryName(path);
    // 0666 under the umask: the picture must stay readable to the web server that
    // publishes the package, as a file the imaging library created would be.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, data, size);
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = std::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

} // namespace

bool SaveBgrAsJpeg(const uint8_t* pixels, int width, int pitch, int height, const std::string& path) {
    tjhandle encoder = tjInitCompress();
    if (encoder == nullptr) return false;
    unsigned char* jpeg = nullptr;
    unsigned long jpegSize = 0;
    const bool encoded = tjCompress2(encoder, pixels, width, pitch, height, TJPF_BGR, &jpeg, &jpegSize,
                                     TJSAMP_420, kJpegQuality, 0) == 0;
    tjDestroy(encoder);
    const bool written = encoded && WriteFileAtomically(path, jpeg, jpegSize);
    tjFree(jpeg);
    return written;
}

} // namespace framelift
