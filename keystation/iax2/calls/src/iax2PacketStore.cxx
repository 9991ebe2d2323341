#include <iax2/calls/iax2PacketStore.h>

#include <iax2/calls/iax2CallsLog.h>

#include <algorithm>

// The lists grow to the largest count seen and keep their room after that.
XambIAX2PacketStore::XambIAX2PacketStore(const XambIAX2JitterConfig& c) : config(c), maxPackets(c.MaxPackets()) {}

XambIAX2PacketStore::Overrun XambIAX2PacketStore::Insert(std::span<const uint8_t> media, unsigned timestamp16,
                                                         int64_t arrivalTick, bool startOfSpurt)
{
  const int64_t stamp = ExtendTimestamp(timestamp16);
  const auto byStamp = [](const Packet& p, int64_t s) { return p->timestamp < s; };
  // A packet newer than every stored one (the usual case) cannot be a
  // repeat: only an older one is searched for among the stored packets.
  if (!packets.empty() && stamp <= newestStamp) {
    const auto same = std::lower_bound(packets.begin(), packets.end(), stamp, byStamp);
    if (same != packets.end() && (*same)->timestamp == stamp) {
      ++repeats;
      if (!inRepeatRun)
        IAXLOG(8,
               "jitter buffer: frame with timestamp count " << timestamp16 << " dropped as a repeat, its timestamp "
                                                            << stamp << " is stored (" << repeats << " repeats)");
      inRepeatRun = true;
      return Overrun::none;
    }
  }
  inRepeatRun = false;

  Packet packet = TakeSpare();
  media = media.first(std::min(media.size(), config.maxPayload));
  packet->payload.assign(media.begin(), media.end());
  packet->timestamp = stamp;
  packet->arrivalTick = arrivalTick;
  packet->startOfSpurt = startOfSpurt;
  const Overrun overrun = MakeRoom();

  if (packets.empty() || stamp > newestStamp) {
    packets.push_back(std::move(packet));
    newestStamp = stamp;
    return overrun;
  }
  if (newestStamp - stamp > int64_t(config.maxJitter))
    ++tooLate;
  // Before the first packet with a later timestamp (none has its own).
  packets.insert(std::lower_bound(packets.begin(), packets.end(), stamp, byStamp), std::move(packet));
  return overrun;
}

XambIAX2PacketStore::Overrun XambIAX2PacketStore::MakeRoom()
{
  if (packets.size() < maxPackets) {
    overrunsConsecutive = 0;
    return Overrun::none;
  }
  ++overrunsTotal;
  ++overrunsConsecutive;
  IAXLOG(8, "buffer overrun - overruns total: " << overrunsTotal << ", consecutive overruns: " << overrunsConsecutive);
  if (overrunsConsecutive <= config.overrunsBeforeReset) {
    Recycle(PopOldest());
    return Overrun::droppedOldest;
  }
  Clear();
  return Overrun::emptied;
}

// The sender advances the 16-bit count by one per packet; frameTime scales
// it to milliseconds. Late frames get a stamp below the last one without
// moving the extension.
int64_t XambIAX2PacketStore::ExtendTimestamp(unsigned timestamp16)
{
  const int t = int(timestamp16 & 0xFFFF);
  const int d = t - lastCounter16;
  if (d > 0) {
    if (d > config.wrapAheadSteps && wrapped)
      return extendedTimestamp - int64_t(65536 - d) * config.frameTime;
    lastCounter16 = t;
    extendedTimestamp += int64_t(d) * config.frameTime;
    return extendedTimestamp;
  }
  if (d < 0) {
    if (d > -config.lateSteps)
      return extendedTimestamp + int64_t(d) * config.frameTime;
    extendedTimestamp += int64_t(d + 65536) * config.frameTime;
    lastCounter16 = t;
    wrapped = true;
    return extendedTimestamp;
  }
  return extendedTimestamp;
}

XambIAX2PacketStore::Packet XambIAX2PacketStore::PopOldest()
{
  if (packets.empty())
    return nullptr;
  Packet p = std::move(packets.front());
  packets.erase(packets.begin());
  return p;
}

XambIAX2PacketStore::Packet XambIAX2PacketStore::PopNewest()
{
  if (packets.empty())
    return nullptr;
  Packet p = std::move(packets.back());
  packets.pop_back();
  if (!packets.empty())
    newestStamp = packets.back()->timestamp;
  return p;
}

void XambIAX2PacketStore::PushOldest(Packet packet)
{
  if (packet == nullptr)
    return;
  if (packets.empty())
    newestStamp = packet->timestamp;
  packets.insert(packets.begin(), std::move(packet));
}

void XambIAX2PacketStore::Recycle(Packet packet)
{
  if (packet != nullptr)
    spare.push_back(std::move(packet));
}

XambIAX2PacketStore::Packet XambIAX2PacketStore::TakeSpare()
{
  // A new packet's payload gets the room its first media needs (a 20 ms
  // frame: 160 bytes), not the largest payload allowed: at the start of
  // hundreds of calls the receiver thread makes their packets all at once.
  if (spare.empty())
    return std::make_unique<XambIAX2StoredPacket>();
  Packet p = std::move(spare.back());
  spare.pop_back();
  return p;
}

int XambIAX2PacketStore::PacketsToFill(int bytes) const
{
  int count = 0;
  int sum = 0;
  for (const Packet& p : packets) {
    ++count;
    sum += p->Length();
    if (sum >= bytes)
      break;
  }
  return count;
}

void XambIAX2PacketStore::Clear()
{
  while (!packets.empty())
    Recycle(PopNewest());
  overrunsConsecutive = 0;
}

std::vector<int64_t> XambIAX2PacketStore::Timestamps() const
{
  std::vector<int64_t> out;
  out.reserve(packets.size());
  for (const Packet& p : packets)
    out.push_back(p->timestamp);
  return out;
}
