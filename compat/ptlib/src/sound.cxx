// Sound channels: the driver registry, forwarding to the device channel, and
// playing WAV files through a channel.
#include <ptclib/pwavfile.h>
#include <ptlib/sound.h>
#include <ptlib/trace.h>
#include <ptlib/tsamutex.h>

#include <algorithm>
#include <vector>

// Handles exactly the names that GetDeviceNames lists for the direction, and asks for that list on
// every call.
bool PSoundChannelDriver::HandlesDevice(const PString& device, int direction)
{
  return GetDeviceNames(direction).Contains(device);
}

namespace {

struct DriverEntry {
  PSoundChannelDriver* driver;
  int rank;
};

// Built on first use, so a driver registered from another file's static constructor finds the
// mutex ready.
TsaMutex& RegistryMutex()
{
  static TsaMutex mutex;
  return mutex;
}

// Drivers by rank, highest first; equal ranks keep their registration order.
// Kept until the process ends, so drivers registered for good stay reachable.
std::vector<DriverEntry>& Registry()
{
  static auto* drivers = new std::vector<DriverEntry>;
  return *drivers;
}

// Returns a copy in rank order, so callers can run driver methods without holding the registry
// lock. A slow driver then does not block registration, and a driver that calls back into the
// registry does not meet a lock held by its own caller.
std::vector<PSoundChannelDriver*> Drivers()
{
  TsaLockGuard guard(RegistryMutex());
  std::vector<PSoundChannelDriver*> out;
  for (const DriverEntry& e : Registry())
    out.push_back(e.driver);
  return out;
}

}  // namespace

// A null driver is ignored, and so is one already registered, which keeps its first rank even if
// the new one differs.
void PSoundChannel::RegisterDriver(PSoundChannelDriver* driver, int rank)
{
  if (driver == nullptr)
    return;
  TsaLockGuard guard(RegistryMutex());
  auto& drivers = Registry();
  for (const DriverEntry& e : drivers)
    if (e.driver == driver)
      return;
  // Finds the first entry of lower rank and inserts before it. With ranks 10, 5, 5, a new 7 goes
  // in second place and a new 5 goes to the end.
  auto at = std::find_if(drivers.begin(), drivers.end(), [rank](const DriverEntry& e) { return e.rank < rank; });
  drivers.insert(at, DriverEntry{driver, rank});
}

// Removes the entry but does not delete the driver; a driver that was never registered changes
// nothing.
void PSoundChannel::UnregisterDriver(PSoundChannelDriver* driver)
{
  TsaLockGuard guard(RegistryMutex());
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

// Joins the lists of all drivers in rank order. A name listed by two drivers appears twice, and
// Open gives it to the higher ranked one.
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

// An empty name is not handled here, although Open accepts one and replaces it with the default
// device.
bool PSoundChannel::IsDeviceHandled(const PString& device, Directions dir)
{
  if (device.IsEmpty())
    return false;
  for (PSoundChannelDriver* d : Drivers())
    if (d->HandlesDevice(device, dir))
      return true;
  return false;
}

PStringArray PSoundChannel::GetDriversDeviceNames(const PString& driverName, Directions dir)
{
  for (PSoundChannelDriver* d : Drivers())
    if (d->GetDriverName() == driverName)
      return d->GetDeviceNames(dir);
  return PStringArray();
}

// The highest ranked driver that names a default wins; the result is empty if none does.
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

// The play thread calls Write on this object, so it must have ended before the base channel and
// the other members go.
PSoundChannel::~PSoundChannel()
{
  StopPlaying();
  baseChannel.store(nullptr);
}

// Ends any playback, closes the previous device, then finds a driver for the name and lets its own
// channel object do the real work. After a failure baseChannel still points to the previous
// channel, on which Close has been called, or is null if there was none.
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
      // The first match by rank is final: if its channel then fails to open, no lower ranked
      // driver is tried.
      owner = d;
      break;
    }
  if (owner == nullptr) {
    PTRACE(2, "Sound\tNo driver for device \"" << name << '"');
    return SetErrorValues(NotFound, 0);
  }
  // The channel belongs to this local pointer until it has opened, so a failed one is deleted on
  // return.
  std::unique_ptr<PSoundChannel> channel(owner->CreateDeviceChannel());
  if (channel == nullptr || !channel->Open(name, dir, numChannels, sampleRate, bitsPerSample)) {
    PTRACE(2, "Sound\tCannot open device \"" << name << '"');
    // The device channel's own error is copied here because the channel is destroyed on return. A
    // driver that made no channel is reported as NotFound.
    return SetErrorValues(channel ? channel->GetErrorCode() : NotFound, channel ? channel->GetErrorNumber() : 0);
  }
  // The new pointer is stored before the move below deletes the old channel, so baseChannel does
  // not point to a deleted object in between.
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

