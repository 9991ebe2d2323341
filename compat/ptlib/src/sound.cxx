// Sound channels: the driver registry, forwarding to the device channel, and
// playing WAV files through a channel.
#include <ptclib/pwavfile.h>
#include <ptlib/sound.h>
#include <ptlib/trace.h>

#include <speex/speex_resampler.h>

#include <algorithm>
#include <vector>

bool PSoundChannelDriver::HandlesDevice(const PString& device, int direction)
{
  return GetDeviceNames(direction).Contains(device);
}

namespace {

struct DriverEntry {
  PSoundChannelDriver* driver;
  int rank;
};

std::mutex& RegistryMutex()
{
  static std::mutex mutex;
  return mutex;
}

// Drivers by rank, highest first; equal ranks keep their registration order.
std::vector<DriverEntry>& Registry()
{
  static std::vector<DriverEntry> drivers;
  return drivers;
}

std::vector<PSoundChannelDriver*> Drivers()
{
  std::lock_guard<std::mutex> guard(RegistryMutex());
  std::vector<PSoundChannelDriver*> out;
  for (const DriverEntry& e : Registry())
    out.push_back(e.driver);
  return out;
}

}  // namespace

void PSoundChannel::RegisterDriver(PSoundChannelDriver* driver, int rank)
{
  if (driver == nullptr)
    return;
  std::lock_guard<std::mutex> guard(RegistryMutex());
  auto& drivers = Registry();
  for (const DriverEntry& e : drivers)
    if (e.driver == driver)
      return;
  auto at = std::find_if(drivers.begin(), drivers.end(), [rank](const DriverEntry& e) { return e.rank < rank; });
  drivers.insert(at, DriverEntry{driver, rank});
}

void PSoundChannel::UnregisterDriver(PSoundChannelDriver* driver)
{
  std::lock_guard<std::mutex> guard(RegistryMutex());
  auto& drivers = Registry();
  drivers.erase(
      std::remove_if(drivers.begin(), drivers.end(), [driver](const DriverEntry& e) { return e.driver == driver; }),
      drivers.end());
}

PStringArray PSoundChannel::GetDriverNames()
{
  PStringArray names;
  for (PSoundChannelDriver* d : Drivers())
    names.AppendString(d->GetDriverName());
  return names;
}

PStringArray PSoundChannel::GetDeviceNames(Directions dir)
{
  PStringArray names;
  for (PSoundChannelDriver* d : Drivers()) {
    const PStringArray some = d->GetDeviceNames(dir);
    for (PINDEX i = 0; i < some.GetSize(); ++i)
      names.AppendString(some[i]);
  }
  return names;
}

PStringArray PSoundChannel::GetDriversDeviceNames(const PString& driverName, Directions dir)
{
  for (PSoundChannelDriver* d : Drivers())
    if (d->GetDriverName() == driverName)
      return d->GetDeviceNames(dir);
  return PStringArray();
}

PString PSoundChannel::GetDefaultDevice(Directions dir)
{
  for (PSoundChannelDriver* d : Drivers()) {
    PString name = d->GetDefaultDevice(dir);
    if (!name.IsEmpty())
      return name;
  }
  return PString();
}

// ------------------------------------------------------------------ the channel

PSoundChannel::PSoundChannel() = default;

PSoundChannel::PSoundChannel(const PString& device, Directions dir, unsigned numChannels, unsigned sampleRate,
                             unsigned bitsPerSample)
{
  Open(device, dir, numChannels, sampleRate, bitsPerSample);
}

PSoundChannel::~PSoundChannel()
{
  StopPlaying();
  baseChannel.store(nullptr);
}

