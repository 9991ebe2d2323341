/*
 * Wraps a sound device with level metering, silence detection and a ready/abort protocol. Read and
 * Write either go straight to the device or, for kind 0 with a synchroniser, work in step: Write
 * hands playback data to the synchroniser, and Read takes it back as the reference for echo
 * cancelling the captured sound. The flags ready, aborting and destroying make transfers return
 * early, while inRead and inWrite tell Close and the destructor when they have left. After Open,
 * data moves only while ready is set. Such early returns report success with a count of 0, so
 * callers must check the count as well.
 */
#include <mediaengine/mediaSynchronizer.h>
#include <mediaengine/panelCore.h>
#include <mediaengine/soundChannel.h>

#include <basekit/fcLogger.h>
#include <ptlib/thread.h>
#include <ptlib/tsamutex.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace {

// The detector's states and thresholds.
constexpr int kDetectOff = -1;
constexpr int kDetectJustOn = 0;
constexpr int kDetectSettling = 1;
constexpr int kDetectWatching = 2;
constexpr int kDetectReported = 3;
// These two count frames. A sample is loud above 25 in absolute value, and a frame is loud with at
// least ten such samples.
constexpr int kSettleFrames = 20;
constexpr int kQuietFrames = 60;
constexpr int kLoudSample = 25;
constexpr int kLoudFrame = 9;

void Sleep(int milliseconds)
{
  PThread::Sleep(PTimeInterval(milliseconds));
}

}  // namespace

PPelmarinSoundChannel::PPelmarinSoundChannel(int kind)
    : PPelmarinSoundChannel(kind, kind == 0 || kind == 1 ? GetMediaSynchronizer(kind) : nullptr)
{}

// In the initialisers synchroniser means the parameter. When one is passed its timer is used, so
// the channels that share it measure on the same clock; otherwise the channel makes its own.
PPelmarinSoundChannel::PPelmarinSoundChannel(int kind, CMediaSynchronizer* synchroniser)
    : kind(kind),
      synchroniser(kind == 0 || kind == 1 ? synchroniser : nullptr),
      ownTimer(synchroniser == nullptr ? std::make_unique<CMediaTimer>() : nullptr),
      timer(synchroniser != nullptr ? synchroniser->GetTimer() : ownTimer.get())
{
  FCLOG(8, "[PCSS][Sound]_" << static_cast<const void*>(this) << "::Creating");
  FCLOG(8, "[PCSS][Sound]_" << static_cast<const void*>(this) << ": Created");
}

PPelmarinSoundChannel::~PPelmarinSoundChannel()
{
  FCLOG(
      8,
      "[PCSS][Sound]_" << (isRecorder ? "Recorder(" : "Player(") << static_cast<const void*>(this) << ")::Destroying");
  StopPlaying();
  // The flags go up first and the pause lets a running transfer notice them, before the channel is
  // taken out of the synchroniser.
  if (!aborting) {
    aborting = true;
    ready = false;
    Sleep(50);
  }
  destroying = true;
  WaitForCallsToLeave();
  if (synchroniser != nullptr) {
    if (isRecorder)
      synchroniser->SetCaptureChannel(nullptr);
    else
      synchroniser->SetRenderChannel(nullptr);
  }
  FCLOG(8, Tag() << "::Destroyed");
}

const char* PPelmarinSoundChannel::Tag() const
{
  return isRecorder ? "[PCSS][Sound]_Recorder" : "[PCSS][Sound]_Player";
}

// Polls for at most 10 x 20 = 200 ms, then returns whether or not the calls have left.
void PPelmarinSoundChannel::WaitForCallsToLeave()
{
  for (int i = 0; i < 10 && (inRead || inWrite); ++i)
    Sleep(20);
}

PString PPelmarinSoundChannel::GetDeviceName() const
{
  TsaLockGuard guard(nameMutex);
  return deviceName;
}

