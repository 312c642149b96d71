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

} // namespace kastrel::server
