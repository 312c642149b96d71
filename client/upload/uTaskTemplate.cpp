/*
 * Builds the parameter strings of hand-made and edited tasks by filling a TTaskRecord and
 * formatting it with the HAND_MADE layout.
 */
#include "client/upload/uTaskTemplate.h"

namespace kastrel::client {

// Fields not set here stay empty, and none of them belongs to the layout.
std::string BuildCourseTask(const TTaskDefaults& d, const TSchedule& s, const std::string& path) {
    TTaskRecord v;
    v.RoomName = d.RoomName;
    v.IP = d.WebIP;
    v.Port = d.WebPort;
    v.Path = path;
    v.ArrangeDate = s.FArrangeDate;
    v.StartTime = s.FStartTime;
    v.StopTime = s.FStopTime;
    v.RoomID = v.IsDelete = v.ScheduleID = "0";
    v.CourseName = d.CourseName;
    v.MainTeacher = d.MainTeacher;
    v.Title = d.Title;
    return v.Format(TTaskRecord::HAND_MADE);
}

// The old string is parsed first and then overwritten field by field, so CourseName and
// MainTeacher survive simply because nothing replaces them.
std::string BuildEditedTask(const std::string& oldParams, const TCourseInfoRec& t, const std::string& title) {
    TTaskRecord v = TTaskRecord::Parse(oldParams);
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
    v.Title = title;
    return v.Format(TTaskRecord::HAND_MADE);
}

} // namespace kastrel::client
