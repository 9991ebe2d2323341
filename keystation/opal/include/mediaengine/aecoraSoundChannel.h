// The echo-cancelling sound channel: capture and playback of a call left to
// the Aecora library, which is given the names of the capture and the render
// device, the frames to play, and hands back echo-cancelled captured frames.
//
// One recorder and one player channel, each naming the other's device as its
// partner, share the process-wide driver CAecoraHandler, which owns the
// library's canceller instance. Each channel also opens its device as a
// normal PC sound channel (its base class, the utility channel); the
// driver's thread reads the recorder's utility channel continuously, so the
// level monitor sees the live input. Reads of the driver (the recorder
// channels of every call that captures at once) take their frames one
// reader at a time.
//
// A failed initialisation switches echo cancelling off in the configuration,
// so the next call uses the plain channels. Device names go to the library
// as the UTF-8 texts they are.
#pragma once

#include <ptlib/tsamutex.h>
#include <mediaengine/mediaTimer.h>
#include <mediaengine/soundChannel.h>

#include <basekit/fcScheduler.h>
#include <ptlib/mutex.h>
#include <ptlib/thread.h>

#include <aecora/aecora.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class IPelmarinSoundChannelAecora : public PPelmarinSoundChannel {
  PCLASSINFO(IPelmarinSoundChannelAecora, PPelmarinSoundChannel)

 public:
  explicit IPelmarinSoundChannelAecora(int kind) : PPelmarinSoundChannel(kind) {}
  virtual bool PumpMonitor(void* buffer, PINDEX length) = 0;
  virtual bool SetBaseChannelBuffer(PINDEX size) = 0;
};

class CAecoraHandler : public PThread {
  PCLASSINFO(CAecoraHandler, PThread)

 public:
  CAecoraHandler();

  bool Open(const PString& recorderDevice, const PString& playerDevice, unsigned rate, unsigned bits, unsigned frameMs,
            IPelmarinSoundChannelAecora* channel);
  bool Init(const PString& recorderDevice, const PString& playerDevice);
  bool Start();
  bool Stop();
  bool Close();
  bool Read(void* buffer, PINDEX& length);
  bool Write(int index, const void* buffer, PINDEX& length);
  void Main() override;

  bool IsInitialised() const { return initialised.load(); }
  bool IsRunning() const { return running.load(); }
  bool HasFailed() const { return failed.load(); }
  // Library initialisations so far (for tests).
  unsigned GetInitCount() const { return initCount.load(); }

 private:
  AecoraHandle handle TSA_GUARDED_BY(mutex) = nullptr;  // library calls on it run outside
  AecoraInitRecord* initRecord TSA_GUARDED_BY(mutex) = nullptr;
  AecoraStatusRecord* statusRecord TSA_GUARDED_BY(mutex) = nullptr;
  AecoraReadEvent* readEvent TSA_GUARDED_BY(mutex) = nullptr;
  FCAdaptiveSleep sleeper;  // the playback thread's
  std::atomic<bool> initialised{false};
  std::atomic<bool> running{false};
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> ended{false};
  int syncCount TSA_GUARDED_BY(mutex) = 0;
  bool reading TSA_GUARDED_BY(mutex) = false;
  unsigned writers TSA_GUARDED_BY(mutex) = 0;
  int monitorPending TSA_GUARDED_BY(mutex) = 0;
  PMutex mutex;
  unsigned sampleRate TSA_GUARDED_BY(mutex) = 16000;
  unsigned frameMs TSA_GUARDED_BY(mutex) = 20;
  unsigned bitsPerSample TSA_GUARDED_BY(mutex) = 16;
  unsigned frameBytes TSA_GUARDED_BY(mutex) = 640;
  std::atomic<int64_t> lastReadTime{0};
  std::atomic<int64_t> lastWriteTime{0};
  CMediaTimer timer;
  std::atomic<bool> failed{true};
  IPelmarinSoundChannelAecora* channel TSA_GUARDED_BY(mutex) = nullptr;
  std::string captureName, renderName, workingFolder TSA_GUARDED_BY(mutex);  // the init record points at them
  // Two calls' channels may read at once: one reader at a time takes a
  // frame into readFrame and copies it out.
  TsaMutex readerLock;
  std::vector<int16_t> readFrame;  // sized by Init; the reader's while reading is set
  std::vector<int16_t> writeFrame;  // sized by Init; the writer's while its bit is set
  std::atomic<unsigned> putCount{0};
  std::atomic<unsigned> initCount{0};
};

// The process-wide driver (created on first use, never destroyed).
CAecoraHandler* GetAecoraHandler();

class PPelmarinSoundChannelAecora : public IPelmarinSoundChannelAecora {
  PCLASSINFO(PPelmarinSoundChannelAecora, IPelmarinSoundChannelAecora)

 public:
  PPelmarinSoundChannelAecora(const PString& partnerDevice, int kind);
  ~PPelmarinSoundChannelAecora() override;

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
  // The counts of the last Read and Write through the driver (the utility
  // channel's own counts change with every monitor read).
  PINDEX GetLastReadCount() const override;
  PINDEX GetLastWriteCount() const override;
  bool Abort() override;
  bool Close() override;
  bool GetVolume(unsigned& volume) override;
  bool SetReady(bool ready) override;
  bool PumpMonitor(void* buffer, PINDEX length) override;
  bool SetBaseChannelBuffer(PINDEX size) override;
  bool IsRecordBufferFull() override;
  bool AreAllRecordBuffersFull() override;
  bool WaitForRecordBufferFull() override;
  bool WaitForAllRecordBuffersFull() override;

 private:
  const char* Dir() const;
  // Frame length for a buffer size at the current format; false when the format makes none.
  bool ApplyFrame(PINDEX size);

  PString recorderDevice, playerDevice;
  const PString partnerDevice;
  PString openDevice;
  std::atomic<unsigned> channels{1};
  std::atomic<unsigned> sampleRate{16000};
  std::atomic<unsigned> bitsPerSample{16};
  std::atomic<PINDEX> bufferSize{640};
  std::atomic<PINDEX> bufferCount{3};
  std::atomic<unsigned> frameMs{20};
  std::atomic<PINDEX> lastReadCount{0};
  std::atomic<PINDEX> lastWriteCount{0};
};
