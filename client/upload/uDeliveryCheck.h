#pragma once
// After a course is sent and before it is registered, the files that were appended to (a
// resumed send) or, when asked, every file, are compared with the server's copies by their
// digests. The server answers its digest command on its HTTP port; a server that does not
// know the command (404, 403, no answer) is trusted as before.
#include <string>
#include <vector>

#include "client/upload/uCmsClient.h"

namespace kastrel::client {

struct TCheckItem {
    std::string localPath;  // native path of the sent file
    std::string serverPath; // the target path the server wrote, in the server's form
};

struct TCheckOutcome {
    bool checked = true;                 // false: the server cannot be asked; trusted as sent
    std::vector<std::string> mismatched; // local paths whose copy differs (or is missing)
};

class TDeliveryCheck {
public:
    // host: the upload server's address; httpPort: its HTTP command port; http: the getter
    // of the CMS requests (the body of a 200 answer, "" on any failure).
    TDeliveryCheck(std::string host, int httpPort, THttpGetter http);
    TCheckOutcome Check(const std::vector<TCheckItem>& items) const;

    // The request for one file.
    std::string UrlOf(const std::string& serverPath) const;

private:
    std::string FHost;
    int FPort;
    THttpGetter FHttp;
};

} // namespace kastrel::client
