/*
 * Packages one video in steps that can be taken up again after a crash. DisposeMp4 fetches and
 * parses the description, and Package then copies the template, takes the still picture, renames
 * the video and writes Index.xml. A TPackageRecord on disk carries the state between attempts: it
 * is saved before the work it announces and removed after the last file is written. A repeat runs
 * the copy and the picture again whatever step was reached, while the recorded step decides how a
 * missing video is understood.
 */
#include "server/packaging/uMp4Packager.h"

#include "common/uConfig.h"
#include "common/uFileUtil.h"
#include "common/uHttpClient.h"
#include "common/uInstallPaths.h"
#include "common/uLog.h"
#include "common/uPaths.h"
#include "server/http/uBomXml.h"
#include "server/http/uCommandPaths.h"
#include "server/http/uHttpService.h"
#include "server/http/uStorageRoots.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <pugixml.hpp>
#include <stdexcept>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace kastrel::server {

// Works in milliseconds since midnight and leaves the date as it is: 23:30:00 is 84600000, plus
// 2700000 makes 87300000, which prints as 24:15:00.
std::string ShiftTime(long long ms, const std::string& dateTime) {
    auto trim = [](std::string s) {
        size_t b = s.find_first_not_of(' ');
        size_t e = s.find_last_not_of(' ');
        return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    };
    std::string date, time;
    size_t sp = dateTime.find(' ');
    if (sp == std::string::npos) {
        time = trim(dateTime);
    } else {
        date = trim(dateTime.substr(0, sp));
        time = trim(dateTime.substr(sp + 1));
    }
    int h = 0, m = 0, s = 0, frac = 0;
    char extra = 0;
    int n = std::sscanf(time.c_str(), "%d:%d:%d.%d%c", &h, &m, &s, &frac, &extra);
    // sscanf counts the fields it filled: 2 is hours and minutes, 5 means text left over after the
    // fraction. The character check is needed as well, since %d would accept signs and leading
    // blanks.
    bool ok = (n == 2 || n == 3 || n == 4) && h >= 0 && h < 24 && m >= 0 && m < 60 && s >= 0 && s < 60 &&
              frac >= 0 && frac < 1000 && time.find_first_not_of("0123456789:.") == std::string::npos;
    if (!ok) throw std::invalid_argument("'" + time + "' is not a valid time");
    long long total = ((h * 60LL + m) * 60 + s) * 1000 + frac + ms;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", total / 3600000, (total / 60000) % 60,
                  (total / 1000) % 60);
    return date + " " + buf;
}

TGetMp4Record ParseMp4Record(const std::string& document) {
    pugi::xml_document doc;
    pugi::xml_parse_result r = doc.load_buffer(document.data(), document.size());
    if (!r) throw std::runtime_error(std::string("description is not well-formed XML: ") + r.description());
    // pugixml's null nodes answer with empty text, so a document without MSG gives an empty
    // record, and its empty FilePath makes Package answer "-1".
    pugi::xml_node msg = doc.child("MSG");
    TGetMp4Record rec;
    rec.FilePath = msg.child("FilePath").text().get();
    rec.Author = msg.child("Author").text().get();
    rec.Title = msg.child("Title").text().get();
    return rec;
}

std::string VideoPathOf(const std::string& filePath) {
    if (!IsWindowsPath(filePath)) return filePath;
    std::string p = ToWindowsSeparators(filePath);
    std::string out;
    for (size_t i = 0; i < p.size(); ++i) {
        out += p[i];
        if (p[i] == '\\' && i + 1 < p.size() && p[i + 1] == '\\') ++i; // each pair becomes one
    }
    return out;
}

std::tm LocalNow() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

TMp4Packager::TMp4Packager(const TStorageRoots* roots, TStillGrab grab, std::string templateFolder,
                           TLocalClock clock, std::string recordFolder)
    : FRoots(roots), FGrab(std::move(grab)), FTemplate(std::move(templateFolder)), FClock(std::move(clock)),
      FRecords(recordFolder.empty() ? GetExeDir() + "Packages" : std::move(recordFolder)) {}

