#pragma once
// A fresh folder under the system temporary folder, named after the test and the process.
#include <filesystem>
#include <string>
#include <unistd.h>

namespace kastrel::testing {

inline std::filesystem::path TempDir(const std::string& tag) {
    std::filesystem::path p =
        std::filesystem::temp_directory_path() / ("kastrel-" + tag + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(p);
    std::filesystem::create_directories(p);
    return p;
}

} // namespace kastrel::testing
