#pragma once
// The main window's values for the task in progress that the delivery and the registration
// share, besides the task list's FCurTask and FTaskListCount.
#include <string>
#include <vector>

namespace kastrel::client {

struct TUploadSession {
    std::string FGetPathURL;       // Geturl.htm's "GetPath" entry: a page name or a whole URL
    std::string FWriteDatabaseURL; // its "WriteDatabase" entry
    std::string FServerSavePath;   // storage-side folder of the item
    std::string FVirtualPath;      // web path of the item, sent as "Path" when registering
    std::string FLocalIP;          // this PC, taken once at start-up
    std::vector<std::string> FLocalIPList;
    bool FSending = false; // a network send of an upload task is under way
};

// Settings the delivery and registration read from the configuration.
struct TUploadSettings {
    int UploadPort = 1010;   // the storage server's transfer port
    std::string NextExecute; // program started after each successful registration
};

} // namespace kastrel::client
