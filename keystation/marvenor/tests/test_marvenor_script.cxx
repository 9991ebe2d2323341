// A panel's session with the fake matrix controller over a real IAX2 call
// on loopback, with every log level on: the controller asks the panel's
// type and gets the reply, sends an indication, a key text (checked as
// char16_t units), pot positions (one record with fewer than three), a
// user name and password record and a network configuration; the panel
// moves its main volume from 50 and dials. The callbacks come in order,
// without tokens, and the password never reaches the log.
#include <peers/loopbackCall.h>
#include <peers/matrixController.h>
#include <peers/xambServer.h>

#include <testsupport/recordingPanel.h>
#include <testsupport/soapPeers.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using paneltest::Format;
using paneltest::RecordingPanelEndpoint;
using peers::MatrixController;

TEST(MatrixScript, PanelTypeRecordsVolumeAndDialling)
{
  testsupport::LogCapture log;  // every level
  peers::LoopbackCall<RecordingPanelEndpoint, MatrixController> call;
  call.panel->data.SetKind(RecordingPanelEndpoint::MatrixProtocol);
  ASSERT_TRUE(call.Start()) << call.Describe();
  auto& panel = call.panel->data;
  auto& controller = call.peer->data;
  const PString t = call.panel->Token();

  // The greeting: the panel-type request, answered with the panel type.
  ASSERT_TRUE(controller.WaitForReceived(1));
  EXPECT_EQ(peers::Hex(controller.Received()[0].data(), controller.Received()[0].size()),
            "00 00 00 01 00 00 90 80 12 00 00 00 00 00 00");

  const std::string secret = "matrix-Pa55:w0rd";
  peers::Record userPassword = MatrixController::KindRecord(2, {'o', 'p', 0});
  userPassword.insert(userPassword.end(), secret.begin(), secret.end());
  for (const peers::Record& r :
       {MatrixController::PanelMessage(135, {5, 2, 0x13, 9, 1, 7}),
        MatrixController::PanelMessage(169, {1, 4, 2, 0, 0, 0, 0, 3, 0x00, 0x41, 0x04, 0x14, 0x00, 0x00}),
        MatrixController::PanelMessage(152, {1, 2, 3, 4, 10, 20, 30}),
        MatrixController::PanelMessage(152, {1, 2, 3, 4, 10, 20}), userPassword,
        MatrixController::KindRecord(3, {0, 7, 0, 20, 0, 80, 9, 1, 1, 0, 1, 0})})
    ASSERT_TRUE(controller.Send(r));

  const std::vector<std::string> expected = {
      "OnPanelTypeRequest()",
      Format("OnQntHandleIndicationData", 5, 2, 1, 3, 9, 7),
      Format("OnQntHandleTextDataUnicode", (1 << 24) | (2 << 16) | 4, 3, "0041 0414 0000"),
      Format("OnQntHandleMultiPotPos", 1, 2, 3, 4, "30"),
      Format("OnQntHandleMultiPotPos", 1, 2, 3, 4, "null"),
      Format("OnQntHandleNetworkConfigurationData", 7, 20, 80, 9, 1, 1, 0, 1, 0),
  };
  ASSERT_TRUE(testsupport::WaitFor([&] { return panel.Count() >= expected.size() + 1; }));  // + OnConnected
  std::vector<std::string> texts;
  for (const auto& c : panel.Calls()) {
    if (c.text == "OnConnected()")
      continue;
    texts.push_back(c.text);
    EXPECT_EQ(c.token, "-") << c.text;
  }
  EXPECT_EQ(texts, expected);

  // The main volume starts at 50 and follows each relative change.
  const std::string up3 = "96 00 01 03 00 00 00 00 00", down3 = "96 00 01 fd 00 00 00 00 00";
  panel.SetVolumeChanged(t, -1, 80);
  panel.SetVolumeChanged(t, -1, 50);
  panel.SetDial(t, 7);
  ASSERT_TRUE(controller.WaitForReceived(1 + 2 + 2 + 2));
  std::vector<std::string> records;
  for (const auto& r : controller.Received())
    records.push_back(peers::Hex(r.data(), r.size()));
  EXPECT_EQ(records,
            (std::vector<std::string>{"00 00 00 01 00 00 90 80 12 00 00 00 00 00 00", up3, up3, down3, down3,
                                      "93 07 01 00 00 00 00 00 02", "93 07 00 00 00 00 00 00 02"}));

  const std::string text = log.Text();
  EXPECT_EQ(log.Count("[DCOM][MV]OnReceive -> USERNAME_PASSWORD"), 1);
  for (const char* piece : {"Pa55", "w0rd"})
    EXPECT_EQ(text.find(piece), std::string::npos) << piece;
}
