/*
 * Connects call entries to the ports of capture, playback and duplex streams, and opens or closes
 * a stream as its routes come and go. Route changes go into a stream's pending tables under its
 * lock and raise routesChanged; the stream's own cycle copies them to the active tables through
 * TakeRouteChangesOver. A duplex stream and the two one-way streams exclude each other.
 * Deregistering takes two steps: the first drops the connection's routes, the second deletes its
 * entry once no stream has changes waiting. Where both locks are needed here, m_routeLock comes
 * before a stream's lock. Derived managers override OpenStream and CloseStream.
 */
#include <trunkhost/portaudio/trunkhostAudioManager.h>

#include <trunkhost/portaudio/fileAudioManager.h>
#include <trunkhost/portaudio/portAudioInfoManager.h>
#include <trunkhost/portaudio/portAudioManager.h>

#include <trunkhost/trunkhostConfig.h>

#include <basekit/fcLogger.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

constexpr uint32_t kSource = 12;

// Bounds a channel count before it is used to walk a port table of kAudioMaxPorts slots. A
// negative count becomes 0, so the loops and searches run over nothing.
int32_t Limit(int32_t channels)
{
  return std::clamp(channels, 0, kAudioMaxPorts);
}

const char* DirectionName(int32_t direction)
{
  switch (direction) {
    case StreamDirection_Capture:
      return "CAPTURE";
    case StreamDirection_Playback:
      return "PLAYBACK";
    // Serves duplex, but StreamDirection_None and unknown values are logged under this name too.
    default:
      return "DUPLEX";
  }
}

}  // namespace

// ---- AudioStreamConfig ------------------------------------------------------

AudioStreamConfig::AudioStreamConfig(TrunkhostAudioManager* manager) : owner(manager)
{
  ResetStreamConfig();
}

// Takes no lock itself. Besides emptying the tables it drops a pending routesChanged, which would
// otherwise keep FinishDeregisterIvpConnection returning false for a stream that no longer runs.
void AudioStreamConfig::ResetStreamConfig()
{
  // Logged before the fields are overwritten, so the line shows the stream being given up.
  FCLOG(16, "ResetStreamConfig() dir=" << direction << ", devId=" << deviceNumber);
  stream = nullptr;
  state.store(StreamStatus_Stopped);
  deviceNumber = -1;
  direction = StreamDirection_None;
  inputChannels = 0;
  outputChannels = 0;
  nonInterleaved = false;
  framesPerBuffer = 0;
  routesChanged.store(false);
  signalWanted.store(false);
  cleanUpPending.store(false);
  samplingRate = 0.0;
  std::fill(std::begin(pendingInput), std::end(pendingInput), nullptr);
  std::fill(std::begin(activeInput), std::end(activeInput), nullptr);
  std::fill(std::begin(pendingOutput), std::end(pendingOutput), nullptr);
  std::fill(std::begin(activeOutput), std::end(activeOutput), nullptr);
  std::memset(scratch, 0, sizeof scratch);
}

// Called from the stream's cycle before it reads the active tables. Between two calls those tables
// stay unchanged, so one cycle works with one consistent set of routes.
void AudioStreamConfig::TakeRouteChangesOver()
{
  // Comes before the early return on purpose: a waiter in WaitForRouteUpdateSync is signalled even
  // when no route changed, instead of sitting out its timeout.
  if (signalWanted.load())
    routeUpdateSyncPoint.Signal();
  // Read without the lock, so a cycle with nothing to take over does not contend for the mutex.
  if (!routesChanged.load())
    return;
  FCMutexLock guard(lock);
  // The writers in this code set the flag under the same lock. A change is therefore either part
  // of this copy or raises the flag again for the next cycle; clearing it outside the lock could
  // lose one.
  routesChanged.store(false);
  std::copy_n(pendingInput, Limit(inputChannels), activeInput);
  std::copy_n(pendingOutput, Limit(outputChannels), activeOutput);
}

// Looks at the pending tables, not the active ones, so it tells whether routes will remain after
// the next take-over. That is what decides about closing a stream.
bool AudioStreamConfig::HasPendingRoutes() const
{
  const auto held = [](IVPConnectionEntry* const* table, int32_t channels) {
    return std::any_of(table, table + Limit(channels), [](const IVPConnectionEntry* e) { return e != nullptr; });
  };
  return held(pendingOutput, outputChannels) || held(pendingInput, inputChannels);
}

