#include "transfer/send/uSendEngine.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <system_error>

#include "common/platform/uNet.h"
#include "common/platform/uSocketIo.h"
#include "common/uLog.h"
#include "transfer/send/uOneRegistry.h"
#include "transfer/send/uSendStream.h"

namespace kastrel::client {

// One job: reads the task's records, runs one stream per connection over the shared list,
// writes the percentage (the only thread that does) and reports the outcome once, after every
// stream has ended and their confirmed sizes are in the store.
class TSendThread {
public:
    TSendThread(TSocketMgr& mgr, std::vector<TSocket> sockets) : FMgr(mgr), FSockets(std::move(sockets)) {
        FJob.files = &mgr.FFileList;
        FJob.sizes = &mgr.FFileSizes;
        FJob.totalSize = mgr.FTotalSize;
        FJob.folderJob = mgr.FFolderJob;
        FJob.codePage = mgr.FCodePage;
        FJob.timings = mgr.FTimings;
        FJob.taskKey = mgr.FTaskKey;
        FJob.serverPath = mgr.FServerPath;
        FJob.localBase = mgr.FLocalBase;
        FJob.server = mgr.FServerAddress;
        FJob.resumed = &mgr.FResumed;
        FJob.sentBytes = &mgr.FSentBytes;
        FJob.confirmedFiles = &mgr.FConfirmedFiles;
        FThread = std::thread([this] { Execute(); });
    }
    ~TSendThread() {
        FJob.Terminate();
        if (FThread.joinable()) {
            if (FThread.get_id() == std::this_thread::get_id())
                FThread.detach();
            else
                FThread.join();
        }
        DebugTrace("TSendThread.Destroy");
    }
    TSendThread(const TSendThread&) = delete;
    TSendThread& operator=(const TSendThread&) = delete;

private:
    void Execute();

