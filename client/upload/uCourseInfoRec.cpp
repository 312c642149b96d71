#include "client/upload/uCourseInfoRec.h"

#include <strings.h>

#include "common/uConfig.h"
#include "common/uParams.h"
#include "common/uPaths.h"

namespace kastrel::client {

namespace {

// Where the file-name part of a path starts: after its last separator of either kind.
size_t FileNameStart(const std::string& path) {
    size_t sep = path.find_last_of("\\/");
    return sep == std::string::npos ? 0 : sep + 1;
}

void FillBasics(TCourseInfoRec& r, const std::string& p) {
    r.RoomName = ParamRoomName(p);
    r.IP = ParamValue(p, "IP");
    r.Port = ParamValue(p, "Port");
    r.Path = ParamPath(p);
    r.ArrangeDate = ParamValue(p, "ArrangeDate");
    r.StartTime = ParamValue(p, "StartTime");
    r.StopTime = ParamValue(p, "StopTime");
    r.RoomID = ParamValue(p, "RoomID");
    r.IsDelete = ParamValue(p, "IsDelete");
    r.ScheduleID = ParamValue(p, "ScheduleID");
}

} // namespace

bool IsMp4Path(const std::string& path) {
    size_t start = FileNameStart(path);
    size_t dot = path.find('.', start);
    return dot != std::string::npos && strcasecmp(path.c_str() + dot, ".mp4") == 0;
}

void LoadCurrentTask(TCourseInfoRec& rec, const std::string& params) {
    rec = TCourseInfoRec{};
    FillBasics(rec, params);
    if (IsMp4Path(rec.Path)) rec.Path = rec.Path.substr(0, FileNameStart(rec.Path));
    rec.EncodedRoomName = UrlEncodeUtf8(rec.RoomName);
    rec.Editer = ParamValue(params, "Editer");
    rec.FKResourceID = ParamValue(params, "FKResourceID");
    rec.VideoQality = ParamValue(params, "VideoQality");
    rec.Duration = ParamValue(params, "Duration");
    rec.RecID = ParamValue(params, "RecID");
    rec.ProcessingID = ParamValue(params, "ProcessingID");
    rec.EncodedCourseName = UrlEncodeUtf8(ParamValue(params, "CourseName"));
    rec.EncodedMainTeacher = UrlEncodeUtf8(ParamValue(params, "MainTeacher"));
    rec.EncodedTitle = UrlEncodeUtf8(ParamValue(params, "Title"));
}

TCourseInfoRec ParseTaskBasics(const std::string& params) {
    TCourseInfoRec rec;
    FillBasics(rec, params);
    return rec;
}

} // namespace kastrel::client
