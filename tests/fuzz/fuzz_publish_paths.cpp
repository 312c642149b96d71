// libFuzzer target: the publisher's path resolution and the Range header of a file answer.
// The input is "<URL path>\n<Range header>", against a scratch storage root holding one
// published folder, a file, a link inside it and one leading to another storage folder.
#include "common/uFileAnswer.h"
#include "common/uHttpServer.h"
#include "server/http/uStorageRoots.h"
#include "server/publish/uPublisher.h"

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
    fs::path dir = fs::temp_directory_path() / ("kastrel-fuzz-publish-" + std::to_string(::getpid()));
    std::unique_ptr<TStorageRoots> storage;
    std::unique_ptr<TPublisherMap> map;
    TWorld() {
        ::setenv("KASTREL_MACHINE_DIR", (dir / "machine").c_str(), 1);
        fs::create_directories(dir / "Storage/D/Store/CW1/images");
        fs::create_directories(dir / "Storage/D/Other");
        std::ofstream(dir / "Storage/D/Store/CW1/a.txt") << "0123456789";
        std::ofstream(dir / "Storage/D/Other/b.txt") << "other";
        std::error_code ec;
        fs::create_symlink(dir / "Storage/D/Store/CW1/a.txt", dir / "Storage/D/Store/CW1/images/alias.txt",
                           ec);
        fs::create_symlink(dir / "Storage/D/Other", dir / "Storage/D/Store/CW1/other", ec);
        storage = std::make_unique<TStorageRoots>((dir / "Storage").string());
        map = std::make_unique<TPublisherMap>(storage.get(),
                                              std::vector<TPublishedFolder>{{"Courseware", "D:\\Store"}});
    }
    ~TWorld() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static TWorld world;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t nl = input.find('\n');
    THttpRequest request;
    request.method = "GET";
    request.path = input.substr(0, nl);
    if (nl != std::string::npos) request.headers.emplace_back("Range", input.substr(nl + 1));
    TPublishedFile f = world.map->Resolve(request.path);
    if (f.ok) {
        // Whatever resolves lies in the published folder.
        const fs::path base = fs::canonical(world.dir / "Storage/D/Store");
        if (f.native.compare(0, base.string().size() + 1, base.string() + "/") != 0) __builtin_trap();
        THttpResponse response;
        if (ServeFile(request, f.native, "text/plain", response) && response.HasFile() &&
            response.FileOffset() + response.FileLength() > 10)
            __builtin_trap(); // a range beyond the file
    }
    return 0;
}
