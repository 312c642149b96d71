#pragma once
// Windows tests: an environment variable set for one test, and a machine dir of the test's
// own (which gives it its own instance names and key store root).
#include <cstdlib>
#include <filesystem>
#include <string>
#include <windows.h>

namespace kastrel::testing {

class TEnvVar {
public:
    TEnvVar(const wchar_t* name, const std::wstring& value) : FName(name) {
        const wchar_t* old = ::_wgetenv(name);
        if (old) FOld = old;
        FHad = old != nullptr;
        ::_wputenv_s(name, value.c_str());
    }
    ~TEnvVar() { ::_wputenv_s(FName.c_str(), FHad ? FOld.c_str() : L""); }
    TEnvVar(const TEnvVar&) = delete;
    TEnvVar& operator=(const TEnvVar&) = delete;

private:
    std::wstring FName, FOld;
    bool FHad = false;
};

// "<temp>\kastrel-<tag>-<pid>", fresh, set as KASTREL_MACHINE_DIR while the object lives.
class TOwnMachineDir {
public:
    explicit TOwnMachineDir(const std::string& tag)
        : FDir(std::filesystem::temp_directory_path() /
               ("kastrel-" + tag + "-" + std::to_string(::GetCurrentProcessId()))),
          FEnv(L"KASTREL_MACHINE_DIR", FDir.wstring()) {
        std::filesystem::remove_all(FDir);
        std::filesystem::create_directories(FDir);
    }
    ~TOwnMachineDir() {
        std::error_code ec;
        std::filesystem::remove_all(FDir, ec);
    }
    const std::filesystem::path& Dir() const { return FDir; }

private:
    std::filesystem::path FDir;
    TEnvVar FEnv;
};

} // namespace kastrel::testing
