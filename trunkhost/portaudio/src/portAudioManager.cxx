/*
 * Runs the PortAudio streams and moves 16-bit samples between the device buffers and the
 * connections routed to them. Setting a route initialises the library when needed, and closing the
 * last stream terminates it again. Each stream has an AudioStreamConfig that the control methods
 * fill before the start and that PortAudio passes to the callback in every cycle. A callback takes
 * over route changes, moves the audio and then decides whether to go on. When a stream ends, a
 * flag is left for CheckAndHandleStreamCleanUp(), which gathers the connections concerned and
 * resets the stream.
 */
#include <trunkhost/portaudio/portAudioManager.h>

#include <trunkhost/portaudio/portAudioInfoManager.h>

#include <trunkhost/ivpFrame.h>
#include <trunkhost/trunkhostConfig.h>

#include <trunkhost/ivpmedia/ivpMediaDirectAp.h>

#include <basekit/fcLogger.h>

#include <portaudio.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

enum : int {
  kAllocCallback = 142,
};

// PortAudio is initialised once for the whole process, whatever manager
// initialised it; read and written under the route lock.
std::atomic<bool> g_initialised{false};
// Shared by all streams of the process: while it is true, each callback that reaches Finish() ends
// its stream.
std::atomic<bool> g_abortCallbacks{false};
std::atomic<bool> g_nonInterleavedLogged{false};

const char* DirectionName(int32_t direction)
{
  return direction == StreamDirection_Capture ? "CAPTURE"
      : direction == StreamDirection_Playback ? "PLAYBACK"
                                              : "DUPLEX";
}

// The caller names the directions its stream has, so flags of a direction that the stream does not
// use are not logged.
void LogStatus(unsigned long flags, bool input, bool output)
{
  if (input && (flags & paInputUnderflow) != 0)
    FCLOG(8, "PortAudioManager::Duplex-CB >>> input underflow  !!");
  if (input && (flags & paInputOverflow) != 0)
    FCLOG(8, "PortAudioManager::Duplex-CB >>> input overflow   !!");
  if (output && (flags & paOutputUnderflow) != 0)
    FCLOG(8, "PortAudioManager::Duplex-CB >>> output underflow !!");
  if (output && (flags & paOutputOverflow) != 0)
    FCLOG(8, "PortAudioManager::Duplex-CB >>> output overflow  !!");
  if (output && (flags & paPrimingOutput) != 0)
    FCLOG(8, "PortAudioManager::Duplex-CB >>> priming output   !!");
}

// Each routed input channel of an interleaved buffer goes to its connection.
void Capture(AudioStreamConfig& config, const int16_t* input, unsigned long frames)
{
  const int32_t channels = config.inputChannels;
  // Only the first kAudioMaxPorts channels can have a route, but the sample index below still
  // steps by the device's full channel count, because the buffer contains all of them.
  for (int32_t c = 0; c < std::min(channels, kAudioMaxPorts); ++c) {
    const IVPConnectionEntry* entry = config.activeInput[c];
    if (entry == nullptr)
      continue;
    ivp_frame* frame = new_ivp_frame(kAllocCallback);
    // Without a frame this channel loses the current block; the other channels are still served.
    if (frame == nullptr)
      continue;
    uint8_t* data = frame->data + IVP_MINI_HEADER_SIZE;
    // Picks one channel out of the interleaved samples. With 2 channels, sample 3 of channel 1 is
    // input[3 * 2 + 1], that is input[7], and goes to bytes 6 and 7 behind the header.
    for (unsigned long s = 0; s < frames; ++s)
      std::memcpy(data + 2 * s, &input[s * unsigned(channels) + unsigned(c)], 2);
    frame->data_offset = IVP_MINI_HEADER_SIZE;
    frame->read_offset = 0;
    // Both lengths count the header as well as the samples: 160 frames give 320 bytes plus
    // IVP_MINI_HEADER_SIZE.
    frame->length = frame->media_length = IVP_MINI_HEADER_SIZE + int32_t(2 * frames);
    ivpmedia_send_audio(entry->directAp, frame);
  }
}

