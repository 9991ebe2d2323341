// The media stream of a WAV call: a source plays its file in a loop, a sink
// records into its file. The stream owns the file.
//
// Close takes the file away under the same lock that every read and write
// holds while it uses the file, so a running read or write finishes before
// the file closes and later ones see no file; after Close a read returns
// silence of the full size and a write is dropped after one frame time.
#pragma once

#include <mediaengine/framesPerPacket.h>

#include <opal/mediastrm.h>
#include <ptclib/pwavfile.h>
#include <ptlib/mutex.h>
#include <ptlib/threadsafety.h>

#include <atomic>

class WavMediaStream : public OpalFileMediaStream, public IFramesPerPacketStream {
  PCLASSINFO(WavMediaStream, OpalFileMediaStream)

 public:
  // file may be null (a stream that moves nothing); the stream owns it.
  WavMediaStream(const OpalMediaFormat& mediaFormat, unsigned sessionID, bool isSource, PWAVFile* file);
  // Waits for a running Close, then closes the stream.
  ~WavMediaStream() override;

  bool Close() override;
  bool ReadData(BYTE* data, PINDEX size, PINDEX& length) override;
  bool WriteData(const BYTE* data, PINDEX length, PINDEX& written) override;
  bool SetDataSize(PINDEX dataSize) override;

  // The stream's frame count stays 1: both do nothing.
  bool SetNumberOfFrames(int n);
  void SetFramesPerPacket(int n) override { SetNumberOfFrames(n); }
  int GetFramesPerPacket() const override { return numFrames; }

  // Test seam: the pause of each read that paces playback (15 ms).
  void SetReadPacing(unsigned milliseconds) { readPacingMs = milliseconds; }

 private:
  int numFrames = 1;
  unsigned frameDelay;  // microseconds of one frame of the format
  PINDEX frameSize;
  std::atomic<int> readCount{0};
  std::atomic<int> writeCount{0};
  std::atomic<bool> closing{false};
  std::atomic<bool> inClose{false};
  std::atomic<unsigned> readPacingMs{15};

  // Held by every read and write while it uses the file, and by Close while
  // it takes the file away.
  PMutex fileMutex;
  PWAVFile* file TSA_GUARDED_BY(fileMutex);
};
