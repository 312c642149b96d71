// Receptra's publisher: virtual folder names mapped into the storage roots, read-only.
#include "tests/server/uCommandTestKit.h"

#include "common/uFileAnswer.h"
#include "server/publish/uPublisher.h"
#include "tests/support/uNginx.h"
#include "tests/support/uRawHttp.h"

using namespace kastrel;
using namespace kastrel::testkit;

namespace {
class PublisherMap : public RecvFixture {};
} // namespace

TEST(PublishedFolders, ParsesNamesAndPaths) {
    // Splitting on ";" gives four pieces: two entries, then two empty ones that are skipped, so
    // the size is 2. The spaces around "=" and ";" must not end up in the name or the path.
    auto f = server::ParsePublishedFolders(" Courseware = D:\\Store ; Media=/srv/m;;");
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].name, "Courseware");
    EXPECT_EQ(f[0].folder, "D:\\Store");
    EXPECT_EQ(f[1].folder, "/srv/m");
    EXPECT_TRUE(server::ParsePublishedFolders("").empty());
    // One string for each way an entry can be wrong: no "=", an empty name, a name with "/" in it,
    // an empty folder. A published name has to fit in one URL segment, so "a/b" is refused while
    // parsing.
    for (const char* bad : {"Courseware", "=D:\\Store", "a/b=D:\\x", "x="})
        EXPECT_THROW(server::ParsePublishedFolders(bad), std::invalid_argument) << bad;
}

TEST_F(PublisherMap, ResolvesOnlyFilesInsidePublishedFolders) {
    fs::create_directories(Stored("D/Store/CW1/images"));
    std::ofstream(Stored("D/Store/CW1/images/b.png")) << "png";
    std::ofstream(Stored("D/secret.txt")) << "not published";
    fs::create_directories(dir / "outside");
    std::ofstream(dir / "outside" / "x") << "x";
    // The link itself sits in the published folder but its target does not, so a check of the URL
    // text alone would let "/Courseware/link/x" through.
    fs::create_symlink(dir / "outside", Stored("D/Store/link"));
    // Links inside the storage root: to another storage folder (not published), and within
    // the published folder itself.
    fs::create_directories(Stored("D/Other"));
    // Reached below in two ways, through a linked folder (CW1/other/y.txt) and through a linked
    // file (CW1/y.txt). Both must fail although the target is still in the storage.
    std::ofstream(Stored("D/Other/y.txt")) << "another folder";
    fs::create_symlink(Stored("D/Other"), Stored("D/Store/CW1/other"));
    fs::create_symlink(Stored("D/Other/y.txt"), Stored("D/Store/CW1/y.txt"));
    fs::create_symlink(Stored("D/Store/CW1/images/b.png"), Stored("D/Store/CW1/alias.png"));
    // Two ways to name a folder: a drive path that the storage maps to a root, and a native path.
    // Posix lies inside Courseware, so b.png is served under both names.
    server::TPublisherMap map(storage.get(),
                              {{"Courseware", "D:\\Store"}, {"Posix", Stored("D/Store/CW1").string()}});
    // An empty native means the URL must be refused. The two strings with an explicit length keep
    // their NUL byte, which a plain literal would end at: 11 + 1 + 17 = 29 characters and 28 + 1 +
    // 4 = 33. Cut at the NUL, the second would name the real b.png.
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
    // The expected ok is derived from native, so a refusal has to leave f.native empty as well.
    // fs::canonical is kept to the successful cases because it throws for an empty path.
    for (const auto& c : cases) {
        auto f = map.Resolve(c.url);
        EXPECT_EQ(f.ok, !c.native.empty()) << c.url << " " << f.reason;
        // The file served is the link's target, resolved.
        EXPECT_EQ(f.native, c.native.empty() ? "" : fs::canonical(c.native).string()) << c.url;
    }
}

