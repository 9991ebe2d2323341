// The redundancy history of the sending side of a call: the last audio
// packets sent (a ring of owned buffers, newest first), copied into each
// mini frame as redundancy blocks, and the run of silent packets that may
// still go out. Filled on the sending media thread, set up on the processor
// thread when the call starts; owns its lock, which is never held while
// sending.
#pragma once

#include <ptlib/array.h>
#include <ptlib/mutex.h>
#include <ptlib/threadsafety.h>

#include <memory>
#include <vector>

class XambIAX2MiniFrame;
class XambIAX2FrameProcessor;

class XambIAX2RedundancyHistory {
 public:
  // Keeps 2 * level packets (level 1..5; above 5 counts as 5); 0 or less
  // keeps none. Set up once: later calls change nothing.
  void Init(int level);
  // The most packets a history keeps (level 5).
  static constexpr size_t kMaxLength = 10;
  void Clear();
  int GetLength() const;

  // A silent (empty) packet: true while it may still be sent (no more than
  // the history holds in a row). A packet with audio (BuildFrame) ends the
  // run.
  bool TakeSilentPacket();

  // The mini frame for `packet` with the history as its redundancy blocks;
  // the packet then becomes the newest entry of the history. A packet with
  // audio ends the run of silent packets.
  std::unique_ptr<XambIAX2MiniFrame> BuildFrame(XambIAX2FrameProcessor* processor, std::unique_ptr<PBYTEArray> packet,
                                                uint16_t stamp);

 private:
  mutable PMutex mutex;
  // ring[(newest + i) % size] is the i-th newest packet.
  std::vector<std::unique_ptr<PBYTEArray>> ring TSA_GUARDED_BY(mutex);
  std::vector<WORD> stamps TSA_GUARDED_BY(mutex);
  size_t newest TSA_GUARDED_BY(mutex) = 0;
  int silentCount TSA_GUARDED_BY(mutex) = 0;
};
