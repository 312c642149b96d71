/*
 * Turns upload tasks into an XML task file and back. SaveTaskList and LoadTaskList handle the
 * whole list at once, while TTaskFileKeeper holds the texts in a map by key and journals each
 * change. Put and Remove alter only the map and a memory buffer; Flush brings them to disk and
 * falls back on WriteAll when no journal is open. The file's size and CRC tie a journal to the
 * exact file it was started for, so Load can tell whether to replay it.
 */
#include "client/upload/uCourseInfoFile.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <pugixml.hpp>
#include <sstream>

#include "common/platform/uFileIo.h"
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

// The quotes surround the whole item, name included: CWName c1 and FileName a.mp4 give
// &CWName=c1&"FileName=a.mp4".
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

// The keeper compares size and CRC of this output, so equal tasks must give equal bytes; a changed
// indent or encoding here makes the next WriteAll rewrite the file.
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
        // The first text the handler rejects with an exception ends the whole load; later tasks
        // are not tried.
        try {
            handler(info.text().get());
        } catch (const std::exception& e) {
            DebugTrace(std::string("CourseInfo.xml: stored task not restored: ") + e.what());
            return;
        }
    }
}

std::string TaskJournalName(const std::string& fileName) {
    std::filesystem::path p = PathOf(fileName);
    p.replace_extension(".journal");
    return Utf8Of(p);
}

namespace {

// Tasks are written in ascending key order. The file stores no keys, so WriteAll lists them in
// this same order in the journal's base record.
std::string DocumentText(const std::map<std::uint64_t, std::string>& tasks) {
    pugi::xml_document doc;
    auto decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    auto index = doc.append_child("CourseInfo").append_child("CourseIndex");
    for (const auto& [key, text] : tasks) index.append_child("Info").text().set(text.c_str());
    return Serialise(doc);
}

// The Info texts of a task file's bytes; false when it is no task file.
bool DocumentTexts(const std::string& bytes, std::vector<std::string>& texts) {
    pugi::xml_document doc;
    if (!doc.load_buffer(bytes.data(), bytes.size())) return false;
    pugi::xml_node root = doc.child("CourseInfo");
    // DocumentText writes CourseIndex even for an empty map, so an empty task list passes here and
    // is not set aside.
    if (!root || !root.first_child()) return false;
    for (pugi::xml_node info : root.child("CourseIndex").children())
        if (info.type() == pugi::node_element) texts.emplace_back(info.text().get());
    return true;
}

} // namespace

TTaskFileKeeper::TTaskFileKeeper(std::string fileName, TTaskFileLimits limits)
    : FFile(std::move(fileName)), FJournalName(TaskJournalName(FFile)), FLimits(limits) {}

TTaskFileKeeper::~TTaskFileKeeper() = default;

// Reads the file, checks that the journal's base record describes it, then replays the changes.
// Example: texts A, B with base keys 3, 7 and the records Put 3 A2, Remove 7, Put 9 C return A2,
// C.
std::vector<std::string> TTaskFileKeeper::Load() {
    FTasks.clear();
    FPending.clear();
    FPendingRecords = 0;
    // The next write would replace a file that cannot be read as a task file: what it holds
    // stays beside it.
    auto setAside = [this](const std::string& why) {
        const std::string aside = FFile + ".unreadable";
        if (RenameReplacing(FFile, aside) == 0)
            WriteLog("Task file " + FFile + " " + why + ": kept as " + aside + ", no task restored");
        else
            WriteLog("Task file " + FFile + " " + why + ", no task restored: " + std::strerror(errno));
    };
    std::string bytes;
    std::error_code ec;
    if (std::filesystem::exists(PathOf(FFile), ec)) {
        try {
            bytes = ReadFile(FFile);
        } catch (const std::exception& e) {
            setAside(std::string("not read (") + e.what() + ")");
        }
    }
    std::vector<std::string> texts;
    if (!bytes.empty() && !DocumentTexts(bytes, texts)) {
        texts.clear();
        setAside("is no task file");
        bytes.clear();
    }
    // Without a usable file these describe zero bytes. DocumentText never yields an empty text, so
    // the next WriteAll sees a difference and creates the file.
    FFileSize = bytes.size();
    FFileCrc = Crc32(bytes);
    FFileKnown = true;

    std::string journal;
    if (std::filesystem::exists(PathOf(FJournalName), ec)) {
        try {
            journal = ReadFile(FJournalName);
        } catch (const std::exception& e) {
            WriteLog(std::string("Task journal not read: ") + e.what());
        }
    }
    TJournalContents records = DecodeJournal(journal);
    TJournalBase base;
    // The base must match the bytes just read and hold one key per text, since the loop below
    // pairs them by position. Otherwise old changes would be replayed over a different file.
    const bool belongs = !records.Records.empty() && records.Records[0].Kind == TJournalRecord::Base &&
                         DecodeJournalBase(records.Records[0].Text, base) && base.Size == FFileSize &&
                         base.Crc == FFileCrc && base.Keys.size() == texts.size();
    if (belongs) {
        for (std::size_t i = 0; i < texts.size(); ++i) FTasks[base.Keys[i]] = std::move(texts[i]);
        // Record 0 is the base. Order matters from there on: the last Put or Remove of a key
        // decides.
        for (std::size_t i = 1; i < records.Records.size(); ++i) {
            TJournalRecord& r = records.Records[i];
            if (r.Kind == TJournalRecord::Put)
                FTasks[r.Key] = std::move(r.Text);
            else if (r.Kind == TJournalRecord::Remove)
                FTasks.erase(r.Key);
        }
        if (records.DroppedBytes > 0)
            WriteLog("Task journal " + FJournalName + ": a record cut short at byte " +
                     std::to_string(records.GoodBytes) + " dropped (" + std::to_string(records.DroppedBytes) +
                     " bytes); the " + std::to_string(records.Records.size() - 1) +
                     " changes before it kept");
    } else {
        if (!journal.empty())
            WriteLog("Task journal " + FJournalName + " does not match " + FFile +
                     " (a rewrite finished before the journal was replaced, or the file was replaced): not "
                     "applied");
        // Without matching keys the texts are numbered from 1 up, which keeps the file's order.
        std::uint64_t key = 0;
        for (auto& text : texts) FTasks[++key] = std::move(text);
    }
    FJournalRecords = 0;
    FJournal.Close(); // the next write starts a journal of its own
    std::vector<std::string> out;
    out.reserve(FTasks.size());
    for (const auto& [key, text] : FTasks) out.push_back(text);
    return out;
}

