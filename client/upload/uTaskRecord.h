#pragma once
// An upload task as its keys: the one place a task's parameter string is written (Format) and
// read back (Parse), so the quoting of values happens in one place. The record is plain text;
// TCourseInfoRec is the unpacked task in progress, with its values encoded for the CMS.
#include <string>
#include <vector>

namespace kastrel::client {

struct TTaskRecord {
    std::string RoomName, IP, Port, Path, ArrangeDate, StartTime, StopTime, RoomID, IsDelete, ScheduleID;
    std::string ProcessingID, CourseName, MainTeacher, Title;
    std::string Editer, FKResourceID, VideoQality, Duration, RecID;

    // The keys a parameter string holds, in its order ("RoomName" first, "Path" directly
    // before "ArrangeDate", as the readings of those two keys have always expected).
    using TLayout = std::vector<std::string>;
    static const TLayout ADD_COURSE; // "/AddCourse": the basics, ProcessingID, CourseName
    static const TLayout
        HAND_MADE; // dialogs, edits, project commands: the basics, CourseName, MainTeacher, Title

    // Every key of the layout, even when empty; a value with an "&", a blank or control
    // character or a double quote in the quoted form (RoomName: only for "&" or a quote).
    std::string Format(const TLayout& layout) const;
    // Every key from a parameter string, plain or quoted: RoomName by the first-pair reading,
    // Path by the path reading, the rest by the general reading with their defaults.
    static TTaskRecord Parse(const std::string& params);

    std::string* Field(const std::string& key);
    const std::string* Field(const std::string& key) const;
    bool operator==(const TTaskRecord&) const = default;
};

// The configured values a task made here takes (the [Upload] settings, in memory).
struct TTaskDefaults {
    std::string RoomName, WebIP, WebPort, CourseName, MainTeacher, Title;
};

} // namespace kastrel::client
