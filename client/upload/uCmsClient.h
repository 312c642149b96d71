#pragma once
// The CMS pages an upload asks, in their fixed order: Geturl.htm, the GetPath page, and after
// the delivery the WriteDatabase page. URL building and answer reading live here; the
// requests go through an injectable getter (HttpGet by default).
#include <functional>
#include <string>

#include "client/upload/uCourseInfoRec.h"

namespace kastrel::client {

using THttpGetter = std::function<std::string(const std::string& url)>;
// HttpGet with the client's time-outs: the body of a 200 answer, "" on any failure.
THttpGetter DefaultHttpGetter();

std::string GetUrlRequestUrl(const TCourseInfoRec& task, int random);

struct TGetUrlAnswer {
    bool HasRoot = false;
    std::string GetPathURL;
    std::string WriteDatabaseURL;
};
TGetUrlAnswer ParseGetUrlAnswer(const std::string& body);

// getPathURL beginning with "http" is taken whole; otherwise a page under "UploadResource/".
std::string GetPathRequestUrl(const std::string& getPathURL, const TCourseInfoRec& task, int random);

struct TGetPathAnswer {
    bool HasRoot = false;
    bool SawVirpath = false; // a virpath element was there (it clears the task's ServerIP)
    std::string Virpath;
    std::string Virname;
    std::string ServerIP;
};
TGetPathAnswer ParseGetPathAnswer(const std::string& body);

// The long form for a page name, the short twelve-key form for a whole URL.
std::string WriteDatabaseRequestUrl(const std::string& writeDatabaseURL, const std::string& virtualPath,
                                    const TCourseInfoRec& task, int random);
// "0", "1" or "true" after trimming blanks and control characters, ignoring case.
bool RegistrationAccepted(const std::string& answer);

// A random integer from 0 to max for the cache-breaking "ABCD" value.
int CacheBreaker(int max);

} // namespace kastrel::client