    TSocketMgr& FMgr;
    std::vector<TSocket> FSockets;
    TSendJob FJob;
    std::thread FThread;
};

void TSendThread::Execute() {
    WriteLog("Send Thread Start Work---->>Begin");
    std::lock_guard<std::mutex> lk(FMgr.FLock);
    FJob.records = TOneRegistry::ReadTaskRecords(FJob.taskKey);
    FJob.starts = TOneRegistry::ReadSendStarts(FJob.taskKey);
    FJob.Reset(FJob.files->size(), static_cast<int>(FSockets.size()));
    {
        std::vector<std::unique_ptr<TSendStream>> streams;
        for (std::size_t i = 0; i < FSockets.size(); ++i)
            streams.push_back(std::make_unique<TSendStream>(FJob, FSockets[i], static_cast<int>(i)));
        const int count = static_cast<int>(streams.size());
        int shown = -1;
        for (;;) {
            const bool ended = FJob.EndedStreams() == count;
            for (const std::string& line : FJob.HandBackLines()) WriteLog(line);
            // Files handed back count again when they are sent: the figure does not go back.
            const int p = PercentOf(FJob.Accounted(), FJob.totalSize);
            if (p > shown) FMgr.FPercent = shown = p;
            if (ended) break;
            FJob.WaitEvent(1000);
        }
    } // the streams' threads are joined here
    // Confirmed sizes reach the store before the caller hears of the outcome.
    FJob.writer.Wait();
    int outcome = 0;
    if (FJob.Failed()) {
        outcome = FJob.FailureCode();
    } else if (!FJob.Terminated() && FJob.Remaining() == 0) {
        WriteLog("---->>File Upload Succeed");
        outcome = NOTIFY_DONE;
    } else if (!FJob.Terminated()) {
        // Files handed back with no stream left to take them: the connections ended before
        // the server answered on them.
        WriteLog("Send File Fail---->>" + std::to_string(FJob.Remaining()) + " files not sent to " +
                 FJob.server + ": the connections ended before the server answered on them");
        outcome = NOTIFY_SEND_FAILED;
    } // stopped between two files: no outcome to report
    if (outcome != 0 && FMgr.FNotify) FMgr.FNotify(outcome);
    WriteLog("Send Thread Work End---->>End");
}

// ---------------------------------------------------------------------------------------

TSocketMgr::TSocketMgr(TNotifyFn notify, TSendTimings timings)
    : FNotify(std::move(notify)), FTimings(timings) {}

TSocketMgr::~TSocketMgr() {
    if (FStarted) Stop();
    FSendThread.reset(); // waits for the thread
    CloseSockets();
}

std::string TSocketMgr::TargetPathOf(const std::string& localPath) const {
    return TargetPathFor(FServerPath, FLocalBase, localPath);
}

std::vector<std::string> TSocketMgr::ResumedFiles() const {
    return FResumed.List();
}

std::string TSocketMgr::ResumeKeyOf(const std::string& localPath) const {
    return FTaskKey + "\\" + RelativeOf(FLocalBase, localPath);
}

void TSocketMgr::CloseSockets() {
    for (TSocket s : FSockets) CloseSocket(s);
    FSockets.clear();
}

TSocket TSocketMgr::Connect(const std::string& host, int port) {
    TSocket s = OpenSocket(AF_INET, SOCK_STREAM, 0);
    if (s == NO_SOCKET) {
        int code = LastSocketError();
        throw std::system_error(code, std::generic_category(),
                                "创建套接字失败，错误代码：" + std::to_string(code));
    }
    if (!FBindIP.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, FBindIP.c_str(), &local.sin_addr) != 1 ||
            ::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            WriteLog("Bind Local Address Fail---->>" + FBindIP + ": " + std::strerror(LastSocketError()));
            CloseSocket(s);
            return NO_SOCKET;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (port <= 0 || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
        !ConnectWithin(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr, FTimings.connectMs)) {
        // A socket whose connect failed cannot be connected again: the next Start makes a
        // fresh one.
        CloseSocket(s);
        return NO_SOCKET;
    }
    SetNoDelay(s);
    if (!SetSendTimeout(s, FTimings.socketTimeoutMs)) {
        WriteLog("Setting Send Data OverTime Fail");
        DebugTrace("设置发送数据超时失败");
    }
    if (!SetRecvTimeout(s, FTimings.socketTimeoutMs)) {
        WriteLog("Setting Recv Data OverTime Fail");
        DebugTrace("设置接收数据超时失败");
    }
    return s;
}

int TSocketMgr::Start(const std::string& host, const std::string& serverPath, int port,
                      const std::string& localBase) {
    if (FStarted) Stop();
    FPercent = 0;
    FSentEarlier += FSentBytes.exchange(0);
    FResumed.Clear();
    FServerPath = serverPath;
    FLocalBase = localBase;
    FServerAddress = host + ":" + std::to_string(port);
    CloseSockets();
    DebugTrace(host);
    TSocket first = Connect(host, port);
    if (first == NO_SOCKET) return 1;
    FSockets.push_back(first);
    // More connections only where there are files for them; one that cannot be made leaves
    // the job to the ones that were.
    const std::size_t wanted = std::max<std::size_t>(
        1, std::min<std::size_t>(FTimings.streams > 0 ? FTimings.streams : 1, FFileList.size()));
    while (FSockets.size() < wanted) {
        TSocket more = Connect(host, port);
        if (more == NO_SOCKET) {
            WriteLog("Upload stream " + std::to_string(FSockets.size() + 1) + " not connected---->>" + host +
                     ":" + std::to_string(port) + " (the job goes on over " +
                     std::to_string(FSockets.size()) + ")");
            break;
        }
        FSockets.push_back(more);
    }
    FConnected = true;
    if (FSendThread) {
        WriteLog("FSendThread <> nil");
        FSendThread.reset();
    }
    FSendThread = std::make_unique<TSendThread>(*this, FSockets);
    FStarted = true;
    return 0;
}

void TSocketMgr::Stop() {
    if (!FStarted) {
        WriteLog("--------->>TSocketMgr.Stop Begin-------------Begin");
        return;
    }
    WriteLog("--------->>TSocketMgr.Stop Begin");
    // Shut down first so that a send or receive under way fails at once; the descriptors are
    // closed only after the threads have ended, so none can be reused under a thread.
    if (!FSockets.empty()) {
        for (TSocket s : FSockets) ShutdownSocket(s);
        DebugTrace("Server:关闭SOCKET");
    }
    FStarted = false;
    FConnected = false;
    if (FSendThread) {
        DebugTrace("FSendThread <> nil");
        try {
            FSendThread.reset();
        } catch (const std::exception& e) {
            WriteLog(std::string("---->>Send Thread Error") + e.what());
        }
    }
    CloseSockets();
    WriteLog("--------->>TSocketMgr.Stop End");
}

} // namespace kastrel::client
