// A join that fails inside the registry while real calls run: the trunk
// host's IVP manager places two tasks' calls to itself on loopback, the
// answering ends stand for the media server with a data link of their own,
// and the server's messages (authentication, conference status) travel over
// the data links into the manager and the trunk host's registry. The
// registry cannot make the membership of one join; the message is dropped,
// and both calls, their links and the registry go on.
#include "hostPresenceDoubles.h"

#include <trunkhost/datacom/trunkhostIvpDataEndpoint.h>
#include <trunkhost/ivp/host/trunkhostIvpManager.h>
#include <trunkhost/task/trunkhostTask.h>
#include <trunkhost/trunkhostConfig.h>

#include <message/kxMsg8_4.h>

#include <ptlib/config.h>
#include <ptlib/tsamutex.h>

#include <testsupport/ivpCallFixture.h>
#include <testsupport/selfCallingHost.h>
#include <testsupport/soapPeers.h>
#include <testsupport/waitFor.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace hostpresence;
using testsupport::WaitFor;

namespace {

constexpr WORD kAuthenticated = 11000;
constexpr WORD kConferenceStatus = 9505;
constexpr uint64_t kServerAddress = 0x0001000000000000ull;

// The server's authentication of a user: its id and address, big-endian.
CKxMessage Authenticated(uint64_t user, uint64_t address)
{
  std::vector<BYTE> bytes{BYTE(kAuthenticated >> 8), BYTE(kAuthenticated & 0xff), 1, 1};
  for (uint64_t value : {user, address})
    for (int shift = 56; shift >= 0; shift -= 8)
      bytes.push_back(BYTE(value >> shift));
  return CKxMessage(bytes.data(), PINDEX(bytes.size()));
}

// The registry, which cannot make memberships of one conference.
class FailingPresence : public CTrunkhostPresence {
 public:
  static constexpr uint64_t kFailingConference = 2;
  CIvpParticipantConfLink* NewParticipantConfLink(CIvpParticipant* participant, CIvpConference* conference) override
  {
    if (conference != nullptr && conference->GetId() == kFailingConference) {
      ++refused;
      return nullptr;
    }
    return CTrunkhostPresence::NewParticipantConfLink(participant, conference);
  }
  std::atomic<int> refused{0};
};

// The media server's end of a data link: records what arrives.
class ServerConnection : public trunkhost::IvpDataConnection {
 public:
  using IvpDataConnection::IvpDataConnection;
  void OnReceive(const uint8_t* data, int size) override
  {
    if (size < 18)
      return;
    TsaLockGuard hold(m_lock);
    m_ids.push_back(WORD((data[16] << 8) | data[17]));
  }
  std::vector<WORD> Ids()
  {
    TsaLockGuard hold(m_lock);
    return m_ids;
  }

 private:
  TsaMutex m_lock;
  std::vector<WORD> m_ids TSA_GUARDED_BY(m_lock);
};

class ServerEndpoint : public trunkhost::IvpDataEndpoint {
 public:
  trunkhost::CDataConnection* CreateConnection(uint16_t token, void* userData) override
  {
    auto* call = static_cast<IVPConnection*>(userData);
    return call != nullptr ? new ServerConnection(this, token, call, m_parameters) : nullptr;
  }
  void OnConnected(uint16_t token) override
  {
    TsaLockGuard hold(m_lock);
    m_up.insert(token);
  }
  void OnDisconnected(uint16_t) override
  {
    TsaLockGuard hold(m_lock);
    ++m_downs;
  }
  size_t UpCount()
  {
    TsaLockGuard hold(m_lock);
    return m_up.size();
  }
  int Downs()
  {
    TsaLockGuard hold(m_lock);
    return m_downs;
  }
  std::vector<WORD> Received(uint16_t token)
  {
    PSafePtr<trunkhost::CDataConnection> c = GetConnectionWithLock(token, PSafeReference);
    auto* server = dynamic_cast<ServerConnection*>(static_cast<trunkhost::CDataConnection*>(c));
    return server != nullptr ? server->Ids() : std::vector<WORD>();
  }

 private:
  TsaMutex m_lock;
  std::set<uint16_t> m_up TSA_GUARDED_BY(m_lock);
  int m_downs TSA_GUARDED_BY(m_lock) = 0;
};

// The trunk host's manager calling itself: the answering end of each call
// is the media server, with a data link of its own in ServerEndpoint.
class LoopbackManager : public testsupport::SelfCallingHost {
 public:
  // The server's token on the call of the trunk host's token; 0 before it
  // connected.
  uint16_t ServerToken(uint16_t hostToken)
  {
    TsaLockGuard hold(m_lock);
    const auto found = m_serverTokens.find(hostToken);
    return found != m_serverTokens.end() ? found->second : 0;
  }

  ServerEndpoint server;

 protected:
  void OnFarEndConnected(IVPConnection* connection) override
  {
    IVPManager::OnConnected(connection);
    server.OnEstablished(connection);
    TsaLockGuard hold(m_lock);
    // The server's end of the call to the trunk host's call number.
    m_serverTokens[connection->GetRemoteCallNumber()] = connection->GetCallNumber();
  }
  void OnFarEndDisconnected(IVPConnection* connection) override
  {
    server.OnReleased(connection);
    IVPManager::OnDisconnected(connection);
  }

