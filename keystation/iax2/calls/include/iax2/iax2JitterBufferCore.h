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
// Locking: bufferMutex guards the list, the recovery window and every counter;
// openMutex guards running and is always taken before bufferMutex.
#pragma once

#include <iax2/iax2CallsLog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// GetStatistics fills this under one lock, so the numbers belong to the same moment. Neither Reset
// nor ClearRecoveryWindow clears the totals.
struct XambIAX2JitterStatistics {
  uint32_t lost = 0;  // missing from the counter sequence, before recovery
  uint32_t outOfOrder = 0;
  // Entries stamped more than maxJitter before the newest one; they are counted but still stored.
  uint32_t tooLate = 0;
  uint32_t recoveryAttempts = 0;
  uint32_t rebuilt = 0;
  uint32_t overrunsTotal = 0;
  uint32_t packets = 0;
  uint32_t currentJitter = 0;  // delay now allowed, ms
  uint32_t targetJitter = 0;  // delay being moved towards, ms
};

// Data passes through two stores. WriteData places a frame in the recovery window by its 8-bit
// counter, lets Ops::Recover fill gaps there, and copies the media into a list of entries kept by
// timestamp. ReadData pops entries from the old end, measures jitter on them, adapts the allowed
// delay and discards audio when the backlog grows too long. Frames stay in the window after their
// media is copied, as material for later recovery.
template <class Frame, class Ops>
class XambIAX2JitterBufferCore {
 public:
  using TickSource = std::function<int64_t()>;  // milliseconds, monotonic

  static constexpr int windowSize = 4;
  static constexpr int maxPayload = 1500;

  // maxJitter is raised to minJitter when given smaller, and a frameTime of 0 becomes 1 so that
  // timestamps still advance. maxPackets allows one entry per 5 ms of maxJitter plus one, so 200
  // ms gives 41; it reads the member maxJitter, which must stay declared before it.
  XambIAX2JitterBufferCore(unsigned minJitter_, unsigned maxJitter_, unsigned frameTime_, unsigned framesPerPacket_,
                           TickSource tick = TickSource())
      : tickSource(tick ? std::move(tick) : TickSource(&SteadyMilliseconds)),
        minJitter(minJitter_),
        maxJitter(std::max(maxJitter_, minJitter_)),
        frameTime(frameTime_ == 0 ? 1 : frameTime_),
        framesPerPacket(framesPerPacket_),
        maxPackets(maxJitter / 5 + 1),
        currentJitter(minJitter_),
        targetJitter(minJitter_)
  {
    IAXLOG(16,
           "XambIAX2JitterBuffer::XambIAX2JitterBuffer(): Jitter buffer ctor: setting "
               << "minJitter to " << minJitter << " and maxJitter to " << maxJitter);
    for (int i = 0; i < windowSize; ++i) {
      window[i] = nullptr;
      output[i] = nullptr;
    }
  }

  virtual ~XambIAX2JitterBufferCore()
  {
    // Close does nothing on a buffer that is not open, so the window is cleared once more to free
    // frames written without Open.
    Close();
    ClearRecoveryWindow();
    IAXLOG(16, "~XambIAX2JitterBuffer\tDone");
  }

  XambIAX2JitterBufferCore(const XambIAX2JitterBufferCore&) = delete;
  XambIAX2JitterBufferCore& operator=(const XambIAX2JitterBufferCore&) = delete;

  virtual bool IsOpen()
  {
    std::lock_guard<std::mutex> guard(openMutex);
    return running;
  }

  virtual bool Open()
  {
    std::lock_guard<std::mutex> guard(openMutex);
    running = true;
    return true;
  }

  virtual bool Close()
  {
    std::lock_guard<std::mutex> guard(openMutex);
    if (!running)
      return false;
    // Set before the emptying, so that a reader arriving from now on returns false without waiting
    // for bufferMutex.
    shuttingDown = true;
    Reset(true);
    ClearRecoveryWindow();
    running = false;
    return true;
  }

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
    std::lock_guard<std::mutex> guard(bufferMutex);
    written = 0;
    const int64_t now = tickSource();

    // An empty buffer plays silence with written at 0 and goes back to prebuffering. With no
    // stored audio to cut, the delay can move to the target at once.
    if (oldest == nullptr) {
      prebuffering = true;
      currentJitter = targetJitter;
      std::memset(buffer, 0, size_t(length));
      return true;
    }

