// The "htapp" URL protocol on Windows: the protocol key under the current user's classes
// (HKCU\Software\Classes\htapp, which the system merges into HKEY_CLASSES_ROOT), so that
// registering needs no administrator.
#include "client/intake/uUrlProtocol.h"

#include "common/platform/uProcess.h"
#include "common/platform/windows/uRegistry.h"
#include "common/platform/windows/uWide.h"
#include "common/uLog.h"

namespace kastrel::client {

namespace {

constexpr const char* PROTOCOL_KEY = "Software\\Classes\\htapp";

} // namespace

std::string UrlProtocolCommand(const std::string& programPath, const std::string& home) {
    // The program's path in quotes, so that a folder with blanks cannot be read as a shorter
    // program with arguments; a --home folder is quoted as any argument is.
    std::string command = CommandLineOf(programPath, home.empty() ? std::vector<std::string>{}
                                                                  : std::vector<std::string>{"--home", home});
    return command + " \"%1\"";
}

bool RegisterUrlProtocol(const std::string& programPath, const std::string& home, bool) {
    LONG rc = TRegKey::DeleteTree(HKEY_CURRENT_USER, PROTOCOL_KEY);
    const char* step = "delete";
    auto fail = [&] {
        WriteLog("Add Upload Custom Agreement Fail");
        DebugTrace(std::string("htapp registration: ") + step + " failed: " + SystemMessage(rc));
        return false;
    };
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return fail();
    TRegKey key, icon, command;
    step = "create";
    if (!TRegKey::Create(HKEY_CURRENT_USER, PROTOCOL_KEY, key, &rc)) return fail();
    step = "write";
    if ((rc = key.SetString("", "Kastrel Upload 自定义协议")) != ERROR_SUCCESS) return fail();
    if ((rc = key.SetString("URL protocol", programPath)) != ERROR_SUCCESS) return fail();
    step = "create DefaultIcon";
    if (!TRegKey::Create(HKEY_CURRENT_USER, std::string(PROTOCOL_KEY) + "\\DefaultIcon", icon, &rc))
        return fail();
    if ((rc = icon.SetString("", programPath + ",0")) != ERROR_SUCCESS) return fail();
    step = "create shell\\open\\command";
    if (!TRegKey::Create(HKEY_CURRENT_USER, std::string(PROTOCOL_KEY) + "\\shell\\open\\command", command,
                         &rc))
        return fail();
    if ((rc = command.SetString("", UrlProtocolCommand(programPath, home))) != ERROR_SUCCESS) return fail();
    WriteLog("Add Upload Custom Agreement Succeed");
    return true;
}

} // namespace kastrel::client
