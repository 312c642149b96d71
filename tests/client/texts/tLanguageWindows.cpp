// The language set follows the Windows user's locale. ctest runs this twice under Wine: as
// the prefix is, and with a Chinese user locale (KASTREL_EXPECT_LOCALE names the one to see).
#include <cstdlib>
#include <gtest/gtest.h>

#include "client/texts/uLanguage.h"
#include "common/platform/uSystem.h"

using namespace kastrel;
using namespace kastrel::client;

TEST(WindowsLanguage, TheUsersLocaleChoosesTheSet) {
    const std::string locale = UserLocaleName();
    ASSERT_FALSE(locale.empty());
    if (const char* expected = std::getenv("KASTREL_EXPECT_LOCALE")) {
        EXPECT_EQ(locale, expected);
    }
    const bool chinese = locale.rfind("zh", 0) == 0;
    EXPECT_EQ(ChooseLanguageSet(65001), chinese ? TLanguageSet::Chinese : TLanguageSet::Other) << locale;
    EXPECT_EQ(ChooseLanguageSet(936), TLanguageSet::Chinese);
}
