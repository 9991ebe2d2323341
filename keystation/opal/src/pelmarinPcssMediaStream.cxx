/*
 * Moves audio between a media thread and a sound channel that can fail, or be replaced or
 * re-buffered, while that thread runs. ReadData and WriteData hold a shared reference to the
 * channel for one transfer, apply a pending buffer count first, and keep reading or writing set
 * while the device call may block. SetSoundChannel polls those two flags to get the thread out of
 * the old channel before closing it. A device failure pauses the stream instead of ending it, and
 * a paused call only sleeps and succeeds.
 */
#include <mediaengine/panelCore.h>
#include <mediaengine/pelmarinPcssConnection.h>
#include <mediaengine/soundChannel.h>

#include <basekit/fcLogger.h>
#include <ptlib/thread.h>

#include <cstring>

namespace {
void SleepMs(int ms)
{
  if (ms > 0)
    PThread::Sleep(PTimeInterval(ms));
}

// Gives null for a null channel as well as for one of another type, so callers need a single test.
PSoundChannel* AsSound(PChannel* channel)
{
  return dynamic_cast<PSoundChannel*>(channel);
}
}  // namespace

CPelmarinPcssMediaStream::CPelmarinPcssMediaStream(const OpalMediaFormat& mediaFormat, unsigned sessionID,
                                                   bool isSource, PINDEX buffers, IVirtualVoiceChannel* channel,
                                                   bool autoDelete)
    : OpalAudioMediaStream(mediaFormat, sessionID, isSource, buffers, channel, autoDelete), bufferCount(buffers)
{
  SetDataSize(640);
  FCLOG(8, "[PCSS][Media] Created >" << *this);
}

CPelmarinPcssMediaStream::~CPelmarinPcssMediaStream()
{
  FCLOG(8, "[PCSS][Media] destroyed >" << *this);
}

// A paused read or write sleeps for pauseMs, which paces the caller's loop; at zero or below it
// returns at once. abortWaitMs is the gap between abort attempts in SetSoundChannel.
void CPelmarinPcssMediaStream::SetPauseMs(int pause, int abortWait)
{
  pauseMs = pause;
  abortWaitMs = abortWait;
}

// Takes the bytes of one frame and hands the base stream those of a whole packet: 640 with three
// frames per packet becomes 1920. A size that already covers the packet would be multiplied again.
bool CPelmarinPcssMediaStream::SetDataSize(PINDEX dataSize)
{
  const int n = framesPerPacket.load();
  FCLOG(8,
        "[PCSS][Stream]SetDataSize(): Audio " << (isSource ? "source" : "sink") << " data size set to " << dataSize * n
                                              << " bytes and " << bufferCount.load() << " buffers.");
  return OpalAudioMediaStream::SetDataSize(dataSize * n);
}

// The second argument is ignored; the count comes from bufferCount, which UpdateSoundChannelBuffer
// maintains.
void CPelmarinPcssMediaStream::SetChannelBuffers(PINDEX size, PINDEX)
{
  std::shared_ptr<PChannel> channel = LockChannel();
  if (PSoundChannel* sound = AsSound(channel.get()))
    sound->SetBuffers(size, bufferCount.load());
}

void CPelmarinPcssMediaStream::SetPaused(bool pause)
{
  FCLOG(8, "[PCSS][Media] " << (pause ? "Paused " : "Not Paused > ") << *this);
  OpalAudioMediaStream::SetPaused(pause);
}

IVirtualVoiceChannel* CPelmarinPcssMediaStream::GetSoundChannel() const
{
  return dynamic_cast<IVirtualVoiceChannel*>(GetChannel());
}

void CPelmarinPcssMediaStream::ApplyPendingBuffers(PChannel& channel)
{
  // The flag is cleared before the count is read, so an update landing in between raises it again
  // and the next transfer applies the newer count.
  if (!buffersPending.exchange(false))
    return;
  if (PSoundChannel* sound = AsSound(&channel))
    sound->SetBuffers(GetDataSize(), bufferCount.load());
}

// True with length 0 means "carry on without data" (paused, or the device read failed); false
// means the stream cannot be read at all.
bool CPelmarinPcssMediaStream::ReadData(BYTE* data, PINDEX size, PINDEX& length)
{
  length = 0;
  // Tested before direction and channel, so a paused stream succeeds even with no channel
  // attached.
  if (paused) {
    if (data != nullptr && size > 0)
      std::memset(data, 0, static_cast<size_t>(size));
    SleepMs(pauseMs);
    reading = false;
    return true;
  }
  if (!isSource) {
    FCLOG(2, "[PCSS][Media]ReadData stop (Is not Source)");
    return false;
  }
  std::shared_ptr<PChannel> channel = LockChannel();
  if (channel == nullptr) {
    FCLOG(2, "[PCSS][Media]ReadData stop (channel NULL)");
    return false;
  }
  if (!isOpen || data == nullptr || size < 0)
    return false;
  ApplyPendingBuffers(*channel);
  reading = true;
  if (channel->Read(data, size)) {
    length = channel->GetLastReadCount();
  } else if (closing) {
    FCLOG(8, "[PCSS][Media]ReadData ended by the stream's close");
  } else {
    FCLOG(2, "ERROR: [PCSS][Media]OpalAudioMediaStream::ReadData failed");
    deviceIssue = true;
    // Later calls now take the paused branch and sleep instead of hitting the failed device again.
    SetPaused(true);
  }
  reading = false;
  return true;
}

