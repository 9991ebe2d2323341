// The Aecora stand-in: devices through PSoundChannel, echo cancellation by
// speexdsp, one engine thread per instance.
#include <aecora/aecora.h>

#include <ptlib/sound.h>
#include <ptlib/trace.h>
#include <ptlib/tsamutex.h>

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kQueueFrames = 50;  // a second of 20 ms frames each way
constexpr int kPreprocessEchoSuppress = -40;

// Playback latency. The render device starts with kRenderBuffersFirst
// buffers and gets one more, up to kRenderBuffersMost, each time the engine
// finds that it ran dry; after kCalmPlays plays without that, it gives one
// back, down to kRenderBuffersLeast (one frame plays while the next waits).
constexpr PINDEX kRenderBuffersFirst = 3;
constexpr PINDEX kRenderBuffersLeast = 2;
constexpr PINDEX kRenderBuffersMost = 4;
constexpr int kCalmPlays = 500;
// The caller's frames wait in the play queue until the engine plays them.
// Frames that stayed queued at every play of kSurplusWindow plays are
// latency that rides out nothing: from then on, while they stay, the frame
// due next is dropped at each play when it is quiet (RMS below kQuietRms).
// A caller that was late once (the queue ran empty and the next frame came
// a play later) earns a standing frame of slack, up to kSlackMost; not in
// its first kStartPlays frames, while it settles into its pace. After
// kCalmPlays of its frames without that, one frame of slack goes again.
// When the queue is empty while the caller is playing, the engine waits up
// to kLateWait for its frame: a caller whose pace runs in step with the
// device's is then not late for a few milliseconds of scheduling.
constexpr int kSurplusWindow = 25;
constexpr uint32_t kStartPlays = 50;
constexpr auto kLateWait = std::chrono::milliseconds(5);
constexpr size_t kSlackMost = 2;
constexpr double kQuietRms = 100;

// Up to kQueueFrames frames of one size in storage set aside once, so the
// per-frame path allocates nothing.
class FrameRing {
 public:
  void Size(size_t samples)
  {
    frameSamples = samples;
    storage.assign(samples * kQueueFrames, 0);
    head = count = 0;
  }
  bool Empty() const { return count == 0; }
  bool Full() const { return count == kQueueFrames; }
  size_t Count() const { return count; }
  void Push(const int16_t* frame)
  {
    std::memcpy(Slot((head + count) % kQueueFrames), frame, frameSamples * sizeof(int16_t));
    ++count;
  }
  void Pop(int16_t* frame)
  {
    std::memcpy(frame, Slot(head), frameSamples * sizeof(int16_t));
    DropOldest();
  }
  // The frame that plays next (the ring must not be empty).
  const int16_t* Oldest() const { return Slot(head); }
  void DropOldest()
  {
    head = (head + 1) % kQueueFrames;
    --count;
  }

 private:
  int16_t* Slot(size_t index) { return storage.data() + index * frameSamples; }
  const int16_t* Slot(size_t index) const { return storage.data() + index * frameSamples; }
  std::vector<int16_t> storage;
  size_t frameSamples = 0;
  size_t head = 0;
  size_t count = 0;
};
constexpr int kPreprocessEchoSuppressActive = -15;
constexpr int kPreprocessNoiseSuppress = -15;

// ------------------------------------------------------------------ test hook

struct ForcedResult {
  std::atomic<int> times{0};
  std::atomic<int> result{0};
};

ForcedResult g_forced[AecoraCallCount];

// True (with the result) when the test hook answers this call.
bool Forced(AecoraCall call, int& result)
{
  ForcedResult& f = g_forced[call];
  int times = f.times.load();
  while (times != 0) {
    if (times < 0 || f.times.compare_exchange_weak(times, times - 1)) {
      result = f.result.load();
      return true;
    }
  }
  return false;
}

// ------------------------------------------------------------------ read event

