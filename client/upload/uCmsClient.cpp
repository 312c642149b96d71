/*
 * Builds the URLs of the three CMS requests and reads their answers. The page names from
 * ParseGetUrlAnswer go into GetPathRequestUrl and WriteDatabaseRequestUrl, and
 * RegistrationAccepted judges the reply to the last request. Nothing is escaped here: the task's
 * strings enter the query as they are, so the caller must supply them in encoded form.
 */
#include "client/upload/uCmsClient.h"

#include <pugixml.hpp>
#include <random>
#include <strings.h>

#include "common/uConfig.h"

namespace kastrel::client {

namespace {

bool StartsWithHttp(const std::string& s) {
    return s.compare(0, 4, "http") == 0;
}

bool SameIgnoringCase(const char* a, const char* b) {
    return strcasecmp(a, b) == 0;
}

// The answer's first node is its root, as the CMS sends it; no declaration or comment may
// come before it.
pugi::xml_node FirstNode(pugi::xml_document& doc, const std::string& body) {
    // pugixml drops declarations, comments and processing instructions by default. Keeping them
    // lets such a node count as the first one: an answer opening with an XML declaration yields
    // that node, which has no children.
    const unsigned options =
        pugi::parse_default | pugi::parse_declaration | pugi::parse_comments | pugi::parse_pi;
    if (body.empty() || !doc.load_buffer(body.data(), body.size(), options)) return {};
    return doc.first_child();
}

// The casts matter where char is signed: UTF-8 bytes above 127 would be negative there and be
// trimmed as blanks.
std::string Trimmed(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
    return s.substr(b, e - b);
}

} // namespace

THttpGetter DefaultHttpGetter() {
    return [](const std::string& url) { return HttpGet(url, THttpTimeouts{5000, 30000}); };
}

int CacheBreaker(int max) {
    // One generator per thread, so concurrent callers share no state and need no lock.
    static thread_local std::mt19937 gen{std::random_device{}()};
    return std::uniform_int_distribution<int>(0, max)(gen);
}

std::string GetUrlRequestUrl(const TCourseInfoRec& t, int random) {
    return "http://" + t.IP + ":" + t.Port + "/UploadResource/Geturl.htm?ABCD=" + std::to_string(random);
}

TGetUrlAnswer ParseGetUrlAnswer(const std::string& body) {
    TGetUrlAnswer a;
    pugi::xml_document doc;
    pugi::xml_node root = FirstNode(doc, body);
    if (!root) return a;
    a.HasRoot = true;
    for (pugi::xml_node html : root.children()) {
        if (html.type() != pugi::node_element || !SameIgnoringCase(html.name(), "Html")) continue;
        const char* type = html.attribute("HtmlType").value();
        // The loop does not stop at a match, so of two elements with the same HtmlType the later
        // one sets the URL. A missing attribute reads as an empty string, not null.
        if (SameIgnoringCase(type, "GetPath")) a.GetPathURL = html.attribute("URL").value();
        if (SameIgnoringCase(type, "WriteDatabase")) a.WriteDatabaseURL = html.attribute("URL").value();
    }
    return a;
}

std::string GetPathRequestUrl(const std::string& getPathURL, const TCourseInfoRec& t, int random) {
    // A whole URL goes out without the task's fields or the random number.
    if (StartsWithHttp(getPathURL)) return getPathURL;
    return "http://" + t.IP + ":" + t.Port + "/UploadResource/" + getPathURL +
           "?ArrangeDate=" + t.ArrangeDate + "&StartTime=" + t.StartTime + "&StopTime=" + t.StopTime +
           "&RoomID=" + t.RoomID + "&RoomName=" + t.EncodedRoomName + "&ABCD=" + std::to_string(random) +
           "&CourseName=" + t.EncodedCourseName + "&FKResourceID=" + t.FKResourceID;
}

TGetPathAnswer ParseGetPathAnswer(const std::string& body) {
    TGetPathAnswer a;
    pugi::xml_document doc;
    pugi::xml_node root = FirstNode(doc, body);
    if (!root) return a;
    a.HasRoot = true;
    for (pugi::xml_node el : root.children()) {
        if (el.type() != pugi::node_element || !SameIgnoringCase(el.name(), "virpath")) continue;
        a.SawVirpath = true;
        // Cleared for each virpath element, so only the last one can leave a ServerIP. Virpath and
        // Virname keep an earlier value when a later element lacks them.
        a.ServerIP.clear();
        // The attribute names pick what is read; the values come by their exact names.
        for (pugi::xml_attribute attr : el.attributes()) {
            if (SameIgnoringCase(attr.name(), "virpath")) a.Virpath = el.attribute("virpath").value();
            if (SameIgnoringCase(attr.name(), "virname")) a.Virname = el.attribute("virname").value();
            if (SameIgnoringCase(attr.name(), "serverip")) a.ServerIP = el.attribute("serverip").value();
        }
    }
    return a;
}

std::string WriteDatabaseRequestUrl(const std::string& u, const std::string& virtualPath,
                                    const TCourseInfoRec& t, int random) {
    // Shared by both forms. It starts with "?", so the page name or URL before it is expected to
    // carry no query of its own.
    std::string common = "?Path=" + virtualPath + "&ArrangeDate=" + t.ArrangeDate +
                         "&StartTime=" + t.StartTime + "&StopTime=" + t.StopTime + "&RoomID=" + t.RoomID +
                         "&RoomName=" + t.EncodedRoomName + "&ScheduleID=" + t.ScheduleID +
                         "&Editer=" + t.Editer + "&FKResourceID=" + t.FKResourceID +
                         "&VideoQality=" + t.VideoQality + "&Duration=" + t.Duration;
    // A whole URL gets the shared keys only; RecID, the course, teacher and title texts and the
    // random number are left to the page form.
    if (StartsWithHttp(u)) return u + common;
    return "http://" + t.IP + ":" + t.Port + "/UploadResource/" + u + common + "&RecID=" + t.RecID +
           "&CourseName=" + t.EncodedCourseName + "&MainTeacher=" + t.EncodedMainTeacher +
           "&Title=" + t.EncodedTitle + "&ABCD=" + std::to_string(random);
}

// The whole trimmed answer must match: "1" followed by a line break and "TRUE" pass, "10" does
// not. An empty answer, which the default getter gives on failure, counts as not accepted.
bool RegistrationAccepted(const std::string& answer) {
    const std::string a = Trimmed(answer);
    return a == "0" || a == "1" || strcasecmp(a.c_str(), "true") == 0;
}

} // namespace kastrel::client
