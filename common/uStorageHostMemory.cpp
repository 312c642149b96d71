/*
 * Keeps a map from host to the CMS that named it, loaded once in the constructor and rewritten
 * whole after a change. A clock value beside each host orders the hosts by age, which lets the map
 * be held to MAX_HOSTS. One mutex guards both maps, and Remember holds it through the file write.
 */
#include "common/uStorageHostMemory.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/uFileUtil.h"
#include "common/uLog.h"
#include "common/uPlatform.h"

namespace kastrel {

namespace {
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}
// A host or CMS as written to the file: no blank, control character or line end in it.
bool Storable(const std::string& s) {
    // A line of the file is two words parted by a blank, so a blank or line end inside either
    // would be read back as another field or record.
    if (s.empty() || s.size() > 255) return false;
    for (unsigned char c : s)
        if (c <= ' ' || c == 0x7f) return false;
    return true;
}
} // namespace

TStorageHostMemory::TStorageHostMemory(std::string path) : FPath(std::move(path)) {
    if (FPath.empty()) return;
    try {
        RefuseForeignFile(FPath, "Storage host memory");
    } catch (const std::exception& e) {
        WriteLog(e.what());
        // Lookups and Remember go on working in memory; this flag only keeps Remember from writing
        // the file.
        FWritable = false;
        return;
    }
    std::ifstream in(FPath);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string host, cms;
        // A line without two storable words is skipped alone, and the lines after it still load.
        if (!(words >> host >> cms) || !Storable(host) || !Storable(cms)) continue;
        FHosts[Lower(host)] = cms;
        FAge[Lower(host)] = ++FClock;
    }
}

void TStorageHostMemory::Remember(const std::string& hostIn, const std::string& cms) {
    const std::string host = Lower(hostIn);
    if (!Storable(host) || !Storable(cms)) return;
    std::lock_guard<std::mutex> lk(FMutex);
    {
        auto it = FHosts.find(host);
        // A repeated pair costs no file write and keeps its old age.
        if (it != FHosts.end() && it->second == cms) return;
        FHosts[host] = cms;
        FAge[host] = ++FClock;
        while (FHosts.size() > MAX_HOSTS) {
            // The host just added has the highest clock value, so another one goes: at 257 hosts
            // the lowest age is erased from both maps, which must hold the same keys.
            auto oldest = std::min_element(FAge.begin(), FAge.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
            FHosts.erase(oldest->first);
            FAge.erase(oldest);
        }
    }
    if (FPath.empty() || !FWritable) return;
    std::string text;
    for (const auto& [h, c] : FHosts) text += h + " " + c + "\n";
    WriteFileAtomic(FPath, text); // under the lock, so the last change is the one written last
}

std::string TStorageHostMemory::NamedBy(const std::string& host) const {
    std::lock_guard<std::mutex> lk(FMutex);
    auto it = FHosts.find(Lower(host));
    return it == FHosts.end() ? std::string() : it->second;
}

} // namespace kastrel
