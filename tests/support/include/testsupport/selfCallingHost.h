// The trunk host's IVP manager calling itself on loopback: the calls it
// answers while the far end answers (the default) stand for the media
// server's ends and are handled as a plain IVP manager handles them, with
// the test told when they connect and disconnect; every other call is the
// trunk host's own. IVP thread only.
#pragma once

#include <trunkhost/ivp/host/trunkhostIvpManager.h>

#include <set>

namespace testsupport {

class SelfCallingHost : public TrunkhostIvpManager {
 public:
  int OnIncomingCall(ivp_processor* processor, IVPProcessorAction* action) override
  {
    m_incoming = true;
    const int result = TrunkhostIvpManager::OnIncomingCall(processor, action);
    m_incoming = false;
    return result;
  }
  IVPConnection* CreateConnection(IVPProcessorAction* action) override
  {
    IVPConnection* connection = TrunkhostIvpManager::CreateConnection(action);
    if (m_incoming && FarEndAnswers())
      MarkFarEnd(connection);
    return connection;
  }
  void OnConnected(IVPConnection* connection) override
  {
    if (m_farEnds.count(connection) == 0) {
      TrunkhostIvpManager::OnConnected(connection);
      return;
    }
    OnFarEndConnected(connection);
  }
  void OnDisconnected(IVPConnection* connection) override
  {
    if (m_farEnds.erase(connection) == 0) {
      TrunkhostIvpManager::OnDisconnected(connection);
      return;
    }
    OnFarEndDisconnected(connection);
  }

  /// Handles a call as a far end's.
  void MarkFarEnd(IVPConnection* connection) { m_farEnds.insert(connection); }

 protected:
  /// Whether a call answered now is a far end's (else the trunk host takes it).
  virtual bool FarEndAnswers() { return true; }
  virtual void OnFarEndConnected(IVPConnection* connection) { IVPManager::OnConnected(connection); }
  virtual void OnFarEndDisconnected(IVPConnection* connection) { IVPManager::OnDisconnected(connection); }

 private:
  bool m_incoming = false;
  std::set<IVPConnection*> m_farEnds;
};

}  // namespace testsupport