class ReadEvent : public AecoraReadEvent {
 public:
  bool Wait(int milliseconds) override
  {
    int forced = 0;
    if (Forced(AecoraCallReadEventWait, forced)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::max(0, milliseconds)));
      return false;
    }
    TsaUniqueLock<TsaMutex> lock(mutex);
    if (!wake.wait_for(lock, std::chrono::milliseconds(std::max(0, milliseconds)),
                       [this]() TSA_REQUIRES(mutex) { return signalled; }))
      return false;
    signalled = false;
    return true;
  }
  void Signal()
  {
    {
      TsaLockGuard lock(mutex);
      signalled = true;
    }
    wake.notify_all();
  }

 private:
  TsaMutex mutex;
  std::condition_variable wake;
  bool signalled TSA_GUARDED_BY(mutex) = false;
};

bool Quiet(const int16_t* samples, size_t count)
{
  double energy = 0;
  for (size_t i = 0; i < count; ++i)
    energy += double(samples[i]) * samples[i];
  return energy < kQuietRms * kQuietRms * double(count);
}

void AddWarning(AecoraStatusRecord* status, const std::string& text)
{
  if (status == nullptr)
    return;
  const size_t used = std::strlen(status->warningText);
  std::snprintf(status->warningText + used, sizeof status->warningText - used, "%s\n", text.c_str());
  ++status->warnings;
}

}  // namespace

// ------------------------------------------------------------------ instance

struct AecoraInstance {
  ~AecoraInstance()
  {
    Stop();
    if (preprocess != nullptr)
      speex_preprocess_state_destroy(preprocess);
    if (echo != nullptr)
      speex_echo_state_destroy(echo);
  }