// The caller passes the channel count of the direction it asks about; ports beyond that count are
// not searched.
bool AudioStreamConfig::HoldsEntry(const IVPConnectionEntry* entry, bool output, int32_t channels) const
{
  IVPConnectionEntry* const* table = output ? pendingOutput : pendingInput;
  return std::find(table, table + Limit(channels), entry) != table + Limit(channels);
}

// ---- AudioStreamCleanUpInfo ---------------------------------------------------

void AudioStreamCleanUpInfo::AddStreamConnections(const AudioStreamConfig& config)
{
  // A first device number of -1 means none noted yet. The first stream added fills the first
  // number and a later one the second, so a capture and playback pair fits.
  if (firstDeviceNumber == -1)
    firstDeviceNumber = config.deviceNumber;
  else
    secondDeviceNumber = config.deviceNumber;
  const auto add = [this](const IVPConnectionEntry* pending, const IVPConnectionEntry* active) {
    // The pending entry wins. The active one is the fallback, so a route already removed but not
    // yet taken over by the stream still gets its call noted.
    const IVPConnectionEntry* entry = pending != nullptr ? pending : active;
    const uint64_t token = entry != nullptr ? entry->callToken : 0;
    // Stores a token once and silently drops further ones when the table is full. An empty port
    // counts as token 0: starting empty, ports holding calls 7, none and 7 give the tokens 7 and
    // 0.
    if (std::find(tokens, tokens + count, token) != tokens + count || count >= kCapacity)
      return;
    tokens[count++] = token;
  };
  for (int32_t c = 0; c < Limit(config.inputChannels); ++c)
    add(config.pendingInput[c], config.activeInput[c]);
  for (int32_t c = 0; c < Limit(config.outputChannels); ++c)
    add(config.pendingOutput[c], config.activeOutput[c]);
}

// ---- TrunkhostAudioManager ----------------------------------------------------

TrunkhostAudioManager* TrunkhostAudioManager::Create()
{
  // The configured type picks the back end. Any other type yields a null pointer, which the caller
  // has to check; otherwise the new manager belongs to the caller.
  switch (TrunkhostConfig::Instance().GetAudioManagerType()) {
    case PortAudioInfoManager::ManagerPortAudio:
      return new PortAudioManager();
    case PortAudioInfoManager::ManagerFile:
      return new FileAudioManager();
    default:
      return nullptr;
  }
}

// Takes ownership of the three configurations. None may be null, since the other methods use them
// without a check.
TrunkhostAudioManager::TrunkhostAudioManager(AudioStreamConfig* capture, AudioStreamConfig* playback,
                                             AudioStreamConfig* duplex)
    : m_capture(capture), m_playback(playback), m_duplex(duplex)
{}

// Closes no stream: at this point the derived part is gone and a virtual CloseStream would reach
// the base version. A back end has to shut its streams in its own destructor, as EchoLoopManager
// does with ShutDownStreams.
TrunkhostAudioManager::~TrunkhostAudioManager()
{
  delete m_capture;
  delete m_playback;
  delete m_duplex;
}

void TrunkhostAudioManager::ReportError(uint32_t operation, uint32_t error, uint32_t detail)
{
  PortAudioInfoManager::Instance().ReportError(kSource, operation, error, detail);
}

bool TrunkhostAudioManager::RegisterIvpConnection(uint64_t callToken, ivpmedia_direct_ap* ap, int32_t value1,
                                                  int32_t value2)
{
  FCLOG(8, "RegisterIvpConnection() callToken=" << callToken);
  if (!IVPMediaAudioDriverManager::RegisterIvpConnection(callToken, ap, value1, value2)) {
    ReportError(kOpRegister, 11, 0);
    FCLOG(8, "RegisterIvpConnection() FAILED to register, callToken=" << callToken);
    return false;
  }
  FCLOG(8, "RegisterIvpConnection() SUCCESSFULLY registered, callToken=" << callToken);
  return true;
}

