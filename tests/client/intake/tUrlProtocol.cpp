/*
 * Registers the htapp link handler in a temporary home and checks what a Linux desktop would read,
 * the desktop entry and mimeapps.list, together with the log. Each registering test points the XDG
 * variables at its own folder before it calls RegisterUrlProtocol, since the target paths come
 * from them. The last test builds a whole user and system setup with dead and live handlers.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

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
    // The blank in the folder makes the quotes necessary, while TryExec below takes a bare path.
    // The desktop puts the clicked link in place of %u.
    EXPECT_NE(entry.find("Exec=\"/opt/new dir/dispatrad\" --home \"/srv/dispatra/\" %u\n"),
              std::string::npos);
    // A removed program's entry is passed over by desktops and xdg-open.
    EXPECT_NE(entry.find("TryExec=/opt/new dir/dispatrad\n"), std::string::npos);
    // The second call replaces the entry as a whole rather than adding to it.
    EXPECT_EQ(entry.find("/opt/old"), std::string::npos);
    EXPECT_NE(entry.find("Name=Kastrel Upload 自定义协议"), std::string::npos);
    EXPECT_NE(home.LogText().find("Add Upload Custom Agreement Succeed"), std::string::npos);
}

TEST(UrlProtocol, ExecQuotingKeepsSpecialCharactersLiteral) {
    // Two layers of escaping add up here. Quoting puts a backslash before $, backquote, double
    // quote and backslash; the desktop file's string rules then double every backslash. So $ gets
    // two backslashes in front and a single backslash ends as four, while % is written %% to keep
    // it from being read as a field code.
    EXPECT_NE(UrlProtocolEntry("/a/$x`y\"z\\w%1").find("Exec=\"/a/\\\\$x\\\\`y\\\\\"z\\\\\\\\w%%1\" %u"),
              std::string::npos);
}

TEST(UrlProtocol, UnwritableFolderIsLoggedAsFailure) {
    TTempHome home("url");
    // Creating a folder below a regular file fails even for root, which permission bits would not
    // ensure.
    std::ofstream(home.dir / "file") << "x";
    ::setenv("XDG_DATA_HOME", (home.dir / "file").c_str(), 1); // a file where the folder should be
    EXPECT_FALSE(RegisterUrlProtocol("/opt/dispatrad", "", false));
    EXPECT_NE(home.LogText().find("Add Upload Custom Agreement Fail"), std::string::npos);
}

namespace {
void WriteText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
// Sets variables for one test and puts the old values back.
class TEnv {
public:
    void Set(const char* name, const char* value) {
        // The pointer from getenv may go stale once the variable changes, so the value is copied
        // first; nullopt marks a variable that was not set, as opposed to an empty one.
        const char* old = std::getenv(name);
        FOld.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~TEnv() {
        // Backwards, so that a name set twice ends with its oldest value.
        for (auto it = FOld.rbegin(); it != FOld.rend(); ++it)
            it->second ? ::setenv(it->first.c_str(), it->second->c_str(), 1) : ::unsetenv(it->first.c_str());
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> FOld;
};
std::string Entry(const std::string& exec) {
    return "[Desktop Entry]\nType=Application\nExec=" + exec + "\nMimeType=x-scheme-handler/htapp;\n";
}
} // namespace

// A package removed, or the program moved: its handler and the mimeapps.list lines that name
// it go, the live handlers and every other line stay.
TEST(UrlProtocol, StaleHandlersOfAMissingProgramAreRemovedAtStart) {
    TTempHome home("url");
    TEnv env;
    env.Set("HOME", home.dir.c_str());
    // Unset, these two fall back to .local/share and .config below HOME; XDG_DATA_DIRS is
    // redirected as well, to keep the machine's own handlers out of the result.
    env.Set("XDG_DATA_HOME", nullptr);
    env.Set("XDG_CONFIG_HOME", nullptr);
    env.Set("XDG_DATA_DIRS", (home.dir / "system").c_str());
    fs::path apps = home.dir / ".local/share/applications";
    fs::path program = home.dir / "bin/dispatra";
    WriteText(program, "#!/bin/sh\n");
    fs::permissions(program, fs::perms::owner_all);
    WriteText(apps / URL_PROTOCOL_DESKTOP_FILE, UrlProtocolEntry("/opt/removed/dispatra"));
    WriteText(apps / "old-htapp.desktop", Entry("\"/opt/removed/dispatra\" %u"));
    WriteText(apps / "live-htapp.desktop", Entry("sh -c true %u")); // found through PATH
    WriteText(home.dir / "system/applications/system-htapp.desktop", Entry("/bin/sh %u"));
    // The default line names just a dead handler and must vanish whole. The added line loses
    // gone.desktop, which has no file, and keeps its other three in order. The removed line stays
    // although it names a dead handler.
    const std::string list = "[Default Applications]\n"
                             "text/html=browser.desktop\n"
                             "x-scheme-handler/htapp=old-htapp.desktop;\n"
                             "[Added Associations]\n"
                             "x-scheme-handler/htapp=gone.desktop;live-htapp.desktop;" +
                             std::string(URL_PROTOCOL_DESKTOP_FILE) +
                             ";system-htapp.desktop;\n"
                             "[Removed Associations]\n"
                             "x-scheme-handler/htapp=old-htapp.desktop;\n";
    WriteText(home.dir / ".config/mimeapps.list", list);

    ASSERT_TRUE(RegisterUrlProtocol(program.string(), "", false));

    EXPECT_EQ(ReadText(home.dir / ".config/mimeapps.list"),
              "[Default Applications]\n"
              "text/html=browser.desktop\n"
              "[Added Associations]\n"
              "x-scheme-handler/htapp=live-htapp.desktop;" +
                  std::string(URL_PROTOCOL_DESKTOP_FILE) +
                  ";system-htapp.desktop;\n"
                  "[Removed Associations]\n"
                  "x-scheme-handler/htapp=old-htapp.desktop;\n");
    std::string entry = ReadText(apps / URL_PROTOCOL_DESKTOP_FILE);
    EXPECT_NE(entry.find("TryExec=" + program.string() + "\n"), std::string::npos) << entry;
    EXPECT_TRUE(fs::exists(apps / "old-htapp.desktop")); // not ours: only no longer the handler
    std::string log = home.LogText();
    // Registration writes this file again under the same name, so only the log can show that the
    // stale one was removed.
    EXPECT_NE(log.find("Stale htapp handler removed: " + (apps / URL_PROTOCOL_DESKTOP_FILE).string() +
                       " named /opt/removed/dispatra, which is gone"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("old-htapp.desktop names /opt/removed/dispatra, which is gone"), std::string::npos)
        << log;
    // Two kinds of stale: above, the entry file exists but its program does not; here the entry
    // file itself is missing.
    EXPECT_NE(log.find("its entry gone.desktop is gone"), std::string::npos) << log;

    // A second start finds nothing stale and leaves the list as it is.
    auto before = fs::last_write_time(home.dir / ".config/mimeapps.list");
    std::string listNow = ReadText(home.dir / ".config/mimeapps.list");
    ASSERT_TRUE(RegisterUrlProtocol(program.string(), "", false));
    EXPECT_EQ(ReadText(home.dir / ".config/mimeapps.list"), listNow);
    // The time catches a rewrite with identical text, which the comparison above cannot see.
    EXPECT_EQ(fs::last_write_time(home.dir / ".config/mimeapps.list"), before);
}
