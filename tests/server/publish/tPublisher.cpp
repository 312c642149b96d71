// Receptra's publisher: virtual folder names mapped into the storage roots, read-only.
#include "tests/server/uCommandTestKit.h"

#include "server/publish/uPublisher.h"
#include "tests/support/uNginx.h"
#include "tests/support/uRawHttp.h"

using namespace kastrel;
using namespace kastrel::testkit;

namespace {
class PublisherMap : public RecvFixture {};
} // namespace

TEST(PublishedFolders, ParsesNamesAndPaths) {
    auto f = server::ParsePublishedFolders(" Courseware = D:\\Store ; Media=/srv/m;;");
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].name, "Courseware");
    EXPECT_EQ(f[0].folder, "D:\\Store");
    EXPECT_EQ(f[1].folder, "/srv/m");
    EXPECT_TRUE(server::ParsePublishedFolders("").empty());
    for (const char* bad : {"Courseware", "=D:\\Store", "a/b=D:\\x", "x="})
        EXPECT_THROW(server::ParsePublishedFolders(bad), std::invalid_argument) << bad;
}

TEST_F(PublisherMap, ResolvesOnlyFilesInsidePublishedFolders) {
    fs::create_directories(Stored("D/Store/CW1/images"));
    std::ofstream(Stored("D/Store/CW1/images/b.png")) << "png";
    std::ofstream(Stored("D/secret.txt")) << "not published";
    fs::create_directories(dir / "outside");
    std::ofstream(dir / "outside" / "x") << "x";
    fs::create_symlink(dir / "outside", Stored("D/Store/link"));
    // Links inside the storage root: to another storage folder (not published), and within
    // the published folder itself.
    fs::create_directories(Stored("D/Other"));
    std::ofstream(Stored("D/Other/y.txt")) << "another folder";
    fs::create_symlink(Stored("D/Other"), Stored("D/Store/CW1/other"));
    fs::create_symlink(Stored("D/Other/y.txt"), Stored("D/Store/CW1/y.txt"));
    fs::create_symlink(Stored("D/Store/CW1/images/b.png"), Stored("D/Store/CW1/alias.png"));
    server::TPublisherMap map(storage.get(),
                              {{"Courseware", "D:\\Store"}, {"Posix", Stored("D/Store/CW1").string()}});
    struct {
        std::string url, native;
    } cases[] = {
        {"/Courseware/CW1/images/b.png", Stored("D/Store/CW1/images/b.png").string()},
        {"/courseware/CW1/images/b.png", Stored("D/Store/CW1/images/b.png").string()},
        {"/Posix/images/b.png", Stored("D/Store/CW1/images/b.png").string()},
        {"/Courseware/CW1/images", ""}, // a folder
        {"/Courseware/../secret.txt", ""},
        {"/Courseware/CW1/..\\..\\secret.txt", ""},
        {"/Courseware/CW1\\images\\b.png", ""}, // "\" is a name character in a URL, as nginx has it
        {"/Courseware/link/x", ""},
        {"/Other/CW1/images/b.png", ""},
        {"/Courseware", ""},
        {"/Courseware/", ""},
        {"Courseware/CW1/images/b.png", ""},
        {std::string("/Courseware\0/CW1/images/b.png", 29), ""},
        {std::string("/Courseware/CW1/images/b.png\0.txt", 33), ""},
        {"/Courseware/CW1/images/b.png\r", ""},
        {"/Courseware/CW1/images/b.png/", ""},
        {"/Courseware/CW1/other/y.txt", ""},
        {"/Courseware/CW1/y.txt", ""},
        {"/Courseware/CW1/alias.png", Stored("D/Store/CW1/images/b.png").string()},
    };
    for (const auto& c : cases) {
        auto f = map.Resolve(c.url);
        EXPECT_EQ(f.ok, !c.native.empty()) << c.url << " " << f.reason;
        // The file served is the link's target, resolved.
        EXPECT_EQ(f.native, c.native.empty() ? "" : fs::canonical(c.native).string()) << c.url;
    }
}

