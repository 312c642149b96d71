#include "server/http/uBomXml.h"

#include "common/uFileUtil.h"

#include <pugixml.hpp>
#include <sstream>

namespace kastrel::server {

void SaveBomXml(const pugi::xml_document& document, const std::string& path) {
    std::ostringstream out;
    out << "\xEF\xBB\xBF";
    // The declaration is written here, so a document that carries one would have it twice.
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    document.save(out, "  ", pugi::format_default | pugi::format_no_declaration, pugi::encoding_utf8);
    WriteFileAtomic(path, out.str());
}

} // namespace kastrel::server
