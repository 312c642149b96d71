#include "common/uTrustedHosts.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>

#include "tests/support/uTempDir.h"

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

// With the list empty, the storage hosts the trusted CMS names are trusted as storage hosts,
// remembered across runs with the CMS that named them; a list set by the operator is strict.
TEST(TrustedHosts, DefaultRuleTrustsTheStorageHostsTheCmsNames) {
    const auto dir = kastrel::testing::TempDir("trusted-storage");
    const std::string file = (dir / "TrustedStorageHosts").string();
    std::string list, web = "10.1.0.5";
    auto make = [&] {
        return TTrustedHosts([&] { return list; }, [&] { return web; }, FakeDns,
                             std::make_shared<TStorageHostMemory>(file));
    };
    TTrustedHosts t = make();
    EXPECT_TRUE(t.DefaultRule());
    EXPECT_EQ(t.StorageRefusal("10.1.0.9"),
              "10.1.0.9 is not in TrustedHosts (empty: the WebIP 10.1.0.5 and the storage hosts it names)");
    std::string how;
    EXPECT_EQ(t.AdmitStorageHost("10.1.0.9", "10.1.0.5", &how), "");
    EXPECT_EQ(how, "named by the trusted CMS 10.1.0.5 (TrustedHosts empty)");
    EXPECT_EQ(t.AdmitStorageHost("10.1.0.5", "10.1.0.5", &how), "");
    EXPECT_EQ(how, "the WebIP");
    // A CMS outside the rule names nothing; neither does a text that is no host.
    EXPECT_NE(t.AdmitStorageHost("10.6.6.6", "10.1.0.7"), "");
    EXPECT_NE(t.AdmitStorageHost("a b", "10.1.0.5"), "");
    EXPECT_NE(t.StorageRefusal("10.6.6.6"), "");
    // A storage host is trusted for storage only, never as a CMS.
    EXPECT_EQ(t.StorageRefusal("10.1.0.9"), "");
    EXPECT_NE(t.Refusal("10.1.0.9"), "");

    TTrustedHosts later = make(); // the next run
    EXPECT_EQ(later.StorageRefusal("10.1.0.9"), "");
    EXPECT_EQ(later.StorageRefusal("[10.1.0.9]"), "");
    EXPECT_NE(later.StorageRefusal("10.6.6.6"), "");
    // Only while the CMS that named it is the trusted one.
    web = "10.1.0.77";
    EXPECT_NE(later.StorageRefusal("10.1.0.9"), "");
    web = "10.1.0.5";
    // A list is strict: nothing is admitted or remembered outside it.
    list = "10.1.0.5";
    EXPECT_FALSE(later.DefaultRule());
    EXPECT_EQ(later.StorageRefusal("10.1.0.9"), "10.1.0.9 is not in TrustedHosts");
    EXPECT_EQ(later.AdmitStorageHost("10.1.0.10", "10.1.0.5"), "10.1.0.10 is not in TrustedHosts");
    list = "";
    EXPECT_NE(later.StorageRefusal("10.1.0.10"), "");
    std::filesystem::remove_all(dir);
}
