// One side of an IAX2 call with its panel data endpoint: the manager hands
// established and released IAX2 connections to the endpoint, as the media
// engine does. The endpoint records link events and the messages its
// connections receive.
#pragma once

#include <testsupport/iax2Loopback.h>

#include <iax2/data/iax2DataConnection.h>
#include <iax2/data/iax2DataEndpoint.h>
#include <ptlib/tsamutex.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace iax2test {

class RecordingDataEndpoint : public Iax2DataEndpoint {
 public:
  using Iax2DataEndpoint::Iax2DataEndpoint;
  class Connection : public Iax2DataConnection {
   public:
    using Iax2DataConnection::Iax2DataConnection;
    void OnReceive(const BYTE* bytes, int length) override
    {
      auto& ep = static_cast<RecordingDataEndpoint&>(GetEndPoint());
      ep.Note(ep.received, std::string(reinterpret_cast<const char*>(bytes), size_t(length)));
    }
  };

  CDataConnection* CreateConnection(const PString& token, OpalConnection* call) override
  {
    auto* iax2 = dynamic_cast<XambIAX2Connection*>(call);
    if (!makeConnections || iax2 == nullptr)
      return nullptr;
    return new Connection(*this, token, *iax2);
  }
  void OnConnected(const PString&) override { Note(events, "connected"); }
  void OnDisconnected(const PString&) override { Note(events, "disconnected"); }

  std::vector<std::string> Received() { return Copy(received); }
  std::vector<std::string> Events() { return Copy(events); }
  size_t ReceivedCount()
  {
    TsaLockGuard lock(mutex);
    return received.size();
  }
  bool HasEvent(const std::string& e)
  {
    const auto all = Events();
    return std::find(all.begin(), all.end(), e) != all.end();
  }

  std::atomic<bool> makeConnections{true};

 private:
  void Note(std::vector<std::string>& list, const std::string& item)
  {
    TsaLockGuard lock(mutex);
    list.push_back(item);
  }
  std::vector<std::string> Copy(const std::vector<std::string>& list)
  {
    TsaLockGuard lock(mutex);
    return list;
  }
  TsaMutex mutex;
  std::vector<std::string> received TSA_GUARDED_BY(mutex);
  std::vector<std::string> events TSA_GUARDED_BY(mutex);
};

// One side of a call whose manager hands established and released IAX2
// connections to a data endpoint of the given class (constructed from the
// arguments given).
template <class Endpoint>
class DataCallSideOf : public CallSide {
 public:
  template <class... Args>
  explicit DataCallSideOf(Args&&... args) : data(std::forward<Args>(args)...)
  {
    manager.SetConnectionHooks([this](OpalConnection& c) { data.OnEstablished(dynamic_cast<XambIAX2Connection*>(&c)); },
                               [this](OpalConnection& c) { data.OnReleased(dynamic_cast<XambIAX2Connection*>(&c)); });
  }
  ~DataCallSideOf()
  {
    manager.ClearAllCalls();
    manager.WaitForAllCallsCleared(PTimeInterval(5000));
    manager.SetConnectionHooks(nullptr, nullptr);
  }

  // The token of this side's IAX2 connection ("" while there is none).
  PString Token()
  {
    auto c = Connection();
    return c != nullptr ? c->GetToken() : PString();
  }
  int Send(const std::string& message)
  {
    PSafePtr<CDataConnection> c = data.GetConnectionWithLock(Token(), PSafeReadWrite);
    return c != nullptr ? c->Send(reinterpret_cast<const BYTE*>(message.data()), int(message.size())) : -2;
  }
  // Shortens the idle read of this side's panel-data source stream.
  void SetIdleReadTime(const PTimeInterval& t)
  {
    auto c = Connection();
    if (c != nullptr && c->GetDataMediaStreamRef(true) != nullptr)
      c->GetDataMediaStreamRef(true)->SetIdleReadTime(t);
  }

  Endpoint data;
};

class DataCallSide : public DataCallSideOf<RecordingDataEndpoint> {
 public:
  explicit DataCallSide(const HdlcLinkSettings& settings = HdlcLinkSettings()) : DataCallSideOf(settings) {}
};

}  // namespace iax2test
