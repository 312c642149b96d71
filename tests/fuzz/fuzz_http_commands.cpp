// libFuzzer target: one HTTP request through the command service's answer function, headless:
// the input is a request target ("/Document?name=value&..."), decoded as the server does,
// against the course commands on a scratch storage root (emptied after every input).
#include "server/commands/uCourseCommands.h"
#include "server/commands/uDiskSizeCommand.h"
#include "server/commands/uFileDigestCommand.h"
#include "server/commands/uRecordInfoCommand.h"
#include "server/http/uHttpService.h"
#include "server/http/uStorageRoots.h"
#include "tests/fuzz/uFuzzRequest.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

using namespace kastrel;
using namespace kastrel::server;
namespace fs = std::filesystem;

namespace {

struct TWorld {
    fs::path dir = fs::temp_directory_path() / ("kastrel-fuzz-http-" + std::to_string(::getpid()));
    std::unique_ptr<TStorageRoots> storage;
    std::unique_ptr<THttpCommandService> service;
    TWorld() {
        ::setenv("KASTREL_MACHINE_DIR", (dir / "machine").c_str(), 1);
        storage = std::make_unique<TStorageRoots>((dir / "Storage").string());
        service =
            std::make_unique<THttpCommandService>(TAllowList("127.0.0.1"), TAllowList(""), storage.get());
        AddCourseCommands(*service, storage.get());
        AddRecordInfoCommand(*service, storage.get());
        AddDiskSizeCommand(*service, storage.get());
        AddFileDigestCommand(*service, storage.get());
    }
    ~TWorld() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void Reset() {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(storage->Root(), ec)) fs::remove_all(e.path(), ec);
        fs::create_directories(dir / "Storage/D/Store/CW1/sub", ec);
        std::ofstream(dir / "Storage/D/Store/CW1/a.txt") << "a";
        std::ofstream(dir / "Storage/D/Store/CW1/sub/b.txt") << "b";
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static TWorld world;
    world.Reset();
    const std::string target(reinterpret_cast<const char*>(data), size);
    THttpRequestInfo request;
    request.remoteIP = "127.0.0.1";
    fuzz::TTarget t = fuzz::SplitTarget(target);
    request.document = t.document;
    request.params = t.params;
    THttpAnswer a = world.service->Answer(request);
    // Nothing outside the root is ever named as the file to send.
    if (!a.filePath.empty() &&
        a.filePath.compare(0, world.storage->Root().size() + 1, world.storage->Root() + "/") != 0)
        __builtin_trap();
    return 0;
}
