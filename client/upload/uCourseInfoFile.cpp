#include "client/upload/uCourseInfoFile.h"

#include <filesystem>
#include <pugixml.hpp>
#include <sstream>

#include "common/platform/uPath.h"
#include "common/uFileUtil.h"
#include "common/uLog.h"
#include "common/uParams.h"

namespace kastrel::client {

namespace {

std::string Quoted(const std::string& item) {
    std::string out = "\"";
    for (char c : item) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string Suffix(const TUploadRow& row) {
    std::string s = "&CWName=" + row.CWName;
    if (row.SingleFile()) s += "&" + Quoted("FileName=" + row.FileName);
    return s;
}

void BuildDocument(pugi::xml_document& doc, const std::vector<TUploadRow>& rows, const std::string& succeeded,
                   std::vector<std::string>* infos) {
    auto decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    auto index = doc.append_child("CourseInfo").append_child("CourseIndex");
    for (const auto& row : rows) {
        if (TTaskList::IsDoneText(row.State, succeeded)) continue;
        std::string text = TaskInfoText(row);
        index.append_child("Info").text().set(text.c_str());
        if (infos) infos->push_back(std::move(text));
    }
}

std::string Serialise(const pugi::xml_document& doc) {
    std::ostringstream out;
    doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
    return out.str();
}

} // namespace

std::string TaskInfoText(const TUploadRow& row) {
    // A restored row carries the items already: they are replaced, never appended again, so
    // the text holds one CW name that stays the row's own from run to run.
    std::string params = RemoveParamItems(RemoveParamItems(row.Params, "CWName"), "FileName");
    return params + Suffix(row);
}

std::string TaskFileText(const std::vector<TUploadRow>& rows, const std::string& succeededText) {
    pugi::xml_document doc;
    BuildDocument(doc, rows, succeededText, nullptr);
    return Serialise(doc);
}

bool SaveTaskList(const std::string& fileName, const std::vector<TUploadRow>& rows,
                  const std::string& succeededText) {
    try {
        WriteLog("Write XML File");
        pugi::xml_document doc;
        std::vector<std::string> infos;
        BuildDocument(doc, rows, succeededText, &infos);
        for (const auto& info : infos) WriteLog("Save Upload Info---->>:" + info);
        WriteFileAtomic(fileName, Serialise(doc));
        return true;
    } catch (const std::exception& e) {
        WriteLog("Save SaveIndex CourseInfo.Xml Failed!");
        DebugTrace(std::string("CourseInfo.xml: ") + fileName + ": " + e.what());
        return false;
    }
}

void LoadTaskList(const std::string& fileName, const std::function<void(const std::string&)>& handler) {
    std::error_code ec;
    if (!std::filesystem::exists(PathOf(fileName), ec)) return;
    pugi::xml_document doc;
    if (!doc.load_file(PathOf(fileName).c_str())) return;
    pugi::xml_node root = doc.child("CourseInfo");
    if (!root || !root.first_child()) return;
    for (pugi::xml_node info : root.child("CourseIndex").children()) {
        if (info.type() != pugi::node_element) continue;
        try {
            handler(info.text().get());
        } catch (const std::exception& e) {
            DebugTrace(std::string("CourseInfo.xml: stored task not restored: ") + e.what());
            return;
        }
    }
}

void TTaskFileKeeper::Assume(const std::vector<TUploadRow>& rows, const std::string& succeededText) {
    FFile.Assume(TaskFileText(rows, succeededText));
}

std::string TTaskFileKeeper::Update(const std::vector<TUploadRow>& rows, const std::string& succeededText) {
    try {
        FFile.Write(TaskFileText(rows, succeededText));
        return "";
    } catch (const std::exception& e) {
        DebugTrace(std::string("CourseInfo.xml: ") + FFile.Path() + ": " + e.what());
        return e.what();
    }
}

} // namespace kastrel::client
