/*
 * Points a course folder's project file at its new place: the document is parsed whole, four texts
 * under Info are set in memory, and the file is then replaced. A false result from the early
 * returns means nothing was written, while a later one can also follow a successful write.
 */
#include "client/download/uProjectFile.h"

#include <filesystem>
#include <pugixml.hpp>
#include <sstream>

#include "common/platform/uPath.h"
#include "common/uFileUtil.h"
#include "common/uLog.h"
#include "common/uPaths.h"

namespace kastrel::client {

bool UpdateProjectFile(const std::string& folder, const std::string& caption, const std::string& lmsIP,
                       const std::string& lmsPort) {
    WriteLog("Project.ms Path---->>：" + folder);
    std::string file = JoinPath(folder, PROJECT_FILE_NAME);
    std::error_code ec;
    // With the error_code overload a path that cannot be examined counts as no file instead of
    // throwing.
    if (folder.empty() || !std::filesystem::is_regular_file(PathOf(file), ec)) return false;
    // Whitespace, comments and the declaration are kept, so that only the four texts change.
    const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_declaration |
                             pugi::parse_comments | pugi::parse_pi | pugi::parse_doctype;
    pugi::xml_document doc;
    if (!doc.load_file(PathOf(file).c_str(), options)) return false;
    bool ok = true;
    pugi::xml_node info = doc.child("Info");
    if (info) {
        const std::pair<const char*, std::string> values[] = {{"InVideoPath", folder},
                                                              {"VideoSavePath", JoinPath(caption, "Editor")},
                                                              {"LMSServerIP", lmsIP},
                                                              {"LMSServerPort", lmsPort}};
        for (const auto& [name, value] : values) {
            pugi::xml_node el = info.child(name);
            // A missing element is appended as the last child of Info, so the four values exist
            // afterwards either way.
            if (!el) el = info.append_child(name);
            el.text().set(value.c_str());
        }
    } else {
        ok = false;
    }
    try {
        std::ostringstream out;
        // Raw output adds no indentation to the whitespace kept by the parse. The no_declaration
        // flag only stops pugixml from adding a declaration; a parsed one is a node and is still
        // written.
        doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
        WriteFileAtomic(file, out.str());
        WriteLog("Save Project.ms Path:" + file);
    } catch (const std::exception& e) {
        WriteLog(std::string("Project.ms not written: ") + e.what());
        ok = false;
    }
    return ok;
}

} // namespace kastrel::client
