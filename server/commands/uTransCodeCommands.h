#pragma once
// /ConvetMp4 and /QueryConvert on the HTTP command service. The job description comes from
// the caller's own address; both of its paths go through the storage root.
#include "server/http/uHttpService.h"
#include "server/http/uStorageRoots.h"
#include "server/transcode/uTransCodeJobs.h"

namespace kastrel::server {

// storage may be nullptr (no usable root): every source is then answered as missing.
void AddTransCodeCommands(THttpCommandService& http, TTransCodeJobs& jobs, const TStorageRoots* storage);

// URLPath must be a port, optionally followed by a path: "8080/cms/Job.aspx". Anything that
// could make the description URL name another host or carry a second query is refused.
bool PortAndPathAcceptable(const std::string& urlPath);

// Asks the CMS where a record's source and target files are (the last "Item" wins);
// outputs stay untouched when none is given. "/" becomes a backslash except in a path that starts
// with "/" (a POSIX path). Throws std::runtime_error when an Item lacks
// one of its two attributes.
void FetchItemPaths(const std::string& host, const std::string& portAndPath, const std::string& recordId,
                    std::string& sourcePath, std::string& targetPath);

} // namespace kastrel::server
