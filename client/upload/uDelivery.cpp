#include "client/upload/uDelivery.h"

#include <algorithm>
#include <filesystem>
#include <strings.h>

#include "client/upload/uRegistration.h"
#include "common/platform/uPath.h"
#include "common/platform/uPathAccess.h"
#include "common/uConfig.h"
#include "common/uFileSizes.h"
#include "common/uFolderLinks.h"
#include "common/uLog.h"
#include "common/uPaths.h"

namespace fs = std::filesystem;

namespace kastrel::client {

namespace {

// Joins the parts with one separator each, in the style of the first part (the storage
// side's own form of its folder).
std::string JoinAll(const std::vector<std::string>& parts) {
    std::string out = parts.empty() ? std::string() : parts.front();
    const char sep = SeparatorOf(out);
    for (size_t i = 1; i < parts.size(); ++i) {
        if (out.empty() || (out.back() != '/' && out.back() != '\\')) out += sep;
        out += sep == '\\' ? ToWindowsSeparators(parts[i]) : ToPosixSeparators(parts[i]);
    }
    return out;
}

// The folder part of a task and its file name, as the copy and the send put them together.
std::string FileOf(const std::string& folder, const std::string& name) {
    return folder + SeparatorOf(folder) + name;
}

void CollectInto(const std::string& folder, std::vector<std::string>& out) {
    std::vector<std::string> dirs, files;
    for (const auto& entry : fs::directory_iterator(PathOf(folder))) {
        std::error_code ec;
        const std::string name = Utf8Of(entry.path().filename());
        // The entry's own type answers without a system call; only a link is looked at
        // further (a course of ten thousand files asks this ten thousand times).
        const bool link = entry.is_symlink(ec);
        if (!link && entry.is_directory(ec))
            dirs.push_back(name);
        else if (!link || !SkipFolderLink(folder + name))
            files.push_back(name);
    }
    std::sort(dirs.begin(), dirs.end());
    std::sort(files.begin(), files.end());
    const char sep = SeparatorOf(folder);
    for (const auto& d : dirs) CollectInto(folder + d + sep, out);
    for (const auto& f : files) out.push_back(folder + f);
}

} // namespace

std::vector<std::string> CollectFolderFiles(const std::string& folderPath) {
    std::vector<std::string> out;
    CollectInto(folderPath, out);
    return out;
}

std::string MakeWebPath(const std::vector<std::string>& parts) {
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) joined += (i ? "\\" : "") + ToWindowsSeparators(parts[i]);
    std::string collapsed;
    for (size_t i = 0; i < joined.size(); ++i) {
        collapsed += joined[i];
        if (joined[i] == '\\' && i + 1 < joined.size() && joined[i + 1] == '\\') ++i;
    }
    return ToPosixSeparators(collapsed);
}

void TDelivery::Fail(const std::string& message) {
    FCtx.Tasks.ChangeTaskState(message, FCtx.Tasks.Texts().Failed);
}

bool TDelivery::Trusted(const std::string& host, const std::string& what) {
    const std::string reason = FCtx.Trusted.Refusal(host);
    if (reason.empty()) return true;
    WriteLog("Upload refused, " + what + " not trusted: " + reason);
    FCtx.Tasks.RefuseTask("Host not trusted: " + what + " " + host + " (" + reason + ")");
    return false;
}

bool TDelivery::AdmitServer(const std::string& host, const std::string& cms) {
    std::string how;
    const std::string reason = FCtx.Trusted.AdmitStorageHost(host, cms, &how);
    if (reason.empty()) {
        WriteLog("Upload server " + host + " trusted: " + how);
        return true;
    }
    WriteLog("Upload refused, upload server not trusted: " + reason);
    FCtx.Tasks.RefuseTask("Host not trusted: upload server " + host + " (" + reason + ")");
    return false;
}

bool TDelivery::RequestGetUrl() {
    TCourseInfoRec& task = FCtx.Tasks.FCurTask;
    const std::string url = GetUrlRequestUrl(task, CacheBreaker(999));
    WriteLog("Send GetURL.htm Request Begin:---->>" + url);
    const std::string answer = FCtx.Http(url);
    WriteLog("Send GetURL.htm Request End:---->>" + answer);
    TGetUrlAnswer a = ParseGetUrlAnswer(answer);
    if (!a.HasRoot) {
        Fail(FCtx.Tasks.Texts().GetUrlFail);
        return false;
    }
    // A page named by a whole URL may lie on another host; it is asked only when trusted.
    for (const std::string* u : {&a.GetPathURL, &a.WriteDatabaseURL})
        if (u->compare(0, 4, "http") == 0 && !Trusted(TTrustedHosts::HostOfUrl(*u), "CMS page host of " + *u))
            return false;
    FCtx.Session.FGetPathURL = a.GetPathURL;
    FCtx.Session.FWriteDatabaseURL = a.WriteDatabaseURL;
    return true;
}

