// The PC-sound endpoint ("pc"): the local user's sound devices in every call
// of the media engine. It owns the names of the play and record devices,
// makes the PC-sound connections, opens each media stream's sound channel
// through the sound-channel factory, moves running calls to newly chosen
// devices, releases the devices of IAX2 calls while no conference needs
// audio (StopAudio) and takes them up again (StartAudio), and passes gain,
// audio-detection and level-statistics requests on to the channels.
//
// Threads: OPAL's threads make connections and sound channels; the
// manager's callers and its timer thread switch devices, change buffer
// counts, stop and start audio and reach the channels. The endpoint mutex
// (recursive) orders those against each other. The media threads are not
// locked out: the switching side pauses the streams and waits, with bounded
// retries, for a running read or write to leave the device.
#pragma once

#include <mediaengine/callInfo.h>

#include <opal/endpoint.h>
#include <ptlib/mutex.h>
#include <ptlib/sound.h>
#include <ptlib/threadsafety.h>

#include <atomic>

class CPelmarinPcssConnection;
class CPelmarinPcssMediaStream;
class IVirtualVoiceChannel;

// The manager's audio shut-down timer, restarted by the endpoint whenever it
// opens a recorder channel, changes a buffer count or restarts its audio.
class IAudioShutdownTimer {
 public:
  virtual ~IAudioShutdownTimer() = default;
  virtual void UpdateAudioShutdownTimer(bool log) = 0;
};

class CPelmarinPcssEndpoint : public OpalEndPoint {
  PCLASSINFO(CPelmarinPcssEndpoint, OpalEndPoint)

 public:
  // prefix: "pc". The manager may implement IAudioShutdownTimer.
  CPelmarinPcssEndpoint(OpalManager& manager, const char* prefix = "pc");
  ~CPelmarinPcssEndpoint() override;

  // ---- OPAL
  // party: "pc:" (optional) and the device part, play and record device
  // separated by a newline, tab or backslash, or one name for both; a name
  // "#n" is the n-th listed device (from 1). Unknown names fall back to the
  // endpoint's devices. userData: a CallInfo or null.
  bool MakeConnection(OpalCall& call, const PString& party, void* userData = nullptr) override;
  // "PCM-16", "PCM16KHZ", "PCM32KHZ".
  OpalMediaFormatList GetMediaFormats() const override;

  // ---- connections and channels
  // The opened channel of a media stream, or null (logged) when it cannot be
  // made or opened.
  virtual IVirtualVoiceChannel* CreateSoundChannel(const CPelmarinPcssConnection& connection,
                                                   const OpalMediaFormat& mediaFormat, bool isSource);
  virtual void AcceptIncomingConnection(const PString& token);
  virtual bool OnShowUserInput(const CPelmarinPcssConnection& connection, const PString& text);
  virtual void OnPatchMediaStream(const CPelmarinPcssConnection& connection, bool isSource, OpalMediaPatch& patch);
  // Each stores the device (resolved as in MakeConnection); false when it
  // names no listed device.
  virtual bool SetSoundChannelPlayDevice(const PString& name);
  virtual bool SetSoundChannelRecordDevice(const PString& name);
  // The destination set for the next connection, handed out once.
  virtual PString OnGetDestination(const CPelmarinPcssConnection& connection);
  // An incoming connection alerts: answered at once with auto-answer on.
  virtual void OnShowIncoming(const CPelmarinPcssConnection& connection);
  virtual bool OnShowOutgoing(const CPelmarinPcssConnection& connection);
  virtual CPelmarinPcssConnection* CreateConnection(OpalCall& call, const PString& playDevice,
                                                    const PString& recordDevice, void* userData);

