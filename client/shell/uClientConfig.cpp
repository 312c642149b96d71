#include "client/shell/uClientConfig.h"

#include "common/uAllowFrom.h"
#include "common/uIniFile.h"

namespace kastrel::client {

TClientConfig LoadClientConfig(const std::string& iniPath) {
    TIniFile ini(iniPath);
    TClientConfig d;
    TClientConfig c;
    c.WebIP = ini.ReadString("Upload", "WebIP", d.WebIP);
    c.WebPort = ini.ReadString("Upload", "WebPort", d.WebPort);
    c.CourseName = ini.ReadString("Upload", "CourseName", d.CourseName);
    c.RoomName = ini.ReadString("Upload", "RoomName", d.RoomName);
    c.MainTeacher = ini.ReadString("Upload", "MainTeacher", d.MainTeacher);
    c.Title = ini.ReadString("Upload", "Title", d.Title);
    c.DeletePath = ini.ReadBool("Upload", "DeletePath", d.DeletePath);
    c.UploadPort = static_cast<int>(ini.ReadInteger("Upload", "Port", d.UploadPort));
    c.UDPPort = static_cast<int>(ini.ReadInteger("Upload", "UDPPort", d.UDPPort));
    c.DownLoadPath = ini.ReadString("Upload", "DownLoadPath", d.DownLoadPath);
    c.SelfStart = ini.ReadBool("Upload", "SelfStart", d.SelfStart);
    c.NextExecute = ini.ReadString("Execute", "NextExecute", d.NextExecute);
    c.LogoTitle = ini.ReadString("LogoTitle", "LogoTitle", d.LogoTitle);
    c.HttpPort = static_cast<int>(ini.ReadInteger("HttpServer", "Port", d.HttpPort));
    c.TimingActive = ini.ReadBool("Timing", "TimingActive", d.TimingActive);
    c.TimingStartTime = ini.ReadString("Timing", "TimingStartTime", d.TimingStartTime);
    c.TimingStopTime = ini.ReadString("Timing", "TimingStopTime", d.TimingStopTime);
    c.CodePage = static_cast<int>(ini.ReadInteger("System", "CodePage", d.CodePage));
    c.AllowFrom = ini.ReadString("Security", "AllowFrom", DEFAULT_ALLOW_FROM);
    return c;
}

void SaveClientConfig(const std::string& iniPath, const TClientConfig& c) {
    TIniFile ini(iniPath);
    ini.WriteString("Upload", "WebIP", c.WebIP);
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
    ini.WriteString("Execute", "NextExecute", c.NextExecute);
    ini.WriteString("LogoTitle", "LogoTitle", c.LogoTitle);
    ini.WriteInteger("HttpServer", "Port", c.HttpPort);
    ini.WriteBool("Timing", "TimingActive", c.TimingActive);
    ini.WriteString("Timing", "TimingStartTime", c.TimingStartTime);
    ini.WriteString("Timing", "TimingStopTime", c.TimingStopTime);
    ini.WriteInteger("System", "CodePage", c.CodePage);
    ini.WriteString("Security", "AllowFrom", c.AllowFrom);
    ini.Save();
}

} // namespace kastrel::client
