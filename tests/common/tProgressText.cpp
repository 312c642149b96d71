// Which list texts the views draw as a progress bar.
#include "common/uProgressText.h"

#include <gtest/gtest.h>

using kastrel::ProgressOfText;

// The whole number before the optional percent sign counts: "Uploading 1000%" is refused, not read
// as 0 from its last digits.
TEST(ProgressText, AWholeNumberUpToAHundredAtTheEndIsAPercentage) {
    const struct {
        const char* text;
        int percent; // -1: not a percentage
    } cases[] = {
        {"45", 45},
        {"0", 0},
        {"100", 100},
        {"Uploading 45%", 45},
        {"上传中 7%", 7},
        {"101", -1},
        {"-2", -1},
        {"Succeed", -1},
        {"", -1},
        {"%", -1},
        {"Uploading 1000%", -1},
        {"45% done", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Compared only for accepted texts, so what a refused text leaves in percent is not
        // checked.
        int percent = -1;
        EXPECT_EQ(ProgressOfText(c.text, percent), c.percent >= 0);
        if (c.percent >= 0) {
            EXPECT_EQ(percent, c.percent);
        }
    }
}
