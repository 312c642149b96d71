#pragma once
// What the receiving-engine tests share: a temporary folder with its machine dir and logs,
// an engine on 127.0.0.1 and a free port, and a raw peer that speaks the wire protocol.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/uLog.h"
#include "common/uPlatform.h"
#include "server/http/uStorageRoots.h"
#include "transfer/recv/uRecvEngine.h"
#include "transfer/uProtocol.h"

namespace kastrel::testkit {

namespace fs = std::filesystem;

// Waits for a condition, polling every few milliseconds, at most boundMs.
inline bool WaitFor(const std::function<bool()>& cond, int boundMs = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::string Bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s += static_cast<char>(b);
    return s;
}

// A client end of one transfer connection, with bounded reads.
class TPeer {
public:
    // from: a loopback source address (127.0.0.2 and up) for peers that must look distinct.
    // wait false: the connect is only begun (for a burst of peers); FinishConnect ends it.
    explicit TPeer(int port, const std::string& from = "", bool wait = true) {
        FFd = ::socket(AF_INET, SOCK_STREAM | (wait ? 0 : SOCK_NONBLOCK), 0);
        if (!from.empty()) {
            sockaddr_in src{};
            src.sin_family = AF_INET;
            ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
            if (::bind(FFd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0)
                throw std::system_error(errno, std::generic_category(), "test peer: cannot bind to " + from);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        FConnected = ::connect(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        FBegun = FConnected || (!wait && errno == EINPROGRESS);
        int one = 1;
        ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    // Waits up to boundMs for a begun connect; the socket blocks again afterwards.
    bool FinishConnect(int boundMs = 3000) {
        if (!FConnected && FBegun) {
            pollfd p{FFd, POLLOUT, 0};
            int err = -1;
            socklen_t len = sizeof err;
            FConnected = ::poll(&p, 1, boundMs) > 0 &&
                         ::getsockopt(FFd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
        ::fcntl(FFd, F_SETFL, ::fcntl(FFd, F_GETFL) & ~O_NONBLOCK);
        return FConnected;
    }
    ~TPeer() { Close(); }
    TPeer(const TPeer&) = delete;
    TPeer& operator=(const TPeer&) = delete;

    bool Connected() const { return FConnected; }
    bool Send(const std::string& bytes) { return wire::SendAll(FFd, bytes.data(), bytes.size()) > 0; }
    // Exactly n bytes within boundMs; fewer when the connection closes or the bound passes.
    std::string Recv(std::size_t n, int boundMs = 3000) {
        std::string out;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
        while (out.size() < n) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                    .count());
            if (left <= 0) break;
            pollfd p{FFd, POLLIN, 0};
            if (::poll(&p, 1, left) <= 0) break;
            char buf[65536];
            ssize_t r = ::recv(FFd, buf, std::min(sizeof buf, n - out.size()), 0);
            if (r <= 0) {
                FPeerClosed = true;
                break;
            }
            out.append(buf, static_cast<std::size_t>(r));
        }
        return out;
    }
    // The next n-byte reply, skipping the keep-alives that may come before it.
    std::string Reply(std::size_t n, int boundMs = 3000) {
        for (;;) {
            std::string head = Recv(5, boundMs);
            if (head.size() == 5 && head[0] == 10) continue;
            if (head.size() < 5 || n <= 5) return head;
            return head + Recv(n - 5, boundMs);
        }
    }
    // True when the server closes the connection within boundMs (any bytes before are dropped).
    bool ClosedByServer(int boundMs = 3000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
        for (;;) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                    .count());
            if (left <= 0) return false;
            pollfd p{FFd, POLLIN, 0};
            if (::poll(&p, 1, left) <= 0) return false;
            char buf[4096];
            ssize_t r = ::recv(FFd, buf, sizeof buf, 0);
            if (r <= 0) return true;
        }
    }
    // Nothing arrives within ms.
    bool Silent(int ms) {
        pollfd p{FFd, POLLIN, 0};
        return ::poll(&p, 1, ms) == 0;
    }
    // One whole file the way the client engine sends it: start, blocks, end; then the reply.
    void SendFile(const std::string& wirePath, const std::string& content, std::int64_t offset = 0) {
        Send(wire::EncodeStartWrite(wirePath, offset, true));
        for (std::size_t pos = 0; pos < content.size(); pos += wire::CLIENT_BLOCK) {
            std::size_t n = std::min(wire::CLIENT_BLOCK, content.size() - pos);
            Send(wire::EncodeDataHead(wirePath, n) + content.substr(pos, n));
        }
        Send(wire::EncodeEndWrite());
    }
    void Close() {
        if (FFd >= 0) ::close(FFd);
        FFd = -1;
    }
    int Fd() const { return FFd; }

private:
    int FFd = -1;
    bool FConnected = false;
    bool FBegun = false;
    bool FPeerClosed = false;
};

// Collects every trace line (prefix included) for the test to look at.
class TTraceLog {
public:
    TTraceLog() {
        SetTraceSink([this](const std::string& line) {
            std::lock_guard<std::mutex> lk(FLock);
            FLines.push_back(line);
        });
    }
    ~TTraceLog() { SetTraceSink(nullptr); }
    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> lk(FLock);
        return FLines;
    }
    bool Has(const std::string& line) const {
        for (const auto& l : Lines())
            if (l == line) return true;
        return false;
    }

private:
    mutable std::mutex FLock;
    std::vector<std::string> FLines;
};

// A temporary program folder with its machine dir, Receptra's logs installed, and a storage
// root under it.
class RecvFixture : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("kastrel-recv-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "machine");
        ::setenv("KASTREL_MACHINE_DIR", (dir / "machine").c_str(), 1);
        programLog = std::make_unique<TLog>(dir.string(), "Receptra_");
        filer = std::make_unique<TLogFiler>(dir.string(), (dir / "Receptra.ini").string());
        InstallLogging(programLog.get(), filer.get(), "Receptra:");
        storage = std::make_unique<server::TStorageRoots>((dir / "Storage").string());
    }
    void TearDown() override {
        engine.reset();
        InstallLogging(nullptr, nullptr, "Receptra:");
        filer.reset();
        programLog.reset();
        fs::remove_all(dir);
    }

