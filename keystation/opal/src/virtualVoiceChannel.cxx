/*
 * Gives callers a sound channel that is one registered user of a real channel handler. Open
 * fetches the handler for its direction and registers to get the userIndex that transfers pass on;
 * SetFormat then builds a Speex resampler when the caller's rate differs from the device rate.
 * Read and Write hand two lambdas to Transfer, which picks the direct or the resampled path and
 * then sleeps in Pace by the status the handler returned. The flags opened and ready gate
 * transfers, and resamplerMutex keeps the resampler alive while it is in use.
 */
#include <mediaengine/aecoraSoundChannel.h>
#include <mediaengine/realChannelHandler.h>
#include <mediaengine/virtualVoiceChannel.h>

#include <basekit/fcLogger.h>
#include <ptlib/thread.h>
#include <ptlib/tsamutex.h>

#include <speex/speex_resampler.h>

#include <algorithm>

namespace {

constexpr unsigned kDeviceRate = 16000;

void Sleep(int milliseconds)
{
  if (milliseconds > 0)
    PThread::Sleep(PTimeInterval(milliseconds));
}

}  // namespace

// The caller gets a new object that it owns. A virtual channel is made only with direct false and
// kind 0 or above; with direct true, kind 2 selects the Aecora channel.
IVirtualVoiceChannel* CreateVSoundChannel(const PString& partnerDevice, int kind, bool direct)
{
  FCLOG(8, "[PCSS][Sound] VVoiceChannel::CreateVSoundChannel");
  if (!direct)
    return kind >= 0 ? static_cast<IVirtualVoiceChannel*>(new CVirtualVoiceChannel(partnerDevice, kind))
                     : new PPelmarinSoundChannel(kind);
  if (kind == 2)
    return new PPelmarinSoundChannelAecora(partnerDevice, 2);
  return new PPelmarinSoundChannel(kind);
}

CVirtualVoiceChannel::CVirtualVoiceChannel(const PString& partnerDevice, int kind)
    : scratch(CRealChannelHandler::FrameSamples * 3), partnerDevice(partnerDevice), kind(kind)
{
  FCLOG(8, "[PCSS][Sound]CVirtualVoiceChannel");
}

CVirtualVoiceChannel::~CVirtualVoiceChannel()
{
  FCLOG(8, "[PCSS][Sound]~VVoiceChannel");
  // Must come before Close, which sets the userIndex passed on here to -1.
  if (handler != nullptr)
    SetMaster(false);
  Close();
}

const char* CVirtualVoiceChannel::Dir() const
{
  return isRecorder ? " :Recorder" : " :Player";
}

bool CVirtualVoiceChannel::IsOpen() const
{
  return opened;
}

PString CVirtualVoiceChannel::GetName() const
{
  return deviceName;
}

int CVirtualVoiceChannel::FrameMs(PINDEX length) const
{
  // Samples are two bytes, so 640 bytes of mono at 16000 Hz give 640 * 1000 / 32000 = 20 ms. The
  // inner and outer max keep the divisor above zero when no rate or channel count is set.
  const unsigned bytesPerSecond = std::max(1u, sampleRate.load() * 2 * std::max(1u, channels.load()));
  return length > 0 ? static_cast<int>(int64_t(length) * 1000 / bytesPerSecond) : 20;
}

bool CVirtualVoiceChannel::Open(const PString& device, Directions dir, unsigned numChannels, unsigned rate,
                                unsigned bits)
{
  isRecorder = dir == Recorder;
  FCLOG(4, "[PCSS][Sound] VVoiceChannel::Open(" << rate << ")" << Dir());
  activeDirection = dir;
  // Leaves the former handler with the old userIndex, so it must run before handler is replaced
  // below.
  Close();
  deviceName = device;
  CRealChannelHandler* h = dir == Player ? GetRealOutputChannel() : GetRealInputChannel();
  handler = h;
  h->CreateRealChannel(kind, device, partnerDevice);
  if (!h->HasRealChannel())
    return false;
  userIndex = h->RegisterUser(this);
  if (userIndex == -1)
    return false;
  // Set before SetFormat and SetBuffers, which refuse a channel that is not open.
  opened = true;
  if (!SetFormat(numChannels, rate, bits)) {
    Close();
    return false;
  }
  SetBuffers(640, 5);
  return true;
}

