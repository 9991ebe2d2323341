// The panel program's call manager: one per process, made on first use and
// never destroyed. It owns the media engine's endpoints ("iax2", "pc",
// "wav", "lo") and the panel data endpoint, configures OPAL from the
// settings before each call to the media server, places and ends calls,
// turns OPAL's call events into reports to the panel core, keeps the
// statistics of every IAX2 connection and pauses the PC-sound media once no
// conference has held audio for a while.
//
// Every party text it logs, shows or hands on goes through FCRedact: party B
// of an IAX2 call carries the call's media key.
//
// Threads: the panel core's threads (GUI, log-ins, data channel) call the
// operations; OPAL's threads call the events. The manager's own state is
// atomics and the statistics lock. The audio shut-down timer only wakes the
// manager's audio thread, which pauses or keeps the PC-sound media.
#pragma once

#include <mediaengine/callInfo.h>
#include <mediaengine/pelmarinEndPoint.h>
#include <mediaengine/pelmarinPcssEndpoint.h>

#include <panelmodel/SharedTypes.h>

#include <basekit/fcTimer.h>

#include <opal/manager.h>
#include <ptlib/mutex.h>
#include <ptlib/syncpoint.h>
#include <ptlib/thread.h>
#include <ptlib/threadsafety.h>
#include <ptlib/tsamutex.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class Iax2DataEndpoint;
class OpalAudioFormat;
class CPelmarinPcssConnection;

class CPelmarinOpalManager : public OpalManager, public ICallStatisticsSink, public IAudioShutdownTimer {
  PCLASSINFO(CPelmarinOpalManager, OpalManager)

 public:
  // Makes the panel data endpoint (default: an Iax2DataEndpoint).
  using DataEndpointFactory = std::function<Iax2DataEndpoint*()>;
  // Opens the IAX2 endpoint's socket on the port already set (default:
  // XambIAX2EndPoint::Initialise).
  using ListenInitialiser = std::function<bool(XambIAX2EndPoint&)>;

  // ---- hooks read by the first Instance() only (the panel process and tests)
  static void SetDataEndpointFactory(DataEndpointFactory factory);
  static void SetListenInitialiser(ListenInitialiser initialiser);

  // The manager, made by the first call (exactly one, whatever threads ask at once).
  static CPelmarinOpalManager* Instance();
  // Only logs: the manager lives as long as the process.
  virtual void DeleteInstance();
  // At process exit, when a manager was made: clears every call (waiting
  // up to 10 s), deletes the cleared calls and connections (waiting up to
  // 10 s more for the last references to them) and stops the manager's and
  // the IAX2 endpoint's threads, so that none of them runs, nor a
  // destructor of theirs, while the process tears its libraries down. The
  // manager and endpoints stay; no call can be made afterwards.
  static void ShutdownAtExit();

  Iax2DataEndpoint* GetDataEndpoint() const { return myDataEndpoint; }
  CPelmarinPcssEndpoint* GetPcssEndpoint() const { return myPcssEndpoint; }
  PelmarinEndPoint* GetIax2Endpoint() const { return myIax2Endpoint; }
  // Whether the IAX2 endpoint found a port to listen on.
  bool HasListenPort() const { return listenPortFound; }

  // The IAX2 endpoint listens on the first port from first up to 65535 at
  // which initialise succeeds; false (logged) when none does.
  static bool SearchListenPort(XambIAX2EndPoint& endpoint, WORD first, const ListenInitialiser& initialise);

  // ---- configuration
  // Applies the settings for the next media-server call and stores userName
  // as the last log-in name; false when no sound device can be set (or no
  // listen port was found, reported to the panel core).
  bool Init(const PString& userName);
  void ApplyConfigurationChanges();
  // Frames per packet of a codec name at a frame duration in ms.
  static int FramesPerPacket(const PString& codec, int frameMs);

  // ---- audio shut-down rule
  void UpdateConfCount(int count);
  void UpdateAudioShutdownTimer(bool log) override;
  virtual void OnShutDownAudioTimeout(FCTimer& timer, INT);
  int GetConfCount() const { return myConfCount.load(); }
  // The time without conferences after which audio is paused (30 s); tests shorten it.
  void SetAudioShutdownInterval(const PTimeInterval& interval);

  // ---- calls
  // The server call: an empty token when refused or failed.
  PString InitAndStart(const PString& userName, const PString& mediaKey, uint32_t userId, uint32_t srcCallId,
                       CallInfo* callInfo);
  PString MakeCall(const PString& host, unsigned port, const PString& callString, CallInfo* callInfo);
  void Stop(const PString& token);
  void HangupCall(const PString& token);
  // The user part of the server call's party B.
  static PString BuildCallString(const PString& userName, const PString& mediaKey, uint32_t userId, uint32_t srcCallId);
  // Party B of a call placed by MakeCall.
  static PString BuildIax2Party(const PString& host, unsigned port, const PString& callString);
  bool IsCallInProgress() const { return myCallInProgress.load(); }
  int GetLastEndReason() const { return myLastEndReason.load(); }