// isRecorder is set first because Tag and the choice of synchroniser slot depend on it. The name
// is stored even when opening fails, but the channel joins the synchroniser only on success. ready
// is not touched here.
bool PPelmarinSoundChannel::Open(const PString& device, Directions dir, unsigned numChannels, unsigned sampleRate,
                                 unsigned bitsPerSample)
{
  isRecorder = dir == Recorder;
  FCLOG(4, Tag() << "::Open (" << device << ")");
  const bool ok = PSoundChannel::Open(device, dir, numChannels, sampleRate, bitsPerSample);
  {
    TsaLockGuard guard(nameMutex);
    deviceName = device;
  }
  if (ok && synchroniser != nullptr) {
    if (isRecorder)
      synchroniser->SetCaptureChannel(this);
    else
      synchroniser->SetRenderChannel(this);
  }
  opened = ok;
  return ok;
}

bool PPelmarinSoundChannel::SetBuffers(PINDEX size, PINDEX count)
{
  FCLOG(8, Tag() << "::Setting Buffers size(" << size << ") count(" << count << ")");
  // Stops transfers before the buffers change. It leaves ready false, and only a channel without a
  // synchroniser is made ready again below; with one, SetReady(true) must follow.
  Abort();
  const bool result = GetBaseChannel() != nullptr && PSoundChannel::SetBuffers(size, count);
  Sleep(20);
  if (synchroniser == nullptr) {
    SetReady(true);
  } else if (isRecorder) {
    synchroniser->Close();
    synchroniser->Initialize();
  }
  return result;
}

// Returns the new value, not success: SetReady(false) returns false.
bool PPelmarinSoundChannel::SetReady(bool value)
{
  ready = value;
  return value;
}

bool PPelmarinSoundChannel::IsReady() const
{
  return ready;
}

bool PPelmarinSoundChannel::IsOpened() const
{
  return opened;
}

// Calls the base class's Abort, since this class's own Abort calls this method.
bool PPelmarinSoundChannel::ResetAudio()
{
  FCLOG(8, Tag() << "::Resetting Audio.");
  return GetBaseChannel() != nullptr && PSoundChannel::Abort();
}

// aborting makes waiting transfers give up, and the pause lets them leave before the device is
// aborted. ready stays false afterwards, so sound resumes only after SetReady(true). If the
// channel was not ready, the device is left alone.
bool PPelmarinSoundChannel::Abort()
{
  FCLOG(8, Tag() << "::Aborting.");
  aborting = true;
  bool result = true;
  if (ready) {
    SetReady(false);
    Sleep(50);
    result = ResetAudio();
  }
  readCount = 0;
  writeCount = 0;
  aborting = false;
  return result;
}

// New transfers are turned away and running ones given time to leave before the device is closed.
// Closing a channel that is not open returns true.
bool PPelmarinSoundChannel::Close()
{
  FCLOG(4, Tag() << "::Close");
  if (!opened)
    return true;
  if (isRecorder && synchroniser != nullptr)
    synchroniser->Close();
  SetReady(false);
  WaitForCallsToLeave();
  opened = false;
  return PSoundChannel::Close();
}

bool PPelmarinSoundChannel::SetMaster(bool on)
{
  master = on;
  return true;
}

bool PPelmarinSoundChannel::IsMaster() const
{
  return master;
}

// Reads from the device and times it. Levels are measured here, before Read replaces or filters
// the samples, so they show the raw microphone sound. A failed read is metered as length 0, which
// the monitor skips.
bool PPelmarinSoundChannel::ReadThrough(void* buffer, PINDEX length, int64_t& duration)
{
  const int64_t t0 = timer->GetMicroseconds();
  const bool result = GetBaseChannel() != nullptr && PSoundChannel::Read(buffer, length);
  if (GetBaseChannel() == nullptr)
    m_lastReadCount = 0;
  ReadMonitor(buffer, result ? PChannel::GetLastReadCount() : 0);  // the device's count, whatever a subclass reports
  ++readCount;
  duration = timer->GetMicroseconds() - t0;
  if (synchroniser != nullptr)
    synchroniser->SetLastReadTime(duration);
  return result;
}

// An empty write succeeds without reaching the device, the meter or the write counter.
bool PPelmarinSoundChannel::WriteThrough(const void* data, PINDEX length, int64_t& duration)
{
  duration = 0;
  if (length == 0)
    return true;
  const int64_t t0 = timer->GetMicroseconds();
  const bool result = GetBaseChannel() != nullptr && PSoundChannel::Write(data, length);
  WriteMonitor(data, length);
  ++writeCount;
  duration = timer->GetMicroseconds() - t0;
  if (synchroniser != nullptr)
    synchroniser->SetLastWriteTime(duration);
  return result;
}

