// One IVP call of the trunk host: the base connection whose media settings
// are replaced by the configured ones when the call first connects
// (Initialize, called once from the base's OnConnected on the IVP thread).
#pragma once

#include <trunkhost/ivp/ivpConnection.h>

#include <cstdint>

/// A call whose media settings are the configured ones.
class TrunkhostIVPConnection : public IVPConnection {
  PCLASSINFO(TrunkhostIVPConnection, IVPConnection);

 public:
  TrunkhostIVPConnection(IVPManager* manager, IVPProcessorAction* action);
  ~TrunkhostIVPConnection() override;

  /// The base's set-up, then the configured jitter buffer, silence,
  /// voice-activity, gain, noise-filter and echo settings. True.
  bool Initialize() override;

  /// The media settings the call carries (for tests and diagnostics).
  struct MediaSettings {
    int32_t jbMinimum, jbExpected, jbMaximum, jbReduceWaitingPeriod, jbReduceByAutoDelete;
    int32_t silenceDetect, silenceSuppress, silenceAdaptivePeriod, silenceSignalDeadband, silenceDeadband;
    int32_t voiceActivityDetect, autoGainControl, noiseFilter, echoCancel;
  };
  MediaSettings GetMediaSettings() const;
};
