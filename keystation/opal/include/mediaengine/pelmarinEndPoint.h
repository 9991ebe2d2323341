// The media engine's IAX2 endpoint: makes PelmarinConnection calls and hands
// the stack's statistics reports to the manager.
#pragma once

#include <iax2/calls/iax2EndPoint.h>

class PelmarinConnectionProcessor;

// The manager's side of the statistics reports (report kind 0 after the
// first received audio frame and every statistics period, 2 with a lag
// reply). It reads the processor's statistics getters.
class ICallStatisticsSink {
 public:
  virtual ~ICallStatisticsSink() = default;
  virtual void UpdateCallStatistics(int reportKind, const PString& token, XambIAX2ConnectionProcessor& processor) = 0;
};

class PelmarinEndPoint : public XambIAX2EndPoint {
  PCLASSINFO(PelmarinEndPoint, XambIAX2EndPoint);

 public:
  explicit PelmarinEndPoint(OpalManager& manager);
  // Stops the stack's threads before anything of this class goes.
  ~PelmarinEndPoint() override;

  XambIAX2Connection* CreateConnection(OpalCall& call, const PString& token, void* userData, const PString& remoteParty,
                                       AuthenticationData* authData, EncryptionInfo* encryptionInfo) override;
  void OnCallStatistics(int kind, XambIAX2Connection& connection, XambIAX2ConnectionProcessor& processor) override;
};