  // ---- the manager's operations
  // Chooses the configured devices (hands-free or selected), falling back to
  // the first listed device (stored in the configuration); false without one.
  bool SetSoundDevices();
  // Moves the connection's running streams to the configured devices.
  void UpdateSoundDevice(CPelmarinPcssConnection& connection);
  // A new buffer count for the connection's streams (applied by the media threads).
  void UpdateSoundChannelBuffer(CPelmarinPcssConnection& connection, int count);
  // Releases (StopAudio) or reopens (StartAudio) the devices of IAX2 calls.
  bool StopAudio();
  bool StartAudio();
  // The active PC-sound connection with that token, locked; null otherwise.
  PSafePtr<CPelmarinPcssConnection> GetPCSSConnectionWithLock(const PString& token,
                                                              PSafetyMode mode = PSafeReadWrite) const;
  // Per-connection channel requests; only on an established connection.
  // Unless loopBack is set, paused audio is started first.
  bool SetLocalGain(CPelmarinPcssConnection& connection, unsigned gain, bool isSource, bool loopBack);
  unsigned GetLocalGain(CPelmarinPcssConnection& connection, bool isSource, bool loopBack);
  bool SetAudioDetection(CPelmarinPcssConnection& connection, bool on, bool loopBack);
  bool GetLocalVolumeStatistics(CPelmarinPcssConnection& connection, int& average, int& peak, int& minimum,
                                bool isSource, bool loopBack);

  // ---- settings
  void SetAutoAnswer(bool on) { autoAnswer = on; }
  bool IsAutoAnswer() const { return autoAnswer.load(); }
  void SetDestinationAddress(const PString& address);
  PString GetSoundChannelPlayDevice() const;
  PString GetSoundChannelRecordDevice() const;
  bool IsAudioStopped() const { return audioStopped.load(); }
  PString GetIncomingConnectionToken() const;

  // Resolves a device name for a direction against PTLib's device list:
  // "#n" the n-th device from 1, any other name must be listed (shortened
  // as the configuration shortens device names). False when it is not.
  static bool SetDeviceName(const PString& name, PSoundChannel::Directions dir, PString& result);

  // The time the device switch waits between tries and after each new
  // channel (40 ms); tests shorten it.
  void SetSwitchPauseMs(int ms) { switchPauseMs = ms; }

 protected:
  void RestartAudioTimer(bool log);
  // Stores a resolved device name for the direction; false when it is not listed.
  bool StoreDevice(const PString& name, PSoundChannel::Directions dir);
  PString StoredDevice(PSoundChannel::Directions dir) const;
  // Closes the stream's channel and installs a new one on the connection's
  // device (its device's master in a server call); false (code 17) when
  // it cannot be made.
  bool ReplaceChannel(CPelmarinPcssConnection& connection, CPelmarinPcssMediaStream& stream, bool server);
  // The streams of a connection's audio session (either may be null).
  static CPelmarinPcssMediaStream* AudioStream(CPelmarinPcssConnection& connection, bool isSource);
  // Runs fn on the connection's stream channel of the direction under the
  // endpoint mutex, for an established connection.
  template <typename Fn>
  bool WithChannel(CPelmarinPcssConnection& connection, bool isSource, bool loopBack, Fn fn);
  // The active connections of IAX2 calls (party B none of "lo:", "pc:", "wav:").
  std::vector<PSafePtr<CPelmarinPcssConnection>> NetworkConnections() const;

  mutable PMutex partyMutex;  // guards the texts below
  PString destinationAddress TSA_GUARDED_BY(partyMutex);
  PString incomingConnectionToken TSA_GUARDED_BY(partyMutex);
  PString soundChannelPlayDevice TSA_GUARDED_BY(partyMutex);
  PString soundChannelRecordDevice TSA_GUARDED_BY(partyMutex);
  std::atomic<bool> autoAnswer{false};
  std::atomic<int> connectionCount{0};
  std::atomic<bool> audioStopped{false};
  std::atomic<int> switchPauseMs{40};
  PMutex endpointMutex;  // recursive: device switching, buffers, StopAudio, channel requests
};
