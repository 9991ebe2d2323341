// The matrix data protocol record by record, on a real IAX2 call on
// loopback: received records handed to the panel's connection and the
// callbacks they reach (none with a token; short records dropped with a log
// line), and the records the panel's key actions send, as the controller
// receives them.
#include <peers/loopbackCall.h>
#include <peers/matrixController.h>
#include <peers/xambServer.h>

#include <testsupport/recordingPanel.h>
#include <testsupport/soapPeers.h>

#include <marvenor/marvenordataconnection.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using paneltest::Format;
using paneltest::RecordingPanelEndpoint;
using peers::MatrixController;
using peers::Record;

namespace {

using Call = peers::LoopbackCall<RecordingPanelEndpoint, MatrixController>;

// Each test runs on its own freshly connected call, since gtest builds a new fixture per test.
// SetUp leaves the recorder empty, so whatever a test finds there was caused by the test itself.
struct Matrix : ::testing::Test {
  void SetUp() override
  {
    call.panel->data.SetKind(RecordingPanelEndpoint::MatrixProtocol);
    // An empty greeting keeps the controller from asking for the panel type on connecting. That
    // request would add a callback and a reply record, which the tests would then count as their
    // own.
    call.peer->data.SetGreeting({});
    ASSERT_TRUE(call.Start()) << call.Describe();
    // Clearing before OnConnected has arrived would let it land later, among the callbacks of the
    // first case.
    ASSERT_TRUE(call.panel->data.WaitForCount(1));  // OnConnected
    call.panel->data.Clear();
  }
  CMarvenorDataConnection& Connection()
  {
    // The safe pointer is stored in the fixture so that the returned reference stays valid after
    // this method returns. The cast throws std::bad_cast if the call was set up with another kind
    // of connection.
    held = call.PanelConnection();
    return dynamic_cast<CMarvenorDataConnection&>(*held);
  }

  Call call;
  PSafePtr<CDataConnection> held;
};

}  // namespace

TEST_F(Matrix, ReceivedRecordsReachTheirCallbacks)
{
  struct Case {
    const char* what;
    Record record;
    // Compared as a whole list, so order counts and an empty list means that no callback may come.
    std::vector<std::string> callbacks;
    // Null skips the log check for the case.
    const char* logged = nullptr;
  };
  // Payloads start at the eighth byte, so six payload bytes make the 13 an indication needs. In
  // the first case 0x13 arrives as its two halves, 1 and 3, and the logged key 16908293 is
  // 0x01020005. A key text packs its first three bytes as first << 24, third << 16, second, then
  // gives a count of two-byte big-endian characters; the count of 3 includes the closing zero. In
  // the network configuration 0x01 0x2c becomes 300, while the final 0xEE leaves the callback's
  // last argument at 0.
  const std::vector<Case> cases = {
      {"indication",
       MatrixController::PanelMessage(135, {5, 2, 0x13, 9, 1, 7}),
       {Format("OnQntHandleIndicationData", 5, 2, 1, 3, 9, 7)},
       "FullKey:16908293"},
      {"indication too short",
       MatrixController::PanelMessage(135, {5, 2, 0x13, 9, 1}),
       {},
       "panel message of type 135 has 12 bytes, fewer than the 13 it needs"},
      {"key text",
       MatrixController::PanelMessage(169, {1, 4, 2, 0, 0, 0, 0, 3, 0x00, 0x41, 0x00, 0x42, 0x00, 0x00}),
       {Format("OnQntHandleTextDataUnicode", (1 << 24) | (2 << 16) | 4, 3, "0041 0042 0000")},
       "length:3, txt:AB"},
      {"key text beyond eight bits",
       MatrixController::PanelMessage(169, {0, 1, 0, 0, 0, 0, 0, 1, 0x20, 0xAC}),
       {Format("OnQntHandleTextDataUnicode", 1, 1, "20ac")}},
      {"empty key text",
       MatrixController::PanelMessage(169, {0, 1, 0, 0, 0, 0, 0, 0}),
       {Format("OnQntHandleTextDataUnicode", 1, 0, "")}},
      {"key text shorter than its count",
       MatrixController::PanelMessage(169, {0, 1, 0, 0, 0, 0, 0, 2, 0x00, 0x41}),
       {},
       "panel message of type 169 has 17 bytes, fewer than the 19 it needs"},
      {"pot positions",
       MatrixController::PanelMessage(152, {1, 2, 3, 4, 10, 20, 30, 40}),
       {Format("OnQntHandleMultiPotPos", 1, 2, 3, 4, "30")}},
      {"fewer than three positions",
       MatrixController::PanelMessage(152, {1, 2, 3, 4, 10, 20}),
       {Format("OnQntHandleMultiPotPos", 1, 2, 3, 4, "null")}},
      {"page 1 starts dialling", MatrixController::PanelMessage(134, {1, 0, 0, 0, 0, 0, 0, 2}), {"OnDialStarted()"}},
      {"page 0 stops it", MatrixController::PanelMessage(134, {0, 0, 0, 0, 0, 0, 0, 2}), {"OnDialStopped()"}},
      {"page 2 stops it", MatrixController::PanelMessage(134, {2, 0, 0, 0, 0, 0, 0, 2}), {"OnDialStopped()"}},
      {"matrix reset", MatrixController::PanelMessage(99), {"OnMatriceReset()"}},
      {"text of the old kind", MatrixController::PanelMessage(140, {1, 2, 3}), {}, "deprecated in 2.5"},
      {"unsupported type", MatrixController::PanelMessage(77), {}, "Unsupported message type:77 ]----"},
      {"no type", MatrixController::KindRecord(1, {0, 0}), {}, "has no type, dropped"},
      {"no kind", Record{0, 0, 1}, {}, "has no kind, dropped"},
      {"user name and password",
       MatrixController::KindRecord(2, {'o', 'p', 0, 's', 'e', 'c'}),
       {},
       "OnReceive -> USERNAME_PASSWORD"},
      {"network configuration",
       MatrixController::KindRecord(3, {0, 7, 0, 20, 0x01, 0x2c, 9, 1, 1, 0, 1, 0xEE}),
       {Format("OnQntHandleNetworkConfigurationData", 7, 20, 300, 9, 1, 1, 0, 1, 0)}},
      {"network configuration too short",
       MatrixController::KindRecord(3, {0, 7, 0, 20, 0, 80, 9, 1, 1, 0, 1}),
       {},
       "i_size too short for structure"},
      {"another kind", MatrixController::KindRecord(9, {1}), {}, "OnReceive -> 9"},
  };
  testsupport::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    call.panel->data.Clear();
    // The capture spans the whole loop, so a case is judged by the increase and not by the total.
    const int before = c.logged != nullptr ? log.Count(c.logged) : 0;
    // A buffer of exactly the record's size, so a read past it shows.
    std::vector<BYTE> exact(c.record);
    // Called directly instead of through the link, which is why the callbacks can be checked
    // without waiting.
    Connection().OnReceive(exact.data(), int(exact.size()));
    EXPECT_EQ(call.panel->data.Texts(), c.callbacks);
    // The rfind call is a prefix test: the two OnDial callbacks are recorded with an empty token,
    // the others with "-".
    for (const auto& recorded : call.panel->data.Calls())
      EXPECT_EQ(recorded.token, recorded.text.rfind("OnDial", 0) == 0 ? "" : "-") << recorded.text;
    if (c.logged != nullptr) {
      EXPECT_EQ(log.Count(c.logged), before + 1) << c.logged;
    }
  }
  // Records are dumped sixteen bytes a line; the user name and password
  // record never is.
  ASSERT_TRUE(testsupport::LogCapture::WaitForHandedOverLines());
  // The kind 9 record is the positive control: its dump must be found, or the two zero counts that
  // follow would prove nothing. Those look for the user name and password bytes and for the start
  // of a kind 2 record.
  EXPECT_EQ(log.Count("BYTE 0 : 00 00 00 09 01"), 1);
  EXPECT_EQ(log.Count("6f 70 00 73 65 63"), 0);
  EXPECT_EQ(log.Count("BYTE 0 : 00 00 00 02"), 0);
}

