#pragma once
// cms-sim's settings: what its pages answer and how they misbehave. Read from options and an
// optional ini, changeable while it runs through its control page.
#include <map>
#include <mutex>
#include <string>

namespace kastrel::cmssim {

// How a page answers: as configured, with HTTP 500, with a body that is not XML, or not at
// all for stallMs.
enum class TPageMode { Ok, Refuse, Garbage, Stall };
bool ParsePageMode(const std::string& text, TPageMode& mode);

struct TCmsSimSettings {
    std::string host = "127.0.0.1";
    int port = 0;           // 0: a free port, printed on the first line of standard output
    std::string recordFile; // JSON lines, one per request; empty: no recording
    // Geturl.htm
    TPageMode getUrlMode = TPageMode::Ok;
    std::string getPathPage = "GetPath.aspx";
    std::string writeDatabasePage = "WriteDatabase.aspx";
    bool absoluteUrls = false; // name the pages by whole URLs
    // GetPath page
    TPageMode getPathMode = TPageMode::Ok;
    std::string virpath;
    std::string virname = "Courseware";
    std::string serverIp; // empty: no serverip attribute
    // Rooms routed to their own storage server: RoomID -> serverip, before serverIp.
    std::map<std::string, std::string> routes;
    // WriteDatabase page
    TPageMode writeDatabaseMode = TPageMode::Ok;
    std::string writeDatabaseAnswer = "0";
    int stallMs = 60000;
    // Download side: GetPath.aspx?ID= (the course's own folder on this PC), DownXml.xml
    // (the course list of a "htapp" command, URLs separated by "|").
    TPageMode courseFolderMode = TPageMode::Ok;
    std::string courseFolder;
    TPageMode courseListMode = TPageMode::Ok;
    std::string courseList;
};

// Applies one named setting ("virpath", "getpath-mode", ...); false with a reason when the
// name or value is unknown. "route" takes "ROOMID=ADDR,ROOMID=ADDR" and replaces every route.
bool ApplySetting(TCmsSimSettings& s, const std::string& name, const std::string& value, std::string& error);
// Settings of an ini file: section [CmsSim], keys named as the options.
bool LoadSettingsFile(TCmsSimSettings& s, const std::string& path, std::string& error);
// "--name value" pairs (and "--config FILE"); false with a reason on an unknown option.
bool ParseOptions(TCmsSimSettings& s, int argc, char** argv, std::string& error);
std::string UsageText();

// The settings shared by the HTTP threads.
class TSharedSettings {
public:
    explicit TSharedSettings(TCmsSimSettings s) : FSettings(std::move(s)) {}
    TCmsSimSettings Get() const {
        std::lock_guard<std::mutex> g(FMutex);
        return FSettings;
    }
    bool Apply(const std::string& name, const std::string& value, std::string& error) {
        std::lock_guard<std::mutex> g(FMutex);
        return ApplySetting(FSettings, name, value, error);
    }

private:
    mutable std::mutex FMutex;
    TCmsSimSettings FSettings;
};

} // namespace kastrel::cmssim
