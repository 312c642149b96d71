// libFuzzer target: one HTTP request through the command service's answer function, headless:
// the input is a request target ("/Document?name=value&..."), decoded as the server does,
// against the course commands on a scratch storage root (emptied after every input).
#include "server/commands/uCourseCommands.h"
#include "server/commands/uDiskSizeCommand.h"
#include "server/commands/uFileDigestCommand.h"
#include "server/commands/uRecordInfoCommand.h"
#include "server/http/uHttpService.h"
#include "server/http/uStorageRoots.h"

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

int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string Decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
            out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i] == '+' ? ' ' : s[i];
        }
    }
    return out;
}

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
    const std::size_t q = target.find('?');
    request.document = Decode(target.substr(0, q));
    if (q != std::string::npos) {
        const std::string query = target.substr(q + 1);
        std::size_t pos = 0;
        while (pos <= query.size()) {
            std::size_t end = query.find('&', pos);
            if (end == std::string::npos) end = query.size();
            const std::string item = query.substr(pos, end - pos);
            const std::size_t eq = item.find('=');
            if (!item.empty())
                request.params.emplace_back(Decode(item.substr(0, eq)),
                                            eq == std::string::npos ? "" : Decode(item.substr(eq + 1)));
            pos = end + 1;
        }
    }
    THttpAnswer a = world.service->Answer(request);
    // Nothing outside the root is ever named as the file to send.
    if (!a.filePath.empty() &&
        a.filePath.compare(0, world.storage->Root().size() + 1, world.storage->Root() + "/") != 0)
        __builtin_trap();
    return 0;
}