// Runs each record twice, at its least length and one byte shorter, to pin the length limits from
// both sides.
TEST_F(Matrix, EveryRecordOneByteShortOfItsLeastLengthIsDropped)
{
  struct Case {
    const char* what;
    Record record;  // of exactly the least length its kind and type need
    size_t callbacks;  // reached by the whole record
    std::string shortLogged;  // logged for the record one byte shorter
  };
  // Pads with zeros up to the wanted length. Seven bytes are the header alone with the type as its
  // last byte, so cutting one off such a record removes the type itself.
  auto panel = [](BYTE type, size_t length) {
    Record r = MatrixController::PanelMessage(type);
    r.resize(length, 0);
    return r;
  };
  Record text = panel(169, 19);
  // Byte 14 is the low byte of the character count. Left at zero, the record would need only 15
  // bytes and the 18-byte version would be accepted.
  text[14] = 2;  // two characters: 15 + 2 * 2 bytes
  Record network = MatrixController::KindRecord(3, {});
  network.resize(16, 0);  // 12 bytes after the kind
  // Two entries expect no callback even when whole: for them only the log line tells the accepted
  // record from the dropped one.
  const std::vector<Case> cases = {
      {"matrix reset", panel(99, 7), 1, "panel message of 6 bytes has no type, dropped"},
      {"panel type request", panel(128, 7), 1, "panel message of 6 bytes has no type, dropped"},
      {"text of the old kind", panel(140, 7), 0, "panel message of 6 bytes has no type, dropped"},
      {"set current page", panel(134, 15), 1, "type 134 has 14 bytes, fewer than the 15 it needs"},
      {"indication", panel(135, 13), 1, "type 135 has 12 bytes, fewer than the 13 it needs"},
      {"pot positions", panel(152, 11), 1, "type 152 has 10 bytes, fewer than the 11 it needs"},
      {"key text", text, 1, "type 169 has 18 bytes, fewer than the 19 it needs"},
      {"network configuration", network, 1, "i_size too short for structure"},
      {"user name and password", MatrixController::KindRecord(2, {}), 0, "has no kind, dropped"},
  };
  testsupport::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool whole : {true, false}) {
      call.panel->data.Clear();
      // Taken again for both runs, because the whole record must add no such line and the short
      // one exactly one.
      const int before = log.Count(c.shortLogged);
      // A buffer of exactly the record's size, so a read past it shows.
      std::vector<BYTE> exact(c.record.begin(), c.record.end() - (whole ? 0 : 1));
      Connection().OnReceive(exact.data(), int(exact.size()));
      EXPECT_EQ(call.panel->data.Texts().size(), whole ? c.callbacks : 0u) << (whole ? "whole" : "one short");
      EXPECT_EQ(log.Count(c.shortLogged), before + (whole ? 0 : 1)) << (whole ? "whole" : "one short");
    }
  }
}

