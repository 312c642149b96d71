// Files, folders and machine facts on Windows: UTF-16 names with Chinese characters behind
// the UTF-8 paths the programs keep, drive-letter volumes, the adapter table.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <vector>
#include <windows.h>

#include "common/platform/uFileIo.h"
#include "common/platform/uFileTimes.h"
#include "common/platform/uPath.h"
#include "common/platform/uSystem.h"
#include "common/platform/uTempFile.h"
#include "common/platform/uThreadExit.h"
#include "common/uConfig.h"
#include "common/uDigest.h"
#include "common/uFileUtil.h"
#include "common/uIniFile.h"
#include "common/uInstallPaths.h"
#include "common/uLocalAddress.h"
#include "common/uLog.h"
#include "common/uStartChecks.h"

namespace fs = std::filesystem;
using namespace kastrel;

namespace {

class WindowsFiles : public ::testing::Test {
protected:
    fs::path root = fs::temp_directory_path() / L"kastrel-课程文件";
    std::string Root() const { return Utf8Of(root); }
    void SetUp() override {
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }
};

} // namespace

TEST_F(WindowsFiles, ChineseNamesReachTheSystemAsUtf16) {
    const std::string file = Root() + "\\第一讲.mp4";
    WriteFileAtomic(file, std::string("a\nb\r\n\x1a", 6)); // binary: no line-end translation, no end mark
    EXPECT_TRUE(fs::exists(root / L"第一讲.mp4"));
    EXPECT_EQ(fs::file_size(root / L"第一讲.mp4"), 6u);
    EXPECT_EQ(ReadFile(file), std::string("a\nb\r\n\x1a", 6));
    EXPECT_EQ(PathOf(file).filename().wstring(), L"第一讲.mp4");
    EXPECT_EQ(FileDigest(file).size(), 32u);

    // The never-replace rename refuses an existing name and moves to a free one.
    const std::string other = Root() + "\\第二讲.mp4";
    WriteFileAtomic(other, "2");
    EXPECT_EQ(RenameNoReplace(file, other), EEXIST);
    EXPECT_EQ(ReadFile(other), "2");
    EXPECT_EQ(RenameNoReplace(file, Root() + "\\改名.mp4"), 0);
    EXPECT_FALSE(fs::exists(root / L"第一讲.mp4"));
    EXPECT_EQ(RenameNoReplace(file, other), ENOENT);

    // Appending, seeking and truncating through descriptors.
    const int fd = OpenFile(Root() + "\\日志.log", TFileMode::Append);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(WriteFd(fd, "abc", 3), 3);
    EXPECT_EQ(RegularFileSize(fd), 3);
    EXPECT_EQ(TruncateFd(fd, 1), 0);
    EXPECT_EQ(SyncFd(fd), 0);
    EXPECT_EQ(CloseFd(fd), 0);
    EXPECT_EQ(ReadFile(Root() + "\\日志.log"), "a");
    EXPECT_LT(OpenFile(Root() + "\\无此文件", TFileMode::Read), 0);
    EXPECT_EQ(errno, ENOENT);
}

