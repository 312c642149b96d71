#pragma once
// Small utilities both programs share.
#include <chrono>
#include <string>
#include <vector>

namespace kastrel {

struct THttpTimeouts {
    int connectMs = 5000;
    int readMs = 30000;
};

// GET into a string. The body of a 200 answer, empty on every failure (no connection,
// another status, a read error or time-out). An empty URL throws std::invalid_argument.
std::string HttpGet(const std::string& url, const THttpTimeouts& timeouts = {});

// Splits "http://host[:port]/path?query"; false when the URL is not of that form.
struct THttpUrl {
    std::string scheme; // "http" or "https"
    std::string host;
    int port = 80;
    std::string pathAndQuery = "/";
};
bool ParseHttpUrl(const std::string& url, THttpUrl& out);

// Every byte of the UTF-8 text as %XX; a text of zero or one byte comes back unchanged.
std::string UrlEncodeUtf8(const std::string& utf8);

// This PC's address before a storage host is known: the first up, non-loopback IPv4 adapter
// address (loopback only when there is no other); see TLocalAddress.
std::string GetLocalIP();
// One IPv4 address per non-loopback adapter. Throws std::system_error when the table cannot be read.
void GetAdapterIPs(std::vector<std::string>& list);

std::string GetVersionNumber(); // minor followed by release: 1.2.3.4 gives "23"
std::string GetVersionText();   // "1.2.3.4"

bool DeleteWithShell(const std::string& path);
bool GetDiskFree(const std::string& root, unsigned long long& freeBytes, unsigned long long& totalBytes);

// The local time of t in a strftime pattern ("%Y%m%d%H%M%S").
std::string FormatLocalTime(std::chrono::system_clock::time_point t, const char* pattern);

} // namespace kastrel
