/*
 * Turns one talker's packets into a steady stream of decoded audio, using a jitter buffer that
 * adapts its delay. ProcessIncomingAudioFrame stamps, decodes and silence-checks a packet, then
 * Insert places it in a list sorted by timestamp; ReadAudioFrame takes frames from the old end and
 * decides when to wait, drop or leave a gap. Both sides share the list, the entry pool and the
 * timing state under one lock. Queue depth is measured in milliseconds between the oldest and
 * newest timestamps, and is steered between minJitter and maxJitter through target.
 */
#include <mediaengine/pelmarinTrack.h>

#include <ivp/ivpFilter.h>
#include <ivp/ivpFrameManip.h>

#include <keystation/config.h>

#include <iax2/iax2MiniFrame.h>
#include <opal/transcoders.h>
#include <ptlib/timer.h>
#include <ptlib/trace.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr PINDEX kEntryPayload = 2048;
constexpr int kLateRunFlush = 15;
constexpr int kCalmReads = 100;

uint32_t PTimerTick()
{
  return static_cast<uint32_t>(PTimer::Tick().GetMilliSeconds());
}

// ITU-T G.711 mu-law code of a 16-bit linear sample.
uint8_t LinearToMuLaw(int16_t sample)
{
  // The bias puts a set bit at position 7 or above, so the search below finds a segment for every
  // input. Clipping at 32635 keeps the biased sum at 32767, within 15 bits.
  constexpr int kBias = 0x84;
  constexpr int kClip = 32635;
  int s = sample;
  const int sign = s < 0 ? 0x80 : 0;
  if (s < 0)
    s = -s;
  if (s > kClip)
    s = kClip;
  s += kBias;
  // For sample 1000 the biased value is 1132, whose top bit 0x400 gives exponent 3 and mantissa 1.
  // The inverted code is 0xCE.
  int exponent = 7;
  for (int mask = 0x4000; (s & mask) == 0 && exponent > 0; mask >>= 1)
    --exponent;
  const int mantissa = (s >> (exponent + 3)) & 0x0F;
  return static_cast<uint8_t>(~(sign | (exponent << 4) | mantissa));
}

void RestartMeasurement(PelmarinAudioLevelDetector& d)
{
  // Starts at the largest value so that the first signal level replaces it.
  d.signalMinimum = 0xFFFFFFFFu;
  d.silenceMaximum = 0;
  d.signalFrames = 0;
  d.silenceFrames = 0;
}

}  // namespace

// The period and both deadbands are counted in DetectSilence calls, not milliseconds; the track
// constructor converts them.
std::unique_ptr<PelmarinAudioLevelDetector> CreateSilenceDetector(uint32_t adaptivePeriod, uint32_t signalDeadband,
                                                                  uint32_t silenceDeadband)
{
  auto d = std::make_unique<PelmarinAudioLevelDetector>();
  d->adaptivePeriod = adaptivePeriod;
  d->signalDeadband = signalDeadband;
  d->silenceDeadband = silenceDeadband;
  return d;
}

// Returns 1 in a talk burst, 0 in silence and -1 for unusable input. The answer is the smoothed
// burst state, not the verdict on this one block.
int DetectSilence(PelmarinAudioLevelDetector* d, const BYTE* samples, int byteCount, int& level)
{
  if (d == nullptr || samples == nullptr || byteCount <= 0)
    return -1;
  level = MeanAbsoluteSample(samples, byteCount);
  if (byteCount < 2)
    return 0;  // not one whole sample: no level to measure, so silent
  // The XOR undoes the code's inversion, so louder blocks give larger numbers: a mean of 0 gives
  // 0, and 1000 gives 0x31, or 49.
  const uint32_t logLevel = LinearToMuLaw(static_cast<int16_t>(std::min(level, 32767))) ^ 0xFFu;

  const bool signal = logLevel > d->threshold;
  // A block that agrees with the current state clears the count, so scattered loud or quiet blocks
  // do not add up to a change of state.
  if (signal == (d->inTalkBurst != 0)) {
    d->transitionCount = 0;
  } else {
    ++d->transitionCount;
    const uint32_t deadband = d->inTalkBurst != 0 ? d->silenceDeadband : d->signalDeadband;
    if (d->transitionCount >= deadband) {
      d->inTalkBurst = d->inTalkBurst != 0 ? 0 : 1;
      RestartMeasurement(*d);
    }
  }

  // Zero means not yet calibrated. The first level above 1 seeds the threshold with half its
  // value, 49 giving 24; a level of 1 would halve to 0 and leave it unset.
  if (d->threshold == 0) {
    if (logLevel > 1)
      d->threshold = logLevel / 2;
    return 0;
  }
  if (signal) {
    d->signalMinimum = std::min(d->signalMinimum, logLevel);
    ++d->signalFrames;
  } else {
    d->silenceMaximum = std::max(d->silenceMaximum, logLevel);
    ++d->silenceFrames;
  }
  if (d->signalFrames + d->silenceFrames > d->adaptivePeriod) {
    if (d->signalFrames >= d->adaptivePeriod) {
      // Nearly all signal: move a quarter of the way up to the quietest signal level. With
      // threshold 24 and minimum 48 the step is 6. The difference cannot wrap, since signal levels
      // lie above the threshold.
      const uint32_t step = (d->signalMinimum - d->threshold) / 4;
      if (step != 0)
        d->threshold += step;
    } else if (d->silenceFrames >= d->adaptivePeriod) {
      // Nearly all silence: move halfway to the loudest silence, plus one. Threshold 24 and
      // maximum 10 give 18, and the value settles one above the loudest silence.
      const uint32_t next = (d->threshold + d->silenceMaximum) / 2 + 1;
      if (next != d->threshold)
        d->threshold = next;
    } else if (d->signalFrames > d->silenceFrames) {
      ++d->threshold;
    }
    RestartMeasurement(*d);
  }
  return d->inTalkBurst != 0 ? 1 : 0;
}

