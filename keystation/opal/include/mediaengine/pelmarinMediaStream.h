// The audio media streams of an IAX2 call of the media engine.
//
// The source stream is the call's receive side: it owns the call's audio
// processor and carries the mixed linear PCM of every talker (the decoders
// sit in the tracks), one packet of PCM per read. The sink stream is the
// send side: every encoded packet written to it goes to the connection,
// which sends it as an audio mini frame with redundancy.
#pragma once

#include <mediaengine/audioProcessor.h>
#include <mediaengine/framesPerPacket.h>

#include <opal/mediastrm.h>

#include <atomic>
#include <memory>

class PelmarinMediaStream : public OpalMediaStream, public IFramesPerPacketStream {
  PCLASSINFO(PelmarinMediaStream, OpalMediaStream);

 public:
  // A source runs on the PCM format that goes with the codec's clock rate.
  PelmarinMediaStream(const OpalMediaFormat& codecFormat, unsigned mediaType, bool isSource, uint32_t minJitter,
                      uint32_t maxJitter, PelmarinMediaHost& connection);
  // Closes the stream, then deletes the audio processor of a source.
  ~PelmarinMediaStream() override;

  bool Open() override;
  bool Start() override;
  bool Close() override;
  bool ReadData(BYTE* data, PINDEX size, PINDEX& length) override;
  bool WriteData(const BYTE* data, PINDEX length, PINDEX& written) override;
  bool SetDataSize(PINDEX dataSize) override;
  bool IsSynchronous() const override { return true; }

  void SetFramesPerPacket(int n) override { framesPerPacket = n; }
  int GetFramesPerPacket() const override { return framesPerPacket; }

  // The audio processor of a source stream (null for a sink).
  PelmarinAudioProcessor* GetAudioProcessor() const { return processor.get(); }
  // The connection is going: closes the stream, deletes a source's audio
  // processor while the connection can still withdraw it, and sends nothing
  // more.
  void DetachConnection();

 private:
  std::atomic<int> framesPerPacket{1};
  std::atomic<PelmarinMediaHost*> connection;
  uint32_t minJitter;
  uint32_t maxJitter;
  std::unique_ptr<PelmarinAudioProcessor> processor;
  std::atomic<bool> closing{false};
};
