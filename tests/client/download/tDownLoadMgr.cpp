// The download engine against real nginx and against peers that misbehave on purpose.
#include "client/download/uDownLoadMgr.h"

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "client/download/uDownLoadUrls.h"
#include "tests/client/download/uDownLoadTestKit.h"
#include "tests/support/uNginx.h"
#include "tests/support/uRawHttpServer.h"

namespace fs = std::filesystem;
using namespace kastrel::client;
using kastrel::NOTIFY_DOWNLOAD_DONE;
using kastrel::NOTIFY_DOWNLOAD_FAILED;
using namespace kastrel::testing;

namespace {

constexpr long long MiB = 1048576;

// Plain substring filter that keeps the order. Callers that look for one file end the text with a
// space, so that "x.bin " does not also match a longer name.
std::vector<std::string> Matching(const std::vector<std::string>& lines, const std::string& part) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
}

// nginx writes a request's log line after its answer; wait (bounded) until n lines of the
// published folder are there (the start-up probe's own request is not one of them).
std::vector<std::string> LogLines(const TNginx& nginx, size_t n) {
    // After five seconds the lines found so far are returned, so a missing request shows up as a
    // failed expectation and not as a hang. With n = 0 the log is taken as it stands.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<std::string> lines = Matching(nginx.Requests(), "/Courseware/");
    while (lines.size() < n && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
        lines = Matching(nginx.Requests(), "/Courseware/");
    }
    return lines;
}

// A published course with a local target folder. Files are written first and Start is called
// afterwards; Base needs the running server. nginx is declared last and so is destroyed first,
// before the temporary folder it serves from.
struct TPublished {
    TDownTemp tmp;
    fs::path store = tmp / "store/CW1";
    fs::path local = tmp / "local";
    std::unique_ptr<TNginx> nginx;
    void Start() { nginx = std::make_unique<TNginx>(tmp / "nginx", tmp / "store", "Courseware"); }
    std::string Base() const { return nginx->Url("/Courseware/CW1/"); }
};

} // namespace

TEST(DownLoadMgr, RangesOfOneMiBWithTheInclusiveEndOnOneConnection) {
    TPublished p;
    struct TCase {
        // The end of a range is inclusive: 0-1048575 is exactly 1048576 bytes. A full range names
        // its end, while a shorter remainder is asked for with an open end, so MiB + 1 leaves
        // "bytes=1048576-" for its single last byte.
        std::string name;
        long long size;
        std::vector<std::string> ranges;
    } cases[] = {
        {"exact.bin", MiB, {"bytes=0-1048575"}},
        {"one-more.bin", MiB + 1, {"bytes=0-1048575", "bytes=1048576-"}},
        {"three-and-ten.bin",
         3 * MiB + 10,
         {"bytes=0-1048575", "bytes=1048576-2097151", "bytes=2097152-3145727", "bytes=3145728-"}},
    };
    std::vector<std::string> files;
    long long total = 0;
    for (const auto& c : cases) {
        // The size is also the seed of the pattern, so the files differ in content and not only in
        // length.
        WriteBytes(p.store / c.name, Pattern(c.size, static_cast<unsigned>(c.size)));
        files.push_back(c.name);
        total += c.size;
    }
    p.Start();
    TEngineProbe probe;
    ASSERT_EQ(probe.Run(p.local, p.Base(), files, total), NOTIFY_DOWNLOAD_DONE);
    EXPECT_EQ(probe.engine->ConnectCount(), 1);
    EXPECT_EQ(probe.engine->Percent(), 100);
    // Three HEADs, and 1 + 2 + 4 GETs for the three files.
    auto lines = LogLines(*p.nginx, 3 + 7);
    for (const auto& c : cases) {
        EXPECT_EQ(ReadBytes(p.local / c.name), Pattern(c.size, static_cast<unsigned>(c.size))) << c.name;
        std::vector<std::string> got;
        for (const auto& l : Matching(lines, "GET /Courseware/CW1/" + c.name + " ")) {
            EXPECT_NE(l.find(" 206"), std::string::npos) << l;
            // Takes the text between the first and the last quote, where the log line holds the
            // requested range. With quotes at 40 and 56 that is 15 characters from 41, the length
            // of bytes=0-1048575.
            got.push_back(l.substr(l.find('"') + 1, l.rfind('"') - l.find('"') - 1));
        }
        EXPECT_EQ(got, c.ranges) << c.name;
        EXPECT_EQ(Matching(lines, "HEAD /Courseware/CW1/" + c.name + " ").size(), 1u) << c.name;
    }
    EXPECT_TRUE(probe.Reports().empty()); // no record id, no report
}

