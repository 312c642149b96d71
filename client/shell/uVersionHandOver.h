#pragma once
// Hand-over to a newer Dispatra that has run on this machine: the store names its program,
// and this start passes its argument on to it and ends.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kastrel::client {

class IVersionStore {
public:
    virtual ~IVersionStore() = default;
    virtual bool RegisterVersion(int version) = 0;
    virtual std::string GetNewerExePath(int version) = 0;
};

// The machine's key store (the registry stand-in).
std::shared_ptr<IVersionStore> MachineVersionStore();

// An existing regular file, executable, owned by this account or root, that neither group
// nor others may write to. `why` says what failed.
bool IsSafeProgramFile(const std::string& path, std::string& why);

// Starts a program with an argument list, not waited for; false when it cannot be started.
using TSpawn = std::function<bool(const std::string& program, const std::vector<std::string>& args)>;
bool SpawnProgram(const std::string& program, const std::vector<std::string>& args);

// True when a newer program was started with the argument and this process must end at once.
bool HandOverToNewerVersion(IVersionStore& store, int version, const std::string& argument,
                            const TSpawn& spawn = SpawnProgram);

// GetVersionNumber as an integer (0 when there is none).
int VersionNumber();

} // namespace kastrel::client