// First step of removing a connection. The entry itself must outlive this call, because a stream's
// active tables may still point to it until the next take-over. Returns true even for an unknown
// token.
bool TrunkhostAudioManager::InitDeregisterIvpConnection(uint64_t callToken, uint32_t id)
{
  FCLOG(8, "InitDeregisterIvpConnection() callToken=" << callToken);
  ClearAllRoutesOfConnection(callToken, id);
  // Marks the entry so that FinishDeregisterIvpConnection accepts it; an entry that did not pass
  // through here is refused there.
  if (IVPConnectionEntry* entry = FindEntry(callToken))
    entry->deregistering = true;
  return true;
}

// Second step, which may have to be repeated: false can mean that a stream has not taken its
// changes over yet, or that there is no marked entry for the token.
bool TrunkhostAudioManager::FinishDeregisterIvpConnection(uint64_t callToken)
{
  // A raised flag means active tables may still hold the entry, so deleting it now would leave the
  // stream with a dangling pointer. Changes made for other connections delay the removal as well.
  if (m_capture->routesChanged.load() || m_playback->routesChanged.load() || m_duplex->routesChanged.load())
    return false;
  IVPConnectionEntry* entry = FindEntry(callToken);
  if (entry != nullptr && entry->deregistering)
    return RemoveEntry(callToken);
  FCLOG(8, "FinishDeregisterIvpConnection() No Entry to be deleted");
  return false;
}

// The argument is ignored; the one configured rate is returned whatever is passed.
int32_t TrunkhostAudioManager::GetDriverSamplingRate(int32_t)
{
  return TrunkhostConfig::Instance().GetDriverSamplingRate();
}
int32_t TrunkhostAudioManager::GetJbMinimumJitter()
{
  return TrunkhostConfig::Instance().GetJbMinimumJitter();
}
int32_t TrunkhostAudioManager::GetJbExpectedJitter()
{
  return TrunkhostConfig::Instance().GetJbExpectedJitter();
}
int32_t TrunkhostAudioManager::GetJbMaximumBuffer()
{
  return TrunkhostConfig::Instance().GetJbMaximumBuffer();
}
int32_t TrunkhostAudioManager::GetJbReduceWaitingPeriod()
{
  return TrunkhostConfig::Instance().GetJbReduceWaitingPeriod();
}
int32_t TrunkhostAudioManager::GetJbDeleteOnReduction()
{
  return TrunkhostConfig::Instance().GetJbDeleteOnReduction();
}
int32_t TrunkhostAudioManager::GetNoiseFilter()
{
  return TrunkhostConfig::Instance().GetNoiseFilter();
}
int32_t TrunkhostAudioManager::GetVoiceActivityDetection()
{
  return TrunkhostConfig::Instance().GetVoiceActivityDetection();
}
int32_t TrunkhostAudioManager::GetSilenceSuppressAdaptivePeriod()
{
  return TrunkhostConfig::Instance().GetSilenceSuppressAdaptivePeriod();
}
int32_t TrunkhostAudioManager::GetSilenceSuppressSignalDeadband()
{
  return TrunkhostConfig::Instance().GetSilenceSuppressSignalDeadband();
}
int32_t TrunkhostAudioManager::GetSilenceSuppressSilenceDeadband()
{
  return TrunkhostConfig::Instance().GetSilenceSuppressSilenceDeadband();
}
int32_t TrunkhostAudioManager::GetLossProtectionLevel()
{
  return TrunkhostConfig::Instance().GetLossProtectionLevel();
}
int32_t TrunkhostAudioManager::GetRecoveryRange()
{
  // Grows by 6 per protection level: level 0 gives 6, level 2 gives 18.
  return (GetLossProtectionLevel() + 1) * 6;
}

// From here to Terminate come the defaults of a manager without streams: routing, opening and
// closing fail, while the initialization calls succeed.
bool TrunkhostAudioManager::SetConnectionAudioRoute(uint64_t, uint32_t, int32_t, int32_t, int32_t, bool, int32_t)
{
  return false;
}
AudioStreamCleanUpInfo* TrunkhostAudioManager::CheckAndHandleStreamCleanUp()
{
  return nullptr;
}
bool TrunkhostAudioManager::OpenStream(int32_t, int32_t, int32_t, double, int32_t)
{
  return false;
}
bool TrunkhostAudioManager::CloseStream(int32_t)
{
  return false;
}
bool TrunkhostAudioManager::IsInitialized()
{
  // With this default ClearAllRoutesOfConnection and ShutDownStreams do not take their early exit;
  // a back end that can be uninitialized overrides it.
  return true;
}
bool TrunkhostAudioManager::Initialize()
{
  return true;
}
bool TrunkhostAudioManager::Terminate()
{
  return true;
}

