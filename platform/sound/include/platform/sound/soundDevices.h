// The sound devices of this platform, registered with PSoundChannel:
//
// - PortAudio's devices, under the names PortAudio gives them (rank 100);
// - the null device "NullAudio": silence in, discard out, paced in real time;
//   listed for both directions and the default device when PortAudio has
//   none (rank 10);
// - file devices, not listed, opened by name (rank 0):
//     "file:PATH"   capture plays PATH in a loop (a WAV file, converted to the
//                   channel's rate and channel count, or else raw 16-bit
//                   PCM in the channel's format); playback records to PATH as
//                   a 16-bit mono WAV file at the channel's rate;
//     "tone:HZ" or "tone:HZ@DBFS"   capture is a sine tone (-10 dBFS unless
//                   given); playback discards;
// - echo-loop devices, installed by name through InstallEchoLoop and listed
//   while installed (rank 5): capture plays a near-end signal and adds what
//   was played back on the same device, delayed and attenuated.
//
// Every test device opens any number of times per direction (the echo
// canceller opens each device twice), paces reads and writes in real time
// and wakes a waiting call on Abort. Volume is kept and reported, not applied.
#pragma once

#include <ptlib/pstring.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace PlatformSound {

extern const char NullDeviceName[];  // "NullAudio"

// Registers PortAudio and the test devices with PSoundChannel once per
// process; later calls do nothing.
void RegisterDrivers();

// One reflection of the echo path.
struct EchoTap {
  int delayMs;
  double gain;  // linear
};

struct EchoLoopSettings {
  std::vector<int16_t> nearEnd;  // played in a loop from the loop's start; empty for silence
  std::vector<EchoTap> taps = {{40, 0.5}, {43, 0.25}, {51, 0.12}};
  unsigned sampleRate = 16000;  // the rate every channel on the loop must use
};

// What one capture read delivered: its first sample's index on the loop's
// clock and the energies (sums of squares) of its parts.
struct EchoLoopFrame {
  int64_t start;
  double nearEnergy;
  double echoEnergy;
  double micEnergy;  // of the delivered samples (near + echo, saturated)
};

class EchoLoop {
 public:
  virtual ~EchoLoop() = default;
  // The reads of the n-th capture channel opened on the loop (0 first).
  virtual std::vector<EchoLoopFrame> CaptureLog(int channel) const = 0;
  virtual int CaptureChannelsOpened() const = 0;
  // Frame indices at which a stream on the loop broke off (a player ran dry,
  // a reader fell far behind): the echo path changed there.
  virtual std::vector<int64_t> Discontinuities() const = 0;
  // The next capture read on the loop returns that much late, as when the
  // reading thread stalls.
  virtual void StallCapture(int milliseconds) = 0;
};

// Installs (or replaces) an echo-loop device; it is listed until removed.
std::shared_ptr<EchoLoop> InstallEchoLoop(const PString& name, const EchoLoopSettings& settings);
void RemoveEchoLoop(const PString& name);

}  // namespace PlatformSound