void CVirtualVoiceChannel::SetReady(bool value)
{
  if (ready == value)
    return;
  FCLOG(8, "[PCSS][Sound] VVoiceChannel::SetReady=" << value << Dir());
  if (CRealChannelHandler* h = handler)
    h->SetReady(userIndex, value);
  ready = value;
  // ready is already down, so a transfer that starts during these 40 ms ends early; one past its
  // check gets that time to finish.
  if (!value)
    Sleep(40);
}

void CVirtualVoiceChannel::DestroyResampler()
{
  // Transfer holds this mutex while it converts, so the state is not freed under a running
  // conversion.
  TsaLockGuard guard(resamplerMutex);
  if (resampler != nullptr)
    speex_resampler_destroy(resampler);
  resampler = nullptr;
}

bool CVirtualVoiceChannel::HasResampler()
{
  TsaLockGuard guard(resamplerMutex);
  return resampler != nullptr;
}

bool CVirtualVoiceChannel::SetFormat(unsigned numChannels, unsigned rate, unsigned bits)
{
  FCLOG(8,
        "[PCSS][Sound]VVoiceChannel::SetFormat" << Dir() << " (num:" << numChannels << " rate:" << rate
                                                << " bits:" << bits << ")");
  if (!opened)
    return false;
  if (numChannels != 1 || bits != 16 || rate < 4000 || rate > 96000)
    return false;  // the device side is 16-bit mono
  // Transfers are turned away while the format and the resampler change. A refused format has
  // returned above and leaves the old one in place.
  SetReady(false);
  channels = numChannels;
  sampleRate = rate;
  bitsPerSample = bits;
  DestroyResampler();
  if (rate != kDeviceRate) {
    int err = 0;
    // The conversion follows the channel's direction: at 8000 Hz a recorder converts 16000 to
    // 8000, a player 8000 to 16000.
    SpeexResamplerState* made = isRecorder ? speex_resampler_init(numChannels, kDeviceRate, rate, 5, &err)
                                           : speex_resampler_init(numChannels, rate, kDeviceRate, 5, &err);
    FCLOG(8,
          (isRecorder ? "[PCSS][Sound]VVoiceChannel::SetFormat Setting up Resampler (Recorder)"
                      : "[PCSS][Sound]VVoiceChannel::SetFormat Setting up Resampler (PLayer)"));
    if (made == nullptr || err != RESAMPLER_ERR_SUCCESS)
      FCLOG(4, "[PCSS][Sound] VVoiceChannel::SetFormat Problem Creating Resampler");
    TsaLockGuard guard(resamplerMutex);
    resampler = made;
  }
  SetReady(true);
  return true;
}

bool CVirtualVoiceChannel::SetBuffers(PINDEX size, PINDEX count)
{
  FCLOG(8, "[PCSS][Sound] VVoiceChannel::SetBuffer" << Dir() << "(" << size << "," << count << ")");
  CRealChannelHandler* h = handler;
  if (!opened || h == nullptr)
    return false;
  const bool result = h->SetUserBuffers(userIndex, size, count);
  bufferSize = size;
  bufferCount = count;
  return result;
}

bool CVirtualVoiceChannel::GetBuffers(PINDEX& size, PINDEX& count)
{
  size = bufferSize;
  count = bufferCount;
  return true;
}

unsigned CVirtualVoiceChannel::GetChannels() const
{
  return channels;
}

unsigned CVirtualVoiceChannel::GetSampleRate() const
{
  return sampleRate;
}

unsigned CVirtualVoiceChannel::GetSampleSize() const
{
  return bitsPerSample;
}

// Picks the sleep after a transfer. For a 20 ms frame a normal status gives 20 ms, slowing down 30
// and speeding up 40 / 3 = 13; a blocked status gives none.
void CVirtualVoiceChannel::Pace(int status, int frameMs)
{
  int pacing = pacingMs;
  if (status == CRealChannelHandler::StatusBlocked) {
    pacing = 0;
  } else if (skipAdjust > 0) {
    // After a speed-up the next call keeps the same pacing whatever its status, unless that is
    // blocked.
    --skipAdjust;
  } else {
    skipAdjust = 0;
    switch (status) {
      case CRealChannelHandler::StatusNormal:
        pacing = frameMs;
        break;
      case CRealChannelHandler::StatusSlowDown:
        pacing = frameMs * 3 / 2;
        break;
      case CRealChannelHandler::StatusSpeedUp:
        pacing = frameMs * 2 / 3;
        skipAdjust = 1;
        break;
      default:
        pacing = 0;
        break;
    }
  }
  pacingMs = pacing;
  Sleep(pacing);
}

