// The media engine's IAX2 calls: the connection and the per-call processor
// thread, on top of the IAX2 stack.
//
// Received audio mini frames go from the endpoint's receiver thread to the
// call's audio processor (reordering, recovery, one track per talker,
// mixing), which the connection registers as the processor's audio sink in
// place of the stack's jitter buffer. Each call takes its jitter range and
// loss protection from the settings of its kind (0 server, 1 matrix);
// server calls check the peer every 10 seconds once established.
//
// The kind comes from the call's user data (its first 32-bit value). A
// connection without user data takes the kind of its call's PC-sound party;
// without one (every incoming IAX2 call) it is a server call (kind 0).
//
// The audio processor belongs to the call's source stream. Before it goes it
// withdraws itself from the connection processor, under the sink lock that
// every delivery of a frame holds, so no frame reaches it afterwards; frames
// that arrive without a sink are counted and dropped.
#pragma once

#include <mediaengine/audioProcessor.h>
#include <mediaengine/callInfo.h>

#include <iax2/calls/iax2Connection.h>
#include <iax2/calls/iax2ConnectionProcessor.h>
#include <ptlib/mutex.h>
#include <ptlib/threadsafety.h>

#include <atomic>

class PelmarinEndPoint;

// A connection of the PC-sound side that knows its call's kind.
class IPcssCallKind {
 public:
  virtual ~IPcssCallKind() = default;
  virtual int GetCallKind() const = 0;
};

class PelmarinConnectionProcessor : public XambIAX2ConnectionProcessor {
  PCLASSINFO(PelmarinConnectionProcessor, XambIAX2ConnectionProcessor);

 public:
  explicit PelmarinConnectionProcessor(XambIAX2ProcessorHost& endpoint);
  ~PelmarinConnectionProcessor() override;

  void ProcessNetworkFrame(std::unique_ptr<XambIAX2FullFrameCng> cng) override;

 protected:
  void OnAudioFrameWithoutSink() override;
};

class PelmarinConnection : public XambIAX2Connection, public PelmarinMediaHost {
  PCLASSINFO(PelmarinConnection, XambIAX2Connection);

 public:
  PelmarinConnection(OpalCall& call, PelmarinEndPoint& endpoint, const PString& token, void* userData,
                     const PString& remoteParty);
  // Detaches the audio streams first: OPAL deletes them after this class is gone.
  ~PelmarinConnection() override;

  XambIAX2ConnectionProcessor* CreateConnectionProcessor(XambIAX2EndPoint& endpoint) override;
  // Audio: a PelmarinMediaStream with the jitter range of the call's kind.
  OpalMediaStream* CreateMediaStream(const OpalMediaFormat& mediaFormat, unsigned sessionID, bool isSource) override;
  int GetLossProtectionLevel() override;

  virtual void OnAudioProcessorCreated(PelmarinAudioProcessor* processor) override;
  void OnAudioProcessorDeleted(PelmarinAudioProcessor* processor) override;
  void PutSoundPacketToNetwork(std::unique_ptr<PBYTEArray> packet) override;
  int GetCallKind() const override { return kind; }

 private:
  int kind = kServerCall;
};
