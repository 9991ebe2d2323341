// The sound channels of the panel program.
//
// IVirtualVoiceChannel is the abstract sound channel every channel of the
// program derives from. PPelmarinSoundChannel talks to a device through the
// compact PTLib's PSoundChannel and adds:
//  - pacing and abort handling around every device call, so a stream thread
//    can always be stopped within about 200 ms: a channel that is not ready,
//    aborting or being destroyed returns at once after a short sleep;
//  - for kind 0, the coupling of playback and capture through the media
//    synchroniser: a write only queues the frame, and the capture thread
//    renders it and passes the captured audio through the echo canceller;
//  - level statistics of the captured and the played audio;
//  - a detector that tells the panel core when the microphone delivers no
//    audio (with the 81st frame after it is switched on) and, once, when
//    audio comes back;
//  - timing logs of slow device calls, in microseconds.
//
// Threads: one thread reads, one writes (or the capture thread alone for
// kind 0); Abort, SetBuffers, Close and destruction come from others. The
// flags they share are atomics; the synchroniser's mutex guards its rings.
#pragma once

#include <mediaengine/mediaTimer.h>

#include <ptlib/sound.h>
#include <ptlib/tsamutex.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

class CMediaSynchronizer;

class IVirtualVoiceChannel : public PSoundChannel {
  PCLASSINFO(IVirtualVoiceChannel, PSoundChannel)

 public:
  virtual bool SetMaster(bool on)
  {
    (void)on;
    return false;
  }
  virtual bool IsMaster() const { return false; }
  // Average, peak and minimum level of the channel's audio, 0..100.
  virtual bool GetVolumeStatistics(int& average, int& peak, int& minimum) = 0;
  virtual bool SetAudioDetection(bool on) = 0;
};

class PPelmarinSoundChannel : public IVirtualVoiceChannel {
  PCLASSINFO(PPelmarinSoundChannel, IVirtualVoiceChannel)

 public:
  // Kind 0: synchronised with rings and echo cancelling; 1: synchroniser
  // without rings; any other kind: no synchroniser.
  explicit PPelmarinSoundChannel(int kind);
  // With a synchroniser of the caller's (not owned) in place of the kind's
  // process-wide one; for kinds 0 and 1.
  PPelmarinSoundChannel(int kind, CMediaSynchronizer* synchroniser);
  ~PPelmarinSoundChannel() override;

  bool Open(const PString& device, Directions dir, unsigned numChannels = 1, unsigned sampleRate = 8000,
            unsigned bitsPerSample = 16) override;
  bool SetBuffers(PINDEX size, PINDEX count = 2) override;
  bool Read(void* buffer, PINDEX length) override;
  bool Write(const void* data, PINDEX length) override;
  bool Abort() override;
  bool Close() override;
  bool SetMaster(bool on) override;
  bool IsMaster() const override;
  bool GetVolumeStatistics(int& average, int& peak, int& minimum) override;
  bool SetAudioDetection(bool on) override;

  virtual bool SetReady(bool ready);
  virtual bool IsReady() const;
  virtual bool IsOpened() const;

  // Device calls with the level monitor and their duration in microseconds.
  bool ReadThrough(void* buffer, PINDEX length, int64_t& duration);
  bool WriteThrough(const void* data, PINDEX length, int64_t& duration);
  bool ReadMonitor(const void* buffer, PINDEX length);
  bool WriteMonitor(const void* data, PINDEX length);
  bool ResetAudio();
  void GetInputVolumeStatistics(int& average, int& peak, int& minimum) const;
  void GetOutputVolumeStatistics(int& average, int& peak, int& minimum) const;
  PString GetDeviceName() const;
  int GetKind() const { return kind; }
  bool IsRecorder() const { return isRecorder.load(); }

 protected:
  // "[PCSS][Sound]_Recorder" or "[PCSS][Sound]_Player".
  const char* Tag() const;
  // Waits (at most 10 x 20 ms) while a Read or Write is inside the channel.
  void WaitForCallsToLeave();

  // One direction's level statistics, updated by its one thread per frame.
  struct Levels {
    std::atomic<int32_t> average{0};
    std::atomic<int32_t> accumulated{0};
    std::atomic<int32_t> peak{0};
    std::atomic<int32_t> minimum{0};
    std::atomic<int32_t> window{0};
  };
  // Updates the statistics with one frame; returns the frame's loud samples.
  static int Monitor(Levels& levels, const void* data, PINDEX length);
  void DetectAudio(int loud);

  mutable TsaMutex nameMutex;
  PString deviceName TSA_GUARDED_BY(nameMutex);
  const int kind;
  CMediaSynchronizer* const synchroniser;
  std::unique_ptr<CMediaTimer> ownTimer;
  CMediaTimer* const timer;
  std::atomic<bool> isRecorder{false};
  std::atomic<bool> aborting{false};
  std::atomic<bool> destroying{false};
  std::atomic<bool> inWrite{false};
  std::atomic<bool> inRead{false};
  std::atomic<bool> ready{false};
  std::atomic<bool> opened{false};
  std::atomic<bool> master{false};
  std::atomic<int> detectState{-1};
  int detectCount = 0;  // the capture thread's
  Levels input;
  Levels output;
  std::atomic<int> readCount{0};
  std::atomic<int> writeCount{0};
  std::atomic<int64_t> lastActivity{0};
};
