#pragma once
// The record of one package in the making, so that a "/DisposeMp4" repeated after a crash
// completes exactly that package: which video, which template files it copies, which step
// it reached. It lives in the program folder, outside the storage, so that no course file
// list and no publisher ever shows it; it goes when the package is complete.
#include <optional>
#include <string>
#include <vector>

namespace kastrel::server {

struct TPackageRecord {
    std::string video;              // the uploaded video, native path
    std::string step;               // "copy", "grab", "rename" or "index": the step begun last
    std::vector<std::string> files; // template files this package copies, relative paths
    bool renamed = false;           // the video became "Video1.mp4"
};

class TPackageRecords {
public:
    // folder: where the records are kept (made when the first is written).
    explicit TPackageRecords(std::string folder) : FFolder(std::move(folder)) {}
    // The record of the package in packageFolder, if one is in the making.
    std::optional<TPackageRecord> Load(const std::string& packageFolder) const;
    // Written whole or not at all. Throws std::runtime_error naming the file when it cannot.
    void Save(const std::string& packageFolder, const TPackageRecord& record) const;
    void Remove(const std::string& packageFolder) const;
    std::string PathFor(const std::string& packageFolder) const;

private:
    std::string FFolder;
};

} // namespace kastrel::server
