/*
 * Moves the server's settings between an ini file and a TServerConfig. Loading reads key by key
 * into a fresh struct, and saving writes the same sections and keys back, so a setting added to
 * one of the two functions needs its line in the other, or it is lost between runs. An empty
 * StorageRoot stays empty in the struct and in the file; StorageRootOf turns it into a real folder
 * only when asked.
 */
#include "server/app/uServerConfig.h"

#include "common/uAllowFrom.h"
#include "common/uIniFile.h"
#include "common/uIniSettings.h"
#include "common/uLog.h"

namespace kastrel::server {

namespace {
// The settings reader works in long long while the fields are int. The cast keeps the value only
// while def, lo and hi all fit an int, which holds for the calls below; a new caller must not pass
// a bound above 2147483647.
int Ranged(const TIniFile& ini, const char* section, const char* key, int def, long long lo, long long hi) {
    return static_cast<int>(ReadIntSetting(ini, section, key, def, lo, hi));
}
} // namespace

TServerConfig LoadServerConfig(const std::string& iniPath) {
    TIniFile ini(iniPath);
    ReportRepeatedKeys(ini);
    // d is never written to: it only supplies the in-class defaults, so that a default is stated
    // once, in the struct, and cannot drift from the one used here. c collects the result.
    TServerConfig d;
    TServerConfig c;
    c.UploadPort = ReadPortSetting(ini, "Upload", "Port", d.UploadPort);
    c.Kbps = Ranged(ini, "Upload", "Kbps", d.Kbps, 0, 2147483647);
    c.LimitKbps = Ranged(ini, "Upload", "LimitKbps", d.LimitKbps, 0, 2147483647);
    // 2147483 is the largest count of seconds that still fits a 32-bit int as milliseconds:
    // 2147483 * 1000 = 2147483000, while one second more gives 2147484000, above 2147483647.
    c.StallTimeout = Ranged(ini, "Upload", "StallTimeout", d.StallTimeout, 0, 2147483);
    c.LogoTitle = ini.ReadString("LogoTitle", "LogoTitle", d.LogoTitle);
    c.Number = Ranged(ini, "Socket", "Number", d.Number, 1, 1000);
    c.HttpPort = ReadPortSetting(ini, "HttpServer", "Port", d.HttpPort);
    c.StorageRoot = ini.ReadString("Storage", "Root", d.StorageRoot);
    // These two lists take their defaults from constants and not from d, whose fields start out
    // empty. A TServerConfig that was built without loading therefore has empty lists here, not
    // the default ones.
    c.AllowFrom = ini.ReadString("Security", "AllowFrom", DEFAULT_ALLOW_FROM);
    c.HttpAllowFrom = ini.ReadString("Security", "HttpAllowFrom", DEFAULT_HTTP_ALLOW_FROM);
    c.StatusAllowFrom = ini.ReadString("Security", "StatusAllowFrom", d.StatusAllowFrom);
    c.MaxConnectionsPerPeer =
        Ranged(ini, "Security", "MaxConnectionsPerPeer", d.MaxConnectionsPerPeer, 1, 1000000);
    c.MaxConnections = Ranged(ini, "Security", "MaxConnections", d.MaxConnections, 1, 1000000);
    c.IdleSeconds = Ranged(ini, "Security", "IdleSeconds", d.IdleSeconds, 0, 86400);
    c.HttpMaxConnectionsPerPeer =
        Ranged(ini, "Security", "HttpMaxConnectionsPerPeer", d.HttpMaxConnectionsPerPeer, 1, 1000000);
    c.HttpMaxConnections = Ranged(ini, "Security", "HttpMaxConnections", d.HttpMaxConnections, 1, 1000000);
    c.RequestHeadSeconds = Ranged(ini, "Security", "RequestHeadSeconds", d.RequestHeadSeconds, 1, 3600);
    c.SharedSenders = ini.ReadString("Security", "SharedSenders", d.SharedSenders);
    c.WriteProjectSeconds = Ranged(ini, "HttpServer", "WriteProjectSeconds", d.WriteProjectSeconds, 1, 86400);
    c.WriteProjectMaxMiB = Ranged(ini, "HttpServer", "WriteProjectMaxMiB", d.WriteProjectMaxMiB, 1, 1048576);
    c.CodePage = ReadCodePageSetting(ini, "System", "CodePage", d.CodePage);
    // Unlike the other two ports, 0 has a meaning here, publisher off, and is also the default;
    // this read passes one argument more than theirs.
    c.PublishPort = ReadPortSetting(ini, "Publish", "Port", d.PublishPort, true);
    c.PublishFolders = ini.ReadString("Publish", "Folders", d.PublishFolders);
    c.TransCodePreset = ini.ReadString("TransCode", "Preset", d.TransCodePreset);
    // 0 to 51 is the CRF scale of x264 for 8-bit video: a lower number gives better quality and a
    // larger file.
    c.TransCodeCRF = Ranged(ini, "TransCode", "CRF", d.TransCodeCRF, 0, 51);
    c.TransCodeAudioKbps = Ranged(ini, "TransCode", "AudioKbps", d.TransCodeAudioKbps, 8, 512);
    // The lower bound is 0 for both sides and for MaxJobs because 0 is a setting of its own there,
    // not a missing value.
    c.TransCodeMaxWidth = Ranged(ini, "TransCode", "MaxWidth", d.TransCodeMaxWidth, 0, 16384);
    c.TransCodeMaxHeight = Ranged(ini, "TransCode", "MaxHeight", d.TransCodeMaxHeight, 0, 16384);
    c.TransCodeMaxJobs = Ranged(ini, "TransCode", "MaxJobs", d.TransCodeMaxJobs, 0, 256);
    // Both bounds are int products, worked out before they widen to long long: 64 * 64 = 4096 and
    // 16384 * 16384 = 268435456 fit, but sides of 65536 would overflow. The default, 8192 * 4320 =
    // 35389440, lies between them.
    c.TransCodeMaxSourcePixels =
        Ranged(ini, "TransCode", "MaxSourcePixels", d.TransCodeMaxSourcePixels, 64 * 64, 16384 * 16384);
    c.TransCodeLibrary = ini.ReadString("TransCode", "Library", d.TransCodeLibrary);
    return c;
}

// Since defaults are written out too, the file pins them: changing a default in the struct later
// does not reach an installation whose ini already holds the key. Values go out as they stand in
// c, with no range check here; the ranges are applied by the next load.
void SaveServerConfig(const std::string& iniPath, const TServerConfig& c) {
    TIniFile ini(iniPath); // re-read, so that the Debug section and unknown keys survive
    ini.WriteInteger("Upload", "Port", c.UploadPort);
    ini.WriteInteger("Upload", "Kbps", c.Kbps);
    ini.WriteInteger("Upload", "LimitKbps", c.LimitKbps);
    ini.WriteInteger("Upload", "StallTimeout", c.StallTimeout);
    ini.WriteString("LogoTitle", "LogoTitle", c.LogoTitle);
    ini.WriteInteger("Socket", "Number", c.Number);
    ini.WriteInteger("HttpServer", "Port", c.HttpPort);
    ini.WriteString("Storage", "Root", c.StorageRoot);
    ini.WriteString("Security", "AllowFrom", c.AllowFrom);
    ini.WriteString("Security", "HttpAllowFrom", c.HttpAllowFrom);
    ini.WriteString("Security", "StatusAllowFrom", c.StatusAllowFrom);
    ini.WriteInteger("Security", "MaxConnectionsPerPeer", c.MaxConnectionsPerPeer);
    ini.WriteInteger("Security", "MaxConnections", c.MaxConnections);
    ini.WriteInteger("Security", "IdleSeconds", c.IdleSeconds);
    ini.WriteInteger("Security", "HttpMaxConnectionsPerPeer", c.HttpMaxConnectionsPerPeer);
    ini.WriteInteger("Security", "HttpMaxConnections", c.HttpMaxConnections);
    ini.WriteInteger("Security", "RequestHeadSeconds", c.RequestHeadSeconds);
    ini.WriteString("Security", "SharedSenders", c.SharedSenders);
    ini.WriteInteger("HttpServer", "WriteProjectSeconds", c.WriteProjectSeconds);
    ini.WriteInteger("HttpServer", "WriteProjectMaxMiB", c.WriteProjectMaxMiB);
    ini.WriteInteger("System", "CodePage", c.CodePage);
    ini.WriteInteger("Publish", "Port", c.PublishPort);
    ini.WriteString("Publish", "Folders", c.PublishFolders);
    ini.WriteString("TransCode", "Preset", c.TransCodePreset);
    ini.WriteInteger("TransCode", "CRF", c.TransCodeCRF);
    ini.WriteInteger("TransCode", "AudioKbps", c.TransCodeAudioKbps);
    ini.WriteInteger("TransCode", "MaxWidth", c.TransCodeMaxWidth);
    ini.WriteInteger("TransCode", "MaxHeight", c.TransCodeMaxHeight);
    ini.WriteInteger("TransCode", "MaxJobs", c.TransCodeMaxJobs);
    ini.WriteInteger("TransCode", "MaxSourcePixels", c.TransCodeMaxSourcePixels);
    ini.WriteString("TransCode", "Library", c.TransCodeLibrary);
    ini.Save();
}

// A configured root is returned exactly as written. Otherwise a slash is added only where one is
// lacking: "/opt/app" and "/opt/app/" both give "/opt/app/Storage", and an empty programFolder
// gives the relative "Storage". The folder is neither created nor checked.
std::string StorageRootOf(const TServerConfig& config, const std::string& programFolder) {
    if (!config.StorageRoot.empty()) return config.StorageRoot;
    std::string f = programFolder;
    if (!f.empty() && f.back() != '/') f += '/';
    return f + "Storage";
}

} // namespace kastrel::server
