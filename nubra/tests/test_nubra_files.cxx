// The file transfer of the interface-control service: off by default, DIME
// round trips when on, uploads under fresh "data" names, names that reach
// outside the folder, the upload cap, and hostile DIME answers.
#include <testsupport/scriptedNubraServer.h>

#include <nubra/CNubraC.h>

#include <testsupport/soapPeers.h>
#include <testsupport/waitFor.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using testsupport::HttpExchange;
using testsupport::HttpStatus;
using testsupport::ScriptedHttpPeer;
using testsupport::ScriptedNubraServer;
using testsupport::TempFolder;
using testsupport::XmlText;

namespace {

// Checks file transfer between a client and a server over HTTP on the local machine, judging it by
// return codes, fault strings and the files left in temporary folders. Some tests call the
// client's own methods; others bypass it with hand-built SOAP bodies, so that the server sees
// names and sizes as written. For the reverse direction, raw DIME bytes are assembled here and
// played to the client by a scripted peer. The fixture configures and starts the server first,
// because the client's address needs the port that the start returns.
char* FilesText(const char* text)
{
  // The cast lets string literals reach parameters declared char*. It relies on the callee not
  // writing through the pointer, since modifying a literal is undefined.
  return const_cast<char*>(text);
}

std::string FilesUrl(int port)
{
  return "http://127.0.0.1:" + std::to_string(port);
}

std::string Body(const std::string& op, const std::string& members)
{
  // The members go in as raw XML without escaping, so a caller passing text with markup characters
  // would have to escape it first.
  return testsupport::SoapEnvelope("urn:nubra", "<ns:" + op + ">" + members + "</ns:" + op + ">");
}

std::string Pattern(size_t size, char seed)
{
  // The sum is cut to one byte, so the contents run through all 256 byte values, zero included,
  // and repeat every 256 bytes because 7 is odd. Different seeds start at different values, which
  // tells two uploads apart.
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>(seed + i * 7);
  return bytes;
}

// Encodes three bytes to four characters and pads the rest. For example, 1000 bytes make 333 full
// groups, leave i at 999 and end in one padded group, 1336 characters in all.
std::string Base64(const std::string& bytes)
{
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size rather than i < size - 2, because the unsigned subtraction would wrap
  // for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The unsigned char casts matter: a plain char of 0x80 or more may be negative, and its sign
    // bits would push the index v >> 18 past the alphabet.
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], alphabet[v & 63]};
  }
  // One byte left over gives two characters and two '='; two bytes left over give three characters
  // and one '='. With nothing left over neither branch runs.
  if (i + 1 == bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16;
    out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// One DIME record; typeFormat 0x20 names a URI type, 0x10 a media type.
std::string DimeRecord(bool first, bool last, char typeFormat, const std::string& options, const std::string& id,
                       const std::string& type, const std::string& data)
{
  // Rounds up to a multiple of four, as DIME requires for every field: 10 bytes become 12, while
  // 12 and 0 stay as they are.
  auto pad = [](std::string s) {
    s.resize((s.size() + 3) & ~size_t(3), '\0');
    return s;
  };
  std::string header(12, '\0');
  // The top five bits hold the DIME version, 1; 0x04 marks the message's first record and 0x02 its
  // last. The first of two records thus starts with 0x0C and the second with 0x0A.
  header[0] = static_cast<char>(0x08 | (first ? 0x04 : 0) | (last ? 0x02 : 0));
  header[1] = typeFormat;
  // The lengths are big-endian and count the bytes before padding; a reader works out the padding
  // itself. Options, id and type have 16 bits each, so longer values would be cut silently.
  header[2] = static_cast<char>(options.size() >> 8);
  header[3] = static_cast<char>(options.size());
  header[4] = static_cast<char>(id.size() >> 8);
  header[5] = static_cast<char>(id.size());
  header[6] = static_cast<char>(type.size() >> 8);
  header[7] = static_cast<char>(type.size());
  // The data length takes 32 bits, highest byte first: i = 0 shifts by 24 and i = 3 by 0.
  for (int i = 0; i < 4; ++i)
    header[8 + i] = static_cast<char>(data.size() >> (24 - 8 * i));
  return header + pad(options) + pad(id) + pad(type) + pad(data);
}

// A getImage answer carrying the image as a DIME attachment with these options.
std::string DimeImageAnswer(const std::string& options, const std::string& data)
{
  // The href must equal the id of the second record below, as that is what ties the image element
  // to its attachment.
  std::string envelope = testsupport::SoapEnvelope(
      "urn:nubra", "<ns:nubra-getImageResponse><image href=\"cid:id1\"/></ns:nubra-getImageResponse>");
  std::string message = DimeRecord(true, false, 0x20, "", "", "http://schemas.xmlsoap.org/soap/envelope/", envelope) +
      DimeRecord(false, true, 0x10, options, "cid:id1", "image/jpeg", data);
  return "HTTP/1.1 200 OK\r\nContent-Type: application/dime\r\nContent-Length: " + std::to_string(message.size()) +
      "\r\nConnection: close\r\n\r\n" + message;
}

// Builds one DIME option: a two-byte type of zero, a two-byte big-endian length, then the name.
// "good.jpg" gives 0, 0, 0, 8 and its eight characters. Padding is left to DimeRecord.
std::string NameOption(const std::string& name)
{
  // The explicit length 2 is needed, since a string built from the bare literal would end at its
  // first zero byte and be empty.
  return std::string("\0\0", 2) + static_cast<char>(name.size() >> 8) + static_cast<char>(name.size()) + name;
}

// Holds a running server and a client with file transfer on and a cap of 1 MiB. The folders are
// declared before the server and client, so they are destroyed after them and outlive their use.
class NubraFilesTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    SoapFileSettings files;
    files.enabled = true;
    files.folder = serverDir.Path();
    files.uploadCap = 1u << 20;
    server.SetFileTransfer(files);
    port = server.StartLocal();
    // A failed assertion here ends SetUp, and the test body is then skipped, so no test runs with
    // a null client.
    ASSERT_NE(port, 0);
    client = std::make_unique<CNubraC>(FilesUrl(port).c_str(), nullptr);
    // The same settings object is reused for the client with another folder, so a file found in
    // clientDir came through a transfer.
    files.folder = clientDir.Path();
    client->SetFileTransfer(files);
  }

  // Writes to a third folder, outside both transfer folders, so listings of those show just what
  // the tests put there on purpose or what was transferred.
  std::string Source(const std::string& name, const std::string& bytes)
  {
    std::string path = sources.File(name);
    TempFolder::Write(path, bytes);
    return path;
  }

  TempFolder serverDir;
  TempFolder clientDir;
  TempFolder sources;
  ScriptedNubraServer server;
  int port = 0;
  std::unique_ptr<CNubraC> client;
};

}  // namespace

