// The CMS requests: URLs as the CMS expects them and the reading of its answers.
#include <gtest/gtest.h>

#include "client/upload/uCmsClient.h"

using namespace kastrel::client;

namespace {

// Compares request URLs and parsed CMS answers with exact literals; no request is sent. One sample
// task feeds the URL checks, so its values recur in every expected query. Relative page names are
// put under the task's IP and Port, and names that begin with "http" keep their own host. The
// answer checks hand literal text to the parsers and look at which fields were filled.
TCourseInfoRec SampleTask() {
    TCourseInfoRec t;
    LoadCurrentTask(
        t, "RoomName=教室&IP=10.1.1.1&Port=8080&Path=/rec/c&ArrangeDate=2013-10-15&StartTime=08:00:00"
           "&StopTime=09:00:00&RoomID=7&IsDelete=1&ScheduleID=3&FKResourceID=0&RecID=11&CourseName=C"
           "&MainTeacher=T&Title=Ti&Duration=60");
    return t;
}

} // namespace

TEST(CmsClient, RequestUrls) {
    TCourseInfoRec t = SampleTask();
    EXPECT_EQ(GetUrlRequestUrl(t, 42), "http://10.1.1.1:8080/UploadResource/Geturl.htm?ABCD=42");
    // The room name goes out as its UTF-8 bytes in percent form, while the colons in the times
    // stay as they are.
    EXPECT_EQ(GetPathRequestUrl("GetPath.aspx", t, 7),
              "http://10.1.1.1:8080/UploadResource/GetPath.aspx?ArrangeDate=2013-10-15&StartTime=08:00:00"
              "&StopTime=09:00:00&RoomID=7&RoomName=%E6%95%99%E5%AE%A4&ABCD=7&CourseName=C&FKResourceID=0");
    // A whole URL is returned unchanged: the task adds no keys, even though the address already
    // has a query.
    EXPECT_EQ(GetPathRequestUrl("http://cms/p.aspx?x=1", t, 7), "http://cms/p.aspx?x=1");
    EXPECT_EQ(GetPathRequestUrl("Http://cms/p.aspx", t, 7).find("http://10.1.1.1"),
              0u); // "http" is case-sensitive

    // Title is escaped byte by byte, plain letters included, so "Ti" becomes %54%69, while
    // CourseName and MainTeacher stay readable. Editer=0 and VideoQality=2 appear although the
    // task text names neither.
    EXPECT_EQ(
        WriteDatabaseRequestUrl("WriteDatabase.aspx", "Web/1.2.3.4/7/CW1/content.html", t, 99),
        "http://10.1.1.1:8080/UploadResource/WriteDatabase.aspx?Path=Web/1.2.3.4/7/CW1/content.html"
        "&ArrangeDate=2013-10-15&StartTime=08:00:00&StopTime=09:00:00&RoomID=7&RoomName=%E6%95%99%E5%AE%A4"
        "&ScheduleID=3&Editer=0&FKResourceID=0&VideoQality=2&Duration=60&RecID=11&CourseName=C"
        "&MainTeacher=T&Title=%54%69&ABCD=99");
    // A whole URL: only the twelve keys of the short form.
    EXPECT_EQ(
        WriteDatabaseRequestUrl("http://cms:81/w.aspx", "P", t, 99),
        "http://cms:81/w.aspx?Path=P&ArrangeDate=2013-10-15&StartTime=08:00:00&StopTime=09:00:00&RoomID=7"
        "&RoomName=%E6%95%99%E5%AE%A4&ScheduleID=3&Editer=0&FKResourceID=0&VideoQality=2&Duration=60");
}

TEST(CmsClient, GetUrlAnswer) {
    // Element names and HtmlType values match in any letter case, and the unrelated element is
    // skipped.
    auto a =
        ParseGetUrlAnswer("<r><HTML HtmlType=\"getpath\" URL=\"A.aspx\"/><Html HtmlType=\"WriteDatabase\" "
                          "URL=\"W1\"/><Html HtmlType=\"WRITEDATABASE\" URL=\"W2\"/><Other/></r>");
    EXPECT_TRUE(a.HasRoot);
    EXPECT_EQ(a.GetPathURL, "A.aspx");
    EXPECT_EQ(a.WriteDatabaseURL, "W2"); // a later entry overwrites an earlier one
    // HasRoot tells only that a root element was read; it may hold no entries.
    EXPECT_TRUE(ParseGetUrlAnswer("<r/>").HasRoot);
    for (const char* bad : {"", "not xml", "<r><Html", "<?xml version=\"1.0\"?><r/>"}) {
        SCOPED_TRACE(bad);
        // With a declaration first, the first node is not the element: nothing is found.
        auto b = ParseGetUrlAnswer(bad);
        EXPECT_TRUE(b.GetPathURL.empty());
    }
    EXPECT_FALSE(ParseGetUrlAnswer("").HasRoot);
    EXPECT_FALSE(ParseGetUrlAnswer("garbage <<<").HasRoot);
}

TEST(CmsClient, GetPathAnswer) {
    auto a = ParseGetPathAnswer("<p><virpath virpath=\"D:\\S\" virname=\"Web\" serverip=\"10.0.0.5\"/></p>");
    EXPECT_EQ(a.Virpath, "D:\\S");
    EXPECT_EQ(a.Virname, "Web");
    EXPECT_EQ(a.ServerIP, "10.0.0.5");
    // The second element differs only in letter case and still counts. It names no serverip, so
    // the "1" of the first must not survive beside the new path "C".
    auto later =
        ParseGetPathAnswer("<p><virpath virpath=\"A\" virname=\"B\" serverip=\"1\"/><VIRPATH virpath=\"C\" "
                           "virname=\"D\"/></p>");
    EXPECT_EQ(later.Virpath, "C");
    EXPECT_EQ(later.ServerIP, ""); // each virpath element clears it first
    // Attribute names in another case are seen but read by their exact names: empty values.
    auto cased = ParseGetPathAnswer("<p><virpath VirPath=\"A\" virname=\"B\"/></p>");
    EXPECT_EQ(cased.Virpath, "");
    EXPECT_EQ(cased.Virname, "B");
    EXPECT_FALSE(ParseGetPathAnswer("").HasRoot);
    // An element without attributes gives an empty path, not an error.
    EXPECT_FALSE(ParseGetPathAnswer("<p><virpath/></p>").Virpath.size());
}

TEST(CmsClient, RegistrationAnswer) {
    // The whole answer counts once surrounding blanks and line ends are ignored: " TRUE \r\n"
    // passes, "0 0" does not. Both "0" and "1" mean accepted.
    struct {
        const char* answer;
        bool accepted;
    } cases[] = {{"0", true}, {" TRUE \r\n", true}, {"1", true},   {"true", true}, {"2", false},
                 {"", false}, {"-1", false},        {"ok", false}, {"0 0", false}};
    for (const auto& c : cases) EXPECT_EQ(RegistrationAccepted(c.answer), c.accepted) << c.answer;
}