  // ---- per-call operations on the PC-sound side
  void SetUserId(const PString& token, uint64_t userId);
  int GetLocalGain(const PString& token, bool input);
  bool SetLocalGain(const PString& token, int gain, bool input);
  bool GetLocalVolumeStatistics(const PString& token, uint32_t& average, uint32_t& peak, uint32_t& minimum, bool input);
  int SetAudioDetection(const PString& token, bool on);
  int SetLocalMute(const PString& token, bool mute, bool input);
  void UpdateSoundChannelBuffer(const PString& token, int level);
  void UpdateSoundDevices(const PString& token);
  PString GetIax2ConnectionToken(const PString& token);
  // The statistics of the call's IAX2 connection (kept for the life of the
  // process), or null.
  DrovetStatistics* GetCallStatistics(const PString& token);
  void UpdateCallStatistics(int reportKind, const PString& token, XambIAX2ConnectionProcessor& processor) override;

  // ---- test calls
  void StartSound(const PString& file, const PString& playDevice);
  void StartConfiguredSound(const PString& playDevice, int soundNumber);
  void StopSound();
  void StartLoopBackCall(const PString& recordDevice, const PString& playDevice);
  void StopLoopBackCall();
  // Party A of a test call: "pc:" + play device + "\\" + record device, shortened.
  static PString LocalPartyA(const PString& playDevice, const PString& recordDevice);
  // Whether a configured sound name names a file inside "sounds/" (no ':').
  static bool IsSoundName(const PString& name);

  // ---- OPAL
  bool OnIncomingConnection(OpalConnection& connection) override;
  void OnAlerting(OpalConnection& connection) override;
  OpalConnection::AnswerCallResponse OnAnswerCall(OpalConnection& connection, const PString& caller) override;
  void OnConnected(OpalConnection& connection) override;
  void OnEstablished(OpalConnection& connection) override;
  void OnEstablishedCall(OpalCall& call) override;
  void OnReleased(OpalConnection& connection) override;
  void OnClearedCall(OpalCall& call) override;
  void AdjustMediaFormats(const OpalConnection& connection, OpalMediaFormatList& mediaFormats) const override;
  bool OnOpenMediaStream(OpalConnection& connection, OpalMediaStream& stream) override;
  OpalMediaPatch* CreateMediaPatch(OpalMediaStream& source) override;
  void OnUserInputString(OpalConnection& connection, const PString& value) override;

  // The end reason's log line (after "[OPALMGR] OnCleardCall ") and the text
  // reported to the user (empty: nothing reported); name is party B.
  struct EndReasonText {
    PString logLine;
    PString userError;
  };
  static EndReasonText DescribeEndReason(int reason, const PString& name);

  static const OpalAudioFormat& GetOpalPCM16KHZ();
  static const OpalAudioFormat& GetOpalPCM32KHZ();

  // The text reported when no IAX2 listen port could be opened.
  static const char* const NoListenPortText;

 protected:
  CPelmarinOpalManager();
  ~CPelmarinOpalManager() override;

 private:
  // The call's first PC-sound connection among its two parties, locked.
  static PSafePtr<CPelmarinPcssConnection> PcssConnectionOf(OpalCall& call);
  // "LoopBackCallToken" stands for the running test call.
  PString MapTestToken(const PString& token, bool& test) const;
  void AudioThreadMain();
  void StopAudioThread();
  PDECLARE_NOTIFIER(FCTimer, CPelmarinOpalManager, OnAudioShutdownTimer);
  PString GetSoundCallToken() const;
  PString GetLoopBackCallToken() const;
  static bool CheckTestDevices(const char* what, const PString& playDevice, const PString& recordDevice);

  mutable PMutex tokenMutex;
  PString mySoundCallToken TSA_GUARDED_BY(tokenMutex);
  PString myLoopBackCallToken TSA_GUARDED_BY(tokenMutex);
  PString myServerCallToken TSA_GUARDED_BY(tokenMutex);  // token InitAndStart returned
  CPelmarinPcssEndpoint* myPcssEndpoint = nullptr;
  OpalEndPoint* myWavEndpoint = nullptr;
  OpalEndPoint* myLoopEndpoint = nullptr;
  PelmarinEndPoint* myIax2Endpoint = nullptr;
  Iax2DataEndpoint* myDataEndpoint = nullptr;
  FCTimer myAudioShutdownTimer;
  std::atomic<int> myRouteAdded{0};
  std::atomic<int> myConfCount{0};
  std::atomic<bool> myCallInProgress{false};
  // Set while InitAndStart places the server call: a failed set-up clears
  // the call before its token is known.
  std::atomic<bool> myServerCallStarting{false};
  PMutex statisticsMutex;
  std::map<std::string, std::unique_ptr<DrovetStatistics>> myStatistics TSA_GUARDED_BY(statisticsMutex);
  std::atomic<int> myLastEndReason{0};
  std::atomic<bool> listenPortFound{false};
  std::atomic<int64_t> shutdownIntervalMs{30000};

  // The audio thread: the timer only sets shutdownDue and wakes it.
  std::atomic<bool> audioThreadRunning{true};
  std::atomic<bool> shutdownDue{false};
  PSyncPoint audioWake;
  TsaMutex audioThreadMutex;  // held while the thread is joined
  std::unique_ptr<std::thread> audioThread;
};
