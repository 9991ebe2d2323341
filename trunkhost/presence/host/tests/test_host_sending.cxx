// What a member sends to its server over its data connection: the layouts
// of the volume report, the conference call request and the RMK request,
// the addresses of the frame, and what happens when the server, the data
// connection or the send is missing or fails. Also the registry's look-ups
// by id and the servers' address texts.
#include "hostPresenceDoubles.h"

#include <trunkhost/presence/host/trunkhostServer.h>

#include <message/kxMessage.h>
#include <testsupport/soapPeers.h>

using namespace hostpresence;

namespace {

// Ids above 32 bits: a truncated field shows.
constexpr uint64_t kSendingConference = 0x0102030405060708ull;
constexpr uint64_t kSendingAddress = 0x00aa00bb00cc0001ull;
// The member's address with its low 16 bits cleared, which is where its frames must go. In the log
// the two addresses read aa:bb:cc:1 and aa:bb:cc:0.
constexpr uint64_t kSendingRouter = 0x00aa00bb00cc0000ull;

// One member, alone in its conference with status 3. With nobody else to hear, its call gets no
// volume until a test adds another member.
class Sending : public HostPresenceFixture {
 protected:
  Sending() : m(Join(0x200000005ull, kSendingAddress, 31))
  {
    EXPECT_TRUE(presence->ModifyConference(m.id, kSendingConference, 3));
    // Drops whatever the join sent, so that the tests count their own messages from zero.
    TakeSent(m);
  }
  Member& m;
};

TEST_F(Sending, MessagesHaveTheirLayoutsAndGoFromTheMemberToItsServer)
{
  const struct {
    const char* name;
    std::function<void()> action;
    uint16_t id;
    // The id takes 2 bytes, sequence and total one each and the conference 8, which makes the 12
    // of the RMK request; the other messages add a 4-byte value and reach 16.
    size_t size;
    // A call request carries just whether its argument is nonzero: 5 and -1 both go out as 1, and
    // 0 as 0. The RMK request has no value.
    std::optional<uint32_t> value;
  } cases[] = {
      {"call request with 5", [this] { presence->RequestConferenceCall(m.id, kSendingConference, 5); },
       CTrunkhostParticipantConfLink::kConferenceCallRequest, 16, 1u},
      {"call request with -1", [this] { presence->RequestConferenceCall(m.id, kSendingConference, -1); },
       CTrunkhostParticipantConfLink::kConferenceCallRequest, 16, 1u},
      {"call request with 0", [this] { presence->RequestConferenceCall(m.id, kSendingConference, 0); },
       CTrunkhostParticipantConfLink::kConferenceCallRequest, 16, 0u},
      {"RMK request", [this] { presence->RMKConferenceParticipants(m.id, kSendingConference); },
       CTrunkhostParticipantConfLink::kRMKRequest, 12, std::nullopt},
      {"volume report",
       [this] {
         presence->SetParticipantConfVolume(m.id, kSendingConference, 0);
         presence->SetParticipantConfVolume(m.id, kSendingConference, 65535);
         TakeSent(m);  // the jump from 0 is reported at once; the second report is the one checked
         // 0xfedc is above 32767, so the report must carry the stored volume and not the one
         // limited for the call. Its bytes differ, so a swapped order would show. The run that
         // follows gives the report time to go out.
         presence->SetParticipantConfVolume(m.id, kSendingConference, 0xfedc);
         RunFor(1100);
       },
       CTrunkhostParticipantConfLink::kVolumeReport, 16, 0xfedcu},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    t.action();
    // Taking the messages also empties the record, so the next case starts from none.
    const std::vector<SentMessage> sent = TakeSent(m);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].destination, kSendingRouter);
    EXPECT_EQ(sent[0].source, kSendingAddress);
    EXPECT_EQ(sent[0].messageSize, t.size);
    EXPECT_EQ(sent[0].id, t.id);
    EXPECT_EQ(sent[0].sequence, 1);
    EXPECT_EQ(sent[0].total, 1);
    EXPECT_EQ(sent[0].conference, kSendingConference);
    // Both sides are optional: the RMK case passes only if the message has no value at all.
    EXPECT_EQ(sent[0].value, t.value);
  }
}

