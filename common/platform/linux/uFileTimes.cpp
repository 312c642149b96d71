/*
 * Reads a file's kind, size, permissions and times, and sets its times, with every time as one
 * count of nanoseconds since 1970.
 */
#include "common/platform/uFileTimes.h"

#include <sys/stat.h>

namespace kastrel {

namespace {

long long NsOf(const timespec& t) {
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

timespec TimespecOf(long long ns) {
    timespec t{};
    t.tv_sec = static_cast<time_t>(ns / 1000000000LL);
    t.tv_nsec = static_cast<long>(ns % 1000000000LL);
    // Division rounds towards zero, but tv_nsec must not be negative: -1 ns gives 0 s and -1 ns,
    // which becomes -1 s and 999999999 ns.
    if (t.tv_nsec < 0) {
        t.tv_nsec += 1000000000L;
        --t.tv_sec;
    }
    return t;
}

void FactsOf(const struct stat& st, TFileFacts& facts) {
    facts.regular = S_ISREG(st.st_mode);
    facts.folder = S_ISDIR(st.st_mode);
    facts.size = static_cast<long long>(st.st_size);
    // The mask keeps the set-user-ID, set-group-ID and sticky bits along with the nine access
    // bits.
    facts.permissions = static_cast<unsigned>(st.st_mode & 07777);
    facts.accessNs = NsOf(st.st_atim);
    facts.modifiedNs = NsOf(st.st_mtim);
}

} // namespace

bool FileFactsOf(int fd, TFileFacts& facts) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    FactsOf(st, facts);
    return true;
}

bool PathFactsOf(const std::string& path, TFileFacts& facts, bool followLinks) {
    struct stat st {};
    // lstat describes a link itself, so with followLinks false a link is neither regular nor a
    // folder.
    if ((followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return false;
    FactsOf(st, facts);
    return true;
}

int SetFileTimes(int fd, long long accessNs, long long modifiedNs) {
    const timespec times[2] = {TimespecOf(accessNs), TimespecOf(modifiedNs)};
    return ::futimens(fd, times);
}

} // namespace kastrel