// Returns true when the transfer must stop here, with the transfer's own return value in result:
// false after one frame's sleep when the channel or the arguments cannot serve, true after 20 ms
// for a length of zero. The sleeps keep a caller that retries in a loop from spinning.
bool CVirtualVoiceChannel::EndsEarly(CRealChannelHandler* h, const void* buffer, PINDEX length, int frameMs,
                                     std::atomic<PINDEX>& count, bool& result)
{
  if (!ready || !opened || h == nullptr || buffer == nullptr || length < 0) {
    count = 0;
    Sleep(frameMs);
    result = false;
    return true;
  }
  if (length == 0) {
    count = 0;
    Sleep(20);
    result = true;
    return true;
  }
  return false;
}

template <class Direct, class Resampled>
bool CVirtualVoiceChannel::Transfer(const void* buffer, PINDEX length, std::atomic<PINDEX>& count, Direct direct,
                                    Resampled resampled)
{
  const int frameMs = FrameMs(length);
  CRealChannelHandler* h = handler;
  bool early = false;
  if (EndsEarly(h, buffer, length, frameMs, count, early))
    return early;
  int status = CRealChannelHandler::StatusSpeedUp;
  bool result = false;
  TsaUniqueLock<TsaMutex> guard(resamplerMutex);
  if (resampler == nullptr) {
    // The direct path needs no resampler, so a change of resampler is not held up by the device
    // call.
    guard.unlock();
    result = direct(*h, status);
  } else {
    result = resampled(*h, resampler, status);
    // Unlocked before Pace, so the sleep does not block a change of resampler either.
    guard.unlock();
  }
  Pace(status, frameMs);
  return result;
}

bool CVirtualVoiceChannel::Read(void* buffer, PINDEX length)
{
  auto direct = [&](CRealChannelHandler& h, int& status) {
    PINDEX got = length;
    const bool result = h.ReadUser(userIndex, buffer, got, status);
    m_lastReadCount = got;
    return result;
  };
  auto resampled = [&](CRealChannelHandler& h, SpeexResamplerState* state, int& status) {
    PINDEX got = CRealChannelHandler::FrameBytes;
    const bool result = h.ReadUser(userIndex, scratch.data(), got, status);
    if (result && got > 0) {
      spx_uint32_t inLen = static_cast<spx_uint32_t>(got / 2);
      // Goes in as the room in samples and comes back as the samples produced: a 320-byte buffer
      // has room for 160.
      spx_uint32_t outLen = static_cast<spx_uint32_t>(length / 2);
      speex_resampler_process_int(state, 0, scratch.data(), &inLen, static_cast<int16_t*>(buffer), &outLen);
      m_lastReadCount = static_cast<PINDEX>(2 * outLen);
    } else {
      m_lastReadCount = 0;
    }
    return result;
  };
  return Transfer(buffer, length, m_lastReadCount, direct, resampled);
}

bool CVirtualVoiceChannel::Write(const void* buffer, PINDEX length)
{
  auto direct = [&](CRealChannelHandler& h, int& status) {
    PINDEX written = length;
    const bool result = h.WriteUser(userIndex, buffer, written, status);
    m_lastWriteCount = written;
    return result;
  };
  auto resampled = [&](CRealChannelHandler& h, SpeexResamplerState* state, int& status) {
    spx_uint32_t inLen = static_cast<spx_uint32_t>(length / 2);
    spx_uint32_t outLen = CRealChannelHandler::FrameSamples;
    speex_resampler_process_int(state, 0, static_cast<const int16_t*>(buffer), &inLen, scratch.data(), &outLen);
    PINDEX written = static_cast<PINDEX>(2 * outLen);
    // written comes back as what the device took. If 160 samples at 8000 Hz became 320, a device
    // that took 640 bytes is reported as 320 bytes, and one that took less as 0.
    const bool result = h.WriteUser(userIndex, scratch.data(), written, status);
    // Reported in the caller's bytes: all of them when the device took all it was given.
    m_lastWriteCount = written == static_cast<PINDEX>(2 * outLen) ? static_cast<PINDEX>(2 * inLen) : 0;
    return result;
  };
  return Transfer(buffer, length, m_lastWriteCount, direct, resampled);
}