PObject::Comparison UserKey::Compare(const PObject& obj) const
{
  const auto* other = dynamic_cast<const UserKey*>(&obj);
  if (other == nullptr)
    return PObject::Compare(obj);
  if (userId < other->userId)
    return LessThan;
  return userId > other->userId ? GreaterThan : EqualTo;
}

BufferEntry::BufferEntry()
{
  // Each pooled entry carries one frame; decoding and playback both index frames[0].
  frames.Append(new RTP_DataFrame(kEntryPayload));
}

// A reused entry still holds its previous timestamp, flags and audio, so the caller must set them
// before queueing it.
std::unique_ptr<BufferEntry> BufferEntryList::TakeEntry()
{
  if (entries.empty())
    return std::make_unique<BufferEntry>();
  std::unique_ptr<BufferEntry> entry = std::move(entries.back());
  entries.pop_back();
  return entry;
}

void BufferEntryList::ReturnEntry(std::unique_ptr<BufferEntry> entry)
{
  entry->next = nullptr;
  entry->prev = nullptr;
  entries.push_back(std::move(entry));
}

// Takes ownership of the decoder.
PelmarinTrack::PelmarinTrack(OpalTranscoder* dec, uint32_t minJ, uint32_t maxJ, uint32_t frameMs, uint32_t framesPerPkt,
                             bool withSilenceDetector, TickSource tickSource)
    : tick(tickSource ? std::move(tickSource) : TickSource(&PTimerTick)),
      minJitter(minJ),
      maxJitter(maxJ),
      frameDuration(frameMs),
      framesPerPacket(framesPerPkt),
      packetTime(frameMs * framesPerPkt),
      decoder(dec),
      decoderInput(kEntryPayload)
{
  PTRACE(2,
         "PelmarinTrack::Ctor - min=" << minJitter << ", maxJitterTime=" << maxJitter << ", frameDuration="
                                      << frameDuration << ", nbrOfFramesPerPacket=" << framesPerPacket);
  if (withSilenceDetector) {
    QuintarConfig matrix(&PelmarinConfig::Instance());
    const int period = matrix.GetSilenceDetectAdaptivePeriod();
    const int signal = matrix.GetSilenceDetectSignalDeadband();
    const int silence = matrix.GetSilenceDetectSilenceDeadband();
    // Converts milliseconds to whole packets, rounding down: 600 ms at 60 ms per packet is 10.
    auto frames = [this](int ms) { return packetTime == 0 || ms <= 0 ? 0u : static_cast<uint32_t>(ms) / packetTime; };
    silenceDetector = CreateSilenceDetector(frames(period), frames(signal), frames(silence));
    PTRACE(2,
           "PelmarinTrack::Ctor() silence detector CREATED"
               << "\n\t\tadaptivePeriod=" << period << "\n\t\tsignalDeadband=" << signal
               << "\n\t\tsilenceDeadband=" << silence);
  }
  if (maxJitter < minJitter)
    std::swap(minJitter, maxJitter);
  // Unless both limits are equal, which fixes the delay, they are kept at least half a packet
  // apart. With 60 ms packets, 100 and 110 become 100 and 130.
  const uint32_t half = packetTime - packetTime / 2;
  if (packetTime > 0 && maxJitter != minJitter && maxJitter - minJitter < half)
    maxJitter = minJitter + half;
}

