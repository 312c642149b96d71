// Dispatra's key store on Windows: the registry itself, under the current user's
// SOFTWARE\Kastrel Dispatra. The current user's hive, not the machine's, so that an elevated
// and a normal start of the program see the same records, and no start needs an
// administrator. Each operation holds a named mutex, so that it is seen whole by the other
// threads and processes (the registry has no transactions to give that).
#include "transfer/send/uOneRegistry.h"

#include <charconv>
#include <functional>
#include <stdexcept>

#include "common/platform/windows/uInstanceName.h"
#include "common/platform/windows/uRegistry.h"
#include "common/platform/windows/uWide.h"
#include "common/uInstallPaths.h"
#include "common/uLog.h"
#include "common/uPlatform.h"

namespace kastrel::client {

namespace {

// A machine dir of its own ($KASTREL_MACHINE_DIR) keeps records of its own, as on Linux.
std::string RootPath() {
    return std::string(REG_ROOT_KEY) + Narrow(InstanceNameSuffix());
}

std::string SubPath(const std::string& sub) {
    std::string c = TOneRegistry::CanonicalKey(sub);
    return c.empty() ? std::string() : RootPath() + "\\" + c;
}

// The operation's hold on the store.
class TStoreLock {
public:
    TStoreLock() : FLock("Kastrel Key Store" + Narrow(InstanceNameSuffix())), FGuard(FLock) {}

private:
    TNamedLock FLock;
    TNamedLockGuard FGuard;
};

bool Exists(const std::string& path) {
    TRegKey key;
    return TRegKey::Open(HKEY_CURRENT_USER, path, key);
}

void Check(LONG rc, const std::string& what, const std::string& path) {
    if (rc != ERROR_SUCCESS)
        throw std::runtime_error("key store: cannot write " + what + " of HKEY_CURRENT_USER\\" + path + ": " +
                                 SystemMessage(static_cast<unsigned long>(rc)));
}

// A key that cannot be created counts as missing: false, with a trace line.
bool CreateOrTrace(const std::string& path, TRegKey& key) {
    LONG rc = ERROR_SUCCESS;
    if (TRegKey::Create(HKEY_CURRENT_USER, path, key, &rc)) return true;
    DebugTrace("key store: cannot create HKEY_CURRENT_USER\\" + path + ": " +
               SystemMessage(static_cast<unsigned long>(rc)));
    return false;
}

// Every key strictly below path, depth first, with its path relative to the root.
void WalkBelow(const TRegKey& key, const std::string& relative,
               const std::function<void(const std::string&, const TRegKey&)>& fn) {
    key.SubKeys([&](const std::string& name) {
        TRegKey child;
        if (!TRegKey::Open(key.Handle(), name, child)) return;
        const std::string childPath = relative + "\\" + name;
        fn(childPath, child);
        WalkBelow(child, childPath, fn);
    });
}

} // namespace

std::string TOneRegistry::StorePath() {
    return "HKEY_CURRENT_USER\\" + RootPath();
}

bool TOneRegistry::RegisterVersion(int version) {
    if (version <= 0) return false;
    WriteLog("Read Regedit Begin---->>Kastrel Dispatra<<----Begin");
    bool created = false;
    {
        TStoreLock hold;
        const std::string root = RootPath();
        TRegKey key;
        if (!Exists(root) && CreateOrTrace(root, key)) {
            Check(key.SetDword("VerCount", static_cast<DWORD>(version)), "VerCount", root);
            Check(key.SetString("ExePath", GetExePath()), "ExePath", root);
            created = true;
        }
    }
    WriteLog("Read Regedit End---->>Kastrel Dispatra<<----End");
    return created;
}

std::string TOneRegistry::GetNewerExePath(int version) {
    std::string result;
    if (version <= 0) return result;
    long long v = version;
    if (std::to_string(v).size() < 8) v *= 10;
    WriteLog("Read Regedit Version:>>----Begin");
    TStoreLock hold;
    const std::string root = RootPath();
    TRegKey key;
    if (!TRegKey::Open(HKEY_CURRENT_USER, root, key)) {
        WriteLog("Read Regedit Version:---->>End");
        return result;
    }
    DWORD stored = 0;
    // A DWORD compares as the signed 32-bit number it holds.
    const bool read = key.GetDword("VerCount", stored);
    const long long storedVersion = static_cast<std::int32_t>(stored);
    if (!read || storedVersion < v) {
        Check(key.SetDword("VerCount", static_cast<DWORD>(static_cast<std::int32_t>(v))), "VerCount", root);
        Check(key.SetString("ExePath", GetExePath()), "ExePath", root);
        return result;
    }
    if (storedVersion == v) return result;
    key.GetString("ExePath", result);
    WriteLog("Read Regedit Version:---->>End");
    return result;
}

void TOneRegistry::AddTaskKey(const std::string& taskKey) {
    const std::string path = SubPath(taskKey);
    if (path.empty()) return; // an empty name would stand for the root itself
    TStoreLock hold;
    TRegKey key;
    if (Exists(path) || !CreateOrTrace(path, key)) return;
    DebugTrace("添加注册表信息成功!!!!!!");
}

void TOneRegistry::DeleteFileKey(const std::string& fileKey) {
    const std::string path = SubPath(fileKey);
    if (path.empty() || path.find('\\', RootPath().size() + 1) == std::string::npos)
        return; // never a task key
    TStoreLock hold;
    TRegKey::DeleteTree(HKEY_CURRENT_USER, path);
}

void TOneRegistry::DeleteTaskKey(const std::string& taskKey) {
    const std::string path = SubPath(taskKey);
    if (path.empty()) return; // never the root with everything in it
    TStoreLock hold;
    if (!Exists(RootPath()) || !Exists(path)) return;
    if (TRegKey::DeleteTree(HKEY_CURRENT_USER, path) == ERROR_SUCCESS) DebugTrace("删除注册表信息成功!!!!!!");
}

bool TOneRegistry::ReadFileSize(const std::string& fileKey, std::int64_t& size) {
    const std::string path = SubPath(fileKey);
    if (path.empty()) return false;
    TStoreLock hold;
    TRegKey key;
    if (!TRegKey::Open(HKEY_CURRENT_USER, path, key)) return false;
    std::string text;
    // A key that holds only the values of a begun send records no delivery.
    if (!key.GetString("FileSize", text) && key.GetString("SendSize", text)) return false;
    size = ParseFileSize(text, fileKey);
    return true;
}

std::unordered_map<std::string, std::string> TOneRegistry::ReadTaskRecords(const std::string& taskKey) {
    std::unordered_map<std::string, std::string> out;
    const std::string task = TOneRegistry::CanonicalKey(taskKey);
    if (task.empty()) return out;
    TStoreLock hold;
    TRegKey key;
    if (!TRegKey::Open(HKEY_CURRENT_USER, RootPath() + "\\" + task, key)) return out;
    WalkBelow(key, task, [&](const std::string& relative, const TRegKey& k) {
        std::string text, start;
        if (k.GetString("FileSize", text))
            out.emplace(relative, text);
        else if (!k.GetString("SendSize", start))
            out.emplace(relative, "");
    });
    return out;
}

void TOneRegistry::WriteFileSizes(const std::vector<TFileRecord>& records) {
    if (records.empty()) return;
    TStoreLock hold;
    for (const auto& r : records) {
        const std::string path = SubPath(r.fileKey);
        TRegKey key;
        if (path.empty() || Exists(path) || !CreateOrTrace(path, key)) continue;
        Check(key.SetString("FileSize", std::to_string(r.size)), "FileSize", path);
    }
}

void TOneRegistry::WriteSendRecords(const std::vector<TSendRecord>& records) {
    if (records.empty()) return;
    TStoreLock hold;
    for (const auto& r : records) {
        const std::string path = SubPath(r.fileKey);
        TRegKey key;
        if (path.empty() || !CreateOrTrace(path, key)) continue;
        if (r.delivered) {
            Check(key.SetString("FileSize", std::to_string(r.size)), "FileSize", path);
            key.DeleteValue("SendSize");
            key.DeleteValue("SendTime");
        } else {
            Check(key.SetString("SendSize", std::to_string(r.start.size)), "SendSize", path);
            Check(key.SetString("SendTime", std::to_string(r.start.mtimeNs)), "SendTime", path);
        }
    }
}

std::unordered_map<std::string, TOneRegistry::TSendStart>
TOneRegistry::ReadSendStarts(const std::string& taskKey) {
    std::unordered_map<std::string, TSendStart> out;
    const std::string task = TOneRegistry::CanonicalKey(taskKey);
    if (task.empty()) return out;
    TStoreLock hold;
    TRegKey key;
    if (!TRegKey::Open(HKEY_CURRENT_USER, RootPath() + "\\" + task, key)) return out;
    auto parse = [](const std::string& t, std::int64_t& v) {
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        return !t.empty() && ec == std::errc() && p == t.data() + t.size();
    };
    WalkBelow(key, task, [&](const std::string& relative, const TRegKey& k) {
        std::string size, mtime;
        TSendStart s;
        // An unreadable start is no start: the file is simply sent from its beginning.
        if (k.GetString("SendSize", size) && k.GetString("SendTime", mtime) && parse(size, s.size) &&
            parse(mtime, s.mtimeNs))
            out.emplace(relative, s);
    });
    return out;
}

} // namespace kastrel::client
