/*
 * Keeps recent packets in a ring so that each new mini frame can carry earlier ones too.
 * BuildFrame reads the history first and then stores the current packet, all under one mutex.
 */
#include <iax2/calls/iax2RedundancyHistory.h>

#include <iax2/iax2MiniFrame.h>

#include <algorithm>
#include <array>

void XambIAX2RedundancyHistory::Init(int level)
{
  if (level <= 0)
    return;  // no redundancy: the history stays empty
  // Two slots per level, so level 3 asks for 6; the cap also keeps BuildFrame's fixed arrays large
  // enough.
  const size_t length = std::min(size_t(2 * level), kMaxLength);
  PWaitAndSignal lock(mutex);
  // A repeated Init keeps the existing history; only Clear makes room for another length.
  if (!ring.empty())
    return;
  ring.resize(length);
  stamps.assign(length, 0);
  newest = 0;
}

void XambIAX2RedundancyHistory::Clear()
{
  // Declared outside the locked block, so the packets are freed after the mutex is released.
  std::vector<std::unique_ptr<PBYTEArray>> gone;
  {
    PWaitAndSignal lock(mutex);
    gone.swap(ring);
    stamps.clear();
    newest = 0;
  }
}

int XambIAX2RedundancyHistory::GetLength() const
{
  PWaitAndSignal lock(mutex);
  return int(ring.size());
}

bool XambIAX2RedundancyHistory::TakeSilentPacket()
{
  PWaitAndSignal lock(mutex);
  // With 6 slots, six calls return true and the seventh false, until BuildFrame gets a non-empty
  // packet.
  return ++silentCount <= int(ring.size());
}

std::unique_ptr<XambIAX2MiniFrame> XambIAX2RedundancyHistory::BuildFrame(XambIAX2FrameProcessor* processor,
                                                                         std::unique_ptr<PBYTEArray> packet,
                                                                         uint16_t stamp)
{
  PWaitAndSignal lock(mutex);
  if (packet->GetSize() > 0)
    silentCount = 0;
  const size_t size = ring.size();
  // Newest first, as the frame takes them; the frame copies the blocks, so
  // the history may move on before the frame is sent.
  std::array<const PBYTEArray*, kMaxLength> blocks{};
  std::array<WORD, kMaxLength> blockStamps{};
  for (size_t i = 0; i < size; ++i) {
    // With 4 slots and newest at 1, the order is 1, 2, 3, 0; slot 0 is then overwritten. Unfilled
    // slots give null.
    blocks[i] = ring[(newest + i) % size].get();
    blockStamps[i] = stamps[(newest + i) % size];
  }
  auto frame = std::make_unique<XambIAX2MiniFrame>(processor, *packet, true, DWORD(stamp), blocks.data(),
                                                   blockStamps.data(), int(size));
  if (size != 0) {
    newest = (newest + size - 1) % size;  // the oldest slot becomes the newest
    ring[newest] = std::move(packet);
    stamps[newest] = stamp;
  }
  return frame;
}
