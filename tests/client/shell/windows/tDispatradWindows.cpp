// dispatrad.exe as a Windows PC runs it, under Wine: started in a program folder with a
// Chinese name, it answers its HTTP port on loopback, takes a second start's command over
// WM_COPYDATA, and ends the orderly way (tasks saved) on taskkill's stop request.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <thread>

#include "common/platform/uNet.h"
#include "common/platform/uPath.h"
#include "common/platform/uProcess.h"
#include "common/platform/uSystem.h"
#include "common/platform/windows/uInstanceName.h"
#include "common/platform/windows/uWide.h"
#include "common/uHttpClient.h"
#include "tests/support/uWinEnv.h"
// The socket headers above come before windows.h.
#include <windows.h>

namespace fs = std::filesystem;
using namespace kastrel;
using kastrel::testing::TOwnMachineDir;

namespace {

int FreePort(int type) {
    for (int port = 20000 + static_cast<int>(::GetCurrentProcessId() % 997) * 12; port < 32000; port += 7) {
        TSocket s = OpenSocket(AF_INET, type, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<u_short>(port));
        const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        CloseSocket(s);
        if (ok) return port;
    }
    return 0;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The program beside this test (both are built into the same folder).
std::string DispatradPath() {
    return Utf8Of(PathOf(ExecutablePath()).parent_path() / "dispatrad.exe");
}

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class WindowsDispatrad : public ::testing::Test {
protected:
    TOwnMachineDir machine{"dispatrad-exe"};
    fs::path prog = machine.Dir() / L"程序";
    int httpPort = FreePort(SOCK_STREAM);
    int udpPort = FreePort(SOCK_DGRAM);
    std::vector<HANDLE> started;

    // The key store of this machine dir: records of an earlier run must not hand over.
    std::wstring storeRoot = L"SOFTWARE\\Kastrel Dispatra" + InstanceNameSuffix();

    void SetUp() override {
        ::RegDeleteTreeW(HKEY_CURRENT_USER, storeRoot.c_str());
        fs::create_directories(prog);
        // Timing on with equal times: no task ever starts, so rows stay Waiting.
        std::ofstream(prog / "Dispatra.ini")
            << "[HttpServer]\nPort=" << httpPort << "\n[Upload]\nUDPPort=" << udpPort
            << "\n[Timing]\nTimingActive=1\nTimingStartTime=10:00:00\n"
               "TimingStopTime=10:00:00\n";
    }
    void TearDown() override {
        ::RegDeleteTreeW(HKEY_CURRENT_USER, storeRoot.c_str());
        for (HANDLE h : started) {
            if (::WaitForSingleObject(h, 0) == WAIT_TIMEOUT) ::TerminateProcess(h, 9);
            ::CloseHandle(h);
        }
    }
    HANDLE Start(const std::vector<std::string>& args, const std::string& program = DispatradPath()) {
        std::vector<std::string> words{"--home", Utf8Of(prog)};
        words.insert(words.end(), args.begin(), args.end());
        std::wstring line = Widen(CommandLineOf(program, words));
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!::CreateProcessW(Widen(program).c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                              nullptr, &si, &pi))
            return nullptr;
        ::CloseHandle(pi.hThread);
        started.push_back(pi.hProcess);
        return pi.hProcess;
    }
    static DWORD ExitCode(HANDLE process) {
        if (::WaitForSingleObject(process, 60000) != WAIT_OBJECT_0) return 0xFFFFFFFF;
        DWORD code = 0;
        ::GetExitCodeProcess(process, &code);
        return code;
    }
    // taskkill's request to the running instance (whichever start it was): its exit code.
    DWORD StopRunning() {
        HWND session = nullptr;
        if (!WaitFor(
                [&] {
                    session = ::FindWindowW((L"TDispatraSession" + InstanceNameSuffix()).c_str(),
                                            L"Kastrel Dispatra");
                    return session != nullptr;
                },
                std::chrono::seconds(30)))
            return 0xFFFFFFFF;
        DWORD pid = 0;
        ::GetWindowThreadProcessId(session, &pid);
        HANDLE process =
            ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, pid);
        if (!process) return 0xFFFFFFFF;
        started.push_back(process);
        ::PostMessageW(session, WM_CLOSE, 0, 0);
        return ExitCode(process);
    }
    std::optional<std::string> Get(const std::string& target) {
        THttpClientOptions o;
        o.connectMs = 1000;
        o.readMs = 5000;
        THttpClient c(o);
        std::string body;
        if (!c.Get("http://127.0.0.1:" + std::to_string(httpPort) + target, body).ok) return std::nullopt;
        return body;
    }
    std::string Log(const fs::path& folder = {}) const {
        std::string all;
        for (const auto& e : fs::directory_iterator((folder.empty() ? prog : folder) / "Log"))
            all += ReadAll(e.path());
        return all;
    }
};

