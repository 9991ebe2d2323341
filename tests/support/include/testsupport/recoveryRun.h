// One direction of a call's audio in simulated time, through the code a
// received audio frame meets: the sender's redundancy history builds each
// mini frame, the datagram is dropped or parsed as the receiver parses it,
// the call's jitter buffer rebuilds lost frames and stores the audio, and a
// reader plays one packet every frame time. Used by the recovery tests and
// the recovery benchmark.
//
// Each frame's media says which frame it is (its first four bytes) and is
// otherwise derived from that number, so every played block is checked
// byte for byte. A frame counts as played in time when it plays after every
// frame played before it was sent: a frame rebuilt after a later one has
// played came too late to play in its place.
#pragma once

#include <iax2/calls/iax2JitterBuffer.h>
#include <iax2/iax2MiniFrame.h>
#include <iax2/calls/iax2RedundancyHistory.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace iax2test {

struct RecoveryRunSettings {
  int frames = 1000;
  std::function<bool(int)> lost;  // whether frame n is lost on the way
  int window = 5;  // the jitter buffer's recovery window
  int level = 2;  // redundancy blocks per frame
  unsigned minJitter = 60;
  unsigned maxJitter = 800;
  unsigned frameMs = 20;
  int readPhaseMs = 10;  // the reader's offset from the sender's ticks
  uint8_t firstCounter = 0;  // frame counter of frame 0
  uint16_t firstStamp = 0;  // 16-bit timestamp of frame 0
  size_t mediaBytes = 160;
};

struct RecoveryRunResult {
  std::vector<bool> lostOnWire;
  std::vector<bool> stored;  // frame n reached the store (received or rebuilt), as far as play shows
  std::vector<int> played;  // frame numbers in play order
  std::vector<bool> playedInTime;  // by frame number
  int mismatched = 0;  // played blocks whose bytes differ from the frame they name
  uint32_t rebuilt = 0;  // frames the buffer rebuilt
  int rebuiltInTime = 0;  // of them, played in time

  int Frames() const { return int(lostOnWire.size()); }
  int InTime() const
  {
    int n = 0;
    for (bool b : playedInTime)
      n += b ? 1 : 0;
    return n;
  }
  int LostOnWire() const
  {
    int n = 0;
    for (bool b : lostOnWire)
      n += b ? 1 : 0;
    return n;
  }
  // Received or rebuilt, in time or not (the frames the far end got back).
  double DeliveredOrRebuiltPercent() const
  {
    return Frames() > 0 ? 100.0 * double(Frames() - LostOnWire() + int(rebuilt)) / Frames() : 0;
  }
  double InTimePercent() const { return Frames() > 0 ? 100.0 * InTime() / Frames() : 0; }
  int RebuiltLate() const { return int(rebuilt) - rebuiltInTime; }
};

namespace recoveryrun {

class SenderProcessor : public XambIAX2FrameProcessor {
 public:
  explicit SenderProcessor(uint8_t first) : counter(first)
  {
    remote.SetSourceCallNumber(12);
    remote.SetDestCallNumber(34);
  }
  XambIAX2FrameEndpoint* GetFrameEndpoint() override { return nullptr; }
  XambIAX2Remote GetRemoteInfo() const override { return remote; }
  PString GetCallToken() const override { return PString("recovery-run"); }
  bool IsCallProcessor() const override { return true; }
  PTimeInterval GetCallStartTick() const override { return PTimeInterval(); }
  BYTE NextAudioFrameCounter() override { return counter++; }
  BYTE NextVideoFrameCounter() override { return 0; }

