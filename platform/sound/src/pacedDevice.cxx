/*
 * Paces audio against a steady clock by turning time into frame indices and back. Open checks and
 * stores the format, lets the subclass open its device, and only then marks the channel open. Read
 * and Write place each block at position, call Produce or Consume for the samples, and sleep in
 * WaitForFrame. While anchored is false, the next call takes its position from the clock. One
 * mutex guards this state and is held during Produce and Consume; WaitForFrame gives it up while
 * it sleeps, so that Abort and Close can get in.
 */
#include "pacedDevice.h"

#include <ptlib/trace.h>
#include <ptlib/tsamutex.h>

#include <algorithm>

namespace PlatformSound {

PacedDevice::PacedDevice() : origin(Clock::now()) {}

PacedDevice::~PacedDevice() = default;

bool PacedDevice::Open(const PString& device, Directions dir, unsigned numChannels, unsigned rate, unsigned bits)
{
  Close();
  if (numChannels == 0 || numChannels > 8 || rate < 1000 || rate > 192000 || bits != 16 ||
      !AcceptFormat(numChannels, rate))
    return SetErrorValues(BadParameter, 0);
  {
    TsaLockGuard lock(mutex);
    deviceName = device;
    activeDirection = dir;
    channels = numChannels;
    sampleRate = rate;
    anchored = false;
  }
  // OpenDevice runs without the mutex but after the name, direction and format are stored, since
  // subclasses read them there. If it fails, open stays false, so a later Close does not call
  // CloseDevice.
  if (!OpenDevice())
    return SetErrorValues(GetErrorCode() == NoError ? NotFound : GetErrorCode(), 0);
  TsaLockGuard lock(mutex);
  open = true;
  return SetErrorValues(NoError, 0);
}

bool PacedDevice::IsOpen() const
{
  TsaLockGuard lock(mutex);
  return open;
}

PString PacedDevice::GetName() const
{
  TsaLockGuard lock(mutex);
  return deviceName;
}

bool PacedDevice::Close()
{
  {
    TsaLockGuard lock(mutex);
    if (!open)
      return true;
    open = false;
    ++aborts;
    wake.notify_all();
  }
  CloseDevice();
  return true;
}

int64_t PacedDevice::NowFrame() const
{
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - Origin()).count();
  // The product needs 128 bits: at 192000 Hz, nanoseconds times rate would pass the 64-bit range
  // after about 13 hours.
  return static_cast<int64_t>(static_cast<__int128>(ns) * sampleRate / 1000000000);
}

PacedDevice::Clock::time_point PacedDevice::TimeOfFrame(int64_t frame) const
{
  const int64_t ns = static_cast<int64_t>(static_cast<__int128>(frame) * 1000000000 / sampleRate);
  return Origin() + std::chrono::nanoseconds(ns);
}

bool PacedDevice::WaitForFrame(TsaUniqueLock<TsaMutex>& lock, int64_t frame)
{
  // The count shows a sleeping call that it was interrupted even if the channel is open again by
  // the time it wakes; the open flag alone would not.
  const uint64_t generation = aborts;
  const auto when = TimeOfFrame(frame);
  while (open && aborts == generation && Clock::now() < when)
    wake.wait_until(lock, when);
  return open && aborts == generation;
}

bool PacedDevice::Read(void* buf, PINDEX len)
{
  m_lastReadCount = 0;
  TsaUniqueLock<TsaMutex> lock(mutex);
  if (!open || activeDirection != Recorder)
    return SetErrorValues(NotOpen, 0, LastReadError);
  if (buf == nullptr || len < 0)
    return SetErrorValues(BadParameter, 0, LastReadError);
  const int frames = len / static_cast<PINDEX>(2 * channels);
  if (frames == 0)
    return SetErrorValues(NoError, 0, LastReadError);
  const int64_t now = NowFrame();
  // Half a second at 8000 Hz is 4000 frames: a reader 3000 frames behind still gets the old frames
  // at once, one 4800 behind skips.
  if (!anchored || position < now - static_cast<int64_t>(sampleRate / 2)) {
    if (anchored) {
      PTRACE(4, "Sound\t" << deviceName << ": capture skipped " << (now - position) << " frames");
      OnDiscontinuity(now);
    }
    position = now;  // first read, or the reader fell far behind: skip to the clock
    anchored = true;
  }
  if (!WaitForFrame(lock, position + frames)) {
    anchored = false;
    return SetErrorValues(Interrupted, 0, LastReadError);
  }
  Produce(static_cast<int16_t*>(buf), frames, position);
  position += frames;
  m_lastReadCount = frames * static_cast<PINDEX>(2 * channels);
  return SetErrorValues(NoError, 0, LastReadError);
}