// Each routed output channel gets its connection's mixed audio; the buffer
// has been silenced.
void Play(AudioStreamConfig& config, int16_t* output, unsigned long frames)
{
  const int32_t channels = config.outputChannels;
  for (int32_t c = 0; c < std::min(channels, kAudioMaxPorts); ++c) {
    const IVPConnectionEntry* entry = config.activeOutput[c];
    if (entry == nullptr || entry->directAp == nullptr)
      continue;
    // The mixed audio is read as one channel into the scratch buffer of this stream and then
    // spread out. If the read fails, the channel keeps the silence written before.
    if (ivpmedia_read_mixed_audio(entry->directAp, config.scratch, int32_t(2 * frames)) < 0)
      continue;
    // The reverse of the step in Capture(): with 2 channels, sample 5 for channel 0 comes from
    // scratch bytes 10 and 11 and goes to output[10].
    for (unsigned long s = 0; s < frames; ++s)
      std::memcpy(&output[s * unsigned(channels) + unsigned(c)], config.scratch + 2 * s, 2);
  }
}

// PortAudio's callback threads must never wait on the log: from their first
// cycle on, their lines are handed over to the logger's drain thread.
void LogWithoutWaiting()
{
  if (!FCLogger::IsThreadNonBlocking())
    FCLogger::SetThreadNonBlocking(true);
}

// Decides the end of a cycle. paAbort makes PortAudio stop the stream and then call
// StreamFinishedCallBack(), which asks for the clean-up; paContinue keeps the cycles coming.
int Finish(AudioStreamConfig& config, const char* text)
{
  if (config.state.load() == StreamStatus_Closing || g_abortCallbacks.load()) {
    FCLOG(8, text);
    return paAbort;
  }
  return paContinue;
}

}  // namespace

PortAudioManager::PortAudioManager()
    : TrunkhostAudioManager(new AudioStreamConfig(this), new AudioStreamConfig(this), new AudioStreamConfig(this))
{}

PortAudioManager::~PortAudioManager()
{
  FCLOG(16, "PortAudioManager::DTOR()");
  // Has to happen in this destructor: once it has ended, virtual calls from the base class no
  // longer reach the methods defined here.
  ShutDownStreams();
}

// The setting lasts until it is changed by another call. While it is true, newly opened streams
// end as well, so it has to be set back to false before streams can run again.
void PortAudioManager::AbortNextCallbacks(bool abort)
{
  g_abortCallbacks.store(abort);
}

bool PortAudioManager::IsInitialized()
{
  return g_initialised.load();
}

// Takes one PortAudio reference for the process and keeps it while g_initialised is true; further
// calls return at once. On failure m_lastError holds PortAudio's code, which callers put into
// their reports.
bool PortAudioManager::Initialize()
{
  if (g_initialised.load())
    return true;
  FCLOG(16, "Initialize() going to INITIALIZE PortAudio");
  {
    // The lock is limited to this block because the poll below takes the same lock itself.
    FCMutexLock library(PortAudioLibraryLock());
    const PaError error = Pa_Initialize();
    if (error != paNoError) {
      FCLOG(4, "Initialize() Initialization FAILED!");
      m_lastError = error;
      return false;
    }
    g_initialised.store(true);
  }
  FCLOG(16, "Initialize() doing device poll");
  // Fills the device list before a route looks up its device. The poll initialises and terminates
  // in a pair of its own, so the reference taken above remains.
  PortAudioInfoManager::Instance().PollDeviceConfigurationChange();
  FCLOG(16, "Initialize() leaving");
  m_lastError = 0;
  return true;
}

bool PortAudioManager::Terminate()
{
  if (!g_initialised.load())
    return true;
  FCLOG(16, "Terminate() going to TERMINATE PortAudio");
  {
    FCMutexLock library(PortAudioLibraryLock());
    m_lastError = Pa_Terminate();
  }
  // On failure g_initialised stays true, so a later call tries again instead of returning early.
  if (m_lastError != paNoError) {
    FCLOG(4, "Terminate() Termination FAILED!");
    return false;
  }
  g_initialised.store(false);
  FCLOG(16, "Terminate() leaving");
  return true;
}

