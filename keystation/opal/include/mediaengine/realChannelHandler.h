// The real-device handlers: up to three sound channels of one direction
// share one device. A virtual channel registers as a user with the
// process-wide handler of its direction, which owns the one real channel.
//
// Direct mode (exactly one user moving 640-byte frames): the user's reads
// and writes go straight to the real channel on the user's own thread.
// Threaded mode (any other case): the handler's thread moves audio between
// the device and one CAudioQueue per user; captured frames are copied to
// every ready user, playback frames of all ready users are mixed with
// saturation. Queues hold 2 frames (one user) or 3 (more), which bounds the
// added latency to 40 or 60 ms.
//
// One user that stops reading or writing stalls no other: a capture user
// whose queue stays full loses the new frame (counted, logged once per
// stall); a playback user that has written nothing for more than three
// passes is left out of the mix until it writes again (counted, logged once).
//
// Changes (users, master, device, buffers) quiesce the handler: they clear
// running under the mutex and wait until no transfer is inside (busyMask),
// then work under the mutex. Transfers hold the mutex only to begin and to
// clear their busy bit; device and queue I/O run without it. Lock order:
// handler mutex, then a queue's mutex. The handlers are never destroyed.
#pragma once

#include <mediaengine/audioQueue.h>
#include <mediaengine/mediaTimer.h>
#include <mediaengine/soundChannel.h>

#include <ptlib/mutex.h>
#include <ptlib/thread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class CRealChannelHandler : public PThread {
  PCLASSINFO(CRealChannelHandler, PThread)

 public:
  enum { MaxUsers = 3, FrameSamples = 320, FrameBytes = 640, QueueSize = 3840 };
  // Pacing status handed to the virtual channel.
  enum { StatusNormal = 0, StatusSlowDown = 1, StatusSpeedUp = 2, StatusBlocked = 3 };

  void Main() override;

  // Builds and opens the real channel of the handler's direction: kind 0 or
  // 1 a plain device channel, 2 one with the echo canceller (partner: the
  // other direction's device); an open one of another device is replaced.
  virtual PPelmarinSoundChannel* CreateRealChannel(int kind, const PString& device, const PString& partner);
  virtual bool SetMasterUser(int index, bool on);
  virtual int GetMaster();
  virtual bool EnableThreading(bool on) TSA_REQUIRES(mutex);
  virtual void ResetQueues();
  virtual bool ReadUser(int index, void* buffer, PINDEX& length, int& status);
  virtual bool WriteUser(int index, const void* buffer, PINDEX& length, int& status);
  virtual bool SetUserBuffers(int index, PINDEX size, PINDEX count);
  virtual bool Abort(int index);
  virtual bool SetReady(int index, bool ready);
  virtual bool BeginTransfer(int index, PINDEX& length, bool adjust) TSA_REQUIRES(mutex);
  virtual bool SetVolume(int index, unsigned volume);
  virtual bool GetVolume(unsigned& volume);
  // The real channel's input (capture) or output (playback) statistics.
  virtual bool GetVolumeStatistics(int& average, int& peak, int& minimum);
  virtual bool SetAudioDetection(bool on);
  virtual int NextRegistered(int index);
  virtual int NextReady(int index);
  virtual bool HasRealChannel();
  virtual int ResetUser(int index);
  virtual bool SetMaster(int index, bool on);
  virtual bool DeviceStep();
  virtual bool TransferStep(PINDEX& length) = 0;

  int RegisterUser(IVirtualVoiceChannel* channel);
  bool UnregisterUser(int index, IVirtualVoiceChannel* channel);

  // For tests and diagnostics.
  bool IsThreading() const { return threading.load(); }
  int GetUserCount();
  int GetQueueCapacity(int index);
  int GetQueuedSamples(int index);
  // Frames one user lost: capture frames dropped for a full queue, or
  // playback passes it was left out of.
  unsigned GetDroppedFrames(int index) const;
  PPelmarinSoundChannel* GetRealChannel();

 protected:
  CRealChannelHandler(const char* name, PSoundChannel::Directions direction, int timeoutBase);

  // Clears running and waits, releasing the mutex meanwhile, until no
  // transfer is inside; returns with the mutex held.
  void Quiesce() TSA_ACQUIRE(mutex);
  // Sets running and releases the mutex.
  void ResumeTransfers() TSA_RELEASE(mutex);
  // A user's transfer begins (its busy bit set, the user marked ready): false
  // when there is nothing to move, with the call's result in result.
  bool BeginUserTransfer(int index, const void* buffer, PINDEX& length, bool& result);
  // What ReadUser and WriteUser share: the transfer begins; in direct mode
  // deviceMove(real, moved) moves one frame between the user and the device
  // (false: the device failed), in threaded mode queueMove(queue, samples,
  // length) moves it through the user's queue, retried while the handler
  // runs (false: not yet). status tells the user how to pace itself.
  template <class DeviceMove, class QueueMove>
  bool TransferUser(int index, const void* buffer, PINDEX& length, int& status, DeviceMove deviceMove,
                    QueueMove queueMove);
  // The pacing status of a user whose queue holds count samples of capacity.
  virtual int QueueStatus(int capacity, int count) const = 0;
  void ClearBusy(int index);
  bool ValidIndex(int index) const { return index >= 0 && index < MaxUsers; }
  // The real channel (nullptr without one).
  PPelmarinSoundChannel* Real() const { return realChannel.get(); }
  PMutex mutex;
  const PSoundChannel::Directions direction;
  CMediaTimer timer;
  // Changed under mutex while transfers are quiesced, so read without it.
  std::unique_ptr<PPelmarinSoundChannel> realChannel;
  const int timeoutBase;
  std::atomic<IVirtualVoiceChannel*> users[MaxUsers];  // changed only while quiesced
  std::atomic<bool> ready[MaxUsers];
  std::unique_ptr<CAudioQueue> queues[MaxUsers];
  std::atomic<unsigned> dropped[MaxUsers];
  std::atomic<bool> stalled[MaxUsers];  // a drop of this user was logged and not yet cleared
  std::vector<int16_t> workBuffer;
  std::atomic<int> userCount{0};
  std::atomic<int> master{-1};
  std::atomic<bool> failed{false};
  std::atomic<bool> running{false};
  std::atomic<bool> threading{false};
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> ended{false};
  std::atomic<uint16_t> busyMask{0};
  const PString handlerName;
};

class CRealInputChannelHandler : public CRealChannelHandler {
  PCLASSINFO(CRealInputChannelHandler, CRealChannelHandler)

 public:
  CRealInputChannelHandler();
  bool ReadUser(int index, void* buffer, PINDEX& length, int& status) override;
  bool TransferStep(PINDEX& length) override;

 private:
  int QueueStatus(int capacity, int count) const override;
};

class CRealOutputChannelHandler : public CRealChannelHandler {
  PCLASSINFO(CRealOutputChannelHandler, CRealChannelHandler)

 public:
  CRealOutputChannelHandler();
  bool WriteUser(int index, const void* buffer, PINDEX& length, int& status) override;
  bool TransferStep(PINDEX& length) override;

 private:
  int QueueStatus(int capacity, int count) const override;

  std::vector<int16_t> mixBuffer;
  std::vector<int16_t> userBuffer;
  int shortPasses[MaxUsers] = {0, 0, 0};  // the device thread's
};

// The process-wide handlers (created on first use, their thread started once
// they are whole; never destroyed).
CRealChannelHandler* GetRealInputChannel();
CRealChannelHandler* GetRealOutputChannel();