bool PacedDevice::Write(const void* buf, PINDEX len)
{
  m_lastWriteCount = 0;
  TsaUniqueLock<TsaMutex> lock(mutex);
  if (!open || activeDirection != Player)
    return SetErrorValues(NotOpen, 0, LastWriteError);
  if (buf == nullptr || len < 0)
    return SetErrorValues(BadParameter, 0, LastWriteError);
  const int frames = len / static_cast<PINDEX>(2 * channels);
  if (frames == 0)
    return SetErrorValues(NoError, 0, LastWriteError);
  const int64_t now = NowFrame();
  const int64_t buffer = int64_t(bufferSize) / (2 * channels);
  if (!anchored || position < now) {
    // Starting, or the writer ran dry: play from the clock on, after all
    // buffers but one, so that a writer that keeps time never runs dry.
    if (anchored) {
      PTRACE(4, "Sound\t" << deviceName << ": playback ran dry by " << (now - position) << " frames");
      OnDiscontinuity(now);
    }
    // With the default two buffers of 640 bytes in mono, buffer is 320 frames. A first write of
    // 320 frames starts at now + 320 and leaves position at now + 640. As 640 frames may lie
    // ahead, it returns at once; the next such write waits until now + 320.
    position = now + buffer * std::max<int64_t>(0, bufferCount - 1);
    anchored = true;
  }
  // Consume comes before the wait, so samples are handed on ahead of their time, and an
  // interrupted write still reports them in m_lastWriteCount.
  Consume(static_cast<const int16_t*>(buf), frames, position);
  position += frames;
  m_lastWriteCount = frames * static_cast<PINDEX>(2 * channels);
  // Room for the next write once no more than the buffers lie ahead.
  const int64_t buffered = std::max<int64_t>(frames, buffer * bufferCount);
  if (!WaitForFrame(lock, position - buffered)) {
    anchored = false;
    return SetErrorValues(Interrupted, 0, LastWriteError);
  }
  return SetErrorValues(NoError, 0, LastWriteError);
}

bool PacedDevice::Abort()
{
  TsaLockGuard lock(mutex);
  ++aborts;
  anchored = false;
  wake.notify_all();
  return true;
}

bool PacedDevice::SetFormat(unsigned numChannels, unsigned rate, unsigned bits)
{
  if (numChannels == 0 || numChannels > 8 || rate < 1000 || rate > 192000 || bits != 16 ||
      !AcceptFormat(numChannels, rate))
    return false;
  TsaLockGuard lock(mutex);
  channels = numChannels;
  sampleRate = rate;
  anchored = false;
  return true;
}

unsigned PacedDevice::GetChannels() const
{
  TsaLockGuard lock(mutex);
  return channels;
}

unsigned PacedDevice::GetSampleRate() const
{
  TsaLockGuard lock(mutex);
  return sampleRate;
}

unsigned PacedDevice::GetSampleSize() const
{
  return 16;
}

bool PacedDevice::SetBuffers(PINDEX size, PINDEX count)
{
  if (size <= 0 || count <= 0 || size > 65536 || count > 64)
    return false;
  TsaLockGuard lock(mutex);
  bufferSize = size;
  bufferCount = count;
  return true;
}

bool PacedDevice::GetBuffers(PINDEX& size, PINDEX& count)
{
  TsaLockGuard lock(mutex);
  size = bufferSize;
  count = bufferCount;
  return true;
}

bool PacedDevice::SetVolume(unsigned v)
{
  TsaLockGuard lock(mutex);
  // Only stored for GetVolume; Read and Write do not scale samples by it.
  volume = std::min(v, 100u);
  return true;
}

bool PacedDevice::GetVolume(unsigned& v)
{
  TsaLockGuard lock(mutex);
  v = volume;
  return true;
}

}  // namespace PlatformSound
