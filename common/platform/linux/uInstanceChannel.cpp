/*
 * Lets a second start of the program hand its command to the instance already running, over a Unix
 * socket in the machine folder. The server thread polls the socket and a wake-up pipe, takes one
 * caller at a time, reads a zero-terminated command and has it run through runOnMain. It answers
 * with one byte, for which the sender waits. Stop ends the thread through the pipe before it
 * closes anything.
 */
#include "common/platform/uInstanceChannel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/uLog.h"
#include "common/uPlatform.h"

namespace kastrel {

namespace {

constexpr size_t MAX_FORWARDED = 64 * 1024;
constexpr int IO_TIMEOUT_MS = 5000;

bool MakeAddress(const std::string& path, sockaddr_un& addr) {
    addr = {};
    addr.sun_family = AF_UNIX;
    // The name must fit with its terminating zero: in Linux's 108-byte field, 107 characters at
    // most.
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

void SetTimeouts(int fd, int ms) {
    // Splits the time into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool SendAllBytes(int fd, const char* p, size_t n) {
    while (n > 0) {
        // send may take only part of the bytes, so the loop moves on by what was accepted.
        ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

} // namespace

std::string InstanceSocketPath() {
    return MachineDir() + "/Kastrel Dispatra.sock";
}

TInstanceLock::TInstanceLock() : FLock(std::make_unique<TNamedLock>(INSTANCE_LOCK_NAME)) {
    // The lock is tried once, without waiting, and held as long as this object lives.
    FFirst = FLock->TryAcquire();
}

TInstanceLock::~TInstanceLock() = default;

struct TInstanceServer::TImpl {
    std::function<void(const std::string&)> onCommand;
    TRunOnMain runOnMain;
    std::string path;
    int socket = -1;
    // Stop writes to wake[1]; Run polls wake[0].
    int wake[2] = {-1, -1};
    std::thread thread;

    void Run();
    void Serve(int client);
};

TInstanceServer::TInstanceServer(std::function<void(const std::string&)> onCommand, TRunOnMain runOnMain)
    : FImpl(std::make_unique<TImpl>()) {
    FImpl->onCommand = std::move(onCommand);
    FImpl->runOnMain = std::move(runOnMain);
    FImpl->path = InstanceSocketPath();
}

TInstanceServer::~TInstanceServer() {
    Stop();
}

// Takes over the socket's path, so it belongs in the instance that holds the lock: a second server
// would cut the first one off from new callers.
void TInstanceServer::Start() {
    TImpl& d = *FImpl;
    sockaddr_un addr;
    if (!MakeAddress(d.path, addr))
        throw std::system_error(ENAMETOOLONG, std::generic_category(),
                                "instance socket path too long: " + d.path);
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        throw std::system_error(errno, std::generic_category(), "cannot create instance socket " + d.path);
    try {
        // This check has to come before the unlink. The unlink in turn clears the way for bind,
        // which fails on a name left over from an earlier run.
        RefuseForeignFile(d.path, "instance socket");
    } catch (...) {
        ::close(s);
        throw;
    }
    ::unlink(d.path.c_str());
    // Only this account may connect; the peer check below refuses any other that gets through.
    mode_t old = ::umask(0077);
    int rc = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (rc != 0 || ::listen(s, 8) != 0 || ::pipe2(d.wake, O_CLOEXEC) != 0) {
        // Saved first, because close may change errno.
        int e = errno;
        ::close(s);
        throw std::system_error(e, std::generic_category(), "cannot listen on instance socket " + d.path);
    }
    // Stored only after everything succeeded, so after a failed start Stop finds no socket and
    // does not remove the path.
    d.socket = s;
    d.thread = std::thread([&d] { d.Run(); });
}

void TInstanceServer::Stop() {
    TImpl& d = *FImpl;
    // The thread must have ended before the descriptors are closed, since it still polls them.
    // Everything is reset to -1 afterwards, so the destructor may call Stop a second time.
    if (d.thread.joinable()) {
        char b = 0;
        [[maybe_unused]] ssize_t n = ::write(d.wake[1], &b, 1);
        d.thread.join();
    }
    if (d.socket >= 0) {
        ::close(d.socket);
        ::unlink(d.path.c_str());
    }
    d.socket = -1;
    for (int* fd : {&d.wake[0], &d.wake[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

void TInstanceServer::TImpl::Run() {
    for (;;) {
        pollfd fds[2] = {{socket, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at before the socket, so a stop goes ahead of callers still waiting.
        if (fds[1].revents) return;
        int c = ::accept4(socket, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        Serve(c);
        ::close(c);
    }
}

void TInstanceServer::TImpl::Serve(int c) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies the peer's user id, not the sender; only this account and root are
    // served.
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        (cred.uid != ::getuid() && cred.uid != 0)) {
        WriteLog("Forwarded command refused: sender of another account (uid " + std::to_string(cred.uid) +
                 ")");
        return;
    }
    // Callers are served one after another, so a silent one must not hold the thread for good: a
    // receive that waits 5 s fails and the command is dropped.
    SetTimeouts(c, IO_TIMEOUT_MS);
    std::string command;
    char buf[4096];
    bool terminated = false;
    while (!terminated && command.size() <= MAX_FORWARDED) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const char* zero = static_cast<const char*>(std::memchr(buf, 0, static_cast<size_t>(n)));
        // Only bytes before the zero are kept: "ab" followed by "c", a zero and "d" gives "abc".
        // Without a zero, reading stops once more than 65536 bytes are held.
        command.append(buf, zero ? static_cast<size_t>(zero - buf) : static_cast<size_t>(n));
        terminated = zero != nullptr;
    }
    if (!terminated) {
        WriteLog("Forwarded command dropped: incomplete or longer than " + std::to_string(MAX_FORWARDED) +
                 " bytes");
        return;
    }
    // The command is captured by reference, so runOnMain must be finished with the call when it
    // returns. When it returns false no byte is sent, and the sender sees the connection close.
    if (runOnMain([this, &command] { onCommand(command); })) SendAllBytes(c, "0", 1);
}

bool ForwardToRunningInstance(const std::string& argument, int tries, int pauseMs) {
    sockaddr_un addr;
    const std::string path = InstanceSocketPath();
    if (!MakeAddress(path, addr)) return false;
    try {
        // A command handed to another account's program would run with its rights.
        RefuseForeignFile(path, "instance socket");
    } catch (const std::exception& e) {
        WriteLog(std::string("Repeat Startup refused: ") + e.what());
        return false;
    }
    int s = -1;
    // Each try uses a new socket, and a pause follows every failed one, the last included: 3 tries
    // with 100 ms take at least 300 ms before false is returned.
    for (int i = 0; i < tries; ++i) {
        s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
        if (s >= 0) ::close(s);
        s = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    if (s < 0) return false;
    WriteLog("Repeat Startup Begin====>>" + argument);
    // Like the message it stands for, the call returns once the running instance has
    // handled the command; a busy instance may take its time, so no read time-out here.
    bool ok = SendAllBytes(s, argument.c_str(), argument.size() + 1);
    // The size + 1 above sends the string's terminating zero, by which the server knows the
    // command is complete.
    char answer = 0;
    while (ok) {
        ssize_t n = ::recv(s, &answer, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        // One byte, whatever its value, means the command was handled; a connection closed without
        // one gives 0 and so false.
        ok = n == 1;
        break;
    }
    WriteLog("Repeat Startup End====<<" + argument);
    ::close(s);
    return ok;
}

} // namespace kastrel
