// libFuzzer target: the bytes a peer sends on one transfer connection, fed through the
// server's packet handling until it closes the connection. Paths land in a scratch
// storage root that is emptied after every input.
#include "server/http/uStorageRoots.h"
#include "transfer/recv/uClient.h"
#include "transfer/recv/uPacketHandler.h"

#include "common/uPlatform.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace kastrel;
using namespace kastrel::server;
namespace fs = std::filesystem;

namespace {

struct TFuzzWorld {
    fs::path dir = fs::temp_directory_path() / ("kastrel-fuzz-" + std::to_string(::getpid()));
    TStorageRoots storage{(dir / "Storage").string()};
    TRecvOptions utf8, gbk;
    TThrottle throttle;
    TStopSignal stop;
    TPacketHandler utf8Handler{utf8, throttle, stop};
    TPacketHandler gbkHandler{gbk, throttle, stop};

    TFuzzWorld() {
        TPathMapper map = [this](const std::string& path) {
            TStoragePath p = storage.Map(path);
            return TPathMapping{p.ok, p.native, p.reason};
        };
        utf8.mapPath = map;
        gbk.mapPath = map;
        gbk.codePage = 936;
        ::setenv("KASTREL_MACHINE_DIR", (dir / "machine").c_str(), 1);
    }
    ~TFuzzWorld() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void Clean() {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(storage.Root(), ec)) fs::remove_all(e.path(), ec);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static TFuzzWorld world;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    // The peer end: everything at once, then end of stream; replies are read and dropped so
    // that no send of the server can block.
    std::thread peer([fd = sv[0], data, size] {
        std::size_t off = 0;
        while (off < size) {
            ssize_t n = ::send(fd, data + off, size - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        char buf[4096];
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
    });
    {
        TClient client(sv[1], "fuzz", TickMs());
        TPacketHandler& handler = size % 2 ? world.gbkHandler : world.utf8Handler;
        // An incomplete packet gives the connection back: wait for the rest as the watcher would.
        for (;;) {
            TPacketHandler::TStep step = handler.HandleOne(client);
            if (step == TPacketHandler::TStep::Failed) break;
            if (step == TPacketHandler::TStep::Later) {
                pollfd p{sv[1], POLLIN, 0};
                ::poll(&p, 1, 1000);
            }
        }
        ::shutdown(sv[1], SHUT_RDWR);
    }
    peer.join();
    ::close(sv[0]);
    ::close(sv[1]);
    world.Clean();
    return 0;
}
