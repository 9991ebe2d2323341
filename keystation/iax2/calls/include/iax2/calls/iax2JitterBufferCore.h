// The audio jitter buffer of one IAX2 call, independent of sockets and of the
// frame class: the network side writes received audio frames, the media side
// reads fixed-size blocks of encoded audio.
//
// Frame is the received frame type; Ops supplies what the buffer needs of it:
//   static unsigned FrameCounter(const Frame *);   // >= 256 when too short
//   static unsigned Timestamp16(const Frame *);    // low 16 bits of its timestamp
//   static int MediaSize(const Frame *);
//   static const uint8_t *Media(const Frame *);
//   static int Recover(Frame **window, int count, Frame **rebuilt, int maxRebuilt, int index);
//     rebuilds missing window places from redundancy, stores each rebuilt frame
//     in window[slot] and rebuilt[slot] and answers how many it made.
// Frames handed to WriteData are owned by the buffer and freed with delete.
//
// This class orders the frames in a recovery window and rebuilds lost ones;
// three parts do the rest: the packet store keeps the audio, the delay
// estimator measures the jitter and sets the target delay, and the play-out
// decision says what plays on each read. Their constants are one
// XambIAX2JitterConfig.
//
// Locking: bufferMutex guards the parts, the recovery window and every
// counter; openMutex guards running and is always taken before bufferMutex.
//
// A read that finds nothing to play may wait (SetEmptyReadWait gives a
// packet's time), so that a reader whose sink does not block does not spin: it
// sleeps until the earliest moment a block may play, and then reads once
// more (and, when a block came meanwhile but is still held back, sleeps once
// more until that block plays). A stored block held back (the buffer fills again, or a talk spurt
// starts) may play once it is half the current delay old; with nothing
// stored, the next block is due a packet after the last one arrived and is
// read once it is half a packet late or, while the buffer fills again, once
// it would be half the delay old. Writes never wake it (a wake-up per
// received frame costs the network thread a system call and the reader a
// second wake-up when the block may not play yet); Close ends the wait at
// once.
#pragma once

#include <iax2/calls/iax2CallsLog.h>
#include <iax2/calls/iax2DelayEstimator.h>
#include <iax2/calls/iax2JitterConfig.h>
#include <iax2/calls/iax2PacketStore.h>
#include <iax2/calls/iax2PlayoutDecision.h>
#include <ptlib/tsamutex.h>

#include <algorithm>
#include <semaphore.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

struct XambIAX2JitterStatistics {
  uint32_t lost = 0;  // missing from the counter sequence, before recovery
  uint32_t outOfOrder = 0;
  uint32_t tooLate = 0;
  uint32_t repeats = 0;  // a timestamp already stored, whatever the counter
  uint32_t recoveryAttempts = 0;
  uint32_t rebuilt = 0;
  uint32_t overrunsTotal = 0;
  uint32_t packets = 0;
  uint32_t currentJitter = 0;  // delay now allowed, ms
  uint32_t targetJitter = 0;  // delay being moved towards, ms
};

template <class Frame, class Ops>
class XambIAX2JitterBufferCore {
 public:
  using TickSource = std::function<int64_t()>;  // milliseconds, monotonic

  static constexpr int maxWindowSize = XambIAX2JitterConfig::maxRecoveryWindow;

  XambIAX2JitterBufferCore(unsigned minJitter, unsigned maxJitter, unsigned frameTime, unsigned framesPerPacket,
                           TickSource tick = TickSource())
      : XambIAX2JitterBufferCore(XambIAX2JitterConfig::Make(minJitter, maxJitter, frameTime, framesPerPacket),
                                 std::move(tick))
  {}

  explicit XambIAX2JitterBufferCore(const XambIAX2JitterConfig& configuration, TickSource tick = TickSource())
      : tickSource(tick ? std::move(tick) : TickSource(&SteadyMilliseconds)),
        config(configuration),
        windowSize(std::clamp(config.recoveryWindow, 3, maxWindowSize)),
        store(config),
        estimator(config),
        playout(config)
  {
    IAXLOG(16,
           "XambIAX2JitterBuffer::XambIAX2JitterBuffer(): Jitter buffer ctor: setting "
               << "minJitter to " << config.minJitter << " and maxJitter to " << config.maxJitter);
    sem_init(&readWake, 0, 0);
  }

