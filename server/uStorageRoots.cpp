/*
 * Turns a path text sent by a peer into a native path below one fixed root, or into a reason for
 * refusing it. The constructor settles the root once, and Map relies on its normalised form. Map
 * first judges the text alone, component by component, and only then asks the disk where existing
 * symlinks lead. It creates nothing, and a refusal comes back as a value with ok false, not as an
 * exception.
 */
#include "server/uStorageRoots.h"

#include <cctype>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace kastrel::server {

namespace {

TStoragePath Refuse(std::string reason) {
    TStoragePath r;
    r.reason = std::move(reason);
    return r;
}

// Splits on the given separators; the leading separator of an absolute path and one
// trailing separator yield no component.
std::vector<std::string> Split(const std::string& rest, std::string_view seps) {
    std::vector<std::string> parts;
    std::string cur;
    for (char ch : rest) {
        if (seps.find(ch) != std::string_view::npos) {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += ch;
        }
    }
    // The tail is pushed even when empty: "/a//b/" gives "", a, "", b, "". Trimming one empty
    // entry at each end leaves a, "", b, and CheckComponent then refuses the inner one.
    parts.push_back(cur);
    if (!parts.empty() && parts.front().empty()) parts.erase(parts.begin());
    if (!parts.empty() && parts.back().empty()) parts.pop_back();
    return parts;
}

std::string CheckComponent(const std::string& c) {
    if (c.empty()) return "empty path component";
    if (c == "." || c == "..") return "\"" + c + "\" component";
    for (unsigned char ch : c)
        if (ch < 0x20 || ch == 0x7f) return "control character in path component";
    return "";
}

// Compares whole components, not characters, so /data/root2 is not inside /data/root. The root
// itself counts as inside.
bool Inside(const fs::path& path, const fs::path& root) {
    auto r = root.begin(), p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

} // namespace

TStorageRoots::TStorageRoots(std::string root) {
    fs::path p = fs::path(root).lexically_normal();
    if (!p.is_absolute()) throw std::runtime_error("storage root is not an absolute path: " + root);
    std::error_code ec;
    fs::create_directories(p, ec);
    // create_directories returns false for a folder that already exists, so the folder itself is
    // checked instead of that result.
    if (!fs::is_directory(p, ec)) throw std::runtime_error("storage root cannot be created: " + root);
    // A trailing slash would add an empty last component to the root, and Inside would then match
    // nothing below it.
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    FRoot = s;
}

TStoragePath TStorageRoots::Map(const std::string& path) const {
    if (path.empty()) return Refuse("empty path");
    fs::path target = FRoot;
    std::vector<std::string> parts;
    bool windows = path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
    if (windows) {
        if (path.size() > 2 && path[2] != '\\' && path[2] != '/') return Refuse("drive-relative path");
        // Both cases of a drive letter share one folder: "d:\x" and "D:\x" land at <root>/D/x.
        char drive = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
        target /= std::string(1, drive);
        parts = Split(path.substr(2), "\\/");
    } else if (path.front() == '/') {
        parts = Split(path, "/");
    } else if (path.front() == '\\') {
        return Refuse("UNC or rootless Windows path");
    } else {
        return Refuse("relative path");
    }
    for (const auto& c : parts) {
        std::string why = CheckComponent(c);
        if (!why.empty()) return Refuse(why);
    }
    if (windows) {
        for (const auto& c : parts) target /= c;
    } else {
        fs::path p;
        for (const auto& c : parts) p /= c;
        p = "/" / p;
        if (!Inside(p, fs::path(FRoot))) return Refuse("outside the storage root " + FRoot);
        target = p;
    }
    // The deepest part that exists, with every symlink resolved, must still be in the root;
    // what does not exist yet will be created as plain folders below it.
    std::error_code ec;
    fs::path realRoot = fs::canonical(FRoot, ec);
    if (ec) return Refuse("storage root " + FRoot + " is not reachable: " + ec.message());
    fs::path existing = target;
    fs::path missing;
    // symlink_status does not follow links, so a dangling symlink counts as existing and stops the
    // climb; canonical then fails on it and the path is refused.
    while (!fs::exists(fs::symlink_status(existing, ec))) {
        if (!existing.has_relative_path()) break;
        missing = missing.empty() ? existing.filename() : existing.filename() / missing;
        existing = existing.parent_path();
    }
    fs::path real = fs::canonical(existing, ec);
    if (ec) return Refuse("cannot resolve " + existing.string() + ": " + ec.message());
    if (!Inside(real, realRoot)) return Refuse("leads through a symlink out of the storage root " + FRoot);
    TStoragePath ok;
    ok.ok = true;
    ok.native = target.string();
    return ok;
}

} // namespace kastrel::server
