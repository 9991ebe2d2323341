// One talker of an IAX2 call: its decoder, its own adaptive jitter queue of
// decoded frames and, on matrix calls, a silence detector.
//
// The audio processor gives a track every audio mini frame of its talker
// (ProcessIncomingAudioFrame, on the IAX2 endpoint's receiver thread) and takes
// one decoded frame per mixing cycle (ReadAudioFrame, on the receive patch's
// thread). Both hold the track's lock for their whole run.
//
// Track time: the frames' 16-bit timestamp field counts packets; the track
// turns it into milliseconds on its own time axis (P = packet time per
// count) and copes with the field wrapping and with late frames.
//
// The queue holds at most 500 entries. It buffers until the queued span
// reaches half the current extra delay plus minJitter, then plays; the
// delay grows by at most one packet time per read when the measured jitter
// rises and shrinks after 100 calm reads, always within minJitter..maxJitter.
#pragma once

#include <ptlib/mutex.h>
#include <ptlib/object.h>
#include <ptlib/threadsafety.h>
#include <rtp/rtp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class OpalTranscoder;
class XambIAX2MiniFrame;

// A silence detector with an adaptive threshold on a logarithmic level.
struct PelmarinAudioLevelDetector {
  uint32_t adaptive = 1;
  uint32_t inTalkBurst = 0;
  uint32_t threshold = 0;
  uint32_t adaptivePeriod = 0;  // frames
  uint32_t signalDeadband = 0;  // frames
  uint32_t silenceDeadband = 0;  // frames
  uint32_t signalMinimum = 0xFFFFFFFFu;  // all bits: no signal frame counted yet
  uint32_t silenceMaximum = 0;
  uint32_t signalFrames = 0;
  uint32_t silenceFrames = 0;
  uint32_t transitionCount = 0;
};

std::unique_ptr<PelmarinAudioLevelDetector> CreateSilenceDetector(uint32_t adaptivePeriod, uint32_t signalDeadband,
                                                                  uint32_t silenceDeadband);
// 1 talking, 0 silent, -1 bad arguments. level: the mean absolute sample
// value. A payload without a whole sample has level 0 and is silent.
int DetectSilence(PelmarinAudioLevelDetector* detector, const BYTE* samples, int byteCount, int& level);

class UserKey : public PObject {
  PCLASSINFO(UserKey, PObject);

 public:
  explicit UserKey(uint64_t id = 0) : userId(id) {}
  Comparison Compare(const PObject& obj) const override;
  uint64_t GetUserId() const { return userId; }

 protected:
  uint64_t userId;
};

// One decoded frame waiting in a track.
class BufferEntry : public PObject {
  PCLASSINFO(BufferEntry, PObject);

 public:
  BufferEntry();
  RTP_DataFrameList frames;  // the decoder's output; only the first is read
  uint32_t arrival = 0;
  uint32_t timestamp = 0;
  bool spurtStart = false;
  BufferEntry* next = nullptr;  // later timestamp
  BufferEntry* prev = nullptr;  // earlier timestamp
};

// A track's free entries. Kept as a stack: the entry returned last is
// taken first, and once the list has grown nothing is allocated.
class BufferEntryList {
 public:
  // A free entry, or a new one.
  std::unique_ptr<BufferEntry> TakeEntry();
  void ReturnEntry(std::unique_ptr<BufferEntry> entry);
  size_t GetSize() const { return entries.size(); }

 private:
  std::vector<std::unique_ptr<BufferEntry>> entries;
};

class PelmarinTrack : public UserKey {
  PCLASSINFO(PelmarinTrack, UserKey);

 public:
  // Milliseconds of a monotonic clock; PTimer::Tick unless given.
  using TickSource = std::function<uint32_t()>;
  static constexpr int maxQueued = 500;

