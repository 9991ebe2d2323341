// The PC-sound connection and its media streams: the local user's side of
// every call of the media engine.
//
// The connection makes one CPelmarinPcssMediaStream per audio direction over
// a sound channel from its endpoint. In an IAX2 call it adds the program's
// filters to the media patches: on the capture patch the echo and noise
// filter set (XambFilters) first, then the IVP header filter that stamps
// every payload with the user's id; on the playback patch the filter set's
// playback hook. It carries the call's kind and time-out (CallInfo), the
// local mute of the microphone and of the loudspeaker, and the user id.
//
// The media stream keeps OPAL's audio-stream behaviour and adds what a live
// device needs: a paused stream reads silence and drops writes; a device
// failure pauses it (a failed write is reported to the panel core, code 17)
// instead of ending the call; its channel and buffer count can be replaced
// while the call runs. A replaced channel is closed at once and deleted
// after the last read or write that still uses it.
#pragma once

#include <mediaengine/callInfo.h>
#include <mediaengine/framesPerPacket.h>
#include <mediaengine/pelmarinConnection.h>

#include <opal/connection.h>
#include <opal/mediastrm.h>
#include <ptlib/mutex.h>
#include <ptlib/threadsafety.h>

#include <atomic>
#include <memory>

class CPelmarinPcssEndpoint;
class IVirtualVoiceChannel;
class XambFilters;
class XambPCM16IVPFilter;

class CPelmarinPcssMediaStream : public OpalAudioMediaStream, public IFramesPerPacketStream {
  PCLASSINFO(CPelmarinPcssMediaStream, OpalAudioMediaStream)

 public:
  // Data size 640 bytes until set; the stream owns the channel when autoDelete.
  CPelmarinPcssMediaStream(const OpalMediaFormat& mediaFormat, unsigned sessionID, bool isSource, PINDEX buffers,
                           IVirtualVoiceChannel* channel, bool autoDelete = true);
  ~CPelmarinPcssMediaStream() override;

  // Paused: a zeroed buffer, length 0, after 20 ms. A failed device read
  // pauses the stream; the patch goes on.
  bool ReadData(BYTE* data, PINDEX size, PINDEX& length) override;
  // Paused: the data is dropped after 20 ms. No data: one block of silence.
  // A failed write pauses the stream and reports code 17.
  bool WriteData(const BYTE* data, PINDEX length, PINDEX& written) override;
  // Closes the channel, then the stream. A read or write that fails because
  // the channel closed under it is no device failure: it pauses nothing and
  // reports nothing.
  bool Close() override;
  // Sets size x frames per packet.
  bool SetDataSize(PINDEX dataSize) override;
  void SetPaused(bool pause) override;

  void SetFramesPerPacket(int n) override { framesPerPacket = n; }
  int GetFramesPerPacket() const override { return framesPerPacket; }

  // Installs a new channel (or none): a running read or write is aborted
  // (at most 5 tries), the old channel is closed; an owned one is deleted
  // after its last use. A new channel gets the stream's buffers.
  void SetSoundChannel(IVirtualVoiceChannel* channel);
  IVirtualVoiceChannel* GetSoundChannel() const;
  // A count above 0 is applied by the next read or write.
  void UpdateSoundChannelBuffer(int count);

  bool IsReading() const { return reading.load(); }
  bool IsWriting() const { return writing.load(); }
  bool HasDeviceIssue() const { return deviceIssue.load(); }
  PINDEX GetBufferCount() const { return bufferCount.load(); }

  // Time a paused read or write waits (20 ms) and SetSoundChannel waits
  // between aborts (80 ms); tests shorten them.
  void SetPauseMs(int pause, int abortWait);

  // Output mute: writes go on (the device keeps its pace) with silence.
  void SetMute(bool mute) { muted = mute; }
  bool IsMuted() const { return muted.load(); }

 protected:
  void SetChannelBuffers(PINDEX size, PINDEX count) override;

 private:
  // Applies a pending buffer count on the media thread.
  void ApplyPendingBuffers(PChannel& channel);
  // A failed write: pause and report.
  void OnWriteFailure(const char* what);

