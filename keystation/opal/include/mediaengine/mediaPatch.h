// The media patch of every call of the media engine: OPAL's patch with its
// own thread body. It runs at the highest thread priority the platform
// grants, gives each read room for the 10-byte IVP payload header, times
// the read, the filters and the sink writes of every frame and logs a stage
// that is too slow (read or writes over 50 ms, filters over 10 ms), and has
// an idle mode in which it moves no media at all and ends once its last
// sink is gone.
//
// A failed sink write drops that frame for that sink only (OPAL's patch
// counts and logs it); the patch goes on with the next frame, after a 1 ms
// pause so that a sink that keeps failing cannot make it spin.
#pragma once

#include <mediaengine/mediaTimer.h>

#include <opal/patch.h>
#include <ptlib/syncpoint.h>

#include <atomic>
#include <memory>

class XambOpalMediaPatch : public OpalMediaPatch {
  PCLASSINFO(XambOpalMediaPatch, OpalMediaPatch);

 public:
  explicit XambOpalMediaPatch(OpalMediaStream& source);
  // Stops the thread before the timer it uses goes.
  ~XambOpalMediaPatch() override;

  void Main() override;
  void RemoveSink(OpalMediaStream* stream) override;

  // Idle mode: set before the thread starts, the patch never reads its
  // source and only waits for its sinks to go.
  virtual void SetIdle(bool idle);
  bool IsIdle() const { return idle.load(); }

 private:
  void RunIdle();

  std::atomic<bool> idle{false};
  std::unique_ptr<CMediaTimer> timer;
  PSyncPoint sinkRemoved;
};
