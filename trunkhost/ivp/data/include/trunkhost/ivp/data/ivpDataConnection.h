// The data connection of one IVP call. A link that was up and is lost, and a
// link that never came up, hang the call up with "Network Timeout" (reason
// 21). ReleaseCall, when the call is released, takes the channel apart at
// once and forgets the call: a holder that keeps the connection afterwards
// finds no channel and no call.
//
// Threads: the IVP thread, except Send and the settings (any thread, under
// the connection's write lock, which ReleaseCall holds too).
#pragma once

#include <trunkhost/hdlc/hdlcLinkParameters.h>

#include <trunkhost/interface/dataConnection.h>

class IVPConnection;

namespace trunkhost {

class IvpDataConnection : public CDataConnection {
  PCLASSINFO(IvpDataConnection, CDataConnection);

 public:
  IvpDataConnection(CDataEndPoint* endPoint, uint16_t token, IVPConnection* call,
                    const HdlcLinkParameters& parameters = HdlcLinkParameters());
  ~IvpDataConnection() override;

  std::unique_ptr<CDataChannel> NewChannel() override;
  void OnDisconnected() override;
  void OnSetupFailed() override;

  /// The call is being released: the channel detached from it, stopped
  /// and deleted (its engines left to the scheduler), the call forgotten.
  /// The caller holds the connection's write lock.
  void ReleaseCall();

  IVPConnection* GetIVPConnection() const { return m_pIvpConnection; }

 private:
  IVPConnection* m_pIvpConnection;  // not owned; null once released
  const HdlcLinkParameters m_parameters;
  bool m_releasing = false;
};

}  // namespace trunkhost
