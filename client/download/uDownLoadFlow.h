#pragma once
// The course download flow: the download rows, one job at a time, the course's record file,
// the engine job, the outcome, the CMS reports and the hand-off to the local editor service.
// Main thread only; what it needs of the program comes through IDownLoadHost.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/download/uDownLoadMgr.h"
#include "client/download/uDownLoadRows.h"
#include "client/texts/uLanguage.h"
#include "common/uHttpClient.h"

namespace kastrel::client {

class IDownLoadHost {
public:
    virtual ~IDownLoadHost() = default;
    virtual void SetDownLoadTimer(bool enabled) = 0;     // tmrDownLoadTimer
    virtual void SetDownProgressTimer(bool enabled) = 0; // tmrDownProcessingTimer
    virtual void PostDownLoadStart() = 0;                // WM_DOWNLOAD_START
    // WM_ENGINE_NOTIFY back to this flow, after the current handler returns.
    virtual void PostNotify(int code, long long lParam, const std::string& text) = 0;
    virtual void ShowBalloon(const std::string& text) = 0;
    virtual void ShowDownLoadPage() = 0;
    virtual std::string DownLoadPath() const = 0; // its current value
    virtual std::chrono::system_clock::time_point Now() const = 0;
};

struct TDownLoadFlowSettings {
    std::vector<std::string> LocalIPList; // this PC's adapter addresses
    std::string ProgramDir;               // "DownXml.xml" is read here; ends with a separator
    int EditorPort = 9200;
    THttpClientOptions Http; // every request of the flow
    // Why a host may not be contacted ("" when it may); samePC: this PC's addresses count.
    // Unset: every host may.
    std::function<std::string(const std::string& host, bool samePC)> HostRefusal;
    // The same for the host a course is fetched from (a storage host); unset: HostRefusal.
    std::function<std::string(const std::string& host)> CourseHostRefusal;
};

enum class TDownRowChange { Added, Changed, Progress };

class TDownLoadFlow {
public:
    TDownLoadFlow(IDownLoadHost& host, TDownLoadMgr& engine, TStateTexts texts,
                  TDownLoadFlowSettings settings);

    void AddDownLoadItem(const std::string& url, const std::string& ip, const std::string& port,
                         const std::string& id, const std::string& resource, const std::string& host);
    // The course list of a "htapp" command: the course URLs of its DownXml.xml.
    bool FetchCourseList(const std::string& command, std::vector<std::string>& paths);
    // Rows restored from the row file (appended, waiting).
    void RestoreRows(std::vector<TDownLoadRow> rows);

    void tmrDownLoadTimer();       // picks the next waiting row
    void BeginDownLoad();          // WM_DOWNLOAD_START
    void tmrDownProcessingTimer(); // shows the engine's percentage on the row
    // The download side's results (NOTIFY_ROUTES); text: the failed file of NOTIFY_DOWNLOAD_FAILED.
    void HandleEngineNotify(int code, long long lParam, const std::string& text);

    const std::vector<TDownLoadRow>& Rows() const { return FRows; }
    int DownIndex() const { return FDownIndex; }
    const std::string& CourseFolder() const { return FCourseFolder; }
    const TStateTexts& Texts() const { return FTexts; }

    std::function<void(int row, TDownRowChange change)> OnChange;

private:
    TDownLoadRow& R() { return FRows.at(static_cast<size_t>(FDownIndex)); }
    void Changed(int row, TDownRowChange change);
    void ReportDownLoadState(const TDownLoadRow& row, const std::string& state);
    void RecordDownLoadResult(const std::string& message, const std::string& state);
    void SendDownState(const std::string& state);
    void NotifyEditor(const std::string& flag);
    bool ReadRecordInfo(const std::string& file);
    long long SumRemoteSizes(const std::string& baseURL);
    std::string JobFolder(const TDownLoadRow& row);
    bool Get(const std::string& url, std::string& body, std::string& error);
    std::string Refusal(const std::string& role, const std::string& host, bool samePC) const;
    std::string CourseHostRefusal(const std::string& host) const;

    IDownLoadHost& FHost;
    TDownLoadMgr& FEngine;
    TStateTexts FTexts;
    TDownLoadFlowSettings FSettings;
    std::vector<TDownLoadRow> FRows;
    int FDownIndex = -1;
    std::string FCourseFolder;
    std::unique_ptr<THttpClient> FDownHttp; // the preparation of the current job
};

// The course's file list from its RecordInfo.xml: the Path attribute of every element under
// Info, in order. False when the file is missing, not XML or has no Info element.
bool ReadRecordInfoList(const std::string& file, std::vector<std::string>& paths);

// A course list, DownXml.xml: the Path attribute of every element under Resouecs, in order.
// False when the file is missing, not XML or has no Resouecs element.
bool ReadCourseList(const std::string& file, std::vector<std::string>& paths);

// "HH:MM:SS" and "YYYYMMDDHHMMSS" of a local time.
std::string FormatDownTime(std::chrono::system_clock::time_point t);
std::string FormatCourseStamp(std::chrono::system_clock::time_point t);

} // namespace kastrel::client
