#pragma once
// The URLs of the download side: course files, the CMS's progress report and course-folder
// page, and the editor service's two requests. Values go in percent-encoded where they would
// otherwise make an invalid request or change its structure (blanks, control and non-ASCII
// bytes, "&", "#", "%").
#include <string>

namespace kastrel::client {

// A whole URL from a command made safe to request: blanks, control and non-ASCII bytes and
// the characters no URL may hold are percent-encoded; its structure is left as it is.
std::string SafeUrl(const std::string& url);

// A query value made safe for a URL.
std::string UrlValue(const std::string& value);

// The hidden folder inside a download's folder where files grow until they are whole, and the
// list of the files a cut job had completed.
constexpr const char* PARTIAL_FOLDER = ".kastrel-partial";

// A course entry from RecordInfo.xml ("images\b.png") as a relative path with "/" separators;
// false (with the reason) for an entry that could leave the course folder: empty, absolute,
// a drive letter, a ".." component, or control characters; or one inside PARTIAL_FOLDER; or a
// name Windows would read as another file (a stream, a device, a trailing dot or blank).
bool CourseRelativePath(const std::string& entry, std::string& relative, std::string& reason);

// baseUrl (ending with "/") + the relative path, each segment percent-encoded.
std::string CourseFileUrl(const std::string& baseUrl, const std::string& relative);

// "UploadResource/UpdateDownPercent.aspx" with its nine values.
std::string UpdateDownPercentUrl(const std::string& ip, const std::string& port, const std::string& id,
                                 const std::string& downFile, const std::string& percent,
                                 const std::string& state, const std::string& lastFinished,
                                 const std::string& file);
// "UploadResource/GetPath.aspx?ID=": the course's own folder on the CMS's PC.
std::string CourseFolderUrl(const std::string& ip, const std::string& port, const std::string& resourceId);
// The editor service on 127.0.0.1:port.
std::string OpenFileUrl(int editorPort, const std::string& id, const std::string& folder,
                        const std::string& deleteCourse);
std::string DownStateUrl(int editorPort, const std::string& id, const std::string& state);

} // namespace kastrel::client