bool PPelmarinSoundChannel::Read(void* buffer, PINDEX length)
{
  inRead = true;
  // Not being ready is no failure: the result is true with count 0, because the channel handler
  // takes false as a broken device. The sleep keeps a polling caller from spinning. inRead has to
  // be cleared on each way out, or Close would wait its full 200 ms.
  if (destroying || aborting || !ready || buffer == nullptr || length < 0) {
    Sleep(10);
    m_lastReadCount = 0;
    inRead = false;
    return true;
  }
  const int64_t t0 = timer->GetMicroseconds();
  // Zero means no transfer has finished yet, so there is no gap to measure. Times are in
  // microseconds: 30000 is 30 ms.
  const int64_t last = lastActivity;
  if (last != 0 && t0 - last > 30000)
    FCLOG(16, "[PCSS][Sound] Read Rate to Slow: " << (t0 - last));

  bool result = false;
  if (kind != 0 || synchroniser == nullptr) {
    int64_t readTime = 0;
    result = ReadThrough(buffer, length, readTime);
  } else {
    const BYTE* reference = nullptr;
    int64_t writeTime = 0;
    bool reset = false;
    // Capture waits for playback here: a result of 0 or less means no frame can be used yet.
    int r = synchroniser->Consume(reference, writeTime, reset);
    for (int tries = 0; r <= 0;) {
      if (aborting || destroying || !ready) {
        FCLOG(8, "[PCSS][Sound]_" << (isRecorder ? "Recorder" : "player") << "::Read Aborting");
        Sleep(5);
        m_lastReadCount = 0;
        inRead = false;
        return true;
      }
      if (r == CMediaSynchronizer::Resynchronise) {
        FCLOG(8, "[PCSS][Sound] ::Read Resetting Read Buffer");
        // Captured frames held back so far no longer match the playback, so they are thrown away.
        while (synchroniser->PopR() != nullptr) {
        }
      }
      if (++tries % 10 == 0)
        FCLOG(16, "[PCSS][Sound] Read Wait for Write to Produce Data :" << tries);
      // Gives up after 100 sleeps of 5 ms, about half a second, with count 0 and no error.
      if (tries > 100) {
        m_lastReadCount = 0;
        inRead = false;
        return true;
      }
      Sleep(5);
      r = synchroniser->Consume(reference, writeTime, reset);
    }
    const int64_t consume = timer->GetMicroseconds() - t0;
    if (consume > 50000)
      FCLOG(16, "[PCSS][Sound] ******* ::Read Consume Too Long " << consume << " " << writeTime);
    int64_t readTime = 0;
    result = ReadThrough(buffer, length, readTime);
    if (readTime >= 50001)
      FCLOG(16, "[PCSS][Sound] ******* ::Read Through Too Long " << readTime << " " << consume << " " << writeTime);
    else if (readTime <= 4999)
      FCLOG(16, "[PCSS][Sound] ******* ::Read Too Short : " << readTime << " " << consume << " " << writeTime);
    const PINDEX got = GetLastReadCount();
    // Stored before the warm-up silence is written over the buffer, so the synchroniser keeps the
    // real samples while the caller gets zeros.
    synchroniser->PushR(buffer, got);
    if (r == CMediaSynchronizer::WarmUp)
      std::fill_n(static_cast<BYTE*>(buffer), got, BYTE(0));
    if (result) {
      const int64_t elapsed = timer->GetMicroseconds() - t0;
      if (elapsed > 50000)
        FCLOG(8,
              "[PCSS][Sound] ******* ::Read Before PostProcess Too Long" << elapsed << " " << readTime << " " << consume
                                                                         << " " << writeTime);
      if (reference != nullptr) {
        if (r == CMediaSynchronizer::Reference) {
          // The caller gets the oldest stored capture frame in place of the one just read, so that
          // it lines up with the reference before echo cancelling. The copy is limited to the
          // shorter of the two lengths to stay inside both buffers.
          const BYTE* oldest = synchroniser->PopR();
          if (oldest != nullptr)
            std::copy_n(oldest, std::min<PINDEX>(got, synchroniser->GetFrameLength()), static_cast<BYTE*>(buffer));
          else
            FCLOG(8, "[PCSS][Sound] Read (popRead Returned NULL)");
        }
        synchroniser->EchoCancel(buffer, got, reference, reset);
      }
      result = true;
    }
  }
  const int64_t now = timer->GetMicroseconds();
  if (now - t0 > 40000)
    FCLOG(16, "[PCSS][Sound] ******* ::Read Total Too Long " << (now - t0));
  lastActivity = now;
  inRead = false;
  return result;
}

