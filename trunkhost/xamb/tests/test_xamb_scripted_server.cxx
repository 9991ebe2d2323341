// The trunk host's server-protocol connection logged in against the
// scripted server (the same script the panel's tests use), frames passed
// whole both ways on one thread, without the HDLC link: the
// requests the server records, and the callbacks with the token and the
// values they carry.
#include "recordingXamb.h"

#include <trunkhost/xamb/xambDataConnection.h>

#include <peers/xambScript.h>

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

using xambtest::Format;

namespace {

// The connection is built with this number, and Exchange expects it back as the token of each
// recorded callback, so both uses must share the one constant.
constexpr uint16_t kScriptedCallNumber = 0x0102;
// An address that differs from the server's own. It is the source of the pushed invite and chat
// messages and the destination of the chat sent at the end, so a mix-up with the server's address
// would show.
constexpr uint64_t kScriptedPeer = 0x0001000200030005ull;

// The two directions of a data link held in memory: frames wait in a queue
// until Pump hands them over, one at a time, as a link's processor would.
class MemoryLink : public peers::FrameSink {
 public:
  // Link and connection need each other: the connection's constructor takes the link, so the link
  // learns of the connection later, through Attach. Until then m_connection is null, and Pump must
  // not run with a frame waiting for the trunk host.
  explicit MemoryLink(peers::XambScript& server) : m_server(server) {}
  void Attach(trunkhost::CXambDataConnection& connection) { m_connection = &connection; }

  // trunk host -> server
  int ToServer(const uint8_t* data, int size)
  {
    // The bytes are copied, so the sender's buffer need only last for this call. Queuing instead
    // of delivering also keeps either side from being re-entered while it is still sending.
    m_toServer.emplace_back(data, data + size);
    return size;
  }

  // server -> trunk host
  int SendFrame(const BYTE* bytes, int length) override
  {
    m_toTrunkHost.emplace_back(bytes, bytes + length);
    return length;
  }

  // Runs until both queues are empty, including frames that the handlers add meanwhile, so a
  // request, its answer and any follow-up request finish in one call. Each turn delivers at most
  // one frame per direction, the server's first. Two sides that kept answering each other would
  // never let it return.
  void Pump()
  {
    while (!m_toServer.empty() || !m_toTrunkHost.empty()) {
      if (!m_toServer.empty()) {
        // The frame leaves the queue before Receive runs, because that call may queue more frames;
        // the local vector keeps the bytes valid until it returns.
        const std::vector<uint8_t> frame = std::move(m_toServer.front());
        m_toServer.pop_front();
        m_server.Receive(*this, frame.data(), int(frame.size()));
      }
      if (!m_toTrunkHost.empty()) {
        const std::vector<uint8_t> frame = std::move(m_toTrunkHost.front());
        m_toTrunkHost.pop_front();
        m_connection->OnReceive(frame.data(), int(frame.size()));
      }
    }
  }

 private:
  peers::XambScript& m_server;
  trunkhost::CXambDataConnection* m_connection = nullptr;
  std::deque<std::vector<uint8_t>> m_toServer, m_toTrunkHost;
};

// The connection without a call: what it sends goes to the memory link.
class LinkedConnection : public trunkhost::CXambDataConnection {
 public:
  // The base class is constructed before m_link is bound and before the Send override takes
  // effect, so nothing sent from the base constructor could reach the link.
  LinkedConnection(trunkhost::CDataEndPoint* endpoint, MemoryLink& link)
      : CXambDataConnection(endpoint, kScriptedCallNumber, nullptr), m_link(link)
  {}
  int Send(const uint8_t* data, int size) override { return m_link.ToServer(data, size); }

 private:
  MemoryLink& m_link;
};

// GoogleTest builds a new fixture for each test, so no login, queue or recorded request carries
// over from one to the next.
struct ScriptedServer : ::testing::Test {
  ScriptedServer()
  {
    // The script is set before any frame can flow; it differs from the standard one in the user's
    // participant id only.
    peers::LoginScript script = peers::LoginScript::Standard();
    script.userParticipantId = 8100;
    server.SetScript(script);
    link.Attach(connection);
  }

  // Runs the step, then every frame it causes; answers the callbacks it
  // raised, each with the call number as its token.
  template <class Step>
  std::vector<std::string> Exchange(Step&& step)
  {
    // Clearing first limits the result to what this step raises. The step itself only fills the
    // queues; callbacks caused by frames from the server come during Pump.
    endpoint.Clear();
    step();
    link.Pump();
    for (uint32_t token : endpoint.tokens)
      EXPECT_EQ(token, kScriptedCallNumber);
    return endpoint.calls;
  }

  // Declaration order matters: link refers to server, and connection to endpoint and link, so each
  // must be constructed after what it refers to and is destroyed before it.
  peers::XambScript server;
  MemoryLink link{server};
  xambtest::RecordingEndpoint endpoint;
  LinkedConnection connection{&endpoint, link};
};

}  // namespace