    // Counts the entries, from the oldest, that cover length bytes: 480 bytes in entries of 160
    // give 3. The discard loops below use it to leave enough audio for this read.
    int framesNeeded = 0;
    {
      int sum = 0;
      for (Entry* e = oldest; e != nullptr; e = e->newer) {
        ++framesNeeded;
        sum += e->length;
        if (sum >= length)
          break;
      }
    }

    const int64_t newestStamp = newest->timestamp;
    // Reducing costs nothing while the stored span is shorter than the allowed delay: with
    // currentJitter 200, targetJitter 60 and a span of 100 ms, currentJitter falls to 100 and no
    // audio is dropped.
    if (targetJitter < currentJitter && newestStamp - oldest->timestamp < int64_t(currentJitter))
      currentJitter = uint32_t(std::max<int64_t>(newestStamp - oldest->timestamp, targetJitter));

    if (prebuffering) {
      // Zero means there is no previous entry to measure against; the silence in between would
      // otherwise count as jitter.
      lastWriteTimestamp = 0;
      lastWriteTick = 0;
      // Prebuffering ends once the oldest entry has waited half the allowed delay, 50 ms for a
      // currentJitter of 100, or earlier when the list is full.
      if (now - oldest->arrivalTick < int64_t(currentJitter / 2) && packets < maxPackets) {
        std::memset(buffer, 0, size_t(length));
        IAXLOG(8,
               "-----------------------------------------"
                   << " prebuffering\noldest stamp: " << oldest->timestamp << "\nnewest stamp: " << newest->timestamp
                   << "\nnbr of packets: " << packets);
        return true;
      }
      prebuffering = false;
    }

    // The first entry of a talk spurt is held for the same half delay even outside prebuffering,
    // which rebuilds the cushion after a pause. A full list does not shorten this wait.
    if (oldest->startOfSpurt && now - oldest->arrivalTick < int64_t(currentJitter / 2)) {
      lastWriteTimestamp = 0;
      lastWriteTick = 0;
      std::memset(buffer, 0, size_t(length));
      return true;
    }