bool PSoundChannel::Open(const PString& device, Directions dir, unsigned numChannels, unsigned sampleRate,
                         unsigned bitsPerSample)
{
  StopPlaying();
  Close();
  activeDirection = dir;
  const PString name = device.IsEmpty() ? GetDefaultDevice(dir) : device;
  PSoundChannelDriver* owner = nullptr;
  for (PSoundChannelDriver* d : Drivers())
    if (d->HandlesDevice(name, dir)) {
      owner = d;
      break;
    }
  if (owner == nullptr) {
    PTRACE(2, "Sound\tNo driver for device \"" << name << '"');
    return SetErrorValues(NotFound, 0);
  }
  std::unique_ptr<PSoundChannel> channel(owner->CreateDeviceChannel());
  if (channel == nullptr || !channel->Open(name, dir, numChannels, sampleRate, bitsPerSample)) {
    PTRACE(2, "Sound\tCannot open device \"" << name << '"');
    return SetErrorValues(channel ? channel->GetErrorCode() : NotFound, channel ? channel->GetErrorNumber() : 0);
  }
  baseChannel.store(channel.get());
  ownedBase = std::move(channel);
  return SetErrorValues(NoError, 0);
}

bool PSoundChannel::IsOpen() const
{
  PSoundChannel* base = baseChannel.load();
  return base != nullptr && base->IsOpen();
}

PString PSoundChannel::GetName() const
{
  PSoundChannel* base = baseChannel.load();
  return base != nullptr ? base->GetName() : PString();
}

bool PSoundChannel::Close()
{
  StopPlaying();
  PSoundChannel* base = baseChannel.load();
  return base == nullptr || base->Close();
}

bool PSoundChannel::Read(void* buf, PINDEX len)
{
  PSoundChannel* base = baseChannel.load();
  if (base == nullptr) {
    m_lastReadCount = 0;
    return SetErrorValues(NotOpen, 0, LastReadError);
  }
  const bool ok = base->Read(buf, len);
  m_lastReadCount = base->GetLastReadCount();
  SetErrorValues(base->GetErrorCode(LastReadError), base->GetErrorNumber(LastReadError), LastReadError);
  return ok;
}

bool PSoundChannel::Write(const void* buf, PINDEX len)
{
  PSoundChannel* base = baseChannel.load();
  if (base == nullptr) {
    m_lastWriteCount = 0;
    return SetErrorValues(NotOpen, 0, LastWriteError);
  }
  const bool ok = base->Write(buf, len);
  m_lastWriteCount = base->GetLastWriteCount();
  SetErrorValues(base->GetErrorCode(LastWriteError), base->GetErrorNumber(LastWriteError), LastWriteError);
  return ok;
}

bool PSoundChannel::Abort()
{
  playStop = true;
  PSoundChannel* base = baseChannel.load();
  return base == nullptr || base->Abort();
}

bool PSoundChannel::SetFormat(unsigned numChannels, unsigned sampleRate, unsigned bitsPerSample)
{
  PSoundChannel* base = baseChannel.load();
  return base != nullptr && base->SetFormat(numChannels, sampleRate, bitsPerSample);
}

unsigned PSoundChannel::GetChannels() const
{
  PSoundChannel* base = baseChannel.load();
  return base != nullptr ? base->GetChannels() : 0;
}

unsigned PSoundChannel::GetSampleRate() const
{
  PSoundChannel* base = baseChannel.load();
  return base != nullptr ? base->GetSampleRate() : 0;
}

unsigned PSoundChannel::GetSampleSize() const
{
  PSoundChannel* base = baseChannel.load();
  return base != nullptr ? base->GetSampleSize() : 0;
}

bool PSoundChannel::SetBuffers(PINDEX size, PINDEX count)
{
  PSoundChannel* base = baseChannel.load();
  return base != nullptr && base->SetBuffers(size, count);
}

bool PSoundChannel::GetBuffers(PINDEX& size, PINDEX& count)
{
  PSoundChannel* base = baseChannel.load();
  if (base == nullptr) {
    size = count = 0;
    return false;
  }
  return base->GetBuffers(size, count);
}

bool PSoundChannel::SetVolume(unsigned volume)
{
  PSoundChannel* base = baseChannel.load();
  return base != nullptr && base->SetVolume(volume);
}

bool PSoundChannel::GetVolume(unsigned& volume)
{
  PSoundChannel* base = baseChannel.load();
  if (base == nullptr) {
    volume = 0;
    return false;
  }
  return base->GetVolume(volume);
}

bool PSoundChannel::RecordFile(const PString& file)
{
  (void)file;
  return false;
}

bool PSoundChannel::StartRecording()
{
  return false;
}

bool PSoundChannel::IsRecordBufferFull()
{
  return false;
}

bool PSoundChannel::AreAllRecordBuffersFull()
{
  return false;
}