// The steps share one connection and one list of recorded requests, so adding, removing or moving
// a step also changes the id sequence compared at the end.
TEST_F(ScriptedServer, LogInListsAndAnswers)
{
  // The fixture leaves panelAddress as the standard script has it, so a fresh standard script
  // gives the expected address.
  const uint64_t address = peers::LoginScript::Standard().panelAddress;
  EXPECT_EQ(Exchange([&] { server.LinkUp(link); }),
            (std::vector<std::string>{Format("OnReceiveAuthentication", 7, address, 1, 1),
                                      Format("OnReceivePartition", 1, "Main", "Main partition", 1, 1)}));
  // Joining the partition asks for the roles by itself.
  EXPECT_EQ(Exchange([&] { connection.OnSelectPartition(1); }),
            (std::vector<std::string>{Format("OnReceiveRole", 11, "Operator", "Console", 1, 1)}));
  // Role 11 is the one listed in the step before and yields 1; role 12 was not listed and yields
  // -1.
  EXPECT_EQ(Exchange([&] { connection.OnSelectRole(11); }), (std::vector<std::string>{Format("OnReceiveRole", 1)}));
  EXPECT_EQ(Exchange([&] { connection.OnSelectRole(12); }), (std::vector<std::string>{Format("OnReceiveRole", -1)}));
  EXPECT_EQ(Exchange([&] { connection.OnRequestConfList(); }),
            (std::vector<std::string>{Format("OnReceiveConf", 42, "Studio", "ST", 3, 1, 1),
                                      Format("OnReceiveConfParticipant", 0, 42, 8, 3, "", 1, 1),
                                      Format("OnReceiveConfParticipant", 1, 42, 9, 1, "Line 1", 1, 1)}));
  EXPECT_EQ(Exchange([&] { connection.OnSetConfUpdate(42, 3); }),
            (std::vector<std::string>{Format("OnReceiveConfUpdate", 42, 3)}));
  EXPECT_EQ(Exchange([&] { connection.OnGetContactGroups(); }),
            (std::vector<std::string>{Format("OnReceiveContactGroup", 0, 5, "Crew", 1, 1)}));
  // The numbers 8 and 5 repeat id=8 and cgid=5 from the contact's text, and group 5 is the one the
  // previous step listed.
  EXPECT_EQ(Exchange([&] { connection.OnGetContacts(); }),
            (std::vector<std::string>{Format("OnReceiveContact", 0, 8, 5,
                                             "id=8;uname=ann;keyname=ANN;cgid=5;ivp=1:2:3:5;status=4;mode=0", 1, 1)}));
  // No listed contact has this name, and the search ends in a response instead of a contact
  // callback.
  EXPECT_EQ(Exchange([&] { connection.OnFindContacts("zed"); }),
            (std::vector<std::string>{Format("OnReceiveResponse", 7, 2)}));
  EXPECT_EQ(Exchange([&] { connection.OnSetStatus(1, 2, 0, 4); }),
            (std::vector<std::string>{Format("OnReceiveResponse", 8, 0)}));
  EXPECT_EQ(Exchange([&] { connection.OnSetPTT(1); }), (std::vector<std::string>{Format("OnReceivePTT", 1)}));
  EXPECT_EQ(Exchange([&] { connection.OnGetPreferences(); }),
            (std::vector<std::string>{Format("OnReceivePreferences", "volume=50;theme=dark")}));
  EXPECT_EQ(Exchange([&] { connection.OnGetAltCredentials(); }),
            (std::vector<std::string>{
                Format("OnReceiveAltCredentials", 1055, "alt.example", "alt-user", "alt-Pa55@w0rd", "", 1, 1)}));
  EXPECT_EQ(Exchange([&] { connection.OnModifyPassword("old", "new"); }),
            (std::vector<std::string>{Format("OnReceiveChangePw", 0)}));
  EXPECT_EQ(Exchange([&] { connection.DialExtension("2001"); }),
            (std::vector<std::string>{Format("OnReceiveDialExtensionResponse", 1)}));
  EXPECT_EQ(Exchange([&] { connection.OnGetAvailableChannels(); }),
            (std::vector<std::string>{Format("OnReceiveAvailableChannel", 22002, 300, "Line 1", 1, "x", 1, 1)}));
  EXPECT_EQ(Exchange([&] { connection.OnGetChannelsConfiguration(); }),
            (std::vector<std::string>{Format("OnReceiveChannelConfiguration", 22022, 300, "line1", "line-Pa55:w0rd",
                                             "Line 1", "L1", 3, 0, 0, 1, 1)}));
  // The value 0xFFFFFFFF stands where a contact's id would be, with empty strings and zeros after
  // it, so one callback arrives even without a contact to report.
  EXPECT_EQ(Exchange([&] { connection.OnGetChannelContacts(); }),
            (std::vector<std::string>{Format("OnReceiveChannelContact", 22014, 0xFFFFFFFFu, "", "", 0, 0, 0, 0, 0)}));
  EXPECT_EQ(Exchange([&] { connection.OnGetChannelConferences(300); }),
            (std::vector<std::string>{Format("OnReceiveChannelConference", 22034, 0xFFFFFFFFu, 0, "", 0, 0, 0)}));

  const std::vector<WORD> ids = server.RequestIds();
  // The whole list is compared in order, so an extra or missing request fails too. 3500 stands
  // twice, in line with the two OnSelectRole calls.
  EXPECT_EQ(ids,
            (std::vector<WORD>{2500, 3000, 3500, 3500, 9000, 9500, 6000, 7000, 8000, 10003, 20000, 14000, 1050, 1000,
                               5000, 22000, 22020, 22010, 22030}));
  // Every request leaves from address 1; 9500 goes to the conference
  // service, the rest to the server.
  for (const peers::PanelRequest& request : server.Requests()) {
    EXPECT_EQ(request.source, 1u);
    EXPECT_EQ(request.destination, request.Id() == 9500 ? 0x7FFFFFFFFFFF0000ull : 0x7FFFFFFF00000000ull);
  }
}

