/*
 * Builds the interface texts from compiled-in arrays and serves them by number. FillLanguageTable
 * replaces the process's table with the lines of one set, LangText and LanguageTable read it, and
 * StateTextsFrom copies the texts of the transfer logic into a struct. The table has no lock, so
 * the fill must be over before other threads read.
 */
#include "client/texts/uLanguage.h"

#include "common/platform/uSystem.h"
#include <strings.h>

namespace kastrel::client {

namespace {

// One text in both sets; its key is not stored but follows from its position in the array.
struct TLangEntry {
    const char* chinese;
    const char* other;
};

// Index 0 is key 1.
constexpr TLangEntry LANG_ENTRIES[] = {
    {"设置端口", "Setting Port"},
    {"上传端口:", "Upload Port:"},
    {"确定", "OK"},
    {"取消", "Cancel"},
    {"Kastrel Dispatra", "Kastrel Dispatra"},
    {"上传", "Upload"},
    {"下载", "Down"},
    {"本地目录", "Local Path"},
    {"目标电脑", "Target PC"},
    {"当前状态", "Upload State"},
    {"执行时间", "Time"},
    {"存放路径", "Save Path"},
    {"下载状态", "Down State"},
    {"执行时间", "Time"},
    {"设置端口", "Setting Port"},
    {"打开日志", "Open Log"},
    {"退出程序", "Exit"},
    {"上传课件", "Upload Course"},
    {"下载", "DownLoad"},
    {"存放路径:", "SavePath:"},
    {"确定", "OK"},
    {"添加课件", "Add Course"},
    {"服务器:", "Server:"},
    {"服务器端口:", "Server Port:"},
    {"课件地址:", "Course Path:"},
    {"确定", "OK"},
    {"取消", "Cancel"},
    {"正在上传", "Upload"},
    {"等待上传", "Wait For"},
    {"上传失败", "Fail"},
    {"上传成功", "Succeed"},
    {"正在下载", "DownLoad"},
    {"下载成功", "Succeed"},
    {"下载失败", "Fail"},
    {"等待下载", "Wait For"},
    {"获取平台信息失败", "Get CMS Info Fail"},
    {"获取GetURL.htm信息失败", "Get GetURL.htm Info Fail"},
    {"写入数据库失败", "Write Database Fail"},
    {"目标服务器Server连接失败", "Target Server Connect Fail"},
    {"打开文件失败，上传终止", "Open File Fail,Upload Stop"},
    {"网络发送文件错误，上传终止", "Send Info Error,Upload Stop"},
    {"文件拷贝失败", "File Copy Fail"},
    {"下载RecordInfo.xml文件失败", "DownLoad RecordInfo.xml File Fail"},
    {"读取RecordInfo.xml文件失败", "Read RecordInfo.xml File Fail"},
    {"下载文件时出错", "DownLoad File Error"},
    {"课件地址：", "Course Path:"},
    {"Open File Error!", "Open File Error!"},
    {"显示窗口", "Show"},
    {"课件", "Course"},
    {"单个视频", "Single Video"},
    {"删除信息", "Delete"},
    {"显示版本", "Show Ver"},
    {"正在拷贝文件", "Copy File Now"},
    {"平台服务器与平台端口不能为空", "CMS Server and CMS Port Not Nill"},
    {"平台IP:", "CMS IP:"},
    {"平台端口:", "CMS Port:"},
    {"课程名:", "Course Name:"},
    {"教室名称:", "Class Name:"},
    {"主讲老师:", "Teacher Name:"},
    {"标题:", "Title:"},
    {"录制日期:", "Record Date:"},
    {"添加视频", "Add Video"},
    {"错误信息", "Error Message"},
    {"上传视频", "Upload Video"},
    {"视频地址:", "Video Path:"},
    {"修改信息", "Update Info"},
    {"定时上传", "Time Upload"},
    {"启用", "Used"},
    {"开始时间", "Start Time"},
    {"结束时间", "Stop Time"},
    {"批量上传", "Batch Upload"},
};
// An entry added or removed in the middle shifts the keys of all entries after it, so a changed
// length stops the build. Swapping two entries keeps the length but still changes their keys.
static_assert(sizeof(LANG_ENTRIES) / sizeof(LANG_ENTRIES[0]) == 71);

// Texts of this program's own after the keyed ones, from key 101 on.
constexpr int OWN_FIRST_KEY = 101;
// Index 0 is key 101; keys 72 to 100 have no text. The entry ends in a blank because the owner's
// address is appended to it.
constexpr TLangEntry OWN_ENTRIES[] = {
    {"上传被拒绝，课件文件夹属于 ", "Upload Refused, Course Folder Belongs To "},
};

// A function-local static is built on first use, so the table exists however early it is asked
// for, and C++ makes that construction thread-safe.
TLanguageTable& ProcessTable() {
    static TLanguageTable table;
    return table;
}

// Only the first two letters count, in either case: "zh_CN.UTF-8" matches, "C" and an empty name
// do not.
bool IsChineseLocale(const std::string& locale) {
    return locale.size() >= 2 && strncasecmp(locale.c_str(), "zh", 2) == 0;
}

} // namespace

TLanguageSet ChooseLanguageSet(int codePage, const std::string& locale) {
    return codePage == 936 || IsChineseLocale(locale) ? TLanguageSet::Chinese : TLanguageSet::Other;
}

TLanguageSet ChooseLanguageSet(int codePage) {
    return ChooseLanguageSet(codePage, UserLocaleName());
}

// Key 3 of the other set is stored as "3=OK". The array order gives the numbers, which start again
// at 101 for the own entries.
TLanguageTable::TLanguageTable(TLanguageSet set) {
    int key = 1;
    for (const auto& e : LANG_ENTRIES)
        FLines.push_back(std::to_string(key++) + "=" + (set == TLanguageSet::Chinese ? e.chinese : e.other));
    key = OWN_FIRST_KEY;
    for (const auto& e : OWN_ENTRIES)
        FLines.push_back(std::to_string(key++) + "=" + (set == TLanguageSet::Chinese ? e.chinese : e.other));
}

std::string TLanguageTable::Text(int key) const {
    const std::string name = std::to_string(key);
    for (const auto& line : FLines) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        // Only eq characters are compared, so without the length test key 15 would match the line
        // "1=..." and return the wrong text. A text may itself contain "=", since only the first
        // one splits the line.
        if (eq == name.size() && strncasecmp(line.c_str(), name.c_str(), eq) == 0) return line.substr(eq + 1);
    }
    return "";
}

