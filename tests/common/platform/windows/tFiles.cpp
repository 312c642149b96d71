// Files, folders and machine facts on Windows: UTF-16 names with Chinese characters behind
// the UTF-8 paths the programs keep, drive-letter volumes, the adapter table.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <windows.h>

#include "common/platform/uFileIo.h"
#include "common/platform/uPath.h"
#include "common/platform/uSystem.h"
#include "common/uConfig.h"
#include "common/uDigest.h"
#include "common/uFileUtil.h"
#include "common/uInstallPaths.h"
#include "common/uLocalAddress.h"
#include "common/uLog.h"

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
