#include "client/upload/uRegistration.h"

#include "common/uConfig.h"
#include "common/uLog.h"
#include "common/uPaths.h"

namespace kastrel::client {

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
        FCtx.Tasks.ChangeTaskState(texts.Succeeded, texts.Succeeded + " 100%");
        // A crash from here on must not bring the registered row back: it would register the
        // item twice, and its source may be gone.
        FCtx.Host.FlushTaskFile();
        if (task.IsDelete == "1") {
            // A single-file task deletes its file only: its folder may hold other recordings.
            const std::string source =
                fileName.empty() ? task.Path : task.Path + SeparatorOf(task.Path) + fileName;
            WriteLog("Delete Course Path---->>" + source);
            if (!DeleteWithShell(source)) WriteLog("Delete Course Path Fail---->>" + source);
        }
    } else {
        FCtx.Tasks.ChangeTaskState(texts.WriteDbFail, texts.Failed);
    }
    task = TCourseInfoRec{};
}

void TRegistration::EndWithFailure(const std::string& message) {
    FCtx.Tasks.ChangeTaskState(message, FCtx.Tasks.Texts().Failed);
}

bool TRegistration::HandleEngineNotify(int code) {
    if (code != NOTIFY_OPEN_FAILED && code != NOTIFY_SEND_FAILED && code != NOTIFY_DONE &&
        code != NOTIFY_COPY_FAILED)
        return false;
    if (!FCtx.Tasks.TaskActive()) {
        // Ending "the row at FTaskListCount" now would end a row that never started.
        WriteLog("Engine Notify Without Task---->>" + std::to_string(code));
        return true;
    }
    const TStateTexts& texts = FCtx.Tasks.Texts();
    FCtx.Host.SetProgressTimer(false);
    switch (code) {
    case NOTIFY_OPEN_FAILED:
        FCtx.Sender.Stop();
        EndWithFailure(texts.OpenFileFail);
        break;
    case NOTIFY_SEND_FAILED:
        FCtx.Sender.Stop();
        EndWithFailure(texts.SendFail);
        break;
    case NOTIFY_DONE:
        FCtx.Sender.Stop();
        FCtx.Copier.SetJob("", "", false, -1);
        RegisterUpload();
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