bool PPelmarinSoundChannel::Write(const void* data, PINDEX length)
{
  // Zeroed first, so that the early returns below report nothing taken.
  m_lastWriteCount = 0;
  inWrite = true;
  if (destroying || aborting || !ready || (synchroniser != nullptr && synchroniser->GetState() == -1) ||
      (data == nullptr && length > 0)) {
    Sleep(10);
    inWrite = false;
    return true;
  }
  const int64_t before = timer->GetMicroseconds();
  const int64_t last = lastActivity;
  if (last != 0 && before - last > 30000)
    FCLOG(16, "[PCSS][Sound] Write Rate to Slow: " << (before - last));
  const int64_t t0 = timer->GetMicroseconds();
  bool result = true;
  // Direct writes reach the device in this call. On the other path the data is only handed to the
  // synchroniser.
  if (kind != 0 || synchroniser == nullptr) {
    int64_t duration = 0;
    result = WriteThrough(data, length, duration);
    m_lastWriteCount = length;
  } else {
    if (length > 0) {
      int64_t lockWait = 0;
      // A negative result means there is no room until Read consumes a frame. After 59 sleeps of
      // 10 ms the sixtieth try gives up, dropping the data with count 0 and no error.
      int r = synchroniser->AddBuffer(data, length, lockWait);
      for (int tries = 0; r < 0;) {
        if (aborting || destroying || !ready) {
          FCLOG(8, Tag() << "::Write Aborting");
          inWrite = false;
          return true;
        }
        if (++tries % 10 == 0)
          FCLOG(16, "[PCSS][Sound] Write Wait for Read to Consume Data :" << tries);
        if (tries >= 60) {
          inWrite = false;
          lastActivity = timer->GetMicroseconds();
          return true;
        }
        Sleep(10);
        r = synchroniser->AddBuffer(data, length, lockWait);
      }
    }
    Sleep(5);
    m_lastWriteCount = std::max<PINDEX>(0, length);
    result = true;
  }
  const int64_t now = timer->GetMicroseconds();
  if (now - t0 > 40000)
    FCLOG(32, "[PCSS][Sound] ****** Write Process Too Long " << (now - t0));
  lastActivity = now;
  inWrite = false;
  return result;
}

// Measures one frame of 16-bit samples and returns how many are loud. The levels are atomic so
// that the statistics can be read from other threads, but the update takes several steps and needs
// one caller at a time for each Levels.
int PPelmarinSoundChannel::Monitor(Levels& levels, const void* data, PINDEX length)
{
  const int samples = length / 2;
  if (samples <= 0 || data == nullptr)
    return 0;
  const int16_t* s = static_cast<const int16_t*>(data);
  uint32_t peak = 0, low = UINT32_MAX;
  uint64_t sum = 0;
  int loud = 0;
  for (int i = 0; i < samples; ++i) {
    // Widened to 32 bits first, so that -32768 becomes 32768 and does not overflow.
    const uint32_t m = static_cast<uint32_t>(std::abs(static_cast<int32_t>(s[i])));
    peak = std::max(peak, m);
    low = std::min(low, m);
    sum += m;
    if (m > kLoudSample)
      ++loud;
  }
  const int32_t mean = static_cast<int32_t>(sum / static_cast<uint64_t>(samples));
  int32_t window = levels.window + 1;
  // After 20 frames the window starts again, with the old average counted as one frame. An old
  // average of 100 and a new mean of 200 give (100 + 200) / 2 = 150. Peak and minimum start
  // afresh.
  if (window > 20) {
    window = 2;
    levels.accumulated = levels.average.load();
    levels.peak = 0;
    levels.minimum = INT32_MAX;
  }
  levels.window = window;
  levels.peak = std::max<int32_t>(levels.peak, static_cast<int32_t>(peak));
  levels.minimum = std::min<int32_t>(levels.minimum, static_cast<int32_t>(low));
  levels.accumulated = levels.accumulated + mean;
  levels.average = levels.accumulated / window;
  return loud;
}

