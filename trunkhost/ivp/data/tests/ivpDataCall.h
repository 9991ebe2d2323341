// Two trunk host data connections over a real IVP call on loopback: the
// manager calls itself, and a test manager gives each established call its
// data connection through the data endpoint (optionally only the calling
// end), sets the time-outs, and releases the connection when the call ends.
// The scheduler runs on the real clock, with shortened link parameters.
#pragma once

#include <trunkhost/ivp/data/ivpDataConnection.h>
#include <trunkhost/ivp/data/ivpDataEndpoint.h>

#include <testsupport/ivpCallFixture.h>

#include <ptlib/tsamutex.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace ivpdata {

using testsupport::WaitFor;

// The data connection of one end: records the messages delivered.
class RecordingDataConnection : public trunkhost::IvpDataConnection {
 public:
  using IvpDataConnection::IvpDataConnection;
  void OnReceive(const uint8_t* data, int size) override
  {
    TsaLockGuard hold(mutex);
    received.emplace_back(reinterpret_cast<const char*>(data), size_t(size));
  }
  std::vector<std::string> Received()
  {
    TsaLockGuard hold(mutex);
    return received;
  }

 private:
  TsaMutex mutex;
  std::vector<std::string> received TSA_GUARDED_BY(mutex);
};

class RecordingDataEndpoint : public trunkhost::IvpDataEndpoint {
 public:
  using IvpDataEndpoint::IvpDataEndpoint;
  trunkhost::CDataConnection* CreateConnection(uint16_t token, void* userData) override
  {
    auto* call = static_cast<IVPConnection*>(userData);
    return call != nullptr ? new RecordingDataConnection(this, token, call, m_parameters) : nullptr;
  }
  void OnConnected(uint16_t token) override
  {
    TsaLockGuard hold(mutex);
    linkUp.insert(token);
  }
  void OnDisconnected(uint16_t token) override
  {
    TsaLockGuard hold(mutex);
    linkDown.insert(token);
  }
  bool IsUp(uint16_t token)
  {
    TsaLockGuard hold(mutex);
    return linkUp.count(token) > 0;
  }
  int DownCount(uint16_t token)
  {
    TsaLockGuard hold(mutex);
    return int(linkDown.count(token));
  }
  std::vector<std::string> Received(uint16_t token)
  {
    PSafePtr<trunkhost::CDataConnection> c = GetConnectionWithLock(token, PSafeReference);
    auto* recording = dynamic_cast<RecordingDataConnection*>(static_cast<trunkhost::CDataConnection*>(c));
    return recording != nullptr ? recording->Received() : std::vector<std::string>();
  }

  TsaMutex mutex;
  std::set<uint16_t> linkUp TSA_GUARDED_BY(mutex);
  std::multiset<uint16_t> linkDown TSA_GUARDED_BY(mutex);
};

class DataManager;

// An IVP call end that records the network time-outs it is asked for.
class WatchedConnection : public IVPConnection {
 public:
  WatchedConnection(IVPManager* manager, IVPProcessorAction* action, DataManager& owner)
      : IVPConnection(manager, action), owner(owner)
  {}
  bool OnNetworkTimeout() override;
  DataManager& owner;
};

class DataManager : public IVPManager {
 public:
  explicit DataManager(const trunkhost::HdlcLinkParameters& parameters) : endpoint(parameters) {}

  IVPConnection* CreateConnection(IVPProcessorAction* action) override
  {
    return new WatchedConnection(this, action, *this);
  }
  void OnConnected(IVPConnection* connection) override
  {
    IVPManager::OnConnected(connection);
    const bool calling = connection == outgoing.load();
    if (!calling && !answerWithData)
      return;
    endpoint.OnEstablished(connection);
    const uint16_t token = connection->GetCallNumber();
    if (networkTimeoutSeconds > 0)
      endpoint.SetNetworkTimeout(token, networkTimeoutSeconds);
    if (keepAliveSeconds > 0)
      endpoint.SetKeepAliveTime(token, keepAliveSeconds);
    if (!calling && answeringKeepAliveSeconds > 0)
      endpoint.SetKeepAliveTime(token, answeringKeepAliveSeconds);
  }
  void OnDisconnected(IVPConnection* connection) override
  {
    endpoint.OnReleased(connection);
    {
      TsaLockGuard hold(mutex);
      released.insert(connection->GetCallNumber());
    }
    IVPManager::OnDisconnected(connection);
  }
  void NoteTimeout(uint16_t callno)
  {
    TsaLockGuard hold(mutex);
    ++timeouts[callno];
  }
  int Timeouts(uint16_t callno)
  {
    TsaLockGuard hold(mutex);
    return timeouts[callno];
  }
  bool Released(uint16_t callno)
  {
    TsaLockGuard hold(mutex);
    return released.count(callno) > 0;
  }

  RecordingDataEndpoint endpoint;
  std::atomic<IVPConnection*> outgoing{nullptr};
  bool answerWithData = true;
  int networkTimeoutSeconds = 0;
  int keepAliveSeconds = 0;
  int answeringKeepAliveSeconds = 0;

 private:
  TsaMutex mutex;
  std::map<uint16_t, int> timeouts TSA_GUARDED_BY(mutex);
  std::set<uint16_t> released TSA_GUARDED_BY(mutex);
};

inline bool WatchedConnection::OnNetworkTimeout()
{
  owner.NoteTimeout(GetCallNumber());
  return IVPConnection::OnNetworkTimeout();
}

class DataCall : public ivpcall::CallFixture {
 protected:
  /// Starts the manager and the IVP thread on the real clock.
  void Start(const trunkhost::HdlcLinkParameters& parameters)
  {
    data = new DataManager(parameters);
    BeginOnTheRealClock(data, &audio);
  }
  void TearDown() override
  {
    if (data != nullptr && ivp.joinable())
      ReleaseAllCalls();
    CallFixture::TearDown();
    delete data;
  }

  /// Places a call to port (the manager's own unless given); the calling end.
  IVPConnection* Call(uint16_t port = 0)
  {
    IVPConnectionParameters p = Parameters(0x40, 16000, 20, true);
    if (port != 0)
      p.remotePort = port;
    IVPConnection* out = nullptr;
    OnIvpThread([&] {
      out = manager->MakeCall(p, 0);
      data->outgoing = out;
    });
    return out;
  }
  uint16_t AnsweringToken(IVPConnection* out)
  {
    uint16_t token = 0;
    OnIvpThread([&] {
      for (uint16_t t = 1; t < 0xFFFF && token == 0; ++t) {
        IVPConnection* c = manager->FindConnectionByCallNumber(t);
        if (c != nullptr && c != out)
          token = t;
      }
    });
    return token;
  }

  DataManager* data = nullptr;
  ivpcall::TestAudioManager audio;
};

}  // namespace ivpdata