    static server::TRecvTiming FastTiming() {
        server::TRecvTiming t;
        t.idleKeepAliveMs = 300;
        t.packetKeepAliveMs = 200;
        t.firstStepMs = 20;
        t.laterStepMs = 1;
        t.stallTimeoutMs = 0;
        return t;
    }

    server::TRecvOptions Options(server::TRecvTiming timing) {
        server::TRecvOptions o;
        o.timing = timing;
        o.bindAddress = "127.0.0.1";
        o.mapPath = [s = storage.get()](const std::string& path) {
            server::TStoragePath p = s->Map(path);
            return server::TPathMapping{p.ok, p.native, p.reason};
        };
        return o;
    }

    // Starts an engine on a free port and returns that port.
    int StartEngine(int workers = 4, server::TRecvTiming timing = FastTiming()) {
        return StartEngineWith(Options(timing), workers);
    }
    int StartEngineWith(server::TRecvOptions options, int workers) {
        engine = std::make_unique<server::TRecvEngine>(std::move(options));
        engine->CreateWorkers(workers);
        EXPECT_EQ(engine->Start(0), 0);
        return engine->SocketMgr().BoundPort();
    }

    fs::path Stored(const std::string& rel) const { return dir / "Storage" / rel; }
    std::string ServerLog() const { return ReadAll(filer->TodayFile()); }
    std::string ProgramLogText() const { return ReadAll(programLog->TodayFile()); }
    // Lines of the option-driven log, message part only.
    std::vector<std::string> ServerLogMessages() const {
        std::vector<std::string> out;
        std::string all = ServerLog();
        std::size_t pos = 0;
        while (pos < all.size()) {
            std::size_t e = all.find("\r\n", pos);
            if (e == std::string::npos) break;
            std::string line = all.substr(pos, e - pos);
            // "<exe> ---> hh:nn:ss <message>"
            std::size_t m = line.find(" ---> ");
            if (m != std::string::npos && line.size() >= m + 6 + 9) line = line.substr(m + 6 + 9);
            out.push_back(line);
            pos = e + 2;
        }
        return out;
    }
    bool LogHas(const std::string& message) const {
        for (const auto& l : ServerLogMessages())
            if (l == message) return true;
        return false;
    }
    bool LogContains(const std::string& part) const { return ServerLog().find(part) != std::string::npos; }

    fs::path dir;
    std::unique_ptr<TLog> programLog;
    std::unique_ptr<TLogFiler> filer;
    std::unique_ptr<server::TStorageRoots> storage;
    std::unique_ptr<server::TRecvEngine> engine;
};

} // namespace kastrel::testkit