namespace {

struct TAnswer {
    std::string status, length, range, body;
};

TAnswer Parse(const std::string& raw) {
    TAnswer a;
    size_t end = raw.find("\r\n\r\n");
    std::string head = raw.substr(0, end);
    a.status = head.substr(0, head.find("\r\n")).substr(9, 3);
    auto header = [&](const std::string& name) {
        size_t p = head.find("\r\n" + name + ": ");
        if (p == std::string::npos) return std::string();
        p += name.size() + 4;
        return head.substr(p, head.find("\r\n", p) - p);
    };
    a.length = header("Content-Length");
    a.range = header("Content-Range");
    a.body = end == std::string::npos ? "" : raw.substr(end + 4);
    return a;
}

std::string Ask(int port, const std::string& method, const std::string& path, const std::string& range,
                const std::string& from = "127.0.0.1") {
    return ExchangeToClose(port,
                           method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                               (range.empty() ? "" : "Range: bytes=" + range + "\r\n") + "\r\n",
                           from);
}

} // namespace

// The same requests to nginx serving the folder and to the publisher give the same answers.
TEST_F(PublisherMap, AnswersLikeNginx) {
    std::string data(3 * 1048576 + 10, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 4096);
    fs::create_directories(Stored("D/Store/CW1/images"));
    std::ofstream(Stored("D/Store/CW1/a.bin"), std::ios::binary) << data;
    std::ofstream(Stored("D/Store/CW1/images/课件.htm")) << "<html>课件</html>";
    kastrel::testing::TNginx nginx(dir / "nginx", Stored("D/Store"), "");
    ASSERT_TRUE(WaitFor([&] { return TPeer(nginx.Port()).Connected(); }));
    server::TPublisher pub(server::TPublisherMap(storage.get(), {{"Courseware", "D:\\Store"}}),
                           TAllowList("127.0.0.1"));
    ASSERT_TRUE(pub.Start("127.0.0.1", 0));

    const std::string size = std::to_string(data.size());
    struct {
        std::string method, file, range, status;
    } cases[] = {
        {"HEAD", "/CW1/a.bin", "", "200"},
        {"GET", "/CW1/a.bin", "", "200"},
        {"GET", "/CW1/a.bin", "0-1048575", "206"},
        {"GET", "/CW1/a.bin", "3145728-", "206"},
        {"HEAD", "/CW1/a.bin", "1048576-2097151", "206"},
        {"GET", "/CW1/a.bin", size + "-", "416"},
        {"GET", "/CW1/images/%E8%AF%BE%E4%BB%B6.htm", "", "200"},
        {"GET", "/CW1/none.bin", "", "404"},
    };
    for (const auto& c : cases) {
        TAnswer theirs = Parse(Ask(nginx.Port(), c.method, c.file, c.range));
        TAnswer ours = Parse(Ask(pub.Port(), c.method, "/Courseware" + c.file, c.range));
        std::string what = c.method + " " + c.file + " " + c.range;
        EXPECT_EQ(theirs.status, c.status) << what;
        EXPECT_EQ(ours.status, c.status) << what;
        if (c.status == "404") continue; // the bodies of error pages differ
        EXPECT_EQ(ours.range, theirs.range) << what;
        if (c.status == "416") continue;
        EXPECT_EQ(ours.length, theirs.length) << what;
        EXPECT_TRUE(ours.body == theirs.body) << what;
    }
    EXPECT_EQ(Parse(Ask(pub.Port(), "GET", "/Courseware/CW1/a.bin", "0-9")).body, data.substr(0, 10));
    EXPECT_EQ(Parse(Ask(pub.Port(), "POST", "/Courseware/CW1/a.bin", "")).status, "405");
    EXPECT_EQ(Parse(Ask(pub.Port(), "GET", "/Courseware/../secret", "")).status, "404");
    EXPECT_EQ(Parse(Ask(pub.Port(), "GET", "/Courseware%00/CW1/a.bin", "")).status, "404");
    EXPECT_EQ(Parse(Ask(pub.Port(), "GET", "/Courseware/CW1/a.bin/", "")).status, "404");
    EXPECT_EQ(Ask(pub.Port(), "GET", "/Courseware/CW1/a.bin", "", "127.0.0.2"), ""); // not in AllowFrom
}