// Checks that the device and the port exist before the common code sets the route. If the library
// was initialised only for this call, a failed check terminates it again, so a refused route
// leaves no reference behind.
bool PortAudioManager::SetConnectionAudioRoute(uint64_t callToken, uint32_t reserved, int32_t transactionNumber,
                                               int32_t deviceNumber, int32_t port, bool playback, int32_t level)
{
  IVPConnectionEntry* entry = RouteEntry(callToken, deviceNumber, port, playback);
  if (entry == nullptr)
    return false;
  FCMutexLock route(m_routeLock);
  bool initialisedHere = false;
  if (!IsInitialized()) {
    if (!Initialize()) {
      ReportError(kOpSetRoute, 2, uint32_t(m_lastError));
      return false;
    }
    initialisedHere = true;
  }
  PortAudioInfoManager& devices = PortAudioInfoManager::Instance();
  // An outdated number is replaced with the current one instead of being refused, since the poll
  // inside Initialize() may just have raised it. The device number still fits, because the list
  // keeps its entries in place.
  if (!devices.IsTransactionNumberValid(transactionNumber))
    transactionNumber = devices.GetTransactionNumber();
  const std::unique_ptr<PortAudioInternalDevice> device(devices.GetDevice(transactionNumber, deviceNumber));
  const auto fail = [&](uint32_t error, uint32_t detail) {
    ReportError(kOpSetRoute, error, detail);
    // Terminates only what this call started; a library that was already in use for other streams
    // is left alone.
    if (initialisedHere && IsInitialized())
      Terminate();
    return false;
  };
  if (!device || !device->IsValid()) {
    FCLOG(4, "SetConnectionAudioRoute() FAILURE, no device found for devId=" << deviceNumber);
    return fail(22, 0);
  }
  const int32_t inputs = device->GetMaxInputChannels();
  const int32_t outputs = device->GetMaxOutputChannels();
  // A port has to lie below both kAudioMaxPorts and the channel count for the direction. On a
  // device with 2 outputs, playback accepts ports 0 and 1 and refuses port 2 with error 24 and
  // detail 1.
  if (port < 0 || port >= kAudioMaxPorts || port >= (playback ? outputs : inputs)) {
    FCLOG(4,
          "SetConnectionAudioRoute() portIndex (" << (playback ? "output" : "input")
                                                  << ") not available on specified device");
    return fail(24, playback ? 1 : 2);
  }
  const bool result = SetConnectionAudioRouteCommon(callToken, reserved, transactionNumber, deviceNumber, port,
                                                    playback, level, entry, inputs, outputs, inputs > 0 && outputs > 0);
  // IsInitialized() is asked again because CloseStream() also terminates the library when it
  // closes the last stream, and a second Terminate() is then not needed.
  if (level > 0 && !result && initialisedHere && IsInitialized())
    Terminate();
  return result;
}

