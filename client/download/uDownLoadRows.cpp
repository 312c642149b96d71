/*
 * Keeps the list of waiting and unfinished downloads in an XML file so that it survives a restart.
 * TDownLoadRowsKeeper::Update writes the text DownLoadRowsText builds, and LoadDownLoadRows turns
 * such a file back into rows. Both directions use the FIELDS table, so they agree on the attribute
 * names.
 */
#include "client/download/uDownLoadRows.h"

#include <filesystem>
#include <pugixml.hpp>
#include <sstream>

#include "common/platform/uPath.h"
#include "common/uFileUtil.h"
#include "common/uLog.h"

namespace kastrel::client {

namespace {

// The state is not kept: every stored row comes back waiting, and progress never rewrites the file.
struct TField {
    const char* name;
    std::string TDownLoadRow::*member;
};
// A new stored column needs only an entry here. Changing a name makes the values in existing files
// load as empty.
const TField FIELDS[] = {
    {"Caption", &TDownLoadRow::Caption},       {"Time", &TDownLoadRow::Time},
    {"BaseURL", &TDownLoadRow::BaseURL},       {"Message", &TDownLoadRow::Message},
    {"LMSIP", &TDownLoadRow::LMSIP},           {"LMSPort", &TDownLoadRow::LMSPort},
    {"RecordID", &TDownLoadRow::RecordID},     {"ResourceID", &TDownLoadRow::ResourceID},
    {"CourseHost", &TDownLoadRow::CourseHost}, {"CourseFolder", &TDownLoadRow::CourseFolder}};

bool IsDone(const std::string& state, const std::string& succeeded, const std::string& failed) {
    // Failure must match exactly, success only at the start: with "Done" as the success text,
    // "Done 12:30" counts as done.
    return state == failed || state.rfind(succeeded, 0) == 0;
}

} // namespace

std::string DownLoadRowsText(const std::vector<TDownLoadRow>& rows, const std::string& succeededText,
                             const std::string& failedText) {
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("DownLoadInfo");
    for (const TDownLoadRow& row : rows) {
        if (IsDone(row.State, succeededText, failedText)) continue;
        pugi::xml_node r = root.append_child("Row");
        for (const TField& f : FIELDS) r.append_attribute(f.name).set_value((row.*f.member).c_str());
    }
    std::ostringstream out;
    doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
    return out.str();
}

std::vector<TDownLoadRow> LoadDownLoadRows(const std::string& fileName, const std::string& waitingText) {
    std::vector<TDownLoadRow> rows;
    std::error_code ec;
    // No file is the normal case before the first save, so it is not logged.
    if (!std::filesystem::exists(PathOf(fileName), ec)) return rows;
    pugi::xml_document doc;
    if (!doc.load_file(PathOf(fileName).c_str())) {
        WriteLog("Download rows not restored, unreadable file: " + fileName);
        return rows;
    }
    for (pugi::xml_node r : doc.child("DownLoadInfo").children("Row")) {
        TDownLoadRow row;
        // An attribute the file lacks gives an empty string, so older files still load.
        for (const TField& f : FIELDS) row.*f.member = r.attribute(f.name).value();
        // Without a base URL there is nothing to fetch from, so the row is dropped.
        if (row.BaseURL.empty()) continue;
        row.State = waitingText; // a job cut by the restart waits for its turn again
        rows.push_back(std::move(row));
    }
    return rows;
}

void TDownLoadRowsKeeper::Update(const std::vector<TDownLoadRow>& rows, const std::string& succeededText,
                                 const std::string& failedText) {
    try {
        FFile.Write(DownLoadRowsText(rows, succeededText, failedText));
    } catch (const std::exception& e) {
        WriteLog(std::string("Download rows not saved: ") + e.what());
    }
}

} // namespace kastrel::client
