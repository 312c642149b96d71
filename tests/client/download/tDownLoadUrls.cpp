/*
 * Pins how text from a course list or a command becomes a local path or a URL. The first test runs
 * a table of entries through CourseRelativePath, which either gives a clean relative path or
 * refuses with a reason. The second compares the URL builders with exact strings, so a change in
 * which characters are escaped shows at once.
 */
#include "client/download/uDownLoadUrls.h"

#include <gtest/gtest.h>

using namespace kastrel::client;

TEST(DownLoadUrls, CourseEntriesStayInsideTheCourseFolder) {
    // The relative field is compared only in rows where ok is true; refused rows leave it empty.
    struct TCase {
        const char* entry;
        bool ok;
        const char* relative;
    } cases[] = {
        {"images\\b.png", true, "images/b.png"},
        {"a/./b//c.txt", true, "a/b/c.txt"},
        {"讲义 一.txt", true, "讲义 一.txt"},
        {"..\\x", false, ""},
        {"a/../../x", false, ""},
        {"/etc/passwd", false, ""},
        {"\\\\server\\share\\x", false, ""},
        {"C:\\x", false, ""},
        {"", false, ""},
        {"a\nb", false, ""},
        {"./", false, ""},
        {"a..b/c..d", true, "a..b/c..d"},
        // names Windows reads as another file
        {"a.txt:evil", false, ""},
        {"sub/CON", false, ""},
        {"nul.txt", false, ""},
        {"Com1.log", false, ""},
        {"lpt9", false, ""},
        {"a.txt.", false, ""},
        {".kastrel-partial./x.part", false, ""},
        {"dir /a.txt", false, ""},
        {"a?.txt", false, ""},
        {"console.txt", true, "console.txt"},
        {"COM10", true, "COM10"},
        {"a. b/c", true, "a. b/c"},
    };
    for (const auto& c : cases) {
        // rel starts with other text, so an accepted row passes only if the function really
        // overwrites it.
        std::string rel = "unchanged", reason;
        EXPECT_EQ(CourseRelativePath(c.entry, rel, reason), c.ok) << c.entry;
        if (c.ok) {
            EXPECT_EQ(rel, c.relative) << c.entry;
        } else {
            EXPECT_FALSE(reason.empty()) << c.entry;
        }
    }
}

TEST(DownLoadUrls, ValuesCannotBreakTheRequest) {
    EXPECT_EQ(CourseFileUrl("http://h/Courseware/CW1/", "images/a b#1%.png"),
              "http://h/Courseware/CW1/images/a%20b%231%25.png");
    // The character is three bytes in UTF-8, and each byte is escaped by itself.
    EXPECT_EQ(CourseFileUrl("http://h/c/", "数"), "http://h/c/%E6%95%B0");
    // a course URL from a command, with a blank and quotes, still makes a valid request
    EXPECT_EQ(CourseFileUrl("http://h/no ne/\"x\"/", "a.txt"), "http://h/no%20ne/%22x%22/a.txt");
    // SafeUrl takes a finished URL, so "?", "&" and the existing "%41" stay as they are.
    // CourseFileUrl above takes a plain file name, where "%" is an ordinary character and becomes
    // "%25".
    EXPECT_EQ(SafeUrl("http://h:8/a b/课?x=1&y=%41"), "http://h:8/a%20b/%E8%AF%BE?x=1&y=%41");
    // the record id of a command cannot add a parameter or end the URL early
    EXPECT_EQ(DownStateUrl(9200, "7&State=9#x", "1"),
              "http://127.0.0.1:9200/DownState?ID=7%26State=9%23x&State=1");
    EXPECT_EQ(OpenFileUrl(9300, "7", "/home/t/Down Course/CW1/", "0"),
              "http://127.0.0.1:9300/OpenFile?ID=7&FilePath=/home/t/Down%20Course/CW1/"
              "&IP=127.0.0.1&DeleteCourse=0");
    // The length is given because a plain literal would end at the zero byte and give just "a".
    EXPECT_EQ(UrlValue(std::string("a\0b", 3)), "a%00b");
    EXPECT_EQ(CourseFolderUrl("10.0.0.5", "80", "9"), "http://10.0.0.5:80/UploadResource/GetPath.aspx?ID=9");
}
