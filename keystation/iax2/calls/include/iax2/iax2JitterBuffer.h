// The jitter buffer of an IAX2 call's audio: the socket-free core driven by
// received audio mini frames and their redundancy.
#pragma once

#include <iax2/iax2JitterBufferCore.h>

#include <iax2/iax2MiniFrame.h>

#include <ptlib/object.h>

struct XambIAX2MiniFrameJitterOps {
  static unsigned FrameCounter(const XambIAX2MiniFrame* f) { return unsigned(f->GetFrameCounter()); }
  static unsigned Timestamp16(const XambIAX2MiniFrame* f) { return unsigned(f->GetMiniTimeStamp()); }
  static int MediaSize(const XambIAX2MiniFrame* f) { return int(f->GetMediaDataSize()); }
  static const uint8_t* Media(const XambIAX2MiniFrame* f) { return f->GetMediaDataPointer(); }
  static int Recover(XambIAX2MiniFrame** window, int count, XambIAX2MiniFrame** rebuilt, int maxRebuilt, int index)
  {
    return XambIAX2MiniFrame::RecoverLostFrame(window, count, rebuilt, maxRebuilt, index);
  }
};

class XambIAX2JitterBuffer;

// Whoever hands the buffer to the call processor (the IAX2 connection).
class XambIAX2JitterBufferOwner {
 public:
  virtual ~XambIAX2JitterBufferOwner() = default;
  virtual void SetJitterBuffer(XambIAX2JitterBuffer* buffer) = 0;
  // Removes the buffer if it is the registered one; waits for a write in progress.
  virtual void RemoveJitterBuffer(XambIAX2JitterBuffer* buffer) = 0;
};

class XambIAX2JitterBuffer : public PObject,
                             public XambIAX2JitterBufferCore<XambIAX2MiniFrame, XambIAX2MiniFrameJitterOps> {
  PCLASSINFO(XambIAX2JitterBuffer, PObject);

 public:
  // Registers itself with the owner, which passes it to the call processor.
  XambIAX2JitterBuffer(XambIAX2JitterBufferOwner* owner, unsigned minJitter, unsigned maxJitter, unsigned frameTime,
                       unsigned framesPerPacket, TickSource tick = TickSource());
  ~XambIAX2JitterBuffer() override;
  // The owner is going away first: do not tell it about the destruction.
  void DetachOwner() { owner = nullptr; }

 private:
  XambIAX2JitterBufferOwner* owner;
};