  std::atomic<int> framesPerPacket{1};
  std::atomic<PINDEX> bufferCount;  // the sound channel's buffer count
  std::atomic<bool> deviceIssue{false};
  std::atomic<bool> closing{false};  // from the start of Close on
  std::atomic<bool> buffersPending{false};
  std::atomic<bool> reading{false};
  std::atomic<bool> writing{false};
  std::atomic<bool> muted{false};
  std::atomic<int> pauseMs{20};
  std::atomic<int> abortWaitMs{80};
  std::vector<BYTE> silence;  // the writing thread's
};

class CPelmarinPcssConnection : public OpalConnection, public IPcssCallKind {
  PCLASSINFO(CPelmarinPcssConnection, OpalConnection)

 public:
  // userData: a CallInfo or null (kind 0, 60 s).
  CPelmarinPcssConnection(OpalCall& call, CPelmarinPcssEndpoint& endpoint, const PString& playDevice,
                          const PString& recordDevice, const PString& token, void* userData);
  ~CPelmarinPcssConnection() override;

  // Party A: asks OPAL to route the call and the call to set it up.
  virtual void InitiateCall();
  // Answers an alerting incoming connection.
  virtual void AcceptIncoming();
  virtual IVirtualVoiceChannel* CreateSoundChannel(const OpalMediaFormat& mediaFormat, bool isSource);

  bool SetUpConnection() override;
  bool SetAlerting(const PString& calleeName, bool withMedia) override;
  bool SetConnected() override;
  void OnEstablished() override;
  void Release(CallEndReason reason = EndedByLocalUser) override;
  PString GetDestinationAddress() override;
  OpalMediaFormatList GetMediaFormats() const override;
  bool OpenSourceMediaStream(const OpalMediaFormatList& mediaFormats, unsigned sessionID) override;
  OpalMediaStream* OpenSinkMediaStream(OpalMediaStream& source) override;
  OpalMediaStream* CreateMediaStream(const OpalMediaFormat& mediaFormat, unsigned sessionID, bool isSource) override;
  void OnPatchMediaStream(bool isSource, OpalMediaPatch& patch) override;
  bool SendUserInputString(const PString& value) override;

  // input: mutes the microphone (captured payloads empty); output: the
  // loudspeaker (playback writes silence). False without the filter set
  // (local calls, or before the first audio stream).
  bool SetLocalMute(bool mute, bool input);
  void SetUserId(uint64_t id);
  uint64_t GetUserId() const;

  const CallInfo& GetCallInfo() const { return callInfo; }
  int GetCallKind() const override { return callInfo.kind; }
  PString GetPlayDevice() const;
  PString GetRecordDevice() const;
  void SetDevices(const PString& play, const PString& record);
  CPelmarinPcssEndpoint& GetPcssEndpoint() const { return pcssEndpoint; }
  // The filter set (null for local calls and before the first audio stream).
  XambFilters* GetFilters() const;
  // True when party B of the call is another local endpoint ("pc", "lo", "wav").
  bool IsLocalCall() const;
  // An IAX2 call of kind 1.
  bool IsMatrixCall() const;
  // Neither local nor a matrix call: its sound channels are their devices' masters.
  bool IsServerCall() const;
  // Whether output is muted (kept for streams opened later).
  bool IsOutputMuted() const { return outputMuted.load(); }

  // Test hook: filter sets made afterwards leave the capture undenoised,
  // so level checks see the signal as it was captured.
  static void DisableDenoiseForTests(bool disable) { denoiseDisabledForTests = disable; }

 private:
  CallInfo callInfo;
  // Shared with the notifiers on the patches, which may outlive the connection.
  std::shared_ptr<XambPCM16IVPFilter> ivpFilter;
  mutable PMutex filtersMutex;
  std::shared_ptr<XambFilters> filters TSA_GUARDED_BY(filtersMutex);
  CPelmarinPcssEndpoint& pcssEndpoint;
  mutable PMutex deviceMutex;
  PString playDevice TSA_GUARDED_BY(deviceMutex);
  PString recordDevice TSA_GUARDED_BY(deviceMutex);
  std::atomic<bool> outputMuted{false};
  static std::atomic<bool> denoiseDisabledForTests;
};

// True when the party (a call's party B) names a local endpoint: "pc",
// "lo" or "wav" before its first ':'.
bool IsLocalParty(const PString& party);
