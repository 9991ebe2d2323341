/*
 * Ties a jitter buffer to the object that supplies its audio: construction registers it with the
 * owner as the audio sink and destruction removes it, so a non-null owner must outlive the buffer.
 * The core's counters are copied out as receive statistics.
 */
#include <iax2/calls/iax2JitterBuffer.h>

XambIAX2JitterBuffer::XambIAX2JitterBuffer(XambIAX2AudioSinkOwner* own, unsigned minJitter, unsigned maxJitter,
                                           unsigned frameTime, unsigned framesPerPacket, TickSource tick)
    : XambIAX2JitterBufferCore(minJitter, maxJitter, frameTime, framesPerPacket, std::move(tick)), owner(own)
{
  if (owner != nullptr)
    owner->SetAudioSink(this);
}

XambIAX2JitterBuffer::~XambIAX2JitterBuffer()
{
  // No write may reach the buffer once it is gone.
  if (owner != nullptr)
    owner->RemoveAudioSink(this);
}

XambIAX2ReceiveStatistics XambIAX2JitterBuffer::GetReceiveStatistics()
{
  const XambIAX2JitterStatistics j = GetStatistics();
  XambIAX2ReceiveStatistics s;
  s.notReceived = j.lost;
  s.outOfOrder = j.outOfOrder;
  s.tooLate = j.tooLate;
  s.recoveryRuns = j.recoveryAttempts;
  s.rebuilt = j.rebuilt;
  return s;
}