TEST(NubraFilesOff, EveryFileOperationFaultsAndNoFileIsTouched)
{
  TempFolder serverDir;
  TempFolder sources;
  ScriptedNubraServer server;
  SoapFileSettings off;
  // Leaves enabled at its default, which is the state under test. The folder is set and kept.bin
  // exists, so a missing folder or file cannot explain the refusals.
  off.folder = serverDir.Path();
  server.SetFileTransfer(off);
  TempFolder::Write(serverDir.File("kept.bin"), "kept");
  int port = server.StartLocal();
  ASSERT_NE(port, 0);
  const std::string requests[] = {
      Body("nubra-putData", "<data><item>" + Base64("payload") + "</item></data>"),
      Body("nubra-getData", "<names><item>kept.bin</item></names>"),
      Body("nubra-getImage", "<name>kept.bin</name>"),
      Body("nubra-getSoftwareFile", "<name>current.mvb</name>"),
      Body("nubra-getAvailableSoftware", "<mySoftwareVersion>1</mySoftwareVersion>"),
  };
  for (const std::string& request : requests) {
    std::string answer = HttpExchange(port, request);
    EXPECT_EQ(HttpStatus(answer), 500) << answer;
    EXPECT_EQ(XmlText(answer, "faultcode"), "SOAP-ENV:Client") << answer;
    EXPECT_EQ(XmlText(answer, "faultstring"), "File transfer disabled") << answer;
  }
  // A streamed upload is refused before anything is stored.
  CNubraC client(FilesUrl(port).c_str(), nullptr);
  // Here the client's transfer is on and the server's is off, so the refusal has to come from the
  // server.
  SoapFileSettings on;
  on.enabled = true;
  on.folder = sources.Path();
  client.SetFileTransfer(on);
  std::string path = sources.File("upload.bin");
  TempFolder::Write(path, Pattern(5000, 1));
  char* paths[] = {path.data()};
  EXPECT_NE(client.PutData(1, paths, nullptr), 0);
  EXPECT_EQ(serverDir.Names(), std::vector<std::string>{"kept.bin"});
  // A client whose own transfer is off sends nothing.
  CNubraC offClient(FilesUrl(port).c_str(), nullptr);
  // Returns -1 for a request that was not sent, as opposed to the -1234 that other tests expect
  // after a faulted answer.
  EXPECT_EQ(offClient.PutData(1, paths, nullptr), -1);
  EXPECT_EQ(offClient.GetImage(FilesText("kept.bin")), -1);
  EXPECT_EQ(offClient.GetAvailableSoftware("1", nullptr), -1);
}