std::string TMp4Packager::DisposeMp4(const std::string& url, THttpClient& client) const {
    WriteLog("处理MP4命令");
    // Parsed just to refuse a bad URL before the request; the client gets the original text.
    THttpUrl parsed;
    if (!ParseHttpUrl(url, parsed)) throw std::runtime_error("not an http or https URL: " + url);
    std::string body;
    THttpResult r = client.Get(url, body);
    if (!r.ok) throw std::runtime_error("cannot fetch the description: " + r.error);
    return Package(ParseMp4Record(body));
}

std::vector<std::string> TMp4Packager::PlanTemplate(const std::string& videoFolder) const {
    std::error_code ec;
    if (!fs::is_directory(FTemplate, ec))
        throw std::runtime_error("template folder " + FTemplate + " is missing");
    const fs::path from(FTemplate), to(videoFolder);
    std::vector<std::string> files;
    // A failed increment sets ec and ends the loop, and the check after it turns that into an
    // exception, so a half-read template does not become a plan. Queries on single entries use e2,
    // which keeps their errors from ending the walk.
    for (auto it = fs::recursive_directory_iterator(from, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code e2;
        if (it->is_directory(e2)) continue;
        const fs::path rel = it->path().lexically_relative(from);
        // Whatever already stands there, a symlink included, is not this package's to write.
        if (fs::exists(fs::symlink_status(to / rel, e2))) continue;
        files.push_back(rel.generic_string());
    }
    if (ec) throw std::runtime_error("cannot read the template folder " + FTemplate + ": " + ec.message());
    return files;
}

// A file that cannot be copied is logged and left out; the package goes on without it.
void TMp4Packager::CopyTemplate(const std::string& videoFolder, const std::vector<std::string>& files) const {
    const fs::path from(FTemplate), to(videoFolder);
    for (const auto& rel : files) {
        const fs::path src = from / rel, dst = to / rel;
        std::error_code ec;
        if (!MapCommandPath(FRoots, "DisposeMp4", dst.string())) continue;
        const auto st = fs::symlink_status(dst, ec);
        // A copy of this package's that is whole stays; one cut short is copied again.
        if (fs::exists(st)) {
            if (!fs::is_regular_file(st)) continue;
            // Whole is judged by size alone; contents are not compared.
            if (fs::file_size(dst, ec) == fs::file_size(src, ec) && !ec) continue;
        }
        fs::create_directories(dst.parent_path(), ec);
        // Under a temporary name, renamed into place: the copy appears whole or not at all.
        const fs::path part = dst.string() + ".kastrel-part";
        // A failure to make the folder is dropped here, as copy_file then fails and reports it.
        ec.clear();
        if (fs::copy_file(src, part, fs::copy_options::overwrite_existing, ec) && !ec) {
            // A throw here leaves the temporary file behind; overwrite_existing lets the next
            // attempt replace it.
            Step("copy:" + rel);
            fs::rename(part, dst, ec);
        }
        if (ec) {
            WriteLog("DisposeMp4: cannot copy " + src.string() + " to " + dst.string() + ": " + ec.message());
            std::error_code ignored;
            fs::remove(part, ignored);
        }
    }
}

void TMp4Packager::Step(const std::string& name) const {
    if (FStepHook) FStepHook(name);
}

std::string TMp4Packager::Package(const TGetMp4Record& record) const {
    std::string videoPath = VideoPathOf(record.FilePath);
    WriteLog(videoPath);
    std::optional<std::string> video;
    if (!videoPath.empty()) video = MapCommandPath(FRoots, "DisposeMp4", videoPath);
    if (!video) return "-1";
    const fs::path folder = fs::path(*video).parent_path();
    const fs::path renamed = folder / "Video1.mp4";
    std::optional<TPackageRecord> rec = FRecords.Load(folder.string());
    if (rec && rec->video != *video) rec.reset(); // another video's package: this one starts anew
    struct stat st {};
    std::string current = *video;
    if (::stat(video->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        // A package cut short after its rename: the record recognises its video.
        const bool cutAfterRename = rec && (rec->step == "rename" || rec->step == "index") &&
                                    ::stat(renamed.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        if (!cutAfterRename) return "-1";
        current = renamed.string();
        // The record is saved before the rename and again after it, so a crash in between leaves
        // renamed false on disk although the file has moved.
        rec->renamed = true;
    }

    // The plan is made once and saved before the first copy. Planned again after a crash, it would
    // take files this package had copied for ones that were there before.
    if (!rec) {
        rec = TPackageRecord{*video, "copy", PlanTemplate(folder.string()), false};
        FRecords.Save(folder.string(), *rec);
    }
    Step("record");
    WriteLog("拷贝模版");
    std::error_code ec;
    // PlanTemplate makes this check for a new record; a resumed package skips that call and needs
    // it here.
    if (!fs::is_directory(FTemplate, ec))
        throw std::runtime_error("template folder " + FTemplate + " is missing");
    CopyTemplate(folder.string(), rec->files);

    // The step is not moved back. Setting a resumed "rename" to "grab" would make cutAfterRename
    // false after a second crash, and the moved video would be answered with "-1".
    if (rec->step == "copy") {
        rec->step = "grab";
        FRecords.Save(folder.string(), *rec);
    }
    Step("grab");
    WriteLog("生成缩略图");
    int64_t duration = 0;
    int32_t width = 0, height = 0;
    // Runs on a resumed package too, since duration, width and height are not in the record. A
    // result of 1 or more is a failure; "-2" leaves the record for a repeat.
    if (!FGrab || FGrab(current.c_str(), &duration, &width, &height) >= 1) {
        WriteLog("生成缩略图失败");
        DebugTrace("生成缩略图失败");
        return "-2";
    }

    // Must reach the disk before the file moves: without it a crash right after the rename would
    // leave a missing video that the record does not explain.
    if (rec->step == "grab") {
        rec->step = "rename";
        FRecords.Save(folder.string(), *rec);
    }
    WriteLog("修改文件名");
    // Never over an existing "Video1.mp4": the new video then keeps its uploaded name.
    if (!rec->renamed) {
        if (RenameNoReplace(*video, renamed.string()) == 0)
            rec->renamed = true;
        else
            DebugTrace("修改文件名: " + *video + " keeps its name");
    }
    Step("rename");
    rec->step = "index";
    FRecords.Save(folder.string(), *rec);

    WriteLog("生成Index.xml文件");
    std::tm now = FClock();
    char timeText[80];
    std::snprintf(timeText, sizeof timeText, "%04d-%02d-%02d %02d:%02d:%02d", now.tm_year + 1900,
                  now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec);
    pugi::xml_document doc;
    pugi::xml_node info = doc.append_child("Info");
    info.append_child("Teacher").text().set(record.Author.c_str());
    info.append_child("Time").text().set(timeText);
    info.append_child("Address");
    info.append_child("Title").text().set(record.Title.c_str());
    auto sized = [&](const char* name, int32_t w, int32_t h) {
        pugi::xml_node n = info.append_child(name);
        n.append_attribute("Width").set_value(std::to_string(w).c_str());
        n.append_attribute("Height").set_value(std::to_string(h).c_str());
    };
    sized("Video1", width, height);
    sized("Video2", 0, 0);
    sized("VGA", 0, 0);
    info.append_child("File").append_attribute("Style").set_value("mp4");
    // The duration goes in as a 32-bit number, as the package format has it.
    info.append_child("StopTime").text().set(ShiftTime(static_cast<int32_t>(duration), timeText).c_str());
    SaveBomXml(doc, (folder / "Index.xml").string());
    Step("index");
    // Removed last, because until Index.xml is written a repeat needs it. Once the video has been
    // renamed and the record is gone, the same request answers "-1".
    FRecords.Remove(folder.string());
    return std::to_string(duration);
}

void AddMp4PackagerCommand(THttpCommandService& service, const TStorageRoots* roots, TStillGrab grab) {
    // Each request builds its own packager and client; roots is captured as a pointer and must
    // outlive the service.
    service.AddCommand("/DisposeMp4", [roots, grab](const THttpRequestInfo& r, std::string& reply) {
        TMp4Packager packager(roots, grab, FindProgramFile("Concent"));
        THttpClient client;
        reply = packager.DisposeMp4(r.Param("FilePath"), client);
    });
}

} // namespace kastrel::server
