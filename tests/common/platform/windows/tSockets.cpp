// The socket facility's Windows side on loopback: a shut-down connection is seen as closed by
// its peer (how the HTTP server frees a slot whose peer left), and not before.
#include "common/platform/uNet.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

using namespace kastrel;

TEST(WindowsSockets, AShutDownConnectionIsSeenClosedByItsPeerAndNotBefore) {
    StartSockets();
    TSocket listener = OpenSocket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(listener, NO_SOCKET);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    int len = sizeof addr;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    TSocket client = OpenSocket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    TSocket served = ::accept(listener, nullptr, nullptr);
    ASSERT_NE(served, NO_SOCKET);
    ASSERT_EQ(SetNonBlocking(served), 0);

    EXPECT_FALSE(PeerHasClosed(served)); // nothing sent, nothing closed: the peek would wait
    ASSERT_EQ(SocketSend(client, "x", 1), 1);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    char b;
    while (::recv(served, &b, 1, MSG_PEEK) != 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    EXPECT_FALSE(PeerHasClosed(served)); // a byte waiting is no end
    ASSERT_EQ(SocketRecv(served, &b, 1), 1);

    ASSERT_EQ(ShutdownSocket(client), 0);
    bool closed = false;
    until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!(closed = PeerHasClosed(served)) && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    EXPECT_TRUE(closed);
    CloseSocket(served);
    CloseSocket(client);
    CloseSocket(listener);
}
