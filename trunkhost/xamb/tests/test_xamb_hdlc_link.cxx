// The trunk host's server-protocol connection on its HDLC data link,
// against the scripted server (the same script the panel's tests use) at
// the link's far end. Both sides run on the one scheduler thread over two
// in-memory byte queues; the connection is made and kept by a data
// endpoint that records every callback. Requests go through the endpoint's
// look-up as the trunk host makes them.
#include "recordingXamb.h"

#include <trunkhost/xamb/xambDataConnection.h>

#include <peers/xambScript.h>

#include <testsupport/schedulerThread.h>
#include <testsupport/trunkhostLink.h>
#include <testsupport/waitFor.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using testsupport::OnSchedulerThread;
using testsupport::WaitFor;
using xambtest::Format;

namespace {

constexpr uint16_t kToken = 0x0207;
constexpr uint64_t kPeer = 0x0001000200030005ull;  // another user
constexpr uint64_t kServer = 0x7FFFFFFF00000000ull;

// The trunk host's connection: its HDLC channel writes into a byte queue.
class QueuedXambConnection : public trunkhost::CXambDataConnection {
 public:
  QueuedXambConnection(trunkhost::CDataEndPoint* endpoint, uint16_t token, std::shared_ptr<testsupport::ByteQueue> out,
                       const trunkhost::HdlcLinkParameters& parameters)
      : CXambDataConnection(endpoint, token, nullptr, parameters), m_out(std::move(out)), m_parameters(parameters)
  {}
  std::unique_ptr<trunkhost::CDataChannel> NewChannel() override
  {
    return std::make_unique<testsupport::QueueChannel>(this, m_out, m_parameters);
  }

 private:
  std::shared_ptr<testsupport::ByteQueue> m_out;
  trunkhost::HdlcLinkParameters m_parameters;
};

// The data endpoint: makes the server-protocol connection on the queue,
// records the callbacks and notes the link's state.
class LinkEndpoint : public xambtest::RecordingEndpoint {
 public:
  explicit LinkEndpoint(std::shared_ptr<testsupport::ByteQueue> out) : m_out(std::move(out)) {}
  trunkhost::CDataConnection* CreateConnection(uint16_t token, void*) override
  {
    return new QueuedXambConnection(this, token, m_out, trunkhost::HdlcLinkParameters());
  }
  void OnConnected(uint16_t token) override { connectedToken = token; }

  std::atomic<int> connectedToken{-1};

 private:
  std::shared_ptr<testsupport::ByteQueue> m_out;
};

// The server's end of the link: what the script sends goes into its data
// connection; what that connection delivers goes to the script.
class ServerEnd : public peers::FrameSink {
 public:
  ServerEnd(peers::XambScript& script, std::shared_ptr<testsupport::ByteQueue> out)
      : script(script), connection(std::move(out), trunkhost::HdlcLinkParameters())
  {
    connection.onReceive = [this](const uint8_t* data, int size) { this->script.Receive(*this, data, size); };
  }
  int SendFrame(const BYTE* bytes, int length) override { return connection.Send(bytes, length); }

  peers::XambScript& script;
  testsupport::RecordingConnection connection;
};

class XambOverHdlcLink : public ::testing::Test {
 protected:
  XambOverHdlcLink()
  {
    testsupport::SchedulerThread::EnsureRunning();
    peers::LoginScript script = peers::LoginScript::Standard();
    script.userParticipantId = 8100;
    server.SetScript(script);
    OnSchedulerThread([&] {
      trunkhost::CDataConnection* connection = endpoint.CreateConnection(kToken, nullptr);
      connection->CreateChannel();
      connection->GetChannel()->Initialize();
      ASSERT_TRUE(endpoint.AddConnection(connection));
      serverEnd.connection.CreateChannel();
      serverEnd.connection.GetChannel()->Initialize();
      pumpToTrunkHost = new testsupport::PumpAction(toTrunkHost, connection);
      pumpToServer = new testsupport::PumpAction(toServer, &serverEnd.connection);
      connection->Open("1", "server");
      serverEnd.connection.Open("2", "trunkhost");
    });
  }
  ~XambOverHdlcLink() override
  {
    OnSchedulerThread([&] {
      pumpToTrunkHost->Release();
      pumpToServer->Release();
      PSafePtr<trunkhost::CDataConnection> connection = endpoint.GetConnectionWithLock(kToken);
      if (connection != nullptr)
        endpoint.RemoveConnection(static_cast<trunkhost::CDataConnection*>(connection));
      connection.SetNULL();
      endpoint.DeleteRemovedConnections();
      serverEnd.connection.Destroy();
    });
  }