TEST_F(NubraFilesTest, FilesTravelBothWaysAsDimeAttachments)
{
  const std::string big = Pattern(300000, 3);
  const std::string small = Pattern(10, 5);
  std::string bigPath = Source("big.bin", big);
  std::string smallPath = Source("small.bin", small);
  char* paths[] = {bigPath.data(), smallPath.data()};
  m_arrayofname2 stored{};
  ASSERT_EQ(client->PutData(2, paths, &stored), 0);
  ASSERT_EQ(stored.__size, 2);
  // Copied into strings because GetData below takes writable char pointers, which data() supplies.
  std::vector<std::string> names = {stored.item[0], stored.item[1]};
  for (const std::string& name : names) {
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
    EXPECT_EQ(name.rfind("data", 0), 0u) << name;
    EXPECT_EQ(name.find('/'), std::string::npos) << name;
  }
  // Compared inside EXPECT_TRUE so that a failure does not print 300,000 binary bytes. The order
  // counts too: the first returned name belongs to the first path.
  EXPECT_TRUE(TempFolder::Read(serverDir.File(names[0])) == big);
  EXPECT_TRUE(TempFolder::Read(serverDir.File(names[1])) == small);

  char* wanted[] = {names[0].data(), names[1].data()};
  ASSERT_EQ(client->GetData(2, wanted), 0);
  EXPECT_TRUE(TempFolder::Read(clientDir.File(names[0])) == big);
  EXPECT_TRUE(TempFolder::Read(clientDir.File(names[1])) == small);

  TempFolder::Write(serverDir.File("photo.jpg"), small);
  ASSERT_EQ(client->GetImage(FilesText("photo.jpg")), 0);
  EXPECT_TRUE(TempFolder::Read(clientDir.File("photo.jpg")) == small);

  // The alias names the owner's current software file, wherever it lies;
  // the client stores it under the name it asked for.
  server.SetCurrentFile(Source("firmware-2.7.bin", big));
  ASSERT_EQ(client->GetSoftwareFile("current.mvb"), 0);
  EXPECT_TRUE(TempFolder::Read(clientDir.File("current.mvb")) == big);

  // An empty file is answered from memory.
  TempFolder::Write(serverDir.File("empty.bin"), "");
  ASSERT_EQ(client->GetImage(FilesText("empty.bin")), 0);
  // Existence is checked apart from the content, to tell an empty file from a missing one.
  EXPECT_TRUE(TempFolder::Exists(clientDir.File("empty.bin")));
  EXPECT_EQ(TempFolder::Read(clientDir.File("empty.bin")), "");

  m_arraysoftware2 list{};
  ASSERT_EQ(client->GetAvailableSoftware("2.7.1.1", &list), 0);
  ASSERT_EQ(list.__size, 1);
  EXPECT_STREQ(list.item[0].filename, "current.mvb");
  EXPECT_STREQ(list.item[0].version, "2.7.1.1");
  EXPECT_EQ(list.item[0].isCompatible, 1);
  // Asking with another version turns the compatible flag from 1 to 0 for the same software file.
  ASSERT_EQ(client->GetAvailableSoftware("2.6", &list), 0);
  EXPECT_EQ(list.item[0].isCompatible, 0);
  // Overlong arguments yield -1, not a fault's -1234. The lengths 132 and 127 are refused, but the
  // longest accepted ones are not pinned here.
  EXPECT_EQ(client->GetAvailableSoftware(std::string(132, 'v').c_str(), &list), -1);
  EXPECT_EQ(client->GetSoftwareFile(std::string(127, 'n').c_str()), -1);
}