// Opens and starts one stream on the given device, with all its channels for the direction. Each
// failure after Pa_OpenStream closes the handle and resets the config, so that the next attempt
// does not meet leftovers.
bool PortAudioManager::OpenStream(int32_t transactionNumber, int32_t direction, int32_t deviceNumber,
                                  double samplingRate, int32_t framesPerBuffer)
{
  if (!IsInitialized())
    return false;
  FCLOG(16,
        "OpenStream() dir=" << direction << ", devId=" << deviceNumber << ", sampRate=" << samplingRate
                            << ", nFrames=" << framesPerBuffer);
  PaStreamCallback* callback = nullptr;
  switch (direction) {
    case StreamDirection_Capture:
      callback = &CaptureStreamCallBack;
      break;
    case StreamDirection_Playback:
      callback = &PlaybackStreamCallBack;
      break;
    case StreamDirection_Duplex:
      callback = &DuplexStreamCallBack;
      break;
    default:
      ReportError(kOpOpenStream, 28, 0);
      FCLOG(8, "OpenStream() ERROR: stream direction unspecified !!");
      return false;
  }
  FCLOG(16, "OpenStream() open " << DirectionName(direction) << " stream");
  AudioStreamConfig& config = Config(direction);
  // A config carries one stream at a time. The test comes before the reset, which would otherwise
  // wipe the settings that a running callback is using.
  if (config.state.load() != StreamStatus_Stopped) {
    ReportError(kOpOpenStream, 64, 0);
    FCLOG(8, "OpenStream() FAILURE: not in StreamStatus_Stopped");
    return false;
  }
  config.ResetStreamConfig();
  if (!IsUsableFramesPerBuffer(framesPerBuffer)) {
    // A capture block must fit a frame and a playback block the scratch
    // buffer: longer buffers are refused rather than overrun.
    ReportError(kOpOpenStream, 46, 0);
    FCLOG(4, "OpenStream() FAILURE: " << framesPerBuffer << " frames per buffer, at most " << kAudioMaxFramesPerBuffer);
    return false;
  }
  const std::unique_ptr<PortAudioInternalDevice> device(
      PortAudioInfoManager::Instance().GetDevice(transactionNumber, deviceNumber));
  if (!device) {
    ReportError(kOpOpenStream, 22, 0);
    return false;
  }
  FCMutexLock library(PortAudioLibraryLock());
  // The device number is a position in the manager's own list; PortAudio wants the index stored in
  // the entry. For a device that has gone this is -1, PortAudio returns null and the opening is
  // refused.
  const PaDeviceInfo* info = Pa_GetDeviceInfo(device->GetDeviceIndex());
  if (info == nullptr) {
    ReportError(kOpOpenStream, 42, 0);
    return false;
  }
  // These fields have to be complete before Pa_StartStream, since the callback compares the
  // direction and computes sample positions from the channel counts.
  config.deviceNumber = deviceNumber;
  config.framesPerBuffer = framesPerBuffer;
  config.samplingRate = samplingRate;
  config.direction = direction;
  config.nonInterleaved = false;
  config.inputChannels = device->GetMaxInputChannels();
  config.outputChannels = device->GetMaxOutputChannels();
  const TrunkhostConfig& settings = TrunkhostConfig::Instance();
  // The exchange is reached only when the setting is 0 and gives false just the first time, so the
  // message appears once per process.
  if (settings.GetAlsaChannelInterleaved() == 0 && !g_nonInterleavedLogged.exchange(true))
    FCLOG(4, "OpenStream() alsaChannelInterleaved=0 is not supported, streams are opened interleaved");
  PaStreamParameters in{};
  PaStreamParameters out{};
  const auto fill = [&](PaStreamParameters& p, int32_t channels, int32_t bufferMs, double defaultLatency,
                        const char* what) {
    p.device = device->GetDeviceIndex();
    p.channelCount = channels;
    p.sampleFormat = paInt16;
    // PortAudio expects seconds and the setting is in milliseconds: 40 becomes 0.04. A setting of
    // 0 or less selects the device's own low latency.
    p.suggestedLatency = bufferMs > 0 ? bufferMs / 1000.0 : defaultLatency;
    p.hostApiSpecificStreamInfo = nullptr;
    FCLOG(4,
          "OpenStream() opening PA " << what << " stream:"
                                     << "\n\t         devName=" << device->GetDeviceName()
                                     << "\n\t           devId=" << p.device << "\n\t       nChannels=" << channels
                                     << "\n\tsuggestedLatency=" << p.suggestedLatency << "\n\t    samplingRate="
                                     << samplingRate << "\n\tnFramesPerBuffer=" << framesPerBuffer);
  };
  if (direction != StreamDirection_Playback)
    fill(in, config.inputChannels, settings.GetDriverCaptureBufferSize(), info->defaultLowInputLatency, "input");
  if (direction != StreamDirection_Capture)
    fill(out, config.outputChannels, settings.GetDriverPlaybackBufferSize(), info->defaultLowOutputLatency, "output");
  PaStream* stream = nullptr;
  // A null pointer for a direction makes the stream one-way. The address of config is passed on to
  // the callbacks, so the config has to outlive the stream.
  PaError error = Pa_OpenStream(&stream, direction != StreamDirection_Playback ? &in : nullptr,
                                direction != StreamDirection_Capture ? &out : nullptr, samplingRate,
                                unsigned(framesPerBuffer), paNoFlag, callback, &config);
  if (error != paNoError) {
    config.ResetStreamConfig();
    ReportError(kOpOpenStream, 46, uint32_t(error));
    FCLOG(8, "OpenStream() OPEN stream FAILED, err: " << Pa_GetErrorText(error) << "[" << error << "]");
    return false;
  }
  config.stream = stream;
  FCLOG(16, "OpenStream() open stream successfull");
  // PortAudio accepts this callback only while the stream is not running, so it is set before the
  // start.
  error = Pa_SetStreamFinishedCallback(stream, &StreamFinishedCallBack);
  if (error != paNoError) {
    FCLOG(8, "OpenStream() FAILED setting StreamFinishedCallback: " << Pa_GetErrorText(error) << "[" << error << "]");
    Pa_CloseStream(stream);
    config.ResetStreamConfig();
    ReportError(kOpOpenStream, 44, uint32_t(error));
    return false;
  }
  // Set before the start because the first callbacks can run before Pa_StartStream returns.
  config.state.store(StreamStatus_Starting);
  error = Pa_StartStream(stream);
  if (error != paNoError) {
    FCLOG(8, "OpenStream() START stream FAILED, err: " << Pa_GetErrorText(error) << "[" << error << "]");
    Pa_CloseStream(stream);
    config.ResetStreamConfig();
    ReportError(kOpOpenStream, 47, uint32_t(error));
    return false;
  }
  config.state.store(StreamStatus_Running);
  FCLOG(16, "OpenStream() start stream successfull");
  return true;
}