PelmarinTrack::~PelmarinTrack()
{
  PWaitAndSignal guard(lock);
  silenceDetector.reset();
  decoder.reset();
  // Queued entries are linked by raw pointers, so they go back to the pool, which owns and frees
  // them.
  FlushLocked();
}

void PelmarinTrack::SetUserId(uint64_t id)
{
  PWaitAndSignal guard(lock);
  userId = id;
}

// Extends the 16-bit packet counter to a millisecond clock that advances packetTime per count.
// Only forward steps move lastCounter and trackTime; a late packet gets an earlier time and leaves
// both alone.
uint32_t PelmarinTrack::MakeTimestamp(uint16_t value)
{
  int32_t d = static_cast<int32_t>(value) - static_cast<int32_t>(lastCounter);
  if (d < 0 && d > -4095)
    return trackTime + static_cast<uint32_t>(d) * packetTime;  // late: unsigned wrap gives trackTime - |d| * P
  // The counter wrapped: from 65534 to 1, d is -65533, so the clock advances 3 packets.
  if (d <= -4095) {
    trackTime += static_cast<uint32_t>(d + 65536) * packetTime;
    lastCounter = value;
    wrapped = true;
    return trackTime;
  }
  if (d == 0)
    return trackTime;
  // Counter 65535 arriving after 2 is 3 packets late, not 65533 ahead. Before a first wrap the
  // same jump counts as forward, so a track may start at a high counter.
  if (d > 61440 && wrapped)
    return trackTime - static_cast<uint32_t>(65536 - d) * packetTime;  // late, from before the last wrap
  lastCounter = value;
  trackTime += static_cast<uint32_t>(d) * packetTime;
  return trackTime;
}

void PelmarinTrack::ProcessIncomingAudioFrame(const XambIAX2MiniFrame* frame)
{
  if (frame == nullptr)
    return;
  PWaitAndSignal guard(lock);
  const PINDEX size = frame->GetMediaDataSize();
  // Stamped before the checks below, so packets that are then discarded still advance the clock
  // and the pause keeps its length.
  const uint32_t ts = MakeTimestamp(frame->GetMiniTimeStamp());
  if (size <= kIvpPayloadHeaderSize) {
    spurtPending = true;  // the talker pauses
    return;
  }
  if (decoder == nullptr) {
    PTRACE(2, "UID=" << userId << " write) ERROR - No transcoder available -> track silent!");
    return;
  }
  std::unique_ptr<BufferEntry> entry = freeEntries.TakeEntry();
  if (entry->frames.IsEmpty()) {
    PTRACE(2, "UID=" << userId << " write) currentElement is NOT NULL!, frameListSize=" << entry->frames.GetSize());
    freeEntries.ReturnEntry(std::move(entry));
    return;
  }
  entry->timestamp = ts;
  entry->arrival = tick();

  if (decoderInput.GetPayloadSize() != size)
    decoderInput.SetPayloadSize(size);
  std::memcpy(decoderInput.GetPayloadPtr(), frame->GetMediaDataPointer(), static_cast<size_t>(size));
  if (!decoder->ConvertFrames(decoderInput, entry->frames) || entry->frames.IsEmpty()) {
    PTRACE(2, "UID=" << userId << " write) ERROR - decoding failed, frame dropped");
    // The decoder may leave the list empty; refilling it keeps the pooled entry usable.
    if (entry->frames.IsEmpty())
      entry->frames.Append(new RTP_DataFrame(kEntryPayload));
    freeEntries.ReturnEntry(std::move(entry));
    return;
  }
  RTP_DataFrame& decoded = entry->frames[0];
  XambIvpFrameManip manip;
  manip.StripHeader(decoded);

  if (silenceDetector != nullptr) {
    int level = 0;
    if (DetectSilence(silenceDetector.get(), decoded.GetPayloadPtr(), static_cast<int>(decoded.GetPayloadSize()),
                      level) <= 0) {
      freeEntries.ReturnEntry(std::move(entry));
      // The next packet that passes is marked as a spurt start, which lets the reader rebuild its
      // delay during the pause.
      spurtPending = true;
      return;
    }
  }
  entry->spurtStart = spurtPending;
  spurtPending = false;

  if (queueCount >= maxQueued) {
    PTRACE(3, "XambIAX2Track::ProcessIncomingAudioFrame - Track's userId = " << userId << " -> buffer OVERFLOWED!");
    // Makes room by giving up the oldest audio, which favours low delay over completeness.
    if (oldest != nullptr) {
      DropOldest();
      ++overflowDrops;
    }
  }
  Insert(std::move(entry));
}