TEST(DownLoadMgr, KnownSizesAreNotAskedAgainAndBackslashEntriesAreFolders) {
    TPublished p;
    WriteBytes(p.store / "images/b.png", Pattern(5000));
    const std::string text = "非 ASCII 文本";
    WriteBytes(p.store / "数据/讲义 一.txt", text);
    p.Start();
    TEngineProbe probe;
    // The size is in bytes, not characters; a character count would be too small for this text.
    const long long n = static_cast<long long>(text.size());
    // The keys are the entries exactly as listed, backslashes included. They must be set before
    // Run, which starts the job.
    probe.engine->FKnownSizes = {{"images\\b.png", 5000}, {"数据\\讲义 一.txt", n}};
    ASSERT_EQ(probe.Run(p.local, p.Base(), {"images\\b.png", "数据\\讲义 一.txt"}, 5000 + n),
              NOTIFY_DOWNLOAD_DONE);
    EXPECT_EQ(ReadBytes(p.local / "images/b.png"), Pattern(5000));
    EXPECT_EQ(ReadBytes(p.local / "数据/讲义 一.txt"), "非 ASCII 文本");
    // Two lines are expected because each file needs one GET and no HEAD.
    auto lines = LogLines(*p.nginx, 2);
    EXPECT_TRUE(Matching(lines, "HEAD ").empty());
    EXPECT_EQ(Matching(lines, "GET /Courseware/CW1/images/b.png ").size(), 1u);
}

TEST(DownLoadMgr, ReportsStartOnlyBeforeTheFirstFileAndMissingMiddleFileFailsTheJob) {
    TPublished p;
    WriteBytes(p.store / "a.txt", "first");
    WriteBytes(p.store / "c.txt", "third");
    WriteBytes(p.store / "empty.txt", "");
    p.Start();
    TEngineProbe probe;
    // b.txt is not on the server. The job still goes on to c.txt, and the 5 + 5 bytes of the two
    // good files make up the stated total of 10, in line with the Percent=100 of the failure
    // report.
    ASSERT_EQ(probe.Run(p.local, p.Base(), {"a.txt", "b.txt", "c.txt"}, 10, "77"), NOTIFY_DOWNLOAD_FAILED);
    EXPECT_EQ(probe.LastFile(), "b.txt");
    EXPECT_EQ(ReadBytes(p.local / "a.txt"), "first");
    EXPECT_EQ(ReadBytes(p.local / "c.txt"), "third");
    EXPECT_FALSE(fs::exists(p.local / "b.txt"));
    const std::string host = "http://127.0.0.1:80/UploadResource/UpdateDownPercent.aspx?ID=77&DownFile=";
    std::string base = UrlValue(p.Base());
    std::vector<std::string> expected = {
        host + base + "a.txt&Percent=0&State=3&msg=--Down%20Succeed;Start%20Down--a.txt&StateType=0",
        host + base + "b.txt&Percent=100&State=5&msg=a.txt--Down%20Succeed;Start%20Down--b.txt&StateType=0",
    };
    EXPECT_EQ(probe.Reports(), expected); // c.txt: no start report once a file has completed

    // A folder of its own, so nothing left by the failed job can stand in for a download.
    TEngineProbe good;
    ASSERT_EQ(good.Run(p.local / "2", p.Base(), {"a.txt", "c.txt"}, 10, "78"), NOTIFY_DOWNLOAD_DONE);
    ASSERT_FALSE(good.Reports().empty());
    // A successful end names only the base URL in DownFile, where the failure report above names
    // the file that failed.
    EXPECT_NE(good.Reports().back().find(
                  "&DownFile=" + base +
                  "&Percent=100&State=4&msg=c.txt--Down%20Succeed;Start%20Down--&StateType=0"),
              std::string::npos)
        << good.Reports().back();

    TEngineProbe empty;
    // An empty file counts as a failure. The total is given as 1 because a total of 0 with files
    // fails for a different reason, before the file is even tried.
    EXPECT_EQ(empty.Run(p.local / "3", p.Base(), {"empty.txt"}, 1), NOTIFY_DOWNLOAD_FAILED);
    EXPECT_FALSE(fs::exists(p.local / "3/empty.txt"));
}

