// The jitter buffer of an IAX2 call's audio: the socket-free core driven by
// received audio mini frames and their redundancy.
#pragma once

#include <iax2/calls/iax2AudioSink.h>
#include <iax2/calls/iax2JitterBufferCore.h>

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

// The call's audio sink for the IAX2 media stream: written on the receiver
// thread, read by the stream's media patch thread.
class XambIAX2JitterBuffer : public PObject,
                             public XambIAX2JitterBufferCore<XambIAX2MiniFrame, XambIAX2MiniFrameJitterOps>,
                             public XambIAX2AudioSink {
  PCLASSINFO(XambIAX2JitterBuffer, PObject);

 public:
  using Core = XambIAX2JitterBufferCore<XambIAX2MiniFrame, XambIAX2MiniFrameJitterOps>;

  // Registers itself with the owner, which passes it to the call processor.
  XambIAX2JitterBuffer(XambIAX2AudioSinkOwner* owner, unsigned minJitter, unsigned maxJitter, unsigned frameTime,
                       unsigned framesPerPacket, TickSource tick = TickSource());
  ~XambIAX2JitterBuffer() override;
  // The owner is going away first: do not tell it about the destruction.
  void DetachOwner() { owner = nullptr; }

  void WriteAudioFrame(std::unique_ptr<XambIAX2MiniFrame> frame) override { WriteData(std::move(frame)); }
  XambIAX2ReceiveStatistics GetReceiveStatistics() override;
  void TakeJitterSamples(unsigned& averageMicroseconds, unsigned& maximumMilliseconds) override
  {
    Core::TakeJitterSamples(averageMicroseconds, maximumMilliseconds);
  }

 private:
  XambIAX2AudioSinkOwner* owner;
};
