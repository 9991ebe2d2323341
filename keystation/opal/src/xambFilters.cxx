/*
 * Filters captured audio frames with Speex: echo is cancelled first, then the preprocessor can
 * reduce noise, level the gain and judge speech. In XambFilters, SentPacket queues a copy of what
 * is played, and ReceivedPacket takes the oldest queued frame as the echo reference for the
 * captured one. The queue is held near delayBuffers frames; when it runs low, cancelling pauses
 * until it has refilled. lock guards the buffer lists, and resetRequested carries a reset from the
 * playing side to the capturing side. MVFilterWrapper does similar filtering, without a queue, for
 * a caller that holds both frames at once.
 */
#include <mediaengine/xambFilters.h>

#include <ptlib/trace.h>
#include <ptlib/tsamutex.h>

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cstring>

// ------------------------------------------------------------------ BufferList

BufferList::~BufferList()
{
  // Unlink iteratively so a long list does not recurse.
  while (head != nullptr)
    head = std::move(head->next);
}

void BufferList::Add(std::unique_ptr<BufferElement> element)
{
  // New elements go in at the head, so the oldest is the last in the chain.
  element->next = std::move(head);
  head = std::move(element);
  ++count;
}

std::unique_ptr<BufferElement> BufferList::TakeOldest()
{
  if (head == nullptr)
    return nullptr;
  // link points at the owning pointer, so moving out of it also ends the chain at the element
  // before.
  std::unique_ptr<BufferElement>* link = &head;
  while ((*link)->next != nullptr)
    link = &(*link)->next;
  std::unique_ptr<BufferElement> oldest = std::move(*link);
  --count;
  return oldest;
}

// ------------------------------------------------------------------ XambFilters

namespace {
const char* Enabled(bool on)
{
  return on ? "enabled" : "disabled";
}
}  // namespace