void CPelmarinPcssMediaStream::OnWriteFailure(const char* what)
{
  // A transfer cut short by Close is expected, so it must not pause the stream or report a device
  // fault.
  if (closing) {
    FCLOG(8, "[PCSS][Media]WriteData ended by the stream's close");
    return;
  }
  FCLOG(2, "ERROR: [PCSS][Media]Writting WriteData PCSS, " << what);
  deviceIssue = true;
  IPanelCore::Current()->AudioDeviceIssue(IPanelCore::kAudioDeviceFailed, 1);
  SetPaused(true);
  FCLOG(2, "[PCSS][Media]WriteData stop (audiodeviceissue)");
}

bool CPelmarinPcssMediaStream::WriteData(const BYTE* data, PINDEX length, PINDEX& written)
{
  written = 0;
  if (paused) {
    SleepMs(pauseMs);
    writing = false;
    return true;
  }
  if (isSource) {
    FCLOG(16, "[PCSS][Media]WriteData stop (IsSource)");
    return false;
  }
  std::shared_ptr<PChannel> channel = LockChannel();
  if (channel == nullptr) {
    FCLOG(2, "[PCSS][Media]WriteData stop (channel NULL)");
    return false;
  }
  if (!isOpen)
    return false;
  ApplyPendingBuffers(*channel);
  writing = true;
  const bool hasData = data != nullptr && length > 0;
  const BYTE* out = data;
  PINDEX count = length;
  if (!hasData || muted) {
    // Silence: one data-size block without data, the same length when muted.
    count = hasData ? length : GetDataSize();
    // The buffer only grows, so shorter blocks reuse the zeros already there without allocating.
    if (silence.size() < static_cast<size_t>(count))
      silence.assign(static_cast<size_t>(count), 0);
    out = silence.data();
  }
  // With caller data the result is capped at length, so the caller never advances past its own
  // block. Without data it is the number of silence bytes the device took.
  if (channel->Write(out, count))
    written = hasData ? std::min(length, channel->GetLastWriteCount()) : channel->GetLastWriteCount();
  else
    OnWriteFailure(hasData ? "buffer != NULL ..." : "trying to write a silence");
  writing = false;
  return true;
}

bool CPelmarinPcssMediaStream::Close()
{
  // Set before the channel closes: the media thread may be inside a read or
  // write of it.
  closing = true;
  return OpalAudioMediaStream::Close();
}

void CPelmarinPcssMediaStream::SetSoundChannel(IVirtualVoiceChannel* newChannel)
{
  std::shared_ptr<PChannel> current = LockChannel();
  if (current != nullptr) {
    // The abort is repeated because the media thread can enter another transfer after the first
    // one. With abortWaitMs at 50 this waits 250 ms at most, then the channel is closed even if a
    // flag is still set.
    for (int i = 0; i < 5 && (reading || writing); ++i) {
      FCLOG(8, "[PCSS][Media]SetSoundChannel .. channel->Abort()");
      if (PSoundChannel* sound = AsSound(current.get()))
        sound->Abort();
      FCLOG(8, "[PCSS][Media]SetSoundChannel .. Still reading, waiting 50ms before SetSoundChannel");
      SleepMs(abortWaitMs);
    }
    FCLOG(8, "[PCSS][Media]SetSoundChannel .. Channel not null, closing it");
    current->Close();
  }
  if (newChannel != nullptr) {
    FCLOG(8, "[PCSS][Media]SetSoundChannel .. Channel deleted, creating a new one.");
    // Buffers are set before SetChannel publishes the channel, so the media thread does not meet
    // it unconfigured.
    newChannel->SetBuffers(GetDataSize(), bufferCount.load());
    deviceIssue = false;
  }
  // The old channel is deleted here, or after the read or write still using it.
  SetChannel(newChannel, true);
}

void CPelmarinPcssMediaStream::UpdateSoundChannelBuffer(int count)
{
  if (count <= 0)
    return;
  FCLOG(8, "[PCSS][Media]UpdateSoundChannelBuffer to:" << count);
  // The count is stored before the flag, so a transfer that sees the flag also sees this count.
  // The device itself is touched only from the media thread's next read or write.
  bufferCount = count;
  buffersPending = true;
}
