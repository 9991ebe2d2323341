// What the panel core asks of the media engine, as one small interface: the
// program's implementation forwards every operation to the process's call
// manager; tests install a recording one.
#pragma once

#include <panelmodel/SharedTypes.h>

#include <ptlib/pstring.h>

#include <cstdint>

class CDataEndPoint;

class IPanelMediaEngine {
 public:
  virtual ~IPanelMediaEngine() = default;

  // Applies the settings for the next call; false when no sound device fits.
  virtual bool Init(const PString& userName) = 0;
  virtual void ApplyConfigurationChanges() = 0;
  virtual void UpdateConfCount(int count) = 0;
  virtual int GetLocalGain(const PString& token, bool input) = 0;
  virtual bool SetLocalGain(const PString& token, int gain, bool input) = 0;
  virtual bool GetLocalVolumeStatistics(const PString& token, uint32_t& average, uint32_t& peak, uint32_t& minimum,
                                        bool input) = 0;
  virtual int SetLocalMute(const PString& token, bool mute, bool input) = 0;
  virtual DrovetStatistics* GetCallStatistics(const PString& token) = 0;
  virtual void UpdateSoundChannelBuffer(const PString& token, int level) = 0;
  virtual void StartConfiguredSound(const PString& playDevice, int soundNumber) = 0;
  virtual void StopSound() = 0;
  virtual void StartLoopBackCall(const PString& recordDevice, const PString& playDevice) = 0;
  virtual void StopLoopBackCall() = 0;
  virtual void HangupCall(const PString& token) = 0;
  virtual int GetLastEndReason() const = 0;
  // The data endpoint through which requests reach the data connections;
  // null when none exists.
  virtual CDataEndPoint* GetDataEndpoint() = 0;
};

// The process's call manager behind the interface.
class CPelmarinMediaEngine : public IPanelMediaEngine {
 public:
  bool Init(const PString& userName) override;
  void ApplyConfigurationChanges() override;
  void UpdateConfCount(int count) override;
  int GetLocalGain(const PString& token, bool input) override;
  bool SetLocalGain(const PString& token, int gain, bool input) override;
  bool GetLocalVolumeStatistics(const PString& token, uint32_t& average, uint32_t& peak, uint32_t& minimum,
                                bool input) override;
  int SetLocalMute(const PString& token, bool mute, bool input) override;
  DrovetStatistics* GetCallStatistics(const PString& token) override;
  void UpdateSoundChannelBuffer(const PString& token, int level) override;
  void StartConfiguredSound(const PString& playDevice, int soundNumber) override;
  void StopSound() override;
  void StartLoopBackCall(const PString& recordDevice, const PString& playDevice) override;
  void StopLoopBackCall() override;
  void HangupCall(const PString& token) override;
  int GetLastEndReason() const override;
  CDataEndPoint* GetDataEndpoint() override;
};
