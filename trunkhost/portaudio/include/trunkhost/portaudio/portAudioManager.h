// The audio back end for real sound devices (PortAudio), the trunk host's
// default. Routes are checked against the device register; PortAudio is
// initialised when a route needs it and terminated when the last stream
// closes. A stream that ends by itself (a device unplugged) is marked for
// clean-up; CheckAndHandleStreamCleanUp, run periodically on the IVP thread,
// resets it and returns the connections that were routed on it.
//
// Streams are always interleaved: alsaChannelInterleaved=0 is logged and
// ignored. Streams of more than 1539 frames per buffer are refused (a
// capture block must fit a frame, a playback block the scratch buffer).
#pragma once

#include <trunkhost/portaudio/trunkhostAudioManager.h>

#include <atomic>

struct PaStreamCallbackTimeInfo;

class PortAudioManager : public TrunkhostAudioManager {
 public:
  PortAudioManager();
  ~PortAudioManager() override;

  bool SetConnectionAudioRoute(uint64_t callToken, uint32_t reserved, int32_t transactionNumber, int32_t deviceNumber,
                               int32_t port, bool playback, int32_t level) override;
  AudioStreamCleanUpInfo* CheckAndHandleStreamCleanUp() override;
  bool OpenStream(int32_t transactionNumber, int32_t direction, int32_t deviceNumber, double samplingRate,
                  int32_t framesPerBuffer) override;
  bool CloseStream(int32_t direction) override;
  bool IsInitialized() override;
  bool Initialize() override;
  bool Terminate() override;

  int32_t GetLastError() const { return m_lastError; }
  /// Test hook: the next stream callbacks end their stream as a vanished
  /// device would.
  static void AbortNextCallbacks(bool abort);

  static int CaptureStreamCallBack(const void* input, void* output, unsigned long frames,
                                   const PaStreamCallbackTimeInfo* timeInfo, unsigned long statusFlags, void* userData);
  static int PlaybackStreamCallBack(const void* input, void* output, unsigned long frames,
                                    const PaStreamCallbackTimeInfo* timeInfo, unsigned long statusFlags,
                                    void* userData);
  static int DuplexStreamCallBack(const void* input, void* output, unsigned long frames,
                                  const PaStreamCallbackTimeInfo* timeInfo, unsigned long statusFlags, void* userData);
  static void StreamFinishedCallBack(void* userData);

 private:
  int32_t m_lastError = 0;
};