TEST_F(Sending, AFailedSendIsLoggedWithWhatWasMissing)
{
  // A real data connection without a channel takes nothing.
  calls.push_back(std::make_unique<VolumeRecordingCall>());
  // This is the library class and not the recording double, so its own send code runs. The call it
  // points to stays owned by the fixture's list.
  auto* real = new trunkhost::IvpDataConnection(&endpoint, 41, calls.back().get());
  ASSERT_TRUE(endpoint.AddConnection(real));

  const struct {
    const char* name;
    uint16_t token;
    // What the recording connection's send returns; without a value it behaves as usual and the
    // send succeeds. Both 0 and -1 must count as failures, so success needs a positive result.
    std::optional<int> sendResult;
    // Fragments that must all occur somewhere in the captured text; their order is not checked.
    std::vector<std::string> logged;
  } cases[] = {
      {"sent",
       m.token,
       std::nullopt,
       {"CTrunkhostParticipant::SendToServer() SUCCESSFULLY sent message to 'aa:bb:cc:0', dataConn is "
        "NOT null dataToken=31 clientIVPaddr=aa:bb:cc:1"}},
      {"no data connection",
       0,
       std::nullopt,
       {"CTrunkhostParticipant::SendToServer(): Failed to transmit message to 'aa:bb:cc:0', dataConn IS "
        "NULL dataToken=0"}},
      {"the connection takes nothing", m.token, 0, {"dataConn is NOT null dataToken=31", "Failed to transmit"}},
      {"the connection refuses", m.token, -1, {"dataConn is NOT null dataToken=31", "Failed to transmit"}},
      {"a connection without a channel", 41, std::nullopt, {"dataConn is NOT null dataToken=41", "Failed to transmit"}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    presence->SetParticipantDataToken(m.id, t.token);
    // Set again for every case, so that no result carries over from the one before. It has no
    // effect where the token is 0 or 41, as the send then does not reach this connection.
    m.data->sendResult = t.sendResult;
    testsupport::LogCapture log(8);
    presence->RequestConferenceCall(m.id, kSendingConference, 1);
    const std::string text = log.Text();
    for (const std::string& line : t.logged)
      EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

TEST_F(Sending, AMemberWithoutAServerSendsAndLogsNothing)
{
  // Captures with every bit set, so that the zero count below cannot come from a filtered line.
  testsupport::LogCapture log(0xffffffffu);
  // Created directly with a null server, because a login would give the participant one.
  ASSERT_NE(presence->CreateParticipant(6, IVPAddress(0x0005000600000001ull), nullptr), nullptr);
  // The token leads to a working connection and the membership below exists, so the missing server
  // is the one reason left for sending nothing.
  presence->SetParticipantDataToken(6, m.token);
  ASSERT_NE(presence->CreateParticipantConfLink(6, kSendingConference), nullptr);
  presence->RequestConferenceCall(6, kSendingConference, 1);
  presence->RMKConferenceParticipants(6, kSendingConference);
  EXPECT_TRUE(Sent(m).empty());
  EXPECT_EQ(log.Count("SendToServer"), 0);
}

// The two ways a volume can fail to reach a call: the token finds no connection, or the connection
// it finds has released its call. Each has its own log line.
TEST_F(Sending, VolumesWithoutADataConnectionOrCallAreLoggedAndDropped)
{
  Member& other = Join(7, 0x0007000800000001ull, 32);
  {
    testsupport::LogCapture log(16);
    presence->SetParticipantDataToken(m.id, 0);
    ASSERT_TRUE(presence->ModifyConference(other.id, kSendingConference, 3));
    // Once when the other member is attached, once when its status is set.
    EXPECT_EQ(log.Count("CTrunkhostParticipant::SetVolume: No data connection, returning"), 2);
  }
  {
    testsupport::LogCapture log(4);
    presence->SetParticipantDataToken(m.id, m.token);
    {
      // The call is released under the connection's write lock. The block ends before the volume
      // is set, so the lock is gone when the registry looks the connection up.
      PSafePtr<trunkhost::CDataConnection> held = endpoint.GetConnectionWithLock(m.token, PSafeReadWrite);
      m.data->ReleaseCall();
    }
    presence->SetParticipantConfVolume(m.id, kSendingConference, 123);
    // Once, because there is one other member whose volume has to be set.
    EXPECT_EQ(log.Count("CTrunkhostParticipant::SetVolume: No IVP connection, returning"), 1);
  }
  // Still empty from the start: the member was alone when it joined, then had no connection, then
  // no call.
  EXPECT_TRUE(m.call->settings.empty());
}

TEST_F(Sending, LookUpsOfUnknownMembersDoNothing)
{
  CKxMessage unknown(WORD(30000));
  const struct {
    const char* name;
    // The actions get the registry as a parameter and capture no fixture, which is why the
    // member's id 0x200000005 is written out in the cases.
    std::function<void(CTrunkhostPresence&)> action;
  } cases[] = {
      {"call request, unknown participant",
       [](CTrunkhostPresence& p) { p.RequestConferenceCall(99, kSendingConference, 1); }},
      {"call request, not a member", [](CTrunkhostPresence& p) { p.RequestConferenceCall(0x200000005ull, 99, 1); }},
      {"RMK, unknown participant", [](CTrunkhostPresence& p) { p.RMKConferenceParticipants(99, kSendingConference); }},
      {"RMK, not a member", [](CTrunkhostPresence& p) { p.RMKConferenceParticipants(0x200000005ull, 99); }},
      {"data token, unknown participant", [](CTrunkhostPresence& p) { p.SetParticipantDataToken(99, 1); }},
      {"unknown message, unknown participant",
       [&unknown](CTrunkhostPresence& p) { p.DeliverUnknownMessage(99, unknown); }},
      {"unknown message, known participant",
       [&unknown](CTrunkhostPresence& p) { p.DeliverUnknownMessage(0x200000005ull, unknown); }},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    t.action(*presence);
    EXPECT_TRUE(Sent(m).empty());
  }
  // The member's own token is untouched.
  presence->RMKConferenceParticipants(m.id, kSendingConference);
  // The frame also shows that the silence above came from the look-ups and not from a connection
  // unable to send.
  EXPECT_EQ(Sent(m).size(), 1u);
}

TEST_F(Sending, TheDataTokenChoosesTheConnection)
{
  Member& other = Join(8, 0x0009000a00000001ull, 33);
  presence->SetParticipantDataToken(m.id, other.token);
  presence->RMKConferenceParticipants(m.id, kSendingConference);
  EXPECT_TRUE(Sent(m).empty());
  // Sent leaves the record in place, unlike TakeSent, so it can be read again on the next line.
  ASSERT_EQ(Sent(other).size(), 1u);
  // The token changes the connection but not the sender: the frame leaves through the other
  // member's connection with the first member's address as its source.
  EXPECT_EQ(Sent(other)[0].source, kSendingAddress);
}

// A port counts only if it is plain digits from 1 to 65535; otherwise the host is kept and the
// port becomes 6001. The cases just outside the range matter because 16 bits would wrap them:
// 65536 to 0 and 70000 to 4464, which would pass for a real port. In h::7000 the empty piece
// between the colons is skipped.
TEST(TrunkhostServer, TheAddressTextGivesHostAndPort)
{
  const struct {
    const char* text;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"10.1.2.3:7000", "10.1.2.3", 7000},
      {"10.1.2.3", "10.1.2.3", 6001},
      {"media.example:65535", "media.example", 65535},
      {"h::7000", "h", 7000},
      {"", "", 6001},
      {"h:", "h", 6001},
      // Not port numbers: logged, the default used.
      {"h:0", "h", 6001},
      {"h:70000", "h", 6001},
      {"h:65536", "h", 6001},
      {"h:7x", "h", 6001},
      {"h:-1", "h", 6001},
      {"h:+7000", "h", 6001},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.text);
    CTrunkhostServer server(1, t.text, IVPAddress(0x10000), "n");
    EXPECT_EQ(server.GetIPAddress(), PString(t.host));
    EXPECT_EQ(server.GetPort(), t.port);
    EXPECT_EQ(server.IsMarked(), 0u);
  }
}

// Takes the same kind of address text through registration and finds the server again by its
// address, so the parsed host and port must survive that path.
TEST_F(Sending, ARegisteredServerKeepsItsPortAndIsNeverMarked)
{
  IVPAddress address(0x0011002200000000ull);
  ASSERT_TRUE(presence->ServerOnline("10.1.2.3:7000", &address, "media", 0));
  CIvpServer* server = presence->GetServerByAddress(address);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->GetIPAddress(), "10.1.2.3");
  EXPECT_EQ(server->GetPort(), 7000);
  EXPECT_EQ(server->GetName(), "media");
  // No server is reported as marked, neither this one nor the one the member's login made.
  EXPECT_EQ(presence->GetMarkedServer(), nullptr);
}

}  // namespace