std::string Task(const std::string& id) {
    return "RoomName=R1&IP=127.0.0.1&Port=1&Path=C:\\nowhere\\" + id +
           "&ArrangeDate=2026-12-18&StartTime=&StopTime=&RoomID=0&IsDelete=0&ScheduleID=0&ProcessingID=" +
           id + "&CourseName=C";
}

} // namespace

TEST_F(WindowsDispatrad, AnswersTakesASecondStartsCommandAndSavesItsTasksOnAStopRequest) {
    ASSERT_NE(httpPort, 0);
    HANDLE first = Start({"-OSBOOT"});
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(
        WaitFor([&] { return Get("/CheckProcessing?Processing=-").has_value(); }, std::chrono::seconds(60)))
        << Log();
    EXPECT_EQ(Get("/CheckProcessing?Processing=-"), std::optional<std::string>(""));

    // A second start hands its command to the first and ends.
    HANDLE second = Start({Task("P1")});
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(ExitCode(second), 0u);
    EXPECT_TRUE(
        WaitFor([&] { return Get("/CheckProcessing?Processing=P1") == std::optional<std::string>("0"); },
                std::chrono::seconds(20)));

    // taskkill's request: the orderly end, the task saved.
    EXPECT_EQ(StopRunning(), 0u);
    EXPECT_EQ(::WaitForSingleObject(first, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_NE(ReadAll(prog / "CourseInfo.xml").find("ProcessingID=P1"), std::string::npos);
    const std::string log = Log();
    EXPECT_NE(log.find("Repeat Startup Begin====>>" + Task("P1")), std::string::npos) << log;
    EXPECT_NE(log.find("Stop requested (WM_CLOSE)"), std::string::npos);
    EXPECT_NE(log.find("Application Exit"), std::string::npos);
}

TEST_F(WindowsDispatrad, AnOlderStartHandsItsArgumentToTheNewerProgramWhichRunsIt) {
    // A newer program installed elsewhere ran here once: its record names it.
    const fs::path newer = machine.Dir() / L"新版" / "dispatrad.exe";
    fs::create_directories(newer.parent_path());
    fs::copy_file(PathOf(DispatradPath()), newer);
    // The argument is all it is handed: it runs in its own program folder.
    fs::copy_file(prog / "Dispatra.ini", newer.parent_path() / "Dispatra.ini");
    const std::wstring& root = storeRoot;
    const DWORD version = 99999999;
    const std::wstring exe = newer.wstring();
    ASSERT_EQ(
        ::RegSetKeyValueW(HKEY_CURRENT_USER, root.c_str(), L"VerCount", REG_DWORD, &version, sizeof version),
        ERROR_SUCCESS);
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, root.c_str(), L"ExePath", REG_SZ, exe.c_str(),
                                static_cast<DWORD>((exe.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);

    // This start ends at once; the newer one gets the argument whole (blanks, quotes and all)
    // and, finding itself named, runs instead of handing over again.
    const std::string task = Task("P2") + "&Title=\"第 1 讲\" \\";
    HANDLE older = Start({task});
    ASSERT_NE(older, nullptr);
    EXPECT_EQ(ExitCode(older), 0u);
    EXPECT_TRUE(
        WaitFor([&] { return Get("/CheckProcessing?Processing=P2") == std::optional<std::string>("0"); },
                std::chrono::seconds(60)))
        << Log();
    EXPECT_EQ(StopRunning(), 0u);
    EXPECT_NE(Log().find("Read Regedit Version:---->>End"), std::string::npos); // the older start
    const std::string log = Log(newer.parent_path());
    EXPECT_NE(log.find("Newer version not started, it is this program: " + Utf8Of(newer)), std::string::npos)
        << log;
    EXPECT_NE(log.find("Application For the first time Start====>>" + task + "\r\n"), std::string::npos)
        << log;
}