// Leaves the channel open but not ready; SetFormat makes it ready again. On a channel that is
// already not ready it does nothing and still returns true.
bool CVirtualVoiceChannel::Abort()
{
  CRealChannelHandler* h = handler;
  if (!ready || !opened || h == nullptr)
    return true;
  FCLOG(8, "[PCSS][Sound] VVoiceChannel::Abort" << Dir());
  h->Abort(userIndex);
  SetReady(false);
  return true;
}

bool CVirtualVoiceChannel::Close()
{
  CRealChannelHandler* h = handler;
  if (!opened || h == nullptr)
    return true;
  FCLOG(8, "[PCSS][Sound] VVoiceChannel::Close" << Dir());
  // Abort needs opened to be still true, or it would return without reaching the handler.
  Abort();
  opened = false;
  ready = false;
  // Needs the registered userIndex, so the index is cleared only afterwards. handler itself keeps
  // its value after a close.
  h->UnregisterUser(userIndex, this);
  userIndex = -1;
  if (HasResampler()) {
    FCLOG(8, "[PCSS][Sound] VVoiceChannel::Destroying Resampler");
    DestroyResampler();
  }
  return true;
}

bool CVirtualVoiceChannel::SetVolume(unsigned volume)
{
  CRealChannelHandler* h = handler;
  return opened && h != nullptr && h->SetVolume(userIndex, volume);
}

bool CVirtualVoiceChannel::GetVolume(unsigned& volume)
{
  CRealChannelHandler* h = handler;
  return opened && h != nullptr && h->GetVolume(volume);
}

bool CVirtualVoiceChannel::GetVolumeStatistics(int& average, int& peak, int& minimum)
{
  CRealChannelHandler* h = handler;
  return opened && h != nullptr && h->GetVolumeStatistics(average, peak, minimum);
}

bool CVirtualVoiceChannel::SetAudioDetection(bool on)
{
  CRealChannelHandler* h = handler;
  return opened && h != nullptr && h->SetAudioDetection(on);
}

bool CVirtualVoiceChannel::SetMaster(bool on)
{
  FCLOG(8, "[PCSS][Sound] VVoiceChannel::SetMaster" << Dir());
  CRealChannelHandler* h = handler;
  return h != nullptr && h->SetMasterUser(userIndex, on);
}

bool CVirtualVoiceChannel::IsMaster() const
{
  CRealChannelHandler* h = handler;
  const int index = userIndex;
  return h != nullptr && index != -1 && index == h->GetMaster();
}

// This and the three methods after it only log and answer true at once, without asking the
// handler.
bool CVirtualVoiceChannel::IsRecordBufferFull()
{
  FCLOG(8, "[PCSS][Sound]VVoiceChannel::IsRecordBufferFull");
  return true;
}

bool CVirtualVoiceChannel::AreAllRecordBuffersFull()
{
  FCLOG(8, "[PCSS][Sound]VVoiceChannel::AreAllRecordBuffersFull");
  return true;
}

bool CVirtualVoiceChannel::WaitForRecordBufferFull()
{
  FCLOG(8, "[PCSS][Sound]VVoiceChannel::WaitForRecordBufferFull");
  return true;
}

bool CVirtualVoiceChannel::WaitForAllRecordBuffersFull()
{
  FCLOG(8, "[PCSS][Sound]VVoiceChannel::WaitForAllRecordBuffersFull");
  return true;
}

// No file is played: this call and the two completion checks below report success at once, so a
// caller that waits for the end does not hang. The recording calls after them answer false
// instead.
bool CVirtualVoiceChannel::PlayFile(const PString&, bool)
{
  return true;
}

bool CVirtualVoiceChannel::HasPlayCompleted()
{
  return true;
}

bool CVirtualVoiceChannel::WaitForPlayCompletion()
{
  return true;
}

bool CVirtualVoiceChannel::RecordFile(const PString&)
{
  return false;
}

bool CVirtualVoiceChannel::StartRecording()
{
  return false;
}
