// The media synchroniser couples the playback and capture side of the PC
// sound channel for echo cancellation. The player's Write only queues each
// frame in a render ring; the capture thread, inside the recorder's Read,
// renders queued frames to the playback device at a controlled pace, gets
// back the frame just rendered as the echo reference, reads the captured
// frame and passes both through the filter wrapper. One synchroniser per
// channel kind 0 and 1, shared by that kind's recorder and player; only
// kind 0 has rings and a filter.
//
// CQueueChannel is a channel over an in-memory queue of byte buffers: what
// is written is read back, after a start-up delay of a number of frames.
#pragma once

#include <mediaengine/mediaTimer.h>
#include <mediaengine/xambFilters.h>

#include <ptlib/channel.h>
#include <ptlib/mutex.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

class PPelmarinSoundChannel;

class CMediaSynchronizer {
 public:
  enum { RingFrames = 24, MaxFrameBytes = 1280, MaxBuffers = 23 };
  // Consume results.
  enum { NoReference = 0, Reference = 1, WarmUp = 3, Resynchronise = -2 };

  // clock: the counter of the synchroniser's timer, which paces the
  // resynchronisation and which its channels measure with; CLOCK_MONOTONIC
  // when none is given.
  explicit CMediaSynchronizer(int kind, CMediaTimer::Counter clock = {});
  virtual ~CMediaSynchronizer();
  CMediaSynchronizer(const CMediaSynchronizer&) = delete;
  CMediaSynchronizer& operator=(const CMediaSynchronizer&) = delete;

  CMediaTimer* GetTimer() { return &timer; }
  void SetRenderChannel(PPelmarinSoundChannel* channel);
  void SetCaptureChannel(PPelmarinSoundChannel* channel);

  bool Initialize();
  void Close();
  // Queues a playback frame: 1 queued (or dropped for a wrong size), -1 not
  // initialised, -2 too far ahead, -3 ring full. lockWait: microseconds
  // spent waiting for the mutex.
  int AddBuffer(const void* frame, PINDEX length, int64_t& lockWait);
  // Renders and hands out an echo reference (see the constants above).
  int Consume(const BYTE*& reference, int64_t& writeTime, bool& reset);
  int SynchronizeWriteBuffer();
  bool PushR(const void* frame, PINDEX length);
  // The oldest captured frame, valid until its slot is written again; or nullptr.
  const BYTE* PopR();
  // Cancels the echo of reference out of a captured frame of frameLength
  // bytes; false (frame untouched) for any other length or when not initialised.
  bool EchoCancel(void* captured, PINDEX length, const BYTE* reference, bool reset);
  int GetState();
  int GetPendingRenderCount();
  void SetLastReadTime(int64_t microseconds);
  void SetLastWriteTime(int64_t microseconds);
  int GetFrameLength();
  int GetBufferCount();

 private:
  // With the mutex taken, the wait since t0; a wait above 5 ms is logged
  // with the given text.
  int64_t LockWaited(int64_t t0, const char* text, int level) TSA_REQUIRES(mutex);
  static int Distance(int from, int to) { return (to - from + RingFrames) % RingFrames; }
  void ResetIndices();
  // Changes each time the rings are reset, so a render that ran outside the
  // mutex does not move an index of the old run.
  uint64_t generation = 0;
  std::vector<BYTE> renderFrame;  // the capture thread's copy of a frame being rendered

  PMutex mutex;
  const int kind;
  std::vector<BYTE> renderRing;  // RingFrames x MaxFrameBytes (kind 0)
  std::vector<BYTE> captureRing;  // RingFrames x MaxFrameBytes (kind 0)
  std::vector<int16_t> scratch;
  std::unique_ptr<MVFilterWrapper> filter;
  bool resetPending = true;
  int renderRead = 0;
  int renderWrite = 0;
  int renderNext = 0;
  int captureRead = 0;
  int captureWrite = 0;
  CMediaTimer timer;
  int64_t lastWriteDuration = 0;
  int64_t lastReadDuration = 0;
  int64_t resyncDeadline = 0;
  int frameLength = 0;
  int bufferCount = 0;
  int resyncCountdown = 0;
  int startupCountdown = 1;
  std::atomic<bool> initialised{false};
  bool syncStarted = false;
  std::atomic<PPelmarinSoundChannel*> renderChannel{nullptr};
  std::atomic<PPelmarinSoundChannel*> captureChannel{nullptr};
};

// The process-wide synchroniser of kind 0 or 1 (created on first use, never
// destroyed); nullptr for any other kind.
CMediaSynchronizer* GetMediaSynchronizer(int kind);

class CBYTEBuffer : public PObject {
  PCLASSINFO(CBYTEBuffer, PObject)

 public:
  CBYTEBuffer(const void* data, PINDEX length);
  std::vector<BYTE> bytes;
};

class CQueueChannel : public PChannel {
  PCLASSINFO(CQueueChannel, PChannel)

 public:
  explicit CQueueChannel(int prefill);
  ~CQueueChannel() override;

  bool IsOpen() const override;
  // Queues a copy; always true.
  bool Write(const void* data, PINDEX length) override;
  // The front buffer once the prefill is used up, else silence; always true.
  bool Read(void* buffer, PINDEX length) override;
  void Clear();
  void ClearUnlocked() TSA_REQUIRES(mutex);
  PINDEX GetQueuedCount() const;

 private:
  mutable PMutex mutex;
  std::deque<std::unique_ptr<CBYTEBuffer>> queue TSA_GUARDED_BY(mutex);
  bool open TSA_GUARDED_BY(mutex) = true;
  int prefill TSA_GUARDED_BY(mutex);
};
