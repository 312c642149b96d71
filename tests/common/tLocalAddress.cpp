// This PC's address: the adapter pick, the route source and the configured address, and
// GetLocalIP on a host whose name resolves to a loopback address.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <fstream>
#include <netdb.h>
#include <unistd.h>

#include "common/uConfig.h"
#include "common/uLocalAddress.h"
#include "tests/support/uTempDir.h"

using namespace kastrel;

TEST(LocalAddress, FirstAdapterIsTheFirstUpNonLoopbackOne) {
    const TAdapterAddress lo{"lo", "127.0.0.1", true, true};
    const TAdapterAddress down{"eth0", "10.0.0.9", false, false};
    const TAdapterAddress lan{"eth1", "192.168.1.7", true, false};
    const TAdapterAddress wifi{"wlan0", "10.1.1.1", true, false};
    const TAdapterAddress stray{"dummy0", "127.0.1.1", true, false}; // a loopback address on another adapter
    struct {
        std::vector<TAdapterAddress> table;
        const char* want;
    } cases[] = {
        {{lo, down, lan, wifi}, "192.168.1.7"},
        {{lo, stray, wifi}, "10.1.1.1"},
        {{lo, down}, "127.0.0.1"}, // loopback only when there is no other
        {{TAdapterAddress{"lo", "127.0.0.1", false, true}}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(FirstAdapterIP(c.table), c.want);
}

TEST(LocalAddress, TowardsTheStorageHostIsTheRouteSourceUnlessConfigured) {
    std::vector<std::string> asked;
    auto table = [] {
        return std::vector<TAdapterAddress>{{"lo", "127.0.0.1", true, true},
                                            {"eth0", "192.168.1.7", true, false}};
    };
    auto route = [&](const std::string& host) {
        asked.push_back(host);
        return host == "10.9.9.9" ? std::string() : std::string("10.0.0.8");
    };
    TLocalAddress a("", table, route);
    EXPECT_EQ(a.Default(), "192.168.1.7");
    EXPECT_EQ(a.Towards("10.0.0.5"), "10.0.0.8");
    EXPECT_EQ(a.Towards("10.9.9.9"), "192.168.1.7"); // no route: the adapter pick
    // The storage server on this PC: the copy is filed under this PC's adapter address.
    for (const char* self : {"127.0.0.1", "127.0.1.1", "LocalHost", ""})
        EXPECT_EQ(a.Towards(self), "192.168.1.7");
    EXPECT_EQ(asked, (std::vector<std::string>{"10.0.0.5", "10.9.9.9"}));

    TLocalAddress pinned("127.0.0.5", table, route);
    EXPECT_EQ(pinned.Default(), "127.0.0.5");
    EXPECT_EQ(pinned.Towards("10.0.0.5"), "127.0.0.5");
    EXPECT_EQ(asked.size(), 2u);
}

TEST(LocalAddress, RouteSourceOfARealRoute) {
    EXPECT_EQ(RouteSourceIP("127.0.0.2"), "127.0.0.1");
    EXPECT_EQ(RouteSourceIP("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(RouteSourceIP("not-an-address"), "");
    EXPECT_EQ(RouteSourceIP(""), "");
}

// Run by the next test inside a namespace of its own where this PC's name resolves to
// 127.0.1.1, as on a stock Debian install.
TEST(LocalAddress, InnerHostNameOnALoopbackAddress) {
    if (!std::getenv("KASTREL_HOSTS_INNER")) GTEST_SKIP() << "run by HostNameOnALoopbackAddressIsNotTaken";
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    hostent* h = ::gethostbyname(name);
    ASSERT_TRUE(h && h->h_addrtype == AF_INET);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, h->h_addr_list[0], text, sizeof text);
    ASSERT_STREQ(text, "127.0.1.1"); // the set-up holds
    EXPECT_NE(GetLocalIP(), "127.0.1.1");
    EXPECT_EQ(GetLocalIP(), FirstAdapterIP(ReadAdapterTable()));
}

TEST(LocalAddress, HostNameOnALoopbackAddressIsNotTaken) {
    if (std::system("unshare -rmu true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no user namespaces here";
    const auto dir = kastrel::testing::TempDir("local-address");
    const std::string hosts = (dir / "hosts").string();
    std::ofstream(hosts) << "127.0.0.1 localhost\n127.0.1.1 kastrel-pc\n";
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string command =
        "KASTREL_HOSTS_INNER=1 unshare -rmu sh -c 'mount --bind \"$0\" /etc/hosts && "
        "hostname kastrel-pc && exec \"$1\" --gtest_filter=LocalAddress.InnerHostNameOnALoopbackAddress' '" +
        hosts + "' '" + self + "' >" + (dir / "out").string() + " 2>&1";
    const int rc = std::system(command.c_str());
    std::ifstream in(dir / "out");
    const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    std::filesystem::remove_all(dir);
}
