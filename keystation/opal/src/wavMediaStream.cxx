/*
 * Streams a WAV file in a call: as a source it reads the file over and over, as a sink it writes
 * to it. Reads and writes use the file under fileMutex, and Close raises closing before it takes
 * that mutex, so a transfer that gets the lock afterwards sees the flag and leaves the file alone.
 * From then on reads return silence and writes drop their data, and both report success.
 */
#include <mediaengine/wavMediaStream.h>

#include <basekit/fcLogger.h>

#include <ptlib/thread.h>

#include <algorithm>
#include <cstring>

namespace {

// Bytes of 20 ms of 16-bit samples at the format's clock rate.
PINDEX PacketBytes(const OpalMediaFormat& format)
{
  // The size grows with whole multiples of 8000 Hz: 8000 gives 320 bytes, 16000 gives 640 and
  // 32000 gives 1280.
  return static_cast<PINDEX>(std::max(1u, format.GetClockRate() / 8000) * 320);
}

}  // namespace

// frameDelay is in microseconds: a frame time of 160 at 8000 Hz gives 20000. A clock rate of zero
// gives 0 instead of a division by zero.
WavMediaStream::WavMediaStream(const OpalMediaFormat& mediaFormat, unsigned sessionID, bool isSource, PWAVFile* wavFile)
    : OpalFileMediaStream(mediaFormat, sessionID, isSource, wavFile, true),
      frameDelay(mediaFormat.GetClockRate() > 0 ? static_cast<unsigned>(uint64_t(mediaFormat.GetFrameTime()) * 1000000 /
                                                                        mediaFormat.GetClockRate())
                                                : 0),
      frameSize(mediaFormat.GetFrameSize()),
      file(wavFile)
{
  // Goes to the base class directly, because this class's own SetDataSize would multiply by
  // numFrames.
  OpalFileMediaStream::SetDataSize(PacketBytes(mediaFormat));
  FCLOG(4,
        "WavMediaStream: " << mediaFormat.GetName() << (isSource ? " Source" : " Sink")
                           << "\n    numFrames = " << numFrames << "\n   frameDelay = " << frameDelay
                           << "\n    frameTime = " << mediaFormat.GetFrameTime()
                           << "\n    clockRate = " << mediaFormat.GetClockRate() << "\n    frameSize = " << frameSize);
}

WavMediaStream::~WavMediaStream()
{
  FCLOG(8, "WavMediaStream: Dtor ");
  // Another thread may still be in Close and using this object, so wait until it is out.
  while (inClose)
    PThread::Sleep(PTimeInterval(20));
  // The base classes' destructors cannot reach this class's Close.
  Close();
}

bool WavMediaStream::Close()
{
  // A second caller returns at once while the first is still closing.
  if (inClose.exchange(true))
    return true;
  FCLOG(8, "WavMediaStream: Close ");
  closing = true;
  {
    // Waits for a read or write that uses the file; later ones find none.
    PWaitAndSignal guard(fileMutex);
    if (file != nullptr) {
      file->Close();
      file = nullptr;
      SetChannel(nullptr);
    }
  }
  const bool result = OpalFileMediaStream::Close();
  inClose = false;
  return result;
}

bool WavMediaStream::ReadData(BYTE* data, PINDEX size, PINDEX& length)
{
  const int count = readCount++;
  if (count % 10 == 0)
    FCLOG(32, "WavMediaStream: ReadData " << count << " l:" << size << " p:" << closing.load());
  length = 0;
  if (size <= 0)
    return true;
  if (data == nullptr)
    return false;
  const auto silence = [&] {
    std::memset(data, 0, size_t(size));
    length = size;
    return true;
  };
  if (closing)
    return silence();

  // Slept without the lock, so Close need not wait out the pacing; closing is tested again once
  // the lock is held.
  PThread::Sleep(PTimeInterval(readPacingMs.load()));
  FCLOG(32, "ReadData, size: " << size);
  length = size;

  PWaitAndSignal guard(fileMutex);
  if (closing)
    return silence();
  if (file == nullptr) {
    FCLOG(8, "WavMediaStream: ReadData ** no Channel Exiting");
    return true;
  }
  PINDEX got = 0;
  bool ok = OpalFileMediaStream::ReadData(data, size, got);
  if (!ok && file->GetDataLength() > 0 && file->GetPosition() >= file->GetDataLength()) {
    // The data ended exactly at the end of the last read: start again.
    ok = file->SetPosition(0) && OpalFileMediaStream::ReadData(data, size, got);
  }
  if (!ok) {
    FCLOG(8, "ReadData Failed");
    length = 0;
    return false;
  }
  length = got;
  // A 1000-byte sound read 640 bytes at a time returns 640, then 360, then starts over.
  if (got < size)
    file->SetPosition(0);  // the sound repeats from its start
  return true;
}

bool WavMediaStream::WriteData(const BYTE* data, PINDEX length, PINDEX& written)
{
  // Data that is dropped below still counts as written.
  written = length;
  const int count = writeCount++;
  if (count % 10 == 0)
    FCLOG(32, "WavMediaStream: WriteData " << count << " l:" << length << " p:" << closing.load());
  if (closing || length <= 0 || data == nullptr) {
    // One packet's time, so that a caller writing nothing cannot spin.
    const unsigned rate = std::max(1u, GetMediaFormat().GetClockRate());
    // Two bytes make a sample, hence 500 and not 1000: 640 bytes at 16000 Hz give 20 ms.
    PThread::Sleep(PTimeInterval(std::max<PINDEX>(1, GetDataSize() * 500 / static_cast<PINDEX>(rate))));
    return true;
  }
  PWaitAndSignal guard(fileMutex);
  if (closing)
    return true;
  if (file == nullptr) {
    FCLOG(8, "WavMediaStream: WriteData ** no Channel Exiting");
    return true;
  }
  return OpalFileMediaStream::WriteData(data, length, written);
}

bool WavMediaStream::SetDataSize(PINDEX dataSize)
{
  FCLOG(8,
        "WavMediaStream\tAudio " << (IsSource() ? "source" : "sink") << " data size set to  " << dataSize * numFrames
                                 << " bytes.");
  return OpalFileMediaStream::SetDataSize(dataSize * numFrames);
}

// Accepts the number but leaves numFrames as it is.
bool WavMediaStream::SetNumberOfFrames(int)
{
  return true;
}
