#pragma once
// The request target's text as both HTTP servers read it.
#include <string>

#include "common/uHttpServer.h"

namespace kastrel {

// "%XX" becomes its byte (a "%" not followed by two hex digits stays as it is); with
// plusIsBlank, "+" becomes a blank (query text).
std::string DecodeUrlText(const std::string& s, bool plusIsBlank);
// "a=1&b=x+y": the decoded pairs in their order; an item without "=" has an empty value.
THttpPairs ParseQueryText(const std::string& query);

} // namespace kastrel