// Looks up the entry for an override of SetConnectionAudioRoute, whose name the log lines carry.
// An unknown token is reported as error 15 and gives null. Device and port are only logged; the
// port range is checked in SetConnectionAudioRouteCommon.
IVPConnectionEntry* TrunkhostAudioManager::RouteEntry(uint64_t callToken, int32_t deviceNumber, int32_t port,
                                                      bool playback)
{
  FCLOG(8,
        "SetConnectionAudioRoute() callToken=" << callToken << ", isPlayback=" << (playback ? "TRUE" : "FALSE")
                                               << ", devId=" << deviceNumber << ", portId=" << port);
  IVPConnectionEntry* entry = FindEntry(callToken);
  if (entry == nullptr) {
    ReportError(kOpSetRoute, 15, 0);
    FCLOG(4,
          "SetConnectionAudioRoute() FAILURE, connection entry does NOT exist!!"
              << " callToken=" << callToken);
  }
  return entry;
}

int32_t TrunkhostAudioManager::FramesPerBuffer()
{
  const TrunkhostConfig& config = TrunkhostConfig::Instance();
  return FramesPerBuffer(config.GetCodecFrameDuration(), config.GetDriverSamplingRate());
}

int32_t TrunkhostAudioManager::FramesPerBuffer(int32_t frameDurationMs, int32_t driverRate)
{
  // Multiplied in 64 bits, since 60000 ms at 48000 Hz would already overflow 32 bits. 20 ms at
  // 48000 Hz gives 960 frames; a fraction is cut off, so 20 ms at 11025 Hz gives 220.
  const int64_t frames = int64_t(frameDurationMs) * driverRate / 1000;
  // Clamped rather than cast directly, so a huge product cannot wrap into a plausible small frame
  // count.
  return int32_t(std::clamp<int64_t>(frames, INT32_MIN, INT32_MAX));
}

// Separates usable counts from what FramesPerBuffer returns for odd settings, such as 0 for a zero
// duration or a clamped extreme.
bool TrunkhostAudioManager::IsUsableFramesPerBuffer(int32_t framesPerBuffer)
{
  return framesPerBuffer > 0 && framesPerBuffer <= kAudioMaxFramesPerBuffer;
}

// Common part for the overrides of SetConnectionAudioRoute, which supply the channel counts and
// whether the device is duplex. It does not take m_routeLock; EchoLoopManager holds it around the
// call.
bool TrunkhostAudioManager::SetConnectionAudioRouteCommon(uint64_t, uint32_t, int32_t transactionNumber,
                                                          int32_t deviceNumber, int32_t port, bool playback,
                                                          int32_t level, IVPConnectionEntry* entry,
                                                          int32_t inputChannels, int32_t outputChannels, bool duplex)
{
  // Must precede both branches, as the port indexes the tables directly.
  if (port < 0 || port >= kAudioMaxPorts || entry == nullptr)
    return false;
  // The level works as a switch: 1 or more sets the route, 0 or less removes it.
  if (level >= 1)
    return SetRoute(transactionNumber, deviceNumber, port, playback, entry, inputChannels, outputChannels, duplex);
  return RemoveRoute(port, playback, duplex);
}

