// What the panel core asks of the media engine, as one small interface: the
// program's implementation forwards every operation to the process's call
// manager; tests install a recording one.
#pragma once

#include <mediaengine/callInfo.h>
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

  // ---- calls of the log-ins (defaults: no engine, nothing placed)
  // The server call to the media server; an empty token when refused.
  virtual PString InitAndStart(const PString& /*userName*/, const PString& /*mediaKey*/, uint32_t /*userId*/,
                               uint32_t /*srcCallId*/, CallInfo* /*callInfo*/)
  {
    return PString();
  }
  // A call to host ("a.b.c.d:port") and called number port.
  virtual PString MakeCall(const PString& /*host*/, unsigned /*port*/, const PString& /*callString*/,
                           CallInfo* /*callInfo*/)
  {
    return PString();
  }
  virtual void Stop(const PString& /*token*/) {}
  // The IAX2 connection token of a call: the key of its data connection.
  virtual PString GetIax2ConnectionToken(const PString& /*token*/) { return PString(); }
  virtual void SetUserId(const PString& /*token*/, uint64_t /*userId*/) {}
  virtual bool HasCall(const PString& /*token*/) { return false; }
  virtual int SetAudioDetection(const PString& /*token*/, bool /*on*/) { return 0; }
  virtual void UpdateSoundDevices(const PString& /*token*/) {}
  // Whether the engine's PC-sound endpoint exists (mutes need it).
  virtual bool HasPcssEndpoint() { return true; }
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
  PString InitAndStart(const PString& userName, const PString& mediaKey, uint32_t userId, uint32_t srcCallId,
                       CallInfo* callInfo) override;
  PString MakeCall(const PString& host, unsigned port, const PString& callString, CallInfo* callInfo) override;
  void Stop(const PString& token) override;
  PString GetIax2ConnectionToken(const PString& token) override;
  void SetUserId(const PString& token, uint64_t userId) override;
  bool HasCall(const PString& token) override;
  int SetAudioDetection(const PString& token, bool on) override;
  void UpdateSoundDevices(const PString& token) override;
  bool HasPcssEndpoint() override;
};
