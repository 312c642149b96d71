/*
 * Checks the digest command first as a plain function and then through the HTTP service's access
 * check, without opening a socket. A stored file must give the same digest whether it is named by
 * its drive path or its POSIX path, and everything else gives "-1". The second test passes
 * requests to Answer directly, so it can choose the caller's address freely.
 */
#include "common/uAllowFrom.h"
#include "common/uDigest.h"
#include "server/commands/uFileDigestCommand.h"
#include "server/http/uHttpService.h"
#include "server/http/uStorageRoots.h"
#include "tests/support/uTempDir.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using namespace kastrel;
using namespace kastrel::server;
using kastrel::testing::TempDir;
namespace fs = std::filesystem;

TEST(FileDigestCommand, DigestOfStoredFilesOnlyInsideTheRoot) {
    auto dir = TempDir("digestcmd");
    fs::create_directories(dir / "root" / "D" / "Store" / "CW1");
    fs::create_directories(dir / "outside");
    std::ofstream(dir / "root" / "D" / "Store" / "CW1" / "v.mp4", std::ios::binary) << std::string(5000, 'v');
    std::ofstream(dir / "outside" / "secret", std::ios::binary) << "s";
    // The link's own path lies inside the root while its target does not, so the path has to be
    // resolved before it is judged.
    fs::create_symlink(dir / "outside", dir / "root" / "D" / "Store" / "out");
    TStorageRoots roots((dir / "root").string());
    const std::string stored = (dir / "root" / "D" / "Store" / "CW1" / "v.mp4").string();
    EXPECT_EQ(FileDigestReply(roots, "D:\\Store\\CW1\\v.mp4"), FileDigest(stored));
    EXPECT_EQ(FileDigestReply(roots, stored), FileDigest(stored)); // the POSIX form inside the root
    // In order: a missing file, a folder, a climb out with "..", an outside path, a file behind
    // the link, and an empty path.
    const std::vector<std::string> bad = {
        "D:\\Store\\CW1\\missing.mp4",         "D:\\Store\\CW1",         "D:\\Store\\..\\..\\..\\etc\\passwd",
        (dir / "outside" / "secret").string(), "D:\\Store\\out\\secret", ""};
    for (const auto& b : bad) EXPECT_EQ(FileDigestReply(roots, b), "-1") << b;
}

TEST(FileDigestCommand, BelongsToTheUploadSoARecordingPcMayAskIt) {
    auto dir = TempDir("digestcmd2");
    fs::create_directories(dir / "root" / "D" / "S");
    std::ofstream(dir / "root" / "D" / "S" / "v.mp4", std::ios::binary) << "video";
    TStorageRoots roots((dir / "root").string());
    THttpCommandService service(TAllowList("127.0.0.1"), TAllowList("10.0.0.0/8"), &roots);
    AddFileDigestCommand(service, &roots);
    THttpRequestInfo r;
    r.document = "/FileDigest";
    r.params = {{"FilePath", "D:\\S\\v.mp4"}};
    r.remoteIP = "10.1.2.3"; // a recording PC: in AllowFrom, not in HttpAllowFrom
    THttpAnswer a = service.Answer(r);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, FileDigest((dir / "root" / "D" / "S" / "v.mp4").string()));
    r.remoteIP = "192.168.7.7"; // in neither list
    EXPECT_EQ(service.Answer(r).status, 403);
}