// What the engines and the start-up checks ask of files, in folders with Chinese names.
TEST_F(WindowsFiles, FactsTimesAndStartChecksInChineseFolders) {
    const std::string folder = Root() + "\\资料";
    EXPECT_EQ(FolderUnusableAfterCreate(folder), "");
    TFileFacts facts;
    ASSERT_TRUE(PathFactsOf(folder, facts));
    EXPECT_TRUE(facts.folder);
    EXPECT_FALSE(facts.regular);
    EXPECT_EQ(FileUnwritable(folder + "\\任务.xml"), "");
    EXPECT_NE(FolderUnusable(Root() + "\\无此目录"), "");

    std::string probe = folder + "\\临时XXXXXX";
    const int fd = CreateUniqueFile(probe);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(probe.find("XXXXXX"), std::string::npos);
    EXPECT_EQ(WriteFd(fd, "12345", 5), 5);
    // The modification time to the 100 ns the file system keeps, read back by descriptor and
    // by name (the access time is the system's to move on).
    const long long modified = 1700000000123456700LL, access = 1700000100000000000LL;
    EXPECT_EQ(SetFileTimes(fd, access, modified), 0);
    ASSERT_TRUE(FileFactsOf(fd, facts));
    EXPECT_TRUE(facts.regular);
    EXPECT_EQ(facts.size, 5);
    EXPECT_EQ(facts.modifiedNs, modified);
    EXPECT_EQ(CloseFd(fd), 0);
    ASSERT_TRUE(PathFactsOf(probe, facts, false));
    EXPECT_EQ(facts.modifiedNs, modified);
    EXPECT_EQ(facts.permissions, 0666u);
    std::string again = probe.substr(0, probe.size() - 6) + "XXXXXX";
    const int other = CreateUniqueFile(again);
    ASSERT_GE(other, 0);
    EXPECT_NE(again, probe); // never the file that is there
    CloseFd(other);
    // A read-only file is replaced as on Linux (a changed course file copied again).
    ASSERT_TRUE(::SetFileAttributesW(PathOf(probe).c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(RenameReplacing(again, probe), 0);
    EXPECT_FALSE(fs::exists(PathOf(again)));
    // A read-only file goes away as on Linux (a cut copy of a read-only source leaves none).
    const int readOnly = OpenFile(folder + "\\只读.part", TFileMode::Replace, 0444);
    ASSERT_GE(readOnly, 0);
    EXPECT_EQ(WriteFd(readOnly, "x", 1), 1);
    EXPECT_EQ(CloseFd(readOnly), 0);
    EXPECT_EQ(RemoveFile(folder + "\\只读.part"), 0);
    EXPECT_FALSE(fs::exists(root / L"资料" / L"只读.part"));
    EXPECT_FALSE(PathFactsOf(folder + "\\无此文件", facts));
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(WindowsFiles, AnIniFileInAChineseFolderIsReadBack) {
    const std::string path = Root() + "\\设置\\Dispatra.ini";
    fs::create_directories(root / L"设置");
    {
        TIniFile ini(path);
        ini.WriteString("Options", "SavePath", "D:\\课件");
        ini.Save();
    }
    EXPECT_TRUE(fs::exists(root / L"设置" / L"Dispatra.ini"));
    EXPECT_EQ(TIniFile(path).ReadString("Options", "SavePath", ""), "D:\\课件");
}

// The end of a thread runs what it registered, newest first, with thread_local storage
// of its own still intact.
TEST(WindowsThreads, ThreadExitCallsRunWhenTheThreadEnds) {
    static std::vector<int> order;
    order.clear();
    std::thread([] {
        AtThreadExit([](void* n) { order.push_back(*static_cast<int*>(n)); }, new int(1));
        AtThreadExit([](void* n) { order.push_back(*static_cast<int*>(n)); }, new int(2));
        EXPECT_TRUE(order.empty());
    }).join();
    EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

TEST_F(WindowsFiles, TheLogFolderAndFileCarryChineseNames) {
    TLog log(Root() + "\\程序", "Upload", 936);
    log.AddLine("上传 ok");
    const fs::path file = root / L"程序" / L"Log" / PathOf(log.TodayFile()).filename();
    ASSERT_TRUE(fs::exists(file)) << log.TodayFile();
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("test_platform_windows.exe ---> "), std::string::npos) << text;
    EXPECT_NE(text.find("\xc9\xcf\xb4\xab ok\r\n"), std::string::npos) << "the line in code page 936";
}

TEST(WindowsMachine, DriveLettersExecutableAndAdapters) {
    unsigned long long freeBytes = 0, totalBytes = 0;
    ASSERT_TRUE(GetDiskFree("C:\\", freeBytes, totalBytes));
    EXPECT_GT(totalBytes, 0u);
    EXPECT_LE(freeBytes, totalBytes);
    EXPECT_FALSE(GetDiskFree("Q:\\no such drive", freeBytes, totalBytes));

    const std::string exe = GetExePath();
    EXPECT_EQ(PathOf(exe).filename(), "test_platform_windows.exe");
    EXPECT_EQ(GetExeBaseName(), "test_platform_windows");
    EXPECT_TRUE(fs::exists(PathOf(exe)));

    const std::vector<TAdapterAddress> table = ReadAdapterTable();
    bool loopback = false;
    for (const auto& a : table) {
        EXPECT_FALSE(a.IP.empty());
        if (a.IP == "127.0.0.1") loopback = true;
    }
    EXPECT_TRUE(loopback || !table.empty());
    EXPECT_FALSE(FirstAdapterIP(table).empty());
}

// The installer's layout, <install>\bin\dispatrad.exe beside <install>\share\kastrel\, in a
// folder whose name is not in the ANSI code page: the program finds its defaults there and
// keeps its own files in the local profile.
TEST_F(WindowsFiles, AnInstalledProgramFindsItsDefaultsAndKeepsItsFilesInTheProfile) {
    const fs::path install = root / L"程序文件" / L"Kastrel Dispatra";
    fs::create_directories(install / L"bin");
    fs::create_directories(install / L"share" / L"kastrel");
    std::ofstream(install / L"bin" / L"dispatrad.exe", std::ios::binary) << "MZ";
    std::ofstream(install / L"share" / L"kastrel" / L"Dispatra.ini", std::ios::binary)
        << "[Upload]\r\nSelfStart=1\r\n";
    const std::string share = InstallDataDirFor(Utf8Of(install / L"bin" / L"dispatrad.exe"));
    ASSERT_EQ(PathOf(share), install / L"share" / L"kastrel" / L"") << share;
    EXPECT_EQ(InstallDataDirFor(Utf8Of(root / L"程序文件" / L"dispatrad.exe")), "");

    const std::string ini = Root() + "\\配置\\Dispatra.ini";
    EXPECT_TRUE(SeedIniFrom(ini, share));
    EXPECT_EQ(ReadFile(ini), "[Upload]\r\nSelfStart=1\r\n");
    EXPECT_EQ(FindProgramFileIn(Root() + "\\配置\\", share, "Dispatra.ini"), ini);

    const wchar_t* local = ::_wgetenv(L"LOCALAPPDATA");
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(PathOf(AccountProgramFolder()), fs::path(std::wstring(local) + L"\\Kastrel/"));
}
