/*
 * Measures the gaps between packets and publishes their average, maximum and minimum once per
 * interval, under a mutex shared by writer and readers.
 */
#include <iax2/calls/iax2PacketTiming.h>

#include <algorithm>

void XambIAX2PacketTiming::SetInterval(unsigned packets)
{
  PWaitAndSignal lock(mutex);
  interval = packets < 2 ? 2 : packets;
  count = 0;
  timing.total = 0;
  timing.maximum = 0;
  timing.minimum = 0xFFFFFFFFu;
}

bool XambIAX2PacketTiming::AddPacket(PInt64 now, bool first)
{
  PWaitAndSignal lock(mutex);
  // A first packet only sets the reference tick. With an interval of 4, gaps of 20, 20, 30 and 10
  // publish average 20, maximum 30, minimum 10.
  if (!first) {
    const unsigned elapsed = unsigned(std::max<PInt64>(0, now - timing.lastTick));
    timing.total += elapsed;
    timing.maximum = std::max(timing.maximum, elapsed);
    timing.minimum = std::min(timing.minimum, elapsed);
    ++count;
  }
  timing.lastTick = now;
  if (count < interval)
    return false;
  timing.avgTime = unsigned(timing.total / interval);
  timing.maxTime = timing.maximum;
  timing.minTime = timing.minimum;
  count = 0;
  timing.total = 0;
  timing.maximum = 0;
  timing.minimum = 0xFFFFFFFFu;
  return true;
}

XambIAX2PacketTiming::Timing XambIAX2PacketTiming::Get() const
{
  PWaitAndSignal lock(mutex);
  return timing;
}
