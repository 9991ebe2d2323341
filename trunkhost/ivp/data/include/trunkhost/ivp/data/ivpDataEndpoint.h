// The data endpoint over IVP: an established call gets its data connection,
// created, opened and kept under the call's local call number; a released
// call's connection is taken apart at once and removed.
//
// Threads: OnEstablished and OnReleased run on the IVP thread.
#pragma once

#include <trunkhost/hdlc/hdlcLinkParameters.h>

#include <trunkhost/interface/dataEndPoint.h>

class IVPConnection;

namespace trunkhost {

class IvpDataEndpoint : public CDataEndPoint {
  PCLASSINFO(IvpDataEndpoint, CDataEndPoint);

 public:
  explicit IvpDataEndpoint(const HdlcLinkParameters& parameters = HdlcLinkParameters()) : m_parameters(parameters) {}
  ~IvpDataEndpoint() override;

  /// An IvpDataConnection on the call userData points to; null without one.
  CDataConnection* CreateConnection(uint16_t token, void* userData) override;
  virtual void OnEstablished(IVPConnection* call);
  virtual void OnReleased(IVPConnection* call);

  const HdlcLinkParameters& GetParameters() const { return m_parameters; }

 protected:
  const HdlcLinkParameters m_parameters;
};

}  // namespace trunkhost
