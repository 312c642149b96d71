// The connection record's receive buffer.
#include <gtest/gtest.h>

#include "transfer/recv/uClient.h"

#include <string>
#include <sys/socket.h>
#include <unistd.h>

using namespace kastrel::server;

namespace {

struct TPair {
    int fd[2] = {-1, -1};
    TPair() { ::socketpair(AF_UNIX, SOCK_STREAM, 0, fd); }
    ~TPair() {
        ::close(fd[0]);
        ::close(fd[1]);
    }
};

} // namespace

// A quiet connection keeps only what it still needs: the unhandled bytes of a packet, moved
// to the front of a small buffer, or nothing at all.
TEST(RecvClientBuffer, ShrinkKeepsTheUnhandledBytesOnly) {
    TPair pair;
    TClient c(pair.fd[0], "test", 0);
    c.FBuffer.assign(1 << 20, 'x');
    const std::string part = "half a packet";
    std::copy(part.begin(), part.end(), c.FBuffer.begin() + 5000);
    c.FHead = 5000;
    c.FTail = 5000 + part.size();
    c.ShrinkBuffer(4096);
    EXPECT_EQ(c.FBuffer.size(), 4096u);
    EXPECT_EQ(c.FHead, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.Head()), c.Buffered()), part);

    c.FHead = c.FTail; // all handled
    c.ShrinkBuffer(4096);
    EXPECT_TRUE(c.FBuffer.empty());
    EXPECT_EQ(c.Buffered(), 0u);

    // File data still waiting to be written points into the buffer: it stays as it is.
    c.FBuffer.assign(1 << 20, 'y');
    c.FHead = c.FTail = 100;
    c.QueueWrite(c.FBuffer.data() + 10, 50, 0, 0);
    c.ShrinkBuffer(4096);
    EXPECT_EQ(c.FBuffer.size(), 1u << 20);
}
