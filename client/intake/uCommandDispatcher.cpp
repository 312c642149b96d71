/*
 * Turns a command string into an upload task or download jobs on the host. HandleCommand sorts the
 * string by its form: the project and upload forms end in AddUpload, the two download forms fill
 * TDownLoadRequest values. The refusal functions return a reason, where an empty string means go
 * on, and they run before the host is asked to add anything. The free functions hold no changing
 * state, so the HTTP intake calls several of them directly, without a dispatcher.
 */
#include "client/intake/uCommandDispatcher.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include "common/platform/uPathAccess.h"
#include "common/uLog.h"
#include "common/uLogText.h"
#include "common/uParams.h"

namespace kastrel::client {

namespace {

// The native separator counts too, so a project file named by an editor on this PC is found.
size_t LastSeparator(const std::string& s) {
    // The colon counts as a separator so that "C:default.mpj" also yields the bare name
    // "default.mpj".
    return s.find_last_of("\\:/");
}

bool IsFieldEnd(char c) {
    // Without the unsigned cast, bytes of UTF-8 text from 0x80 up would be negative where char is
    // signed and would end the field.
    return c == '*' || static_cast<unsigned char>(c) <= ' ';
}

// Fields separated at "*"; a blank or control character also ends a field and a field that
// begins with a double quote runs to its closing quote ("" inside stands for one quote).
std::vector<std::string> SplitFields(const std::string& rest) {
    // Each pass reads one field and steps over the one character that ended it, so two separators
    // in a row give an empty field between them. The text 7*"a*b"* gives three fields: 7, a*b and
    // an empty one. Empty input gives no field at all, and an unclosed quote takes the rest of the
    // text.
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < rest.size()) {
        std::string field;
        if (rest[i] == '"') {
            ++i;
            while (i < rest.size()) {
                if (rest[i] == '"') {
                    if (i + 1 < rest.size() && rest[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    // Text between the closing quote and the next separator is dropped: "a"b*c
                    // gives a and c.
                    ++i;
                    break;
                }
                field += rest[i++];
            }
            while (i < rest.size() && !IsFieldEnd(rest[i])) ++i;
        } else {
            while (i < rest.size() && !IsFieldEnd(rest[i])) field += rest[i++];
        }
        fields.push_back(field);
        if (i < rest.size()) {
            ++i; // the separator that ended the field
            // A separator at the very end still announces a field; the loop would stop here and
            // lose it.
            if (i == rest.size()) fields.emplace_back();
        }
    }
    return fields;
}

} // namespace

// The order matters: the file name is tested first, so a string that starts with "http" and ends
// in "/default.mpj" is a Project. The comparisons respect case, and a string shorter than the
// prefix simply does not match.
TCommandForm ClassifyCommand(const std::string& s) {
    size_t sep = LastSeparator(s);
    std::string name = sep == std::string::npos ? s : s.substr(sep + 1);
    if (name == "default.mpj") return TCommandForm::Project;
    if (s.compare(0, 5, "htapp") == 0) return TCommandForm::CourseList;
    if (s.compare(0, 4, "http") == 0) return TCommandForm::EditorDownload;
    return TCommandForm::UploadParams;
}

// The task's Path is the folder that holds the project file: "D:\Course1\default.mpj" gives
// "D:\Course1". A slash or backslash at the end is cut off, but a colon stays because it belongs
// to the drive. A bare "default.mpj" leaves Path empty.
std::string BuildProjectParams(const std::string& command, const TCommandSettings& c,
                               const std::string& today) {
    size_t sep = LastSeparator(command);
    std::string folder = sep == std::string::npos ? "" : command.substr(0, sep + 1);
    if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
    TTaskRecord r;
    r.RoomName = c.RoomName;
    r.IP = c.WebIP;
    r.Port = c.WebPort;
    r.Path = folder;
    r.ArrangeDate = today;
    r.RoomID = r.IsDelete = r.ScheduleID = "0";
    r.CourseName = c.CourseName;
    r.MainTeacher = c.MainTeacher;
    r.Title = c.Title;
    return r.Format(TTaskRecord::HAND_MADE);
}

TDownLoadRequest ParseEditorDownloadCommand(const std::string& s) {
    TDownLoadRequest r;
    size_t star = s.find('*');
    r.CourseURL = star == std::string::npos ? "" : s.substr(0, star);
    std::vector<std::string> f = SplitFields(star == std::string::npos ? s : s.substr(star + 1));
    // Padding to four lets the reads below index without a check: missing fields come out empty,
    // and surplus ones are ignored.
    f.resize(std::max<size_t>(f.size(), 4));
    r.LMSUserID = f[0];
    r.LMSResourceID = f[1];
    r.LMSIP = f[2];
    r.LMSPort = f[3];
    if (s.size() > 7) {
        size_t colon = s.find(':', 7);
        if (colon != std::string::npos) r.CourseHost = s.substr(7, colon - 7);
    }
    // The empty host is a signal as well: DownloadCommandRefusal takes it as the same-PC case and
    // lets this PC's own addresses count.
    if (r.CourseHost == r.LMSIP) r.CourseHost.clear();
    return r;
}

// The answer is a percentage for the running task, "OK" or "Fail" for a row that ended, "0" for a
// row in any other state, and an empty string when no row has that ID.
std::string CheckProcessingReply(const IProcessingRows& host, const std::string& v) {
    // The engine's percentage belongs to a task that runs; an ended task answers by its row.
    if (host.TaskRunning() && v == host.CurProcessingID()) return std::to_string(host.Percent());
    std::string state;
    if (!host.FindRowState(v, state)) return "";
    RawTrace("State:" + state);
    // Only the first word has to match, so text behind a blank does no harm: with "Done" as the
    // success text, "Done 10:15" answers "OK". The failure text must match in full.
    if (state.substr(0, state.find(' ')) == host.SucceededText()) return "OK";
    if (state == host.FailedText()) return "Fail";
    return "0";
}

std::string BuildAddCourseParams(const TTaskRecord& q) {
    return q.Format(TTaskRecord::ADD_COURSE);
}

// The tests on the text come first and the file system is asked last, so a path refused for its
// form is never opened or looked up.
std::string SourcePathRefusal(const std::string& path) {
    // Looked at before anything touches it: on Windows even a look at \\host\share makes the
    // PC sign in to that host with the account's credentials; \\?\ and \\.\ name devices.
    const auto separator = [](char c) { return c == '\\' || c == '/'; };
    if (path.size() >= 2 && separator(path[0]) && separator(path[1]))
        return "Path " + path + " is a network or device path, not a folder of this PC";
    // A relative path ("..", "Course1", "C:x", "NUL") would be read against whatever folder the
    // program was started in (System32 for a start from the Run key).
    const bool drive = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) &&
                       path[1] == ':' && separator(path[2]);
    // Tested before the full-path rule, which an empty path would also break, so that the log
    // names the real cause.
    if (path.empty()) return "Path is empty (or not followed by ArrangeDate)";
    if (!drive && !IsLocalAbsolutePath(path))
        return "Path " + path + " is not a full path (a drive letter or a leading /)";
    TPathKind kind = TPathKind::Other;
    if (const int e = PathKind(path, kind); e != 0) {
        // A missing path is no refusal. ENOTDIR is the same case: a part of the path is a file, so
        // nothing exists below it.
        if (e == ENOENT || e == ENOTDIR) return "";
        return "Path " + path + " cannot be read: " + std::strerror(e);
    }
    if (kind == TPathKind::Folder) {
        // Knowing that it is a folder does not prove that its contents can be read, so that is
        // asked separately.
        if (const int e = PathReadable(path, kind); e != 0)
            return "Path " + path + " is a folder that cannot be read: " + std::strerror(e);
        return "";
    }
    if (kind == TPathKind::File) {
        if (const int e = PathReadable(path, kind); e != 0)
            return "Path " + path + " is a file that cannot be read: " + std::strerror(e);
        return "";
    }
    return "Path " + path + " is a device, socket or FIFO, not a folder or file";
}

// The host is judged first and returns early, so a command that names a refused CMS causes no look
// at the disk.
std::string UploadCommandRefusal(const std::string& params, const TTrustedHosts& trusted) {
    const std::string ip = ParamValue(params, "IP");
    std::string reason = trusted.Refusal(ip);
    if (!reason.empty()) return "CMS host " + ip + " not trusted: " + reason;
    return SourcePathRefusal(ParamPath(params));
}

// Both hosts must pass. The LMS host is skipped when empty, as in requests from a course list,
// which carry a URL alone; the URL's host is judged in every case.
std::string DownloadCommandRefusal(const TDownLoadRequest& r, const TTrustedHosts& trusted,
                                   const std::vector<std::string>& ownAddresses) {
    static const std::vector<std::string> none;
    // Both choices are lasting objects, so the reference binds without copying the list.
    const auto& own = r.CourseHost.empty() ? ownAddresses : none;
    if (!r.LMSIP.empty()) {
        std::string reason = trusted.Refusal(r.LMSIP, own);
        if (!reason.empty()) return "LMS host " + r.LMSIP + " not trusted: " + reason;
    }
    const std::string host = TTrustedHosts::HostOfUrl(r.CourseURL);
    std::string reason = trusted.StorageRefusal(host, own);
    if (!reason.empty()) return "course host of " + r.CourseURL + " not trusted: " + reason;
    return "";
}

TCommandDispatcher::TCommandDispatcher(ICommandHost& host, std::string exeDir)
    : FHost(host), FExeDir(std::move(exeDir)),
      // Few keys: distinct junk beyond them shares one line a minute.
      FRefusals([](const std::string& line) { WriteLog(line); }, 60000, {}, 64) {}

void TCommandDispatcher::Refused(const std::string& reason, const std::string& line) {
    FRefusals.Flush();
    FRefusals.Report(reason, line);
}

void TCommandDispatcher::AddUpload(const std::string& params, TCommandSource source) {
    if (source == TCommandSource::Live) {
        const std::string reason = UploadCommandRefusal(params, FHost.Trusted());
        if (!reason.empty()) {
            // The prefix keeps equal reasons from different kinds of command under separate keys
            // in the summary.
            Refused("upload " + reason,
                    "Upload command refused, " + LogText(reason) + ": " + LogText(params));
            return;
        }
    }
    FHost.AddUploadTask(params);
}

void TCommandDispatcher::CourseList(const std::string& s) {
    // The list is asked at "http" + the command from its sixth character on.
    const std::string listUrl = "http" + s.substr(5);
    // Judged before the dialog opens, so the user is not asked for a folder on behalf of a refused
    // list.
    const std::string reason = FHost.Trusted().Refusal(TTrustedHosts::HostOfUrl(listUrl));
    if (!reason.empty()) {
        Refused("list " + reason, "Course list command refused, list host of " + LogText(listUrl) +
                                      " not trusted: " + LogText(reason));
        return;
    }
    std::string path = FHost.DownLoadPath();
    if (!FHost.AskDownLoadPath(path)) return;
    // An empty path confirmed with OK is still stored, but then nothing is fetched.
    FHost.SetDownLoadPath(path);
    if (path.empty()) return;
    std::vector<std::string> paths;
    if (!FHost.FetchCourseList(s, paths)) {
        FHost.PostEngineNotify(NOTIFY_COURSELIST_FAILED, 0);
        return;
    }
    for (const std::string& p : paths) {
        TDownLoadRequest r;
        // The request carries the URL alone. Its empty CourseHost would select the own addresses,
        // so the check below is given an empty list and this PC gets no exception.
        r.CourseURL = p;
        // A listed course on another host is left out; the others are still fetched.
        const std::string why = DownloadCommandRefusal(r, FHost.Trusted(), {});
        if (!why.empty()) {
            Refused("listed " + why, "Listed course refused, " + LogText(why));
            continue;
        }
        FHost.AddDownLoadItem(r);
    }
}

// The source matters to the two upload forms only; both download forms are checked whichever
// source is given.
void TCommandDispatcher::HandleCommand(const std::string& s, TCommandSource source) {
    switch (ClassifyCommand(s)) {
    case TCommandForm::Project:
        AddUpload(BuildProjectParams(s, FHost.Settings(), FHost.Today()), source);
        return;
    case TCommandForm::CourseList:
        CourseList(s);
        return;
    case TCommandForm::EditorDownload: {
        WriteLog("非编传来的下载课件命令地址：" + LogText(s));
        TDownLoadRequest r = ParseEditorDownloadCommand(s);
        const std::string reason = DownloadCommandRefusal(r, FHost.Trusted(), FHost.OwnAddresses());
        if (!reason.empty()) {
            Refused("download " + reason, "Download command refused, " + LogText(reason));
            return;
        }
        // Set only after the check has passed, so a refused command leaves the user's download
        // path as it was, and before the item is added.
        FHost.SetDownLoadPath(FExeDir + "DownCourse");
        FHost.AddDownLoadItem(r);
        return;
    }
    case TCommandForm::UploadParams:
        AddUpload(s, source);
        return;
    }
}

} // namespace kastrel::client