std::string TTaskFileKeeper::Reset(const std::vector<std::pair<std::uint64_t, std::string>>& tasks) {
    FTasks.clear();
    for (const auto& [key, text] : tasks) FTasks[key] = text;
    return WriteAll();
}

void TTaskFileKeeper::Put(std::uint64_t key, const std::string& text) {
    // try_emplace leaves an existing entry alone; an identical text then returns before a record
    // is encoded, so repeated calls do not grow the journal.
    auto [it, added] = FTasks.try_emplace(key, text);
    if (!added) {
        if (it->second == text) return;
        it->second = text;
    }
    FPending += EncodeJournalRecord({TJournalRecord::Put, key, text});
    ++FPendingRecords;
}

void TTaskFileKeeper::Remove(std::uint64_t key) {
    if (FTasks.erase(key) == 0) return;
    FPending += EncodeJournalRecord({TJournalRecord::Remove, key, ""});
    ++FPendingRecords;
}

std::string TTaskFileKeeper::WriteAll() {
    const std::string text = DocumentText(FTasks);
    const std::uint32_t crc = Crc32(text);
    // The rewrite is skipped when the file already holds this text, as after a Load that replayed
    // no changes; a new journal is started either way.
    if (!FFileKnown || FFileSize != text.size() || FFileCrc != crc) {
        // Cleared before the write, so that after a failure the next call writes again. The early
        // return also leaves FPending and the journal untouched.
        FFileKnown = false;
        try {
            WriteFileAtomic(FFile, text);
        } catch (const std::exception& e) {
            return e.what();
        }
        FFileSize = text.size();
        FFileCrc = crc;
        FFileKnown = true;
    }
    // The journal starts only once the file is in place. After a crash in between, the old
    // journal's base no longer matches, and Load uses the file alone, which already has the
    // changes.
    TJournalBase base{FFileSize, FFileCrc, {}};
    base.Keys.reserve(FTasks.size());
    for (const auto& [key, t] : FTasks) base.Keys.push_back(key);
    // What was pending is in the file now; a journal that fails to start is started again by
    // the next write, and the file alone holds every task meanwhile.
    FPending.clear();
    FPendingRecords = 0;
    FJournalRecords = 0;
    FNextCompactBytes = 0;
    return FJournal.Start(FJournalName, base);
}

std::string TTaskFileKeeper::Compact() {
    return WriteAll();
}

std::string TTaskFileKeeper::Flush() {
    // Without an open journal, as after Load, the full write covers the pending changes too,
    // because Put and Remove have already updated the map.
    if (!FJournal.Open()) return WriteAll();
    if (FPending.empty()) return "";
    std::string error = FJournal.Append(FPending);
    // While the journal stays open, FPending is kept and the next Flush appends it again; if the
    // failure closed it, the whole list is written instead.
    if (!error.empty()) return FJournal.Open() ? error : WriteAll();
    FPending.clear();
    FJournalRecords += FPendingRecords;
    FPendingRecords = 0;
    const std::size_t bytes = FJournal.Bytes();
    // With the default limits, a file of 1,000,000 bytes and 500 tasks is folded at 1,000,000
    // journal bytes or 4096 records, whichever comes first; a 10,000-byte file waits for 262,144
    // bytes or 4096 records.
    const bool grown = bytes >= std::max<std::size_t>(FLimits.minJournalBytes, FFileSize) ||
                       FJournalRecords >= std::max(FLimits.minJournalRecords, FTasks.size());
    if (grown && bytes >= FNextCompactBytes) {
        error = WriteAll();
        if (!error.empty()) {
            // The changes are durable in the journal; the rewrite is tried again once it has grown.
            WriteLog("Task file not rewritten, its journal kept: " + error);
            // Without this, each Flush past the limit would try the full rewrite again. A failure
            // at 300,000 bytes with a small file and default limits puts the next try at 562,144.
            FNextCompactBytes = bytes + std::max<std::size_t>(FLimits.minJournalBytes, FFileSize);
            if (!FJournal.Open()) return error;
        }
    }
    return "";
}

} // namespace kastrel::client
