#pragma once
// The CMS pages an upload asks: Geturl.htm, the GetPath page and the WriteDatabase page.
// Each page is one function so that later pages (download side, editor) sit beside them.
#include <condition_variable>
#include <httplib.h>
#include <mutex>

#include "tools/cms-sim/uCmsSimSettings.h"

namespace kastrel::cmssim {

// Holds stalled requests until their time is up or cms-sim stops.
class TStallGate {
public:
    void Wait(int ms);
    void Release();

private:
    std::mutex FMutex;
    std::condition_variable FCv;
    bool FReleased = false;
};

struct TPageContext {
    TSharedSettings& Settings;
    TStallGate& Stall;
    int BoundPort = 0; // for the whole-URL form of Geturl.htm
};

void GetUrlPage(const TPageContext& ctx, const httplib::Request& req, httplib::Response& res);
void GetPathPage(const TPageContext& ctx, const httplib::Request& req, httplib::Response& res);
void WriteDatabasePage(const TPageContext& ctx, const httplib::Request& req, httplib::Response& res);

// Download side: UpdateDownPercent.aspx (answer ignored by the client), GetPath.aspx?ID=
// (the course folder, a whole plain-text body) and DownXml.xml (the course list).
void UpdateDownPercentPage(const TPageContext& ctx, const httplib::Request& req, httplib::Response& res);
void CourseFolderPage(const TPageContext& ctx, const httplib::Request& req, httplib::Response& res);
void CourseListPage(const TPageContext& ctx, const httplib::Request& req, httplib::Response& res);
// The editor service's requests: /OpenFile and /DownState, both answered "0".
bool DispatchEditorPage(const std::string& path, httplib::Response& res);

// Routes "/UploadResource/<page>" (page names ignore case) to the pages above; false when the
// page is none of them.
bool DispatchUploadPage(const TPageContext& ctx, const std::string& page, const httplib::Request& req,
                        httplib::Response& res);

} // namespace kastrel::cmssim
