#include "transfer/send/uOneRegistry.h"

#include <charconv>
#include <cstring>
#include <memory>
#include <sqlite3.h>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/platform/uSystem.h"
#include "common/platform/uThreadExit.h"
#include "common/uInstallPaths.h"
#include "common/uLog.h"
#include "common/uPlatform.h"

namespace kastrel::client {

namespace {

// Value types as the registry numbers them.
constexpr int REG_SZ = 1;
constexpr int REG_DWORD = 4;

constexpr const char* HIVE = "HKEY_LOCAL_MACHINE\\";

// Key paths are stored whole ("HKEY_LOCAL_MACHINE\SOFTWARE\Kastrel Dispatra\CW1\a\b.txt"),
// each with every ancestor present, as a registry creates them. Comparison is exact: file
// names on this platform differ by case.
constexpr const char* SCHEMA = "CREATE TABLE IF NOT EXISTS reg_keys(path TEXT PRIMARY KEY) WITHOUT ROWID;"
                               "CREATE TABLE IF NOT EXISTS reg_values(key TEXT NOT NULL, name TEXT NOT NULL,"
                               " type INTEGER NOT NULL, data, PRIMARY KEY(key, name)) WITHOUT ROWID;";

std::string RootPath() {
    return std::string(HIVE) + REG_ROOT_KEY;
}

std::string SubPath(const std::string& sub) {
    std::string c = TOneRegistry::CanonicalKey(sub);
    return c.empty() ? std::string() : RootPath() + "\\" + c;
}

// One connection per thread and store file, kept open with its prepared statements: a
// pass over ten thousand files asks the store ten thousand times. Each operation still runs
// in a transaction of its own, so other threads and processes see it whole.
struct TConnection {
    sqlite3* db = nullptr;
    std::string path;
    long pid = 0;
    std::unordered_map<const char*, sqlite3_stmt*> stmts;

