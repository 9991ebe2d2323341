// The media server's side of received call audio, for tests: audio mini
// frames built with the IAX2 stack's own classes (with redundancy blocks
// from a sending history) and read back as the receiver reads a datagram.
#pragma once

#include <iax2/iax2MiniFrame.h>
#include <iax2/calls/iax2RedundancyHistory.h>

#include <codecs/ivpPayloadHeader.h>

#include <opal/transcoders.h>

#include <cstring>
#include <memory>
#include <vector>

namespace mediatest {

// The IVP payload header for a talker followed by the body.
inline PBYTEArray IvpPayload(uint64_t userId, const std::vector<BYTE>& body, uint16_t level = 0)
{
  PBYTEArray payload(static_cast<PINDEX>(kIvpPayloadHeaderSize + body.size()));
  BYTE* p = payload.GetPointer();
  for (int i = 0; i < 8; ++i)
    p[i] = static_cast<BYTE>(userId >> (56 - 8 * i));
  p[8] = static_cast<BYTE>(level >> 8);
  p[9] = static_cast<BYTE>(level);
  if (!body.empty())
    std::memcpy(p + kIvpPayloadHeaderSize, body.data(), body.size());
  return payload;
}

// 16-bit samples as little-endian bytes (the host order of the decoders).
inline std::vector<BYTE> Samples(const std::vector<int16_t>& samples)
{
  std::vector<BYTE> bytes(samples.size() * 2);
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

// A received copy of a sent frame.
inline std::unique_ptr<XambIAX2MiniFrame> Receive(const XambIAX2MiniFrame& sent)
{
  auto generic = std::make_unique<XambIAX2Frame>(static_cast<XambIAX2FrameEndpoint*>(nullptr));
  generic->SetNetworkPacket(sent.GetDataPointer(), sent.GetSize(), PIPSocket::Address(127, 0, 0, 1), 6001);
  generic->ProcessNetworkPacket();
  std::unique_ptr<XambIAX2Frame> built(generic->BuildAppropriateFrameType());
  if (built == nullptr)
    return nullptr;
  auto* mini = dynamic_cast<XambIAX2MiniFrame*>(built.get());
  if (mini == nullptr)
    return nullptr;
  built.release();
  return std::unique_ptr<XambIAX2MiniFrame>(mini);
}

// A received audio mini frame without redundancy.
inline std::unique_ptr<XambIAX2MiniFrame> Frame(int counter, uint16_t stamp, const PBYTEArray& media)
{
  XambIAX2MiniFrame sent(static_cast<XambIAX2FrameEndpoint*>(nullptr), media, true, static_cast<BYTE>(counter), stamp);
  return Receive(sent);
}

// Sends the frames of one call: one 8-bit counter for every frame, each
// frame carrying the redundancy blocks of the given level.
class MiniFrameSender : public XambIAX2FrameProcessor {
 public:
  explicit MiniFrameSender(int level)
  {
    history.Init(level);
    remote.SetSourceCallNumber(7);
    remote.SetDestCallNumber(9);
  }
  XambIAX2FrameEndpoint* GetFrameEndpoint() override { return nullptr; }
  XambIAX2Remote GetRemoteInfo() const override { return remote; }
  PString GetCallToken() const override { return PString("media-test"); }
  bool IsCallProcessor() const override { return true; }
  PTimeInterval GetCallStartTick() const override { return PTimeInterval(); }
  BYTE NextAudioFrameCounter() override { return counter++; }
  BYTE NextVideoFrameCounter() override { return 0; }

  // The received form of the next frame (as it would arrive, unless lost).
  std::unique_ptr<XambIAX2MiniFrame> Next(const PBYTEArray& media, uint16_t stamp)
  {
    auto sent = history.BuildFrame(this, std::make_unique<PBYTEArray>(media), stamp);
    return sent == nullptr ? nullptr : Receive(*sent);
  }
  BYTE GetCounter() const { return counter; }

 private:
  XambIAX2RedundancyHistory history;
  XambIAX2Remote remote;
  BYTE counter = 0;
};

// The payload unchanged (a stand-in decoder that carries the header through).
class CopyTranscoder : public OpalTranscoder {
 public:
  CopyTranscoder(const OpalMediaFormat& in, const OpalMediaFormat& out, bool fail = false)
      : OpalTranscoder(in, out), failing(fail)
  {}
  PINDEX GetOptimalDataFrameSize(bool) const override { return 320; }
  bool Convert(const RTP_DataFrame& input, RTP_DataFrame& output) override
  {
    if (failing)
      return false;
    output.SetPayloadSize(input.GetPayloadSize());
    std::memcpy(output.GetPayloadPtr(), input.GetPayloadPtr(), static_cast<size_t>(input.GetPayloadSize()));
    return true;
  }
  bool failing;
};

}  // namespace mediatest