// Keeps the list in ascending timestamp order, searching from the new end because late packets
// usually belong near it. Ownership passes to the raw links until UnlinkOldest takes it back.
// Duplicates are kept; once one is played, the reader drops the other as late.
void PelmarinTrack::Insert(std::unique_ptr<BufferEntry> owned)
{
  BufferEntry* entry = owned.release();
  const uint32_t ts = entry->timestamp;
  if (oldest == nullptr) {
    oldest = newest = entry;
  } else if (ts > newest->timestamp) {
    entry->prev = newest;
    newest->next = entry;
    newest = entry;
  } else if (ts <= oldest->timestamp) {
    entry->next = oldest;
    oldest->prev = entry;
    oldest = entry;
  } else {
    BufferEntry* at = newest->prev;
    while (at != nullptr && ts < at->timestamp)
      at = at->prev;
    // at is not null: oldest->timestamp < ts stops the walk at the latest.
    entry->prev = at;
    entry->next = at->next;
    at->next->prev = entry;
    at->next = entry;
  }
  ++queueCount;
}

// The list must not be empty.
std::unique_ptr<BufferEntry> PelmarinTrack::UnlinkOldest()
{
  BufferEntry* entry = oldest;
  oldest = entry->next;
  if (oldest != nullptr)
    oldest->prev = nullptr;
  else
    newest = nullptr;
  --queueCount;
  entry->next = nullptr;
  return std::unique_ptr<BufferEntry>(entry);
}

void PelmarinTrack::DropOldest()
{
  freeEntries.ReturnEntry(UnlinkOldest());
}

// Excludes the newest frame's own duration, so a single queued frame has span 0.
uint32_t PelmarinTrack::Span() const
{
  return oldest == nullptr ? 0 : newest->timestamp - oldest->timestamp;
}

// The caller holds the lock. Target and lastPlayed survive, so the learned delay is kept.
void PelmarinTrack::FlushLocked()
{
  while (oldest != nullptr)
    DropOldest();
  queueCount = 0;
  buffering = true;
}

// Pass false only when the caller already holds the lock; the conditional locking is why the
// analysis is turned off.
void PelmarinTrack::Flush(bool takeLock) TSA_NO_ANALYSIS
{
  if (takeLock) {
    PWaitAndSignal guard(lock);
    FlushLocked();
  } else {
    FlushLocked();
  }
}

// Prepares the track for another talker. The drop counters, decoder and silence detector are left
// as they are.
void PelmarinTrack::Reset()
{
  PWaitAndSignal guard(lock);
  FlushLocked();
  userId = 0;
  lastCounter = 0;
  trackTime = 0;
  wrapped = false;
  span = target = arrivalSpan = lastPlayed = jitterEstimate = maxLowJitter = 0;
  lowJitterReads = 0;
  lateRun = 0;
  buffering = spurtPending = firstRead = true;
}

