// The base of an audio device driver used by a call's audio processor action
// when no audio back end exists. It exchanges PCM in pool frames (PCM after
// the 17-byte header) with a device through four hooks, either directly on
// the caller's thread (unthreaded) or through a driver thread with a read
// queue and a write queue of at most 17 frames each (the oldest dropped and
// logged). The base has no device: its hooks fail or give no data.
//
// Threaded mode: the driver thread reads the device and fills the read
// queue, and drains the write queue into the device; ReadFrame never blocks
// its caller (the IVP thread): it takes a queued frame or none. When the
// device gives no frame and nothing waits to be written, the thread sleeps
// on its wake-up point for the pacing interval (WriteFrame and Stop wake
// it), so it never spins. The thread hands its log lines over to the
// logger's drain instead of writing them (it never waits for the log).
#pragma once

#include <basekit/fcThread.h>

#include <trunkhost/ivpFrame.h>

#include <atomic>
#include <cstdint>

struct ivpmedia_direct_ap;

/// The sampling rate of a call's audio side when its driver names none, and
/// the rate of the base driver.
constexpr int32_t kIvpMediaFallbackSamplingRate = 48000;

/// Frames a queue holds at most: beyond 16 the oldest go.
constexpr uint32_t IVPMEDIA_DRIVER_QUEUE = 16;

class IVPMediaAudioDriver {
 public:
  IVPMediaAudioDriver();
  /// The owner stops the driver first; a driver still running is stopped.
  virtual ~IVPMediaAudioDriver();
  IVPMediaAudioDriver(const IVPMediaAudioDriver&) = delete;
  IVPMediaAudioDriver& operator=(const IVPMediaAudioDriver&) = delete;

  /// Opens the input, then the output device (closing the input again when
  /// the output fails); false when either fails, when already running, or
  /// when the driver thread cannot be made.
  virtual bool Start(bool threaded);
  /// Stops; the devices are closed (by the thread, which is joined, when
  /// threaded). True.
  virtual bool Stop();
  virtual bool IsRunning() const { return m_running.load(); }

  virtual bool OpenInputDevice() { return false; }
  virtual bool OpenOutputDevice() { return false; }
  virtual void CloseInputDevice() {}
  virtual void CloseOutputDevice() {}
  virtual int32_t GetDeviceState() { return 0; }
  /// Bytes of one device buffer, -1 when unknown.
  virtual int32_t GetInputBufferSize() { return -1; }
  virtual int32_t GetOutputBufferSize() { return -1; }
  /// Milliseconds of one device buffer at the sampling rate; -1 when unknown.
  virtual int32_t GetInputBufferTime();
  virtual int32_t GetOutputBufferTime();

  /// Unthreaded: ReadFromDevice. Threaded: the oldest queued frame, or null.
  virtual ivp_frame* ReadFrame();
  /// Takes the frame over. Unthreaded: WriteToDevice's result. Threaded:
  /// queued (dropping the oldest beyond 16), true.
  virtual int32_t WriteFrame(ivp_frame* frame);
  virtual int32_t GetSamplingRate(int32_t codecRate);

  // Media settings a driver may suggest (nothing reads them here).
  virtual int32_t GetJbMinimumJitter() { return 10; }
  virtual int32_t GetJbExpectedJitter() { return 20; }
  virtual int32_t GetJbMaximumBuffer() { return 40; }
  virtual int32_t GetJbReduceWaitingPeriod() { return 300; }
  virtual int32_t GetJbDeleteOnReduction() { return 1; }
  virtual int32_t GetSilenceDetection() { return 1; }
  virtual int32_t GetSilenceSuppression() { return 1; }
  virtual int32_t GetSilenceSuppressAdaptivePeriod() { return 800; }
  virtual int32_t GetSilenceSuppressSignalDeadband() { return 10; }
  virtual int32_t GetSilenceSuppressSilenceDeadband() { return 400; }
  /// Two device queries a connection forwards (0 in the base).
  virtual int32_t GetInputValue(int32_t) { return 0; }
  virtual int32_t GetOutputValue(int32_t) { return 0; }

  /// The device hooks: one captured frame or null; play one frame (taken
  /// over), returning the device's result.
  virtual ivp_frame* ReadFromDevice() { return nullptr; }
  virtual int32_t WriteToDevice(ivp_frame* frame);

  void SetAudioProcessor(ivpmedia_direct_ap* ap) { m_ap = ap; }
  ivpmedia_direct_ap* GetAudioProcessor() const { return m_ap; }
  /// How long the thread sleeps when there is nothing to do (ms).
  void SetPacing(unsigned milliseconds) { m_pacingMs = milliseconds; }
  uint32_t GetReadCount();
  uint32_t GetWriteCount();

 protected:
  /// Wakes the driver thread (a device that has data may call it).
  void Wake() { m_wake.Signal(); }

 private:
  static void* ThreadMain(void* self);
  void Main();

  FCThread m_thread;
  std::atomic<bool> m_running{false};
  std::atomic<bool> m_threaded{false};
  FCMutex m_readLock;
  ivp_frame_list* m_readQueue TSA_PT_GUARDED_BY(m_readLock);
  FCSyncPoint m_readSignal;
  FCMutex m_writeLock;
  ivp_frame_list* m_writeQueue TSA_PT_GUARDED_BY(m_writeLock);
  FCSyncPoint m_wake;
  unsigned m_pacingMs = 5;
  ivpmedia_direct_ap* m_ap = nullptr;
};
