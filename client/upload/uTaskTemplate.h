#pragma once
// The parameter string of a task made by hand (course, video, batch, edit of a failed task)
// and the schedule values those actions share with the project command.
#include <string>

#include "client/upload/uCourseInfoRec.h"

namespace kastrel::client {

// The configured defaults a hand-made task takes (the [Upload] settings, in memory).
struct TTaskDefaults {
    std::string RoomName, WebIP, WebPort, CourseName, MainTeacher, Title;
};

// The date and times of the last course read or added, and the last folder or file chosen.
// Empty at start; the course dialog uses them as they are when a folder has no index file.
struct TSchedule {
    std::string FArrangeDate, FStartTime, FStopTime;
    std::string FCoursePath;
};

// "RoomName=%s&IP=%s&Port=%s&Path=%s&ArrangeDate=%s&StartTime=%s&StopTime=%s&RoomID=%s&
// IsDelete=%s&ScheduleID=%s&CourseName=%s&MainTeacher=%s&Title=%s", values unescaped.
struct TTemplateValues {
    std::string RoomName, IP, Port, Path, ArrangeDate, StartTime, StopTime;
    std::string RoomID = "0", IsDelete = "0", ScheduleID = "0";
    std::string CourseName, MainTeacher, Title;
};
std::string BuildTaskTemplate(const TTemplateValues& v);

// The course and the video column: configured values, the schedule, Path as given.
std::string BuildCourseTask(const TTaskDefaults& d, const TSchedule& s, const std::string& path);
// The edit column: the task's basics as edited (ParseTaskBasics of oldParams, IP and Port
// changed), its CourseName and MainTeacher from oldParams, the configured Title. Keys outside
// the template are not carried over.
std::string BuildEditedTask(const std::string& oldParams, const TCourseInfoRec& edited,
                            const std::string& title);

} // namespace kastrel::client
