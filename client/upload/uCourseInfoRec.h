#pragma once
// The unpacked upload task: what the selection takes out of a task's parameter string.
#include <string>

namespace kastrel::client {

struct TCourseInfoRec {
    std::string RoomName;
    std::string IP;
    std::string Port;
    std::string Path; // a single-file task's ".mp4" Path is cut to its folder, separator kept
    std::string ArrangeDate;
    std::string StartTime;
    std::string StopTime;
    std::string RoomID;
    std::string IsDelete;
    std::string ScheduleID;
    std::string EncodedRoomName;
    std::string Editer;
    std::string FKResourceID;
    std::string VideoQality;
    std::string Duration;
    std::string RecID;
    std::string ProcessingID;
    std::string EncodedCourseName;
    std::string EncodedMainTeacher;
    std::string EncodedTitle;
    std::string ServerIP; // from the CMS's GetPath answer, never from the parameter string

    bool operator==(const TCourseInfoRec&) const = default;
};

// The text of Path from its first "." to its end equals ".mp4" ignoring case.
bool IsMp4Path(const std::string& path);

// Fields 1 to 20 of a cleared record, from a parameter string.
void LoadCurrentTask(TCourseInfoRec& rec, const std::string& params);
// Fields 1 to 10 only, Path exactly as written (the edit dialog shows these).
TCourseInfoRec ParseTaskBasics(const std::string& params);

} // namespace kastrel::client
