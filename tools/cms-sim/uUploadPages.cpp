/*
 * Answers the upload, download and editor requests from the current settings. DispatchUploadPage
 * picks a page function by name. A page that has a mode copies the settings, passes the mode to
 * Behave and writes its own answer only when that returns true. Stalled requests sleep in
 * TStallGate until their time is up or Release is called; they hold no settings lock meanwhile, so
 * settings can still be changed. A dispatcher returns false and leaves the response alone when the
 * name is not one of its own.
 */
#include "tools/cms-sim/uUploadPages.h"

#include <chrono>
#include <strings.h>

namespace kastrel::cmssim {

namespace {

// Escapes a value for use between double quotes. Going character by character means the '&' of an
// entity just written is not escaped again; an apostrophe needs no escape there.
std::string XmlAttr(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Misbehaviour common to every page; true when the page's own answer should follow.
bool Behave(const TPageContext& ctx, TPageMode mode, int stallMs, httplib::Response& res) {
    switch (mode) {
    case TPageMode::Ok:
        return true;
    case TPageMode::Refuse:
        res.status = 500;
        res.set_content("refused", "text/plain");
        return false;
    case TPageMode::Garbage:
        res.set_content("this is not what you asked for <<<", "text/html");
        return false;
    case TPageMode::Stall:
        // Returns on time-out and on release alike, and both end in 503.
        ctx.Stall.Wait(stallMs);
        res.status = 503;
        res.set_content("", "text/plain");
        return false;
    }
    return true;
}

} // namespace

void TStallGate::Wait(int ms) {
    std::unique_lock<std::mutex> lock(FMutex);
    // The predicate makes a wait that begins after Release return at once, and a spurious wake-up
    // go back to waiting for the rest of the time.
    FCv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return FReleased; });
}

void TStallGate::Release() {
    {
        std::lock_guard<std::mutex> g(FMutex);
        // Set under the mutex, so that a waiter between its test and its sleep cannot miss the
        // notify. FReleased is not reset: the gate stays open.
        FReleased = true;
    }
    FCv.notify_all();
}

// The whole-URL prefix uses BoundPort and not the configured port, which is 0 when a free one was
// asked for. Without absoluteUrls the prefix is empty and the bare page names go out.
void GetUrlPage(const TPageContext& ctx, const httplib::Request&, httplib::Response& res) {
    const TCmsSimSettings s = ctx.Settings.Get();
    if (!Behave(ctx, s.getUrlMode, s.stallMs, res)) return;
    std::string prefix;
    if (s.absoluteUrls)
        prefix = "http://" + s.host + ":" + std::to_string(ctx.BoundPort) + "/UploadResource/";
    // The root element comes first: readers take the document's first node as its root.
    std::string body = "<UrlList><Html HtmlType=\"GetPath\" URL=\"" + XmlAttr(prefix + s.getPathPage) +
                       "\"/><Html HtmlType=\"WriteDatabase\" URL=\"" + XmlAttr(prefix + s.writeDatabasePage) +
                       "\"/></UrlList>";
    res.set_content(body, "text/xml");
}

void GetPathPage(const TPageContext& ctx, const httplib::Request& req, httplib::Response& res) {
    const TCmsSimSettings s = ctx.Settings.Get();
    if (!Behave(ctx, s.getPathMode, s.stallMs, res)) return;
    std::string el = "<virpath";
    if (!s.virpath.empty()) el += " virpath=\"" + XmlAttr(s.virpath) + "\"";
    if (!s.virname.empty()) el += " virname=\"" + XmlAttr(s.virname) + "\"";
    // A school with several storage servers routes each room to one of them.
    auto route = s.routes.find(req.get_param_value("RoomID"));
    // A room's own route wins over serverIp. A request without RoomID looks up the empty name,
    // which ParseRoutes never stores, and so gets serverIp.
    const std::string serverIp = route != s.routes.end() ? route->second : s.serverIp;
    if (!serverIp.empty()) el += " serverip=\"" + XmlAttr(serverIp) + "\"";
    el += "/>";
    res.set_content("<PathInfo>" + el + "</PathInfo>", "text/xml");
}

void WriteDatabasePage(const TPageContext& ctx, const httplib::Request&, httplib::Response& res) {
    const TCmsSimSettings s = ctx.Settings.Get();
    if (!Behave(ctx, s.writeDatabaseMode, s.stallMs, res)) return;
    res.set_content(s.writeDatabaseAnswer, "text/plain");
}

void UpdateDownPercentPage(const TPageContext&, const httplib::Request&, httplib::Response& res) {
    res.set_content("0", "text/plain");
}

void CourseFolderPage(const TPageContext& ctx, const httplib::Request&, httplib::Response& res) {
    const TCmsSimSettings s = ctx.Settings.Get();
    if (!Behave(ctx, s.courseFolderMode, s.stallMs, res)) return;
    res.set_content(s.courseFolder, "text/plain");
}

void CourseListPage(const TPageContext& ctx, const httplib::Request&, httplib::Response& res) {
    const TCmsSimSettings s = ctx.Settings.Get();
    if (!Behave(ctx, s.courseListMode, s.stallMs, res)) return;
    std::string body = "<Resouecs>";
    size_t start = 0;
    // "a|b" gives two Course elements and "a|" also two, the second with an empty Path, since
    // start may equal the size. The test for empty keeps an empty list from giving one blank
    // element.
    while (!s.courseList.empty() && start <= s.courseList.size()) {
        size_t bar = s.courseList.find('|', start);
        std::string url =
            s.courseList.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        body += "<Course Path=\"" + XmlAttr(url) + "\"/>";
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    body += "</Resouecs>";
    res.set_content(body, "text/xml");
}

bool DispatchEditorPage(const std::string& path, httplib::Response& res) {
    if (strcasecmp(path.c_str(), "/OpenFile") != 0 && strcasecmp(path.c_str(), "/DownState") != 0)
        return false;
    res.set_content("0", "text/plain");
    return true;
}

bool DispatchUploadPage(const TPageContext& ctx, const std::string& page, const httplib::Request& req,
                        httplib::Response& res) {
    const TCmsSimSettings s = ctx.Settings.Get();
    // GetPath.aspx with only an ID is the download side's course-folder request; the upload
    // side's GetPath request carries the task's values.
    if (strcasecmp(page.c_str(), "GetPath.aspx") == 0 && req.has_param("ID") &&
        !req.has_param("ArrangeDate")) {
        CourseFolderPage(ctx, req, res);
        return true;
    }
    // Fixed names are tested before the configured ones, so a configured page named like one of
    // them is not reached. If both configured names are equal, the GetPath page answers.
    if (strcasecmp(page.c_str(), "UpdateDownPercent.aspx") == 0)
        UpdateDownPercentPage(ctx, req, res);
    else if (strcasecmp(page.c_str(), "DownXml.xml") == 0)
        CourseListPage(ctx, req, res);
    else if (strcasecmp(page.c_str(), "Geturl.htm") == 0)
        GetUrlPage(ctx, req, res);
    else if (strcasecmp(page.c_str(), s.getPathPage.c_str()) == 0)
        GetPathPage(ctx, req, res);
    else if (strcasecmp(page.c_str(), s.writeDatabasePage.c_str()) == 0)
        WriteDatabasePage(ctx, req, res);
    else
        return false;
    return true;
}

} // namespace kastrel::cmssim
