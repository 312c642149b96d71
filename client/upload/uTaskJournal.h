#pragma once
// The journal beside the task file: what changed since the task file was last written, as
// records appended at its end. One append plus one sync makes a batch of changes durable at
// a cost that does not grow with the list; the whole file is rewritten only now and then.
//
// A record is a header line "<kind> <key> <length> <crc32 hex>\n", <length> bytes of text
// and "\n"; the checksum covers kind, key and text, so a record cut short by a crash (or
// garbage after it) is told from a whole one.
#include <cstdint>
#include <string>
#include <vector>

namespace kastrel::client {

struct TJournalRecord {
    enum TKind : char {
        Base = 'B',   // first record: the task file the journal applies to, and its keys
        Put = 'P',    // the text of the task with this key (added, or changed)
        Remove = 'R', // the task with this key is no longer stored
    };
    TKind Kind = Put;
    std::uint64_t Key = 0;
    std::string Text;
    bool operator==(const TJournalRecord&) const = default;
};

std::string EncodeJournalRecord(const TJournalRecord& record);

struct TJournalContents {
    std::vector<TJournalRecord> Records; // the whole records from the start
    std::size_t GoodBytes = 0;           // where the first record that is not whole begins
    std::size_t DroppedBytes = 0;        // what follows from there
};
TJournalContents DecodeJournal(const std::string& bytes);

// The task file a journal applies to: its size and checksum (a journal found beside another
// file, left by a rewrite that finished before the journal was replaced, applies to nothing)
// and the keys of its tasks in order.
struct TJournalBase {
    std::uint64_t Size = 0;
    std::uint32_t Crc = 0;
    std::vector<std::uint64_t> Keys;
};
std::string EncodeJournalBase(const TJournalBase& base);
bool DecodeJournalBase(const std::string& text, TJournalBase& base);

std::uint32_t Crc32(const std::string& bytes);

// The journal file open for appending. Not thread-safe.
class TJournalFile {
public:
    TJournalFile() = default;
    ~TJournalFile();
    TJournalFile(const TJournalFile&) = delete;
    TJournalFile& operator=(const TJournalFile&) = delete;

    // Replaces the file (a temporary beside it, synced, renamed, folder synced) with the base
    // record, and keeps it open. Empty, or what failed on which path.
    std::string Start(const std::string& path, const TJournalBase& base);
    // Appends and syncs; a failed append is cut off again, so that the file still ends in a
    // whole record. Empty, or what failed.
    std::string Append(const std::string& bytes);
    bool Open() const { return FFd >= 0; }
    std::size_t Bytes() const { return FBytes; }
    void Close();

private:
    int FFd = -1;
    std::string FPath;
    std::size_t FBytes = 0;
};

} // namespace kastrel::client