 private:
  XambIAX2Remote remote;
  BYTE counter;
};

inline std::vector<uint8_t> MediaOf(int n, size_t bytes)
{
  std::vector<uint8_t> m(bytes);
  for (size_t i = 0; i < bytes; ++i)
    m[i] = uint8_t(n * 31 + int(i) * 7 + 1);
  for (size_t i = 0; i < 4 && i < bytes; ++i)
    m[i] = uint8_t(uint32_t(n) >> (24 - 8 * i));
  return m;
}

// The datagram parsed as the receiver and the call processor parse it.
inline std::unique_ptr<XambIAX2MiniFrame> Received(const XambIAX2MiniFrame& sent)
{
  auto generic = std::make_unique<XambIAX2Frame>(static_cast<XambIAX2FrameEndpoint*>(nullptr));
  generic->SetNetworkPacket(sent.GetDataPointer(), sent.GetSize(), PIPSocket::Address(192, 0, 2, 5), 6001);
  if (!generic->ProcessNetworkPacket())
    return nullptr;
  std::unique_ptr<XambIAX2Frame> built(generic->BuildAppropriateFrameType());
  auto* mini = dynamic_cast<XambIAX2MiniFrame*>(built.get());
  if (mini == nullptr)
    return nullptr;
  built.release();
  return std::unique_ptr<XambIAX2MiniFrame>(mini);
}

}  // namespace recoveryrun

inline RecoveryRunResult RunRecovery(const RecoveryRunSettings& s)
{
  using namespace recoveryrun;
  RecoveryRunResult r;
  r.lostOnWire.assign(size_t(s.frames), false);
  r.stored.assign(size_t(s.frames), false);
  r.playedInTime.assign(size_t(s.frames), false);

  int64_t now = 0;
  XambIAX2JitterConfig config = XambIAX2JitterConfig::Make(s.minJitter, s.maxJitter, s.frameMs, 1);
  config.recoveryWindow = s.window;
  XambIAX2JitterBufferCore<XambIAX2MiniFrame, XambIAX2MiniFrameJitterOps> buffer(config, [&now] { return now; });
  buffer.Open();

  SenderProcessor processor(s.firstCounter);
  XambIAX2RedundancyHistory history;
  history.Init(s.level);

  std::vector<uint8_t> block(s.mediaBytes);
  int highestPlayed = -1;
  auto read = [&] {
    int written = 0;
    buffer.ReadData(block.data(), int(block.size()), written);
    if (written <= 0)
      return;
    for (int at = 0; at + int(s.mediaBytes) <= written; at += int(s.mediaBytes)) {
      const uint8_t* p = block.data() + at;
      const int n = int(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
      if (n < 0 || n >= s.frames || MediaOf(n, s.mediaBytes) != std::vector<uint8_t>(p, p + s.mediaBytes)) {
        ++r.mismatched;
        continue;
      }
      r.played.push_back(n);
      r.stored[size_t(n)] = true;
      if (n > highestPlayed) {
        r.playedInTime[size_t(n)] = true;
        highestPlayed = n;
        if (r.lostOnWire[size_t(n)])
          ++r.rebuiltInTime;
      }
    }
  };

  // Sends at n * frameMs; reads at readPhaseMs past each tick, until the
  // longest delay has passed after the last frame.
  const int64_t frameMs = s.frameMs;
  const int extraReads = int(s.maxJitter / s.frameMs) + 4;
  for (int tick = 0; tick < s.frames + extraReads; ++tick) {
    now = tick * frameMs;
    if (tick < s.frames) {
      const std::vector<uint8_t> media = MediaOf(tick, s.mediaBytes);
      auto packet = std::make_unique<PBYTEArray>(media.data(), PINDEX(media.size()));
      std::unique_ptr<XambIAX2MiniFrame> sent =
          history.BuildFrame(&processor, std::move(packet), uint16_t(s.firstStamp + tick));
      const bool lost = s.lost && s.lost(tick);
      r.lostOnWire[size_t(tick)] = lost;
      if (!lost)
        buffer.WriteData(Received(*sent));
    }
    now = tick * frameMs + s.readPhaseMs;
    read();
  }
  r.rebuilt = buffer.GetStatistics().rebuilt;
  buffer.Close();
  return r;
}

}  // namespace iax2test
