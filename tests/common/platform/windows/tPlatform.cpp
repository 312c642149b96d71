// The machine-wide facilities on Windows: named mutexes for the locks, the local profile for
// the machine dir, UTF-16 paths underneath.
#include "common/uPlatform.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <thread>
#include <windows.h>

#include "common/platform/windows/uWide.h"

namespace fs = std::filesystem;
using namespace kastrel;

namespace {

// Sets an environment variable for one test and puts the old value back afterwards.
class TEnvVar {
public:
    TEnvVar(const wchar_t* name, const std::wstring& value) : FName(name) {
        const wchar_t* old = ::_wgetenv(name);
        if (old) FOld = old;
        FHad = old != nullptr;
        ::_wputenv_s(name, value.c_str());
    }
    ~TEnvVar() { ::_wputenv_s(FName.c_str(), FHad ? FOld.c_str() : L""); }

private:
    std::wstring FName, FOld;
    bool FHad = false;
};

} // namespace

TEST(WindowsNamedLock, IsTheGlobalMutexAndExcludesOtherHolders) {
    TNamedLock lock("Kastrel Test Lock");
    EXPECT_EQ(lock.Path(), "Global\\Kastrel Test Lock");
    HANDLE seen = ::OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\Kastrel Test Lock");
    ASSERT_NE(seen, nullptr) << "no kernel mutex of that name";

    ASSERT_TRUE(lock.TryAcquire());
    // Another holder of the same name, as another process would be, waits for the release.
    std::atomic<bool> otherTook{false};
    std::promise<void> tried;
    std::thread other([&] {
        EXPECT_EQ(::WaitForSingleObject(seen, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        tried.set_value();
        EXPECT_EQ(::WaitForSingleObject(seen, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
        otherTook = true;
        ::ReleaseMutex(seen);
    });
    tried.get_future().wait();
    EXPECT_FALSE(otherTook.load());
    lock.Release();
    other.join();
    EXPECT_TRUE(otherTook.load());
    ::CloseHandle(seen);

    // The same object serialises its own threads too.
    ASSERT_TRUE(lock.TryAcquire());
    std::thread second([&] { EXPECT_FALSE(lock.TryAcquire()); });
    second.join();
    lock.Release();
}

TEST(WindowsMachineDir, LocalProfileByDefaultAndUnicodeFolders) {
    const wchar_t* local = ::_wgetenv(L"LOCALAPPDATA");
    ASSERT_NE(local, nullptr);
    {
        TEnvVar unset(L"KASTREL_MACHINE_DIR", L"");
        EXPECT_EQ(MachineDir(), Narrow(std::wstring(local) + L"\\Kastrel"));
        EXPECT_TRUE(fs::is_directory(fs::path(std::wstring(local) + L"\\Kastrel")));
    }
    const fs::path chosen = fs::temp_directory_path() / L"kastrel-机器目录" / L"课程";
    fs::remove_all(chosen.parent_path());
    {
        TEnvVar set(L"KASTREL_MACHINE_DIR", chosen.wstring());
        EXPECT_EQ(MachineDir(), Narrow(chosen.wstring()));
        EXPECT_TRUE(fs::is_directory(chosen));
    }
    fs::remove_all(chosen.parent_path());
}