  void Stop()
  {
    {
      TsaLockGuard lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    capture.Abort();
    render.Abort();
    if (engine.joinable())
      engine.join();
    capture.Close();
    render.Close();
  }

  // The engine: one captured frame, one played frame, one cleaned frame.
  void Run()
  {
    {
      TsaUniqueLock<TsaMutex> lock(mutex);
      wake.wait(lock,
                [this]() TSA_REQUIRES(mutex) { return stopping || !toPlay.Empty(); });  // capture starts with playback
    }
    std::vector<int16_t> captured(frameSamples), played(frameSamples), cleaned(frameSamples);
    const PINDEX bytes = static_cast<PINDEX>(frameSamples * 2);
    for (;;) {
      {
        TsaLockGuard lock(mutex);
        if (stopping)
          return;
      }
      const auto asked = std::chrono::steady_clock::now();
      if (!capture.Read(captured.data(), bytes) || capture.GetLastReadCount() != bytes) {
        TsaLockGuard lock(mutex);
        if (!stopping) {
          PTRACE(2, "Aecora\tCapture device failed: " << capture.GetErrorText(PChannel::LastReadError));
          failed = true;
        }
        event.Signal();
        return;
      }
      if (catchingUp) {
        if (std::chrono::steady_clock::now() - asked < FrameTime() / 2) {
          TsaLockGuard lock(mutex);
          ++status.framesLate;
          continue;
        }
        catchingUp = false;
      }
      {
        TsaUniqueLock<TsaMutex> lock(mutex);
        ++status.framesCaptured;
        if (toPlay.Empty() && hadFrame)
          wake.wait_for(lock, kLateWait, [this]() TSA_REQUIRES(mutex) { return stopping || !toPlay.Empty(); });
        TakeFrameToPlay(played);
      }
      NoteRenderWrite();
      if (!render.Write(played.data(), bytes)) {
        TsaLockGuard lock(mutex);
        if (!stopping) {
          PTRACE(2, "Aecora\tRender device failed: " << render.GetErrorText(PChannel::LastWriteError));
          failed = true;
        }
        event.Signal();
        return;
      }
      if (echo != nullptr) {
        speex_echo_cancellation(echo, captured.data(), played.data(), cleaned.data());
        speex_preprocess_run(preprocess, cleaned.data());
      } else {
        cleaned = captured;
      }
      {
        TsaLockGuard lock(mutex);
        if (cleaned_.Full()) {
          cleaned_.DropOldest();
          ++status.framesDropped;
        }
        cleaned_.Push(cleaned.data());
      }
      event.Signal();
    }
  }

  // The next frame to play, or silence; holds the play queue's latency down
  // to what the caller's timing needs.
  void TakeFrameToPlay(std::vector<int16_t>& played) TSA_REQUIRES(mutex)
  {
    if (toPlay.Empty()) {
      std::fill(played.begin(), played.end(), int16_t(0));
      ++status.framesSilent;
      ranEmpty = hadFrame;
      hadFrame = false;
      surplusPlays = 0;
      return;
    }
    if (ranEmpty && status.framesPlayed > kStartPlays) {
      calmPlays = 0;  // the caller's frame came a play late
      if (slack < kSlackMost) {
        ++slack;
        PTRACE(4, "Aecora\tPlay queue keeps " << slack << " frame(s) of slack");
      }
    } else if (slack > 0 && ++calmPlays >= kCalmPlays) {
      --slack;
      calmPlays = 0;
    }
    ranEmpty = false;
    hadFrame = true;
    toPlay.Pop(played.data());
    ++status.framesPlayed;
    // The frames still queued after this play.
    const size_t left = toPlay.Count();
    if (left <= slack) {
      surplusPlays = 0;
      return;
    }
    if (++surplusPlays >= kSurplusWindow && Quiet(toPlay.Oldest(), frameSamples)) {
      toPlay.DropOldest();
      ++status.framesSkipped;
    }
  }

  // Before each render write: the device ran dry when the audio written so
  // far has played out (it then restarts behind all its buffers but one),
  // and gets one more buffer, up to kRenderBuffersMost; a calm device gives
  // one back.
  void NoteRenderWrite()
  {
    const auto now = std::chrono::steady_clock::now();
    const auto frame = FrameTime();
    const bool dry = renderStarted && now > renderEnd;
    // The engine fell behind: the render device starts again from the
    // clock, but the capture device kept the frames the engine missed.
    // Read at the render's pace they would keep the microphone that much
    // late against what plays, for good (each stall adding to it, the echo
    // soon beyond the canceller's tail): the frames it has at hand are
    // dropped, up to the first one it has to wait for.
    if (dry)
      catchingUp = true;
    if ((dry && renderBuffers < kRenderBuffersMost) ||
        (!dry && renderBuffers > kRenderBuffersLeast && ++renderCalmPlays >= kCalmPlays)) {
      renderBuffers += dry ? 1 : -1;
      render.SetBuffers(static_cast<PINDEX>(frameSamples * 2), renderBuffers);
      PTRACE(3, "Aecora\tRender device " << (dry ? "ran dry" : "calm") << ": " << renderBuffers << " buffers");
    }
    if (dry || renderCalmPlays >= kCalmPlays)
      renderCalmPlays = 0;
    if (!renderStarted || now > renderEnd)
      renderEnd = now + (renderBuffers - 1) * frame;
    renderEnd += frame;
    renderStarted = true;
  }

  size_t frameSamples = 0;
  uint32_t sampleRate = 16000;
  PSoundChannel capture;
  PSoundChannel render;
  SpeexEchoState* echo = nullptr;
  SpeexPreprocessState* preprocess = nullptr;
  ReadEvent event;
  std::thread engine;

  TsaMutex mutex;
  std::condition_variable wake;
  bool stopping TSA_GUARDED_BY(mutex) = false;
  bool failed TSA_GUARDED_BY(mutex) = false;
  FrameRing toPlay TSA_GUARDED_BY(mutex);
  // The play queue's surplus control (see TakeFrameToPlay).
  size_t slack TSA_GUARDED_BY(mutex) = 0;
  int surplusPlays TSA_GUARDED_BY(mutex) = 0;
  int calmPlays TSA_GUARDED_BY(mutex) = 0;
  bool hadFrame TSA_GUARDED_BY(mutex) = false;
  bool ranEmpty TSA_GUARDED_BY(mutex) = false;
  std::chrono::microseconds FrameTime() const { return std::chrono::microseconds(frameSamples * 1000000 / sampleRate); }

  // The engine thread's view of the render device (see NoteRenderWrite).
  PINDEX renderBuffers = kRenderBuffersFirst;
  bool catchingUp = false;  // dropping the captured frames the engine missed
  int renderCalmPlays = 0;
  bool renderStarted = false;
  std::chrono::steady_clock::time_point renderEnd;
  FrameRing cleaned_ TSA_GUARDED_BY(mutex);
  AecoraStatusRecord status TSA_GUARDED_BY(mutex){};  // the counters
};

// ------------------------------------------------------------------ the nine calls

int Aecora_CreateStructures(AecoraInitRecord** init, AecoraStatusRecord** status)
{
  int forced = 0;
  if (Forced(AecoraCallCreateStructures, forced))
    return forced;
  if (init == nullptr || status == nullptr)
    return AECORA_ERR_ARGUMENT;
  auto* i = new (std::nothrow) AecoraInitRecord{};
  auto* s = new (std::nothrow) AecoraStatusRecord{};
  if (i == nullptr || s == nullptr) {
    delete i;
    delete s;
    return AECORA_ERR_MEMORY;
  }
  i->sampleRate = 16000;
  i->frameMs = 20;
  i->echoCancel = 1;
  i->mode = 3;
  i->echoTailMs = 256;
  *init = i;
  *status = s;
  return AECORA_OK;
}

int Aecora_InitAEC(AecoraHandle* handle, AecoraInitRecord** init, AecoraStatusRecord** status)
{
  int forced = 0;
  if (Forced(AecoraCallInitAEC, forced))
    return forced;
  if (handle == nullptr || init == nullptr || *init == nullptr || status == nullptr || *status == nullptr)
    return AECORA_ERR_ARGUMENT;
  *handle = nullptr;
  const AecoraInitRecord& in = **init;
  AecoraStatusRecord* st = *status;
  *st = AecoraStatusRecord{};
  const uint32_t rate = in.sampleRate;
  if ((rate != 8000 && rate != 16000 && rate != 32000 && rate != 48000) || in.frameMs % 10 != 0 || in.frameMs == 0 ||
      in.frameMs > 40 || in.captureDevice == nullptr || in.renderDevice == nullptr) {
    AddWarning(st, "invalid init record");
    return AECORA_ERR_ARGUMENT;
  }
  int result = AECORA_OK;
  uint32_t tail = in.echoTailMs;
  if (tail < 64 || tail > 1024) {
    tail = tail < 64 ? 64 : 1024;
    AddWarning(st, "echo tail limited to " + std::to_string(tail) + " ms");
    result = AECORA_WARNINGS;
  }

  auto instance = std::make_unique<AecoraInstance>();
  instance->frameSamples = rate / 1000 * in.frameMs;
  instance->sampleRate = rate;
  {
    TsaLockGuard guard(instance->mutex);  // not shared yet; taken for the analysis
    instance->toPlay.Size(instance->frameSamples);
    instance->cleaned_.Size(instance->frameSamples);
  }
  const PINDEX bytes = static_cast<PINDEX>(instance->frameSamples * 2);
  if (!instance->capture.Open(in.captureDevice, PSoundChannel::Recorder, 1, rate, 16)) {
    AddWarning(st, std::string("cannot open capture device ") + in.captureDevice);
    return AECORA_ERR_DEVICE;
  }
  if (!instance->render.Open(in.renderDevice, PSoundChannel::Player, 1, rate, 16)) {
    AddWarning(st, std::string("cannot open render device ") + in.renderDevice);
    return AECORA_ERR_DEVICE;
  }
  instance->capture.SetBuffers(bytes, 4);
  instance->render.SetBuffers(bytes, kRenderBuffersFirst);
  if (in.echoCancel != 0) {
    const int frame = static_cast<int>(instance->frameSamples);
    instance->echo = speex_echo_state_init(frame, static_cast<int>(rate / 1000 * tail));
    instance->preprocess = speex_preprocess_state_init(frame, static_cast<int>(rate));
    if (instance->echo == nullptr || instance->preprocess == nullptr)
      return AECORA_ERR_MEMORY;
    int sampleRate = static_cast<int>(rate);
    speex_echo_ctl(instance->echo, SPEEX_ECHO_SET_SAMPLING_RATE, &sampleRate);
    speex_preprocess_ctl(instance->preprocess, SPEEX_PREPROCESS_SET_ECHO_STATE, instance->echo);
    int on = 1, echoSuppress = kPreprocessEchoSuppress, active = kPreprocessEchoSuppressActive,
        noise = kPreprocessNoiseSuppress;
    speex_preprocess_ctl(instance->preprocess, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(instance->preprocess, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &noise);
    speex_preprocess_ctl(instance->preprocess, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS, &echoSuppress);
    speex_preprocess_ctl(instance->preprocess, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS_ACTIVE, &active);
  }
  st->state = 1;
  AecoraInstance* raw = instance.get();
  instance->engine = std::thread([raw] { raw->Run(); });
  PTRACE(3,
         "Aecora\tRunning: capture \"" << in.captureDevice << "\", render \"" << in.renderDevice << "\", " << rate
                                       << " Hz, " << in.frameMs << " ms, tail " << tail << " ms");
  *handle = instance.release();
  return result;
}

void Aecora_DisplayWarnings(AecoraStatusRecord* status)
{
  if (status != nullptr && status->warnings != 0)
    PTRACE(2, "Aecora\tWarnings:\n" << status->warningText);
}

int Aecora_GetReadEvent(AecoraHandle handle, AecoraReadEvent** event)
{
  int forced = 0;
  if (Forced(AecoraCallGetReadEvent, forced))
    return forced;
  if (handle == nullptr || event == nullptr)
    return AECORA_ERR_ARGUMENT;
  *event = &handle->event;
  return AECORA_OK;
}

int Aecora_GetAudioSamples(AecoraHandle handle, int16_t* frame)
{
  int forced = 0;
  if (Forced(AecoraCallGetAudioSamples, forced))
    return forced;
  if (handle == nullptr || frame == nullptr)
    return AECORA_ERR_ARGUMENT;
  TsaLockGuard lock(handle->mutex);
  if (handle->cleaned_.Empty())
    return handle->failed ? AECORA_ERR_FAILED : AECORA_NOT_READY;
  handle->cleaned_.Pop(frame);
  return AECORA_OK;
}

int Aecora_PutAudioSamples(AecoraHandle handle, int16_t stream, const int16_t* frame)
{
  int forced = 0;
  if (Forced(AecoraCallPutAudioSamples, forced))
    return forced;
  if (handle == nullptr || frame == nullptr || stream != 0)
    return AECORA_ERR_ARGUMENT;
  {
    TsaLockGuard lock(handle->mutex);
    if (handle->failed)
      return AECORA_ERR_FAILED;
    if (handle->toPlay.Full())
      return AECORA_NOT_READY;
    handle->toPlay.Push(frame);
  }
  handle->wake.notify_all();
  return AECORA_OK;
}

void Aecora_GetStatus(AecoraHandle handle, AecoraStatusRecord* status)
{
  if (handle == nullptr || status == nullptr)
    return;
  TsaLockGuard lock(handle->mutex);
  *status = handle->status;
  status->state = handle->failed ? 2 : 1;
}

void Aecora_FreeAEC(AecoraHandle* handle)
{
  if (handle == nullptr || *handle == nullptr)
    return;
  delete *handle;
  *handle = nullptr;
}

void Aecora_FreeStructures(AecoraInitRecord** init, AecoraStatusRecord** status)
{
  if (init != nullptr) {
    delete *init;
    *init = nullptr;
  }
  if (status != nullptr) {
    delete *status;
    *status = nullptr;
  }
}

void Aecora_TestForceResult(AecoraCall call, int result, int times)
{
  if (call < 0 || call >= AecoraCallCount)
    return;
  g_forced[call].result = result;
  g_forced[call].times = times;
}