  virtual ~XambIAX2JitterBufferCore()
  {
    Close();
    ClearRecoveryWindow();
    sem_destroy(&readWake);
    IAXLOG(16, "~XambIAX2JitterBuffer\tDone");
  }

  XambIAX2JitterBufferCore(const XambIAX2JitterBufferCore&) = delete;
  XambIAX2JitterBufferCore& operator=(const XambIAX2JitterBufferCore&) = delete;

  virtual bool IsOpen()
  {
    TsaLockGuard guard(openMutex);
    return running;
  }

  virtual bool Open()
  {
    TsaLockGuard guard(openMutex);
    running = true;
    return true;
  }

  virtual bool Close()
  {
    TsaLockGuard guard(openMutex);
    if (!running)
      return false;
    shuttingDown = true;
    Reset(true);
    // A reader checks the flag after its sleep: this ends the sleep.
    sem_post(&readWake);
    ClearRecoveryWindow();
    running = false;
    return true;
  }

  // The packet time that paces a read which finds nothing to play (0: it
  // answers at once). Set before reads start.
  void SetEmptyReadWait(unsigned milliseconds) { emptyReadWaitMs = milliseconds; }

  // Fills `buffer` (length bytes); written tells how many are audio. False
  // only once the buffer is shutting down.
  virtual bool ReadData(uint8_t* buffer, int length, int& written)
  {
    written = 0;
    if (shuttingDown.load()) {
      IAXLOG(8, "XambIAX2JitterBuffer::ReadData - shutting down, returning immediately");
      return false;
    }
    if (buffer == nullptr || length < 0)
      return true;
    const std::span<uint8_t> out(buffer, size_t(length));
    const unsigned packetTime = emptyReadWaitMs.load();
    int64_t wait = ReadOnce(out, written, packetTime, false);
    if (written > 0 || packetTime == 0)
      return true;
    // The sleep holds no lock, and is a semaphore's rather than a condition
    // variable's: a mutex taken back after a condition wait costs its next
    // release a wake-up call into the kernel, on every read. After the first
    // sleep, a block that came meanwhile but is held back still plays at a
    // known moment: the read sleeps once more for it instead of answering
    // with nothing (the sink would take silence and the next read would wait
    // once more).
    for (int sleeps = 1;; ++sleeps) {
      SleepUnlessClosed(wait);
      if (shuttingDown.load())
        return false;
      wait = ReadOnce(out, written, packetTime, true);
      if (written > 0 || wait <= 0 || sleeps == 2)
        return true;
    }
  }

  // How long (ms) a read at `now` that found nothing to play sleeps: until
  // a held block is half the delay old, or else until the next block after
  // the last stored one is half a packet late (half the delay old while the
  // buffer fills again); a packet's time before any audio.
  int64_t EmptyReadWaitAt(int64_t now)
  {
    TsaLockGuard guard(bufferMutex);
    return EmptyReadWait(now, emptyReadWaitMs.load());
  }

  // Takes the frame over; from here on the buffer's own store keeps it
  // (and frees it with delete).
  virtual void WriteData(std::unique_ptr<Frame> owned)
  {
    if (owned == nullptr)
      return;
    TsaLockGuard guard(bufferMutex);
    WriteLocked(owned.release());
  }

