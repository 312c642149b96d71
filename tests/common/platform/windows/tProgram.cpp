// A running program's facilities on Windows: the instance mutex, WM_COPYDATA to the running
// instance's hidden window, stop requests from the session and from taskkill, and the
// command lines of started programs.
#include "common/platform/uInstanceChannel.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <system_error>
#include <thread>

#include "common/platform/uMainLoop.h"
#include "common/platform/uProcess.h"
#include "common/platform/uStopRequests.h"
#include "common/platform/windows/uInstanceName.h"
#include "common/platform/windows/uWide.h"
#include "tests/support/uWinEnv.h"
// The socket headers above come before windows.h, and windows.h before shellapi.h.
#include <windows.h>

#include <shellapi.h>

using namespace kastrel;
using kastrel::testing::TOwnMachineDir;

namespace {

// The session window is made by a thread of its own, the instance window at Start.
HWND FindOwnWindow(const std::wstring& cls, HWND parent = nullptr) {
    for (int i = 0; i < 3000; ++i) {
        if (HWND w =
                ::FindWindowExW(parent, nullptr, (cls + InstanceNameSuffix()).c_str(), L"Kastrel Dispatra"))
            return w;
        ::Sleep(10);
    }
    return nullptr;
}

} // namespace

TEST(InstanceChannel, TheFirstHolderGetsEveryLaterArgumentOnItsMainThread) {
    TOwnMachineDir machine("instance");
    TInstanceLock first;
    ASSERT_TRUE(first.First());
    // The spelled-out mutex exists while the first start runs.
    HANDLE seen =
        ::OpenMutexW(SYNCHRONIZE, FALSE, (Widen(INSTANCE_LOCK_NAME) + InstanceNameSuffix()).c_str());
    EXPECT_NE(seen, nullptr);
    if (seen) ::CloseHandle(seen);
    EXPECT_FALSE(TInstanceLock().First());
    EXPECT_FALSE(ForwardToRunningInstance("lost", 2, 1)); // no window yet: dropped

    TMainLoop loop;
    const DWORD mainThread = ::GetCurrentThreadId();
    std::vector<std::string> got;
    bool onMain = true;
    TInstanceServer server(
        [&](const std::string& c) {
            got.push_back(c);
            onMain = onMain && ::GetCurrentThreadId() == mainThread;
        },
        nullptr);
    server.Start();
    std::atomic<int> handled{0};
    std::thread second([&] {
        handled += ForwardToRunningInstance("RoomName=课程&Path=D:\\课\\\"x\"") ? 1 : 0;
        handled += ForwardToRunningInstance("") ? 1 : 0;
        // The text ends at the bytes sent, even without a zero among them.
        HWND w = FindOwnWindow(L"TDispatraInstance", HWND_MESSAGE);
        char bytes[] = {'a', 'b', 'c', 'd'};
        COPYDATASTRUCT data{0, 3, bytes};
        handled += ::SendMessageW(w, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)) ? 1 : 0;
        loop.Quit();
    });
    loop.Run();
    second.join();
    EXPECT_EQ(handled.load(), 3);
    EXPECT_EQ(got, (std::vector<std::string>{"RoomName=课程&Path=D:\\课\\\"x\"", "", "abc"}));
    EXPECT_TRUE(onMain);
    server.Stop();
    EXPECT_FALSE(ForwardToRunningInstance("late", 2, 1));
}

TEST(StopRequests, TaskkillQuitsTheLoopAndTheSessionEndWaitsForTheOrderlyEnd) {
    TOwnMachineDir machine("stops");
    HWND w = nullptr;
    {
        TMainLoop loop;
        TStopRequests stops(loop);
        w = FindOwnWindow(L"TDispatraSession");
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(::SendMessageW(w, WM_QUERYENDSESSION, 0, 0), TRUE); // never blocks a log-off
        // taskkill: the loop ends.
        ::PostMessageW(w, WM_CLOSE, 0, 0);
        EXPECT_EQ(loop.Run(), 0);
        // The session ends: the loop ends, and the answer waits until the orderly end is done.
        std::atomic<bool> answered{false};
        std::thread system([&] {
            ::SendMessageW(w, WM_ENDSESSION, TRUE, 0);
            answered = true;
        });
        EXPECT_EQ(loop.Run(), 0);
        // Not answered while the orderly end runs: an answer would come within moments.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (!answered.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        EXPECT_FALSE(answered.load());
        stops.Finished();
        system.join();
        EXPECT_TRUE(answered.load());
    }
    EXPECT_FALSE(::IsWindow(w)); // gone with its owner
}

TEST(StopRequests, ConsoleBreakQuitsTheLoop) {
    TOwnMachineDir machine("console");
    TMainLoop loop;
    TStopRequests stops(loop);
    // The handler runs on a thread of its own, as the system starts it.
    bool raised = false;
    loop.Post([&] {
        raised = ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0) != 0;
        if (!raised) loop.Quit(1);
    });
    const int rc = loop.Run();
    if (!raised) GTEST_SKIP() << "no console to raise the event in: error " << ::GetLastError();
    EXPECT_EQ(rc, 0);
}

TEST(StartPrograms, EveryArgumentReachesTheProgramAsItIs) {
    const std::vector<std::string> cases = {"",         "a b",    "a\"b",           "C:\\dir with blank\\",
                                            "\\\\\"\\", "课程 1", "\"%1\" & del x", "tail\\"};
    const std::string line = CommandLineOf("C:\\Program Files\\Kastrel\\dispatrad.exe", cases);
    int n = 0;
    wchar_t** words = ::CommandLineToArgvW(Widen(line).c_str(), &n);
    ASSERT_NE(words, nullptr);
    ASSERT_EQ(n, static_cast<int>(cases.size()) + 1) << line;
    EXPECT_EQ(Narrow(words[0]), "C:\\Program Files\\Kastrel\\dispatrad.exe");
    for (int i = 1; i < n; ++i) EXPECT_EQ(Narrow(words[i]), cases[static_cast<size_t>(i - 1)]) << line;
    ::LocalFree(words);

    std::string why;
    EXPECT_FALSE(StartProgram("C:\\no such folder\\none.exe", {"x"}, &why));
    EXPECT_FALSE(why.empty());
    EXPECT_FALSE(IsSafeProgramFile("C:\\no such folder\\none.exe", why));
    EXPECT_EQ(why, "does not exist");
    EXPECT_FALSE(IsSafeProgramFile("C:\\windows", why));
    EXPECT_EQ(why, "not a regular file");

    // A configured command line starts as the system takes one (the program looked up in the
    // system's folders).
    TOwnMachineDir machine("command-line");
    const std::filesystem::path made = machine.Dir() / "started";
    StartCommandLine("cmd.exe /c mkdir " + Narrow(made.wstring()));
    bool seen = false;
    for (int i = 0; i < 1000 && !(seen = std::filesystem::is_directory(made)); ++i) ::Sleep(10);
    EXPECT_TRUE(seen);
    EXPECT_THROW(StartCommandLine("no-such-program-here.exe x"), std::system_error);
}
