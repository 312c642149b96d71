#pragma once
// The main window's values for the task in progress that the delivery and the registration
// share, besides the task list's FCurTask and FTaskListCount.
#include <functional>
#include <string>
#include <vector>

#include "client/upload/uUploadCounters.h"

namespace kastrel::client {

struct TUploadSession {
    std::string FGetPathURL;       // Geturl.htm's "GetPath" entry: a page name or a whole URL
    std::string FWriteDatabaseURL; // its "WriteDatabase" entry
    std::string FServerSavePath;   // storage-side folder of the item
    std::string FVirtualPath;      // web path of the item, sent as "Path" when registering
    // This PC's address for the task in progress: the folder its item is filed under.
    std::string FLocalIP;
    // When set, asked for FLocalIP once the storage host of a task is known (the address the
    // storage host sees); unset, FLocalIP stays as taken at start-up.
    std::function<std::string(const std::string& storageHost)> FLocalIPFor;
    std::vector<std::string> FLocalIPList;
    bool FSending = false;   // a network send of an upload task is under way
    std::string FServerHost; // the upload server of the send under way
    // Delivery checks of the task in progress that found a differing copy.
    std::string FCheckedCW;
    int FCheckMismatches = 0;
    TUploadCounters FCounters; // over the program's life
};

// Settings the delivery and registration read from the configuration.
struct TUploadSettings {
    int UploadPort = 1010;     // the storage server's transfer port
    std::string NextExecute;   // program started after each successful registration
    int ServerHttpPort = 9700; // the storage server's HTTP port, for the delivery check
    bool VerifyAll = false;    // check every file of a course, not only the resumed ones
};

} // namespace kastrel::client
