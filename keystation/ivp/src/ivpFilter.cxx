/*
 * Measures the level of each frame given to ReceivedPacket, smooths it over the last three frames
 * and puts it with the user id in front of the payload; SentPacket takes such a header off again.
 * The level ring and the header object stay in the filter between calls, so the result depends on
 * the order of frames.
 */
#include <ivp/ivpFilter.h>

#include <ptlib/trace.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

XambIVPFilter::XambIVPFilter()
    : receivedNotifier(PCREATE_NOTIFIER(ReceivedPacket)), sentNotifier(PCREATE_NOTIFIER(SentPacket))
{
  PTRACE(2, "IVP\tHandler created");
}

XambIVPFilter::~XambIVPFilter()
{
  receivedNotifier = PNotifier();
  sentNotifier = PNotifier();
}

void XambIVPFilter::ReceivedPacket(RTP_DataFrame& frame, INT)
{
  const PINDEX size = frame.GetPayloadSize();
  // An empty frame still stores 0, so a pause lowers the levels sent after it.
  levels[levelIndex] = size == 0 ? 0u : static_cast<uint32_t>(std::max(0, GetLevel(frame.GetPayloadPtr(), size)));
  levelIndex = (levelIndex + 1) % 3;
  if (size == 0)
    return;
  // levelIndex now names the oldest of the three slots.
  const uint32_t oldest = levels[levelIndex];
  const uint32_t middle = levels[(levelIndex + 1) % 3];
  const uint32_t newest = levels[(levelIndex + 2) % 3];
  // The newest frame weighs half: 600, 300, 0 give (600 + 600 + 0) / 6 = 200.
  const uint32_t mean = (oldest + 2 * middle + 3 * newest) / 6;
  manip.SetUserId(GetUserId());
  manip.SetLevel(static_cast<uint16_t>(std::min<uint32_t>(mean, 0xFFFF)));
  manip.AddHeader(frame);
}

void XambIVPFilter::SentPacket(RTP_DataFrame& frame, INT)
{
  if (frame.GetPayloadSize() != 0)
    manip.StripHeader(frame);
}

int MeanAbsoluteSample(const BYTE* samples, PINDEX byteCount)
{
  const PINDEX count = byteCount / 2;
  if (samples == nullptr || count <= 0)
    return 0;
  int64_t sum = 0;
  for (PINDEX i = 0; i < count; ++i) {
    int16_t sample;
    std::memcpy(&sample, samples + 2 * i, sizeof(sample));
    // Widened first, because the magnitude of -32768 does not fit int16_t.
    sum += std::abs(static_cast<int32_t>(sample));
  }
  return static_cast<int>(sum / count);
}

int XambPCM16IVPFilter::GetLevel(const BYTE* payload, PINDEX byteCount)
{
  return MeanAbsoluteSample(payload, byteCount);
}