// Closes the stream, resets its config and terminates PortAudio if no other stream needs it. A
// failed step is reported and turns the result to false, but the steps after it still run.
bool PortAudioManager::CloseStream(int32_t direction)
{
  FCLOG(8, "CloseStream() dir=" << direction);
  if (direction < StreamDirection_Capture || direction > StreamDirection_Duplex) {
    ReportError(kOpCloseStream, 28, 0);
    FCLOG(16, "CloseStream() ERROR: stream direction unspecified !!");
    return false;
  }
  FCLOG(16, "CloseStream() close " << DirectionName(direction) << " stream");
  AudioStreamConfig& config = Config(direction);
  // Announced before the stream is closed, so a callback still at work sees it in Finish() and
  // returns paAbort.
  config.state.store(StreamStatus_Closing);
  if (config.stream == nullptr) {
    config.ResetStreamConfig();
    ReportError(kOpCloseStream, 37, 0);
    FCLOG(8, "CloseStream() stream == NULL - already closed or never been open!!");
    return false;
  }
  bool result = true;
  PaError error;
  {
    // Held only for the close itself: Terminate(), further down, takes the same lock.
    FCMutexLock library(PortAudioLibraryLock());
    error = Pa_CloseStream(static_cast<PaStream*>(config.stream));
  }
  if (error != paNoError) {
    ReportError(kOpCloseStream, 49, uint32_t(error));
    FCLOG(8, "CloseStream() Pa_CloseStream FAILED, result: " << Pa_GetErrorText(error) << "[" << error << "]");
    result = false;
  } else {
    FCLOG(16, "CloseStream() Pa_CloseStream successful");
  }
  config.ResetStreamConfig();
  // Capture and playback can be open side by side, so either one is last only when the other is
  // stopped. Closing capture while playback runs keeps the library; closing playback later
  // terminates it. Duplex counts as last without a look at the others.
  const bool last = direction == StreamDirection_Duplex ||
      (direction == StreamDirection_Capture && PlaybackConfig().state.load() == StreamStatus_Stopped) ||
      (direction == StreamDirection_Playback && CaptureConfig().state.load() == StreamStatus_Stopped);
  if (last && !Terminate()) {
    ReportError(kOpCloseStream, 3, 0);
    FCLOG(8,
          "CloseStream() PortAudio termination FAILED !! lastErr: " << Pa_GetErrorText(m_lastError) << "["
                                                                    << m_lastError << "]");
    result = false;
  }
  FCLOG(16, "CloseStream() leaving");
  return result;
}

// Handles streams that ended in their callback instead of through CloseStream(). The result is
// null if there was nothing to do; otherwise the caller owns it and finds in it the connections
// that lost their stream.
AudioStreamCleanUpInfo* PortAudioManager::CheckAndHandleStreamCleanUp()
{
  FCMutexLock route(m_routeLock);
  if (!IsInitialized()) {
    FCLOG(32, "CheckAndHandleStreamCleanUp() PortAudio NOT initialized, returning");
    return nullptr;
  }
  FCLOG(32, "CheckAndHandleStreamCleanUp()");
  AudioStreamCleanUpInfo* info = nullptr;
  bool terminate = false;
  const struct {
    AudioStreamConfig* config;
    AudioStreamConfig* other;
  } streams[] = {
      {&PlaybackConfig(), &CaptureConfig()}, {&CaptureConfig(), &PlaybackConfig()}, {&DuplexConfig(), nullptr}};
  for (const auto& s : streams) {
    // Both conditions are needed: the flag says that the stream has finished, and a config already
    // back in the stopped state has nothing left to collect.
    if (!s.config->cleanUpPending.load() || s.config->state.load() == StreamStatus_Stopped)
      continue;
    if (info == nullptr)
      info = new AudioStreamCleanUpInfo();
    // The connections have to be gathered before the reset of the config they are read from.
    info->AddStreamConnections(*s.config);
    s.config->ResetStreamConfig();
    // Once true it stays true for the remaining rounds. The other stream's state is read at this
    // moment: with playback and capture both pending, playback goes first while capture still
    // counts as in use, and capture then looks at playback after its reset.
    terminate = terminate || s.other == nullptr || s.other->state.load() == StreamStatus_Stopped;
  }
  if (terminate) {
    if (Terminate())
      FCLOG(16, "CheckAndHandleStreamCleanUp() PortAudio terminated successfully");
    else
      FCLOG(8,
            "CheckAndHandleStreamCleanUp() PortAudio termination FAILED, err: " << Pa_GetErrorText(m_lastError) << "["
                                                                                << m_lastError << "]");
  }
  FCLOG(32, "CheckAndHandleStreamCleanUp() leaving");
  return info;
}

