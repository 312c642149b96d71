/*
 * Builds HTTP/1.1 answers by appending to the caller's buffer, leaving what it already holds in
 * place. Both public writers begin with the status line and close the head through AppendTail,
 * whose blank line must come last because whatever follows it is body. AppendAnswerHead leaves the
 * body to its caller, while AppendPlainAnswer adds the reason phrase as one.
 */
#include "common/uAnswerText.h"

#include <cstring>
#include <ctime>
#include <strings.h>

#include "common/uFileAnswer.h"

namespace kastrel {

const char* ReasonPhrase(int status) {
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Content Too Large";
    case 414:
        return "URI Too Long";
    case 416:
        return "Range Not Satisfiable";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    case 505:
        return "HTTP Version Not Supported";
    default:
        // An empty phrase still leaves a well-formed status line, as the space after the code is
        // written regardless.
        return "";
    }
}

namespace {

// The Date line changes once a second: written once per second per thread.
const std::string& DateNow() {
    // Being per thread, the cached text needs no lock. The returned reference is good until the
    // same thread calls again in a later second, when the text is rewritten.
    static thread_local std::time_t shown = 0;
    static thread_local std::string text;
    const std::time_t now = std::time(nullptr);
    if (now != shown || text.empty()) {
        text = HttpDate(now);
        shown = now;
    }
    return text;
}

void AppendNumber(std::string& out, std::uint64_t n) {
    // A 64-bit number has at most 20 decimal digits. They are produced lowest first, 206 as 6, 0,
    // 2, and then appended backwards; the do-while makes zero come out as "0".
    char digits[24];
    int len = 0;
    do {
        digits[len++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n);
    while (len) out.push_back(digits[--len]);
}

void AppendStatusLine(std::string& out, int status) {
    out += "HTTP/1.1 ";
    AppendNumber(out, static_cast<std::uint64_t>(status));
    out += ' ';
    out += ReasonPhrase(status);
    out += "\r\n";
}

void AppendTail(std::string& out, TConnectionLine connection) {
    out += "Date: ";
    out += DateNow();
    out += "\r\n";
    // None writes no line, which in HTTP/1.1 means that the connection persists.
    if (connection == TConnectionLine::Close) out += "Connection: close\r\n";
    if (connection == TConnectionLine::KeepAlive) out += "Connection: keep-alive\r\n";
    out += "\r\n";
}

} // namespace

void AppendAnswerHead(std::string& out, const THttpResponse& response, std::uint64_t bodyLength,
                      TConnectionLine connection) {
    AppendStatusLine(out, response.status);
    for (const auto& [name, value] : response.headers) {
        // Setting bit 0x20 lower-cases an ASCII letter, so names that do not begin with C skip
        // both string comparisons. Letting a handler's Content-Length through could contradict the
        // one written below and mislead the client about where the body ends.
        if ((name[0] | 0x20) == 'c' && (::strcasecmp(name.c_str(), "Connection") == 0 ||
                                        ::strcasecmp(name.c_str(), "Content-Length") == 0))
            continue; // the server's own say
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    const int s = response.status;
    // HTTP forbids Content-Length in 1xx and 204 answers; for 304 it is left out too, and
    // bodyLength is ignored.
    if (s >= 200 && s != 204 && s != 304) {
        out += "Content-Length: ";
        AppendNumber(out, bodyLength);
        out += "\r\n";
    }
    AppendTail(out, connection);
}

// extraHeaders is inserted as it stands, so it must be empty or consist of whole lines that each
// end in CRLF.
void AppendPlainAnswer(std::string& out, int status, const std::string& extraHeaders, bool close) {
    const std::string body = ReasonPhrase(status);
    AppendStatusLine(out, status);
    out += "Content-Type: text/plain\r\n";
    out += extraHeaders;
    out += "Content-Length: ";
    AppendNumber(out, body.size());
    out += "\r\n";
    AppendTail(out, close ? TConnectionLine::Close : TConnectionLine::None);
    out += body;
}

} // namespace kastrel
