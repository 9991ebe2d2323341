// The frames-per-packet setting that every media stream of the program
// answers, so that the media engine's manager reaches all of them alike.
#pragma once

class IFramesPerPacketStream {
 public:
  virtual ~IFramesPerPacketStream() = default;
  // A multiplier of the stream's data size (1 unless set).
  virtual void SetFramesPerPacket(int n) = 0;
  virtual int GetFramesPerPacket() const = 0;
};
