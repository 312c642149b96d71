#pragma once
// Receptra's settings: Receptra.ini in the program folder, read once at start and written
// once at exit, every key whether changed or not (so a missing file is created with the
// defaults). The Debug section belongs to the log writer.
#include <string>

namespace kastrel::server {

struct TServerConfig {
    // [Upload]
    int UploadPort = 1010;
    // The original limit: one unit is 128 KB/s (800 is about 100 MB/s); 0 none.
    int Kbps = 0;
    // The total receive rate in kilobits per second, as the name says; 0 none.
    int LimitKbps = 0;
    // Seconds a connection may stay silent in the middle of a packet; 0 waits without limit.
    int StallTimeout = 120;
    // [LogoTitle]
    std::string LogoTitle;
    // [Socket]
    int Number = 10;
    // [HttpServer]
    int HttpPort = 9700;
    // "/WriteProject": the whole fetch within this many seconds, and no file above this size.
    int WriteProjectSeconds = 600;
    int WriteProjectMaxMiB = 4096;
    // [Storage] Root: the folder every path a peer names must land in; empty means the
    // program folder's "Storage".
    std::string StorageRoot;
    // [Security] AllowFrom: peers that may use the upload port (and the upload's own HTTP
    // commands). HttpAllowFrom: who may command the HTTP port and fetch its files: the CMS.
    std::string AllowFrom;
    std::string HttpAllowFrom;
    // [Security] StatusAllowFrom: who may read the status page and the metrics besides
    // HttpAllowFrom (a monitoring host, an operator's PC); nobody by default.
    std::string StatusAllowFrom;
    // [Publish] Port: the read-only file publisher, 0 off. Folders: the virtual folder names
    // the CMS hands out, "name=path;name=path", each path a storage path ("D:\Store").
    int PublishPort = 0;
    std::string PublishFolders;
    // [Security] Connections the upload port keeps open at once from one peer address, and
    // in all; more are closed at accept.
    int MaxConnectionsPerPeer = 64;
    int MaxConnections = 1024;
    // [Security] A connection of the upload port that completes no packet header for this
    // many seconds after connecting or after its last packet is closed (the keep-alives this
    // server sends do not count).
    int IdleSeconds = 60;
    // [Security] The HTTP command port's and the publisher's connections from one address and
    // in all (each server), and the time a request head may take, from its first byte.
    int HttpMaxConnectionsPerPeer = 64;
    int HttpMaxConnections = 1024;
    int RequestHeadSeconds = 10;
    // [Security] SharedSenders: addresses or ranges that may write into course folders other
    // senders made (empty: none).
    std::string SharedSenders;
    // [System] CodePage: code page of the paths on the wire (65001 UTF-8, 936 GBK).
    int CodePage = 65001;
    // [TransCode] what /ConvetMp4 produces: x264 preset and CRF, AAC bit rate, the largest
    // picture (0: the source's size), conversions at once (0: a quarter of the cores, at
    // least 1), and the library's path (empty: found beside the program). MaxSourcePixels:
    // larger source pictures are refused before decoding.
    std::string TransCodePreset = "veryfast";
    int TransCodeCRF = 23;
    int TransCodeAudioKbps = 128;
    int TransCodeMaxWidth = 1920;
    int TransCodeMaxHeight = 1080;
    int TransCodeMaxSourcePixels = 8192 * 4320;
    int TransCodeMaxJobs = 0;
    std::string TransCodeLibrary;
};

constexpr const char* SERVER_INI_BASE = "Receptra";
// Only this machine until the operator adds the CMS's address.
constexpr const char* DEFAULT_HTTP_ALLOW_FROM = "127.0.0.0/8,::1";

// Missing file, section or key: the default applies. A port outside 1..65535 or a worker
// count below 1 also reads as the default, and the substitution is logged.
TServerConfig LoadServerConfig(const std::string& iniPath);
// Throws std::system_error naming the path when the file cannot be written.
void SaveServerConfig(const std::string& iniPath, const TServerConfig& config);
// The storage root in force: the configured one, or <programFolder>/Storage.
std::string StorageRootOf(const TServerConfig& config, const std::string& programFolder);

} // namespace kastrel::server
