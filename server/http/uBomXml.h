#pragma once
// The small XML files Receptra writes for its peers: version "1.0", encoding "UTF-8", one
// byte-order mark in front, and the file replaced whole (temporary file and rename), so that
// a reader never sees half of one.
#include <string>

namespace pugi {
class xml_document;
}

namespace kastrel::server {

// Throws std::system_error naming the path when it cannot be written.
void SaveBomXml(const pugi::xml_document& document, const std::string& path);

} // namespace kastrel::server