TEST(DownLoadMgr, ServerThatIgnoresRangesDeliversTheWholeFileInOneRequest) {
    const std::string file = Pattern(3 * MiB + 10);
    TRawHttpServer srv([&](int fd, const std::string& head) {
        std::string h =
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(file.size()) +
            "\r\n\r\n";
        // An answer to HEAD carries the length but no body, so the headers go out alone.
        TRawHttpServer::Send(fd, head.rfind("HEAD", 0) == 0 ? h : h + file);
    });
    TDownTemp tmp;
    TEngineProbe probe;
    ASSERT_EQ(probe.Run(tmp / "local", srv.Url("/c/"), {"big.bin"}, static_cast<long long>(file.size())),
              NOTIFY_DOWNLOAD_DONE);
    EXPECT_EQ(ReadBytes(tmp / "local/big.bin"), file);
    // By ranges this size would take four GETs. A 200 with the whole body must end the file at
    // once, without asking for the rest.
    EXPECT_EQ(srv.Requests().size(), 2u); // HEAD and one GET
}

TEST(DownLoadMgr, CutFileFailsKeepsItsPartAndContinuesWithARangeNextTime) {
    TPublished p;
    const std::string file = Pattern(2 * MiB + 100);
    WriteBytes(p.store / "v.mp4", file);
    p.Start();
    // The first server promises 1 MiB and closes after 1000 bytes.
    TRawHttpServer cut([&](int fd, const std::string& head) {
        // HEAD tells the true size, so the engine can only notice the cut from the body that stops
        // early.
        if (head.rfind("HEAD", 0) == 0)
            TRawHttpServer::Send(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
                                         std::to_string(file.size()) + "\r\n\r\n");
        else
            TRawHttpServer::Send(
                fd, "HTTP/1.1 206 Partial\r\nConnection: close\r\nContent-Range: bytes 0-1048575/" +
                        std::to_string(file.size()) + "\r\nContent-Length: 1048576\r\n\r\n" +
                        file.substr(0, 1000));
    });
    TEngineProbe first;
    ASSERT_EQ(first.Run(p.local, cut.Url("/Courseware/CW1/"), {"v.mp4"}, static_cast<long long>(file.size())),
              NOTIFY_DOWNLOAD_FAILED);
    EXPECT_FALSE(fs::exists(p.local / "v.mp4")); // never counted as downloaded
    // The name of the part carries the expected size, here v.mp4.2097252.part, which ties it to a
    // file of that length.
    fs::path part = p.local / PARTIAL_FOLDER / ("v.mp4." + std::to_string(file.size()) + ".part");
    ASSERT_TRUE(fs::exists(part));
    EXPECT_EQ(fs::file_size(part), 1000u);

    TEngineProbe second;
    // The second run uses another server but the same local folder, and it is the part in that
    // folder that it continues from.
    ASSERT_EQ(second.Run(p.local, p.Base(), {"v.mp4"}, static_cast<long long>(file.size())),
              NOTIFY_DOWNLOAD_DONE);
    EXPECT_EQ(ReadBytes(p.local / "v.mp4"), file);
    EXPECT_FALSE(fs::exists(part));
    auto gets = Matching(LogLines(*p.nginx, 4), "GET /Courseware/CW1/v.mp4 ");
    ASSERT_FALSE(gets.empty());
    // Continues at the first missing byte and asks for a full range from there: 1000 + 1048576 - 1
    // = 1049575.
    EXPECT_NE(gets[0].find("\"bytes=1000-1049575\""), std::string::npos) << gets[0];
    EXPECT_EQ(second.engine->Percent(), 100);
    EXPECT_FALSE(fs::exists(p.local / PARTIAL_FOLDER)); // a good job leaves none
}