TEST_F(NubraFilesTest, AnInlineUploadIsStoredUnderADataNameAndOnlyTheNameComesBack)
{
  const std::string bytes = Pattern(1000, 9);
  std::string answer = HttpExchange(port, Body("nubra-putData", "<data><item>" + Base64(bytes) + "</item></data>"));
  ASSERT_EQ(HttpStatus(answer), 200) << answer;
  std::string name = XmlText(answer, "item");
  EXPECT_EQ(name.rfind("data", 0), 0u) << answer;
  EXPECT_EQ(name.find('/'), std::string::npos);
  EXPECT_TRUE(TempFolder::Read(serverDir.File(name)) == bytes);
  // One entry in the folder means the upload left no temporary file beside the stored one.
  EXPECT_EQ(serverDir.Names().size(), 1u);
}

TEST_F(NubraFilesTest, NamesReachingOutsideTheFolderAreRefused)
{
  std::string outside = Source("secret.txt", "outside the folder");
  // The link's own name is harmless and its target exists, so refusing it takes a look at where
  // the name leads, not just at its characters.
  ASSERT_EQ(::symlink(outside.c_str(), serverDir.File("link").c_str()), 0);
  TempFolder::Write(serverDir.File("fine.txt"), "fine");
  const char* names[] = {
      "../secret.txt", outside.c_str(), "sub/fine.txt", "sub\\fine.txt", "c:fine.txt", "link", "", "..", "missing.txt"};
  // Nine names go through three operations. A missing file gets the same "Access denied" as a
  // forbidden one, so the answer does not reveal which names exist.
  for (const char* name : names) {
    for (const char* op : {"nubra-getImage", "nubra-getSoftwareFile"}) {
      std::string answer = HttpExchange(port, Body(op, std::string("<name>") + name + "</name>"));
      EXPECT_EQ(HttpStatus(answer), 500) << name;
      EXPECT_EQ(XmlText(answer, "faultstring"), "Access denied") << op << " " << name;
    }
    std::string answer =
        HttpExchange(port, Body("nubra-getData", std::string("<names><item>") + name + "</item></names>"));
    EXPECT_EQ(XmlText(answer, "faultstring"), "Access denied") << name;
  }
  // An absent element has its own fault text, whereas the empty name in the loop above counts as a
  // refused name.
  EXPECT_EQ(XmlText(HttpExchange(port, Body("nubra-getImage", "")), "faultstring"), "Name required");
  EXPECT_EQ(XmlText(HttpExchange(port, Body("nubra-getData", "")), "faultstring"), "Names required");
  // Through the client: the fault carries no status.
  EXPECT_EQ(client->GetImage(FilesText("link")), -1234);
  EXPECT_FALSE(TempFolder::Exists(clientDir.File("link")));
  ASSERT_EQ(client->GetImage(FilesText("fine.txt")), 0);
}