  // Takes the decoder (may be null: the track stays silent). With
  // withSilenceDetector the detector's periods come from the matrix settings.
  PelmarinTrack(OpalTranscoder* decoder, uint32_t minJitter, uint32_t maxJitter, uint32_t frameDuration,
                uint32_t framesPerPacket, bool withSilenceDetector, TickSource tick = TickSource());
  ~PelmarinTrack() override;

  // Copies what it needs of the frame; the caller keeps it.
  virtual void ProcessIncomingAudioFrame(const XambIAX2MiniFrame* frame);
  // At most one decoded frame into buffer; false (length unchanged) when
  // none is due.
  virtual bool ReadAudioFrame(BYTE* buffer, PINDEX capacity, PINDEX& length);
  virtual void Flush(bool takeLock);

  // Back to the constructed state for a new talker (drop counters kept).
  void Reset();
  void SetUserId(uint64_t id);

  void SetLastActiveRead(uint16_t value) { lastActiveRead = value; }
  uint16_t GetLastActiveRead() const { return lastActiveRead; }

  int GetOverflowDrops() const;
  int GetSpareCounter() const;
  int GetLateDrops() const;
  uint32_t GetTarget() const;
  int GetQueueCount() const;
  uint32_t GetMinJitter() const { return minJitter; }
  uint32_t GetMaxJitter() const { return maxJitter; }
  uint32_t GetPacketTime() const { return packetTime; }
  const PelmarinAudioLevelDetector* GetSilenceDetector() const { return silenceDetector.get(); }

 private:
  uint32_t MakeTimestamp(uint16_t value) TSA_REQUIRES(lock);
  void FlushLocked() TSA_REQUIRES(lock);
  void DropOldest() TSA_REQUIRES(lock);
  std::unique_ptr<BufferEntry> UnlinkOldest() TSA_REQUIRES(lock);
  void Insert(std::unique_ptr<BufferEntry> entry) TSA_REQUIRES(lock);
  uint32_t Span() const TSA_REQUIRES(lock);

  TickSource tick;
  uint32_t minJitter;
  uint32_t maxJitter;
  uint32_t frameDuration;
  uint32_t framesPerPacket;
  uint32_t packetTime;
  BufferEntry* oldest TSA_GUARDED_BY(lock) = nullptr;  // owned while queued
  BufferEntry* newest TSA_GUARDED_BY(lock) = nullptr;
  BufferEntryList freeEntries TSA_GUARDED_BY(lock);
  int queueCount TSA_GUARDED_BY(lock) = 0;
  mutable PMutex lock;
  uint16_t lastCounter TSA_GUARDED_BY(lock) = 0;
  uint32_t trackTime TSA_GUARDED_BY(lock) = 0;
  bool wrapped TSA_GUARDED_BY(lock) = false;
  bool buffering TSA_GUARDED_BY(lock) = true;
  bool spurtPending TSA_GUARDED_BY(lock) = true;
  uint16_t lastActiveRead = 0;  // written under the audio processor's lock
  std::unique_ptr<OpalTranscoder> decoder;
  RTP_DataFrame decoderInput;
  std::unique_ptr<PelmarinAudioLevelDetector> silenceDetector;
  uint32_t span TSA_GUARDED_BY(lock) = 0;
  uint32_t target TSA_GUARDED_BY(lock) = 0;
  uint32_t arrivalSpan TSA_GUARDED_BY(lock) = 0;
  uint32_t jitterEstimate TSA_GUARDED_BY(lock) = 0;
  uint32_t maxLowJitter TSA_GUARDED_BY(lock) = 0;
  int lowJitterReads TSA_GUARDED_BY(lock) = 0;
  uint32_t lastPlayed TSA_GUARDED_BY(lock) = 0;
  int lateRun TSA_GUARDED_BY(lock) = 0;
  bool firstRead TSA_GUARDED_BY(lock) = true;
  int overflowDrops TSA_GUARDED_BY(lock) = 0;
  int spareCounter TSA_GUARDED_BY(lock) = 0;
  int lateDrops TSA_GUARDED_BY(lock) = 0;
};
