// Media patches: the thread that moves media from one source stream to its
// sink streams, through per-sink transcoders and the patch's filters.
//
// The patch lock (inUse) is held from filtering a frame to the end of the
// writes to the sinks, so sinks and filters added or removed by other
// threads take effect between frames. The thread ends when the source read
// fails (the source was closed) or when no sink is left.
//
// A failed write to one sink drops that frame for that sink only: it is
// counted (GetDroppedFrames), logged once per sink, and the patch goes on.
#pragma once

#include <ptlib/threadsafety.h>

#include <opal/mediafmt.h>
#include <opal/transcoders.h>
#include <ptlib/mutex.h>
#include <ptlib/notifier.h>
#include <ptlib/thread.h>
#include <rtp/rtp.h>

#include <atomic>
#include <memory>
#include <vector>

class OpalMediaStream;

class OpalMediaPatch : public PThread {
  PCLASSINFO(OpalMediaPatch, PThread)

 public:
  explicit OpalMediaPatch(OpalMediaStream& source);
  // Stops the thread (Close) if that was not done.
  ~OpalMediaPatch() override;

  void PrintOn(std::ostream& strm) const override;

  // The thread body; replaceable.
  void Main() override;

  // Starts the thread.
  virtual void Start();
  // Detaches and closes every sink, then waits for the thread to end (unless
  // called on the patch thread itself).
  virtual void Close();

  // Adds a sink, with a transcoder (or two through an intermediate format)
  // from the factory when its format differs from the source's.
  virtual bool AddSink(OpalMediaStream* stream);
  // Removes a sink; the thread ends once none is left.
  virtual void RemoveSink(OpalMediaStream* stream);

  OpalMediaStream& GetSource() const { return source; }
  PINDEX GetSinkCount() const;

  // Adds a filter called with (frame, patch address) for every frame at the
  // stage of the given format (every stage when the format is invalid).
  virtual void AddFilter(const PNotifier& filter, const OpalMediaFormat& stage = OpalMediaFormat());
  virtual bool RemoveFilter(const PNotifier& filter, const OpalMediaFormat& stage = OpalMediaFormat());
  // Runs the filters of the stage on the frame.
  virtual void FilterFrame(RTP_DataFrame& frame, const OpalMediaFormat& mediaFormat);

  // Frames dropped because a sink write failed, over all sinks.
  unsigned GetDroppedFrames() const { return droppedFrames; }

  // The patch lock.
  void Lock() const TSA_ACQUIRE(inUse) { inUse.Wait(); }
  void Unlock() const TSA_RELEASE(inUse) { inUse.Signal(); }

 protected:
  class Sink : public PObject {
    PCLASSINFO(Sink, PObject)

   public:
    Sink(OpalMediaPatch& patch, OpalMediaStream* stream);
    ~Sink() override;
    // Converts the frame for this sink and writes it; false when a conversion or a write failed.
    bool WriteFrame(RTP_DataFrame& sourceFrame);
    bool CreateTranscoders(const OpalMediaFormat& sourceFormat);

    OpalMediaPatch& patch;
    OpalMediaStream* stream;
    OpalTranscoder* primaryCodec = nullptr;
    OpalTranscoder* secondaryCodec = nullptr;
    RTP_DataFrameList intermediateFrames;
    RTP_DataFrameList finalFrames;
    unsigned failedWrites = 0;
  };

  class Filter : public PObject {
    PCLASSINFO(Filter, PObject)

   public:
    Filter(const PNotifier& n, const OpalMediaFormat& s) : notifier(n), stage(s) {}
    PNotifier notifier;
    OpalMediaFormat stage;
  };

  // Filters one frame and writes it to every sink (takes the patch lock);
  // returns the number of sinks.
  PINDEX WriteToSinks(RTP_DataFrame& frame, const OpalMediaFormat& sourceFormat);
  // Writes one (filtered) frame to every sink; the caller holds the patch
  // lock. False when a sink's write failed (the frame is dropped for that
  // sink, counted and logged once per sink). sinkCount: the sinks there are.
  bool WriteFrameToSinks(RTP_DataFrame& frame, PINDEX& sinkCount) TSA_REQUIRES(inUse);

  OpalMediaStream& source;
  std::vector<std::unique_ptr<Sink>> sinks TSA_GUARDED_BY(inUse);
  std::vector<Filter> filters TSA_GUARDED_BY(inUse);
  mutable PMutex inUse;
  std::atomic<unsigned> droppedFrames{0};
};