    int i = 0;
    // Whole entries are copied while they fit, and bytes beyond written are left as they were. An
    // oldest entry longer than length ends the loop at once.
    while (oldest != nullptr && written + oldest->length <= length) {
      Entry* current = PopOldest();
      if (current->startOfSpurt) {
        lastWriteTimestamp = 0;
        lastWriteTick = 0;
      }

      if (lastWriteTimestamp != 0 && lastWriteTick != 0) {
        int64_t s = 0;
        // An entry that is older by stamp or by arrival than the previous one gives no sample: s
        // stays 0 and the averages are untouched.
        if (!(current->timestamp < lastWriteTimestamp || current->arrivalTick < lastWriteTick)) {
          // The gap in arrival minus the gap in timestamps: arriving 25 ms after the previous
          // entry with stamps 20 ms apart gives 5. The sign is dropped, so early and late count
          // alike.
          int64_t sample = (current->arrivalTick - lastWriteTick) + (lastWriteTimestamp - current->timestamp);
          if (sample < 0)
            sample = -sample;
          if (uint64_t(sample) > jitterMax) {
            jitterMax = uint32_t(std::min<int64_t>(sample, UINT32_MAX));
            if (sample > 50000) {
              IAXLOG(8,
                     "         currentElement->tick =  "
                         << current->arrivalTick << "\n                lastWriteTick = -" << lastWriteTick
                         << "\n           lastWriteTimestamp = +" << lastWriteTimestamp
                         << "\ncurrentElement->fullTimestamp = -" << current->timestamp);
            }
          }
          jitterSum += uint64_t(sample);
          ++jitterSamples;
          s = 2 * sample;
        }
        // s is twice the sample. At currentJitter 100 a sample of 45 gives s = 90, above the limit
        // of 80, so a pending reduction is called off and the observation period starts again.
        if (s > int64_t(currentJitter) * 80 / 100) {
          targetJitter = currentJitter;
          lastAdjustTick = now;
          adjustCount = 0;
          maxSample = 0;
        } else {
          maxSample = std::max(maxSample, s);
          ++adjustCount;
          // The target rises until s fills 80 percent of it: with targetJitter 40 a sample of 20
          // gives s = 40, above 32, and the target becomes 50.
          if (s > int64_t(targetJitter) * 80 / 100)
            targetJitter = uint32_t(std::min<int64_t>(s * 100 / 80, maxJitter));
        }
      }

      lastWriteTimestamp = current->timestamp;
      lastWriteTick = current->arrivalTick;

      if (newestStamp - current->timestamp > int64_t(currentJitter)) {
        lastAdjustTick = now;
        adjustCount = 0;
        maxSample = 0;
        lastWriteTimestamp = 0;
        lastWriteTick = 0;
        if (i == 0) {
          if (!firstWriteDone) {
            // Before the first output the excess is dropped down to currentJitter, as no playing
            // audio is interrupted. current is already popped and not counted in packets, so the
            // last condition means the read can still be filled after current is freed.
            while (oldest != nullptr && newestStamp - current->timestamp > int64_t(currentJitter) &&
                   int(packets) >= framesNeeded) {
              IAXLOG(8,
                     "------------------------ buffersize exceeded current jitter time"
                         << "\n                         not done first write - trashing current frame\n"
                         << "current time stamp: " << current->timestamp << "\noldest stamp: " << oldest->timestamp
                         << "\tnewest stamp: " << newestStamp << "\nnbr of packets: " << packets);
              FreeEntry(current);
              current = PopOldest();
            }
          } else {
            // Once audio has been played, nothing is cut until the span passes maxJitter. Below
            // that the delay grows instead: with currentJitter 100, maxJitter 200 and a span of
            // 150, both jitter values become 150.
            while (oldest != nullptr && newestStamp - current->timestamp > int64_t(maxJitter) &&
                   int(packets) >= framesNeeded) {
              currentJitter = maxJitter;
              IAXLOG(8,
                     "------------------------ buffersize exceeded max jitter time"
                         << "\n                        - trashing oldest frame\n"
                         << "current time stamp: " << current->timestamp << "\noldest stamp: " << oldest->timestamp
                         << "\tnewest stamp: " << newestStamp << "\nnbr of packets: " << packets);
              FreeEntry(current);
              current = PopOldest();
            }
            if (newestStamp - current->timestamp > int64_t(currentJitter))
              currentJitter = uint32_t(std::min<int64_t>(newestStamp - current->timestamp, UINT32_MAX));
            targetJitter = currentJitter;
          }
        }
      } else {
        // After more than 5000 ms and at least 50 measured entries, the target follows the largest
        // s seen, but falls no lower than half its old value or minJitter. Target 100 with
        // maxSample 24 gives 30, which is raised to 50.
        if (now - lastAdjustTick > 5000 && adjustCount >= 50) {
          int64_t m = maxSample * 100 / 80;
          if (m < int64_t(targetJitter / 2))
            m = targetJitter / 2;
          if (m < int64_t(minJitter))
            m = minJitter;
          targetJitter = uint32_t(m);
          maxSample = 0;
          adjustCount = 0;
          lastAdjustTick = now;
        }
        if (targetJitter < currentJitter && allowReduction && newest != nullptr) {
          // Drops from the new end, so the audio next in line stays continuous. The bound counts
          // the entry in hand: with 3 needed and i at 0 the loop stops at 2 stored, which together
          // with current make 3.
          while (newest != nullptr && newest->timestamp - current->timestamp > int64_t(targetJitter) &&
                 int(packets) >= framesNeeded - i) {
            IAXLOG(8,
                   "------------------------ doing immediate jitter reduction"
                       << "\n                    - trashing newest frame\n"
                       << "current time stamp: " << current->timestamp
                       << "\noldest stamp: " << (oldest ? oldest->timestamp : 0)
                       << "\tnewest stamp: " << newest->timestamp << "\nnbr of packets: " << packets);
            FreeEntry(PopNewest());
            lastWriteTimestamp = 0;
            lastWriteTick = 0;
          }
          currentJitter = targetJitter;
        }
      }

      // A later entry taken in place of a discarded one may not fit the
      // room left: it goes back to the front for the next read.
      if (written + current->length > length) {
        PushOldest(current);
        break;
      }
      std::memcpy(buffer + written, current->payload, size_t(current->length));
      written += current->length;
      FreeEntry(current);
      ++i;
      firstWriteDone = true;
    }
    return true;
  }

  // Takes the frame over; from here on the buffer's own store keeps it
  // (and frees it with delete).
  virtual void WriteData(std::unique_ptr<Frame> owned)
  {
    if (owned == nullptr)
      return;
    // From here on the raw pointer must end up in window or be deleted on every path below.
    Frame* frame = owned.release();
    std::lock_guard<std::mutex> guard(bufferMutex);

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
      // The counter wraps at 256, so the shorter way round is taken: from 254 to 1 the difference
      // -253 becomes 3, and from 2 to 250 the difference 248 becomes -8, a late frame.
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
          // The place was filled earlier, by the network or by recovery, and its media was stored
          // then. The new frame replaces the old one as recovery material but is not stored again.
          keepFrame = false;
          taken = k;
        } else if (k < windowSize) {
          // The frame was late rather than lost, so the count is taken back. The test keeps the
          // unsigned value from wrapping when the place lies before the first frame of the
          // sequence.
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
          // Shifts from the high end down, so a frame is moved before its place is overwritten.
          // With d = 1, slot 3 is freed, 2 moves to 3, 1 to 2 and 0 to 1.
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

    // Runs after the new frame has its place, so that Recover can draw on it. Rebuilt frames are
    // owned by window; output merely points at them so that they get stored below.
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

    // The highest slot has the oldest counter, so rebuilt frames are stored ahead of newer ones.
    // output is emptied without deleting, as window still owns the frames.
    for (int slot = windowSize - 1; slot >= 0; --slot) {
      Frame* f = output[slot];
      output[slot] = nullptr;
      if (f == nullptr)
        continue;
      // A frame without media is not stored; it makes the next stored entry the start of a talk
      // spurt.
      const int mediaSize = Ops::MediaSize(f);
      const uint8_t* media = Ops::Media(f);
      if (mediaSize > 0 && media != nullptr)
        Store(media, mediaSize, Ops::Timestamp16(f));
      else if (mediaSize <= 0)
        newSpurt = true;
    }
  }

  // Empties the stored audio and starts prebuffering again.
  virtual void Reset(bool lock)
  {
    // Store passes false because it already runs under bufferMutex, which is not recursive. The
    // jitter values, the timestamp state and the recovery window are left as they are.
    std::unique_lock<std::mutex> guard(bufferMutex, std::defer_lock);
    if (lock)
      guard.lock();
    while (oldest != nullptr)
      FreeEntry(PopOldest());
    packets = 0;
    overrunsConsecutive = 0;
    prebuffering = true;
  }

  // Frees the held frames and forgets the sequence, so the next frame restarts it at whatever
  // counter it carries and adds nothing to lost. Stored audio is not touched.
  virtual void ClearRecoveryWindow()
  {
    std::lock_guard<std::mutex> guard(bufferMutex);
    ClearWindowFrames();
    lastCounter = 0;
    counter = 0;
    counterDiff = 0;
    counterKnown = false;
  }

  // Average jitter in microseconds over the samples taken since the last Take.
  unsigned GetCurrentJitter()
  {
    std::lock_guard<std::mutex> guard(bufferMutex);
    // jitterSum is in milliseconds, hence the factor: 30 ms over 4 samples give 7500.
    return jitterSamples == 0 ? 0 : unsigned(jitterSum * 1000 / jitterSamples);
  }

  // Reads and clears the jitter samples in one step: average (us) and maximum (ms).
  void TakeJitterSamples(unsigned& averageMicroseconds, unsigned& maximumMilliseconds)
  {
    std::lock_guard<std::mutex> guard(bufferMutex);
    averageMicroseconds = jitterSamples == 0 ? 0 : unsigned(jitterSum * 1000 / jitterSamples);
    maximumMilliseconds = jitterMax;
    jitterSum = 0;
    jitterSamples = 0;
    jitterMax = 0;
  }

  XambIAX2JitterStatistics GetStatistics()
  {
    std::lock_guard<std::mutex> guard(bufferMutex);
    XambIAX2JitterStatistics s;
    s.lost = lost;
    s.outOfOrder = outOfOrder;
    s.tooLate = tooLate;
    s.recoveryAttempts = recoveryAttempts;
    s.rebuilt = rebuilt;
    s.overrunsTotal = overrunsTotal;
    s.packets = packets;
    s.currentJitter = currentJitter;
    s.targetJitter = targetJitter;
    return s;
  }

  bool IsPrebuffering()
  {
    std::lock_guard<std::mutex> guard(bufferMutex);
    return prebuffering;
  }

  // Extended timestamps of the stored entries, oldest first (for reports and tests).
  std::vector<int64_t> GetStoredTimestamps()
  {
    std::lock_guard<std::mutex> guard(bufferMutex);
    std::vector<int64_t> out;
    for (Entry* e = oldest; e != nullptr; e = e->newer)
      out.push_back(e->timestamp);
    return out;
  }

  unsigned GetMaxPackets() const { return maxPackets; }
  unsigned GetMinJitter() const { return minJitter; }
  unsigned GetMaxJitter() const { return maxJitter; }
  unsigned GetFrameTime() const { return frameTime; }
  unsigned GetFramesPerPacket() const { return framesPerPacket; }

 private:
  // List node with its own copy of the media, independent of the frame's life. arrivalTick is
  // local time, timestamp the sender's extended time, both in milliseconds.
  struct Entry {
    uint8_t payload[maxPayload];
    int length = 0;
    int64_t arrivalTick = 0;
    int64_t timestamp = 0;
    bool startOfSpurt = false;
    Entry* newer = nullptr;
    Entry* older = nullptr;
  };

  static int64_t SteadyMilliseconds()
  {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // Extends the 16-bit packet count of a frame to a millisecond timestamp.
  int64_t ExtendTimestamp(unsigned t16)
  {
    const int t = int(t16 & 0xFFFF);
    const int d = t - lastCounter16;
    if (d > 0) {
      // After a wrap, a very large step forward is a late frame from before it: last 2 and t 65534
      // give d = 65532, which is 4 counts back, or 80 ms at frameTime 20. The state stays put, so
      // the next frame is still measured from the newest.
      if (d > 61440 && wrapped)
        return extendedTimestamp - int64_t(65536 - d) * frameTime;
      lastCounter16 = t;
      extendedTimestamp += int64_t(d) * frameTime;
      return extendedTimestamp;
    }
    if (d < 0) {
      // Small steps back are late frames and leave the state alone; larger ones mean that the
      // count wrapped. Last 65534 and t 2 give -65532 + 65536 = 4 counts forward.
      if (d > -4095)
        return extendedTimestamp + int64_t(d) * frameTime;
      extendedTimestamp += int64_t(d + 65536) * frameTime;
      lastCounter16 = t;
      wrapped = true;
      return extendedTimestamp;
    }
    return extendedTimestamp;
  }

  void Store(const uint8_t* media, int mediaSize, unsigned timestamp16)
  {
    // The entry is not linked in yet, so the dropping or Reset below cannot recycle it.
    Entry* entry = TakeFreeEntry();
    entry->length = std::min(mediaSize, int(maxPayload));
    std::memcpy(entry->payload, media, size_t(entry->length));
    entry->timestamp = ExtendTimestamp(timestamp16);
    entry->arrivalTick = tickSource();

    if (packets < maxPackets) {
      overrunsConsecutive = 0;
    } else {
      ++overrunsTotal;
      ++overrunsConsecutive;
      IAXLOG(8,
             "buffer overrun - overruns total: " << overrunsTotal << ", consecutive overruns: " << overrunsConsecutive);
      // Up to 20 overruns in a row replace the oldest entry one for one, which holds packets at
      // maxPackets. The 21st empties the list and prebuffering begins again.
      if (overrunsConsecutive <= 20) {
        if (oldest != nullptr)
          FreeEntry(PopOldest());
      } else {
        Reset(false);
      }
    }

    entry->startOfSpurt = newSpurt;
    newSpurt = false;

    if (oldest == nullptr) {
      entry->older = entry->newer = nullptr;
      oldest = newest = entry;
    } else if (entry->timestamp > newest->timestamp) {
      entry->older = newest;
      entry->newer = nullptr;
      newest->newer = entry;
      newest = entry;
    } else if (entry->timestamp <= oldest->timestamp) {
      if (newest->timestamp - entry->timestamp > int64_t(maxJitter))
        ++tooLate;
      entry->newer = oldest;
      entry->older = nullptr;
      oldest->older = entry;
      oldest = entry;
    } else {
      if (newest->timestamp - entry->timestamp > int64_t(maxJitter))
        ++tooLate;
      Entry* after = newest;
      while (after->timestamp > entry->timestamp)
        after = after->older;  // stops at oldest at the latest
      entry->older = after;
      entry->newer = after->newer;
      after->newer->older = entry;
      after->newer = entry;
    }
    ++packets;
  }

  // Unlinks the oldest entry and hands it to the caller, who must pass it to FreeEntry or
  // PushOldest to bring it back into use. Null on an empty list.
  Entry* PopOldest()
  {
    Entry* e = oldest;
    if (e == nullptr)
      return nullptr;
    oldest = e->newer;
    if (oldest != nullptr)
      oldest->older = nullptr;
    else
      newest = nullptr;
    e->newer = e->older = nullptr;
    --packets;
    return e;
  }

  Entry* PopNewest()
  {
    Entry* e = newest;
    if (e == nullptr)
      return nullptr;
    newest = e->older;
    if (newest != nullptr)
      newest->newer = nullptr;
    else
      oldest = nullptr;
    e->newer = e->older = nullptr;
    --packets;
    return e;
  }

  // Undoes PopOldest. Nothing is sorted here, so the entry must not be newer than the present
  // oldest.
  void PushOldest(Entry* e)
  {
    e->older = nullptr;
    e->newer = oldest;
    if (oldest != nullptr)
      oldest->older = e;
    else
      newest = e;
    oldest = e;
    ++packets;
  }

  // Reuses a returned entry when there is one. Old contents remain in it, so Store has to set the
  // length, stamps, spurt flag and links itself.
  Entry* TakeFreeEntry()
  {
    if (!freeEntries.empty()) {
      Entry* e = freeEntries.back();
      freeEntries.pop_back();
      return e;
    }
    allEntries.push_back(std::make_unique<Entry>());
    return allEntries.back().get();
  }

  // Expects an entry that is already unlinked: its links are cleared here, and packets is left to
  // the Pop methods.
  void FreeEntry(Entry* e)
  {
    if (e == nullptr)
      return;
    e->newer = e->older = nullptr;
    freeEntries.push_back(e);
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

  std::mutex openMutex;
  bool running = false;  // guarded by openMutex
  // Atomic because ReadData tests it before taking bufferMutex.
  std::atomic<bool> shuttingDown{false};

  std::mutex bufferMutex;  // guards everything below
  bool prebuffering = true;
  bool firstWriteDone = false;
  const bool allowReduction = true;
  bool newSpurt = true;

  Entry* oldest = nullptr;
  Entry* newest = nullptr;
  // Owns the entries for the buffer's whole life. The list and freeEntries hold plain pointers,
  // which stay valid as this vector grows because each entry is its own allocation.
  std::vector<std::unique_ptr<Entry>> allEntries;
  std::vector<Entry*> freeEntries;

  const unsigned minJitter;
  const unsigned maxJitter;
  const unsigned frameTime;
  const unsigned framesPerPacket;
  const unsigned maxPackets;
  unsigned packets = 0;

  uint32_t overrunsTotal = 0;
  uint32_t overrunsConsecutive = 0;
  uint32_t tooLate = 0;
  uint64_t jitterSum = 0;
  uint32_t jitterSamples = 0;
  uint32_t jitterMax = 0;
  uint32_t currentJitter;
  uint32_t targetJitter;

  int lastCounter16 = 0;
  // The stamp that belongs to lastCounter16; the two must move together.
  int64_t extendedTimestamp = 0;
  bool wrapped = false;

  int64_t lastWriteTimestamp = 0;
  int64_t lastWriteTick = 0;
  int64_t lastAdjustTick = 0;
  // Largest doubled sample since adjustCount was last zeroed.
  int64_t maxSample = 0;
  unsigned adjustCount = 0;

  bool keepFrame = true;
  bool counterKnown = false;
  int lastCounter = 0;
  int counter = 0;
  int counterDiff = 0;
  int rebuiltLast = 0;
  int windowFilled = 0;
  // The index is the distance behind lastCounter: with lastCounter 20, window[3] is the place of
  // counter 17. The frames here are owned, while output holds second pointers to them.
  Frame* window[windowSize];
  Frame* output[windowSize];
  uint32_t outOfOrder = 0;
  uint32_t lost = 0;
  uint32_t recoveryAttempts = 0;
  uint32_t rebuilt = 0;
};
