/*
 * Loads the client's settings from an ini file into a TClientConfig and writes them back. Loading
 * takes the fallback for nearly every key from a default-constructed config, and checks numbers,
 * flags and times on the way in. Saving writes the same sections and keys, so a key that is
 * renamed or added has to change in both functions, or its value is lost between a save and the
 * next load.
 */
#include "client/shell/uClientConfig.h"

#include "client/upload/uTimedUpload.h"
#include "common/uAllowFrom.h"
#include "common/uIniFile.h"
#include "common/uIniSettings.h"
#include "common/uLog.h"

namespace kastrel::client {

namespace {

// A time that does not read as one would leave the timing window undefined; the day's start
// stands in and the line tells the operator which value was refused.
std::string ReadTime(const TIniFile& ini, const std::string& key, const std::string& def) {
    // A time that parses is returned in the formatter's form, not as typed. One that does not is
    // reported, and def is returned exactly as the caller gave it.
    std::string text = ini.ReadString("Timing", key, def);
    TTimeOfDay t = 0;
    if (ParseTimeOfDay(text, t)) return FormatTimeOfDay(t);
    ReportSetting(ini, "Timing", key, text, def, "a time of day hh:nn:ss");
    return def;
}

// Unlike ReadTime this falls back to midnight and reports nothing, so text that does not parse is
// not written to the file.
std::string WriteTime(const std::string& text) {
    TTimeOfDay t = 0;
    return ParseTimeOfDay(text, t) ? FormatTimeOfDay(t) : "00:00:00";
}

} // namespace

TClientConfig LoadClientConfig(const std::string& iniPath) {
    TIniFile ini(iniPath);
    ReportRepeatedKeys(ini);
    // d stays untouched and supplies the fallbacks, while c collects the result.
    TClientConfig d;
    TClientConfig c;
    c.WebIP = ini.ReadString("Upload", "WebIP", d.WebIP);
    // The config holds this port as text, so the default is turned into a number for the port
    // check and the result back into text. std::stoi throws if the default in TClientConfig does
    // not start with a number.
    c.WebPort = std::to_string(ReadPortSetting(ini, "Upload", "WebPort", std::stoi(d.WebPort)));
    c.CourseName = ini.ReadString("Upload", "CourseName", d.CourseName);
    c.RoomName = ini.ReadString("Upload", "RoomName", d.RoomName);
    c.MainTeacher = ini.ReadString("Upload", "MainTeacher", d.MainTeacher);
    c.Title = ini.ReadString("Upload", "Title", d.Title);
    c.DeletePath = ReadBoolSetting(ini, "Upload", "DeletePath", d.DeletePath);
    c.UploadPort = ReadPortSetting(ini, "Upload", "Port", d.UploadPort);
    c.UDPPort = ReadPortSetting(ini, "Upload", "UDPPort", d.UDPPort);
    c.DownLoadPath = ini.ReadString("Upload", "DownLoadPath", d.DownLoadPath);
    c.SelfStart = ReadBoolSetting(ini, "Upload", "SelfStart", d.SelfStart);
    c.ServerHttpPort = ReadPortSetting(ini, "Upload", "ServerHttpPort", d.ServerHttpPort);
    c.Verify = ini.ReadString("Upload", "Verify", d.Verify);
    c.LocalIP = ini.ReadString("Upload", "LocalIP", d.LocalIP);
    // The cast loses nothing as long as the result keeps to the given limits, 1 to 1000000, which
    // fit an int.
    c.SendWindowFiles =
        static_cast<int>(ReadIntSetting(ini, "Upload", "SendWindowFiles", d.SendWindowFiles, 1, 1000000));
    c.SendWindowMiB =
        static_cast<int>(ReadIntSetting(ini, "Upload", "SendWindowMiB", d.SendWindowMiB, 1, 1000000));
    c.UploadStreams = static_cast<int>(ReadIntSetting(ini, "Upload", "Streams", d.UploadStreams, 1, 16));
    c.NextExecute = ini.ReadString("Execute", "NextExecute", d.NextExecute);
    c.LogoTitle = ini.ReadString("LogoTitle", "LogoTitle", d.LogoTitle);
    c.HttpPort = ReadPortSetting(ini, "HttpServer", "Port", d.HttpPort);
    c.TimingActive = ReadBoolSetting(ini, "Timing", "TimingActive", d.TimingActive);
    c.TimingStartTime = ReadTime(ini, "TimingStartTime", d.TimingStartTime);
    c.TimingStopTime = ReadTime(ini, "TimingStopTime", d.TimingStopTime);
    c.CodePage = ReadCodePageSetting(ini, "System", "CodePage", d.CodePage);
    // The fallback is the allow list's shared constant, not a member of d as for the other keys.
    c.AllowFrom = ini.ReadString("Security", "AllowFrom", DEFAULT_ALLOW_FROM);
    c.TrustedHosts = ini.ReadString("Security", "TrustedHosts", d.TrustedHosts);
    // Takes the default for a value outside lo to hi instead of moving it to the nearest limit:
    // RequestHeadSeconds=3601 gives the default, not 3600. The comparison is made on the long
    // long, before the cast, so that a number too large for an int cannot wrap into the accepted
    // range.
    auto ranged = [&](const char* key, int def, int lo, int hi) {
        long long v = ini.ReadInteger("Security", key, def);
        return v < lo || v > hi ? def : static_cast<int>(v);
    };
    c.HttpMaxConnectionsPerPeer =
        ranged("HttpMaxConnectionsPerPeer", d.HttpMaxConnectionsPerPeer, 1, 1000000);
    c.HttpMaxConnections = ranged("HttpMaxConnections", d.HttpMaxConnections, 1, 1000000);
    c.RequestHeadSeconds = ranged("RequestHeadSeconds", d.RequestHeadSeconds, 1, 3600);
    c.StatusAllowFrom = ini.ReadString("Security", "StatusAllowFrom", d.StatusAllowFrom);
    c.EditorPort = ReadPortSetting(ini, "Editor", "Port", d.EditorPort);
    return c;
}

void SaveClientConfig(const std::string& iniPath, const TClientConfig& c) {
    TIniFile ini(iniPath);
    ini.WriteString("Upload", "WebIP", c.WebIP);
    // Written as a string because the config keeps this port as text; the other ports are
    // integers.
    ini.WriteString("Upload", "WebPort", c.WebPort);
    ini.WriteString("Upload", "CourseName", c.CourseName);
    ini.WriteString("Upload", "RoomName", c.RoomName);
    ini.WriteString("Upload", "MainTeacher", c.MainTeacher);
    ini.WriteString("Upload", "Title", c.Title);
    ini.WriteBool("Upload", "DeletePath", c.DeletePath);
    ini.WriteInteger("Upload", "Port", c.UploadPort);
    ini.WriteInteger("Upload", "UDPPort", c.UDPPort);
    ini.WriteString("Upload", "DownLoadPath", c.DownLoadPath);
    ini.WriteBool("Upload", "SelfStart", c.SelfStart);
    ini.WriteInteger("Upload", "ServerHttpPort", c.ServerHttpPort);
    ini.WriteString("Upload", "Verify", c.Verify);
    ini.WriteString("Upload", "LocalIP", c.LocalIP);
    ini.WriteInteger("Upload", "SendWindowFiles", c.SendWindowFiles);
    ini.WriteInteger("Upload", "SendWindowMiB", c.SendWindowMiB);
    ini.WriteInteger("Upload", "Streams", c.UploadStreams);
    ini.WriteString("Execute", "NextExecute", c.NextExecute);
    ini.WriteString("LogoTitle", "LogoTitle", c.LogoTitle);
    ini.WriteInteger("HttpServer", "Port", c.HttpPort);
    ini.WriteBool("Timing", "TimingActive", c.TimingActive);
    // Both times pass through WriteTime, so a config filled in elsewhere is normalised here too.
    ini.WriteString("Timing", "TimingStartTime", WriteTime(c.TimingStartTime));
    ini.WriteString("Timing", "TimingStopTime", WriteTime(c.TimingStopTime));
    ini.WriteInteger("System", "CodePage", c.CodePage);
    ini.WriteString("Security", "AllowFrom", c.AllowFrom);
    ini.WriteString("Security", "TrustedHosts", c.TrustedHosts);
    ini.WriteInteger("Security", "HttpMaxConnectionsPerPeer", c.HttpMaxConnectionsPerPeer);
    ini.WriteInteger("Security", "HttpMaxConnections", c.HttpMaxConnections);
    ini.WriteInteger("Security", "RequestHeadSeconds", c.RequestHeadSeconds);
    ini.WriteString("Security", "StatusAllowFrom", c.StatusAllowFrom);
    ini.WriteInteger("Editor", "Port", c.EditorPort);
    // Comes last so that it covers every value set above.
    ini.Save();
}

} // namespace kastrel::client
