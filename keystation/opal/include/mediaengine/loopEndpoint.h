// The loop-back endpoint ("lo") for the device test: a call from the
// PC-sound side to "lo: TestDevice" plays back what the microphone captured.
// Its connection answers at once; its streams write into and read from one
// queue channel that the endpoint owns, which yields silence until its
// prefill (10 frames unless given) has been written once in the process,
// and silence whenever it is empty. Each connection starts with the queue
// emptied. A prefill stays in the queue for as long as the writer keeps
// pace: an echo with none plays each frame as it comes.
#pragma once

#include <mediaengine/framesPerPacket.h>
#include <mediaengine/instantAnswerConnection.h>
#include <mediaengine/mediaSynchronizer.h>

#include <opal/endpoint.h>
#include <opal/mediastrm.h>

#include <atomic>
#include <memory>

// Holds the loop channel for LoopEndpoint: as its first base, the channel
// outlives the connections and streams that the endpoint's base deletes.
struct LoopChannelOwner {
  explicit LoopChannelOwner(int prefill) : loopChannel(std::make_unique<CQueueChannel>(prefill)) {}
  std::unique_ptr<CQueueChannel> loopChannel;
};

class LoopEndpoint : private LoopChannelOwner, public OpalEndPoint {
  PCLASSINFO(LoopEndpoint, OpalEndPoint)

 public:
  static constexpr int LoopPrefill = 10;

  explicit LoopEndpoint(OpalManager& manager, const PCaselessString& prefix = "lo", int prefill = LoopPrefill);
  ~LoopEndpoint() override;

  bool MakeConnection(OpalCall& call, const PString& party, void* userData = nullptr) override;
  OpalMediaFormatList GetMediaFormats() const override;
  virtual class LoopConnection* CreateConnection(OpalCall& call, const PString& token, void* userData);

  CQueueChannel* GetLoopChannel() const { return loopChannel.get(); }

 private:
  std::atomic<int32_t> connectionCount{0};
};

class LoopConnection : public InstantAnswerConnection {
  PCLASSINFO(LoopConnection, InstantAnswerConnection)

 public:
  LoopConnection(OpalCall& call, LoopEndpoint& endpoint, const PString& token);
  ~LoopConnection() override;

  OpalMediaFormatList GetMediaFormats() const override;
  OpalMediaStream* CreateMediaStream(const OpalMediaFormat& mediaFormat, unsigned sessionID, bool isSource) override;
  void OnPatchMediaStream(bool isSource, OpalMediaPatch& patch) override;

 private:
  LoopEndpoint& loopEndpoint;
};

class LoopMediaStream : public OpalRawMediaStream, public IFramesPerPacketStream {
  PCLASSINFO(LoopMediaStream, OpalRawMediaStream)

 public:
  static constexpr PINDEX FrameBytes = 640;  // 20 ms at 16 kHz

  // The channel is not owned.
  LoopMediaStream(const OpalMediaFormat& mediaFormat, unsigned sessionID, bool isSource, CQueueChannel* channel);
  ~LoopMediaStream() override;

  bool Close() override;
  bool ReadData(BYTE* data, PINDEX size, PINDEX& length) override;
  bool WriteData(const BYTE* data, PINDEX length, PINDEX& written) override;
  bool SetDataSize(PINDEX dataSize) override;
  bool IsSynchronous() const override { return false; }

  // The stream always moves one frame per read or write: does nothing.
  void SetFramesPerPacket(int) override {}
  int GetFramesPerPacket() const override { return 1; }
};