// The cases share one connection and run in order, because the main volume carries over from one
// to the next: 50 at first, then 80, 20, 50 and 20.
TEST_F(Matrix, KeyActionsSendTheirRecords)
{
  struct Case {
    const char* what;
    std::function<void(CMarvenorDataConnection&)> act;
    std::vector<std::string> records;
  };
  // The fourth byte is a signed step: 03 is +3 and fd is -3 in two's complement. One record covers
  // 15 points of volume, so 50 to 80 takes two and 80 to 20 takes four.
  const std::string up3 = "96 00 01 03 00 00 00 00 00", down3 = "96 00 01 fd 00 00 00 00 00";
  const std::vector<Case> cases = {
      {"dial 7", [](auto& c) { c.Dial(7); }, {"93 07 01 00 00 00 00 00 02", "93 07 00 00 00 00 00 00 02"}},
      {"start dial", [](auto& c) { c.SetStartDial(); }, {"93 01 01 00 00 00 00 00 02"}},
      {"stop dial", [](auto& c) { c.SetStopDial(); }, {"93 00 00 00 00 00 00 00 01"}},
      {"request volume, the mode byte the top byte with its sign",
       [](auto& c) { c.RequestVolume(-2); },
       {"93 00 01 00 00 00 00 00 00", "93 00 00 00 00 00 00 00 00", "93 fe 01 00 00 00 00 00 ff",
        "93 fe 00 00 00 00 00 00 ff"}},
      {"field update",
       [](auto& c) { c.SetFieldUpdate(3, 1, 200, "any"); },
       {"00 00 00 01 00 00 93 03 c8 00 00 00 00 00 01"}},
      {"panel reset", [](auto& c) { c.SetPanelReset(4); }, {"00 00 00 01 00 00 92 00 00 00 00 00 00 00 00"}},
      {"volume of a line", [](auto& c) { c.SetVolumeChanged(2, 70); }, {"96 00 01 46 00 00 00 00 00"}},
      {"a line below -1 sends nothing", [](auto& c) { c.SetVolumeChanged(-2, 70); }, {}},
      {"main volume 50 to 80", [](auto& c) { c.SetVolumeChanged(-1, 80); }, {up3, up3}},
      {"80 to 80: nothing", [](auto& c) { c.SetVolumeChanged(-1, 80); }, {}},
      {"80 to 20", [](auto& c) { c.SetVolumeChanged(-1, 20); }, {down3, down3, down3, down3}},
      {"set back to 50, then to 20",
       [](auto& c) {
         // Stores the value without sending anything; the two records expected are those for the
         // way from 50 down to 20.
         c.SetMainVolume(50);
         c.SetVolumeChanged(-1, 20);
       },
       {down3, down3}},
      {"the server protocol's requests do nothing",
       [](auto& c) {
         c.RequestPartition(1);
         c.OnGetContacts();
         c.OnSetConfUpdate(42, 3);
       },
       {}},
  };
  auto& controller = call.peer->data;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = controller.ReceivedCount();
    c.act(Connection());
    // Records cross the link asynchronously, so the test waits for the expected number. The exact
    // size check after it catches extra records and keeps the indexing below within bounds.
    ASSERT_TRUE(controller.WaitForReceived(before + c.records.size()));
    const auto received = controller.Received();
    ASSERT_EQ(received.size(), before + c.records.size());
    for (size_t i = 0; i < c.records.size(); ++i)
      EXPECT_EQ(peers::Hex(received[before + i].data(), received[before + i].size()), c.records[i]);
  }
  EXPECT_EQ(Connection().GetMainVolume(), 20);

  // A change far out of range is capped instead of flooding the link.
  testsupport::LogCapture log(2);
  const size_t before = controller.ReceivedCount();
  // Without the cap, a difference of 1999999980 at 15 points a record would mean over 133 million
  // records.
  Connection().SetVolumeChanged(-1, 2000000000);
  ASSERT_TRUE(controller.WaitForReceived(before + CMarvenorDataConnection::MaxVolumeSteps));
  EXPECT_EQ(log.Count("steps; sending 86"), 1);
  // The requested volume is stored even though the capped records do not add up to it, so later
  // changes are worked out from this value.
  EXPECT_EQ(Connection().GetMainVolume(), 2000000000);
}