// Ranges are written while the next arrives: a write that fails still fails the file, and
// the part holds what reached the disk, from where the next try continues.
TEST(DownLoadMgr, AFailedWriteFailsTheFileAndKeepsWhatWasWritten) {
    TPublished p;
    const std::string file = Pattern(4 * MiB + 10);
    WriteBytes(p.store / "v.mp4", file);
    p.Start();
    ::signal(SIGXFSZ, SIG_IGN); // past the limit a write fails with EFBIG
    // The limit applies to the whole process, so the source file is written and nginx started
    // before it is lowered. A server started later would inherit it.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    // Only the soft limit is lowered, so it can be raised again without privileges. At 1.5 MiB it
    // falls in the middle of the second range, after one full range has been written.
    small.rlim_cur = 3 * MiB / 2;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    TEngineProbe first;
    // The result is kept and asserted only after the limit is restored: a failed ASSERT leaves the
    // function at once, and the low limit would then stay on for the tests that follow.
    int code = first.Run(p.local, p.Base(), {"v.mp4"}, static_cast<long long>(file.size()));
    ::setrlimit(RLIMIT_FSIZE, &old);
    ASSERT_EQ(code, NOTIFY_DOWNLOAD_FAILED);
    EXPECT_FALSE(fs::exists(p.local / "v.mp4"));
    fs::path part = p.local / PARTIAL_FOLDER / ("v.mp4." + std::to_string(file.size()) + ".part");
    ASSERT_TRUE(fs::exists(part));
    EXPECT_EQ(fs::file_size(part), 3 * MiB / 2);

    TEngineProbe second;
    ASSERT_EQ(second.Run(p.local, p.Base(), {"v.mp4"}, static_cast<long long>(file.size())),
              NOTIFY_DOWNLOAD_DONE);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two contents of 4 MiB each.
    EXPECT_TRUE(ReadBytes(p.local / "v.mp4") == file);
}

