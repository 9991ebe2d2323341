// Sound channels in the PTLib shape.
//
// A PSoundChannel that is opened on a device holds a device channel (its base
// channel), made by the driver that knows the device; every operation of the
// outer channel forwards to it. Device channels are PSoundChannel subclasses
// that override the operations themselves and have no base channel.
//
// Drivers (a sound system, or a test device) register with the channel class
// at run time. The device list of a direction is every driver's list, drivers
// of higher rank first; the default device is the first non-empty default
// among the drivers, by rank.
//
// Threads: one thread reads and one writes a channel; Abort, SetBuffers and
// Close may come from others. Abort wakes a Read or Write that waits for the
// device: it returns false with the error Interrupted.
//
// Volume is 0..100 as PTLib has it; whether a device applies it is the
// device's business (see its driver).
#pragma once

#include <ptlib/channel.h>
#include <ptlib/pstring.h>
#include <ptlib/tsamutex.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

class PSoundChannel;

// One sound system, or one kind of test device.
class PSoundChannelDriver {
 public:
  virtual ~PSoundChannelDriver() = default;
  virtual PString GetDriverName() const = 0;
  // The devices the driver lists for a direction.
  virtual PStringArray GetDeviceNames(int direction) = 0;
  // True when this driver opens the named device; by default, the listed ones.
  virtual bool HandlesDevice(const PString& device, int direction);
  // The driver's default device, or empty for none.
  virtual PString GetDefaultDevice(int direction)
  {
    (void)direction;
    return PString();
  }
  // A new, unopened device channel (owned by the caller).
  virtual PSoundChannel* CreateDeviceChannel() = 0;
};

class PSoundChannel : public PChannel {
  PCLASSINFO(PSoundChannel, PChannel)

 public:
  enum Directions { Recorder, Player };

  PSoundChannel();
  // Opens at once; IsOpen tells whether it worked.
  PSoundChannel(const PString& device, Directions dir, unsigned numChannels = 1, unsigned sampleRate = 8000,
                unsigned bitsPerSample = 16);
  // Stops a playing file and deletes the device channel.
  ~PSoundChannel() override;

  // ---- drivers and devices
  // Registers a driver for the life of the process (or until unregistered);
  // higher ranks come first in the lists and in the choice of the default.
  static void RegisterDriver(PSoundChannelDriver* driver, int rank);
  static void UnregisterDriver(PSoundChannelDriver* driver);
  static PStringArray GetDriverNames();
  static PStringArray GetDeviceNames(Directions dir);
  // True when a registered driver opens the named device, listed or not
  // (files and tones are opened by name without being listed).
  static bool IsDeviceHandled(const PString& device, Directions dir);
  static PStringArray GetDriversDeviceNames(const PString& driverName, Directions dir);
  static PString GetDefaultDevice(Directions dir);

  // ---- the channel
  // Opens the device (an empty name opens the default device) through the
  // driver that handles it; the device channel becomes the base channel.
  virtual bool Open(const PString& device, Directions dir, unsigned numChannels = 1, unsigned sampleRate = 8000,
                    unsigned bitsPerSample = 16);
  bool IsOpen() const override;
  PString GetName() const override;
  bool Close() override;
  bool Read(void* buf, PINDEX len) override;
  bool Write(const void* buf, PINDEX len) override;
  // Stops what the device does now and wakes a waiting Read or Write.
  virtual bool Abort();

  virtual bool SetFormat(unsigned numChannels = 1, unsigned sampleRate = 8000, unsigned bitsPerSample = 16);
  virtual unsigned GetChannels() const;
  virtual unsigned GetSampleRate() const;
  virtual unsigned GetSampleSize() const;
  // Device buffering: count buffers of size bytes.
  virtual bool SetBuffers(PINDEX size, PINDEX count = 2);
  virtual bool GetBuffers(PINDEX& size, PINDEX& count);
  virtual bool SetVolume(unsigned volume);
  virtual bool GetVolume(unsigned& volume);

  // Plays a WAV file through this channel, converted to its rate and channel
  // count; with wait false it plays on a thread of its own and
  // HasPlayCompleted tells when it is done. Abort and Close stop it.
  virtual bool PlayFile(const PString& file, bool wait = true);
  virtual bool HasPlayCompleted();
  virtual bool WaitForPlayCompletion();
  // Recording to a file is not offered by the devices here.
  virtual bool RecordFile(const PString& file);
  virtual bool StartRecording();
  virtual bool IsRecordBufferFull();
  virtual bool AreAllRecordBuffersFull();
  virtual bool WaitForRecordBufferFull();
  virtual bool WaitForAllRecordBuffersFull();

  Directions GetDirection() const { return activeDirection.load(); }
  // The device channel, or nullptr before a successful Open.
  PSoundChannel* GetBaseChannel() const { return baseChannel.load(); }

 protected:
  // Stops a file that plays on its own thread and waits for that thread.
  void StopPlaying();

  std::atomic<Directions> activeDirection{Recorder};

 private:
  std::unique_ptr<PSoundChannel> ownedBase;  // set by Open (one thread at a time)
  std::atomic<PSoundChannel*> baseChannel{nullptr};

  TsaMutex playMutex;  // guards playThread
  std::thread playThread;
  std::atomic<bool> playStop{false};
  std::atomic<bool> playing{false};
};