    void Close() {
        for (auto& [sql, st] : stmts) sqlite3_finalize(st);
        stmts.clear();
        if (db) sqlite3_close(db);
        db = nullptr;
    }
    ~TConnection() {
        if (pid == ProcessId()) Close();
    }
};

// Owned by the thread, closed when it ends.
thread_local TConnection* tConnection = nullptr;

TConnection& ThreadConnection() {
    if (!tConnection) {
        tConnection = new TConnection;
        AtThreadExit([](void* c) { delete static_cast<TConnection*>(c); }, tConnection);
    }
    return *tConnection;
}

void ExecOn(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errmsg(db);
        sqlite3_free(err);
        throw std::runtime_error("key store: " + msg);
    }
}

// The calling thread's connection to the current store; throws std::runtime_error when the
// store cannot be opened.
TConnection& Connection() {
    TConnection& c = ThreadConnection();
    const std::string path = TOneRegistry::StorePath();
    if (c.db && c.pid != ProcessId()) {
        // Inherited through fork: a connection must never be used in two processes.
        c.stmts.clear();
        c.db = nullptr;
    }
    if (c.db && c.path != path) c.Close();
    if (!c.db) {
        // A store another account made could name any program or plant delivered sizes.
        for (const char* suffix : {"", "-wal", "-shm"}) RefuseForeignFile(path + suffix, "key store");
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(path.c_str(), &db,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK) {
            std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
            sqlite3_close(db);
            throw std::runtime_error("key store: cannot open " + path + ": " + msg);
        }
        // Another process (or thread) may hold the store for a moment: wait for it.
        sqlite3_busy_timeout(db, 10000);
        try {
            ExecOn(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
            ExecOn(db, SCHEMA);
        } catch (...) {
            sqlite3_close(db);
            throw;
        }
        c.db = db;
        c.path = path;
        c.pid = ProcessId();
    }
    return c;
}

class TStmt {
public:
    TStmt(TConnection& c, const char* sql) : FDb(c.db) {
        auto it = c.stmts.find(sql);
        if (it != c.stmts.end()) {
            FStmt = it->second;
            return;
        }
        if (sqlite3_prepare_v3(FDb, sql, -1, SQLITE_PREPARE_PERSISTENT, &FStmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("key store: cannot prepare statement: ") +
                                     sqlite3_errmsg(FDb));
        c.stmts.emplace(sql, FStmt);
    }
    ~TStmt() { Reset(); }
    TStmt(const TStmt&) = delete;
    TStmt& operator=(const TStmt&) = delete;

    TStmt& Bind(int i, const std::string& text) {
        sqlite3_bind_text(FStmt, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    TStmt& Bind(int i, long long v) {
        sqlite3_bind_int64(FStmt, i, v);
        return *this;
    }
    // True while a row is there.
    bool Step() {
        int rc = sqlite3_step(FStmt);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw std::runtime_error(std::string("key store: ") + sqlite3_errmsg(FDb));
    }
    void Reset() {
        sqlite3_reset(FStmt);
        sqlite3_clear_bindings(FStmt);
    }
    int Type(int col) const { return sqlite3_column_type(FStmt, col); }
    long long Int(int col) const { return sqlite3_column_int64(FStmt, col); }
    bool TextIs(int col, const char* text) const {
        const unsigned char* t = sqlite3_column_text(FStmt, col);
        return t && std::strcmp(reinterpret_cast<const char*>(t), text) == 0;
    }
    std::string Text(int col) const {
        const unsigned char* t = sqlite3_column_text(FStmt, col);
        return t ? std::string(reinterpret_cast<const char*>(t),
                               static_cast<std::size_t>(sqlite3_column_bytes(FStmt, col)))
                 : std::string();
    }

private:
    sqlite3* FDb;
    sqlite3_stmt* FStmt = nullptr;
};

enum class TTxKind { Read, Write };

// One operation's transaction on the thread's connection; it commits when Commit is called,
// else rolls back. Opening fails with std::runtime_error, which the operations treat as a
// missing key.
class TStore {
public:
    explicit TStore(TTxKind kind = TTxKind::Write) : FConn(Connection()) {
        ExecOn(FConn.db, kind == TTxKind::Write ? "BEGIN IMMEDIATE" : "BEGIN");
        FInTx = true;
    }
    ~TStore() {
        if (FInTx) sqlite3_exec(FConn.db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    TStore(const TStore&) = delete;
    TStore& operator=(const TStore&) = delete;

    void Commit() {
        ExecOn(FConn.db, "COMMIT");
        FInTx = false;
    }

    bool KeyExists(const std::string& path) {
        TStmt s(FConn, "SELECT 1 FROM reg_keys WHERE path = ?1");
        return s.Bind(1, path).Step();
    }
    // Creates the key with every ancestor not in known (keys this transaction has seen), and
    // adds them to it: a batch of files in a few folders inserts each folder once.
    void CreateKeyKnown(const std::string& path, std::unordered_set<std::string>& known) {
        if (known.count(path)) return;
        TStmt s(FConn, "INSERT OR IGNORE INTO reg_keys(path) VALUES(?1)");
        // The nearest ancestor already known ends the walk up: the ones above it exist too.
        std::size_t from = 0;
        for (std::size_t pos = path.rfind('\\'); pos != std::string::npos && pos > 0;
             pos = path.rfind('\\', pos - 1)) {
            if (known.count(path.substr(0, pos))) {
                from = pos + 1;
                break;
            }
        }
        for (std::size_t pos = path.find('\\', from); pos != std::string::npos;
             pos = path.find('\\', pos + 1)) {
            std::string parent = path.substr(0, pos);
            s.Bind(1, parent).Step();
            s.Reset();
            known.insert(std::move(parent));
        }
        s.Bind(1, path).Step();
        known.insert(path);
    }
    // Creates the key with every missing ancestor.
    void CreateKey(const std::string& path) {
        TStmt s(FConn, "INSERT OR IGNORE INTO reg_keys(path) VALUES(?1)");
        for (std::size_t pos = path.find('\\'); pos != std::string::npos; pos = path.find('\\', pos + 1)) {
            s.Bind(1, path.substr(0, pos)).Step();
            s.Reset();
        }
        s.Bind(1, path).Step();
    }
    // Every key strictly below path with its REG_SZ "FileSize" ("" when missing), except keys
    // that hold only the send-start values.
    template <class Fn> void ForEachBelow(const std::string& path, Fn fn) {
        // Two scans in key order, merged here: a task of ten thousand files is read without a
        // lookup per key.
        TStmt keys(FConn,
                   "SELECT path FROM reg_keys WHERE path >= ?1 || '\\' AND path < ?1 || ']' ORDER BY path");
        TStmt values(
            FConn, "SELECT key, name, type, data FROM reg_values WHERE key >= ?1 || '\\' AND key < ?1 || ']' "
                   "AND name IN ('FileSize', 'SendSize') ORDER BY key");
        keys.Bind(1, path);
        values.Bind(1, path);
        bool more = values.Step();
        std::string valueKey = more ? values.Text(0) : std::string();
        while (keys.Step()) {
            const std::string key = keys.Text(0);
            // Values of keys that sort before this one belong to no listed key.
            while (more && valueKey < key) {
                more = values.Step();
                if (more) valueKey = values.Text(0);
            }
            bool hasSize = false, hasStart = false;
            std::string size;
            while (more && valueKey == key) {
                if (values.TextIs(1, "FileSize")) {
                    if (values.Int(2) == REG_SZ) {
                        hasSize = true;
                        size = values.Text(3);
                    }
                } else {
                    hasStart = true;
                }
                more = values.Step();
                if (more) valueKey = values.Text(0);
            }
            if (hasSize || !hasStart) fn(key, size);
        }
    }
    // Every key strictly below path with both send-start values.
    template <class Fn> void ForEachSendStart(const std::string& path, Fn fn) {
        TStmt s(FConn,
                "SELECT a.key, a.data, b.data FROM reg_values a JOIN reg_values b ON b.key = a.key AND "
                "b.name = 'SendTime' AND b.type = 1 WHERE a.name = 'SendSize' AND a.type = 1 AND "
                "a.key >= ?1 || '\\' AND a.key < ?1 || ']'");
        s.Bind(1, path);
        while (s.Step()) fn(s.Text(0), s.Text(1), s.Text(2));
    }
    void DeleteSendStart(const std::string& key) {
        TStmt s(FConn, "DELETE FROM reg_values WHERE key = ?1 AND name IN ('SendSize', 'SendTime')");
        s.Bind(1, key).Step();
    }
    void DeleteValue(const std::string& key, const std::string& name) {
        TStmt s(FConn, "DELETE FROM reg_values WHERE key = ?1 AND name = ?2");
        s.Bind(1, key).Bind(2, name).Step();
    }
    // Removes the key, every key below it and all their values.
    void DeleteTree(const std::string& path) {
        // Keys below start with path + '\' (0x5C); ']' (0x5D) bounds that range.
        TStmt k(FConn, "DELETE FROM reg_keys WHERE path = ?1 OR (path >= ?1 || '\\' AND path < ?1 || ']')");
        k.Bind(1, path).Step();
        TStmt v(FConn, "DELETE FROM reg_values WHERE key = ?1 OR (key >= ?1 || '\\' AND key < ?1 || ']')");
        v.Bind(1, path).Step();
    }
    void WriteString(const std::string& key, const std::string& name, const std::string& value) {
        TStmt s(FConn, "INSERT OR REPLACE INTO reg_values(key, name, type, data) VALUES(?1, ?2, ?3, ?4)");
        s.Bind(1, key).Bind(2, name).Bind(3, static_cast<long long>(REG_SZ)).Bind(4, value).Step();
    }
    void WriteInteger(const std::string& key, const std::string& name, std::int32_t value) {
        TStmt s(FConn, "INSERT OR REPLACE INTO reg_values(key, name, type, data) VALUES(?1, ?2, ?3, ?4)");
        s.Bind(1, key)
            .Bind(2, name)
            .Bind(3, static_cast<long long>(REG_DWORD))
            .Bind(4, static_cast<long long>(value))
            .Step();
    }
    // False when the value is missing or of another type.
    bool ReadString(const std::string& key, const std::string& name, std::string& value) {
        TStmt s(FConn, "SELECT data FROM reg_values WHERE key = ?1 AND name = ?2 AND type = ?3");
        if (!s.Bind(1, key).Bind(2, name).Bind(3, static_cast<long long>(REG_SZ)).Step()) return false;
        value = s.Text(0);
        return true;
    }
    bool ReadInteger(const std::string& key, const std::string& name, long long& value) {
        TStmt s(FConn, "SELECT data FROM reg_values WHERE key = ?1 AND name = ?2 AND type = ?3");
        if (!s.Bind(1, key).Bind(2, name).Bind(3, static_cast<long long>(REG_DWORD)).Step()) return false;
        if (s.Type(0) != SQLITE_INTEGER) return false;
        value = s.Int(0);
        return true;
    }

private:
    TConnection& FConn;
    bool FInTx = false;
};

// Opens the store; a store that cannot be opened counts as a missing key.
std::unique_ptr<TStore> OpenStore(TTxKind kind = TTxKind::Write) {
    try {
        return std::make_unique<TStore>(kind);
    } catch (const std::exception& e) {
        DebugTrace(e.what());
        return nullptr;
    }
}

} // namespace

std::string TOneRegistry::StorePath() {
    return MachineDir() + "/registry.db";
}

bool TOneRegistry::RegisterVersion(int version) {
    if (version <= 0) return false;
    WriteLog("Read Regedit Begin---->>Kastrel Dispatra<<----Begin");
    bool created = false;
    if (auto store = OpenStore()) {
        const std::string root = RootPath();
        if (!store->KeyExists(root)) {
            store->CreateKey(root);
            store->WriteInteger(root, "VerCount", version);
            store->WriteString(root, "ExePath", GetExePath());
            store->Commit();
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
    auto store = OpenStore();
    const std::string root = RootPath();
    if (!store || !store->KeyExists(root)) {
        WriteLog("Read Regedit Version:---->>End");
        return result;
    }
    long long stored = 0;
    if (!store->ReadInteger(root, "VerCount", stored) || stored < v) {
        // A DWORD holds the version as its 32-bit pattern, as the registry would.
        store->WriteInteger(root, "VerCount", static_cast<std::int32_t>(v));
        store->WriteString(root, "ExePath", GetExePath());
        store->Commit();
        return result;
    }
    if (stored == v) return result;
    store->ReadString(root, "ExePath", result);
    WriteLog("Read Regedit Version:---->>End");
    return result;
}

void TOneRegistry::AddTaskKey(const std::string& taskKey) {
    const std::string path = SubPath(taskKey);
    if (path.empty()) return; // an empty name would stand for the root itself
    auto store = OpenStore();
    if (!store || store->KeyExists(path)) return;
    store->CreateKey(path);
    store->Commit();
    DebugTrace("添加注册表信息成功!!!!!!");
}

void TOneRegistry::DeleteFileKey(const std::string& fileKey) {
    const std::string path = SubPath(fileKey);
    if (path.empty() || path.find('\\', RootPath().size() + 1) == std::string::npos)
        return; // never a task key
    auto store = OpenStore();
    if (!store || !store->KeyExists(path)) return;
    store->DeleteTree(path);
    store->Commit();
}

void TOneRegistry::DeleteTaskKey(const std::string& taskKey) {
    const std::string path = SubPath(taskKey);
    if (path.empty()) return; // never the root with everything in it
    auto store = OpenStore();
    if (!store || !store->KeyExists(RootPath()) || !store->KeyExists(path)) return;
    store->DeleteTree(path);
    store->Commit();
    DebugTrace("删除注册表信息成功!!!!!!");
}

bool TOneRegistry::ReadFileSize(const std::string& fileKey, std::int64_t& size) {
    const std::string path = SubPath(fileKey);
    if (path.empty()) return false;
    auto store = OpenStore(TTxKind::Read);
    if (!store || !store->KeyExists(path)) return false;
    std::string text;
    // A key that holds only the values of a begun send records no delivery.
    if (!store->ReadString(path, "FileSize", text) && store->ReadString(path, "SendSize", text)) return false;
    size = ParseFileSize(text, fileKey);
    return true;
}

std::unordered_map<std::string, std::string> TOneRegistry::ReadTaskRecords(const std::string& taskKey) {
    std::unordered_map<std::string, std::string> out;
    const std::string path = SubPath(taskKey);
    if (path.empty()) return out;
    auto store = OpenStore(TTxKind::Read);
    if (!store) return out;
    const std::size_t cut = RootPath().size() + 1;
    store->ForEachBelow(path, [&](const std::string& key, const std::string& fileSize) {
        out.emplace(key.substr(cut), fileSize);
    });
    return out;
}

void TOneRegistry::WriteFileSizes(const std::vector<TFileRecord>& records) {
    if (records.empty()) return;
    auto store = OpenStore();
    if (!store) return;
    for (const auto& r : records) {
        const std::string path = SubPath(r.fileKey);
        if (path.empty() || store->KeyExists(path)) continue;
        store->CreateKey(path);
        store->WriteString(path, "FileSize", std::to_string(r.size));
    }
    store->Commit();
}

void TOneRegistry::WriteSendRecords(const std::vector<TSendRecord>& records) {
    if (records.empty()) return;
    auto store = OpenStore();
    if (!store) return;
    // Statements per delivered file: its key, its size and (only when a start may be there)
    // the start's values.
    std::unordered_set<std::string> known;
    for (const auto& r : records) {
        const std::string path = SubPath(r.fileKey);
        if (path.empty()) continue;
        store->CreateKeyKnown(path, known);
        if (r.delivered) {
            store->WriteString(path, "FileSize", std::to_string(r.size));
            if (r.mayHaveStart) store->DeleteSendStart(path);
        } else {
            store->WriteString(path, "SendSize", std::to_string(r.start.size));
            store->WriteString(path, "SendTime", std::to_string(r.start.mtimeNs));
        }
    }
    store->Commit();
}

std::unordered_map<std::string, TOneRegistry::TSendStart>
TOneRegistry::ReadSendStarts(const std::string& taskKey) {
    std::unordered_map<std::string, TSendStart> out;
    const std::string path = SubPath(taskKey);
    if (path.empty()) return out;
    auto store = OpenStore(TTxKind::Read);
    if (!store) return out;
    const std::size_t cut = RootPath().size() + 1;
    store->ForEachSendStart(path,
                            [&](const std::string& key, const std::string& size, const std::string& mtime) {
                                TSendStart s;
                                auto parse = [](const std::string& t, std::int64_t& v) {
                                    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
                                    return !t.empty() && ec == std::errc() && p == t.data() + t.size();
                                };
                                // An unreadable start is no start: the file is simply sent from its
                                // beginning.
                                if (parse(size, s.size) && parse(mtime, s.mtimeNs))
                                    out.emplace(key.substr(cut), s);
                            });
    return out;
}

} // namespace kastrel::client
