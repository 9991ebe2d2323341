// The data endpoint of a far end of the panel's data channel (the server,
// the matrix controller): one data connection per call whatever the call's
// kind, the link's state, and sending to the panel. What the link delivers
// goes to OnPeerReceive on the link's processor thread.
#pragma once

#include <iax2/data/iax2DataEndpoint.h>
#include <ptlib/tsamutex.h>

#include <atomic>
#include <mutex>

namespace peers {

class PeerEndpoint : public Iax2DataEndpoint {
 public:
  explicit PeerEndpoint(const HdlcLinkSettings& settings = HdlcLinkSettings()) : Iax2DataEndpoint(settings) {}

  /// A connection for every IAX2 call, whatever its kind.
  CDataConnection* CreateConnection(const PString& token, OpalConnection* call) override;
  void OnConnected(const PString& token) override;
  void OnDisconnected(const PString& token) override;

  bool IsLinkUp() const { return m_linkUp.load(); }
  bool WaitForLink(int ms = 10000) const;
  /// Hands bytes to the link of the call connected last: the length, or -1
  /// (refused or no link).
  int SendBytes(const BYTE* bytes, int length);

 protected:
  /// Every information field the link delivers; replies go out through
  /// connection.Send.
  virtual void OnPeerReceive(CDataConnection& connection, const BYTE* bytes, int length) = 0;
  /// The link came up (on the link's thread); the base does nothing.
  virtual void OnLinkUp(CDataConnection&) {}

 private:
  class Connection;

  std::atomic<bool> m_linkUp{false};
  TsaMutex m_mutex;
  PString m_token TSA_GUARDED_BY(m_mutex);
};

}  // namespace peers
