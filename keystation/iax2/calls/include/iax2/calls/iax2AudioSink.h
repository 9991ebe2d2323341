// The one seam for a call's received audio: the connection processor hands
// every received audio mini frame, parsed once and owned, to the single sink
// registered with it, and reads the receive statistics from that sink. The
// call's jitter buffer (XambIAX2JitterBuffer, for the IAX2 media stream) and
// the panel's audio processor (PelmarinAudioProcessor) implement it.
//
// Threads: WriteAudioFrame runs on the endpoint's receiver thread, the one
// that read the datagram, under the processor's sink lock; the statistics
// calls run on the thread that asks, under the same lock. A sink is
// registered and withdrawn through its owner (the connection); withdrawing
// waits for a write in progress, and no write reaches a sink after that.
#pragma once

#include <cstdint>
#include <memory>

class XambIAX2MiniFrame;

struct XambIAX2ReceiveStatistics {
  uint32_t notReceived = 0;  // missing from the counter sequence, before recovery
  uint32_t outOfOrder = 0;
  uint32_t tooLate = 0;
  uint32_t recoveryRuns = 0;
  uint32_t rebuilt = 0;
  uint32_t aux1 = 0;  // the sink's own counters (the audio processor: overflow drops)
  uint32_t aux2 = 0;

  // Frames missing for good.
  uint32_t Lost() const { return notReceived > rebuilt ? notReceived - rebuilt : 0; }
};

class XambIAX2AudioSink {
 public:
  virtual ~XambIAX2AudioSink() = default;
  // Takes a received audio mini frame.
  virtual void WriteAudioFrame(std::unique_ptr<XambIAX2MiniFrame> frame) = 0;
  virtual XambIAX2ReceiveStatistics GetReceiveStatistics() = 0;
  // Reads and clears the jitter samples: average (us) and maximum (ms); a
  // sink that measures none answers 0.
  virtual void TakeJitterSamples(unsigned& averageMicroseconds, unsigned& maximumMilliseconds)
  {
    averageMicroseconds = 0;
    maximumMilliseconds = 0;
  }
};

// Whoever passes a sink on to the call's processor (the IAX2 connection).
class XambIAX2AudioSinkOwner {
 public:
  virtual ~XambIAX2AudioSinkOwner() = default;
  // Registers the sink in place of any other.
  virtual void SetAudioSink(XambIAX2AudioSink* sink) = 0;
  // Withdraws the sink if it is the registered one; waits for a write in progress.
  virtual void RemoveAudioSink(XambIAX2AudioSink* sink) = 0;
};
