// "/WriteProject": HEAD, then 1 MiB ranges with inclusive ends into a temporary file that
// takes the target's name only when every byte arrived.
#include "tests/server/uCommandTestKit.h"

#include "common/uHttpClient.h"
#include "server/commands/uWriteProjectCommand.h"

using namespace kastrel;
using namespace kastrel::testkit;

namespace {

std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    return s;
}

class ProjectWriter : public RecvFixture {
protected:
    std::string Write(const std::string& url, const std::string& savePath) {
        THttpClient source(THttpClientOptions{2000, 5000});
        return server::WriteProject(storage.get(), url, savePath, source);
    }
    // Every file in the target's folder, so a stray temporary shows.
    std::vector<std::string> Folder(const fs::path& p) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(p)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    TFakeWeb web;
};

} // namespace

TEST_F(ProjectWriter, RangesOfOneMebibyteWithInclusiveEnds) {
    struct {
        size_t size;
        std::vector<std::string> ranges;
    } cases[] = {
        {1048576, {"0-1048575"}},
        {1048577, {"0-1048575", "1048576-"}},
        {3 * 1048576 + 10, {"0-1048575", "1048576-2097151", "2097152-3145727", "3145728-"}},
        {5, {"0-"}},
    };
    int i = 0;
    for (const auto& c : cases) {
        TFakeWeb one;
        std::string body = Pattern(c.size);
        one.Put("/p.ms", body);
        std::string save = "D:\\Projects\\" + std::to_string(i++) + "\\Project.ms\\"; // trailing "\" dropped
        ASSERT_EQ(Write(one.Url("/p.ms"), save), "0") << c.size;
        EXPECT_EQ(one.Ranges(), c.ranges) << c.size;
        EXPECT_EQ(ReadAll(Stored("D/Projects/" + std::to_string(i - 1) + "/Project.ms")), body) << c.size;
    }
}

TEST_F(ProjectWriter, ServerIgnoringRangeEndsAfterOneGet) {
    std::string body = Pattern(2 * 1048576 + 7);
    web.Put("/big", body);
    web.SetMode(TFakeWeb::EMode::IgnoreRange);
    ASSERT_EQ(Write(web.Url("/big"), "D:\\P\\big.bin"), "0");
    EXPECT_EQ(web.Gets(), 1);
    EXPECT_EQ(ReadAll(Stored("D/P/big.bin")), body);
}

TEST_F(ProjectWriter, CutDownloadKeepsTheEarlierFileAndAnswersMinusOne) {
    // Broken off, refused, or more bytes than the size said.
    for (auto mode : {TFakeWeb::EMode::CutSecond, TFakeWeb::EMode::FailSecond, TFakeWeb::EMode::ShortHead}) {
        TFakeWeb one;
        one.Put("/p", Pattern(1048576 + 100));
        one.SetMode(mode);
        fs::create_directories(Stored("D/P"));
        { std::ofstream(Stored("D/P/Project.ms")) << "earlier"; }
        EXPECT_EQ(Write(one.Url("/p"), "D:\\P\\Project.ms"), "-1");
        EXPECT_EQ(ReadAll(Stored("D/P/Project.ms")), "earlier");
        EXPECT_EQ(Folder(Stored("D/P")), std::vector<std::string>{"Project.ms"}); // no temporary left
    }
}

TEST_F(ProjectWriter, NoSizeNoUrlOrOutsideTheRootWritesNothing) {
    web.Put("/p", "data");
    web.Put("/empty", "");
    TTraceLog trace;
    EXPECT_EQ(Write(web.Url("/missing"), "D:\\P\\a"), "-1");
    EXPECT_EQ(Write(web.Url("/empty"), "D:\\P\\b"), "-1");
    EXPECT_EQ(Write("ftp://127.0.0.1/p", "D:\\P\\c"), "-1");
    EXPECT_EQ(Write("file:///etc/passwd", "D:\\P\\d"), "-1");
    EXPECT_EQ(Write(web.Url("/p"), "/etc/kastrel-should-not-exist"), "-1");
    EXPECT_EQ(Write(web.Url("/p"), "D:\\P\\..\\..\\x"), "-1");
    web.SetMode(TFakeWeb::EMode::NoHead);
    EXPECT_EQ(Write(web.Url("/p"), "D:\\P\\e"), "-1");
    EXPECT_EQ(web.Gets(), 0);
    EXPECT_FALSE(fs::exists("/etc/kastrel-should-not-exist"));
    EXPECT_TRUE(!fs::exists(Stored("D/P")) || fs::is_empty(Stored("D/P")));
    EXPECT_TRUE(trace.Has("写工作文件命令：Begin - " + web.Url("/missing")));
    EXPECT_TRUE(trace.Has("----->>" + web.Url("/missing")));
    EXPECT_TRUE(
        LogContains("WriteProject: path /etc/kastrel-should-not-exist refused: outside the storage root"));
}

TEST_F(ProjectWriter, TraceLinesOfADownload) {
    web.Put("/p", "hello");
    TTraceLog trace;
    ASSERT_EQ(Write(web.Url("/p") + "/", "D:\\P\\h.ms"), "0"); // one trailing "/" dropped from the URL
    std::vector<std::string> expected = {"写工作文件命令：Begin - " + web.Url("/p") + "/",
                                         "----->>" + web.Url("/p"),
                                         "写工作文件命令：End - " + web.Url("/p") + "/"};
    EXPECT_EQ(trace.Lines(), expected);
}
