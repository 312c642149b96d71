// The download engine on either system against a loopback peer that honours ranges, and one
// that cuts a file short: a course in a Chinese folder continues where the cut left it, and a
// file completed before is known again by its size and time.
#include <filesystem>
#include <gtest/gtest.h>

#include "client/download/uDownLoadMgr.h"
#include "client/download/uDownLoadUrls.h"
#include "tests/client/download/uDownLoadTestKit.h"
#include "tests/support/uRawHttpServer.h"

namespace fs = std::filesystem;
using namespace kastrel::client;
using kastrel::NOTIFY_DOWNLOAD_DONE;
using kastrel::NOTIFY_DOWNLOAD_FAILED;
using kastrel::TSocket;
using namespace kastrel::testing;

namespace {

constexpr long long MiB = 1048576;

// The file a request head names among files (by the end of its path).
const std::string* FileOf(const std::string& head,
                          const std::vector<std::pair<std::string, std::string>>& files) {
    // Only the request line is searched, so a header that happens to hold the name cannot match.
    const std::string line = head.substr(0, head.find("\r\n"));
    // The slash before and the blank after bound the name: "/a.bin " is found in "GET
    // /Courseware/CW1/a.bin HTTP/1.1" but not in a request for "ba.bin". The pointer returned aims
    // into files, so files must outlive the server whose handler uses it.
    for (const auto& [name, bytes] : files)
        if (line.find("/" + name + " ") != std::string::npos) return &bytes;
    return nullptr;
}

// Answers HEAD with the size and GET with the range asked (the whole file without one).
void Serve(TSocket fd, const std::string& head, const std::string* body) {
    // A null body is FileOf's answer for a name it does not hold.
    if (!body) {
        TRawHttpServer::Send(fd, "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    const std::string size = std::to_string(body->size());
    if (head.rfind("HEAD", 0) == 0) {
        TRawHttpServer::Send(fd,
                             "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + size + "\r\n\r\n");
        return;
    }
    const auto at = head.find("Range: bytes=");
    if (at == std::string::npos) {
        TRawHttpServer::Send(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + size +
                                     "\r\n\r\n" + *body);
        return;
    }
    // "Range: bytes=" is 13 characters, so at + 13 is the first digit, and stoull stops at the
    // dash.
    std::size_t first = std::stoull(head.substr(at + 13));
    const std::string rest = head.substr(head.find('-', at + 13) + 1);
    // An open range such as "bytes=1000-" leaves the line end, not a digit, after the dash, and
    // then runs to the last byte.
    std::size_t last = rest[0] >= '0' && rest[0] <= '9' ? std::stoull(rest) : body->size() - 1;
    // Range ends are inclusive: 0-1048575 asked of a 300-byte body becomes 0-299, with a
    // Content-Length of 299 - 0 + 1 = 300.
    if (last >= body->size()) last = body->size() - 1;
    TRawHttpServer::Send(fd, "HTTP/1.1 206 Partial Content\r\nConnection: close\r\nContent-Range: bytes " +
                                 std::to_string(first) + "-" + std::to_string(last) + "/" + size +
                                 "\r\nContent-Length: " + std::to_string(last - first + 1) + "\r\n\r\n" +
                                 body->substr(first, last - first + 1));
}

// Picks the recorded GET heads for one file, by the same name test as FileOf. HEAD requests are
// left out, so the size of the result counts fetches, and the whole head is kept so a test can
// look at its Range line.
std::vector<std::string> Gets(const TRawHttpServer& server, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& r : server.Requests())
        if (r.rfind("GET ", 0) == 0 &&
            r.substr(0, r.find("\r\n")).find("/" + name + " ") != std::string::npos)
            out.push_back(r);
    return out;
}

} // namespace

TEST(DownLoadResume, ACutFileInAChineseFolderContinuesWithARange) {
    TDownTemp tmp;
    // Written as UTF-8 bytes, so the name does not depend on how the compiler reads the source.
    const std::string folder = "\xE8\xAF\xBE\xE4\xBB\xB6"; // 课件
    const std::string video = Pattern(2 * MiB + 100, 4);
    // The first peer promises 1 MiB of the video and closes after 1000 bytes.
    TRawHttpServer cut([&](TSocket fd, const std::string& head) {
        // HEAD gets the true size; only the GET is cut short.
        if (head.rfind("HEAD", 0) == 0) return Serve(fd, head, &video);
        TRawHttpServer::Send(fd,
                             "HTTP/1.1 206 Partial\r\nConnection: close\r\nContent-Range: bytes 0-1048575/" +
                                 std::to_string(video.size()) + "\r\nContent-Length: 1048576\r\n\r\n" +
                                 video.substr(0, 1000));
    });
    const fs::path local = tmp / ("local/" + folder);
    // The entry uses a backslash, while the paths checked below have v.mp4 inside the folder, so
    // the separator has to be converted.
    const std::vector<std::string> list = {folder + "\\v.mp4"};
    TEngineProbe first;
    ASSERT_EQ(first.Run(local, cut.Url("/Courseware/CW1/"), list, static_cast<long long>(video.size())),
              NOTIFY_DOWNLOAD_FAILED);
    // The partial file keeps the entry's relative path and carries the full size in its name: 2 *
    // 1048576 + 100 gives "v.mp4.2097252.part".
    const fs::path part =
        local / PARTIAL_FOLDER / kastrel::PathOf(folder + "/v.mp4." + std::to_string(video.size()) + ".part");
    ASSERT_TRUE(fs::exists(part));
    // These 1000 bytes are the offset at which the second run has to start.
    EXPECT_EQ(fs::file_size(part), 1000u);

    const std::vector<std::pair<std::string, std::string>> files = {{"v.mp4", video}};
    TRawHttpServer whole([&](TSocket fd, const std::string& head) { Serve(fd, head, FileOf(head, files)); });
    // A new engine on the same folder: what it knows of the first try can come only from the disk.
    TEngineProbe second;
    ASSERT_EQ(second.Run(local, whole.Url("/Courseware/CW1/"), list, static_cast<long long>(video.size())),
              NOTIFY_DOWNLOAD_DONE);
    // Comparing the whole content shows that the bytes of both peers meet at offset 1000 without a
    // gap or an overlap.
    EXPECT_EQ(ReadBytes(local / kastrel::PathOf(folder) / "v.mp4"), video);
    const auto gets = Gets(whole, "v.mp4");
    ASSERT_FALSE(gets.empty());
    EXPECT_NE(gets[0].find("Range: bytes=1000-"), std::string::npos) << gets[0];
    EXPECT_FALSE(fs::exists(local / PARTIAL_FOLDER));
}

// The next try of a cut job skips the files it had completed, known by their size and time;
// one whose time changed meanwhile (the same bytes, touched) is fetched again.
TEST(DownLoadResume, CompletedFilesAreKnownAgainByTheirTime) {
    TDownTemp tmp;
    const std::string a = Pattern(MiB + 5, 1), b = Pattern(MiB + 7, 2), c = Pattern(300, 3);
    const std::vector<std::pair<std::string, std::string>> files = {{"a.bin", a}, {"b.bin", b}, {"c.bin", c}};
    TRawHttpServer cut([&](TSocket fd, const std::string& head) {
        const std::string* body = FileOf(head, files);
        // The address tells b.bin apart, since FileOf returns a pointer into files. HEAD requests,
        // the other two files and unknown names get the normal answer.
        if (body != &files[1].second || head.rfind("HEAD", 0) == 0) return Serve(fd, head, body);
        TRawHttpServer::Send(
            fd, "HTTP/1.1 206 Partial\r\nConnection: close\r\nContent-Range: bytes 0-1048575/" +
                    std::to_string(b.size()) + "\r\nContent-Length: 1048576\r\n\r\n" + b.substr(0, 1000));
    });
    const fs::path local = tmp / "local";
    const std::vector<std::string> list = {"a.bin", "b.bin", "c.bin"};
    const long long total = static_cast<long long>(a.size() + b.size() + c.size());
    TEngineProbe first;
    ASSERT_EQ(first.Run(local, cut.Url("/Courseware/CW1/"), list, total), NOTIFY_DOWNLOAD_FAILED);
    // c.bin stands after the failing b.bin in the list and must still be complete. The check is an
    // ASSERT because the next step needs the file to exist.
    ASSERT_EQ(ReadBytes(local / "c.bin"), c);
    // Only the time moves; bytes and size stay. Five seconds is well above the two-second steps of
    // a coarse file system such as FAT, so rounding cannot hide it.
    fs::last_write_time(local / "c.bin", fs::last_write_time(local / "c.bin") + std::chrono::seconds(5));

    TRawHttpServer whole([&](TSocket fd, const std::string& head) { Serve(fd, head, FileOf(head, files)); });
    TEngineProbe second;
    ASSERT_EQ(second.Run(local, whole.Url("/Courseware/CW1/"), list, total), NOTIFY_DOWNLOAD_DONE);
    EXPECT_EQ(ReadBytes(local / "a.bin"), a);
    EXPECT_EQ(ReadBytes(local / "b.bin"), b);
    EXPECT_EQ(ReadBytes(local / "c.bin"), c);
    EXPECT_TRUE(Gets(whole, "a.bin").empty());
    // One GET must bring the rest of b.bin. The count does not show where it began; the test above
    // checks the offset.
    EXPECT_EQ(Gets(whole, "b.bin").size(), 1u);
    EXPECT_EQ(Gets(whole, "c.bin").size(), 1u);
    // a.bin was not fetched in this run, so a skipped file must not leave the progress short of
    // 100.
    EXPECT_EQ(second.engine->Percent(), 100);
}
