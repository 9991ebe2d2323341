// The byte dump of a received message at level 32: one line per sixteen
// bytes, led by the index of its first byte, never a line per byte; a
// message that carries credentials is not dumped.
#include <peers/loopbackCall.h>
#include <peers/xambServer.h>

#include <testsupport/recordingPanel.h>
#include <testsupport/soapPeers.h>

#include <xamb/xambProtocol.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace {

using Call = peers::LoopbackCall<paneltest::RecordingPanelEndpoint, peers::XambServer>;

PBYTEArray Raw(std::initializer_list<BYTE> bytes)
{
  PBYTEArray a(PINDEX(bytes.size()));
  PINDEX i = 0;
  for (BYTE b : bytes)
    a[i++] = b;
  return a;
}

}  // namespace

TEST(ReceivedBytes, DumpedSixteenBytesALineAndCredentialsLeftOut)
{
  Call call;
  call.peer->data.SetAnswering(false);
  ASSERT_TRUE(call.Start()) << call.Describe();
  ASSERT_TRUE(call.panel->data.WaitForCount(1));  // OnConnected
  PSafePtr<CDataConnection> connection = call.PanelConnection();
  ASSERT_NE(connection, nullptr);
  testsupport::LogCapture log(32);

  // An id no handler knows, a header and sixteen body bytes: twenty bytes.
  const PBYTEArray unknown = peers::Frame(Raw({0x7F, 0x7F, 1, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}),
                                          xamb::kServerAddress, 1);
  connection->OnReceive(static_cast<const BYTE*>(unknown), int(unknown.GetSize()));
  EXPECT_EQ(log.Count("BYTE 0 : 7f 7f 01 01 00 01 02 03 04 05 06 07 08 09 0a 0b"), 1) << log.Text();
  EXPECT_EQ(log.Count("BYTE 16 : 0c 0d 0e 0f"), 1) << log.Text();
  EXPECT_EQ(log.Count("BYTE "), 2) << log.Text();

  const WORD id = xamb::CMD_GET_ALTCREDENTIALS_OK;
  const PBYTEArray secret = peers::Frame(Raw({BYTE(id >> 8), BYTE(id & 0xFF), 1, 1, 's', 'e', 'c', 'r', 'e', 't', 0}),
                                         xamb::kServerAddress, 1);
  connection->OnReceive(static_cast<const BYTE*>(secret), int(secret.GetSize()));
  EXPECT_EQ(log.Count("not dumped: it carries credentials"), 1) << log.Text();
  EXPECT_EQ(log.Count("BYTE "), 2) << log.Text();
  EXPECT_EQ(log.Count("73 65 63"), 0) << log.Text();
}
