// A course folder belongs to the sender that made it: another sender can neither rewrite nor
// learn about its files, the owner goes on as before, folders without a record only grow, and
// the record lives in an extended attribute or, without those, in the fallback store.
#include "tests/transfer/recv/uRecvTestKit.h"

#include "server/commands/uCourseCommands.h"
#include "server/commands/uFileDigestCommand.h"
#include "transfer/recv/uFolderOwners.h"

using namespace kastrel;
using namespace kastrel::testkit;

namespace {

const std::string END_REPLY = Bytes({2, 5, 0, 0, 0});

std::string Pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) & 0xff);
    return s;
}

// true: records in extended attributes; false: in the fallback store.
class FolderOwners : public RecvFixture, public ::testing::WithParamInterface<bool> {
protected:
    int Start(const std::string& shared = "") {
        owners = std::make_shared<server::TFolderOwners>(storage->Root(), TAllowList(shared), GetParam());
        auto options = Options(FastTiming());
        options.owners = owners;
        return StartEngineWith(std::move(options), 2);
    }
    std::shared_ptr<server::TFolderOwners> owners;
};

const std::string CW = "D:\\Store\\CW20261218\\";

} // namespace

TEST_P(FolderOwners, ASecondSenderCannotRewriteOrProbeADeliveredCourse) {
    int port = Start("127.0.0.8");
    const std::map<std::string, std::string> course = {
        {"a.bin", Pattern(3 << 10)}, {"b.txt", "bee"}, {"sub\\c.bin", Pattern(500)}, {"d.txt", "dee"}};
    {
        TPeer honest(port, "127.0.0.1");
        for (const auto& [name, data] : course) {
            honest.SendFile(CW + name, data);
            ASSERT_EQ(honest.Reply(5), END_REPLY) << name;
        }
    }
    struct {
        std::string what, packet;
    } attacks[] = {
        {"truncate a.bin", wire::EncodeStartWrite(CW + "a.bin", 0, true)},
        {"empty b.txt", wire::EncodeStartWrite(CW + "b.txt", 0, true)},
        {"rewrite sub\\c.bin", wire::EncodeStartWrite(CW + "sub\\c.bin", 0, true)},
        {"append to d.txt", wire::EncodeStartWrite(CW + "d.txt", 3, true)},
        {"a new file", wire::EncodeStartWrite(CW + "e.txt", 0, true)},
        {"learn a.bin's size", wire::EncodeCompare(CW + "a.bin")},
    };
    for (const auto& a : attacks) {
        TPeer other(port, "127.0.0.7");
        other.Send(a.packet);
        other.Send(wire::EncodeDataHead(CW + "x", 4) + "XXXX" + wire::EncodeEndWrite());
        EXPECT_TRUE(other.ClosedByServer()) << a.what; // no reply, no size
    }
    for (const auto& [name, data] : course) {
        std::string rel = name;
        std::replace(rel.begin(), rel.end(), '\\', '/');
        EXPECT_EQ(ReadAll(Stored("D/Store/CW20261218/" + rel)), data) << name;
    }
    EXPECT_FALSE(fs::exists(Stored("D/Store/CW20261218/e.txt")));
    {
        // What the refused sender is told: whose folder it is, nothing about the files.
        TPeer other(port, "127.0.0.7");
        other.Send(wire::EncodeStartWrite(CW + "a.bin", 0, true));
        const std::string head = other.Recv(5);
        ASSERT_EQ(head.size(), 5u);
        EXPECT_EQ(head[0], static_cast<char>(wire::CMD_REFUSED));
        const std::string text =
            other.Recv(wire::GetInt32(reinterpret_cast<const unsigned char*>(head.data()) + 1) - 5);
        EXPECT_EQ(text, "the course folder of " + CW + "a.bin belongs to 127.0.0.1");
        EXPECT_TRUE(other.ClosedByServer());
    }
    EXPECT_TRUE(WaitFor([&] {
        return LogContains("from 127.0.0.7:") &&
               LogContains("course folder " + Stored("D/Store/CW20261218").string() +
                           " belongs to 127.0.0.1; connection closed");
    }));
    EXPECT_EQ(server::FileDigestReply(*storage, CW + "a.bin", owners.get(), "127.0.0.7"), "-1");
    EXPECT_NE(server::FileDigestReply(*storage, CW + "a.bin", owners.get(), "127.0.0.1"), "-1");

    // The owner resends as before, and a shared sender may write too.
    for (const char* from : {"127.0.0.1", "127.0.0.8"}) {
        TPeer again(port, from);
        again.SendFile(CW + "b.txt", std::string("again from ") + from);
        EXPECT_EQ(again.Reply(5), END_REPLY) << from;
    }
    EXPECT_EQ(ReadAll(Stored("D/Store/CW20261218/b.txt")), "again from 127.0.0.8");
}

