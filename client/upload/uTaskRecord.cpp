/*
 * Converts a task between named fields and its parameter string. One table, KEY_FIELDS, ties each
 * key to its member; Parse walks that table, while Format walks a layout and finds the members
 * through Field. Format writes only the keys of its layout, so parsing and formatting again drops
 * the others.
 */
#include "client/upload/uTaskRecord.h"

#include <strings.h>

#include "common/uParams.h"

namespace kastrel::client {

namespace {

struct TKeyField {
    const char* key;
    std::string TTaskRecord::*field;
};
// A new field needs an entry here, or Parse leaves it empty and Format writes its key without a
// value. The spelling of "RoomName" and "Path" matters, because Parse compares those two exactly.
constexpr TKeyField KEY_FIELDS[] = {
    {"RoomName", &TTaskRecord::RoomName},
    {"IP", &TTaskRecord::IP},
    {"Port", &TTaskRecord::Port},
    {"Path", &TTaskRecord::Path},
    {"ArrangeDate", &TTaskRecord::ArrangeDate},
    {"StartTime", &TTaskRecord::StartTime},
    {"StopTime", &TTaskRecord::StopTime},
    {"RoomID", &TTaskRecord::RoomID},
    {"IsDelete", &TTaskRecord::IsDelete},
    {"ScheduleID", &TTaskRecord::ScheduleID},
    {"ProcessingID", &TTaskRecord::ProcessingID},
    {"CourseName", &TTaskRecord::CourseName},
    {"MainTeacher", &TTaskRecord::MainTeacher},
    {"Title", &TTaskRecord::Title},
    {"Editer", &TTaskRecord::Editer},
    {"FKResourceID", &TTaskRecord::FKResourceID},
    {"VideoQality", &TTaskRecord::VideoQality},
    {"Duration", &TTaskRecord::Duration},
    {"RecID", &TTaskRecord::RecID},
};

} // namespace

const TTaskRecord::TLayout TTaskRecord::ADD_COURSE = {
    "RoomName", "IP",     "Port",     "Path",       "ArrangeDate",  "StartTime",
    "StopTime", "RoomID", "IsDelete", "ScheduleID", "ProcessingID", "CourseName"};
// ProcessingID is not in this layout, so a string written with it loses that key.
const TTaskRecord::TLayout TTaskRecord::HAND_MADE = {
    "RoomName", "IP",       "Port",       "Path",       "ArrangeDate", "StartTime", "StopTime",
    "RoomID",   "IsDelete", "ScheduleID", "CourseName", "MainTeacher", "Title"};

// Case is ignored, and an unknown key gives nullptr. The pointer leads into this record and is
// valid only as long as the record is.
std::string* TTaskRecord::Field(const std::string& key) {
    for (const auto& kf : KEY_FIELDS)
        if (strcasecmp(kf.key, key.c_str()) == 0) return &(this->*kf.field);
    return nullptr;
}

// The cast is sound because the other overload changes nothing and the result is const again.
const std::string* TTaskRecord::Field(const std::string& key) const {
    return const_cast<TTaskRecord*>(this)->Field(key);
}

// A layout key without a field is still written, with an empty value. The last argument is true
// only for a RoomName that opens the string.
std::string TTaskRecord::Format(const TLayout& layout) const {
    std::string out;
    for (const auto& key : layout) {
        const std::string* value = Field(key);
        if (!out.empty()) out += '&';
        out += FormatParamItem(key, value ? *value : std::string(), key == "RoomName" && out.empty());
    }
    return out;
}

TTaskRecord TTaskRecord::Parse(const std::string& params) {
    TTaskRecord r;
    for (const auto& kf : KEY_FIELDS) {
        const std::string key = kf.key;
        r.*kf.field = key == "RoomName" ? ParamRoomName(params)
                      : key == "Path"   ? ParamPath(params)
                                        : ParamValue(params, key);
    }
    return r;
}

} // namespace kastrel::client