TEST_F(NubraFilesTest, UploadsOverTheCapAreRefusedAndLeaveNoFile)
{
  SoapFileSettings files = {true, serverDir.Path(), 4000};
  // The server is stopped and waited for before its settings change. The restart may give another
  // port, so the client is made anew as well.
  server.Stop();
  server.Wait();
  server.SetFileTransfer(files);
  port = server.StartLocal();
  client = std::make_unique<CNubraC>(FilesUrl(port).c_str(), nullptr);
  files.folder = clientDir.Path();
  client->SetFileTransfer(files);

  std::string bigPath = Source("big.bin", Pattern(5000, 1));
  char* paths[] = {bigPath.data()};
  EXPECT_NE(client->PutData(1, paths, nullptr), 0);  // streamed
  std::string answer =
      HttpExchange(port, Body("nubra-putData", "<data><item>" + Base64(Pattern(4500, 2)) + "</item></data>"));
  EXPECT_EQ(XmlText(answer, "faultstring"), "Upload too large") << answer;  // inline
  // Two items that fit apart but not together.
  std::string pair =
      "<data><item>" + Base64(Pattern(3000, 3)) + "</item><item>" + Base64(Pattern(3000, 4)) + "</item></data>";
  // Each item decodes to 3000 bytes, under the cap of 4000, but together they make 6000: the cap
  // applies to the whole request.
  EXPECT_EQ(XmlText(HttpExchange(port, Body("nubra-putData", pair)), "faultstring"), "Upload too large");
  // The server tidies up after closing a refused request's connection; the
  // next request may be served meanwhile on another of its threads.
  ASSERT_EQ(client->GetAvailableSoftware("x", nullptr), 0);
  EXPECT_TRUE(testsupport::WaitFor([&] { return serverDir.Names().empty(); }, 10000));
  std::string fitting = Source("fits.bin", Pattern(3000, 5));
  char* fits[] = {fitting.data()};
  EXPECT_EQ(client->PutData(1, fits, nullptr), 0);
  // Exactly one file shows that the fitting upload was kept and that nothing of the refused ones
  // remains.
  EXPECT_EQ(serverDir.Names().size(), 1u);
}

TEST(NubraFilesClient, DimeAnswersWithBadNamesAreRefused)
{
  ScriptedHttpPeer peer;
  TempFolder clientDir;
  CNubraC client(FilesUrl(peer.Port()).c_str(), nullptr);
  client.SetFileTransfer({true, clientDir.Path(), 1u << 20});
  const std::string data = "JPEG bytes";
  // Pairs the option bytes of an answer with the client's result and the file it leaves. In the
  // overlong case the length reads 0x32, or 50, with three bytes following; its literal is split
  // because "abc" would otherwise be read as more digits of the hex escape.
  struct Case {
    const char* what;
    std::string options;
    int result;
    const char* stored;  // the file the answer leaves, or null
  } cases[] = {
      {"good name", NameOption("good.jpg"), 0, "good.jpg"},
      {"path in the name", NameOption("../../dir/other.jpg"), 0, "other.jpg"},
      {"length beyond the bytes",
       std::string("\0\0\0\x32"
                   "abc",
                   7),
       -1234, nullptr},
      {"no options", "", -1234, nullptr},
      {"parent folder", NameOption(".."), -1234, nullptr},
      {"drive name", NameOption("c:x.jpg"), -1234, nullptr},
  };
  for (const Case& c : cases) {
    peer.Script({{ScriptedHttpPeer::Kind::Answer, DimeImageAnswer(c.options, data)}});
    // The request names asked.jpg, but the file takes its name from the answer's options, reduced
    // to the last path component. Without options the answer is refused; the requested name is no
    // fallback.
    EXPECT_EQ(client.GetImage(FilesText("asked.jpg")), c.result) << c.what;
    std::vector<std::string> names = clientDir.Names();
    if (c.stored != nullptr) {
      // Compares the whole folder listing, so an extra file fails too. The file is removed
      // afterwards because the next case expects to start from an empty folder.
      EXPECT_EQ(names, std::vector<std::string>{c.stored}) << c.what;
      EXPECT_EQ(TempFolder::Read(clientDir.File(c.stored)), data) << c.what;
      ::unlink(clientDir.File(c.stored).c_str());
    } else {
      EXPECT_TRUE(names.empty()) << c.what;
    }
  }
}
