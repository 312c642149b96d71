/*
 * Makes changes to the task list durable: records become checksummed text, are appended to a file
 * and synced, and are read back up to the first damaged one. Start replaces the file with a single
 * base record, and Append then adds bytes exactly as given, so the caller must pass whole encoded
 * records. DecodeJournal returns the records in file order without interpreting them; the text of
 * a base record goes through DecodeJournalBase. Writer and reader share RecordCrc, so a format
 * change must be made on both sides.
 */
#include "client/upload/uTaskJournal.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "common/platform/uFileIo.h"
#include "common/platform/uPath.h"

namespace kastrel::client {

namespace {

// With 64-bit sizes the longest header takes 53 bytes: the kind, 20 digits each for key and
// length, 8 checksum digits, three blanks and the newline.
constexpr std::size_t MAX_HEADER = 64;

std::array<std::uint32_t, 256> MakeCrcTable() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}

// The inversions on entry and exit cancel out between calls, so feeding the result back in as crc
// continues the sum: two calls over "ab" and "c" give the checksum of "abc".
std::uint32_t CrcUpdate(std::uint32_t crc, const char* p, std::size_t n) {
    static const auto table = MakeCrcTable();
    crc = ~crc;
    for (std::size_t i = 0; i < n; ++i)
        crc = table[(crc ^ static_cast<unsigned char>(p[i])) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// For a Put record with key 7 the sum runs over "P 7 " and then the text. The length is not summed
// itself; it decides which bytes count as text.
std::uint32_t RecordCrc(char kind, std::uint64_t key, const char* text, std::size_t n) {
    const std::string head = std::string(1, kind) + " " + std::to_string(key) + " ";
    return CrcUpdate(CrcUpdate(0, head.data(), head.size()), text, n);
}

// Moves p past the number only on success. std::from_chars skips no blanks and takes no plus sign,
// and a value too large for T is refused rather than wrapped.
template <typename T> bool ParseNumber(const char*& p, const char* end, T& out, int base = 10) {
    auto [next, ec] = std::from_chars(p, end, out, base);
    if (ec != std::errc() || next == p) return false;
    p = next;
    return true;
}

std::string Failure(const char* what, const std::string& path, int error) {
    return std::string(what) + " " + path + ": " + std::strerror(error);
}

} // namespace

std::uint32_t Crc32(const std::string& bytes) {
    return CrcUpdate(0, bytes.data(), bytes.size());
}

// A Put record with key 7 and text "abc" becomes "P 7 3 ", eight hex digits, a newline, "abc" and
// a newline. The text may itself contain newlines, because the reader goes by the length.
std::string EncodeJournalRecord(const TJournalRecord& r) {
    char crc[16];
    std::snprintf(
        crc, sizeof crc, "%08x",
        static_cast<unsigned>(RecordCrc(static_cast<char>(r.Kind), r.Key, r.Text.data(), r.Text.size())));
    std::string out;
    out.reserve(r.Text.size() + 40);
    out += static_cast<char>(r.Kind);
    out += ' ';
    out += std::to_string(r.Key);
    out += ' ';
    out += std::to_string(r.Text.size());
    out += ' ';
    out += crc;
    out += '\n';
    out += r.Text;
    out += '\n';
    return out;
}

TJournalContents DecodeJournal(const std::string& bytes) {
    TJournalContents c;
    const char* const begin = bytes.data();
    const char* const end = begin + bytes.size();
    const char* p = begin;
    while (p < end) {
        // The search is bounded, so a damaged tail without a newline is given up after MAX_HEADER
        // bytes instead of being scanned to its end.
        const char* nl =
            static_cast<const char*>(std::memchr(p, '\n', std::min<std::size_t>(end - p, MAX_HEADER)));
        if (!nl) break;
        const char kind = *p;
        if (kind != TJournalRecord::Base && kind != TJournalRecord::Put && kind != TJournalRecord::Remove)
            break;
        const char* q = p + 1;
        std::uint64_t key = 0;
        std::size_t length = 0;
        std::uint32_t crc = 0;
        // Each step checks q against nl before reading, and the last test demands that the
        // checksum ends right at the newline, so extra header text makes the record bad.
        if (q >= nl || *q++ != ' ' || !ParseNumber(q, nl, key) || q >= nl || *q++ != ' ' ||
            !ParseNumber(q, nl, length) || q >= nl || *q++ != ' ' || !ParseNumber(q, nl, crc, 16) || q != nl)
            break;
        const char* text = nl + 1;
        if (static_cast<std::size_t>(end - text) < length + 1 || text[length] != '\n') break;
        if (RecordCrc(kind, key, text, length) != crc) break;
        c.Records.push_back({static_cast<TJournalRecord::TKind>(kind), key, std::string(text, length)});
        p = text + length + 1;
    }
    // p moves on only after a record has passed every check, so whichever break ended the loop, p
    // still stands at the start of the bad record.
    c.GoodBytes = static_cast<std::size_t>(p - begin);
    c.DroppedBytes = bytes.size() - c.GoodBytes;
    return c;
}

// Size 1234, checksum 0x0a1b2c3d and keys 5 and 6 give "1234 0a1b2c3d 5 6"; without keys the text
// ends after the checksum.
std::string EncodeJournalBase(const TJournalBase& base) {
    char head[48];
    std::snprintf(head, sizeof head, "%llu %08x", static_cast<unsigned long long>(base.Size),
                  static_cast<unsigned>(base.Crc));
    std::string out = head;
    out.reserve(out.size() + base.Keys.size() * 8);
    for (std::uint64_t k : base.Keys) {
        out += ' ';
        out += std::to_string(k);
    }
    return out;
}

// No keys is valid, a trailing blank is not. On false, base may hold the part read so far, so it
// must not be used.
bool DecodeJournalBase(const std::string& text, TJournalBase& base) {
    base = {};
    const char* p = text.data();
    const char* const end = p + text.size();
    if (!ParseNumber(p, end, base.Size) || p >= end || *p++ != ' ' || !ParseNumber(p, end, base.Crc, 16))
        return false;
    while (p < end) {
        std::uint64_t k = 0;
        if (*p++ != ' ' || !ParseNumber(p, end, k)) return false;
        base.Keys.push_back(k);
    }
    return true;
}

TJournalFile::~TJournalFile() {
    Close();
}

// Resetting FFd makes a second call harmless and turns later appends into errors.
void TJournalFile::Close() {
    if (FFd >= 0) CloseFd(FFd);
    FFd = -1;
}

// The old journal is closed first, so after any failure here the object stays closed and Append
// refuses until another Start succeeds.
std::string TJournalFile::Start(const std::string& path, const TJournalBase& base) {
    Close();
    FPath = path;
    const std::string tmp = path + ".tmp";
    const std::string first = EncodeJournalRecord({TJournalRecord::Base, 0, EncodeJournalBase(base)});
    int fd = OpenFile(tmp, TFileMode::Replace);
    if (fd < 0) return Failure("cannot create", tmp, errno);
    std::size_t done = 0;
    while (done < first.size()) {
        long long n = WriteFd(fd, first.data() + done, first.size() - done);
        if (n <= 0) {
            // errno is saved before the cleanup calls can overwrite it. A write of 0 bytes sets no
            // errno, so it is reported as a full disk.
            int e = n < 0 ? errno : ENOSPC;
            CloseFd(fd);
            RemoveFile(tmp);
            return Failure("cannot write", tmp, e);
        }
        done += static_cast<std::size_t>(n);
    }
    // The sync comes before the rename, so that a crash cannot leave the final name on a file
    // whose content never reached the disk.
    if (SyncFd(fd) != 0) {
        int e = errno;
        CloseFd(fd);
        RemoveFile(tmp);
        return Failure("cannot flush", tmp, e);
    }
    CloseFd(fd);
    if (RenameReplacing(tmp, path) != 0) {
        int e = errno;
        RemoveFile(tmp);
        return Failure("cannot replace", path, e);
    }
    SyncFolder(Utf8Of(PathOf(path).parent_path()));
    FFd = OpenFile(path, TFileMode::Append);
    if (FFd < 0) return Failure("cannot open", path, errno);
    FBytes = first.size();
    return "";
}

// FBytes counts only bytes that were written and synced, which makes it the length to cut back to
// when an append fails midway.
std::string TJournalFile::Append(const std::string& bytes) {
    if (FFd < 0) return "journal " + FPath + " is not open";
    std::size_t done = 0;
    int error = 0;
    while (done < bytes.size()) {
        long long n = WriteFd(FFd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // A failed sync counts as a failed append even though all bytes were written, so they are cut
    // off too.
    if (!error && SyncFd(FFd) != 0) error = errno;
    if (!error) {
        FBytes += bytes.size();
        return "";
    }
    // A piece of a record at the end would hide every record appended after it.
    if (TruncateFd(FFd, static_cast<long long>(FBytes)) != 0) Close();
    return Failure("cannot append to", FPath, error);
}

} // namespace kastrel::client