  // A request as the trunk host makes it: the endpoint's connection under
  // its lock, on the scheduler thread.
  void Request(const std::function<void(trunkhost::CXambDataConnection&)>& request)
  {
    OnSchedulerThread([&] {
      PSafePtr<trunkhost::CDataConnection> connection = endpoint.GetConnectionWithLock(kToken);
      auto* xamb = dynamic_cast<trunkhost::CXambDataConnection*>(static_cast<trunkhost::CDataConnection*>(connection));
      ASSERT_NE(xamb, nullptr);
      request(*xamb);
    });
  }

  // Runs the step, then waits for count callbacks and for the link to carry
  // nothing more; every callback carries the connection's token.
  std::vector<std::string> Exchange(const std::function<void()>& step, size_t count)
  {
    endpoint.Clear();
    step();
    EXPECT_TRUE(WaitFor([&] { return endpoint.Calls().size() >= count; }, 10000));
    // The far end has nothing left to send: every callback of the step is in.
    EXPECT_TRUE(WaitFor([&] { return toTrunkHost->Empty() && toServer->Empty(); }, 10000));
    OnSchedulerThread([] {});
    for (uint32_t token : endpoint.Tokens())
      EXPECT_EQ(token, kToken);
    return endpoint.Calls();
  }
  std::vector<std::string> Push(const PBYTEArray& message, size_t count, uint64_t source = kServer)
  {
    return Exchange([&] { OnSchedulerThread([&] { server.Send(serverEnd, message, source); }); }, count);
  }

  std::shared_ptr<testsupport::ByteQueue> toServer = std::make_shared<testsupport::ByteQueue>();
  std::shared_ptr<testsupport::ByteQueue> toTrunkHost = std::make_shared<testsupport::ByteQueue>();
  peers::XambScript server;
  ServerEnd serverEnd{server, toTrunkHost};
  LinkEndpoint endpoint{toServer};
  testsupport::PumpAction* pumpToTrunkHost = nullptr;
  testsupport::PumpAction* pumpToServer = nullptr;
};

}  // namespace