TEST(DownLoadMgr, AnswersWithoutDataEndTheFileAfterThreeTries) {
    // HEAD promises 10 bytes, but each GET is a well-formed answer with none. No single answer is
    // broken, so only a limit on tries keeps the engine from asking forever.
    TRawHttpServer srv([](int fd, const std::string& head) {
        TRawHttpServer::Send(fd, head.rfind("HEAD", 0) == 0
                                     ? "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 10\r\n\r\n"
                                     : "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    });
    TDownTemp tmp;
    TEngineProbe probe;
    ASSERT_EQ(probe.Run(tmp / "local", srv.Url("/c/"), {"x.bin"}, 10), NOTIFY_DOWNLOAD_FAILED);
    EXPECT_EQ(srv.Requests().size(), 4u); // HEAD and three GETs
    EXPECT_FALSE(fs::exists(tmp / "local/x.bin"));
}

TEST(DownLoadMgr, JobsThatCannotRunEndAtOnce) {
    TPublished p;
    WriteBytes(p.store / "a.txt", "first");
    WriteBytes(p.store / "b.txt", "second");
    p.Start();
    // every HEAD failed: total 0 with files
    TEngineProbe noSizes;
    // Files with a total of 0 fail, while the empty list below with the same total is a success:
    // the total alone does not decide.
    EXPECT_EQ(noSizes.Run(p.local / "1", p.Base(), {"a.txt"}, 0), NOTIFY_DOWNLOAD_FAILED);
    // an empty list
    TEngineProbe empty;
    EXPECT_EQ(empty.Run(p.local / "2", p.Base(), {}, 0), NOTIFY_DOWNLOAD_DONE);
    // Nothing was fetched by either job, although a.txt is on the server.
    EXPECT_TRUE(Matching(LogLines(*p.nginx, 0), "/a.txt").empty());
    // a folder that cannot hold the files: the job ends with the first file, b is not asked
    WriteBytes(p.local / "blocker", "a file where the folder should be");
    TEngineProbe blocked;
    // The total of 11 is the true one, 5 + 6 bytes, so only the folder can make this job fail.
    EXPECT_EQ(blocked.Run(p.local / "blocker", p.Base(), {"a.txt", "b.txt"}, 11), NOTIFY_DOWNLOAD_FAILED);
    EXPECT_EQ(blocked.LastFile(), "a.txt");
    EXPECT_TRUE(Matching(LogLines(*p.nginx, 0), "/b.txt").empty());
}

TEST(DownLoadMgr, EntriesThatLeaveTheCourseFolderAreRefused) {
    TPublished p;
    WriteBytes(p.store / "ok.txt", "ok");
    // This file really exists on the server, next to the course. The entries must therefore be
    // refused for their form, not because the server has nothing to give.
    WriteBytes(p.tmp / "store/evil.txt", "outside");
    p.Start();
    TEngineProbe probe;
    std::vector<std::string> entries = {"..\\evil.txt", "../evil.txt",         "/etc/passwd",
                                        "C:\\evil.txt", "a\\..\\..\\evil.txt", ".Kastrel-Partial\\evil.txt",
                                        "ok.txt"};
    // The job runs in a subfolder, so an entry that climbed one level would land in p.local, where
    // the checks below look. ok.txt comes last and must still arrive, since a refused entry fails
    // the job without stopping it.
    ASSERT_EQ(probe.Run(p.local / "course", p.Base(), entries, 2), NOTIFY_DOWNLOAD_FAILED);
    EXPECT_EQ(ReadBytes(p.local / "course/ok.txt"), "ok");
    EXPECT_FALSE(fs::exists(p.local / "evil.txt"));
    size_t written = 0;
    // Walks all of p.local and not just the course folder, so a file written one level up is
    // counted too.
    for (const auto& e : fs::recursive_directory_iterator(p.local))
        if (e.is_regular_file() && e.path().string().find(PARTIAL_FOLDER) == std::string::npos) ++written;
    EXPECT_EQ(written, 1u);
    // The two lines are the HEAD and the GET of ok.txt; the refused entries never reach the
    // server.
    EXPECT_TRUE(Matching(LogLines(*p.nginx, 2), "evil").empty());
}

TEST(DownLoadMgr, DestroyingTheManagerWhileAJobRunsJoinsItsThread) {
    TRawHttpServer srv([&](int fd, const std::string& head) {
        if (head.rfind("HEAD", 0) == 0) {
            TRawHttpServer::Send(fd,
                                 "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 100000000\r\n\r\n");
            return;
        }
        // Promises 1 MiB, sends four bytes and then holds the connection open, so the engine is
        // caught waiting for data.
        TRawHttpServer::Send(
            fd, "HTTP/1.1 206 Partial\r\nConnection: close\r\nContent-Range: bytes 0-1048575/100000000\r\n"
                "Content-Length: 1048576\r\n\r\n0123");
        TRawHttpServer::WaitForClose(fd);
    });
    TDownTemp tmp;
    // Atomic because the engine's callback may run on the engine's own thread. It is declared
    // outside the block so that it outlives the engine.
    std::atomic<int> calls{0};
    TDownLoadTiming t;
    t.http.readMs = 200; // the stalled answer ends the file; the next pass is never started
    {
        // Built directly in a block, so that the closing brace decides when the destructor runs.
        TDownLoadMgr engine([&](int, const std::string&) { ++calls; }, [](const std::string&) {}, t);
        engine.FFileList = {"a.bin", "b.bin", "c.bin"};
        engine.FTotalSize = 300000000;
        engine.StartDownLoad((tmp / "local/").string(), srv.Url("/c/"), "", "127.0.0.1", "80");
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Two requests are enough to know that the job is under way; without this wait the
        // destructor could run before any work had begun.
        while (srv.Requests().size() < 2 && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
    }                           // destroyed mid-file
    EXPECT_EQ(calls.load(), 0); // a stopped job posts nothing
}

TEST(DownLoadMgr, PercentagesAreTrueBeyondTwoGiB) {
    const long long GiB = 1073741824LL;
    // FilePercent takes the size first and the bytes done second, JobPercent the other way round.
    // 4 GiB does not fit in 32 bits, and neither does a smaller count multiplied by 100, so the
    // sums need 64-bit arithmetic.
    EXPECT_EQ(FilePercent(4 * GiB, GiB), "25");
    EXPECT_EQ(FilePercent(3 * GiB, 3 * GiB / 2), "50");
    EXPECT_EQ(FilePercent(4194304, 1048576), "25");
    // A size of 0 gives 100 for a file but 0 for a job, and neither may divide by it.
    EXPECT_EQ(FilePercent(0, 1), "100");
    EXPECT_EQ(FilePercent(100, 0), "0");
    EXPECT_EQ(JobPercent(5 * GiB, 10 * GiB), 50);
    EXPECT_EQ(JobPercent(1, 0), 0);
}

// A server whose HEAD gives a size and whose every answer is a 200 that goes on and on: the
// file fails and nothing on disk grows past that size.
TEST(DownLoadMgr, AnEndlessAnswerWritesNoMoreThanTheKnownSize) {
    // HEAD answers with this size, 262144 bytes, while the GET claims 99999999999, so the two
    // lengths contradict each other.
    const long long size = 256 * 1024;
    const std::string chunk = Pattern(64 * 1024);
    TRawHttpServer srv([&](int fd, const std::string& head) {
        std::string h = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
                        (head.rfind("HEAD", 0) == 0 ? std::to_string(size) : std::string("99999999999")) +
                        "\r\n\r\n";
        TRawHttpServer::Send(fd, h);
        if (head.rfind("HEAD", 0) == 0) return;
        // Bounded for the test's sake: 8 MiB, thirty-two times the size.
        for (int i = 0; i < 128; ++i) {
            // Once the engine closes its end, send fails and the loop stops. MSG_NOSIGNAL turns
            // the broken connection into an error return; otherwise SIGPIPE would end the whole
            // test process.
            if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) return;
        }
    });
    TDownTemp tmp;
    TDownLoadTiming timing;
    timing.rangeSize = 64 * 1024; // several ranges to the size, so the answer outlives a buffer
    TEngineProbe probe(timing);
    ASSERT_EQ(probe.Run(tmp / "local", srv.Url("/c/"), {"endless.bin"}, size), NOTIFY_DOWNLOAD_FAILED);
    long long onDisk = 0;
    // Adds up partial files as well as finished ones, since the excess could land in either.
    for (const auto& e : fs::recursive_directory_iterator(tmp / "local"))
        if (e.is_regular_file()) onDisk += static_cast<long long>(e.file_size());
    EXPECT_LE(onDisk, size);
    EXPECT_FALSE(fs::exists(tmp / "local/endless.bin"));
}

// A listed name that looks like a partial file is a course file like any other.
TEST(DownLoadMgr, AListedPartLikeNameIsNotTakenForACutDownload) {
    TPublished p;
    // This is the very name the engine gives the part of a 10-byte victim.bin. Taken for one, its
    // five bytes would be continued and victim.bin would end up as PPPPP56789.
    WriteBytes(p.store / "victim.bin.10.part", "PPPPP");
    WriteBytes(p.store / "victim.bin", "0123456789");
    p.Start();
    TEngineProbe probe;
    // The part-like name is listed first, so it is already on disk when victim.bin starts.
    ASSERT_EQ(probe.Run(p.local, p.Base(), {"victim.bin.10.part", "victim.bin"}, 15), NOTIFY_DOWNLOAD_DONE);
    EXPECT_EQ(ReadBytes(p.local / "victim.bin"), "0123456789");
    EXPECT_EQ(ReadBytes(p.local / "victim.bin.10.part"), "PPPPP");
}

// Two entries that differ by case alone are one file on Windows: the second is refused, on
// both systems alike, and the job does not end as a success.
TEST(DownLoadMgr, NamesThatDifferByCaseAloneAreOneFile) {
    TPublished p;
    WriteBytes(p.store / "Sub/Case.txt", "first");
    WriteBytes(p.store / "sub/case.TXT", "second");
    p.Start();
    TEngineProbe probe;
    // The third entry repeats the first one exactly. The total of 11 counts the two published
    // files once each, 5 + 6 bytes.
    ASSERT_EQ(probe.Run(p.local, p.Base(), {"Sub/Case.txt", "sub/case.TXT", "Sub/Case.txt"}, 11),
              NOTIFY_DOWNLOAD_FAILED);
    EXPECT_EQ(ReadBytes(p.local / "Sub/Case.txt"), "first");
    // On a file system that tells case apart, the second file would show up here if it had been
    // written.
    EXPECT_FALSE(fs::exists(p.local / "sub/case.TXT"));
}

// A job cut after some files were complete takes up where it stopped: the complete files
// are not fetched again, unless they changed on disk since.
TEST(DownLoadMgr, AResumedJobSkipsTheFilesItHadCompleted) {
    TPublished p;
    // Three different seeds, so no file can pass for another.
    const std::string a = Pattern(MiB + 5, 1), b = Pattern(MiB + 7, 2), c = Pattern(300, 3);
    WriteBytes(p.store / "a.bin", a);
    WriteBytes(p.store / "b.bin", b);
    WriteBytes(p.store / "sub/c.bin", c);
    p.Start();
    // The first server has a.bin and c.bin whole and cuts b.bin.
    TRawHttpServer cut([&](int fd, const std::string& head) {
        const bool isHead = head.rfind("HEAD", 0) == 0;
        // Picks the body by the name in the request; anything that is neither a.bin nor c.bin is
        // treated as b.bin.
        const std::string& body = head.find("/a.bin") != std::string::npos   ? a
                                  : head.find("/c.bin") != std::string::npos ? c
                                                                             : b;
        // Compares addresses, not contents: it asks which of the three strings was chosen above.
        if (isHead || &body != &b) {
            // a, c: whole (the server ignores ranges); HEAD: the size
            TRawHttpServer::Send(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\n\r\n" + (isHead ? "" : body));
            return;
        }
        TRawHttpServer::Send(
            fd, "HTTP/1.1 206 Partial\r\nConnection: close\r\nContent-Range: bytes 0-1048575/" +
                    std::to_string(b.size()) + "\r\nContent-Length: 1048576\r\n\r\n" + b.substr(0, 1000));
    });
    const std::vector<std::string> files = {"a.bin", "b.bin", "sub\\c.bin"};
    const long long total = static_cast<long long>(a.size() + b.size() + c.size());
    TEngineProbe first;
    ASSERT_EQ(first.Run(p.local, cut.Url("/Courseware/CW1/"), files, total), NOTIFY_DOWNLOAD_FAILED);
    ASSERT_EQ(ReadBytes(p.local / "a.bin"), a);
    // The operator touched c.bin meanwhile: it is fetched again.
    WriteBytes(p.local / "sub/c.bin", "edited");

    TEngineProbe second;
    ASSERT_EQ(second.Run(p.local, p.Base(), files, total), NOTIFY_DOWNLOAD_DONE);
    EXPECT_EQ(ReadBytes(p.local / "a.bin"), a);
    EXPECT_EQ(ReadBytes(p.local / "b.bin"), b);
    EXPECT_EQ(ReadBytes(p.local / "sub/c.bin"), c);
    // The five lines are three HEADs and one GET each for b.bin and sub/c.bin.
    auto lines = LogLines(*p.nginx, 5); // three HEADs, then the GETs
    EXPECT_TRUE(Matching(lines, "GET /Courseware/CW1/a.bin ").empty());
    // Of its 1048583 bytes 1000 are already there, and the remaining 1047583 fit in one range.
    EXPECT_EQ(Matching(lines, "GET /Courseware/CW1/b.bin ").size(), 1u); // the rest of it
    EXPECT_EQ(Matching(lines, "GET /Courseware/CW1/sub/c.bin ").size(), 1u);
    // The skipped a.bin counts as done; without its bytes the job could not reach 100 of the full
    // total.
    EXPECT_EQ(second.engine->Percent(), 100);
    EXPECT_FALSE(fs::exists(p.local / PARTIAL_FOLDER));
}
