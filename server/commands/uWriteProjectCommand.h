#pragma once
// "/WriteProject": fetches a URL into a file in 1 MiB ranges. The file is written under a
// temporary name in the same folder and takes the target's name only when every byte
// arrived, so a cut download never stands in for the project.
#include <string>

namespace kastrel {
class THttpClient;
}

namespace kastrel::server {

class TStorageRoots;
class THttpCommandService;

// "0" the whole file arrived; "-1" no size was learned (or it is zero), the URL is not http,
// the target lies outside the roots, or the download ended early (an earlier file stays).
std::string WriteProject(const TStorageRoots* roots, const std::string& url, const std::string& savePath,
                         THttpClient& client);

void AddProjectWriterCommand(THttpCommandService& service, const TStorageRoots* roots);

} // namespace kastrel::server