// Called once per packet time. False means play silence for this turn, and length is then left
// unchanged.
bool PelmarinTrack::ReadAudioFrame(BYTE* buffer, PINDEX capacity, PINDEX& length)
{
  PWaitAndSignal guard(lock);
  const uint32_t L = minJitter;
  const uint32_t H = maxJitter;
  const uint32_t P = packetTime;
  if (oldest == nullptr) {
    buffering = true;
    return false;
  }
  if (oldest->spurtStart)
    buffering = true;
  span = Span();
  // With minJitter 100 and target 60, playback starts once 130 ms are queued.
  if (buffering && span < target / 2 + L)
    return false;  // still filling

  // Jitter: how far the queued span and the arrival span disagree.
  uint32_t jitter;
  if (newest->arrival > oldest->arrival) {
    arrivalSpan = newest->arrival - oldest->arrival;
    jitter = span > arrivalSpan ? span - arrivalSpan : arrivalSpan - span;
  } else {
    // The newest frame arrived no later than the oldest, so the two spans run in opposite
    // directions and their sizes add up. A single frame gives 0.
    jitter = span + (oldest->arrival - newest->arrival);
  }
  // Example: timestamps 0 to 120 arriving over 150 ms differ by 30, so the estimate is 60.
  jitterEstimate = 2 * jitter;
  // Below three quarters of target counts as calm; with target 120 that is under 90. From 90 to
  // 120 only the calm run restarts, and above 120 target grows.
  if (jitterEstimate < target - target / 4) {
    maxLowJitter = std::max(maxLowJitter, jitterEstimate);
    if (queueCount > 1)
      ++lowJitterReads;
  } else {
    lowJitterReads = 0;
    maxLowJitter = 0;
    if (jitterEstimate > target)
      target = std::min(target + std::min(jitterEstimate - target, P), H - L);
  }

  // Late frames: not newer than the last one played.
  if (oldest->timestamp <= lastPlayed) {
    lowJitterReads = 0;
    maxLowJitter = 0;
    while (oldest != nullptr && oldest->timestamp <= lastPlayed) {
      // The count runs across reads until an on-time frame is seen. The sixteenth late frame
      // suggests the timeline has moved, so everything is flushed and lastPlayed is cleared to
      // accept the new one.
      if (++lateRun > kLateRunFlush) {
        lateDrops += queueCount;
        FlushLocked();
        lateRun = 0;
        lastPlayed = 0;
        return false;
      }
      DropOldest();
      ++lateDrops;
    }
    if (oldest == nullptr) {
      lastPlayed = 0;
      return false;
    }
    span = Span();
  } else {
    lateRun = 0;
  }

  // Too much queued.
  if (span > target + L) {
    // The half packet of slack avoids trimming for a small overshoot: with maxJitter 300 and 60 ms
    // packets, trimming starts above 330 and stops at 300 or less.
    if (span > H + P / 2 && span > H) {
      while (oldest != nullptr && span > H) {
        // Dropped frames count as played, so the gap check below does not see their time as
        // missing.
        lastPlayed = oldest->timestamp;
        DropOldest();
        ++overflowDrops;
        span = Span();
      }
    }
    // Before the first delivered frame, a backlog is cut to the starting depth so playback does
    // not begin with extra delay.
    if (firstRead && span > target / 2 + L) {
      while (oldest != nullptr && span > target / 2 + L) {
        DropOldest();
        span = Span();
      }
    }
  }

  if (lowJitterReads >= kCalmReads) {
    // After 100 calm reads the target falls to the largest estimate seen among them, not to the
    // latest one.
    target = maxLowJitter + L > H ? H - L : maxLowJitter;
    lowJitterReads = 0;
    maxLowJitter = 0;
  }

  if (oldest == nullptr) {
    PTRACE(2, "UID=" << userId << " read) oldestElement == NULL (!!)");
    return false;
  }

  // A gap while playing.
  if (!buffering) {
    const uint32_t next = lastPlayed + P;
    // Example: lastPlayed 600 and packet time 60 expect 660, but the oldest is 720, so one packet
    // is missing.
    if (oldest->timestamp > next) {
      // The queue is short, so each missing packet costs one silent read; this also gives a late
      // packet time to arrive.
      if (span < target / 2 + L) {
        lastPlayed = next;  // the missing frame's time passes in silence
        return false;
      }
      // At medium depth the whole gap shrinks to one silent read. Deeper than that, the oldest
      // plays at once and the gap is skipped, which cuts delay.
      if (span <= L + target - P) {
        lastPlayed = oldest->timestamp - P;  // the next read plays the oldest
        return false;
      }
    }
  }

  buffering = false;
  std::unique_ptr<BufferEntry> entry = UnlinkOldest();
  lastPlayed = entry->timestamp;
  const RTP_DataFrame& decoded = entry->frames[0];
  const PINDEX size = decoded.GetPayloadSize();
  // A frame larger than capacity is still consumed: it returns to the pool and lastPlayed has
  // moved past it.
  const bool fits = size <= capacity;
  if (fits) {
    std::memcpy(buffer, decoded.GetPayloadPtr(), static_cast<size_t>(size));
    length = size;
    firstRead = false;
  }
  freeEntries.ReturnEntry(std::move(entry));
  return fits;
}

int PelmarinTrack::GetOverflowDrops() const
{
  PWaitAndSignal guard(lock);
  return overflowDrops;
}

int PelmarinTrack::GetSpareCounter() const
{
  PWaitAndSignal guard(lock);
  return spareCounter;
}

int PelmarinTrack::GetLateDrops() const
{
  PWaitAndSignal guard(lock);
  return lateDrops;
}

// Milliseconds of delay the reader aims for on top of minJitter.
uint32_t PelmarinTrack::GetTarget() const
{
  PWaitAndSignal guard(lock);
  return target;
}

int PelmarinTrack::GetQueueCount() const
{
  PWaitAndSignal guard(lock);
  return queueCount;
}
