/*
 * Answers questions about the process and its system: program path, volume space, process id,
 * locale and where standard error goes.
 */
#include "common/platform/uSystem.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace kastrel {

std::string ExecutablePath() {
    std::error_code ec;
    std::string p = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec) return {};
    // The kernel's name for a file replaced while it runs (a package upgrade); the path is
    // the installed program's, now the new version's.
    static const std::string deleted = " (deleted)";
    if (p.ends_with(deleted)) p.resize(p.size() - deleted.size());
    return p;
}

bool VolumeSpace(const std::string& root, unsigned long long& freeBytes, unsigned long long& totalBytes) {
    struct statvfs st {};
    // statvfs fails on an empty path, so the current folder stands in.
    std::string target = root.empty() ? "." : root;
    if (::statvfs(target.c_str(), &st) != 0) return false;
    // f_bavail leaves out blocks reserved for root. Both counts are in f_frsize units: 1000 blocks
    // of 4096 make 4096000 bytes.
    freeBytes = static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
    totalBytes = static_cast<unsigned long long>(st.f_blocks) * st.f_frsize;
    return true;
}

long ProcessId() {
    return static_cast<long>(::getpid());
}

void WriteStandardError(const std::string& bytes) {
    (void)!::write(STDERR_FILENO, bytes.data(), bytes.size());
}

std::string UserLocaleName() {
    // In order of precedence: LC_ALL overrides the others, and an empty value counts as unset.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(name);
        if (v && *v) return v;
    }
    return "";
}

bool StderrIsJournal() {
    const char* js = std::getenv("JOURNAL_STREAM");
    if (js == nullptr) return false;
    unsigned long long dev = 0, ino = 0;
    if (std::sscanf(js, "%llu:%llu", &dev, &ino) != 2) return false;
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0) return false;
    // The variable is inherited even when standard error has been redirected, so the device and
    // inode must match the stream actually open.
    return static_cast<unsigned long long>(st.st_dev) == dev &&
           static_cast<unsigned long long>(st.st_ino) == ino;
}

} // namespace kastrel