// Folders made before this version (or by the copy route) carry no record: files are added and
// partial ones continued, no existing one is truncated.
TEST_P(FolderOwners, AFolderWithoutARecordOnlyGrows) {
    int port = Start();
    fs::create_directories(Stored("D/Store/CW1"));
    std::ofstream(Stored("D/Store/CW1/old.txt")) << "old";
    std::ofstream(Stored("D/Store/CW1/part.bin")) << "01234";
    {
        TPeer peer(port, "127.0.0.7");
        peer.SendFile("D:\\Store\\CW1\\new.txt", "new");
        EXPECT_EQ(peer.Reply(5), END_REPLY);
        peer.SendFile("D:\\Store\\CW1\\part.bin", "56789", 5);
        EXPECT_EQ(peer.Reply(5), END_REPLY);
        peer.Send(wire::EncodeStartWrite("D:\\Store\\CW1\\old.txt", 0, true));
        EXPECT_TRUE(peer.ClosedByServer());
    }
    EXPECT_EQ(ReadAll(Stored("D/Store/CW1/new.txt")), "new");
    EXPECT_EQ(ReadAll(Stored("D/Store/CW1/part.bin")), "0123456789");
    EXPECT_EQ(ReadAll(Stored("D/Store/CW1/old.txt")), "old");
    EXPECT_EQ(owners->Read(Stored("D/Store/CW1").string()).state, server::TOwnerRecord::EState::Unclaimed);
}

// "/DeleteCourseware" takes the record with the folder; the store itself is out of every
// sender's reach.
TEST_P(FolderOwners, DeletingACourseForgetsItsOwnerAndTheStoreCannotBeNamed) {
    int port = Start();
    {
        TPeer peer(port, "127.0.0.5");
        peer.SendFile(CW + "a.txt", "a");
        ASSERT_EQ(peer.Reply(5), END_REPLY);
    }
    const std::string folder = Stored("D/Store/CW20261218").string();
    EXPECT_EQ(owners->Read(folder).sender, "127.0.0.5");
    EXPECT_EQ(server::DeleteCourseware(storage.get(), CW, owners.get()), "0");
    EXPECT_EQ(owners->Read(folder).state, server::TOwnerRecord::EState::Missing);
    {
        TPeer peer(port, "127.0.0.6"); // the name is free again: made anew, by another sender
        peer.SendFile(CW + "a.txt", "b");
        ASSERT_EQ(peer.Reply(5), END_REPLY);
    }
    EXPECT_EQ(owners->Read(folder).sender, "127.0.0.6");
    for (const std::string& path :
         {storage->Root() + "/.kastrel-owners/x", std::string("D:\\.Kastrel-Owners\\x")})
        EXPECT_FALSE(storage->Map(path).ok) << path;
}

INSTANTIATE_TEST_SUITE_P(Records, FolderOwners, ::testing::Values(true, false),
                         [](const auto& param) { return param.param ? "Attribute" : "Store"; });
