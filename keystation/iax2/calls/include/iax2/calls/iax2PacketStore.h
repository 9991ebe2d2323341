// The packet store of the jitter buffer: received audio, sorted by extended
// timestamp, with its arrival time and talk-spurt mark. It extends the
// sender's 16-bit packet count to a millisecond timestamp, keeps at most
// MaxPackets() packets (a write beyond that is an overrun) and recycles its
// packets, so the steady path allocates nothing. A packet whose timestamp is
// already stored is a repeat (a duplicated or replayed frame, whatever its
// counter): dropped, counted, and the first of a run logged.
//
// Not synchronised: the jitter buffer's lock guards it.
#pragma once

#include <iax2/calls/iax2JitterConfig.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct XambIAX2StoredPacket {
  std::vector<uint8_t> payload;  // capacity reserved once
  int64_t arrivalTick = 0;
  int64_t timestamp = 0;  // extended, ms
  bool startOfSpurt = false;

  int Length() const { return int(payload.size()); }
};

class XambIAX2PacketStore {
 public:
  using Packet = std::unique_ptr<XambIAX2StoredPacket>;

  // What a write had to do to make room.
  enum class Overrun {
    none,
    droppedOldest,  // the oldest packet went
    emptied  // too many overruns in a row: everything went
  };

  explicit XambIAX2PacketStore(const XambIAX2JitterConfig& config);

  // Stores a copy of `media` (cut to the payload limit) under the extended
  // form of `timestamp16`, unless that timestamp is stored (a repeat, which
  // makes no room: Overrun::none).
  Overrun Insert(std::span<const uint8_t> media, unsigned timestamp16, int64_t arrivalTick, bool startOfSpurt);

  bool Empty() const { return packets.empty(); }
  unsigned Packets() const { return unsigned(packets.size()); }
  unsigned MaxPackets() const { return maxPackets; }
  // Only while not empty.
  const XambIAX2StoredPacket& Oldest() const { return *packets.front(); }
  const XambIAX2StoredPacket& Newest() const { return *packets.back(); }
  // Newest().timestamp, kept beside the list so that neither side of the
  // buffer reads the newest packet itself for it. Only while not empty.
  int64_t NewestTimestamp() const { return newestStamp; }

  // Null when empty.
  Packet PopOldest();
  Packet PopNewest();
  // Puts a packet taken with PopOldest back in front.
  void PushOldest(Packet packet);
  // Gives a played or discarded packet back for reuse.
  void Recycle(Packet packet);

  // How many packets, from the oldest, first reach `bytes` together (all
  // of them if they do not).
  int PacketsToFill(int bytes) const;

  // Drops every packet and the run of overruns; the timestamp extension
  // goes on.
  void Clear();

  std::vector<int64_t> Timestamps() const;
  uint32_t OverrunsTotal() const { return overrunsTotal; }
  uint32_t TooLate() const { return tooLate; }
  uint32_t Repeats() const { return repeats; }

 private:
  int64_t ExtendTimestamp(unsigned timestamp16);
  Overrun MakeRoom();
  Packet TakeSpare();

  const XambIAX2JitterConfig config;
  const unsigned maxPackets;
  std::vector<Packet> packets;  // oldest first
  int64_t newestStamp = 0;  // of packets.back(), while there is one
  std::vector<Packet> spare;

  uint32_t overrunsTotal = 0;
  uint32_t overrunsConsecutive = 0;
  uint32_t tooLate = 0;
  uint32_t repeats = 0;
  bool inRepeatRun = false;  // the last insert was a repeat

  int lastCounter16 = 0;
  int64_t extendedTimestamp = 0;
  bool wrapped = false;
};
