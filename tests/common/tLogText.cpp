// Peer text in log lines: escaped so that it cannot start a line, cut so that it cannot fill one.
#include "common/uLogText.h"

#include <gtest/gtest.h>

using namespace kastrel;

TEST(LogText, EscapesControlBytesAndCutsOnCharacterBoundaries) {
    struct {
        std::string in;
        std::size_t max;
        std::string out;
    } cases[] = {
        {"D:\\Store\\CW1\\a.mp4", 512, "D:\\Store\\CW1\\a.mp4"}, // backslashes stay as they are
        {"a\r\nForged line", 512, "a\\r\\nForged line"},
        {std::string("a\0b\x1b[2J\x7f", 8), 512, "a\\x00b\\x1b[2J\\x7f"},
        {"tab\there", 512, "tab\\there"},
        {"课件", 512, "课件"},
        {"abcdef", 4, "abcd..."},
        {"abcd", 4, "abcd"},
        {"ab\ncd", 3, "ab..."}, // an escape is never cut in two
        {"a课件", 3, "a..."},   // nor a character
        {"课件", 6, "课件"},
        {"a\xe8\xaf", 2, "a..."}, // a broken character at the cut goes too
    };
    for (const auto& c : cases) EXPECT_EQ(LogText(c.in, c.max), c.out) << c.in;
    EXPECT_EQ(LogText(std::string(10000, 'x')).size(), LOG_TEXT_MAX + 3);
}

TEST(LogText, OneLineEscapesLineBreaksAndTerminalControls) {
    EXPECT_EQ(OneLine("plain\tline 课"), "plain\tline 课");
    EXPECT_EQ(OneLine("two\r\nlines\n"), "two\\r\\nlines\\n");
    // a peer's text that reaches a log unescaped cannot drive the terminal that shows it
    EXPECT_EQ(OneLine(std::string("a\x1b[31mb\0c\x7f", 10)), "a\\x1b[31mb\\x00c\\x7f");
}
