#pragma once
// Content types of served files, looked up from the file name's extension.
#include <string>

namespace kastrel::server {

// "application/octet-stream" for an unknown or missing extension; letter case is ignored.
std::string MimeTypeOf(const std::string& fileName);

} // namespace kastrel::server
