#pragma once
// The programs' ini files: names ignore letter case, booleans are stored as 1/0, and a value
// that is not a number reads as the default.
#include <memory>
#include <string>
#include <vector>

class CSimpleIniTempl_fwd;

namespace kastrel {

class TIniFile {
public:
    explicit TIniFile(std::string path); // loads the file when it exists
    ~TIniFile();
    TIniFile(const TIniFile&) = delete;
    TIniFile& operator=(const TIniFile&) = delete;

    std::string ReadString(const std::string& section, const std::string& name, const std::string& def) const;
    long long ReadInteger(const std::string& section, const std::string& name, long long def) const;
    bool ReadBool(const std::string& section, const std::string& name, bool def) const;
    bool HasSection(const std::string& section) const;

    void WriteString(const std::string& section, const std::string& name, const std::string& value);
    void WriteInteger(const std::string& section, const std::string& name, long long value);
    void WriteBool(const std::string& section, const std::string& name, bool value);

    // A key given twice or more in one section (names compared ignoring case): the reads get
    // the last line's value, and Save keeps one line with it. Each earlier line, in file order.
    struct TRepeated {
        std::string section, name, earlierValue;
    };
    const std::vector<TRepeated>& Repeated() const { return FRepeated; }

    // Writes the whole file atomically (temporary file, fsync, rename). Throws on failure.
    void Save() const;
    const std::string& Path() const { return FPath; }

private:
    struct TImpl;
    void FindRepeated();
    std::string FPath;
    std::unique_ptr<TImpl> FImpl;
    std::vector<TRepeated> FRepeated;
};

// "<folder>/<base>.ini": the configuration file beside a program.
std::string IniPathFor(const std::string& exeDir, const std::string& baseName);

} // namespace kastrel
