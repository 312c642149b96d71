/*
 * Stores each record as a small XML file that can be found from the package folder alone. PathFor
 * turns the folder path into a file name, Save writes there, Load reads it back and Remove deletes
 * it. No record is cached in memory, so a Load sees what is on disk.
 */
#include "server/packaging/uPackageRecord.h"

#include "common/uFileUtil.h"

#include <cstdio>
#include <filesystem>
#include <pugixml.hpp>
#include <sstream>
#include <stdexcept>
#include <xxhash.h>

namespace fs = std::filesystem;

namespace kastrel::server {

// The hash runs over the path's bytes, so callers must pass the folder in the same spelling each
// time. 16 hex digits and ".xml" take 20 characters, within name's 32.
std::string TPackageRecords::PathFor(const std::string& packageFolder) const {
    // One package per folder ("Video1.mp4" is its one video): the folder names the record.
    const XXH64_hash_t h = XXH3_64bits(packageFolder.data(), packageFolder.size());
    char name[32];
    std::snprintf(name, sizeof name, "%016llx.xml", static_cast<unsigned long long>(h));
    return (fs::path(FFolder) / name).string();
}

std::optional<TPackageRecord> TPackageRecords::Load(const std::string& packageFolder) const {
    pugi::xml_document doc;
    // A missing file and a malformed one look the same to the caller: no package in the making.
    if (!doc.load_file(PathFor(packageFolder).c_str())) return std::nullopt;
    pugi::xml_node p = doc.child("Package");
    // A record of another folder with the same name's hash is not this package's.
    if (!p || packageFolder != p.attribute("Folder").value()) return std::nullopt;
    TPackageRecord r;
    r.video = p.attribute("Video").value();
    r.step = p.attribute("Step").value();
    r.renamed = p.attribute("Renamed").as_bool();
    for (pugi::xml_node f : p.children("File")) r.files.emplace_back(f.attribute("Path").value());
    return r;
}

void TPackageRecords::Save(const std::string& packageFolder, const TPackageRecord& record) const {
    pugi::xml_document doc;
    pugi::xml_node p = doc.append_child("Package");
    p.append_attribute("Folder").set_value(packageFolder.c_str());
    p.append_attribute("Video").set_value(record.video.c_str());
    p.append_attribute("Step").set_value(record.step.c_str());
    p.append_attribute("Renamed").set_value(record.renamed ? "1" : "0");
    for (const auto& f : record.files) p.append_child("File").append_attribute("Path").set_value(f.c_str());
    std::ostringstream out;
    doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
    std::error_code ec;
    // An error here is dropped because the write below then fails and gives the reason.
    fs::create_directories(FFolder, ec);
    try {
        WriteFileAtomic(PathFor(packageFolder), out.str());
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot write the package record " + PathFor(packageFolder) + ": " +
                                 e.what());
    }
}

void TPackageRecords::Remove(const std::string& packageFolder) const {
    std::error_code ec;
    // A record already gone or not deletable is passed over in silence.
    fs::remove(PathFor(packageFolder), ec);
}

} // namespace kastrel::server
