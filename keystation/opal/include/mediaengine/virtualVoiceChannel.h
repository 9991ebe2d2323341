// The virtual voice channel and the sound-channel factory.
//
// A CVirtualVoiceChannel opens no device: it registers as a user with the
// real-device handler of its direction and moves 16 kHz, 16-bit mono frames
// through it, converting other rates with speexdsp's resampler (quality 5).
// It paces its caller by sleeping about one frame time per call (computed
// from the channel's own rate), adjusted by the fill state the handler
// reports.
//
// Threads: one media thread reads or writes; Open, Close, SetFormat,
// SetBuffers, SetMaster and SetReady may come from the endpoint's threads.
// The handler serialises them against transfers; a small lock keeps the
// resampler from being replaced while a transfer uses it.
#pragma once

#include <mediaengine/soundChannel.h>
#include <ptlib/tsamutex.h>

#include <atomic>
#include <mutex>
#include <vector>

struct SpeexResamplerState_;
class CRealChannelHandler;

// A new sound channel for a media stream (owned by the caller):
//   direct false, kind >= 0: CVirtualVoiceChannel (partner, kind)
//   direct false, kind <  0: PPelmarinSoundChannel of that kind
//   direct true,  kind == 2: PPelmarinSoundChannelAecora (partner, 2)
//   direct true,  otherwise: PPelmarinSoundChannel of that kind
IVirtualVoiceChannel* CreateVSoundChannel(const PString& partnerDevice, int kind, bool direct);

class CVirtualVoiceChannel : public IVirtualVoiceChannel {
  PCLASSINFO(CVirtualVoiceChannel, IVirtualVoiceChannel)

 public:
  CVirtualVoiceChannel(const PString& partnerDevice, int kind);
  ~CVirtualVoiceChannel() override;

  bool IsOpen() const override;
  PString GetName() const override;
  bool Open(const PString& device, Directions dir, unsigned numChannels = 1, unsigned sampleRate = 16000,
            unsigned bitsPerSample = 16) override;
  bool SetFormat(unsigned numChannels = 1, unsigned sampleRate = 16000, unsigned bitsPerSample = 16) override;
  bool SetBuffers(PINDEX size, PINDEX count = 2) override;
  bool GetBuffers(PINDEX& size, PINDEX& count) override;
  unsigned GetChannels() const override;
  unsigned GetSampleRate() const override;
  unsigned GetSampleSize() const override;
  bool Read(void* buffer, PINDEX length) override;
  bool Write(const void* buffer, PINDEX length) override;
  bool Abort() override;
  bool Close() override;
  bool SetVolume(unsigned volume) override;
  bool GetVolume(unsigned& volume) override;
  bool GetVolumeStatistics(int& average, int& peak, int& minimum) override;
  bool SetAudioDetection(bool on) override;
  bool SetMaster(bool on) override;
  bool IsMaster() const override;
  bool IsRecordBufferFull() override;
  bool AreAllRecordBuffersFull() override;
  bool WaitForRecordBufferFull() override;
  bool WaitForAllRecordBuffersFull() override;
  bool PlayFile(const PString& file, bool wait = true) override;
  bool HasPlayCompleted() override;
  bool WaitForPlayCompletion() override;
  bool RecordFile(const PString& file) override;
  bool StartRecording() override;

  void SetReady(bool ready);
  int GetUserIndex() const { return userIndex.load(); }
  bool HasResampler();
  // The sleep of the last pacing decision, in ms.
  int GetPacingMs() const { return pacingMs.load(); }

 private:
  const char* Dir() const;
  // One frame's duration for a length in bytes at the channel's own format.
  int FrameMs(PINDEX length) const;
  // The early ends of Read and Write (not ready: a frame's sleep and false;
  // length 0: 20 ms and true): true when the call ends here, with result.
  bool EndsEarly(CRealChannelHandler* h, const void* buffer, PINDEX length, int frameMs, std::atomic<PINDEX>& count,
                 bool& result);
  // What Read and Write share: the early ends, then direct(handler, status)
  // without a resampler or resampled(handler, resampler, status) with one
  // (the resampler kept while it runs), then the pacing. Each move sets
  // count to the caller's bytes it moved.
  template <class Direct, class Resampled>
  bool Transfer(const void* buffer, PINDEX length, std::atomic<PINDEX>& count, Direct direct, Resampled resampled);
  void Pace(int status, int frameMs);
  void DestroyResampler();

  std::atomic<CRealChannelHandler*> handler{nullptr};
  TsaMutex resamplerMutex;
  SpeexResamplerState_* resampler TSA_GUARDED_BY(resamplerMutex) = nullptr;
  std::vector<int16_t> scratch;  // the transfer thread's; guarded by resamplerMutex while resampling
  const PString partnerDevice;
  PString deviceName;
  std::atomic<bool> isRecorder{false};
  std::atomic<bool> opened{false};
  std::atomic<bool> ready{false};
  const int kind;
  std::atomic<unsigned> channels{1};
  std::atomic<unsigned> sampleRate{16000};
  std::atomic<unsigned> bitsPerSample{16};
  std::atomic<PINDEX> bufferSize{640};
  std::atomic<PINDEX> bufferCount{5};
  std::atomic<int> userIndex{-1};
  int skipAdjust = 0;  // the transfer thread's
  std::atomic<int> pacingMs{0};
};
