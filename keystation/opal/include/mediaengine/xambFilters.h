// The Speex echo canceller and preprocessor in front of the microphone.
//
// XambFilters is a media-patch filter pair: SentPacket (playback patch)
// queues a copy of each played frame, ReceivedPacket (capture patch) cancels
// the echo of the frame played about `delay` ms earlier, runs the
// preprocessor and empties the frame when voice detection finds no speech or
// the capture side is muted.
//
// The Speex echo state is touched only by the capture thread: a reset asked
// for by the playback thread is a request that the capture thread carries
// out before its next cancellation, so a reset never runs under a running
// cancellation, and the cancellation runs outside the list lock so playback
// is never held up by it. A preprocessor linked to the echo state also runs
// on the capture thread only.
//
// MVFilterWrapper runs the canceller and preprocessor on a captured frame and
// the matching played frame side by side (the media synchroniser's filter).
// One lock covers Process and the destructor, so the Speex states are never
// destroyed under a running Process.
#pragma once

#include <basekit/fcSpeechDecision.h>

#include <ptlib/mutex.h>
#include <ptlib/notifier.h>
#include <ptlib/object.h>
#include <ptlib/tsamutex.h>
#include <rtp/rtp.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

struct SpeexEchoState_;
struct SpeexPreprocessState_;

// A copy of one played frame.
class BufferElement : public PObject {
  PCLASSINFO(BufferElement, PObject)

 public:
  explicit BufferElement(PINDEX capacity) : data(static_cast<size_t>(capacity)) {}
  std::vector<BYTE> data;
  PINDEX length = 0;
  std::unique_ptr<BufferElement> next;
};

// Singly linked list, newest first.
class BufferList : public PObject {
  PCLASSINFO(BufferList, PObject)

 public:
  ~BufferList() override;
  void Add(std::unique_ptr<BufferElement> element);
  // Unlinks and returns the oldest element, or nullptr.
  std::unique_ptr<BufferElement> TakeOldest();
  PINDEX GetCount() const { return count; }

 private:
  std::unique_ptr<BufferElement> head;
  PINDEX count = 0;
};

class XambFilters : public PObject {
  PCLASSINFO(XambFilters, PObject)

 public:
  struct Settings {
    unsigned clockRate = 16000;
    unsigned frameDuration = 20;  // ms
    bool vad = false;
    bool agc = false;
    bool denoise = false;
    unsigned echoTail = 0;  // ms; 0: no echo canceller
    unsigned delay = 0;  // ms; 0: no echo canceller
  };

  explicit XambFilters(const Settings& settings);
  ~XambFilters() override;
  XambFilters(const XambFilters&) = delete;
  XambFilters& operator=(const XambFilters&) = delete;

  const PNotifier& GetReceiveHandler() const { return receivedNotifier; }
  const PNotifier& GetSendHandler() const { return sentNotifier; }

  void SetReceiveHandlerMute(bool mute);
  // Queues a played frame (size 0: a silent frame); false when it was refused.
  bool PB(const BYTE* data, PINDEX size);
  // Cancels the echo out of a captured frame (capture thread only).
  int CancelEcho(BYTE* data, PINDEX size);
  // Moves every queued frame to the spare list and asks for an echo reset.
  void ResetEchoCanceler(bool takeLock);

  bool HasEchoCanceller() const { return echoState != nullptr; }
  bool HasPreprocessor() const { return preprocessState != nullptr; }
  PINDEX GetFrameSize() const { return frameSize; }
  int GetDelayBuffers() const { return delayBuffers; }
  PINDEX GetQueuedFrames() const;
  // Echo-state resets carried out so far (for tests).
  unsigned GetEchoResets() const { return echoResets.load(); }

  PDECLARE_NOTIFIER(RTP_DataFrame, XambFilters, ReceivedPacket);
  PDECLARE_NOTIFIER(RTP_DataFrame, XambFilters, SentPacket);

 private:
  // Carries out a pending reset request (capture thread).
  void ApplyResetRequest();
  void ResetNow();
  // Moves every queued frame to the spare list (lock held).
  void FlushQueueLocked();
  // Cancels with the oldest queued frame; called with the lock held, releases it.
  int CancelWithOldest(BYTE* data, std::unique_lock<PMutex>& lock);

  PNotifier receivedNotifier;
  PNotifier sentNotifier;
  unsigned clockRate;
  PINDEX frameSize;
  int delayBuffers = 0;
  std::vector<int16_t> echoOut;
  SpeexEchoState_* echoState = nullptr;
  SpeexPreprocessState_* preprocessState = nullptr;
  // Voice detection: from the preprocessor's speech probability (capture
  // thread), whose own detection stays off.
  bool vad = false;
  FCSpeechDecision speechDecision;

  mutable PMutex lock;  // guards the two lists and resync, waiting, lastCount
  BufferList playbackQueue;
  BufferList freeBuffers;
  bool resync = true;
  int waiting = 0;
  int lastCount = -1;

  std::atomic<bool> resetRequested{false};
  std::atomic<bool> captureMute{false};
  std::atomic<unsigned> echoResets{0};
};

class MVFilterWrapper {
 public:
  MVFilterWrapper(bool echo, bool denoise, bool agc, int frameBytes, int clockRate, int echoTail, int echoSuppressDb,
                  int echoSuppressActiveDb, int noiseSuppressDb, float agcLevel, int agcMaxGainDb, int agcIncrementDb,
                  int agcDecrementDb);
  // Waits for a running Process, then destroys the Speex states.
  virtual ~MVFilterWrapper();
  MVFilterWrapper(const MVFilterWrapper&) = delete;
  MVFilterWrapper& operator=(const MVFilterWrapper&) = delete;

  // out = preprocessed (captured minus the echo of played); frames of frameBytes.
  bool Process(const int16_t* captured, const int16_t* played, int16_t* out, bool reset);

 private:
  TsaMutex mutex;  // held by Process and the destructor
  bool closing TSA_GUARDED_BY(mutex) = false;
  SpeexEchoState_* echoState = nullptr;
  SpeexPreprocessState_* preprocessState = nullptr;
  int frameSamples;
};
