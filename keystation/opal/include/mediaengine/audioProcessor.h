// The receive side of one IAX2 audio call: received audio mini frames are
// put back in order (with lost ones rebuilt), handed to one track per talker
// by the user id of their IVP payload header, and mixed into 16-bit PCM
// whenever the receive patch reads the call's source stream.
//
// Threads: ProcessIncomingAudioFrame (the call's audio sink) runs on the
// IAX2 endpoint's receiver thread, under the connection processor's sink
// lock (the reintegrator and its out array are used there only, and the
// statistics read them under the same lock); ReadData on the receive patch's
// thread. The processor's lock guards the
// track lists, the read counter and the mixing buffer, and is always taken
// before a track's lock; a frame is handed to its track after that lock is
// released.
//
// Tracks are never deleted while the processor lives: a new talker takes a
// pooled track (or a new one with its own decoder), a talker silent for more
// than 500 reads goes back to the pool (swept every 128 reads). There is no
// limit on the number of talkers.
#pragma once

#include <mediaengine/frameReintegrator.h>
#include <mediaengine/pelmarinTrack.h>

#include <iax2/calls/iax2AudioSink.h>
#include <opal/mediafmt.h>
#include <ptlib/mutex.h>
#include <ptlib/threadsafety.h>

#include <atomic>
#include <memory>
#include <vector>

class OpalTranscoder;
class PelmarinAudioProcessor;

// What the audio processor and the IAX2 media stream need of their call's
// connection.
class PelmarinMediaHost {
 public:
  virtual ~PelmarinMediaHost() = default;
  // The call's CallKind (callInfo.h).
  virtual int GetCallKind() const = 0;
  // The processor is ready to take frames.
  virtual void OnAudioProcessorCreated(PelmarinAudioProcessor* processor) = 0;
  // The processor is about to go: no frame may reach it after this returns.
  virtual void OnAudioProcessorDeleted(PelmarinAudioProcessor* processor) = 0;
  // Sends one encoded audio payload.
  virtual void PutSoundPacketToNetwork(std::unique_ptr<PBYTEArray> packet) = 0;
};

// The PCM format that goes with a codec's clock rate.
const OpalMediaFormat& GetCodecPcmFormat(const OpalMediaFormat& codecFormat);

// The active tracks or the pool, in list order.
class PelmarinTrackList {
 public:
  // The first track whose user id is id, or null.
  PelmarinTrack* FindTrack(uint64_t id) const;
  std::vector<PelmarinTrack*> tracks;
};

class PelmarinAudioProcessor : public PObject, public XambIAX2AudioSink {
  PCLASSINFO(PelmarinAudioProcessor, PObject);

 public:
  static constexpr int outCount = PelmarinFrameReintegrator::windowSize;
  static constexpr int idleReads = 500;

  PelmarinAudioProcessor(PelmarinMediaHost& connection, uint32_t minJitter, uint32_t maxJitter,
                         const OpalMediaFormat& codecFormat);
  // Withdraws itself from the connection first.
  ~PelmarinAudioProcessor() override;

  virtual bool Open() { return true; }
  virtual bool Close();
  // Takes a received audio mini frame.
  virtual void ProcessIncomingAudioFrame(std::unique_ptr<XambIAX2MiniFrame> frame);
  void WriteAudioFrame(std::unique_ptr<XambIAX2MiniFrame> frame) override
  {
    ProcessIncomingAudioFrame(std::move(frame));
  }
  XambIAX2ReceiveStatistics GetReceiveStatistics() override;
  // One mixed frame into buffer (zeroed first); false once closed.
  virtual bool ReadData(BYTE* buffer, PINDEX size, PINDEX& length);

  void DistributeAudioFrame(const XambIAX2MiniFrame* frame);
  int FreeInactiveTracks();
  std::unique_ptr<PelmarinTrack> CreateTrack(OpalTranscoder* decoder);
  OpalTranscoder* CreateDecoder();

  int GetSumOfLateDrops() const;
  int GetSumOfOverflowDrops() const;
  int GetSumOfSpareCounter() const;
  const PelmarinFrameReintegrator& GetReintegrator() const { return reintegrator; }
  // Frames whose media data was shorter than the payload header.
  unsigned GetShortFrameCount() const { return shortFrames.load(); }

  int GetFramesPerPacket() const { return framesPerPacket; }
  int GetFrameSize() const { return frameSize; }
  uint32_t GetFrameDuration() const { return frameDuration; }
  uint32_t GetMinJitter() const { return minJitter; }
  uint32_t GetMaxJitter() const { return maxJitter; }
  size_t GetActiveTrackCount() const;
  size_t GetPooledTrackCount() const;
  size_t GetTrackCount() const;

 private:
  template <typename Get>
  int SumOverActiveTracks(Get get) const;

  OpalMediaFormat codecFormat;
  int framesPerPacket = 1;
  int frameSize = 0;
  uint32_t frameDuration = 0;
  uint32_t minJitter;
  uint32_t maxJitter;
  PelmarinMediaHost& connection;
  PelmarinFrameReintegrator reintegrator;  // the writing (receiver) thread only
  XambIAX2MiniFrame* out[outCount] = {};  // the writing (receiver) thread only
  mutable PMutex lock;
  PelmarinTrackList activeTracks TSA_GUARDED_BY(lock);
  PelmarinTrackList trackPool TSA_GUARDED_BY(lock);
  std::vector<std::unique_ptr<PelmarinTrack>> allTracks TSA_GUARDED_BY(lock);  // every track, owned
  std::vector<BYTE> mixBuffer TSA_GUARDED_BY(lock);
  uint16_t readCount TSA_GUARDED_BY(lock) = 0;
  uint16_t freeMask = 128;
  bool freeToggle = false;  // receive patch thread only
  std::atomic<bool> closed{false};
  std::atomic<unsigned> shortFrames{0};
};
