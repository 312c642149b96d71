// Trace lines reach the Windows debug output only while traces are wanted.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/platform/windows/uWide.h"
#include "common/uLog.h"

#include <windows.h>

using namespace kastrel;

namespace {

std::mutex gSeenMutex;
std::vector<std::string> gSeen;

// OutputDebugString raises an exception a debugger would take; seen first here, it is
// recorded and the program goes on as if a debugger had taken it.
LONG CALLBACK SeeDebugOutput(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* r = info->ExceptionRecord;
    if (r->NumberParameters < 2) return EXCEPTION_CONTINUE_SEARCH;
    std::string text;
    if (r->ExceptionCode == DBG_PRINTEXCEPTION_WIDE_C)
        text = Narrow(reinterpret_cast<const wchar_t*>(r->ExceptionInformation[1]));
    else if (r->ExceptionCode == DBG_PRINTEXCEPTION_C)
        text = reinterpret_cast<const char*>(r->ExceptionInformation[1]);
    else
        return EXCEPTION_CONTINUE_SEARCH;
    std::lock_guard<std::mutex> lk(gSeenMutex);
    gSeen.push_back(text);
    return EXCEPTION_CONTINUE_EXECUTION;
}

std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lk(gSeenMutex);
    return gSeen;
}

// The line as a debugger gets it: in UTF-16, or (from systems that pass on only the narrow
// form) in the ANSI code page.
bool SeenLine(const std::string& line) {
    const std::wstring wide = Widen(line);
    std::string ansi(wide.size() * 4 + 1, '\0');
    const int n = ::WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), ansi.data(),
                                        static_cast<int>(ansi.size()), nullptr, nullptr);
    ansi.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    for (const auto& s : Seen())
        if (s == line || s == ansi) return true;
    return false;
}

} // namespace

TEST(WindowsDebugOutput, TraceLinesGoThereOnlyWhileTracesAreWanted) {
    PVOID handler = ::AddVectoredExceptionHandler(1, SeeDebugOutput);
    ASSERT_NE(handler, nullptr);
    SetTraceToStderr(false);
    DebugTrace("hidden line");
    RawTrace("hidden raw line");
    SetTraceToStderr(true);
    DebugTrace("shown \xe4\xb8\x8a\xe4\xbc\xa0 line");
    RawTrace("shown raw line");
    DebugTraceLines({"first of two", "second of two"});
    SetTraceToStderr(false);
    ::RemoveVectoredExceptionHandler(handler);

    EXPECT_FALSE(SeenLine("hidden line\n"));
    EXPECT_FALSE(SeenLine("hidden raw line\n"));
    EXPECT_TRUE(SeenLine("shown \xe4\xb8\x8a\xe4\xbc\xa0 line\n"));
    EXPECT_TRUE(SeenLine("shown raw line\n"));
    EXPECT_TRUE(SeenLine("first of two\nsecond of two\n"));
    for (const auto& s : Seen()) EXPECT_EQ(s.find("hidden"), std::string::npos) << s;
}
