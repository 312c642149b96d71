#include "client/upload/uRegistration.h"

#include <cctype>

#include "client/upload/uDeliveryCheck.h"

#include "common/uConfig.h"
#include "common/uLog.h"
#include "common/uPaths.h"

namespace kastrel::client {

namespace {

// The owner's address in the server's refusal ("... belongs to 10.12.0.31"); empty when the
// text names none. Only address characters are taken: the text comes from the peer.
std::string RefusalOwner(const std::string& refusal) {
    const std::string mark = " belongs to ";
    size_t at = refusal.rfind(mark);
    if (at == std::string::npos) return "";
    std::string owner;
    for (char c : refusal.substr(at + mark.size())) {
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '.' && c != ':') break;
        owner += c;
    }
    return owner.size() <= 45 ? owner : ""; // the longest IPv6 text
}

} // namespace

void TRegistration::RegisterUpload() {
    TCourseInfoRec& task = FCtx.Tasks.FCurTask;
    TUploadSession& s = FCtx.Session;
    const TStateTexts& texts = FCtx.Tasks.Texts();
    const TUploadRow* row = FCtx.Tasks.CurrentRow();
    // What the state change below moves past: the row's values are taken now.
    const std::string cwName = row ? row->CWName : std::string();
    const std::string errorColumn = row ? row->Error : std::string();
    const std::string fileName = row ? row->FileName : std::string();

    const std::string url =
        WriteDatabaseRequestUrl(s.FWriteDatabaseURL, s.FVirtualPath, task, CacheBreaker(9999));
    WriteLog("Send Write SQL URL Begin---->:" + url);
    const std::string answer = FCtx.Http(url);
    WriteLog("Send Write SQL URL End---->:" + answer);
    if (RegistrationAccepted(answer)) {
        s.FCounters.registered.Add();
        // The CMS holds the item now: the row's new state reaches the disk before anything
        // follows, so that a crash from here on never brings the row back to register the item
        // twice (or to send a source that is gone).
        FCtx.Tasks.ChangeTaskState(texts.Succeeded, texts.Succeeded + " 100%");
        FCtx.Host.FlushTaskFile();
        try {
            FCtx.Resume.DeleteTaskKey(cwName);
        } catch (const std::exception& e) {
            // The item is registered: failing the row would retry and register it again.
            WriteLog("Delete Task Key Fail---->>" + cwName + ": " + e.what());
        }
        if (!FCtx.Settings.NextExecute.empty()) {
            const std::string commandLine = FCtx.Settings.NextExecute + " " + errorColumn;
            WriteLog("Execute Next Program:" + commandLine);
            try {
                FCtx.Host.StartProgram(commandLine);
            } catch (const std::exception& e) {
                WriteLog(std::string("Execute Next Program Fail:") + commandLine + ": " + e.what());
            }
        }
        if (task.IsDelete == "1") {
            // A single-file task deletes its file only: its folder may hold other recordings.
            const std::string source =
                fileName.empty() ? task.Path : task.Path + SeparatorOf(task.Path) + fileName;
            WriteLog("Delete Course Path---->>" + source);
            if (!DeleteWithShell(source)) WriteLog("Delete Course Path Fail---->>" + source);
        }
    } else {
        s.FCounters.registrationFailed.Add();
        FCtx.Tasks.ChangeTaskState(texts.WriteDbFail, texts.Failed);
    }
    task = TCourseInfoRec{};
}