 private:
  void WriteLocked(Frame* frame)
  {
    const unsigned frameCounter = Ops::FrameCounter(frame);
    if (frameCounter >= 256) {
      delete frame;
      return;
    }
    counter = int(frameCounter);
    keepFrame = true;
    int taken = -1;  // window index of the written frame, -1 when dropped

    if (!counterKnown) {
      // The first frame after start or after the window was cleared
      // opens the sequence; nothing before it counts as lost.
      counterKnown = true;
      ClearWindowFrames();
      window[0] = frame;
      windowFilled = 1;
      lastCounter = counter;
      taken = 0;
      counterDiff = 1;
    } else {
      int d = counter - lastCounter;
      if (d > 127)
        d -= 256;
      else if (d < -127)
        d += 256;
      counterDiff = d;

      if (d < 0) {
        ++outOfOrder;
        const int k = -d;
        if (k < windowSize && window[k] != nullptr) {
          delete window[k];
          window[k] = frame;
          keepFrame = false;
          taken = k;
        } else if (k < windowSize) {
          if (lost > 0)
            --lost;
          window[k] = frame;
          ++windowFilled;
          taken = k;
        } else {
          delete frame;
        }
      } else if (d == 0) {
        delete frame;
      } else {
        if (d >= windowSize) {
          ClearWindowFrames();
          window[0] = frame;
          windowFilled = 1;
        } else {
          for (int slot = windowSize - 1; slot >= 0; --slot) {
            const int to = slot + d;
            if (to >= windowSize) {
              if (window[slot] != nullptr) {
                delete window[slot];
                --windowFilled;
              }
            } else {
              window[to] = window[slot];
            }
            window[slot] = nullptr;
          }
          window[0] = frame;
          ++windowFilled;
        }
        taken = 0;
        lastCounter = counter;
        if (d > 1)
          lost += uint32_t(d - 1);
      }
    }

    if (windowFilled < windowSize && taken >= 0) {
      const int made = Ops::Recover(window, windowSize, output, windowSize - windowFilled, taken);
      const int count = std::max(made, 0);
      windowFilled += count;
      rebuilt += uint32_t(count);
      ++recoveryAttempts;
      rebuiltLast = count;
    }

    if (taken >= 0 && keepFrame)
      output[taken] = frame;

    for (int slot = windowSize - 1; slot >= 0; --slot) {
      Frame* f = output[slot];
      output[slot] = nullptr;
      if (f == nullptr)
        continue;
      const int mediaSize = Ops::MediaSize(f);
      const uint8_t* media = Ops::Media(f);
      if (mediaSize > 0 && media != nullptr)
        Store(std::span<const uint8_t>(media, size_t(mediaSize)), Ops::Timestamp16(f));
      else if (mediaSize <= 0)
        newSpurt = true;
    }
  }

 public:
  // Empties the stored audio and starts prebuffering again.
  virtual void Reset(bool lock)
  {
    TsaUniqueLock<TsaMutex> guard(bufferMutex, std::defer_lock);
    if (lock)
      guard.lock();
    store.Clear();
    playout.StartPrebuffering();
  }

  virtual void ClearRecoveryWindow()
  {
    TsaLockGuard guard(bufferMutex);
    ClearWindowFrames();
    lastCounter = 0;
    counter = 0;
    counterDiff = 0;
    counterKnown = false;
  }

  // Average jitter in microseconds over the samples taken since the last Take.
  unsigned GetCurrentJitter()
  {
    TsaLockGuard guard(bufferMutex);
    return estimator.AverageMicroseconds();
  }

  // Reads and clears the jitter samples in one step: average (us) and maximum (ms).
  void TakeJitterSamples(unsigned& averageMicroseconds, unsigned& maximumMilliseconds)
  {
    TsaLockGuard guard(bufferMutex);
    estimator.TakeSamples(averageMicroseconds, maximumMilliseconds);
  }

  XambIAX2JitterStatistics GetStatistics()
  {
    TsaLockGuard guard(bufferMutex);
    XambIAX2JitterStatistics s;
    s.lost = lost;
    s.outOfOrder = outOfOrder;
    s.tooLate = store.TooLate();
    s.repeats = store.Repeats();
    s.recoveryAttempts = recoveryAttempts;
    s.rebuilt = rebuilt;
    s.overrunsTotal = store.OverrunsTotal();
    s.packets = store.Packets();
    s.currentJitter = playout.CurrentJitter();
    s.targetJitter = estimator.Target();
    return s;
  }

  bool IsPrebuffering()
  {
    TsaLockGuard guard(bufferMutex);
    return playout.Prebuffering();
  }

  // Extended timestamps of the stored entries, oldest first (for reports and tests).
  std::vector<int64_t> GetStoredTimestamps()
  {
    TsaLockGuard guard(bufferMutex);
    return store.Timestamps();
  }

  unsigned GetMaxPackets() const { return store.MaxPackets(); }
  unsigned GetMinJitter() const { return config.minJitter; }
  unsigned GetMaxJitter() const { return config.maxJitter; }
  unsigned GetFrameTime() const { return config.frameTime; }
  unsigned GetFramesPerPacket() const { return config.framesPerPacket; }
  const XambIAX2JitterConfig& GetConfig() const { return config; }
  int GetRecoveryWindow() const { return windowSize; }

