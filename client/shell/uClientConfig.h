#pragma once
// Dispatra's settings: Dispatra.ini beside the program, read once at start and written once
// at exit, every key whether changed or not.
#include <string>

namespace kastrel::client {

struct TClientConfig {
    // [Upload]
    std::string WebIP = "127.0.0.1";
    std::string WebPort = "80";
    std::string CourseName = "Room1";
    std::string RoomName = "Room1";
    std::string MainTeacher = "Teacher";
    std::string Title = "Kastrel";
    bool DeletePath = false;
    int UploadPort = 1010;
    int UDPPort = 1031;
    std::string DownLoadPath;
    bool SelfStart = true;
    // The storage server's HTTP port, where its delivery check is asked.
    int ServerHttpPort = 9700;
    // "all": every file of a course is checked before it is registered; anything else only
    // the files whose sending went on after a cut.
    std::string Verify = "resumed";
    // Files and MiB that may be on the wire before their confirmations.
    int SendWindowFiles = 64;
    int SendWindowMiB = 8;
    int UploadStreams = 4; // connections of one upload job ([Upload] Streams)
    // This PC's address on the storage side and the one uploads leave from; empty: the source
    // address of the route to the storage server (the first adapter address for this PC).
    std::string LocalIP;
    // [Execute]
    std::string NextExecute;
    // [LogoTitle]
    std::string LogoTitle;
    // [HttpServer]
    int HttpPort = 9900;
    // [Timing]; the times read as date-time text and are kept and written as "HH:MM:SS".
    bool TimingActive = false;
    std::string TimingStartTime = "00:00:00";
    std::string TimingStopTime = "00:00:00";

    // Settings of this platform that the Windows program took from the system.
    // [System] CodePage: the code page of texts sent to Windows peers (65001 UTF-8, 936 GBK).
    int CodePage = 65001;
    // [Security] AllowFrom: senders whose commands the HTTP and UDP intake accept.
    std::string AllowFrom;
    // [Security] StatusAllowFrom: who may read /metrics on the HTTP port; this PC by default.
    std::string StatusAllowFrom = "127.0.0.0/8,::1";
    // [Security] TrustedHosts: the hosts a command may make this client contact (CMS, upload
    // server, download hosts); empty: WebIP alone.
    std::string TrustedHosts;
    // [Security] The HTTP intake's connections from one address and in all, and the time a
    // request head may take from its first byte (a trickling peer is closed then).
    int HttpMaxConnectionsPerPeer = 64;
    int HttpMaxConnections = 1024;
    int RequestHeadSeconds = 10;
    // [Editor] Port: the local editor service on 127.0.0.1 (tests give each their own).
    int EditorPort = 9200;
};

// The ini is named after the program, not the binary: the tray program and dispatrad share it.
constexpr const char* CLIENT_INI_BASE = "Dispatra";

// Missing file, section or key: the default applies.
TClientConfig LoadClientConfig(const std::string& iniPath);
// Throws std::system_error naming the path when the file cannot be written.
void SaveClientConfig(const std::string& iniPath, const TClientConfig& config);

} // namespace kastrel::client
