#pragma once
#include <string>
#include <utility>

namespace kastrel {

// Replaces the file with data so that a crash leaves either the old or the new content:
// a temporary file beside it, fsync, rename, fsync of the folder. Throws std::system_error.
void WriteFileAtomic(const std::string& path, const std::string& data);

// A file rewritten (atomically) only when its text differs from what was written or taken as
// written last, so saving after every change costs nothing when nothing changed.
class TChangedFileWriter {
public:
    explicit TChangedFileWriter(std::string path) : FPath(std::move(path)) {}
    // Throws what WriteFileAtomic throws; a failed write leaves the text unknown.
    void Write(std::string text) {
        if (FKnown && text == FLast) return;
        FKnown = false;
        WriteFileAtomic(FPath, text);
        FLast = std::move(text);
        FKnown = true;
    }
    void Assume(std::string text) {
        FLast = std::move(text);
        FKnown = true;
    }
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
    std::string FLast;
    bool FKnown = false;
};

// Gives the file at from the name to, unless to exists: then nothing moves and the result
// is EEXIST. Returns 0 or the errno of the failure. Where the file system refuses
// RENAME_NOREPLACE (a GlusterFS mount answers EINVAL), a hard link under the new name
// followed by removing the old one keeps the same never-replace rule.
int RenameNoReplace(const std::string& from, const std::string& to);

// The same with the rename system call given, so that tests can stand for a file system
// that refuses the flag (Linux only).
using TRenameat2Fn = int (*)(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                             unsigned int flags);
int RenameNoReplace(const std::string& from, const std::string& to, TRenameat2Fn renameat2Fn);

// Reads a whole file; throws std::system_error naming the path.
std::string ReadFile(const std::string& path);

} // namespace kastrel
