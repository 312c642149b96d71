/*
 * Finds the course folder a target path belongs to and keeps which sender owns it. A record is an
 * extended attribute on the folder or, where attributes are off or refused, a small file in a
 * store under the root. Read asks the attribute first and then the store; CreateFor makes the
 * folder and writes its record, and Forget clears the store files of a folder and of those below
 * it.
 */
#include "transfer/recv/uFolderOwners.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <xxhash.h>

namespace fs = std::filesystem;

namespace kastrel::server {

namespace {

// Takes "CW" and at least one digit: CW7 and CW0123 pass; CW, cw7 and CW7a do not.
bool IsCourseName(const std::string& name) {
    if (name.size() < 3 || name[0] != 'C' || name[1] != 'W') return false;
    for (std::size_t i = 2; i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

bool NoAttributes(int e) {
    return e == ENOTSUP || e == EOPNOTSUPP || e == EPERM;
}

} // namespace

// The root's parts are counted off, not compared, so native must lie under root. With root /data,
// /data/a/CW12/b/x.mp4 gives /data/a/CW12, while /data/a/x.mp4, with no course folder, gives
// /data/a. The last part is the file's own name and is not taken as a course folder.
std::string CourseFolderOf(const std::string& root, const std::string& native) {
    const fs::path target(native);
    const fs::path base(root);
    fs::path prefix;
    auto t = target.begin();
    for (auto b = base.begin(); b != base.end() && t != target.end(); ++b, ++t) prefix /= *t;
    for (; t != target.end(); ++t) {
        prefix /= *t;
        if (std::next(t) != target.end() && IsCourseName(t->string())) return prefix.string();
    }
    return target.parent_path().string();
}

TFolderOwners::TFolderOwners(std::string root, TAllowList shared, bool useAttributes)
    : FRoot(std::move(root)), FShared(std::move(shared)), FUseAttributes(useAttributes) {}

std::string TFolderOwners::StoreFile(const std::string& folder) const {
    std::string rel = fs::path(folder).lexically_relative(FRoot).generic_string();
    char name[40];
    std::snprintf(name, sizeof name, "%016llx",
                  static_cast<unsigned long long>(XXH3_64bits(rel.data(), rel.size())));
    return FRoot + "/" + OWNER_STORE + "/" + name;
}

TOwnerRecord TFolderOwners::Read(const std::string& folder) const {
    TOwnerRecord r;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return r;
    r.state = TOwnerRecord::EState::Unclaimed;
    char buf[128];
    ssize_t n = FUseAttributes ? ::getxattr(folder.c_str(), OWNER_ATTRIBUTE, buf, sizeof buf - 1) : -1;
    // A missing or empty attribute falls through to the store, where WriteRecord puts the record
    // on volumes without attributes.
    if (n > 0) {
        r.state = TOwnerRecord::EState::Owned;
        r.sender.assign(buf, static_cast<std::size_t>(n));
        return r;
    }
    // The store: "<sender>\n<folder relative to the root>" (a hash collision shows as another
    // folder's name and counts as no record).
    FILE* f = std::fopen(StoreFile(folder).c_str(), "r");
    if (!f) return r;
    char line[512];
    std::string sender, rel;
    if (std::fgets(line, sizeof line, f)) sender = line;
    if (std::fgets(line, sizeof line, f)) rel = line;
    std::fclose(f);
    while (!sender.empty() && sender.back() == '\n') sender.pop_back();
    while (!rel.empty() && rel.back() == '\n') rel.pop_back();
    if (!sender.empty() && rel == fs::path(folder).lexically_relative(FRoot).generic_string()) {
        r.state = TOwnerRecord::EState::Owned;
        r.sender = sender;
    }
    return r;
}

bool TFolderOwners::WriteRecord(const std::string& folder, const std::string& sender) const {
    if (FUseAttributes) {
        // XATTR_CREATE here and O_EXCL below refuse to replace a record, so the first owner stays;
        // a failure other than those in NoAttributes, such as EEXIST, does not go on to the store.
        if (::setxattr(folder.c_str(), OWNER_ATTRIBUTE, sender.data(), sender.size(), XATTR_CREATE) == 0)
            return true;
        if (!NoAttributes(errno)) return false;
    }
    std::error_code ec;
    fs::create_directories(FRoot + "/" + OWNER_STORE, ec);
    const std::string file = StoreFile(folder);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const std::string text =
        sender + "\n" + fs::path(folder).lexically_relative(FRoot).generic_string() + "\n";
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Close runs even after a short write, and its own error counts as failure too.
    ok = ::close(fd) == 0 && ok;
    return ok;
}

TOwnerRecord TFolderOwners::CreateFor(const std::string& folder, const std::string& sender) const {
    std::error_code ec;
    fs::create_directories(fs::path(folder).parent_path(), ec);
    // Whoever's mkdir succeeds made the folder: two senders racing get one owner.
    if (::mkdir(folder.c_str(), 0755) == 0) {
        TOwnerRecord r;
        r.state = TOwnerRecord::EState::Owned;
        r.sender = sender;
        WriteRecord(folder, sender);
        return r;
    }
    // A folder that already exists yields its recorded owner, or Unclaimed when it has no record.
    return Read(folder);
}

void TFolderOwners::Forget(const std::string& folder) const {
    const std::string store = FRoot + "/" + OWNER_STORE;
    std::error_code ec;
    if (!fs::is_directory(store, ec)) return;
    const std::string rel = fs::path(folder).lexically_relative(FRoot).generic_string();
    // The file names are hashes and do not show which folders lie below this one, so each record
    // is opened and its second line compared.
    for (const auto& e : fs::directory_iterator(store, ec)) {
        FILE* f = std::fopen(e.path().c_str(), "r");
        if (!f) continue;
        char line[512];
        std::string recorded;
        if (std::fgets(line, sizeof line, f) && std::fgets(line, sizeof line, f)) recorded = line;
        std::fclose(f);
        while (!recorded.empty() && recorded.back() == '\n') recorded.pop_back();
        // The added slash keeps siblings apart: forgetting a/CW1 also removes the record of
        // a/CW1/b but keeps that of a/CW12.
        if (recorded == rel || recorded.rfind(rel + "/", 0) == 0) fs::remove(e.path(), ec);
    }
}

} // namespace kastrel::server
