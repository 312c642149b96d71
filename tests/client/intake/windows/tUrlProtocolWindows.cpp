// The htapp protocol key on Windows: written whole under the current user's classes at every
// start, naming the program that started last, its path quoted in the open command.
#include "client/intake/uUrlProtocol.h"

#include <gtest/gtest.h>

#include "common/platform/windows/uWide.h"
// The socket headers above come before windows.h.
#include <windows.h>

using namespace kastrel;
using namespace kastrel::client;

namespace {

std::string Value(const std::wstring& key, const wchar_t* name) {
    wchar_t data[2048] = {};
    DWORD size = sizeof data, type = 0;
    if (::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_SZ, &type, data, &size) !=
        ERROR_SUCCESS)
        return "<missing>";
    return Narrow(data);
}

const std::wstring KEY = L"Software\\Classes\\htapp";

} // namespace

TEST(WindowsUrlProtocol, KeyNamesTheProgramThatStartedLastQuoted) {
    // A key left by an older program, with a part the new one does not write.
    HKEY stale = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, (KEY + L"\\shell\\edit").c_str(), 0, nullptr, 0, KEY_WRITE,
                                nullptr, &stale, nullptr),
              ERROR_SUCCESS);
    ::RegCloseKey(stale);

    const std::string program = "C:\\Program Files\\Kastrel 课程\\dispatrad.exe";
    ASSERT_TRUE(RegisterUrlProtocol(program));
    EXPECT_EQ(Value(KEY, nullptr), "Kastrel Upload 自定义协议");
    EXPECT_EQ(Value(KEY, L"URL protocol"), program);
    EXPECT_EQ(Value(KEY + L"\\DefaultIcon", nullptr), program + ",0");
    // Quoted: a blank in the folder cannot make "C:\Program" the program.
    EXPECT_EQ(Value(KEY + L"\\shell\\open\\command", nullptr), "\"" + program + "\" \"%1\"");
    HKEY gone = nullptr;
    EXPECT_NE(::RegOpenKeyExW(HKEY_CURRENT_USER, (KEY + L"\\shell\\edit").c_str(), 0, KEY_READ, &gone),
              ERROR_SUCCESS);

    // A later start with a program folder of its own passes it on, a trailing backslash and all.
    ASSERT_TRUE(RegisterUrlProtocol("D:\\k\\dispatrad.exe", "D:\\data\\"));
    EXPECT_EQ(Value(KEY + L"\\shell\\open\\command", nullptr),
              "\"D:\\k\\dispatrad.exe\" \"--home\" \"D:\\data\\\\\" \"%1\"");
    EXPECT_EQ(Value(KEY, L"URL protocol"), "D:\\k\\dispatrad.exe");
    ::RegDeleteTreeW(HKEY_CURRENT_USER, KEY.c_str());
}