// The base channel is closed but kept, so the forwarding methods still reach it until the next
// successful Open replaces it. With no base there is nothing to close, and that counts as success.
bool PSoundChannel::Close()
{
  StopPlaying();
  PSoundChannel* base = baseChannel.load();
  return base == nullptr || base->Close();
}

// The count and error are copied from the base channel, so callers can ask this object for them as
// if it had done the read. Without a base the count is 0 and the error NotOpen.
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

// Mirrors Read for output. PlayFile also writes through here, from the play thread when it does
// not wait.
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
  // Set before the base is aborted: once the abort ends a write in progress, the play loop finds
  // the flag and does not start another. Unlike StopPlaying, this does not wait for the thread.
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

// Recording to a file is not offered: this and the record calls below return false without
// reaching the device.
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

void PSoundChannel::StopPlaying()
{
  // playMutex guards playThread and stays held during the join, so the play loop must not take it.
  TsaLockGuard guard(playMutex);
  if (playThread.joinable()) {
    playStop = true;
    // A thread cannot join itself, so when the play thread gets here it is detached and ends by
    // the flag.
    if (playThread.get_id() != std::this_thread::get_id())
      playThread.join();
    else
      playThread.detach();
  }
}

// With wait set, the file plays on the calling thread and the result tells whether the writes
// succeeded. Without it, true means only that the thread was started; a later write error ends the
// playback but does not change this result.
bool PSoundChannel::PlayFile(const PString& file, bool wait)
{
  StopPlaying();
  std::vector<int16_t> samples;
  PString error;
  if (!PWAVFile::LoadSamples(file, GetChannels(), GetSampleRate(), samples, &error)) {
    PTRACE(2, "Sound\tCannot play \"" << file << "\": " << error);
    return false;
  }
  // Both flags are set before the thread starts. Clearing playStop inside the thread could wipe
  // out a stop request made just after the start, and setting playing there would let
  // HasPlayCompleted report true too early.
  playStop = false;
  playing = true;
  auto play = [this](std::vector<int16_t> data) {
    // 20 ms a write, so a stop takes effect within one frame.
    const size_t step = std::max<size_t>(1, GetSampleRate() / 50 * std::max(1u, GetChannels()));
    bool ok = true;
    // At 8000 Hz with one channel a step is 8000 / 50 = 160 samples, so 400 samples go out as 160,
    // 160 and 80. A failed write or a stop request ends the loop early.
    for (size_t at = 0; ok && at < data.size() && !playStop.load(); at += step) {
      const size_t n = std::min(step, data.size() - at);
      // Write takes bytes and each sample has two, so 160 samples make 320 bytes.
      ok = Write(data.data() + at, static_cast<PINDEX>(n * 2));
    }
    playing = false;
    return ok;
  };
  if (wait)
    return play(std::move(samples));
  TsaLockGuard guard(playMutex);
  playThread = std::thread(play, std::move(samples));
  return true;
}

// Also true when playback was stopped or failed, not just when the file reached its end.
bool PSoundChannel::HasPlayCompleted()
{
  return !playing.load();
}

// Lets the file run to its end, as playStop is not set. From the play thread itself, or with
// nothing to wait for, it returns at once.
bool PSoundChannel::WaitForPlayCompletion()
{
  TsaLockGuard guard(playMutex);
  if (playThread.joinable() && playThread.get_id() != std::this_thread::get_id())
    playThread.join();
  return true;
}