// The published folder is held open between requests: swapped for a link that leads out of
// the storage, or moved away, it serves nothing from its old place.
TEST_F(PublisherMap, AFolderSwappedAfterUseIsCheckedAgain) {
    fs::create_directories(Stored("D/Store/CW1"));
    std::ofstream(Stored("D/Store/CW1/a.txt")) << "inside";
    // The same relative path exists outside with other content. After the swap the URL therefore
    // leads to a real file, and only a check of where the folder now is can refuse it.
    fs::create_directories(dir / "outside/CW1");
    std::ofstream(dir / "outside/CW1/a.txt") << "outside";
    server::TPublisherMap map(storage.get(), {{"Courseware", "D:\\Store"}});
    // This first request is what makes the later ones a test of the held folder; without it the
    // map would meet the swapped folder as a new one.
    ASSERT_TRUE(map.Resolve("/Courseware/CW1/a.txt").ok);
    // A rename does not invalidate an open directory, so a.txt could still be reached through the
    // old handle. The refusal shows that the published path is looked at again.
    fs::rename(Stored("D/Store"), Stored("D/Moved"));
    EXPECT_FALSE(map.Resolve("/Courseware/CW1/a.txt").ok);
    fs::create_directory_symlink(dir / "outside", Stored("D/Store"));
    auto f = map.Resolve("/Courseware/CW1/a.txt");
    EXPECT_FALSE(f.ok) << f.native;
    // fs::remove takes away the link, not the folder it points to. With the real folder back under
    // its name the same map must serve again, so a refusal is not remembered.
    fs::remove(Stored("D/Store"));
    fs::rename(Stored("D/Moved"), Stored("D/Store"));
    EXPECT_TRUE(map.Resolve("/Courseware/CW1/a.txt").ok);
}

namespace {

// A header that did not come leaves its field empty, so comparing two answers also compares which
// headers are absent.
struct TAnswer {
    std::string status, length, range, type, etag, modified, body;
};

TAnswer Parse(const std::string& raw) {
    TAnswer a;
    // Without a blank line end is npos: the whole text counts as the head and the body stays
    // empty.
    size_t end = raw.find("\r\n\r\n");
    std::string head = raw.substr(0, end);
    // Skips the nine characters of "HTTP/1.1 " and takes three: "HTTP/1.1 206 Partial Content"
    // gives "206". The status line must be there, since substr throws when the start is past the
    // end.
    a.status = head.substr(0, head.find("\r\n")).substr(9, 3);
    // The "\r\n" before the name ties the match to the start of a line. Letter case counts, and a
    // missing header gives an empty string.
    auto header = [&](const std::string& name) {
        size_t p = head.find("\r\n" + name + ": ");
        if (p == std::string::npos) return std::string();
        // The 4 is the "\r\n" before the name plus the ": " after it. The last header has no
        // "\r\n" behind it in head; find then gives npos and substr runs to the end.
        p += name.size() + 4;
        return head.substr(p, head.find("\r\n", p) - p);
    };
    a.length = header("Content-Length");
    a.range = header("Content-Range");
    a.type = header("Content-Type");
    a.etag = header("ETag");
    a.modified = header("Last-Modified");
    a.body = end == std::string::npos ? "" : raw.substr(end + 4);
    return a;
}

// headers: more header lines, each ending in "\r\n".
std::string Ask(int port, const std::string& method, const std::string& path, const std::string& range,
                const std::string& from = "127.0.0.1", const std::string& headers = "") {
    // "Connection: close" lets the end of the connection mark the end of the reply, so no length
    // has to be trusted while reading. An empty range sends no Range line at all; "0-9" becomes
    // "Range: bytes=0-9".
    return ExchangeToClose(port,
                           method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                               (range.empty() ? "" : "Range: bytes=" + range + "\r\n") + headers + "\r\n",
                           from);
}

// Continues behind the inserted text, so a replacement that contains the searched text is not
// replaced again. An empty from returns s unchanged, which is what answers without a boundary
// need.
std::string Replaced(std::string s, const std::string& from, const std::string& to) {
    for (size_t p = 0; !from.empty() && (p = s.find(from, p)) != std::string::npos; p += to.size())
        s.replace(p, from.size(), to);
    return s;
}

// Takes the rest of the value, so the boundary has to be its last parameter. An empty result
// doubles as the sign that the answer is not multipart.
std::string BoundaryOf(const std::string& type) {
    size_t p = type.find("boundary=");
    return p == std::string::npos ? "" : type.substr(p + 9);
}

} // namespace