void TDelivery::RequestGetPath() {
    const TUploadRow* row = FCtx.Tasks.CurrentRow();
    if (!row) return; // a late start message with no task selected
    TCourseInfoRec& task = FCtx.Tasks.FCurTask;
    TUploadSession& s = FCtx.Session;
    // A stored task, or one whose host was trusted when it came, is checked again now.
    if (!Trusted(task.IP, "CMS host")) return;
    std::error_code ec;
    if (!fs::is_directory(PathOf(task.Path), ec)) {
        Fail("Open File Error!");
        return;
    }
    s.FGetPathURL.clear();
    s.FWriteDatabaseURL.clear();
    if (!RequestGetUrl()) return;
    s.FVirtualPath.clear();
    s.FServerSavePath.clear();

    if (s.FGetPathURL.compare(0, 4, "http") == 0) WriteLog("FGetPathURL = http---->>");
    const std::string url = GetPathRequestUrl(s.FGetPathURL, task, CacheBreaker(9999));
    WriteLog("Send HTTP Request---->>:" + url);
    const std::string answer = FCtx.Http(url);
    WriteLog("Send HTTP Request Info---->>:" + answer);
    TGetPathAnswer a = ParseGetPathAnswer(answer);
    if (!a.HasRoot) {
        Fail(FCtx.Tasks.Texts().GetCmsInfoFail);
        return;
    }
    if (a.SawVirpath) task.ServerIP = a.ServerIP;
    // The CMS names where the files go; nothing is sent or copied for an untrusted one.
    if (!task.ServerIP.empty() && !AdmitServer(task.ServerIP, task.IP)) return;
    if (a.Virpath.empty() || a.Virname.empty()) {
        Fail(FCtx.Tasks.Texts().GetCmsInfoFail + "虚拟目录为空");
        return;
    }
    if (s.FLocalIPFor) {
        // The folder is named after the address the storage host sees this PC by.
        const std::string towards = task.ServerIP.empty() ? task.IP : task.ServerIP;
        s.FLocalIP = s.FLocalIPFor(towards);
        WriteLog("Local Address---->>" + s.FLocalIP + " towards " + towards);
    }
    s.FServerSavePath = JoinAll({a.Virpath, s.FLocalIP, task.RoomID, row->CWName});
    s.FVirtualPath = a.Virname + "/" + s.FLocalIP + "/" + task.RoomID + "/" + row->CWName + "/" +
                     (row->SingleFile() ? UrlEncodeUtf8(row->FileName) : std::string("content.html"));
    WriteLog("Courseware Server Save Path:" + s.FServerSavePath);
    RawTrace("1:" + task.IP + "----" + s.FLocalIP);
    RawTrace("2:" + task.ServerIP);
    DecideRoute(a.Virpath, a.Virname);
}

void TDelivery::DecideRoute(const std::string& virpath, const std::string& virname) {
    const TCourseInfoRec& task = FCtx.Tasks.FCurTask;
    const TUploadSession& s = FCtx.Session;
    const std::string& host = task.ServerIP.empty() ? task.IP : task.ServerIP;
    bool onThisPc = host == s.FLocalIP || host == "127.0.0.1";
    if (task.ServerIP.empty()) {
        const auto& list = s.FLocalIPList;
        onThisPc = onThisPc || std::find(list.begin(), list.end(), task.IP) != list.end();
    }
    if (onThisPc && !IsLocalAbsolutePath(virpath)) {
        // A storage folder in the other system's form ("D:\\Courses" on Linux) is no folder
        // here: copied, the course would land in a file named after it. The storage server on
        // this PC maps it into its root, so it is sent there instead.
        WriteLog("Storage folder " + virpath + " is not a folder of this PC: sent to the storage server " +
                 host);
        onThisPc = false;
    }
    if (onThisPc)
        DeliverLocally(virpath, virname);
    else
        SendToServer(host);
}

void TDelivery::StartCopy(const std::string& source, const std::string& target, int mode) {
    std::error_code ec;
    const std::string& savePath = FCtx.Session.FServerSavePath;
    if (!fs::exists(PathOf(savePath), ec) && !fs::create_directories(PathOf(savePath), ec) && ec)
        WriteLog("Create Folder Fail---->>" + savePath + ": " +
                 ec.message()); // the copy then reports its failure
    FCtx.Tasks.SetCurrentState(FCtx.Tasks.Texts().Copying);
    FCtx.Session.FServerHost.clear(); // a local copy has no server copy to check
    FCtx.Copier.SetJob(source, target, true, mode);
}

