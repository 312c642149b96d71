#include "client/upload/uTaskTemplate.h"

#include "common/uParams.h"

namespace kastrel::client {

std::string BuildTaskTemplate(const TTemplateValues& v) {
    return "RoomName=" + v.RoomName + "&IP=" + v.IP + "&Port=" + v.Port + "&Path=" + v.Path +
           "&ArrangeDate=" + v.ArrangeDate + "&StartTime=" + v.StartTime + "&StopTime=" + v.StopTime +
           "&RoomID=" + v.RoomID + "&IsDelete=" + v.IsDelete + "&ScheduleID=" + v.ScheduleID +
           "&CourseName=" + v.CourseName + "&MainTeacher=" + v.MainTeacher + "&Title=" + v.Title;
}

std::string BuildCourseTask(const TTaskDefaults& d, const TSchedule& s, const std::string& path) {
    TTemplateValues v;
    v.RoomName = d.RoomName;
    v.IP = d.WebIP;
    v.Port = d.WebPort;
    v.Path = path;
    v.ArrangeDate = s.FArrangeDate;
    v.StartTime = s.FStartTime;
    v.StopTime = s.FStopTime;
    v.CourseName = d.CourseName;
    v.MainTeacher = d.MainTeacher;
    v.Title = d.Title;
    return BuildTaskTemplate(v);
}

std::string BuildEditedTask(const std::string& oldParams, const TCourseInfoRec& t, const std::string& title) {
    TTemplateValues v;
    v.RoomName = t.RoomName;
    v.IP = t.IP;
    v.Port = t.Port;
    v.Path = t.Path;
    v.ArrangeDate = t.ArrangeDate;
    v.StartTime = t.StartTime;
    v.StopTime = t.StopTime;
    v.RoomID = t.RoomID;
    v.IsDelete = t.IsDelete;
    v.ScheduleID = t.ScheduleID;
    v.CourseName = ParamValue(oldParams, "CourseName");
    v.MainTeacher = ParamValue(oldParams, "MainTeacher");
    v.Title = title;
    return BuildTaskTemplate(v);
}

} // namespace kastrel::client