bool PSoundChannel::WaitForRecordBufferFull()
{
  return false;
}

bool PSoundChannel::WaitForAllRecordBuffersFull()
{
  return false;
}

// ------------------------------------------------------------------ playing files

namespace {

// The whole file as 16-bit samples in the channel's rate and channel count.
bool LoadConverted(const PString& file, unsigned toChannels, unsigned toRate, std::vector<int16_t>& out)
{
  PWAVFile wav(file, PWAVFile::ReadOnly);
  if (!wav.IsOpen() || toChannels == 0 || toRate == 0) {
    PTRACE(2, "Sound\tCannot play \"" << file << "\": " << wav.GetErrorText());
    return false;
  }
  const unsigned fromChannels = std::max(1u, wav.GetChannels());
  std::vector<int16_t> raw(static_cast<size_t>(std::max<int64_t>(0, wav.GetDataLength() / 2)));
  if (!raw.empty() && !wav.Read(raw.data(), static_cast<PINDEX>(raw.size() * 2)))
    return false;
  raw.resize(static_cast<size_t>(wav.GetLastReadCount() / 2));

  // Channels: mix down to mono, then copy out to the channel count.
  const size_t frames = raw.size() / fromChannels;
  std::vector<int16_t> mono(frames);
  for (size_t f = 0; f < frames; ++f) {
    int sum = 0;
    for (unsigned c = 0; c < fromChannels; ++c)
      sum += raw[f * fromChannels + c];
    mono[f] = static_cast<int16_t>(sum / static_cast<int>(fromChannels));
  }

  std::vector<int16_t> resampled;
  if (wav.GetSampleRate() == toRate || mono.empty()) {
    resampled = std::move(mono);
  } else {
    int err = 0;
    SpeexResamplerState* rs = speex_resampler_init(1, wav.GetSampleRate(), toRate, 5, &err);
    if (rs == nullptr)
      return false;
    resampled.resize(mono.size() * toRate / wav.GetSampleRate() + 64);
    spx_uint32_t inLen = static_cast<spx_uint32_t>(mono.size());
    spx_uint32_t outLen = static_cast<spx_uint32_t>(resampled.size());
    speex_resampler_process_int(rs, 0, mono.data(), &inLen, resampled.data(), &outLen);
    speex_resampler_destroy(rs);
    resampled.resize(outLen);
  }

  out.resize(resampled.size() * toChannels);
  for (size_t f = 0; f < resampled.size(); ++f)
    for (unsigned c = 0; c < toChannels; ++c)
      out[f * toChannels + c] = resampled[f];
  return true;
}

}  // namespace

void PSoundChannel::StopPlaying()
{
  std::lock_guard<std::mutex> guard(playMutex);
  if (playThread.joinable()) {
    playStop = true;
    if (playThread.get_id() != std::this_thread::get_id())
      playThread.join();
    else
      playThread.detach();
  }
}

bool PSoundChannel::PlayFile(const PString& file, bool wait)
{
  StopPlaying();
  std::vector<int16_t> samples;
  if (!LoadConverted(file, GetChannels(), GetSampleRate(), samples))
    return false;
  playStop = false;
  playing = true;
  auto play = [this](std::vector<int16_t> data) {
    // 20 ms a write, so a stop takes effect within one frame.
    const size_t step = std::max<size_t>(1, GetSampleRate() / 50 * std::max(1u, GetChannels()));
    bool ok = true;
    for (size_t at = 0; ok && at < data.size() && !playStop.load(); at += step) {
      const size_t n = std::min(step, data.size() - at);
      ok = Write(data.data() + at, static_cast<PINDEX>(n * 2));
    }
    playing = false;
    return ok;
  };
  if (wait)
    return play(std::move(samples));
  std::lock_guard<std::mutex> guard(playMutex);
  playThread = std::thread(play, std::move(samples));
  return true;
}

bool PSoundChannel::HasPlayCompleted()
{
  return !playing.load();
}

bool PSoundChannel::WaitForPlayCompletion()
{
  std::lock_guard<std::mutex> guard(playMutex);
  if (playThread.joinable() && playThread.get_id() != std::this_thread::get_id())
    playThread.join();
  return true;
}