XambFilters::XambFilters(const Settings& settings)
    : receivedNotifier(PCREATE_NOTIFIER(ReceivedPacket)),
      sentNotifier(PCREATE_NOTIFIER(SentPacket)),
      clockRate(settings.clockRate),
      frameSize(static_cast<PINDEX>(2 * (settings.clockRate * settings.frameDuration / 1000)))
{
  const int samplesPerFrame = frameSize / 2;
  if (settings.echoTail != 0 && settings.delay != 0 && settings.frameDuration != 0 && samplesPerFrame > 0) {
    // One frame more than the delay itself: a delay of 100 with frames of 20 gives 100 / 20 + 1 =
    // 6.
    delayBuffers = static_cast<int>(settings.delay / settings.frameDuration) + 1;
    echoOut.resize(static_cast<size_t>(samplesPerFrame));
    // The tail is passed in samples: 200 ms at 16000 Hz is 16 * 200 = 3200.
    echoState = speex_echo_state_init(samplesPerFrame, static_cast<int>(clockRate / 1000 * settings.echoTail));
    int rate = static_cast<int>(clockRate);
    speex_echo_ctl(echoState, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  }

  // The five fixed values, as configured; read back from the preprocessor when there is one.
  int dereverb = 0, agcMaxGain = 5, agcIncrement = 12, agcDecrement = -40, noiseSuppress = -15;
  if ((settings.vad || settings.agc || settings.denoise) && samplesPerFrame > 0) {
    preprocessState = speex_preprocess_state_init(samplesPerFrame, static_cast<int>(clockRate));
    int on = 1;
    if (settings.denoise)
      speex_preprocess_ctl(preprocessState, SPEEX_PREPROCESS_SET_DENOISE, &on);
    if (settings.agc) {
      float level = 8000.0f;
      speex_preprocess_ctl(preprocessState, SPEEX_PREPROCESS_SET_AGC, &on);
      speex_preprocess_ctl(preprocessState, SPEEX_PREPROCESS_SET_AGC_LEVEL, &level);
    }
    // The preprocessor's own detection stays off (each switch of it prints
    // a warning on standard error); its speech probability decides.
    if (settings.vad) {
      int start = 35, keep = 20;
      speex_preprocess_ctl(preprocessState, SPEEX_PREPROCESS_GET_PROB_START, &start);
      speex_preprocess_ctl(preprocessState, SPEEX_PREPROCESS_GET_PROB_CONTINUE, &keep);
      vad = true;
      speechDecision = FCSpeechDecision(start, keep);
    }
    speex_preprocess_ctl(preprocessState, SPEEX_PREPROCESS_SET_DEREVERB, &dereverb);
    speex_preprocess_ctl(preprocessState, SPEEX_PREPROCESS_SET_AGC_MAX_GAIN, &agcMaxGain);
    speex_preprocess_ctl(preprocessState, SPEEX_PREPROCESS_SET_AGC_INCREMENT, &agcIncrement);
    speex_preprocess_ctl(preprocessState, SPEEX_PREPROCESS_SET_AGC_DECREMENT, &agcDecrement);
    speex_preprocess_ctl(preprocessState, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &noiseSuppress);
    speex_preprocess_ctl(preprocessState, SPEEX_PREPROCESS_GET_DEREVERB, &dereverb);
    speex_preprocess_ctl(preprocessState, SPEEX_PREPROCESS_GET_AGC_MAX_GAIN, &agcMaxGain);
    speex_preprocess_ctl(preprocessState, SPEEX_PREPROCESS_GET_AGC_INCREMENT, &agcIncrement);
    speex_preprocess_ctl(preprocessState, SPEEX_PREPROCESS_GET_AGC_DECREMENT, &agcDecrement);
    speex_preprocess_ctl(preprocessState, SPEEX_PREPROCESS_GET_NOISE_SUPPRESS, &noiseSuppress);
    // speexdsp takes the canceller's residual echo through this link, not
    // through an argument of the calls.
    if (echoState != nullptr)
      speex_preprocess_ctl(preprocessState, SPEEX_PREPROCESS_SET_ECHO_STATE, echoState);
  }

  PTRACE(2,
         "XambFilters::CTOR \n\tclockRate="
             << clockRate << "\n\tsamplesPerFrame=" << samplesPerFrame << "\n\tframeDuration=" << settings.frameDuration
             << "\n\tframeSize=" << frameSize << "\n\techoTail=" << settings.echoTail
             << "\n\tnumDelayBuffers=" << delayBuffers << "\n\tagc " << Enabled(settings.agc) << "\n\tvad "
             << Enabled(settings.vad) << "\n\tdenoise " << Enabled(settings.denoise)
             << "\n\tdereverb disabled\n\tagcMaxGain=" << agcMaxGain << "\n\tagcIncrement=" << agcIncrement
             << "\n\tagcDecrement=" << agcDecrement << "\n\tnoiseSuppress=" << noiseSuppress);
}

XambFilters::~XambFilters()
{
  if (preprocessState != nullptr)
    speex_preprocess_state_destroy(preprocessState);
  if (echoState != nullptr)
    speex_echo_state_destroy(echoState);
}

void XambFilters::SetReceiveHandlerMute(bool mute)
{
  // ReceivedPacket acts on the flag after the filters have run, so they keep adapting while muted.
  captureMute = mute;
  PTRACE(2, "XambEchoCanceler::SetReceiveHandlerMute() - mute " << (mute ? "on" : "off"));
}

PINDEX XambFilters::GetQueuedFrames() const
{
  PWaitAndSignal guard(lock);
  return playbackQueue.GetCount();
}

void XambFilters::SentPacket(RTP_DataFrame& frame, INT)
{
  if (echoState != nullptr)
    PB(frame.GetPayloadPtr(), frame.GetPayloadSize());
}

// The canceller runs before the preprocessor, which uses its residual echo. A dropped frame is
// marked by a payload size of 0, whether for lack of speech or for mute.
void XambFilters::ReceivedPacket(RTP_DataFrame& frame, INT)
{
  const PINDEX size = frame.GetPayloadSize();
  if (echoState != nullptr)
    CancelEcho(frame.GetPayloadPtr(), size);
  // Speex works on a fixed frame length, so a payload of another size skips the preprocessor.
  if (preprocessState != nullptr && size == frameSize) {
    speex_preprocess_run(preprocessState, reinterpret_cast<int16_t*>(frame.GetPayloadPtr()));
    int probability = 0;
    if (vad && speex_preprocess_ctl(preprocessState, SPEEX_PREPROCESS_GET_PROB, &probability) == 0 &&
        !speechDecision.Next(probability)) {
      frame.SetPayloadSize(0);
      return;
    }
  }
  if (captureMute.load())
    frame.SetPayloadSize(0);
}

bool XambFilters::PB(const BYTE* data, PINDEX size)
{
  // A size of 0 is valid and queues a frame of silence, so the queue still advances by one frame.
  if (size != 0 && size != frameSize) {
    PTRACE(2, "XambEchoCanceler::PB - wrong frame size: RESET echo canceler");
    ResetEchoCanceler(true);
    return false;
  }
  std::unique_ptr<BufferElement> element;
  {
    PWaitAndSignal guard(lock);
    // At the limit the oldest frame's buffer is reused for the new one, so the queue does not
    // grow. The pairing with captured frames shifts by one, hence the reset.
    if (playbackQueue.GetCount() >= delayBuffers) {
      element = playbackQueue.TakeOldest();  // the canceller has fallen behind
      resetRequested = true;
    } else {
      element = freeBuffers.TakeOldest();
    }
  }
  // Allocating and copying happen without the lock: the element is in neither list meanwhile and
  // belongs to this call.
  if (element == nullptr)
    element = std::make_unique<BufferElement>(frameSize);
  if (size == 0 || data == nullptr)
    std::fill(element->data.begin(), element->data.end(), BYTE(0));
  else
    std::memcpy(element->data.data(), data, static_cast<size_t>(frameSize));
  element->length = frameSize;
  PWaitAndSignal guard(lock);
  playbackQueue.Add(std::move(element));
  return true;
}

void XambFilters::FlushQueueLocked()
{
  // Emptied buffers go to freeBuffers, from which PB takes them again instead of allocating.
  while (auto element = playbackQueue.TakeOldest())
    freeBuffers.Add(std::move(element));
}

// Without takeLock the caller holds lock already, which the analysis cannot see.
void XambFilters::ResetEchoCanceler(bool takeLock) TSA_NO_ANALYSIS
{
  if (takeLock)
    lock.Wait();
  FlushQueueLocked();
  // resync makes CancelEcho wait for a refilled queue. The Speex state is not touched here, as a
  // cancellation may be running without the lock; the request is carried out before the next one.
  resync = true;
  resetRequested = true;
  if (takeLock)
    lock.Signal();
}

void XambFilters::ResetNow()
{
  resetRequested = false;
  speex_echo_state_reset(echoState);
  ++echoResets;
}

void XambFilters::ApplyResetRequest()
{
  // exchange tests and clears in one step, so a request that arrives after it is kept for the next
  // frame.
  if (resetRequested.exchange(false)) {
    speex_echo_state_reset(echoState);
    ++echoResets;
  }
}

// Returns 0 when there is no canceller or the frame does not fit, otherwise 1, even if the frame
// passes unchanged while the queue refills.
int XambFilters::CancelEcho(BYTE* data, PINDEX size)
{
  if (echoState == nullptr)
    return 0;
  if (size != frameSize || data == nullptr) {
    ResetNow();
    return 0;
  }
  std::unique_lock<PMutex> guard(lock);
  const int n = playbackQueue.GetCount();
  // The normal running state. With delayBuffers at 6, an empty queue starts a resync, 1 to 4
  // frames start a wait, and 5 or 6 cancel with the oldest.
  if (!resync && waiting == 0) {
    if (n == 0) {
      resync = true;
      ResetNow();
      return 1;
    }
    if (n < delayBuffers - 1) {
      waiting = 1;
      lastCount = n;
      ResetNow();
      return 1;
    }
    return CancelWithOldest(data, guard);
  }
  if (n < delayBuffers) {
    // Counts captured frames during which the queue stood still: waiting goes 1, 2, 3, and at 4,
    // the third such frame, the queue is flushed and a resync starts. A change in the queue's
    // count begins again at 1.
    if (waiting != 0 && n == lastCount) {
      if (++waiting > 3) {
        FlushQueueLocked();
        ResetNow();
        resync = true;
        waiting = 0;
      }
    } else if (waiting != 0) {
      waiting = 1;
      lastCount = n;
    }
    return 1;
  }
  // Full again: an excess is dropped, so that cancelling restarts with exactly delayBuffers frames
  // queued.
  while (playbackQueue.GetCount() > delayBuffers)
    freeBuffers.Add(playbackQueue.TakeOldest());
  resync = false;
  waiting = 0;
  lastCount = -1;
  return CancelWithOldest(data, guard);
}

// Called with the lock held and at least one frame in the queue. The lock is let go during the
// cancellation, so PB is not held up, and taken again for freeBuffers.
int XambFilters::CancelWithOldest(BYTE* data, std::unique_lock<PMutex>& guard)
{
  std::unique_ptr<BufferElement> played = playbackQueue.TakeOldest();
  guard.unlock();
  ApplyResetRequest();
  int16_t* samples = reinterpret_cast<int16_t*>(data);
  speex_echo_cancellation(echoState, samples, reinterpret_cast<const int16_t*>(played->data.data()), echoOut.data());
  std::memcpy(samples, echoOut.data(), echoOut.size() * sizeof(int16_t));
  guard.lock();
  freeBuffers.Add(std::move(played));
  return 1;
}

// ------------------------------------------------------------------ MVFilterWrapper

MVFilterWrapper::MVFilterWrapper(bool echo, bool denoise, bool agc, int frameBytes, int clockRate, int echoTail,
                                 int echoSuppressDb, int echoSuppressActiveDb, int noiseSuppressDb, float agcLevel,
                                 int agcMaxGainDb, int agcIncrementDb, int agcDecrementDb)
    : frameSamples(std::max(1, frameBytes / 2))
{
  // Made even with the options off, as Process runs it unconditionally.
  preprocessState = speex_preprocess_state_init(frameSamples, clockRate);
  if (echo) {
    echoState = speex_echo_state_init(frameSamples, clockRate * echoTail / 1000);
    speex_echo_ctl(echoState, SPEEX_ECHO_SET_SAMPLING_RATE, &clockRate);
    speex_preprocess_ctl(preprocessState, SPEEX_PREPROCESS_SET_ECHO_STATE, echoState);
    speex_preprocess_ctl(preprocessState, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS_ACTIVE, &echoSuppressActiveDb);
    speex_preprocess_ctl(preprocessState, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS, &echoSuppressDb);
  }
  int on = 1;
  if (denoise) {
    speex_preprocess_ctl(preprocessState, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(preprocessState, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &noiseSuppressDb);
  }
  if (agc) {
    speex_preprocess_ctl(preprocessState, SPEEX_PREPROCESS_SET_AGC, &on);
    speex_preprocess_ctl(preprocessState, SPEEX_PREPROCESS_SET_AGC_LEVEL, &agcLevel);
    speex_preprocess_ctl(preprocessState, SPEEX_PREPROCESS_SET_AGC_MAX_GAIN, &agcMaxGainDb);
    speex_preprocess_ctl(preprocessState, SPEEX_PREPROCESS_SET_AGC_INCREMENT, &agcIncrementDb);
    speex_preprocess_ctl(preprocessState, SPEEX_PREPROCESS_SET_AGC_DECREMENT, &agcDecrementDb);
  }
}

MVFilterWrapper::~MVFilterWrapper()
{
  // Waits for a Process call under way before the states are destroyed.
  TsaLockGuard guard(mutex);
  closing = true;
  speex_preprocess_state_destroy(preprocessState);
  if (echoState != nullptr)
    speex_echo_state_destroy(echoState);
  preprocessState = nullptr;
  echoState = nullptr;
}

// Each buffer must hold frameSamples samples. Without a canceller or a played frame, the captured
// samples are copied to out unless both are the same buffer, and reset then has no effect. A null
// captured or out returns true with nothing written.
bool MVFilterWrapper::Process(const int16_t* captured, const int16_t* played, int16_t* out, bool reset)
{
  TsaLockGuard guard(mutex);
  if (closing || captured == nullptr || out == nullptr)
    return true;
  if (echoState != nullptr && played != nullptr) {
    if (reset)
      speex_echo_state_reset(echoState);
    speex_echo_cancellation(echoState, captured, played, out);
  } else if (out != captured) {
    std::memcpy(out, captured, static_cast<size_t>(frameSamples) * sizeof(int16_t));
  }
  speex_preprocess_run(preprocessState, out);
  return true;
}
