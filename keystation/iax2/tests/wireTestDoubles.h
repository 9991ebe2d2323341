// Test doubles for the endpoint and the processor that frames talk to.
#pragma once

#include <iax2/iax2Frame.h>
#include <ptlib/tsamutex.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

// Stands in for the two collaborators of a frame, so tests can steer the answers it gets and
// inspect the calls it makes. The endpoint records wake-ups and expired calls, while the processor
// supplies a preset call identity and running frame counters. The free functions turn a frame into
// plain bytes and a datagram into a frame, using the same remote address and port as the
// processor.
class FakeEndpoint : public XambIAX2FrameEndpoint {
 public:
  bool ConnectionForFrameIsAlive(const XambIAX2Frame&) override { return alive.load(); }
  void WakeTransmitter() override { ++wakes; }
  void ClearCallOfExpiredFrame(PUInt64 token, const PString& connectionToken) override
  {
    // One lock covers both pushes, so entry i of each vector comes from the same call.
    TsaLockGuard lock(mutex);
    cleared.push_back(token);
    clearedTokens.push_back(std::string(connectionToken.View()));
  }

  std::atomic<bool> alive{true};
  std::atomic<int> wakes{0};
  TsaMutex mutex;
  std::vector<PUInt64> cleared;
  std::vector<std::string> clearedTokens;
};

class FakeProcessor : public XambIAX2FrameProcessor {
 public:
  explicit FakeProcessor(XambIAX2FrameEndpoint* ep = nullptr, int source = 12, int dest = 34) : endpoint(ep)
  {
    remote.SetSourceCallNumber(source);
    remote.SetDestCallNumber(dest);
    remote.SetRemoteAddress(PIPSocket::Address(192, 0, 2, 5));
    remote.SetRemotePort(6001);
  }
  XambIAX2FrameEndpoint* GetFrameEndpoint() override { return endpoint; }
  XambIAX2Remote GetRemoteInfo() const override { return remote; }
  PString GetCallToken() const override { return PString("call-token-1"); }
  bool IsCallProcessor() const override { return callProcessor; }
  PTimeInterval GetCallStartTick() const override { return startTick; }
  // Post-increment hands out 0 first, and the BYTE wraps from 255 back to 0.
  BYTE NextAudioFrameCounter() override { return audioCounter++; }
  BYTE NextVideoFrameCounter() override { return videoCounter++; }

  // Not owned; null unless the test passes one.
  XambIAX2FrameEndpoint* endpoint;
  XambIAX2Remote remote;
  bool callProcessor = true;
  PTimeInterval startTick;
  BYTE audioCounter = 0;
  BYTE videoCounter = 0;
};

inline std::vector<uint8_t> FrameBytes(const XambIAX2Frame& f)
{
  const BYTE* p = f.GetDataPointer();
  return std::vector<uint8_t>(p, p + f.GetSize());
}

/// A generic frame holding the given datagram, classified as the receiver does.
inline XambIAX2Frame* ReceivedFrame(const std::vector<uint8_t>& bytes, XambIAX2FrameEndpoint* ep = nullptr)
{
  // The caller receives this raw pointer and must arrange its deletion.
  XambIAX2Frame* f = new XambIAX2Frame(ep);
  f->SetNetworkPacket(bytes.data(), static_cast<PINDEX>(bytes.size()), PIPSocket::Address(192, 0, 2, 5), 6001);
  f->ProcessNetworkPacket();
  return f;
}
