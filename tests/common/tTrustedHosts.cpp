#include "common/uTrustedHosts.h"

#include <gtest/gtest.h>
#include <map>

using namespace kastrel;

namespace {
std::vector<std::string> FakeDns(const std::string& name) {
    static const std::map<std::string, std::vector<std::string>> table = {
        {"cms.school.edu", {"10.1.0.5"}},
        {"store.school.edu", {"10.1.0.9", "10.1.0.10"}},
        {"evil.example", {"203.0.113.66"}},
        {"mixed.example", {"10.1.0.5", "203.0.113.66"}},
    };
    auto it = table.find(name);
    return it == table.end() ? std::vector<std::string>{} : it->second;
}
} // namespace

TEST(TrustedHosts, ListedNamesAddressesRangesAndWhatNamesResolveTo) {
    std::string list = "cms.school.edu, 192.168.5.0/24; [fd00::7]";
    std::string web = "10.9.9.9";
    TTrustedHosts t([&] { return list; }, [&] { return web; }, FakeDns);
    struct {
        const char* host;
        bool trusted;
    } cases[] = {
        {"cms.school.edu", true},
        {"CMS.School.EDU.", true}, // listed as written, any letter case
        {"10.1.0.5", true},        // what a listed name resolves to
        {"192.168.5.77", true},
        {"[fd00::7]", true},
        {"fd00::7", true},
        {"192.168.6.1", false},
        {"evil.example", false},
        {"mixed.example", false},    // one address outside
        {"store.school.edu", false}, // not listed, resolves outside
        {"10.9.9.9", false},         // WebIP counts only while the list is empty
        {"", false},
        {"a b", false},
        {"host/x", false},
        {"nowhere.invalid", false},
    };
    for (const auto& c : cases) EXPECT_EQ(t.Trusts(c.host), c.trusted) << c.host << ": " << t.Refusal(c.host);
    EXPECT_EQ(t.Refusal("evil.example"),
              "evil.example resolves to 203.0.113.66, which is not in TrustedHosts");
    EXPECT_EQ(t.Refusal("192.168.6.1"), "192.168.6.1 is not in TrustedHosts");

    // The default is the configured WebIP alone, read at each check.
    list = "";
    EXPECT_TRUE(t.Trusts("10.9.9.9"));
    EXPECT_FALSE(t.Trusts("cms.school.edu"));
    web = "cms.school.edu";
    EXPECT_TRUE(t.Trusts("cms.school.edu"));
    EXPECT_FALSE(t.Trusts("10.9.9.9"));
    // This PC's own addresses only where the caller counts them.
    EXPECT_FALSE(t.Trusts("10.2.2.2"));
    EXPECT_TRUE(t.Refusal("10.2.2.2", {"10.2.2.2"}).empty());
}

TEST(TrustedHosts, HostOfUrl) {
    struct {
        const char* url;
        const char* host;
    } cases[] = {
        {"http://10.1.0.5/UploadResource/Geturl.htm", "10.1.0.5"},
        {"https://cms.school.edu:8443/a?b=c", "cms.school.edu"},
        {"HTTP://Cms.School.Edu", "Cms.School.Edu"},
        {"http://user:pw@evil.example:80/", "evil.example"},
        {"http://[fd00::7]:8080/x", "fd00::7"},
        {"http://10.1.0.5?x", "10.1.0.5"},
        {"null", ""},
        {"ftp://10.1.0.5/", ""},
        {"javascript:alert(1)", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(TTrustedHosts::HostOfUrl(c.url), c.host) << c.url;
}
