/*
 * Loads an ini file into SimpleIni once, at construction, and serves the reads from that copy in
 * memory. Writes change only the copy; nothing reaches the disk until Save formats it whole and
 * replaces the file. The integer and boolean accessors go through the string ones, so the text is
 * the one stored form. Because SimpleIni keeps one value per key here, a second pass over the
 * file's lines collects the values that later lines replaced.
 */
#include "common/uIniFile.h"

#include "common/platform/uPath.h"
#include "common/uFileUtil.h"

#include <SimpleIni.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>

namespace kastrel {

struct TIniFile::TImpl {
    // Not UTF-8, no multiple keys, no multi-line values: with multiple keys off, a later line
    // replaces the earlier value.
    CSimpleIniA ini{false, false, false};
};

TIniFile::TIniFile(std::string path) : FPath(std::move(path)), FImpl(std::make_unique<TImpl>()) {
    FImpl->ini.SetSpaces(false);
    // A missing or unreadable file reads as empty: defaults apply. The name goes as the
    // system's own (UTF-16 on Windows).
    FImpl->ini.LoadFile(PathOf(FPath).c_str());
    FindRepeated();
}

// Reads the file again, as the loaded copy no longer holds replaced values. It appends to
// FRepeated, so a second call would list everything twice.
void TIniFile::FindRepeated() {
    std::ifstream in(PathOf(FPath), std::ios::binary);
    auto trim = [](std::string s) {
        const char* blanks = " \t\r";
        // For an all-blank text the search gives npos and everything is erased; below, npos + 1 is
        // 0, which is harmless on an empty text.
        s.erase(0, s.find_first_not_of(blanks));
        s.erase(s.find_last_not_of(blanks) + 1);
        return s;
    };
    auto lower = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    std::string section;
    // (section, name) ignoring case -> the key as first spelled, with the value seen last
    std::map<std::pair<std::string, std::string>, TRepeated> seen;
    bool first = true;
    for (std::string line; std::getline(in, line); first = false) {
        if (first && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3); // a UTF-8 mark
        line = trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[') {
            const size_t end = line.find(']');
            section = trim(line.substr(1, end == std::string::npos ? std::string::npos : end - 1));
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        auto [it, added] = seen.try_emplace({lower(section), lower(name)}, TRepeated{section, name, value});
        // For port=1, Port=2, port=3 this records 1, then 2, both under the first spelling; 3
        // stays in the map as the value in force.
        if (!added) {
            FRepeated.push_back(it->second);
            it->second.earlierValue = value;
        }
    }
}

TIniFile::~TIniFile() = default;

std::string TIniFile::ReadString(const std::string& section, const std::string& name,
                                 const std::string& def) const {
    // The null default tells a missing key from an empty one: "key=" yields "", not def.
    const char* v = FImpl->ini.GetValue(section.c_str(), name.c_str(), nullptr);
    return v ? std::string(v) : def;
}

long long TIniFile::ReadInteger(const std::string& section, const std::string& name, long long def) const {
    std::string s = ReadString(section, name, "");
    if (s.empty()) return def;
    char* end = nullptr;
    errno = 0;
    // The whole text must be a decimal number: "12x" or a value beyond long long gives def, while
    // "010" is 10.
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno != 0 || end == s.c_str() || *end != '\0') return def;
    return v;
}

bool TIniFile::ReadBool(const std::string& section, const std::string& name, bool def) const {
    return ReadInteger(section, name, def ? 1 : 0) != 0;
}

bool TIniFile::HasSection(const std::string& section) const {
    return FImpl->ini.GetSection(section.c_str()) != nullptr;
}

void TIniFile::WriteString(const std::string& section, const std::string& name, const std::string& value) {
    FImpl->ini.SetValue(section.c_str(), name.c_str(), value.c_str());
}

void TIniFile::WriteInteger(const std::string& section, const std::string& name, long long value) {
    WriteString(section, name, std::to_string(value));
}

void TIniFile::WriteBool(const std::string& section, const std::string& name, bool value) {
    WriteString(section, name, value ? "1" : "0");
}

void TIniFile::Save() const {
    std::string data;
    // Formatted in memory first, so a failure here leaves the file on disk untouched.
    if (FImpl->ini.Save(data) < 0) throw std::runtime_error("cannot format ini file " + FPath);
    WriteFileAtomic(FPath, data);
}

std::string IniPathFor(const std::string& exeDir, const std::string& baseName) {
    std::string dir = exeDir;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir + baseName + ".ini";
}

} // namespace kastrel
