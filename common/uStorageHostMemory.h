#pragma once
// The storage hosts that trusted CMS hosts named in their answers, each with the CMS that named
// it, kept in a file of the machine dir so that a later download from the same storage host is
// trusted too. Thread-safe.
#include <map>
#include <mutex>
#include <string>

namespace kastrel {

class TStorageHostMemory {
public:
    // path: the file ("" keeps the memory in this object alone). A missing or unreadable file
    // is an empty memory; one that another account owns is not read (and never written).
    explicit TStorageHostMemory(std::string path = "");

    // Remembers that cms named host (a later naming replaces an earlier one). Throws
    // std::system_error when the file cannot be written; the host is remembered here anyway.
    void Remember(const std::string& host, const std::string& cms);
    // The CMS that named host, "" when none did.
    std::string NamedBy(const std::string& host) const;

    static constexpr std::size_t MAX_HOSTS = 256; // the oldest goes when a new one comes

private:
    std::string FPath;
    bool FWritable = true;
    mutable std::mutex FMutex;
    std::map<std::string, std::string> FHosts; // host (lower case) -> cms
    std::map<std::string, unsigned long> FAge; // host -> when remembered, for the cap
    unsigned long FClock = 0;
};

} // namespace kastrel
