#pragma once
// The parameter string of a task made by hand (course, video, batch, edit of a failed task)
// and the schedule values those actions share with the project command.
#include <string>

#include "client/upload/uCourseInfoRec.h"
#include "client/upload/uTaskRecord.h"

namespace kastrel::client {

// The date and times of the last course read or added, and the last folder or file chosen.
// Empty at start; the course dialog uses them as they are when a folder has no index file.
struct TSchedule {
    std::string FArrangeDate, FStartTime, FStopTime;
    std::string FCoursePath;
};

// The course and the video column: configured values, the schedule, Path as given; RoomID,
// IsDelete and ScheduleID "0". Written in the TTaskRecord::HAND_MADE layout.
std::string BuildCourseTask(const TTaskDefaults& d, const TSchedule& s, const std::string& path);
// The edit column: the task's basics as edited (ParseTaskBasics of oldParams, IP and Port
// changed), its CourseName and MainTeacher from oldParams, the configured Title. Keys outside
// the layout are not carried over.
std::string BuildEditedTask(const std::string& oldParams, const TCourseInfoRec& edited,
                            const std::string& title);

} // namespace kastrel::client