bool TRegistration::CheckDelivery() {
    const TUploadRow* row = FCtx.Tasks.CurrentRow();
    if (!row || FCtx.Session.FServerHost.empty()) return true; // the copy routes write locally
    auto pairs = FCtx.Sender.CheckItems(FCtx.Settings.VerifyAll);
    if (pairs.empty()) return true;
    std::vector<TCheckItem> items;
    for (auto& [local, server] : pairs) items.push_back({local, server});
    const std::string where = FCtx.Session.FServerHost + ":" + std::to_string(FCtx.Settings.ServerHttpPort);
    TCheckOutcome out =
        TDeliveryCheck(FCtx.Session.FServerHost, FCtx.Settings.ServerHttpPort, FCtx.Http).Check(items);
    if (FCtx.Session.FCheckedCW != row->CWName) {
        FCtx.Session.FCheckedCW = row->CWName;
        FCtx.Session.FCheckMismatches = 0;
    }
    TUploadCounters& counted = FCtx.Session.FCounters;
    (!out.checked             ? counted.checkUnavailable
     : out.mismatched.empty() ? counted.checkPassed
                              : counted.checkMismatched)
        .Add();
    if (!out.checked) {
        WriteLog("Delivery Check Not Available---->>" + where + " " + row->CWName + ": trusted as sent");
        return true;
    }
    if (out.mismatched.empty()) {
        WriteLog("Delivery Check Passed---->>" + row->CWName + ": " + std::to_string(items.size()) +
                 " files");
        FCtx.Session.FCheckMismatches = 0;
        return true;
    }
    for (const auto& f : out.mismatched) WriteLog("Delivery Check Mismatch---->>" + row->CWName + ": " + f);
    if (++FCtx.Session.FCheckMismatches >= 2) {
        EndWithFailure(FCtx.Tasks.Texts().CheckFail + ": " + out.mismatched.front());
        return false;
    }
    try {
        for (const auto& f : out.mismatched) FCtx.Resume.DeleteFileRecord(FCtx.Sender.ResumeKeyOf(f));
    } catch (const std::exception& e) {
        WriteLog("Delivery Check Record Fail---->>" + row->CWName + ": " + e.what());
        EndWithFailure(FCtx.Tasks.Texts().CheckFail + ": " + out.mismatched.front());
        return false;
    }
    // The task stays the current one: its next start sends just the dropped files.
    FCtx.Host.PostUploadStart();
    return false;
}

void TRegistration::EndWithFailure(const std::string& message) {
    FCtx.Tasks.ChangeTaskState(message, FCtx.Tasks.Texts().Failed);
}

bool TRegistration::HandleEngineNotify(int code) {
    if (NotifySideOf(code) != TNotifySide::Upload) return false;
    if (!FCtx.Tasks.TaskActive()) {
        // Ending "the row at FTaskListCount" now would end a row that never started.
        WriteLog("Engine Notify Without Task---->>" + std::to_string(code));
        return true;
    }
    const TStateTexts& texts = FCtx.Tasks.Texts();
    FCtx.Host.SetProgressTimer(false);
    TUploadCounters& counted = FCtx.Session.FCounters;
    (code == NOTIFY_DONE          ? counted.jobsDone
     : code == NOTIFY_OPEN_FAILED ? counted.openFailed
     : code == NOTIFY_SEND_FAILED ? counted.sendFailed
                                  : counted.copyFailed)
        .Add();
    switch (code) {
    case NOTIFY_OPEN_FAILED:
        FCtx.Sender.Stop();
        EndWithFailure(texts.OpenFileFail);
        break;
    case NOTIFY_SEND_FAILED: {
        FCtx.Sender.Stop();
        // A refused sender learns whose course folder it is: the row names the owner.
        std::string owner = RefusalOwner(FCtx.Sender.Refusal());
        EndWithFailure(owner.empty() ? texts.SendFail : texts.RefusedByOwner + owner);
        break;
    }
    case NOTIFY_DONE:
        FCtx.Sender.Stop();
        FCtx.Copier.SetJob("", "", false, -1);
        if (CheckDelivery()) RegisterUpload();
        break;
    case NOTIFY_COPY_FAILED:
        FCtx.Copier.SetJob("", "", false, -1);
        EndWithFailure(texts.CopyFail);
        break;
    }
    FCtx.Session.FSending = false;
    return true;
}

} // namespace kastrel::client
