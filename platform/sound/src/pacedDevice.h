// The common part of the test devices: a device channel that moves samples
// on a real-time clock, like a sound card.
//
// Capture: a read of n frames returns once the clock has passed the end of
// those frames; a reader that falls more than half a second behind skips
// ahead. Playback: a write is placed at the device's play position (the
// clock plus all buffers but one, when starting or when the writer ran dry)
// and returns once no more than the device's buffers lie ahead of the clock. Positions are frame indices on the clock
// of Origin(), so devices that share an origin share a time line.
//
// Abort and Close wake a waiting call, which then returns false with the
// error Interrupted; the next call starts again at the clock.
#pragma once

#include <ptlib/sound.h>
#include <ptlib/tsamutex.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace PlatformSound {

class PacedDevice : public PSoundChannel {
 public:
  PacedDevice();
  ~PacedDevice() override;

  bool Open(const PString& device, Directions dir, unsigned numChannels, unsigned sampleRate,
            unsigned bitsPerSample) override;
  bool IsOpen() const override;
  PString GetName() const override;
  bool Close() override;
  bool Read(void* buf, PINDEX len) override;
  bool Write(const void* buf, PINDEX len) override;
  bool Abort() override;
  bool SetFormat(unsigned numChannels, unsigned sampleRate, unsigned bitsPerSample) override;
  unsigned GetChannels() const override;
  unsigned GetSampleRate() const override;
  unsigned GetSampleSize() const override;
  bool SetBuffers(PINDEX size, PINDEX count) override;
  bool GetBuffers(PINDEX& size, PINDEX& count) override;
  bool SetVolume(unsigned volume) override;
  bool GetVolume(unsigned& volume) override;

 protected:
  using Clock = std::chrono::steady_clock;

  // Whether the device takes this format (Open and SetFormat ask).
  virtual bool AcceptFormat(unsigned numChannels, unsigned rate)
  {
    (void)numChannels;
    (void)rate;
    return true;
  }
  // Called by Open with the format set; false refuses the device.
  virtual bool OpenDevice() { return true; }
  // Called by Close and the destructor of the subclass (once per open).
  virtual void CloseDevice() {}
  // Capture: fill samples (frames x channels) that start at frame index start.
  virtual void Produce(int16_t* samples, int frames, int64_t start) = 0;
  // Playback: take samples that start at frame index start.
  virtual void Consume(const int16_t* samples, int frames, int64_t start) = 0;
  // A running stream broke off at frame index at (playback ran dry, or
  // capture fell behind and skipped).
  virtual void OnDiscontinuity(int64_t at) { (void)at; }
  // The clock's zero.
  virtual Clock::time_point Origin() const { return origin; }

  // For subclasses: the device name and format (stable while open).
  PString deviceName;
  unsigned channels = 1;
  unsigned sampleRate = 8000;

 private:
  int64_t NowFrame() const;
  Clock::time_point TimeOfFrame(int64_t frame) const;
  // Waits until the clock reaches frame; false when aborted or closed meanwhile.
  bool WaitForFrame(TsaUniqueLock<TsaMutex>& lock, int64_t frame) TSA_REQUIRES(mutex);

  Clock::time_point origin;
  mutable TsaMutex mutex;
  std::condition_variable wake;
  bool open TSA_GUARDED_BY(mutex) = false;
  bool anchored TSA_GUARDED_BY(mutex) = false;
  int64_t position TSA_GUARDED_BY(mutex) = 0;
  uint64_t aborts TSA_GUARDED_BY(mutex) = 0;
  PINDEX bufferSize TSA_GUARDED_BY(mutex) = 640;
  PINDEX bufferCount TSA_GUARDED_BY(mutex) = 2;
  unsigned volume TSA_GUARDED_BY(mutex) = 100;
};

}  // namespace PlatformSound