// Opens the stream on its first route, then enters the connection at the port. The stream's lock
// is held throughout, including the OpenStream call. A refused request leaves the tables as they
// were.
bool TrunkhostAudioManager::SetRoute(int32_t transactionNumber, int32_t deviceNumber, int32_t port, bool playback,
                                     IVPConnectionEntry* entry, int32_t inputChannels, int32_t outputChannels,
                                     bool duplex)
{
  FCLOG(16, "SetConnectionAudioRouteCommon() ");
  const int32_t frames = FramesPerBuffer();
  const double rate = double(TrunkhostConfig::Instance().GetDriverSamplingRate());
  PortAudioInfoManager& devices = PortAudioInfoManager::Instance();

  if (duplex) {
    FCLOG(16, "SetConnectionAudioRouteCommon() DuplexDevice");
    AudioStreamConfig& config = *m_duplex;
    FCMutexLock guard(config.lock);
    // A duplex stream needs both one-way streams stopped; the one-way branch below makes the
    // opposite check.
    if (m_capture->state.load() != StreamStatus_Stopped || m_playback->state.load() != StreamStatus_Stopped) {
      ReportError(kOpSetRoute, 32, 1);
      FCLOG(4, "SetConnectionAudioRoute() another device already running");
      return false;
    }
    if (config.state.load() == StreamStatus_Stopped) {
      // Has to come before the entry is stored, because opening may reset the configuration and
      // with it the pending tables, as OpenWithoutDevice does.
      if (!OpenStream(transactionNumber, StreamDirection_Duplex, deviceNumber, rate, frames)) {
        FCLOG(4, "SetConnectionAudioRoute() FAILED to open DUPLEX stream !!");
        return false;
      }
      FCLOG(8, "SetConnectionAudioRoute() OPENED DUPLEX stream");
      // One device serves both directions here, so it is remembered as last input and last output.
      devices.SetLastInputDevice(transactionNumber, deviceNumber);
      devices.SetLastOutputDevice(transactionNumber, deviceNumber);
    } else if (config.state.load() == StreamStatus_Closing || config.cleanUpPending.load()) {
      // A stream that is closing or waits for its clean-up takes no new routes, since they would
      // vanish with it.
      ReportError(kOpSetRoute, 31, 1);
      FCLOG(4, "SetConnectionAudioRoute() FAILED to set route, stream currently CLOSING");
      return false;
    } else if (config.deviceNumber != deviceNumber) {
      // A running stream is bound to its device; another device is refused, not switched to.
      ReportError(kOpSetRoute, 32, 2);
      return false;
    } else if (playback && config.HoldsEntry(entry, true, outputChannels)) {
      // A connection may hold one port per direction, so even repeating the same route is refused.
      // Playback and capture are checked apart, which lets one call use a duplex port both ways.
      ReportError(kOpSetRoute, 34, 1);
      FCLOG(4, "SetConnectionAudioRoute() connection already exists in Duplex stream PLAYBACK ROUTE list!!");
      return false;
    } else if (!playback && config.HoldsEntry(entry, false, inputChannels)) {
      ReportError(kOpSetRoute, 34, 2);
      FCLOG(4, "SetConnectionAudioRoute() connection already exists in Duplex stream Capture ROUTE list!!");
      return false;
    }
    (playback ? config.pendingOutput : config.pendingInput)[port] = entry;
    // Raised after the table is written and still under the lock. If the port belonged to another
    // connection, that one has just been replaced without a report.
    config.routesChanged.store(true);
    return true;
  }

  AudioStreamConfig& config = playback ? *m_playback : *m_capture;
  FCLOG(16,
        (playback ? "SetConnectionAudioRouteCommon() PlayDevice" : "SetConnectionAudioRouteCommon() CaptureDevice"));
  FCMutexLock guard(config.lock);
  if (m_duplex->state.load() != StreamStatus_Stopped) {
    // The detail tells apart the places that share a code. Under 32, details 1 and 2 come from the
    // duplex branch, 3 and 4 from playback, 5 and 6 from capture.
    ReportError(kOpSetRoute, 32, playback ? 3 : 5);
    FCLOG(4,
          (playback ? "SetConnectionAudioRoute() another device already running"
                    : "SetConnectionAudioRoute() different device already running"));
    return false;
  }
  if (config.state.load() == StreamStatus_Stopped) {
    const int32_t direction = playback ? StreamDirection_Playback : StreamDirection_Capture;
    if (!OpenStream(transactionNumber, direction, deviceNumber, rate, frames)) {
      FCLOG(4, "SetConnectionAudioRoute() FAILED to open " << DirectionName(direction) << " stream !!");
      return false;
    }
    FCLOG(8, "SetConnectionAudioRoute() OPENED " << DirectionName(direction) << " stream");
    if (playback)
      devices.SetLastOutputDevice(transactionNumber, deviceNumber);
    else
      devices.SetLastInputDevice(transactionNumber, deviceNumber);
  } else if (config.state.load() == StreamStatus_Closing || config.cleanUpPending.load()) {
    ReportError(kOpSetRoute, 31, playback ? 2 : 3);
    FCLOG(4, "SetConnectionAudioRoute() FAILED to set route, stream currently CLOSING");
    return false;
  } else if (config.deviceNumber != deviceNumber) {
    ReportError(kOpSetRoute, 32, playback ? 4 : 6);
    FCLOG(4,
          "SetConnectionAudioRoute() FAILED to set " << (playback ? "PLAYBACK" : "CAPTURE")
                                                     << " route, currently only 1 dev per direction!!");
    return false;
  } else if (config.HoldsEntry(entry, playback, playback ? outputChannels : inputChannels)) {
    ReportError(kOpSetRoute, 34, playback ? 3 : 4);
    FCLOG(4,
          "SetConnectionAudioRoute() connection already exists in " << (playback ? "PLAYBACK" : "CAPTURE")
                                                                    << " ROUTE list!!");
    return false;
  }
  FCLOG(4,
        "SetConnectionAudioRoute() Setting " << (playback ? "PlaybackConfig" : "CaptureConfig") << " port " << port
                                             << " to call " << entry->callToken);
  (playback ? config.pendingOutput : config.pendingInput)[port] = entry;
  config.routesChanged.store(true);
  return true;
}

