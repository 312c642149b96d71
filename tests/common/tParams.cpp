#include "common/uParams.h"

#include <gtest/gtest.h>

using namespace kastrel;

struct TValueCase {
    const char* text;
    const char* key;
    const char* expected;
};

TEST(ParamValue, GeneralReadingTable) {
    const TValueCase cases[] = {
        {"IP=10.0.0.5&Port=1010", "IP", "10.0.0.5"},
        {"IP=10.0.0.5&Port=1010", "Port", "1010"},
        {"ip=10.0.0.5", "IP", "10.0.0.5"},          // key case ignored
        {"IP=1.1.1.1&IP=2.2.2.2", "IP", "1.1.1.1"}, // first wins
        {"Editer=&FKResourceID=", "Editer", "0"},   // empty -> default
        {"Editer=&FKResourceID=", "FKResourceID", "0"},
        {"Port=1", "VideoQality", "2"}, // missing -> default
        {"Port=1", "CourseName", ""},
        {"Title=Big Room&IP=1", "Title", "Big"},                  // a blank ends the item
        {"Title=Big\tRoom", "Title", "Big"},                      // so does a control character
        {"  \x01IP=9.9.9.9", "IP", "9.9.9.9"},                    // leading blanks skipped
        {"\"Title=Big Room\"&IP=1", "Title", "Big Room"},         // a quoted item keeps its blanks
        {"\"Title=say \"\"hi\"\"\"&IP=1", "Title", "say \"hi\""}, // doubled quote is one quote
        {"IP=1&Port=", "Port", ""},                               // trailing empty value
        {"IP=1&", "IP", "1"},                                     // trailing "&"
        {"IPX=1&IP=2", "IP", "2"},                                // whole key must match
        {"IP==3", "IP", "=3"},                                    // only the first "=" splits
        {"RecID=7 & Duration=5", "Duration", "5"},                // blanks around "&"
        {"", "RecID", "0"},
    };
    for (const auto& c : cases) EXPECT_EQ(ParamValue(c.text, c.key), c.expected) << c.text << " / " << c.key;
}

TEST(ParamRoomName, FirstPairMinusNineCharacters) {
    EXPECT_EQ(ParamRoomName("RoomName=Room 101&IP=1.2.3.4"), "Room 101");
    EXPECT_EQ(ParamRoomName("IP=1.2.3.4&RoomName=X"), "4"); // the name of the first pair is not looked at
    EXPECT_EQ(ParamRoomName("RoomName=Solo"), "");          // no "&" at all
    EXPECT_EQ(ParamRoomName("Room=1&IP=2"), "");            // shorter than the key
}

TEST(ParamPath, RelativeToArrangeDate) {
    EXPECT_EQ(ParamPath("RoomName=R&IP=1&Port=2&Path=D:\\My Course\\x&ArrangeDate=2024-01-01"),
              "D:\\My Course\\x");
    EXPECT_EQ(ParamPath("RoomName=R&Path=/home/rec/c 1&ArrangeDate=1&Title=T"), "/home/rec/c 1");
    EXPECT_EQ(ParamPath("RoomName=R&ArrangeDate=1&Path=D:\\x"), ""); // Path is the last pair
    EXPECT_EQ(ParamPath("RoomName=R&Path=D:\\x&Title=T"), "");       // no &ArrangeDate
    EXPECT_EQ(ParamPath("Path=abc&ArrangeDate=1"), "abc");
}

// The quoted form this program writes: an item that opens with a quote runs to its closing
// quote, so a value's "&", blanks and quotes stay its own.
TEST(ParamItems, QuotedFormIsWrittenOnlyWhereNeededAndReadWhole) {
    struct {
        const char* value;
        bool blanksAllowed;
        const char* item;
    } cases[] = {
        {"plain", false, "K=plain"},
        {"", false, "K="},
        {"Q&A", false, "\"K=Q&A\""},
        {"Lecture Two", false, "\"K=Lecture Two\""},
        {"Lecture Two", true, "K=Lecture Two"}, // the first pair's reading keeps blanks
        {"a\"b", true, "\"K=a\"\"b\""},
        {"tab\there", false, "\"K=tab\there\""},
        {"end ", false, "\"K=end \""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatParamItem("K", c.value, c.blanksAllowed), c.item) << c.value;
        EXPECT_EQ(ParamValue("A=1&" + FormatParamItem("K", c.value) + "&B=2", "K"), c.value) << c.value;
    }
    // The first pair and the path learn the quoted form.
    EXPECT_EQ(ParamRoomName("\"RoomName=Q&A\"&IP=1"), "Q&A");
    EXPECT_EQ(ParamRoomName("\"RoomName=say \"\"hi\"\"\"&IP=1"), "say \"hi\"");
    EXPECT_EQ(ParamPath("RoomName=R&\"Path=/rec/Q&A 2\"&ArrangeDate=1"), "/rec/Q&A 2");
    EXPECT_EQ(ParamPath("\"Path=/rec/a\"\"b\""), "/rec/a\"b"); // quoted: whole wherever it stands
    EXPECT_EQ(ParamValue("RoomName=R&\"Path=/rec/c1&IsDelete=1\"&ArrangeDate=1&IsDelete=0", "IsDelete"), "0");
}

TEST(ParamPath, TheItemWhoseKeyIsPath) {
    // "Path" inside an earlier value is not the key.
    EXPECT_EQ(ParamPath("RoomName=Pathology Lab&IP=1&Path=/rec/x&ArrangeDate=1"), "/rec/x");
    EXPECT_EQ(ParamPath("\"RoomName=Pathology&Path=/evil\"&Path=/rec/x&ArrangeDate=1"), "/rec/x");
    EXPECT_EQ(ParamPath("RoomName=R&XPath=/no&Path=/rec/y&ArrangeDate=1"), "/rec/y");
    EXPECT_EQ(ParamPath("RoomName=R&path=/lower&ArrangeDate=1"), ""); // the key's case counts
}

TEST(ParamItems, RemoveKeepsTheRestByteForByte) {
    struct {
        const char* text;
        const char* out;
    } cases[] = {
        {"A=1&CWName=&B=2&cwname=CW1", "A=1&B=2"},
        {"CWName=CW1&A=1", "A=1"},
        {"A=1&Path=C:\\My Course&CWName=X", "A=1&Path=C:\\My Course"},
        {"A=1&\"CWName=a&b\"&B=2", "A=1&B=2"},
        {"A=1&CWNameX=1&B=2&", "A=1&CWNameX=1&B=2&"},
        {"A=1", "A=1"},
    };
    for (const auto& c : cases) EXPECT_EQ(RemoveParamItems(c.text, "CWName"), c.out) << c.text;
    EXPECT_EQ(ParamValues("CWName=&A=1&cwname=CW1&\"CWName=x y\"", "CWName"),
              (std::vector<std::string>{"", "CW1", "x y"}));
}
