#pragma once
// Dispatra's machine-wide key store: the newest client version that ran here with its
// executable, and per upload task the confirmed size of each delivered file. It keeps the
// registry's layout (key paths under HKEY_LOCAL_MACHINE, value names and types) in a SQLite
// database "<machine dir>/registry.db". Every operation opens the store, works in one
// transaction and closes it, so the main thread, the sending thread and other processes
// may use it at once. On Windows it is the registry itself, under HKEY_CURRENT_USER
// (windows/uOneRegistry.cpp).
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace kastrel::client {

constexpr const char* REG_ROOT_KEY = "SOFTWARE\\Kastrel Dispatra";

class TOneRegistry {
public:
    // True only when the root key did not exist and was created now (with "VerCount" and
    // "ExePath").
    static bool RegisterVersion(int version);
    // The "ExePath" of a newer client that has run here, or an empty string.
    static std::string GetNewerExePath(int version);
    // taskKey: the task's CW name.
    static void AddTaskKey(const std::string& taskKey);
    static void DeleteTaskKey(const std::string& taskKey);
    // Removes one file's record (its key and values); nothing when it is not there.
    static void DeleteFileKey(const std::string& fileKey);
    // fileKey: task key, a backslash and the file's relative path (backslash form).
    // Throws std::runtime_error when the record's "FileSize" is not a decimal integer. A key
    // with only send-start values (below) is no record.
    static bool ReadFileSize(const std::string& fileKey, std::int64_t& size);
    // Creates the record with its size; an existing record keeps its first size.
    static void WriteFileSize(const std::string& fileKey, std::int64_t size);

    // Batch forms for a pass over many files (the sending engine asks once per job, not
    // twice per file).
    struct TFileRecord {
        std::string fileKey;
        std::int64_t size = 0;
    };
    // Every key below the task key, named as CanonicalKey names it, with its "FileSize" text
    // ("" when the value is missing): the records ReadFileSize would find. A key that holds
    // only send-start values is no delivered record and is left out.
    static std::unordered_map<std::string, std::string> ReadTaskRecords(const std::string& taskKey);
    // WriteFileSize for each record, in one transaction.
    static void WriteFileSizes(const std::vector<TFileRecord>& records);

    // What the sending engine keeps for a file whose sending has begun and not been
    // confirmed: the local file's size and modification time at that moment. It lives in
    // values of its own ("SendSize", "SendTime"), which the skip rule never reads, so a file
    // cut part-way never counts as delivered.
    struct TSendStart {
        std::int64_t size = 0;
        std::int64_t mtimeNs = 0;
    };
    struct TSendRecord {
        std::string fileKey;
        bool delivered = false; // true: confirmed with size; false: sending begun (start)
        std::int64_t size = 0;
        TSendStart start;
        // A delivered record clears the file's send-start values; false when the writer knows
        // there are none (the job read them all at its start and recorded none since).
        bool mayHaveStart = true;
    };
    // One transaction: a delivered record writes (or overwrites) "FileSize" and drops the
    // send-start values; a start record writes the send-start values.
    static void WriteSendRecords(const std::vector<TSendRecord>& records);
    // The send-start values below a task key, by canonical key.
    static std::unordered_map<std::string, TSendStart> ReadSendStarts(const std::string& taskKey);
    // A key with one backslash between its components ("CW1\a\\b" gives "CW1\a\b").
    static std::string CanonicalKey(const std::string& key);
    // The size in a "FileSize" text; throws std::runtime_error naming the key when the text
    // is no decimal integer.
    static std::int64_t ParseFileSize(const std::string& text, const std::string& fileKey);

    // The database file of the current machine dir.
    static std::string StorePath();
};

} // namespace kastrel::client
