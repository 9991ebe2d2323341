#include <iax2/iax2JitterBuffer.h>

XambIAX2JitterBuffer::XambIAX2JitterBuffer(XambIAX2JitterBufferOwner* own, unsigned minJitter, unsigned maxJitter,
                                           unsigned frameTime, unsigned framesPerPacket, TickSource tick)
    : XambIAX2JitterBufferCore(minJitter, maxJitter, frameTime, framesPerPacket, std::move(tick)), owner(own)
{
  if (owner != nullptr)
    owner->SetJitterBuffer(this);
}

XambIAX2JitterBuffer::~XambIAX2JitterBuffer()
{
  // No write may reach the buffer once it is gone.
  if (owner != nullptr)
    owner->RemoveJitterBuffer(this);
}