 private:
  TsaMutex m_lock;
  std::map<uint16_t, uint16_t> m_serverTokens TSA_GUARDED_BY(m_lock);
};

struct Channel {
  uint64_t user;
  uint64_t address;
  std::unique_ptr<TrunkhostTask> task;
  uint16_t hostToken = 0;
  uint16_t serverToken = 0;
};

class JoinOnACall : public ivpcall::CallFixture {
 protected:
  void SetUp() override
  {
    const std::string ini = folder.File("trunkhost.ini");
    ASSERT_TRUE(testsupport::TempFolder::Write(ini, "[Connection]\nivpBaseListenPort=0\n"));
    settings = std::make_unique<PConfig>(PString(ini.c_str()), PString("Settings"));
    TrunkhostConfig::Instance().Attach(settings.get());
    presence = new FailingPresence;
    host = new LoopbackManager;
    BeginOnTheRealClock(host, &audio);
  }
  void TearDown() override
  {
    if (ivp.joinable())
      ReleaseAllCalls();
    CallFixture::TearDown();
    delete host;
    delete presence;
    a.task.reset();
    b.task.reset();
    TrunkhostConfig::Instance().Attach(nullptr);
  }

  // Places the channel's call to this manager and waits for both data links.
  void Connect(Channel& c, const char* name)
  {
    c.task = std::make_unique<TrunkhostTask>();
    c.task->SetConnectionType(ConnectionType_Channel);
    c.task->SetUserName(name);
    c.task->SetUserId(uint32_t(c.user));
    c.task->SetMediaServerAddress("127.0.0.1");
    c.task->SetMediaServerPort(manager->GetPort());
    c.task->SetMediaKey(IVP_DEFAULT_CANDIDATE_KEY);
    c.task->SetTaskStatus(TaskStatus_ToDoCallSetup, TrunkhostTask::kNoResult);
    int placed = 0;
    OnIvpThread([&] { placed = host->MakeCall(c.task.get()); });
    ASSERT_EQ(placed, 1);
    ASSERT_TRUE(WaitFor([&] { return c.task->GetTaskStatus() == TaskStatus_CallInProgress; }, 10000));
    c.hostToken = c.task->GetConnectionToken();
    ASSERT_TRUE(WaitFor([&] { return (c.serverToken = host->ServerToken(c.hostToken)) != 0; }, 10000));
  }

  // The server sends a message to the channel over its data link.
  void ServerSends(const Channel& c, const CKxMessage& message)
  {
    const IVP_DataFrame frame = trunkhost::BuildDataFrame(IVPAddress(kServerAddress), IVPAddress(c.address), message);
    const bool sent = WaitFor(
        [&] { return host->server.Send(c.serverToken, static_cast<const BYTE*>(frame), int(frame.GetSize())) > 0; },
        10000);
    ASSERT_TRUE(sent);
  }

  // Waits until the registry, read on the IVP thread, shows the condition.
  template <class Condition>
  bool RegistryShows(Condition condition)
  {
    return WaitFor(
        [&] {
          bool shown = false;
          OnIvpThread([&] { shown = condition(*presence); });
          return shown;
        },
        10000);
  }

  testsupport::TempFolder folder;
  std::unique_ptr<PConfig> settings;
  // Their tasks outlive the calls, which the tear-down hangs up.
  Channel a{501, 0x0001000100000001ull, nullptr};
  Channel b{502, 0x0001000100000002ull, nullptr};
  ivpcall::TestAudioManager audio;
  FailingPresence* presence = nullptr;
  LoopbackManager* host = nullptr;
};

TEST_F(JoinOnACall, AJoinTheRegistryCannotMakeLeavesTheCallsTheirLinksAndTheRegistryGoingOn)
{
  Connect(a, "ch1");
  Connect(b, "ch2");
  ASSERT_TRUE(WaitFor([&] { return host->server.UpCount() == 2; }, 10000));

  // Authentication makes each channel a participant behind the link, then
  // both join conference 1.
  for (Channel* c : {&a, &b}) {
    ServerSends(*c, Authenticated(c->user, c->address));
    ServerSends(*c, CKxMsg8_4(kConferenceStatus, 1, 3));
  }
  ASSERT_TRUE(RegistryShows([&](CTrunkhostPresence& p) {
    return p.GetParticipantConfLink(a.user, 1) != nullptr && p.GetParticipantConfLink(b.user, 1) != nullptr;
  }));

  // A's join of conference 2 cannot get its membership; the next messages
  // on A's link arrive and act, and so do B's.
  ServerSends(a, CKxMsg8_4(kConferenceStatus, FailingPresence::kFailingConference, 3));
  ServerSends(a, CKxMsg8_4(kConferenceStatus, 3, 3));
  ServerSends(b, CKxMsg8_4(kConferenceStatus, 3, 2));
  ASSERT_TRUE(RegistryShows([&](CTrunkhostPresence& p) {
    return p.GetParticipantConfLink(a.user, 3) != nullptr && p.GetParticipantConfLink(b.user, 3) != nullptr;
  }));
  // The link delivers in order: the refused join came first.
  EXPECT_EQ(presence->refused.load(), 1);
  OnIvpThread([&] {
    EXPECT_EQ(presence->GetParticipantConfLink(a.user, FailingPresence::kFailingConference), nullptr);
    EXPECT_NE(presence->GetParticipantConfLink(a.user, 1), nullptr);
    EXPECT_NE(presence->GetParticipantConfLink(b.user, 1), nullptr);
    // A's link carries the registry's requests to the server.
    presence->RMKConferenceParticipants(a.user, 1);
  });
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::vector<WORD> ids = host->server.Received(a.serverToken);
        return std::count(ids.begin(), ids.end(), CTrunkhostParticipantConfLink::kRMKRequest) == 1;
      },
      10000));

  // Both calls are still up, and no link went down.
  EXPECT_EQ(a.task->GetTaskStatus(), TaskStatus_CallInProgress);
  EXPECT_EQ(b.task->GetTaskStatus(), TaskStatus_CallInProgress);
  EXPECT_EQ(manager->GetConnectionCount(), 4u);
  EXPECT_EQ(host->server.Downs(), 0);
}

}  // namespace
