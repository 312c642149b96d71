#include "client/shell/uVersionHandOver.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "common/uConfig.h"
#include "common/uLog.h"
#include "transfer/send/uOneRegistry.h"

extern char** environ;

namespace kastrel::client {

namespace {

class TMachineVersionStore : public IVersionStore {
public:
    bool RegisterVersion(int version) override { return TOneRegistry::RegisterVersion(version); }
    std::string GetNewerExePath(int version) override { return TOneRegistry::GetNewerExePath(version); }
};

} // namespace

std::shared_ptr<IVersionStore> MachineVersionStore() {
    return std::make_shared<TMachineVersionStore>();
}

bool IsSafeProgramFile(const std::string& path, std::string& why) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        why = "does not exist";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
        return false;
    }
    if (st.st_uid != ::getuid() && st.st_uid != 0) {
        why = "owned by another account";
        return false;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        why = "writable by other accounts";
        return false;
    }
    if (::access(path.c_str(), X_OK) != 0) {
        why = "not executable";
        return false;
    }
    return true;
}

bool SpawnProgram(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    return posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0;
}

bool HandOverToNewerVersion(IVersionStore& store, int version, const std::string& argument,
                            const TSpawn& spawn) {
    try {
        if (store.RegisterVersion(version)) return false;
        std::string newer = store.GetNewerExePath(version);
        if (newer.empty()) return false;
        std::string why;
        if (!IsSafeProgramFile(newer, why)) {
            // A registered program that is gone is skipped quietly; one that anybody could
            // have replaced is skipped with a line saying why.
            if (why != "does not exist") WriteLog("Newer version not started, " + why + ": " + newer);
            return false;
        }
        return spawn(newer, {argument});
    } catch (const std::exception& e) {
        WriteLog(std::string("Version check failed: ") + e.what());
        return false;
    }
}

int VersionNumber() {
    try {
        return std::stoi(GetVersionNumber());
    } catch (const std::exception&) {
        return 0;
    }
}

} // namespace kastrel::client