void TDelivery::DeliverLocally(const std::string& virpath, const std::string& virname) {
    TCourseInfoRec& task = FCtx.Tasks.FCurTask;
    const TUploadRow* row = FCtx.Tasks.CurrentRow();
    if (!row) return;
    const bool inside = task.Path.compare(0, virpath.size(), virpath) == 0;
    const std::string rest = inside ? task.Path.substr(virpath.size()) : std::string();
    const std::string& save = FCtx.Session.FServerSavePath;
    auto registerInPlace = [&](const std::string& last) {
        FCtx.Session.FVirtualPath = MakeWebPath({virname, rest, last});
        // An item registered where it lies is the stored item: it must never be deleted.
        task.IsDelete = "0";
        FRegistration.RegisterUpload();
    };

    if (task.FKResourceID != "0") {
        if (!inside) {
            StartCopy(task.Path, save, 1);
        } else {
            WriteLog("Avoid Upload,write SQL");
            registerInPlace("content.html");
        }
        return;
    }
    WriteLog("Get into File Copy Mode");
    if (!row->SingleFile()) {
        if (!inside) {
            WriteLog("Virtual Catalog And File Save The same,File Copy---->>:Courseware");
            DebugTrace("文件在同一IP地址机器上,但虚拟目录不一样,避免上传,进行文件拷贝----文件夹");
            StartCopy(task.Path, save, 1);
        } else {
            WriteLog("Virtual Catalog And File Save The same,Write SQL---->>:Courseware");
            DebugTrace("虚拟目录与文件存放目录在同一位置，避免上传，直接写入数据库-----文件夹");
            registerInPlace("content.html");
        }
    } else {
        const std::string name = row->FileName;
        if (!inside) {
            WriteLog("Virtual Catalog And File Save The same,Copy File---->>:Video");
            DebugTrace("文件在同一IP地址机器上,但虚拟目录不一样,避免上传,进行文件拷贝----单个文件");
            StartCopy(FileOf(task.Path, name), FileOf(save, name), 0);
        } else {
            WriteLog("Virtual Catalog And File Save The same,Write SQL---->>:Video");
            DebugTrace("虚拟目录与文件存放目录在同一位置，避免上传，直接写入数据库-----单个文件");
            registerInPlace(UrlEncodeUtf8(name));
        }
    }
}

void TDelivery::SendToServer(const std::string& host) {
    TCourseInfoRec& task = FCtx.Tasks.FCurTask;
    const TUploadRow* row = FCtx.Tasks.CurrentRow();
    if (!row) return;
    ISendEngine& sender = FCtx.Sender;
    WriteLog("Get into TCP Send Mode--->>Host:" + host);
    sender.ClearFileList();
    sender.SetTotalSize(0);
    std::int64_t total = 0;
    std::string measuring;
    try {
        std::vector<std::string> files;
        if (row->SingleFile()) {
            files.push_back(FileOf(task.Path, row->FileName));
        } else {
            measuring = task.Path;
            files = CollectFolderFiles(task.Path + SeparatorOf(task.Path));
        }
        TFileSizes measured = MeasureFileSizes(files);
        if (!measured.Ok()) {
            measuring = measured.failedFile;
            throw std::runtime_error(measured.reason);
        }
        for (std::size_t i = 0; i < files.size(); ++i) {
            total += measured.sizes[i];
            sender.AddFile(files[i], measured.sizes[i]);
        }
        sender.SetFolderJob(!row->SingleFile());
    } catch (const std::exception& e) {
        // A file that cannot be measured would leave the queue stalled; end the task instead.
        WriteLog("Get File Size Fail---->>" + measuring + ": " + e.what());
        Fail(FCtx.Tasks.Texts().OpenFileFail);
        return;
    }
    sender.SetTotalSize(total);
    if (strcasecmp(task.IP.c_str(), "LocalHost") == 0) task.IP = "127.0.0.1";
    WriteLog("Start Network Send data");
    sender.SetTaskKey(row->CWName);
    try {
        FCtx.Resume.AddTaskKey(row->CWName);
    } catch (const std::exception& e) {
        // Without its key the sizes confirmed now could not be kept; nothing is sent yet.
        WriteLog("Add Task Key Fail---->>" + row->CWName + ": " + e.what());
        Fail(FCtx.Tasks.Texts().SendFail);
        return;
    }
    int result = 1;
    try {
        result = sender.Start(host, FCtx.Session.FServerSavePath, FCtx.Settings.UploadPort, task.Path);
    } catch (const std::exception& e) {
        WriteLog(std::string("Start Network Send Fail---->>") + host + ": " + e.what());
    }
    if (result != 0) {
        FCtx.Session.FSending = false;
        Fail(FCtx.Tasks.Texts().ConnectFail);
        return;
    }
    FCtx.Host.SetProgressTimer(true);
    FCtx.Session.FSending = true;
    FCtx.Session.FServerHost = host;
}

void TDelivery::ShowProgress() {
    FCtx.Tasks.ShowProgress(FCtx.Sender.Percent());
}

} // namespace kastrel::client
