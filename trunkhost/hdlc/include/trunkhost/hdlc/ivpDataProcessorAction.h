// A scheduler action that takes the data frames of one IVP call: the IVP
// connection it is attached to hands it every received data frame, and
// SetConnection records the attachment (null when detached).
#pragma once

#include <trunkhost/ivp/ivpConnection.h>

#include <basekit/fcScheduler.h>

#include <atomic>

namespace trunkhost {

class IVPDataProcessorAction : public FCPeriodicAction, public IVPDataProcessor {
  PCLASSINFO(IVPDataProcessorAction, FCPeriodicAction);

 public:
  /// Not registered: the most derived class registers at the end of its
  /// constructor.
  IVPDataProcessorAction();

  void SetConnection(IVPConnection* connection) override { m_pIvpConnection.store(connection); }
  IVPConnection* GetConnection() const { return m_pIvpConnection.load(); }

 protected:
  std::atomic<IVPConnection*> m_pIvpConnection{nullptr};  // not owned
};

}  // namespace trunkhost
