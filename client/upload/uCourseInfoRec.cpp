/*
 * Unpacks a task's parameter string into a TCourseInfoRec, either in full for the current task or
 * just the fields FillBasics copies. Both routes go through TTaskRecord::Parse; only
 * LoadCurrentTask cuts a single-file path to its folder and URL-encodes the names.
 */
#include "client/upload/uCourseInfoRec.h"

#include <strings.h>

#include "client/upload/uTaskRecord.h"
#include "common/uConfig.h"
#include "common/uPaths.h"

namespace kastrel::client {

namespace {

// Where the file-name part of a path starts: after its last separator of either kind.
size_t FileNameStart(const std::string& path) {
    size_t sep = path.find_last_of("\\/");
    return sep == std::string::npos ? 0 : sep + 1;
}

void FillBasics(TCourseInfoRec& r, const TTaskRecord& t) {
    r.RoomName = t.RoomName;
    r.IP = t.IP;
    r.Port = t.Port;
    r.Path = t.Path;
    r.ArrangeDate = t.ArrangeDate;
    r.StartTime = t.StartTime;
    r.StopTime = t.StopTime;
    r.RoomID = t.RoomID;
    r.IsDelete = t.IsDelete;
    r.ScheduleID = t.ScheduleID;
}

} // namespace

bool IsMp4Path(const std::string& path) {
    // Dots in folder names are skipped, but the first dot of the file name counts: for a.b.mp4 the
    // text compared is .b.mp4, which gives false.
    size_t start = FileNameStart(path);
    size_t dot = path.find('.', start);
    return dot != std::string::npos && strcasecmp(path.c_str() + dot, ".mp4") == 0;
}

void LoadCurrentTask(TCourseInfoRec& rec, const std::string& params) {
    // Clearing first also drops the ServerIP of the task before, which nothing below sets.
    rec = TCourseInfoRec{};
    const TTaskRecord t = TTaskRecord::Parse(params);
    FillBasics(rec, t);
    if (IsMp4Path(rec.Path)) rec.Path = rec.Path.substr(0, FileNameStart(rec.Path));
    rec.EncodedRoomName = UrlEncodeUtf8(rec.RoomName);
    rec.Editer = t.Editer;
    rec.FKResourceID = t.FKResourceID;
    rec.VideoQality = t.VideoQality;
    rec.Duration = t.Duration;
    rec.RecID = t.RecID;
    rec.ProcessingID = t.ProcessingID;
    rec.EncodedCourseName = UrlEncodeUtf8(t.CourseName);
    rec.EncodedMainTeacher = UrlEncodeUtf8(t.MainTeacher);
    rec.EncodedTitle = UrlEncodeUtf8(t.Title);
}

TCourseInfoRec ParseTaskBasics(const std::string& params) {
    TCourseInfoRec rec;
    FillBasics(rec, TTaskRecord::Parse(params));
    return rec;
}

} // namespace kastrel::client