 private:
  static int64_t SteadyMilliseconds()
  {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  void Store(std::span<const uint8_t> media, unsigned timestamp16)
  {
    const bool spurt = newSpurt;
    newSpurt = false;
    const int64_t now = tickSource();
    const uint32_t repeats = store.Repeats();
    if (store.Insert(media, timestamp16, now, spurt) == XambIAX2PacketStore::Overrun::emptied)
      playout.StartPrebuffering();
    if (store.Repeats() != repeats)
      newSpurt = spurt;  // a repeat leaves the spurt mark to the next packet
    lastStoreTick = now;
    storedAny = true;
  }

  void SleepUnlessClosed(int64_t milliseconds)
  {
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += time_t(milliseconds / 1000);
    until.tv_nsec += long(milliseconds % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
      ++until.tv_sec;
      until.tv_nsec -= 1000000000L;
    }
    while (sem_clockwait(&readWake, CLOCK_MONOTONIC, &until) != 0 && errno == EINTR) {
    }
  }

  // One read under the lock. When it found nothing: how long the reader
  // sleeps before it reads again, for the empty-read wait (first read) or
  // for a held block (after a sleep).
  int64_t ReadOnce(std::span<uint8_t> out, int& written, unsigned packetTime, bool afterSleep)
  {
    TsaLockGuard guard(bufferMutex);
    const int64_t now = tickSource();
    written = playout.Read(store, estimator, out, now);
    if (written > 0 || (packetTime == 0 && !afterSleep))
      return 0;
    return afterSleep ? HeldBlockWait(now) : EmptyReadWait(now, packetTime);
  }

  // How long (ms) until a stored block held back (the buffer fills again,
  // or a talk spurt starts) is half the delay old and plays; 0 when no
  // block is held or it may play now.
  int64_t HeldBlockWait(int64_t now) const TSA_REQUIRES(bufferMutex)
  {
    if (store.Empty() || !(playout.Prebuffering() || store.Oldest().startOfSpurt))
      return 0;
    const int64_t playable = store.Oldest().arrivalTick + int64_t(playout.CurrentJitter() / 2);
    return playable > now ? playable - now : 0;
  }

  int64_t EmptyReadWait(int64_t now, unsigned packetTime) const TSA_REQUIRES(bufferMutex)
  {
    const int64_t packet = std::max<int64_t>(packetTime, 1);
    const int64_t halfDelay = int64_t(playout.CurrentJitter() / 2);
    if (!storedAny || now < lastStoreTick)
      return packet;
    // A stored block held back plays once it is half the delay old: waking
    // before that only finds it held again.
    if (const int64_t held = HeldBlockWait(now); held > 0)
      return held;
    // The first of lastStoreTick + k * packet + late (k >= 1) after now: late
    // is half a packet, or half the delay when the buffer fills again (a
    // block that comes on time is held that long).
    const int64_t late = store.Empty() && playout.Prebuffering() ? std::max(packet / 2, halfDelay) : packet / 2;
    const int64_t first = lastStoreTick + packet + late;
    if (now < first)
      return first - now;
    return packet - (now - first) % packet;
  }

  void ClearWindowFrames()
  {
    for (int i = 0; i < windowSize; ++i) {
      delete window[i];
      window[i] = nullptr;
      output[i] = nullptr;
    }
    windowFilled = 0;
  }

  TickSource tickSource;

  TsaMutex openMutex;
  bool running TSA_GUARDED_BY(openMutex) = false;
  std::atomic<bool> shuttingDown{false};
  std::atomic<unsigned> emptyReadWaitMs{0};

  const XambIAX2JitterConfig config;
  const int windowSize;  // recovery window in use, frames

  TsaMutex bufferMutex;  // guards everything below
  XambIAX2PacketStore store;
  XambIAX2DelayEstimator estimator;
  XambIAX2PlayoutDecision playout;
  bool newSpurt = true;
  bool storedAny = false;  // some audio was stored since the buffer was made
  int64_t lastStoreTick = 0;  // when audio was last stored
  sem_t readWake;  // posted by Close only

  bool keepFrame = true;
  bool counterKnown = false;
  int lastCounter = 0;
  int counter = 0;
  int counterDiff = 0;
  int rebuiltLast = 0;
  int windowFilled = 0;
  Frame* window[maxWindowSize] = {};
  Frame* output[maxWindowSize] = {};
  uint32_t outOfOrder = 0;
  uint32_t lost = 0;
  uint32_t recoveryAttempts = 0;
  uint32_t rebuilt = 0;
};
