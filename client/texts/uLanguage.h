#pragma once
// Dispatra's language table: 71 keyed interface texts in one of two sets, chosen once per
// process. The upload and download lists compare their state texts as texts, so the table
// also fixes what those comparisons see.
#include <string>
#include <vector>

namespace kastrel::client {

enum class TLanguageSet { Chinese, Other };

// The Chinese set when the configured code page is 936 or the locale is Chinese; the
// locale is the first set of LC_ALL, LC_MESSAGES, LANG, on Windows the user's locale name
// (UserLocaleName; empty: not Chinese).
TLanguageSet ChooseLanguageSet(int codePage, const std::string& locale);
// The same with the process's locale variables.
TLanguageSet ChooseLanguageSet(int codePage);

// A table of "key=text" lines; Text gives what follows the first "=" of the first line whose
// key matches ignoring case, or "" for a key that is not there.
class TLanguageTable {
public:
    TLanguageTable() = default;
    explicit TLanguageTable(TLanguageSet set);
    std::string Text(int key) const;
    bool Empty() const { return FLines.empty(); }

private:
    std::vector<std::string> FLines;
};

// The process's table: filled once by the program start before the main window exists,
// read-only afterwards (any thread may read it).
void FillLanguageTable(TLanguageSet set);
const TLanguageTable& LanguageTable();
std::string LangText(int key);

// The texts the upload and download logic compares and shows, read from a table once.
struct TStateTexts {
    std::string Uploading;        // 28
    std::string Waiting;          // 29
    std::string Failed;           // 30
    std::string Succeeded;        // 31
    std::string Downloading;      // 32
    std::string DownSucceeded;    // 33
    std::string DownFailed;       // 34
    std::string DownWaiting;      // 35
    std::string GetCmsInfoFail;   // 36
    std::string GetUrlFail;       // 37
    std::string WriteDbFail;      // 38
    std::string ConnectFail;      // 39
    std::string OpenFileFail;     // 40
    std::string SendFail;         // 41
    std::string CopyFail;         // 42
    std::string DownRecordFail;   // 43
    std::string ReadRecordFail;   // 44
    std::string DownFileError;    // 45
    std::string CoursePathPrefix; // 46
    std::string Copying;          // 53
    std::string OpenFileError = "Open File Error!";
    std::string CheckFail = "Delivery Check Fail"; // a server copy differed twice
    std::string RefusedByOwner;                    // 101, followed by the owner's address
};
TStateTexts StateTextsFrom(const TLanguageTable& table);

} // namespace kastrel::client