TEST_F(XambOverHdlcLink, LogInRequestsAndWhatTheServerSendsUnasked)
{
  ASSERT_TRUE(
      WaitFor([&] { return endpoint.connectedToken.load() == kToken && serverEnd.connection.IsConnected(); }, 10000));

  // The greeting: 11000 and the partitions.
  const uint64_t address = peers::LoginScript::Standard().panelAddress;
  EXPECT_EQ(Exchange([&] { OnSchedulerThread([&] { server.LinkUp(serverEnd); }); }, 2),
            (std::vector<std::string>{Format("OnReceiveAuthentication", 7, address, 1, 1),
                                      Format("OnReceivePartition", 1, "Main", "Main partition", 1, 1)}));

  struct Step {
    const char* what;
    std::function<void(trunkhost::CXambDataConnection&)> request;
    std::vector<std::string> callbacks;
  };
  const std::vector<Step> steps = {
      {"join a partition: the roles follow",
       [](auto& c) { c.OnSelectPartition(1); },
       {Format("OnReceiveRole", 11, "Operator", "Console", 1, 1)}},
      {"join a role", [](auto& c) { c.OnSelectRole(11); }, {Format("OnReceiveRole", 1)}},
      {"conferences and their participants",
       [](auto& c) { c.OnRequestConfList(); },
       {Format("OnReceiveConf", 42, "Studio", "ST", 3, 1, 1), Format("OnReceiveConfParticipant", 0, 42, 8, 3, "", 1, 1),
        Format("OnReceiveConfParticipant", 1, 42, 9, 1, "Line 1", 1, 1)}},
      {"conference state echoed", [](auto& c) { c.OnSetConfUpdate(42, 3); }, {Format("OnReceiveConfUpdate", 42, 3)}},
      {"contact groups",
       [](auto& c) { c.OnGetContactGroups(); },
       {Format("OnReceiveContactGroup", 0, 5, "Crew", 1, 1)}},
      {"status set", [](auto& c) { c.OnSetStatus(1, 2, 0, 4); }, {Format("OnReceiveResponse", 8, 0)}},
      {"push-to-talk", [](auto& c) { c.OnSetPTT(1); }, {Format("OnReceivePTT", 1)}},
      {"password change", [](auto& c) { c.OnModifyPassword("old", "new"); }, {Format("OnReceiveChangePw", 0)}},
      {"channel configurations: the login password reaches the endpoint",
       [](auto& c) { c.OnGetChannelsConfiguration(); },
       {Format("OnReceiveChannelConfiguration", 22022, 300, "line1", "line-Pa55:w0rd", "Line 1", "L1", 3, 0, 0, 1, 1)}},
      {"no channel contacts",
       [](auto& c) { c.OnGetChannelContacts(); },
       {Format("OnReceiveChannelContact", 22014, 0xFFFFFFFFu, "", "", 0, 0, 0, 0, 0)}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(Exchange([&] { Request(step.request); }, step.callbacks.size()), step.callbacks);
  }

  // What the server (or another user) sends unasked, with the values of
  // the edge cases.
  EXPECT_EQ(Push(peers::InList(CKxMsgStr(12000, "uname=bob;cid=18446744073709551615;"), 2, 3), 1, kPeer),
            (std::vector<std::string>{Format("OnReceiveInvite", 0, "bob", 18446744073709551615ull, kPeer, 2, 3)}));
  EXPECT_EQ(Push(CKxMsgStr(15500, "cid=7;uname=ann;TxtMessage=a;b=c").GetData(), 1, kPeer),
            (std::vector<std::string>{Format("OnReceiveChatMsg", 7, "ann", "a;b=c", kPeer, 1, 1)}));
  EXPECT_EQ(Push(CKxMsgComponent(9002, 5, "name=N;keyname=;desc=D", "").GetData(), 1),
            (std::vector<std::string>{Format("OnReceiveConf", 5, "N", "", 0, 1, 1)}));
  EXPECT_EQ(Push(CKxMsgStr(10002, "id=5;type=2;ivp=0:0:1:2;status=2").GetData(), 1),
            (std::vector<std::string>{Format("OnReceiveChannelStatusUpdate", 5, 2, 0x10002ull, 1, 1)}));
  EXPECT_EQ(Push(CKxMsgStr(10002, "id=5;status=2").GetData(), 1),
            (std::vector<std::string>{Format("OnReceiveStatusUpdate", 5, 2, 1, 1, 1)}));
  EXPECT_EQ(Push(CKxMsgComponent(22022, 7,
                                 "loginName=l;loginPassword=pw;displayName=D;keyname=K;direction=1;portIndex=2;"
                                 "autoConnect=1",
                                 "")
                     .GetData(),
                 1),
            (std::vector<std::string>{
                Format("OnReceiveChannelConfiguration", 22022, 7, "l", "pw", "D", "K", 1, 2, 1, 1, 1)}));
  EXPECT_EQ(Push(peers::Msg5x8(9702, 1, 2, 3, 4, 5, 2, 3), 1),
            (std::vector<std::string>{Format("OnReceiveConfLink", 1, 2, 3, 4, 5)}));
  EXPECT_EQ(Push(peers::InList(CKxMsgStr(9625, "confid=1"), 5, 3), 1),
            (std::vector<std::string>{Format("OnReceiveConfParticipant", 0, 1, 0, 0, "", 5, 5)}));
  EXPECT_EQ(Push(CKxMessage(21030).GetData(), 1), (std::vector<std::string>{Format("OnReceiveUpdateServerUp", "")}));
  EXPECT_EQ(Push(CKxMessage(22052).GetData(), 1),
            (std::vector<std::string>{Format("OnReceiveUnknownMessage", 22052, 4)}));

  // A chat to another user leaves addressed to that user; every request
  // left from address 1.
  Exchange([&] { Request([](auto& c) { c.OnSendChatMsg(7, "ann", "hi", kPeer); }); }, 0);
  peers::PanelRequest chat;
  ASSERT_TRUE(server.WaitForRequest(15500, &chat, 10000));
  EXPECT_EQ(chat.destination, kPeer);
  EXPECT_EQ(std::string(chat.Text().View()), "cid=7;uname=ann;TxtMessage=hi");
  EXPECT_EQ(server.RequestIds(),
            (std::vector<WORD>{2500, 3000, 3500, 9000, 9500, 6000, 10003, 20000, 1000, 22020, 22010, 15500}));
  for (const peers::PanelRequest& request : server.Requests())
    EXPECT_EQ(request.source, 1u);
}