int PortAudioManager::CaptureStreamCallBack(const void* input, void*, unsigned long frames,
                                            const PaStreamCallbackTimeInfo*, unsigned long statusFlags, void* userData)
{
  LogWithoutWaiting();
  LogStatus(statusFlags, true, false);
  auto* config = static_cast<AudioStreamConfig*>(userData);
  // Without input or with a config for another direction there is nothing this stream could
  // deliver, so it is ended.
  if (config == nullptr || input == nullptr || config->direction != StreamDirection_Capture ||
      config->inputChannels < 1)
    return paAbort;
  // Done once per cycle, before Capture() reads the routes, so changes take effect between two
  // blocks.
  config->TakeRouteChangesOver();
  Capture(*config, static_cast<const int16_t*>(input), frames);
  return Finish(*config, "CaptureStreamCallBack() finishes");
}

int PortAudioManager::PlaybackStreamCallBack(const void*, void* output, unsigned long frames,
                                             const PaStreamCallbackTimeInfo*, unsigned long statusFlags, void* userData)
{
  LogWithoutWaiting();
  LogStatus(statusFlags, false, true);
  auto* config = static_cast<AudioStreamConfig*>(userData);
  if (config == nullptr || output == nullptr)
    return paAbort;
  if (config->direction != StreamDirection_Playback || config->outputChannels < 1)
    return paContinue;
  config->TakeRouteChangesOver();
  // Zero is silence for 16-bit samples. Channels without a route and failed reads leave their part
  // of the buffer alone, and this keeps old data from being played there. 2 channels with 160
  // frames make 640 bytes.
  std::memset(output, 0, size_t(config->outputChannels) * frames * 2);
  Play(*config, static_cast<int16_t*>(output), frames);
  return Finish(*config, "PlaybackStreamCallBack() finishes");
}

int PortAudioManager::DuplexStreamCallBack(const void* input, void* output, unsigned long frames,
                                           const PaStreamCallbackTimeInfo*, unsigned long statusFlags, void* userData)
{
  LogWithoutWaiting();
  LogStatus(statusFlags, true, true);
  auto* config = static_cast<AudioStreamConfig*>(userData);
  if (config == nullptr || input == nullptr || output == nullptr)
    return paAbort;
  if (config->direction != StreamDirection_Duplex || config->inputChannels < 1 || config->outputChannels < 1)
    return paContinue;
  config->TakeRouteChangesOver();
  // One lock spans both directions of the cycle. The early returns stand before it, and any return
  // added further down has to unlock first. Finish(), which may log, runs after the unlock.
  ivp_frame_manager_lock();
  Capture(*config, static_cast<const int16_t*>(input), frames);
  std::memset(output, 0, size_t(config->outputChannels) * frames * 2);
  Play(*config, static_cast<int16_t*>(output), frames);
  ivp_frame_manager_unlock();
  return Finish(*config, "DuplexStreamCallBack() finishes");
}

void PortAudioManager::StreamFinishedCallBack(void* userData)
{
  auto* config = static_cast<AudioStreamConfig*>(userData);
  if (config == nullptr)
    return;
  // Only marks the stream: terminating PortAudio from its own callback is not possible, so the
  // work is left to CheckAndHandleStreamCleanUp(). The flag is set before the signal, so a thread
  // woken by the signal already sees it.
  config->cleanUpPending.store(true);
  FCLOG(8, "StreamFinishedCallBack() flag for stream clean-up set");
  // No further cycle will come to take route changes over, so a thread waiting on this sync point
  // is released here.
  config->routeUpdateSyncPoint.Signal();
  FCLOG(8, "StreamFinishedCallBack() RouteUpdateSyncPoint signalled");
}