bool PPelmarinSoundChannel::ReadMonitor(const void* buffer, PINDEX length)
{
  if (length <= 0)
    return true;
  // Only captured sound feeds the detector, and empty reads do not count as quiet frames.
  DetectAudio(Monitor(input, buffer, length));
  return true;
}

bool PPelmarinSoundChannel::WriteMonitor(const void* data, PINDEX length)
{
  if (length > 0)
    Monitor(output, data, length);
  return true;
}

// Runs once per captured frame. After being switched on it uses one frame to start, 20 to settle
// and 60 quiet ones to report silence, so the report comes at frame 81, or 1.62 s with 20 ms
// frames. A loud frame while watching ends the detection; after a report it also sends the
// recovery notice.
void PPelmarinSoundChannel::DetectAudio(int loud)
{
  int state = detectState;
  switch (state) {
    case kDetectJustOn:
      detectCount = 0;
      // Exchanged only if the state is still the one read above, so a SetAudioDetection from
      // another thread is not overwritten.
      detectState.compare_exchange_strong(state, kDetectSettling);
      break;
    case kDetectSettling:
      if (++detectCount >= kSettleFrames && detectState.compare_exchange_strong(state, kDetectWatching))
        detectCount = 0;
      break;
    case kDetectWatching:
      if (loud > kLoudFrame) {
        detectState.compare_exchange_strong(state, kDetectOff);
      } else if (++detectCount >= kQuietFrames && detectState.compare_exchange_strong(state, kDetectReported)) {
        IPanelCore::Current()->AudioDetectionNotify(0);
        FCLOG(4, Tag() << "ReadMonitor(): No Audio Detected");
      }
      break;
    case kDetectReported:
      if (loud > kLoudFrame && detectState.compare_exchange_strong(state, kDetectOff)) {
        IPanelCore::Current()->AudioDetectionNotify(1);
        FCLOG(4, Tag() << "ReadMonitor(): Audio Recovered");
      }
      break;
    default:
      break;
  }
}

// Sends 1, the value also used for recovery, whether switching on or off. It returns on itself, so
// switching off gives false.
bool PPelmarinSoundChannel::SetAudioDetection(bool on)
{
  detectState = on ? kDetectJustOn : kDetectOff;
  IPanelCore::Current()->AudioDetectionNotify(1);
  return on;
}

namespace {
void Scaled(const std::atomic<int32_t>& average, const std::atomic<int32_t>& peak, const std::atomic<int32_t>& minimum,
            int& a, int& p, int& m)
{
  // Percent of full scale, rounded down: 16384 gives 50 and 300 gives 0. The product needs 64
  // bits, as minimum is INT32_MAX for a moment when the window restarts.
  a = static_cast<int>(int64_t(average.load()) * 100 / 32767);
  p = static_cast<int>(int64_t(peak.load()) * 100 / 32767);
  m = static_cast<int>(int64_t(minimum.load()) * 100 / 32767);
}
}  // namespace

void PPelmarinSoundChannel::GetInputVolumeStatistics(int& average, int& peak, int& minimum) const
{
  Scaled(input.average, input.peak, input.minimum, average, peak, minimum);
}

void PPelmarinSoundChannel::GetOutputVolumeStatistics(int& average, int& peak, int& minimum) const
{
  Scaled(output.average, output.peak, output.minimum, average, peak, minimum);
}

bool PPelmarinSoundChannel::GetVolumeStatistics(int& average, int& peak, int& minimum)
{
  if (isRecorder)
    GetInputVolumeStatistics(average, peak, minimum);
  else
    GetOutputVolumeStatistics(average, peak, minimum);
  return true;
}