// The same requests to nginx serving the folder and to the publisher give the same answers:
// statuses, validators, ranges and bodies (a multipart body with its boundary in place of ours).
TEST_F(PublisherMap, AnswersLikeNginx) {
    // Ten bytes over 3 MiB, so the range "3145728-" yields exactly the last ten and the first
    // start that cannot be served is 3145738.
    std::string data(3 * 1048576 + 10, '\0');
    // i * 13 alone repeats every 256 bytes. The added block number shifts the pattern: byte 0 is 0
    // but byte 4096 is 1, so a piece read from the neighbouring block shows.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 4096);
    fs::create_directories(Stored("D/Store/CW1/images"));
    std::ofstream(Stored("D/Store/CW1/a.bin"), std::ios::binary) << data;
    std::ofstream(Stored("D/Store/CW1/images/课件.htm")) << "<html>课件</html>";
    std::ofstream(Stored("D/Store/CW1/s.bin")) << "0123456789";
    kastrel::testing::TNginx nginx(dir / "nginx", Stored("D/Store"), "");
    ASSERT_TRUE(WaitFor([&] { return TPeer(nginx.Port()).Connected(); }));
    server::TPublisher pub(server::TPublisherMap(storage.get(), {{"Courseware", "D:\\Store"}}),
                           TAllowList("127.0.0.1"));
    ASSERT_TRUE(pub.Start("127.0.0.1", 0));

    // The validators come from nginx but go to both servers. The publisher can answer 304 or 206
    // to them only if it forms the same tag and date for the file.
    const TAnswer first = Parse(Ask(nginx.Port(), "HEAD", "/CW1/a.bin", ""));
    ASSERT_FALSE(first.etag.empty());
    const std::string etag = first.etag, date = first.modified, size = std::to_string(data.size());
    const std::string before = "Sat, 01 Jan 2000 00:00:00 GMT", after = "Fri, 01 Jan 2100 00:00:00 GMT";
    // On the ten bytes of s.bin, "2-3,50-60" keeps one range, "50-60,70-" keeps none, and
    // "0-,0-,0-" asks for 30 bytes, more than the file, and gets it whole.
    struct {
        std::string method, file, range, headers, status;
    } cases[] = {
        {"HEAD", "/CW1/a.bin", "", "", "200"},
        {"GET", "/CW1/a.bin", "", "", "200"},
        {"GET", "/CW1/a.bin", "0-1048575", "", "206"},
        {"GET", "/CW1/a.bin", "3145728-", "", "206"},
        {"HEAD", "/CW1/a.bin", "1048576-2097151", "", "206"},
        {"GET", "/CW1/a.bin", size + "-", "", "416"},
        {"GET", "/CW1/images/%E8%AF%BE%E4%BB%B6.htm", "", "", "200"},
        {"GET", "/CW1/none.bin", "", "", "404"},
        // Revalidation: a matching tag or the very date is not sent again.
        {"GET", "/CW1/a.bin", "", "If-None-Match: " + etag + "\r\n", "304"},
        {"HEAD", "/CW1/a.bin", "", "If-None-Match: \"x\", W/" + etag + "\r\n", "304"},
        {"GET", "/CW1/a.bin", "", "If-None-Match: *\r\n", "304"},
        {"GET", "/CW1/a.bin", "", "If-None-Match: \"x\"\r\n", "200"},
        {"GET", "/CW1/a.bin", "", "If-Modified-Since: " + date + "\r\n", "304"},
        {"GET", "/CW1/a.bin", "", "If-Modified-Since: " + before + "\r\n", "200"},
        {"GET", "/CW1/a.bin", "", "If-None-Match: \"x\"\r\nIf-Modified-Since: " + date + "\r\n", "200"},
        {"GET", "/CW1/a.bin", "0-9", "If-Match: \"x\"\r\n", "412"},
        {"GET", "/CW1/a.bin", "0-9", "If-Match: " + etag + "\r\n", "206"},
        {"GET", "/CW1/a.bin", "", "If-Unmodified-Since: " + before + "\r\n", "412"},
        {"GET", "/CW1/a.bin", "", "If-Unmodified-Since: " + after + "\r\n", "200"},
        // If-Range: pieces of the version asked about, or all of this one.
        {"GET", "/CW1/a.bin", "0-9", "If-Range: " + etag + "\r\n", "206"},
        {"GET", "/CW1/a.bin", "0-9", "If-Range: \"stale\"\r\n", "200"},
        {"GET", "/CW1/a.bin", "0-9", "If-Range: " + date + "\r\n", "206"},
        {"GET", "/CW1/a.bin", "0-9", "If-Range: " + before + "\r\n", "200"},
        // Several ranges: multipart/byteranges, the ones that cannot be served left out.
        {"GET", "/CW1/s.bin", "0-1,4-5", "", "206"},
        {"GET", "/CW1/a.bin", "0-1,1048576-1048580,-3", "", "206"},
        {"HEAD", "/CW1/a.bin", "0-1,5-6", "", "206"},
        {"GET", "/CW1/s.bin", "2-3,50-60", "", "206"},
        {"GET", "/CW1/s.bin", "50-60,70-", "", "416"},
        {"GET", "/CW1/s.bin", "0-,0-,0-", "", "200"},
    };
    for (const auto& c : cases) {
        TAnswer theirs = Parse(Ask(nginx.Port(), c.method, c.file, c.range, "127.0.0.1", c.headers));
        TAnswer ours =
            Parse(Ask(pub.Port(), c.method, "/Courseware" + c.file, c.range, "127.0.0.1", c.headers));
        std::string what = c.method + " " + c.file + " " + c.range + " " + c.headers;
        // Both sides are held to the table as well as to each other, so a case that no longer
        // provokes the intended nginx answer is noticed.
        EXPECT_EQ(theirs.status, c.status) << what;
        EXPECT_EQ(ours.status, c.status) << what;
        if (c.status == "404" || c.status == "412") continue; // the bodies of error pages differ
        EXPECT_EQ(ours.range, theirs.range) << what;
        if (c.status == "416") continue;
        EXPECT_EQ(ours.etag, theirs.etag) << what;
        EXPECT_EQ(ours.modified, theirs.modified) << what;
        if (c.status == "304") continue;
        const std::string theirBoundary = BoundaryOf(theirs.type), ourBoundary = BoundaryOf(ours.type);
        EXPECT_EQ(theirBoundary.empty(), ourBoundary.empty()) << what;
        // A multipart length depends on the length of the boundary, so the two servers are not
        // compared there. Ours is checked against its own body instead, which only a GET has.
        if (theirBoundary.empty()) {
            EXPECT_EQ(ours.length, theirs.length) << what;
        } else if (c.method == "GET") {
            EXPECT_EQ(ours.length, std::to_string(ours.body.size())) << what;
        }
        // A plain comparison inside EXPECT_TRUE keeps a mismatch from printing bodies of 3 MiB.
        EXPECT_TRUE(ours.body == Replaced(theirs.body, theirBoundary, ourBoundary)) << what;
    }
    // A list of ranges is served up to a cap (nginx has none); past it, the whole file.
    std::string ranges;
    // Builds "0-1,4-5,8-9,...". On ten bytes the ranges from 12 on cannot be served but still
    // count towards the cap. The served ones stay below the file's size even with one more "8-9",
    // so the 200 comes from the cap and not from the sum of the ranges.
    for (size_t i = 0; i < kMaxRanges; ++i)
        ranges += (i ? "," : "") + std::to_string(4 * i) + "-" + std::to_string(4 * i + 1);
    EXPECT_EQ(Parse(Ask(pub.Port(), "GET", "/Courseware/CW1/s.bin", ranges)).status, "206");
    EXPECT_EQ(Parse(Ask(pub.Port(), "GET", "/Courseware/CW1/s.bin", ranges + ",8-9")).status, "200");
    EXPECT_EQ(Parse(Ask(pub.Port(), "GET", "/Courseware/CW1/a.bin", "0-9")).body, data.substr(0, 10));
    EXPECT_EQ(Parse(Ask(pub.Port(), "POST", "/Courseware/CW1/a.bin", "")).status, "405");
    EXPECT_EQ(Parse(Ask(pub.Port(), "GET", "/Courseware/../secret", "")).status, "404");
    EXPECT_EQ(Parse(Ask(pub.Port(), "GET", "/Courseware%00/CW1/a.bin", "")).status, "404");
    EXPECT_EQ(Parse(Ask(pub.Port(), "GET", "/Courseware/CW1/a.bin/", "")).status, "404");
    // Compared raw because there is no status line for Parse to read: the connection closes
    // without an HTTP reply.
    EXPECT_EQ(Ask(pub.Port(), "GET", "/Courseware/CW1/a.bin", "", "127.0.0.2"), ""); // not in AllowFrom
}