// Assigns into the existing object, so a reference obtained from LanguageTable earlier stays valid
// and shows the new texts.
void FillLanguageTable(TLanguageSet set) {
    ProcessTable() = TLanguageTable(set);
}

const TLanguageTable& LanguageTable() {
    return ProcessTable();
}

std::string LangText(int key) {
    return ProcessTable().Text(key);
}

// The struct holds copies, so a later fill does not change one already made. OpenFileError and
// CheckFail are not set here and keep their defaults in both sets.
TStateTexts StateTextsFrom(const TLanguageTable& t) {
    TStateTexts s;
    s.Uploading = t.Text(28);
    s.Waiting = t.Text(29);
    s.Failed = t.Text(30);
    s.Succeeded = t.Text(31);
    s.Downloading = t.Text(32);
    s.DownSucceeded = t.Text(33);
    s.DownFailed = t.Text(34);
    s.DownWaiting = t.Text(35);
    s.GetCmsInfoFail = t.Text(36);
    s.GetUrlFail = t.Text(37);
    s.WriteDbFail = t.Text(38);
    s.ConnectFail = t.Text(39);
    s.OpenFileFail = t.Text(40);
    s.SendFail = t.Text(41);
    s.CopyFail = t.Text(42);
    s.DownRecordFail = t.Text(43);
    s.ReadRecordFail = t.Text(44);
    s.DownFileError = t.Text(45);
    s.CoursePathPrefix = t.Text(46);
    s.Copying = t.Text(53);
    s.RefusedByOwner = t.Text(101);
    return s;
}

} // namespace kastrel::client
