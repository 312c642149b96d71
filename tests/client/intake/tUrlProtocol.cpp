#include <gtest/gtest.h>

#include "client/intake/uUrlProtocol.h"
#include "tests/client/intake/uIntakeTestKit.h"

using namespace kastrel::client;
using namespace kastrel::client::test;

TEST(UrlProtocol, DesktopEntryNamesTheProgramThatStartedLast) {
    TTempHome home("url");
    ::setenv("XDG_DATA_HOME", (home.dir / "data").c_str(), 1);
    ASSERT_TRUE(RegisterUrlProtocol("/opt/old/dispatrad", "", false));
    ASSERT_TRUE(RegisterUrlProtocol("/opt/new dir/dispatrad", "/srv/dispatra/", false));
    std::ifstream in(home.dir / "data/applications" / URL_PROTOCOL_DESKTOP_FILE);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string entry = ss.str();
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/htapp;\n"), std::string::npos);
    EXPECT_NE(entry.find("Exec=\"/opt/new dir/dispatrad\" --home \"/srv/dispatra/\" %u\n"),
              std::string::npos);
    // A removed program's entry is passed over by desktops and xdg-open.
    EXPECT_NE(entry.find("TryExec=/opt/new dir/dispatrad\n"), std::string::npos);
    EXPECT_EQ(entry.find("/opt/old"), std::string::npos);
    EXPECT_NE(entry.find("Name=Kastrel Upload 自定义协议"), std::string::npos);
    EXPECT_NE(home.LogText().find("Add Upload Custom Agreement Succeed"), std::string::npos);
}

TEST(UrlProtocol, ExecQuotingKeepsSpecialCharactersLiteral) {
    EXPECT_NE(UrlProtocolEntry("/a/$x`y\"z\\w%1").find("Exec=\"/a/\\\\$x\\\\`y\\\\\"z\\\\\\\\w%%1\" %u"),
              std::string::npos);
}

TEST(UrlProtocol, UnwritableFolderIsLoggedAsFailure) {
    TTempHome home("url");
    std::ofstream(home.dir / "file") << "x";
    ::setenv("XDG_DATA_HOME", (home.dir / "file").c_str(), 1); // a file where the folder should be
    EXPECT_FALSE(RegisterUrlProtocol("/opt/dispatrad", "", false));
    EXPECT_NE(home.LogText().find("Add Upload Custom Agreement Fail"), std::string::npos);
}
