#include "client/shell/uVersionHandOver.h"

#include <filesystem>
#include <memory>

#include "common/platform/uPath.h"
#include "common/platform/uProcess.h"
#include "common/uConfig.h"
#include "common/uInstallPaths.h"
#include "common/uLog.h"
#include "transfer/send/uOneRegistry.h"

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
    return kastrel::IsSafeProgramFile(path, why);
}

bool SpawnProgram(const std::string& program, const std::vector<std::string>& args) {
    return StartProgram(program, args);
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
        // The record may name this very file (an older build put where the newer one was):
        // handing over to it would start this program again and again.
        std::error_code ec;
        if (std::filesystem::equivalent(PathOf(newer), PathOf(GetExePath()), ec)) {
            WriteLog("Newer version not started, it is this program: " + newer);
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
