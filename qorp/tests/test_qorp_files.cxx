// The file transfer of the conference-control service over TLS: off by
// default, and when on a DIME round trip, the "/current.mvb" alias stored
// under the client's local name, and the software list.
#include "qorpTestServer.h"

#include <qorp/CQorpLC.h>

#include <testsupport/soapPeers.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using testsupport::TempFolder;
using testsupport::TestCertificates;

namespace {

// The client's calls take char*, so the const of a literal is cast away; nothing may write through
// the result.
char* FilesText(const char* text)
{
  return const_cast<char*>(text);
}

// Supplies the file and version that the software calls report. The serving threads read current
// without a lock, so it has to be set before the server starts, as StartWith does.
class SoftwareServer : public TestQorpServer {
 public:
  std::string current;
  PString GetCurrentSoftwareFile() override { return PString(current); }
  PString GetCurrentSoftwareVersionName() override { return PString("3.1"); }
};

class QorpFilesTest : public ::testing::Test {
 protected:
  void StartWith(bool serverOn)
  {
    ASSERT_TRUE(certs.Ok());
    // serverOn switches the server's side alone; the client's side is turned on in either case, so
    // with false the refusals tested come from the server.
    server.SetFileTransfer({serverOn, serverDir.Path(), 1u << 20});
    server.current = sources.File("firmware.bin");
    TempFolder::Write(server.current, std::string(100000, 'f'));
    int port = server.StartLocal(certs.ServerKeyFile());
    ASSERT_NE(port, 0);
    client = std::make_unique<CQorpLC>(("https://127.0.0.1:" + std::to_string(port)).c_str(), certs.CaFile().c_str());
    client->SetFileTransfer({true, clientDir.Path(), 1u << 20});
  }

  // Members are destroyed in reverse order: the client goes first, then the server stops serving,
  // and only then do the folders and certificates go.
  TestCertificates certs;
  TempFolder serverDir;
  TempFolder clientDir;
  TempFolder sources;
  SoftwareServer server;
  std::unique_ptr<CQorpLC> client;
};

}  // namespace

TEST_F(QorpFilesTest, OffEveryFileOperationFaults)
{
  StartWith(false);
  EXPECT_EQ(client->GetSoftwareFile("/current.mvb", "local.mvb"), -1234);
  EXPECT_EQ(client->GetImage(FilesText("x.jpg")), -1234);
  EXPECT_EQ(client->GetAvailableSoftware("3.1", nullptr), -1234);
  std::string path = sources.File("up.bin");
  TempFolder::Write(path, "upload");
  char* paths[] = {path.data()};
  EXPECT_NE(client->PutData(1, paths, nullptr), 0);
  // A refused transfer leaves no file behind on either side, not even an empty one.
  EXPECT_TRUE(serverDir.Names().empty());
  EXPECT_TRUE(clientDir.Names().empty());
}

TEST_F(QorpFilesTest, FilesTravelAsDimeAndTheAliasLandsUnderTheLocalName)
{
  StartWith(true);
  ASSERT_EQ(client->GetSoftwareFile("/current.mvb", "local.mvb"), 0);
  // Compared inside EXPECT_TRUE, so a mismatch does not print 100000 characters.
  EXPECT_TRUE(TempFolder::Read(clientDir.File("local.mvb")) == std::string(100000, 'f'));
  // Without a local name the file keeps the requested one; the alias also works without its
  // leading slash.
  ASSERT_EQ(client->GetSoftwareFile("current.mvb", nullptr), 0);
  EXPECT_TRUE(TempFolder::Exists(clientDir.File("current.mvb")));

  std::string path = sources.File("photo.jpg");
  TempFolder::Write(path, "picture bytes");
  char* paths[] = {path.data()};
  m_arrayofname stored{};
  ASSERT_EQ(client->PutData(1, paths, &stored), 0);
  ASSERT_EQ(stored.__size, 1);
  // The stored name starts with "data" and is not photo.jpg, so the download has to ask for the
  // name PutData returned.
  std::string name = stored.item[0];
  EXPECT_EQ(name.rfind("data", 0), 0u);
  ASSERT_EQ(client->GetImage(name.data()), 0);
  EXPECT_EQ(TempFolder::Read(clientDir.File(name)), "picture bytes");
  EXPECT_EQ(client->GetImage(FilesText("../firmware.bin")), -1234);

  m_arraysoftware list{};
  ASSERT_EQ(client->GetAvailableSoftware("3.1", &list), 0);
  ASSERT_EQ(list.__size, 1);
  EXPECT_STREQ(list.item[0].filename, "/current.mvb");
  EXPECT_STREQ(list.item[0].version, "3.1");
  EXPECT_EQ(list.item[0].isCompatible, 1);
  // Asking as 3.0 while the server offers 3.1 still lists the file, but with isCompatible 0.
  ASSERT_EQ(client->GetAvailableSoftware("3.0", &list), 0);
  EXPECT_EQ(list.item[0].isCompatible, 0);
  // Overlong arguments, 32 characters of version or 260 of file name, give -1 and not the -1234
  // seen for refused transfers.
  EXPECT_EQ(client->GetAvailableSoftware(std::string(32, 'v').c_str(), &list), -1);
  EXPECT_EQ(client->GetSoftwareFile(std::string(260, 'n').c_str(), nullptr), -1);
}
