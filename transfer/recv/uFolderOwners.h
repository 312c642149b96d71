#pragma once
// Which sender a course folder belongs to. The first connection that creates a course folder
// (the path component "CW<digits>" of a target path; where a path has none, the file's own
// folder) records its address with the folder, as the extended attribute user.kastrel.sender,
// so that every Receptra sharing the volume sees it. On a file system without extended
// attributes the record is a file in the fallback store, a folder beside the course folders
// that no path a peer names can reach (the storage roots refuse its name) and that no file
// list names. Folders made before, or by the copy route, carry no record: nobody owns them.
#include <string>
#include <vector>

#include "common/uAllowFrom.h"

namespace kastrel::server {

constexpr const char* OWNER_ATTRIBUTE = "user.kastrel.sender";
constexpr const char* OWNER_STORE = ".kastrel-owners"; // the fallback store's folder name

// The course folder of a native target path inside root: up to its first "CW<digits>"
// component below root, else the path's parent folder.
std::string CourseFolderOf(const std::string& root, const std::string& native);

struct TOwnerRecord {
    enum class EState { Missing, Unclaimed, Owned } state = EState::Missing;
    std::string sender; // when Owned
};

class TFolderOwners {
public:
    // root: the storage root (native); the fallback store is <root>/.kastrel-owners.
    // shared: senders that may write into any course folder. useAttributes false keeps every
    // record in the store (as on a file system without extended attributes).
    TFolderOwners(std::string root, TAllowList shared = TAllowList(""), bool useAttributes = true);

    // The course folder's record (Missing when the folder does not exist).
    TOwnerRecord Read(const std::string& folder) const;
    // Creates the course folder (and its parents) for sender. Owned by sender when this call
    // made it; otherwise what its record says.
    TOwnerRecord CreateFor(const std::string& folder, const std::string& sender) const;
    // Forgets the records of folder and of every course folder below it (the folder itself is
    // being deleted); the attribute goes with the folder, the store's files are removed here.
    void Forget(const std::string& folder) const;
    bool Shared(const std::string& sender) const { return FShared.Allows(sender); }
    const std::string& Root() const { return FRoot; }

private:
    std::string StoreFile(const std::string& folder) const;
    bool WriteRecord(const std::string& folder, const std::string& sender) const;

    std::string FRoot;
    TAllowList FShared;
    bool FUseAttributes;
};

} // namespace kastrel::server