// LinkUp is not called here: the messages reach a connection that has not logged in, and it raises
// their callbacks all the same.
TEST_F(ScriptedServer, WhatTheServerSendsUnasked)
{
  // The default source is the server's address; messages from another user pass kScriptedPeer,
  // which must reappear in the callback.
  auto push = [&](const PBYTEArray& message, uint64_t source = 0x7FFFFFFF00000000ull) {
    return Exchange([&] { server.Send(link, message, source); });
  };
  EXPECT_EQ(push(peers::InList(CKxMsgStr(12000, "uname=bob;cid=12;"), 1, 1), kScriptedPeer),
            (std::vector<std::string>{Format("OnReceiveInvite", 0, "bob", 12, kScriptedPeer, 1, 1)}));
  EXPECT_EQ(push(CKxMsgStr(15501, "cid=7;uname=ann;TxtMessage=@@__typing__@@").GetData(), kScriptedPeer),
            (std::vector<std::string>{Format("OnReceiveChatMsg", 7, "ann", "@@__typing__@@", kScriptedPeer, 1, 1)}));
  EXPECT_EQ(push(peers::Msg5x8(9702, 1, 2, 3, 4, 5, 2, 3)),
            (std::vector<std::string>{Format("OnReceiveConfLink", 1, 2, 3, 4, 5)}));
  // Of the five values after the message id, 42, 8 and 1 reach the callback; the final 2 and 3 do
  // not.
  EXPECT_EQ(push(peers::Msg8_4_4(8105, 42, 1, 8, 2, 3)),
            (std::vector<std::string>{Format("OnReceiveConfParticipant", 0, 42, 8, 1, "", 0, 0)}));
  // One message raises two callbacks: the participant's status, then its call=2 separately. The
  // list arguments 5 and 3 arrive as 5 and 5.
  EXPECT_EQ(push(peers::InList(CKxMsgStr(9625, "confid=42;participantId=8;status=1;call=2"), 5, 3)),
            (std::vector<std::string>{Format("OnReceiveConfParticipant", 0, 42, 8, 1, "", 5, 5),
                                      Format("OnReceiveConfCall", 42, 8, 2)}));
  // This contact is reported twice from one message, first as a channel contact with its fields
  // split out, then as an ordinary contact with the text whole.
  EXPECT_EQ(
      push(CKxMsgStr(7002, "id=9;uname=__mixer;keyname=MX;cgid=1").GetData()),
      (std::vector<std::string>{Format("OnReceiveChannelContact", 22012, 9, "__mixer", "MX", 2, 0, 0, 1, 1),
                                Format("OnReceiveContact", 0, 9, 1, "id=9;uname=__mixer;keyname=MX;cgid=1", 1, 1)}));
  EXPECT_EQ(push(CKxMsgComponent(9002, 5, "name=N;keyname=;desc=D", "").GetData()),
            (std::vector<std::string>{Format("OnReceiveConf", 5, "N", "", 0, 1, 1)}));
  // Only a reason is sent, so the second string must come out empty.
  EXPECT_EQ(push(CKxMsgStr(16000, "reason=switch_location").GetData()),
            (std::vector<std::string>{Format("OnForceDisconnect", "switch_location", "")}));
  EXPECT_EQ(push(CKxMessage(21030).GetData()), (std::vector<std::string>{Format("OnReceiveUpdateServerUp", "")}));

  // A chat to another user is addressed to that user.
  Exchange([&] { connection.OnSendChatMsg(7, "ann", "hi", kScriptedPeer); });
  peers::PanelRequest chat;
  // Exchange has already delivered the frames on this thread, so the request must be there by now.
  // ASSERT stops the test if it is not, since the checks below would read an unfilled record.
  ASSERT_TRUE(server.WaitForRequest(15500, &chat, 0));
  EXPECT_EQ(chat.destination, kScriptedPeer);
  // The text names no recipient address; only the frame's destination carries it.
  EXPECT_EQ(std::string(chat.Text().View()), "cid=7;uname=ann;TxtMessage=hi");
}