// Empties the port whichever connection holds it, and closes the stream when no route is left. The
// result says whether the port held an entry; it does not reflect how closing went.
bool TrunkhostAudioManager::RemoveRoute(int32_t port, bool playback, bool duplex)
{
  AudioStreamConfig& config = duplex ? *m_duplex : playback ? *m_playback : *m_capture;
  const int32_t direction = duplex ? StreamDirection_Duplex
      : playback                   ? StreamDirection_Playback
                                   : StreamDirection_Capture;
  bool removed = false;
  bool close = false;
  {
    FCMutexLock guard(config.lock);
    IVPConnectionEntry** table = playback ? config.pendingOutput : config.pendingInput;
    if (table[port] != nullptr) {
      table[port] = nullptr;
      config.routesChanged.store(true);
      removed = true;
    }
    // A duplex stream stays open while either direction has a route. With port 0 routed both ways,
    // removing playback keeps the stream and removing capture afterwards closes it.
    const bool remaining = duplex
        ? config.HasPendingRoutes()
        : std::any_of(table, table + Limit(playback ? config.outputChannels : config.inputChannels),
                      [](const IVPConnectionEntry* e) { return e != nullptr; });
    // Only decided here, under the lock. A stream not running or already marked for clean-up is
    // left to whoever is ending it.
    close = !remaining && config.state.load() == StreamStatus_Running && !config.cleanUpPending.load();
  }
  if (close) {
    if (duplex)
      FCLOG(8, "SetConnectionAudioRoute() NO route set anymore on DUPLEX stream, closing stream...");
    else
      FCLOG(8, "SetConnectionAudioRoute() NO " << DirectionName(direction) << " route set anymore, closing stream...");
    // Called after the block has released the stream's lock. A CloseStream that waits for the
    // stream's cycle could otherwise deadlock with TakeRouteChangesOver, which needs the same
    // lock.
    CloseStream(direction);
  }
  return removed;
}

// Waits until the stream's cycle next calls TakeRouteChangesOver. Call it without the stream's
// lock, or that cycle cannot copy its tables.
bool TrunkhostAudioManager::WaitForRouteUpdateSync(AudioStreamConfig& config)
{
  config.signalWanted.store(true);
  // Uses up signals left from an earlier wait, which would end this one too soon. Should a fresh
  // signal be swallowed as well, the next cycle sends another while signalWanted is set.
  while (config.routeUpdateSyncPoint.IsSignalled())
    config.routeUpdateSyncPoint.Wait();
  // Limited to 300 ms, so a stream whose cycle has stalled cannot block the caller for good; false
  // means the time ran out.
  const bool signalled = config.routeUpdateSyncPoint.Wait(PTimeInterval(300));
  config.signalWanted.store(false);
  return signalled;
}

