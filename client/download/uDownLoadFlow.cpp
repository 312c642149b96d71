/*
 * Takes course downloads from a waiting row to a final state, one job at a time. The pick timer
 * marks a row, switches itself off and posts BeginDownLoad, which checks the hosts, fetches and
 * reads RecordInfo.xml, sums the remote sizes and starts the engine. Outcomes return through
 * HandleEngineNotify, and RecordDownLoadResult writes the final state and switches the pick timer
 * on again. FDownIndex and FCourseFolder describe the current job for all these steps, and the
 * engine's file list is shared with them too.
 */
#include "client/download/uDownLoadFlow.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <pugixml.hpp>

#include "client/download/uDownLoadUrls.h"
#include "client/download/uProjectFile.h"
#include "common/platform/uPath.h"
#include "common/uConfig.h"
#include "common/uFileUtil.h"
#include "common/uLog.h"
#include "common/uPaths.h"
#include "common/uTrustedHosts.h"

namespace fs = std::filesystem;

namespace kastrel::client {

namespace {

// Empty text counts as a failure, and a write error is logged and turned into false, so callers
// have one result to test. An empty record file therefore ends its job instead of reaching the
// parser.
bool SaveTextFile(const std::string& file, const std::string& text) {
    if (text.empty()) return false;
    try {
        WriteFileAtomic(file, text);
        return true;
    } catch (const std::exception& e) {
        WriteLog(std::string("Save ") + file + ": " + e.what());
        return false;
    }
}

} // namespace

std::string FormatDownTime(std::chrono::system_clock::time_point t) {
    return FormatLocalTime(t, "%H:%M:%S");
}

std::string FormatCourseStamp(std::chrono::system_clock::time_point t) {
    return FormatLocalTime(t, "%Y%m%d%H%M%S");
}

TDownLoadFlow::TDownLoadFlow(IDownLoadHost& host, TDownLoadMgr& engine, TStateTexts texts,
                             TDownLoadFlowSettings settings)
    : FHost(host), FEngine(engine), FTexts(std::move(texts)), FSettings(std::move(settings)) {}

void TDownLoadFlow::Changed(int row, TDownRowChange change) {
    if (OnChange) OnChange(row, change);
}

bool TDownLoadFlow::Get(const std::string& url, std::string& body, std::string& error) {
    THttpClient http(FSettings.Http);
    THttpResult r = http.Get(url, body);
    error = r.error;
    return r.ok;
}

std::string TDownLoadFlow::Refusal(const std::string& role, const std::string& host, bool samePC) const {
    if (!FSettings.HostRefusal) return "";
    const std::string why = FSettings.HostRefusal(host, samePC);
    return why.empty() ? "" : role + " " + host + " not trusted: " + why;
}

std::string TDownLoadFlow::CourseHostRefusal(const std::string& host) const {
    if (!FSettings.CourseHostRefusal) return Refusal("course host", host, false);
    const std::string why = FSettings.CourseHostRefusal(host);
    return why.empty() ? "" : "course host " + host + " not trusted: " + why;
}

// A failed report is only traced; it does not change the row or hold up the download.
void TDownLoadFlow::ReportDownLoadState(const TDownLoadRow& row, const std::string& state) {
    std::string url =
        UpdateDownPercentUrl(row.LMSIP, row.LMSPort, row.RecordID, row.BaseURL, "0", state, "", "");
    WriteLog("Editor And CMS The same PC:" + url);
    std::string body, error;
    if (!Get(url, body, error)) DebugTrace("发送等待下载命令失败 " + error);
}

void TDownLoadFlow::AddDownLoadItem(const std::string& url, const std::string& ip, const std::string& port,
                                    const std::string& id, const std::string& resource,
                                    const std::string& host) {
    FHost.ShowDownLoadPage();
    WriteLog("---->>LMSIP:" + ip + "--LMSPort" + port + "--LMSUserID:" + id + "--LMSResourceID:" + resource);
    WriteLog("Add DownLoad Info Url:---->>:" + url);
    TDownLoadRow row;
    row.Caption = FHost.DownLoadPath();
    row.State = FTexts.DownWaiting;
    row.BaseURL = url + "/";
    row.LMSIP = ip;
    row.LMSPort = port;
    row.RecordID = id;
    row.ResourceID = resource;
    row.CourseHost = host;
    FRows.push_back(row);
    Changed(static_cast<int>(FRows.size()) - 1, TDownRowChange::Added);
    if (!id.empty()) ReportDownLoadState(FRows.back(), "1");
}

// Unlike AddDownLoadItem, this neither opens the download page nor reports a state to the CMS; it
// just appends the rows and announces them.
void TDownLoadFlow::RestoreRows(std::vector<TDownLoadRow> rows) {
    for (TDownLoadRow& row : rows) {
        FRows.push_back(std::move(row));
        Changed(static_cast<int>(FRows.size()) - 1, TDownRowChange::Added);
    }
}

void TDownLoadFlow::tmrDownLoadTimer() {
    for (size_t i = 0; i < FRows.size(); ++i) {
        TDownLoadRow& row = FRows[i];
        if (row.State == FTexts.Downloading) return; // a job is running
        if (row.State != FTexts.DownWaiting) continue;
        FDownIndex = static_cast<int>(i);
        // The timer stays off until RecordDownLoadResult switches it on, and this is what keeps
        // jobs one at a time. The test for a running row above matches the plain Downloading text
        // only, which the progress tick soon replaces with a text such as that word plus " 37%".
        FHost.SetDownLoadTimer(false);
        row.State = FTexts.Downloading;
        row.Time = FormatDownTime(FHost.Now());
        Changed(FDownIndex, TDownRowChange::Changed);
        FHost.PostDownLoadStart();
        return;
    }
}

std::string TDownLoadFlow::JobFolder(const TDownLoadRow& row) {
    std::error_code ec;
    // A job that ran before (restored after a restart, or a new command for a course that
    // failed in this folder) continues where its files were cut.
    if (!row.CourseFolder.empty() && fs::is_directory(PathOf(row.CourseFolder), ec)) return row.CourseFolder;
    // Searches backwards, so the latest failed attempt at the same URL wins. Its folder must still
    // exist and lie directly under the current download path. Stored folders end with a separator,
    // so the first parent_path strips that and the second goes up: "/d/CW20240506070809/" gives
    // "/d/CW20240506070809", then "/d", which equals the parent of "/d/".
    for (int i = FDownIndex - 1; i >= 0; --i) {
        const TDownLoadRow& old = FRows[static_cast<size_t>(i)];
        if (old.BaseURL == row.BaseURL && old.State == FTexts.DownFailed && !old.CourseFolder.empty() &&
            fs::is_directory(PathOf(old.CourseFolder), ec) &&
            PathOf(old.CourseFolder).parent_path().parent_path() ==
                PathOf(IncludeTrailingSeparator(FHost.DownLoadPath())).parent_path())
            return old.CourseFolder;
    }
    std::string root = FHost.DownLoadPath();
    if (root.empty()) root = FSettings.ProgramDir + "DownCourse";
    // The name is the local time to the second: 2024-05-06 07:08:09 gives CW20240506070809. The
    // trailing separator is required, because file names are appended to the folder as plain text.
    return IncludeTrailingSeparator(JoinPath(root, "CW" + FormatCourseStamp(FHost.Now())));
}

// Once a row is picked, each way out must lead to RecordDownLoadResult, directly or through a
// notification. A return without it would leave the pick timer off and the remaining rows waiting.
void TDownLoadFlow::BeginDownLoad() {
    if (FDownIndex < 0 || FDownIndex >= static_cast<int>(FRows.size())) return;
    TDownLoadRow& row = R();
    bool localCms = row.LMSIP == "127.0.0.1" ||
                    std::find(FSettings.LocalIPList.begin(), FSettings.LocalIPList.end(), row.LMSIP) !=
                        FSettings.LocalIPList.end();
    // A local CMS is not enough: a row that names a course host is downloaded even when its LMS
    // address belongs to this PC.
    const bool samePC = localCms && row.CourseHost.empty();
    // A restored row is judged again: its hosts may have left TrustedHosts since it came.
    std::string why = row.LMSIP.empty() ? "" : Refusal("LMS host", row.LMSIP, samePC);
    if (why.empty() && !samePC) why = CourseHostRefusal(TTrustedHosts::HostOfUrl(row.BaseURL));
    if (!why.empty()) {
        WriteLog("Download refused, " + why);
        RecordDownLoadResult("Host not trusted: " + why, FTexts.DownFailed);
        return;
    }
    if (samePC) {
        // The course lies on this PC: the CMS names its folder, nothing is downloaded.
        ReportDownLoadState(row, "4");
        std::string url = CourseFolderUrl(row.LMSIP, row.LMSPort, row.ResourceID);
        WriteLog("Editor And CMS The same PC,URL:" + url);
        std::string body, error;
        if (!Get(url, body, error)) {
            RecordDownLoadResult("GetPath.aspx " + FTexts.DownFailed + ": " + error, FTexts.DownFailed);
            return;
        }
        WriteLog("--------->>>>>>>>>.RET:" + body);
        // The answer is taken as the folder as it stands. Only FCourseFolder is set, not the row's
        // CourseFolder, so JobFolder will not later take this folder for an interrupted download.
        FCourseFolder = body;
        // The 1 becomes the flag in the editor's open command. A finished engine job arrives
        // through the controller with 0, so the two cases differ there.
        FHost.PostNotify(NOTIFY_DOWNLOAD_DONE, 1, "");
        return;
    }

    FCourseFolder = JobFolder(row);
    // Stored on the row and announced before any fetching, so that a job cut short later can find
    // its folder again.
    row.CourseFolder = FCourseFolder;
    Changed(FDownIndex, TDownRowChange::Changed);
    WriteLog("DownLoadFilePath:" + FCourseFolder);
    std::error_code ec;
    fs::create_directories(PathOf(FCourseFolder), ec);
    if (ec) {
        RecordDownLoadResult("cannot create " + FCourseFolder + ": " + ec.message(), FTexts.DownFailed);
        return;
    }

    FDownHttp = std::make_unique<THttpClient>(FSettings.Http);
    std::string recordUrl = SafeUrl(row.BaseURL + "RecordInfo.xml");
    long long size = FDownHttp->Head(recordUrl);
    WriteLog("DownFileLen:---->>" + std::to_string(size));
    // A length of zero or less ends the job before the Get. The failure is posted, so it is
    // handled after this method has returned.
    if (size <= 0) {
        FDownHttp.reset();
        FHost.PostNotify(NOTIFY_RECORD_FAILED, 0, "");
        return;
    }
    WriteLog(recordUrl);
    std::string body;
    THttpResult got = FDownHttp->Get(recordUrl, body);
    if (!got.ok) {
        WriteLog("RecordInfo.xml: " + got.error);
        FDownHttp.reset();
        RecordDownLoadResult(FTexts.DownRecordFail, FTexts.DownFailed);
        return;
    }
    std::string recordFile = FCourseFolder + "RecordInfo.xml";
    if (!SaveTextFile(recordFile, body)) {
        FDownHttp.reset();
        RecordDownLoadResult("Save RecordInfo.xml Fail", FTexts.DownFailed);
        return;
    }
    // Fills FEngine.FFileList, which both the size sum and the engine job below work from, so it
    // must come before them.
    if (!ReadRecordInfo(recordFile)) {
        FDownHttp.reset();
        RecordDownLoadResult(FTexts.ReadRecordFail, FTexts.DownFailed);
        return;
    }
    SendDownState("0");
    FHost.SetDownProgressTimer(true);
    FEngine.FTotalSize = SumRemoteSizes(row.BaseURL);
    FDownHttp.reset();
    FEngine.StartDownLoad(FCourseFolder, row.BaseURL, row.RecordID, row.LMSIP, row.LMSPort);
}

bool ReadRecordInfoList(const std::string& file, std::vector<std::string>& paths) {
    std::error_code ec;
    // A missing file returns before the list is cleared, so the caller's old entries remain. Once
    // the file exists, a parse failure or a missing Info leaves the list empty.
    if (!fs::is_regular_file(PathOf(file), ec)) return false;
    paths.clear();
    pugi::xml_document doc;
    if (!doc.load_file(PathOf(file).c_str())) return false;
    pugi::xml_node info = doc.child("Info");
    if (!info) return false;
    for (pugi::xml_node el : info.children())
        if (el.type() == pugi::node_element) paths.push_back(el.attribute("Path").value());
    return true;
}

bool ReadCourseList(const std::string& file, std::vector<std::string>& paths) {
    paths.clear();
    pugi::xml_document doc;
    pugi::xml_node list;
    if (!doc.load_file(PathOf(file).c_str()) || !(list = doc.child("Resouecs"))) return false;
    for (pugi::xml_node el : list.children())
        if (el.type() == pugi::node_element) paths.push_back(el.attribute("Path").value());
    return true;
}

bool TDownLoadFlow::ReadRecordInfo(const std::string& file) {
    return ReadRecordInfoList(file, FEngine.FFileList);
}

long long TDownLoadFlow::SumRemoteSizes(const std::string& baseURL) {
    // The same URLs the engine fetches, several at a time; the sizes are handed to the
    // engine so that it does not ask again.
    return LearnRemoteSizes(baseURL, FEngine.FFileList, FEngine.FKnownSizes, FSettings.Http);
}

void TDownLoadFlow::tmrDownProcessingTimer() {
    if (FDownIndex < 0 || FDownIndex >= static_cast<int>(FRows.size())) return;
    R().State = FTexts.Downloading + " " + std::to_string(FEngine.Percent()) + "%";
    Changed(FDownIndex, TDownRowChange::Progress);
}

// The common end of a job, good or bad. Even without a valid row it empties the engine's file list
// and switches the pick timer on, so the next waiting row can start.
void TDownLoadFlow::RecordDownLoadResult(const std::string& message, const std::string& state) {
    if (FDownIndex >= 0 && FDownIndex < static_cast<int>(FRows.size())) {
        TDownLoadRow& row = R();
        WriteLog("DownLoad Save Path---->>：" + row.Caption + "\\" + FCourseFolder + message);
        FHost.ShowBalloon(FTexts.CoursePathPrefix + row.Caption + message);
        row.State = state;
        row.Message = message;
        Changed(FDownIndex, TDownRowChange::Changed);
    }
    FEngine.FFileList.clear();
    FHost.SetDownLoadTimer(true);
}

void TDownLoadFlow::HandleEngineNotify(int code, long long lParam, const std::string& text) {
    switch (code) {
    case NOTIFY_DOWNLOAD_FAILED:
        // The progress timer goes off before the result is recorded; a later tick would overwrite
        // the final state with a percentage.
        FHost.SetDownProgressTimer(false);
        FEngine.StopDownLoad();
        SendDownState("1");
        RecordDownLoadResult(text + FTexts.DownFailed, FTexts.DownFailed);
        break;
    case NOTIFY_DOWNLOAD_DONE:
        FHost.SetDownProgressTimer(false);
        FEngine.StopDownLoad();
        // The editor is told first, while FDownIndex and FCourseFolder still belong to this job;
        // recording the result lets the next row be picked.
        NotifyEditor(std::to_string(lParam));
        RecordDownLoadResult(FTexts.DownSucceeded, FTexts.DownSucceeded + " " + "100%");
        break;
    case NOTIFY_RECORD_FAILED:
        // This code is posted before the progress timer and the engine are started, so there is
        // nothing to stop here.
        SendDownState("1");
        RecordDownLoadResult("RecordInfo.xml File" + FTexts.DownFailed, FTexts.DownFailed);
        break;
    case NOTIFY_COURSELIST_FAILED: {
        // The course list belongs to no row yet: its failure shows on a row of its own.
        TDownLoadRow row;
        row.Caption = FHost.DownLoadPath();
        row.State = FTexts.DownFailed;
        row.Message = "DownLoad Course Info List" + FTexts.DownFailed;
        // FDownIndex and the timers are left alone, so a job in progress carries on. The new row
        // is already failed, so the pick timer passes over it.
        FRows.push_back(row);
        Changed(static_cast<int>(FRows.size()) - 1, TDownRowChange::Added);
        WriteLog("DownLoad Save Path---->>：" + row.Caption + "\\" + row.Message);
        FHost.ShowBalloon(FTexts.CoursePathPrefix + row.Caption + row.Message);
        break;
    }
    default:
        break;
    }
}

void TDownLoadFlow::SendDownState(const std::string& state) {
    // The index is -1 until the first row is picked. Rows are appended but not removed, so an
    // index once set stays valid.
    if (FDownIndex < 0 || R().RecordID.empty()) return;
    std::string url = DownStateUrl(FSettings.EditorPort, R().RecordID, state);
    WriteLog("Send DownLoad State---->>:" + url);
    std::string body, error;
    if (!Get(url, body, error)) WriteLog("Send DownLoad State Fail---->>:" + url);
}

// Needs a picked row, since R() throws for an index of -1. The project file is updated before the
// editor is asked to open the course; if the update fails, state "1" is sent in place of the open
// command.
void TDownLoadFlow::NotifyEditor(const std::string& flag) {
    TDownLoadRow& row = R();
    WriteLog("---->>LMSIP:" + row.LMSIP + "LMSPort" + row.LMSPort + "LMSUserID:" + row.RecordID);
    if (row.RecordID.empty()) return;
    if (UpdateProjectFile(FCourseFolder, row.Caption, row.LMSIP, row.LMSPort)) {
        std::string url = OpenFileUrl(FSettings.EditorPort, row.RecordID, FCourseFolder, flag);
        WriteLog("Editor Command---->:" + url);
        std::string body, error;
        if (!Get(url, body, error)) WriteLog("Notice Editor Task Fail---->>");
    } else {
        SendDownState("1");
        WriteLog("Modify Project.ms File Fail---->>");
    }
}

bool TDownLoadFlow::FetchCourseList(const std::string& command, std::vector<std::string>& paths) {
    paths.clear();
    if (command.size() < 5) return false;
    std::string url = SafeUrl("http" + command.substr(5));
    const std::string why = Refusal("course list host", TTrustedHosts::HostOfUrl(url), false);
    if (!why.empty()) {
        WriteLog("Course list refused, " + why);
        return false;
    }
    std::string file = FSettings.ProgramDir + "DownXml.xml";
    std::string body;
    {
        THttpClient http(FSettings.Http);
        long long size = http.Head(url);
        // With no positive length the Get is skipped and the body stays empty. An empty document
        // has no Resouecs element, so the method still ends with false.
        if (size > 0) {
            THttpResult r = http.Get(url, body);
            if (!r.ok) {
                WriteLog("DownXml.xml: " + r.error);
                return false;
            }
        }
    }
    try {
        WriteFileAtomic(file, body);
    } catch (const std::exception& e) {
        WriteLog(std::string("DownXml.xml: ") + e.what());
        return false;
    }
    if (!ReadCourseList(file, paths)) {
        WriteLog("DownXml.xml: no course list in the answer of " + url);
        return false;
    }
    std::error_code ec;
    // The file only carries the answer to the parser. It is removed after a good read and stays on
    // disk when no list was found in it. An error in removing it is ignored, because the paths are
    // already read.
    fs::remove(PathOf(file), ec);
    return true;
}

} // namespace kastrel::client
