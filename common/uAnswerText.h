#pragma once
// The status line and header lines of an answer, written into the send buffer.
#include <cstdint>
#include <string>

#include "common/uHttpServer.h"

namespace kastrel {

// "OK", "Not Found", ...; "" for a status without a known phrase.
const char* ReasonPhrase(int status);

enum class TConnectionLine { None, Close, KeepAlive };

// Appends the head of response: the status line, its headers, Content-Length (bodyLength;
// left out where a status has no body), Date, the Connection line and the blank line.
void AppendAnswerHead(std::string& out, const THttpResponse& response, std::uint64_t bodyLength,
                      TConnectionLine connection);

// A whole bodiless answer with a short text, for the server's own refusals (400, 431, 503...).
void AppendPlainAnswer(std::string& out, int status, const std::string& extraHeaders, bool close);

} // namespace kastrel