// Removes one connection from each stream that is not stopped, waits for the stream to react and
// closes it if no route remains. Returns false for an unknown token.
bool TrunkhostAudioManager::ClearAllRoutesOfConnection(uint64_t callToken, uint32_t id)
{
  FCLOG(8, "ClearAllRoutesOfConnection() callToken=" << callToken << ", id=" << id);
  IVPConnectionEntry* entry = FindEntry(callToken);
  if (entry == nullptr) {
    ReportError(kOpClearRoutes, 15, 0);
    FCLOG(4, "ClearAllRoutesOfConnection() connection entry with callToken=" << callToken << " does NOT exist!!");
    return false;
  }
  bool result = true;
  {
    FCMutexLock route(m_routeLock);
    if (!IsInitialized())
      return true;
    const struct {
      AudioStreamConfig* config;
      int32_t direction;
      const char* name;
    } streams[] = {{m_playback, StreamDirection_Playback, "playback"},
                   {m_capture, StreamDirection_Capture, "capture"},
                   {m_duplex, StreamDirection_Duplex, "duplex"}};
    for (const auto& s : streams) {
      AudioStreamConfig& config = *s.config;
      // A stopped stream has no cycle to answer the wait below, so including it would cost the
      // full timeout.
      if (config.state.load() == StreamStatus_Stopped)
        continue;
      bool remaining = false;
      {
        // Held only while the tables change. It must be free again before the wait, as the
        // stream's cycle needs it for the take-over.
        FCMutexLock guard(config.lock);
        const auto clear = [&](IVPConnectionEntry** table, int32_t channels) {
          for (int32_t c = 0; c < Limit(channels); ++c) {
            if (table[c] == entry) {
              table[c] = nullptr;
              // Raised only when a slot was really emptied, so an unaffected stream copies
              // nothing.
              config.routesChanged.store(true);
            }
          }
        };
        // A one-way stream uses one table, a duplex stream both: playback skips the inputs,
        // capture skips the outputs.
        if (s.direction != StreamDirection_Capture)
          clear(config.pendingOutput, config.outputChannels);
        if (s.direction != StreamDirection_Playback)
          clear(config.pendingInput, config.inputChannels);
        remaining = config.HasPendingRoutes();
      }
      if (config.cleanUpPending.load())
        continue;
      // A timeout is logged and the work goes on. With playback and capture both open, the two
      // waits can add up to about 600 ms.
      if (!WaitForRouteUpdateSync(config))
        FCLOG(4, "ClearAllRoutesOfConnection() " << s.name << " stream SyncPoint TIMED OUT !!");
      // State and clean-up mark are read again because they may have changed during the wait.
      if (!remaining && config.state.load() == StreamStatus_Running && !config.cleanUpPending.load()) {
        FCLOG(8,
              "ClearAllRoutesOfConnection() NO route set anymore on " << DirectionName(s.direction)
                                                                      << " stream, closing stream...");
        result = CloseStream(s.direction);
      }
    }
  }
  FCLOG(16, "ClearAllRoutesOfConnection() leaving, callToken=" << callToken << ", result=" << result);
  return result;
}

// Does not empty tables port by port: it closes the running streams and terminates the back end.
// Registered connections keep their entries.
bool TrunkhostAudioManager::ClearAllRoutes()
{
  FCLOG(8, "ClearAllRoutes()");
  return ShutDownStreams();
}

bool TrunkhostAudioManager::ShutDownStreams()
{
  bool result = true;
  {
    FCMutexLock route(m_routeLock);
    // Makes a repeated call harmless once a back end reports itself uninitialized, for example an
    // explicit call followed by one from a destructor.
    if (!IsInitialized())
      return true;
    for (AudioStreamConfig* config : {m_playback, m_capture, m_duplex}) {
      const int32_t direction = config == m_playback ? StreamDirection_Playback
          : config == m_capture                      ? StreamDirection_Capture
                                                     : StreamDirection_Duplex;
      // Streams that are closing or marked for clean-up are passed over, so they are not closed
      // twice.
      if (config->state.load() == StreamStatus_Running && !config->cleanUpPending.load()) {
        FCLOG(8,
              "ClearAllRoutes() NO route set anymore on " << DirectionName(direction) << " stream, closing stream...");
        // CloseStream stands left of the && so that it runs even after an earlier failure;
        // swapped, one failure would leave the remaining streams open.
        result = CloseStream(direction) && result;
      }
    }
    // Same order for the same reason: the back end is terminated even if a stream failed to close,
    // and a failure still shows in the result.
    result = Terminate() && result;
  }
  FCLOG(16, "ClearAllRoutes() leaving, result=" << (result ? "true" : "false"));
  return result;
}
