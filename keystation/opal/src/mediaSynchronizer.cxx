#include <mediaengine/mediaSynchronizer.h>
#include <mediaengine/soundChannel.h>

#include <basekit/fcLogger.h>
#include <keystation/config.h>
#include <ptlib/thread.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace {
// Created at program load; guards the first-use creation of the synchronisers.
PMutex g_synchroniserMutex;
}  // namespace

CMediaSynchronizer* GetMediaSynchronizer(int kind)
{
  if (kind != 0 && kind != 1)
    return nullptr;
  static CMediaSynchronizer* synchronisers[2] = {nullptr, nullptr};  // never destroyed
  PWaitAndSignal guard(g_synchroniserMutex);
  if (synchronisers[kind] == nullptr)
    synchronisers[kind] = new CMediaSynchronizer(kind);
  return synchronisers[kind];
}

CMediaSynchronizer::CMediaSynchronizer(int kind, CMediaTimer::Counter clock) : kind(kind), timer(std::move(clock))
{
  if (kind == 0) {
    renderRing.assign(size_t(RingFrames) * MaxFrameBytes, 0);
    captureRing.assign(size_t(RingFrames) * MaxFrameBytes, 0);
    scratch.assign(MaxFrameBytes / 2, 0);
    renderFrame.assign(MaxFrameBytes, 0);
  }
  FCLOG(8, "[PCSS][Sound]:::CMediaSynchronizer:ctored");
}

CMediaSynchronizer::~CMediaSynchronizer() = default;

void CMediaSynchronizer::SetRenderChannel(PPelmarinSoundChannel* channel)
{
  renderChannel = channel;
}

void CMediaSynchronizer::SetCaptureChannel(PPelmarinSoundChannel* channel)
{
  captureChannel = channel;
}

int64_t CMediaSynchronizer::LockWaited(int64_t t0, const char* text, int level)
{
  const int64_t wait = timer.GetMicroseconds() - t0;
  if (wait > 5000)
    FCLOG(level, text << wait << " T=" << renderRead);
  return wait;
}

void CMediaSynchronizer::ResetIndices()
{
  renderRead = renderWrite = renderNext = 0;
  captureRead = captureWrite = 0;
  lastWriteDuration = lastReadDuration = 0;
  resyncDeadline = 0;
  resyncCountdown = 0;
  ++generation;
}

bool CMediaSynchronizer::Initialize()
{
  PWaitAndSignal guard(mutex);
  if (initialised)
    return true;
  syncStarted = false;
  PPelmarinSoundChannel* capture = captureChannel;
  PINDEX size = 0, count = 0;
  if (capture == nullptr || !capture->GetBuffers(size, count))
    return false;
  if (count > MaxBuffers || size > MaxFrameBytes || size <= 0 || count <= 0 || size % 2 != 0)
    return false;
  frameLength = size;
  bufferCount = count;
  startupCountdown = 3;
  timer.Stop();
  ResetIndices();
  if (kind == 0) {
    PelmarinConfig& config = PelmarinConfig::Instance();
    filter.reset();
    filter = std::make_unique<MVFilterWrapper>(
        true, config.IsNoiseFilterEnabled(), config.IsAGCEnabled(), frameLength,
        static_cast<int>(capture->GetSampleRate()), config.GetEchoTail(), config.GetEchoSuppressDb(),
        config.GetEchoSuppressActiveDb(), config.GetNoiseSuppressDb(), config.GetAGCLevel(), config.GetAGCMaxGainDb(),
        config.GetAGCIncrementDbs(), config.GetAGCDecrementDbs());
  }
  initialised = true;
  if (PPelmarinSoundChannel* render = renderChannel)
    render->SetReady(true);
  capture->SetReady(true);
  FCLOG(8, "[PCSS][Sound]:::CMediaSynchronizer:Initialized");
  return true;
}

void CMediaSynchronizer::Close()
{
  FCLOG(8, "[PCSS][Sound]:::CMediaSynchronizer:Closed");
  PWaitAndSignal guard(mutex);
  if (!initialised)
    return;
  syncStarted = false;
  initialised = false;
  resetPending = true;
  startupCountdown = 1;
  ResetIndices();
}

int CMediaSynchronizer::GetState()
{
  return initialised ? 0 : -1;
}

int CMediaSynchronizer::GetFrameLength()
{
  PWaitAndSignal guard(mutex);
  return frameLength;
}

int CMediaSynchronizer::GetBufferCount()
{
  PWaitAndSignal guard(mutex);
  return bufferCount;
}

int CMediaSynchronizer::GetPendingRenderCount()
{
  PWaitAndSignal guard(mutex);
  return initialised ? Distance(renderRead, renderWrite) : 0;
}

int CMediaSynchronizer::AddBuffer(const void* frame, PINDEX length, int64_t& lockWait)
{
  const int64_t t0 = timer.GetMicroseconds();
  PWaitAndSignal guard(mutex);
  lockWait = LockWaited(t0, "[PCSS][Sound] W2 (dataMutex) ****************: ", 16);
  if (!initialised)
    return -1;
  if (bufferCount < Distance(renderRead, renderWrite))
    return -2;
  if (length != frameLength || frame == nullptr || kind != 0) {
    FCLOG(8, "[PCSS][Sound]:::CMediaSynchronizer:AddBuffer (wrong frame size)");
    return 1;
  }
  if ((renderWrite + 1) % RingFrames == renderRead)
    return -3;
  std::memcpy(renderRing.data() + size_t(renderWrite) * MaxFrameBytes, frame, size_t(length));
  renderWrite = (renderWrite + 1) % RingFrames;
  return 1;
}

int CMediaSynchronizer::SynchronizeWriteBuffer()
{
  if (!initialised || !syncStarted)
    return 1;
  PINDEX size = 0, count = 0;
  if (PPelmarinSoundChannel* render = renderChannel)
    render->GetBuffers(size, count);
  const int64_t now = timer.GetMicroseconds();
  if (resyncCountdown > 0) {
    if (now > resyncDeadline)
      --resyncCountdown;
    if (resyncCountdown == 0)
      return 3;
    resyncDeadline = now + 20000;
    return 0;
  }
  if (lastWriteDuration > 13333) {
    FCLOG(16, "[PCSS][Sound] CMediaSynchronized:SynchronizeWriteBuffer WriteThrough too Slow (Empty Buffer)");
    resyncDeadline = now + int64_t(std::max<PINDEX>(0, count - 1)) * 20000;
    resyncCountdown = 1;
    return 0;
  }
  if (renderRead != renderNext)
    return 1;
  FCLOG(16, "[PCSS][Sound] CMediaSynchronized:SynchronizeWriteBuffer WriteThrough too Fast (Double Write)");
  return 2;
}

int CMediaSynchronizer::Consume(const BYTE*& reference, int64_t& writeTime, bool& reset)
{
  reference = nullptr;
  writeTime = 0;
  reset = false;
  if (!initialised)
    return NoReference;
  const int64_t t0 = timer.GetMicroseconds();
  PWaitAndSignal guard(mutex);
  LockWaited(t0, "[PCSS][Sound] R1 (dataMutex)****************: ", 16);
  bool started = syncStarted;
  if (kind != 0 || renderNext == renderWrite) {
    FCLOG(16, "[PCSS][Sound] Consume Not enough write buffer to Perform render ***********");
  } else {
    int n = started ? SynchronizeWriteBuffer() : 1;
    if (n == 3) {
      startupCountdown = 3;
      syncStarted = false;
      resetPending = true;
      return Resynchronise;
    }
    if (n == 0 && renderNext == renderRead) {
      // Hand out a silent reference: the frame counts as rendered unplayed.
      std::memset(renderRing.data() + size_t(renderRead) * MaxFrameBytes, 0, MaxFrameBytes);
      if (renderRead != renderWrite)
        renderNext = (renderNext + 1) % RingFrames;
    }
    // Render outside the mutex, so playback can queue meanwhile.
    const uint64_t run = generation;
    int64_t total = 0;
    for (int i = 0; i < n; ++i) {
      if (renderNext == renderWrite) {
        FCLOG(16,
              "[PCSS][Sound] Consume Not enough write buffer to Perform render (after Sync: " << n << " ) ********");
        break;
      }
      const int index = renderNext;
      const PINDEX length = frameLength;
      std::memcpy(renderFrame.data(), renderRing.data() + size_t(index) * MaxFrameBytes, size_t(length));
      if (!started)
        FCLOG(16, "[PCSS][Sound] Consume not Started WriteThrough (" << index << ")");
      mutex.Signal();
      int64_t duration = 0;
      if (PPelmarinSoundChannel* render = renderChannel)
        render->WriteThrough(renderFrame.data(), length, duration);
      total += duration;
      const int64_t t1 = timer.GetMicroseconds();
      mutex.Wait();
      LockWaited(t1, "[PCSS][Sound] R2 (dataMutex)****************: ", 16);
      if (generation != run)
        return NoReference;  // closed meanwhile
      renderNext = (index + 1) % RingFrames;
    }
    writeTime = total;
    if (total > 15000)
      FCLOG(16,
            "[PCSS][Sound] Consume WriteThrough Too Long ***********" << total << " T=" << renderRead << " SYNC:" << n);
  }

  int result = NoReference;
  bool handOut = true;
  if (!syncStarted) {
    FCLOG(16, "[PCSS][Sound] Consume sync not Started Yet");
    if (!timer.IsStarted()) {
      handOut = false;
    } else if (startupCountdown == 0) {
      started = true;
      FCLOG(8, "[PCSS][Sound] Consume Start SYNC Capture/Render");
      result = Reference;
    } else {
      --startupCountdown;
      if (startupCountdown > 1) {
        handOut = false;
      } else if (startupCountdown == 1) {
        const uint64_t run = generation;
        mutex.Signal();
        PThread::Sleep(PTimeInterval(20));
        mutex.Wait();
        if (generation != run)
          return NoReference;
        result = WarmUp;
      } else {
        result = WarmUp;
      }
    }
  }
  if (handOut) {
    if (renderRead == renderNext) {
      FCLOG(8, "[PCSS][Sound] Consume no Write Buffer Ahead(" << result << ")");
    } else {
      reference = renderRing.data() + size_t(renderRead) * MaxFrameBytes;
      renderRead = (renderRead + 1) % RingFrames;
      if (result == NoReference)
        result = Reference;
    }
  }
  syncStarted = started;
  if (reference != nullptr) {
    reset = resetPending;
    resetPending = false;
  }
  return result;
}

bool CMediaSynchronizer::PushR(const void* frame, PINDEX length)
{
  const int64_t t0 = timer.GetMicroseconds();
  PWaitAndSignal guard(mutex);
  LockWaited(t0, "[PCSS][Sound] PushR (dataMutex) ****************: ", 8);
  if (!initialised || kind != 0 || frame == nullptr || length < 0 || (captureWrite + 1) % RingFrames == captureRead)
    return false;
  std::memcpy(captureRing.data() + size_t(captureWrite) * MaxFrameBytes, frame,
              size_t(std::min<PINDEX>(length, MaxFrameBytes)));
  captureWrite = (captureWrite + 1) % RingFrames;
  return true;
}

const BYTE* CMediaSynchronizer::PopR()
{
  const int64_t t0 = timer.GetMicroseconds();
  PWaitAndSignal guard(mutex);
  LockWaited(t0, "[PCSS][Sound] PopR (dataMutex) ****************: ", 8);
  if (!initialised || kind != 0 || captureRead == captureWrite)
    return nullptr;
  const BYTE* frame = captureRing.data() + size_t(captureRead) * MaxFrameBytes;
  captureRead = (captureRead + 1) % RingFrames;
  return frame;
}

bool CMediaSynchronizer::EchoCancel(void* captured, PINDEX length, const BYTE* reference, bool reset)
{
  PWaitAndSignal guard(mutex);
  if (!initialised || filter == nullptr || captured == nullptr || reference == nullptr || length != frameLength)
    return false;
  filter->Process(static_cast<const int16_t*>(captured), reinterpret_cast<const int16_t*>(reference), scratch.data(),
                  reset);
  std::memcpy(captured, scratch.data(), size_t(frameLength));
  return true;
}

void CMediaSynchronizer::SetLastReadTime(int64_t microseconds)
{
  PWaitAndSignal guard(mutex);
  lastReadDuration = microseconds;
}

void CMediaSynchronizer::SetLastWriteTime(int64_t microseconds)
{
  if (!timer.IsStarted())
    timer.Start();
  PWaitAndSignal guard(mutex);
  lastWriteDuration = microseconds;
}

// ------------------------------------------------------------------ CQueueChannel

CBYTEBuffer::CBYTEBuffer(const void* data, PINDEX length)
{
  if (data != nullptr && length > 0)
    bytes.assign(static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + length);
}

CQueueChannel::CQueueChannel(int prefill) : prefill(prefill) {}

CQueueChannel::~CQueueChannel()
{
  PWaitAndSignal guard(mutex);
  open = false;
  ClearUnlocked();
}

bool CQueueChannel::IsOpen() const
{
  PWaitAndSignal guard(mutex);
  return open;
}

bool CQueueChannel::Write(const void* data, PINDEX length)
{
  PWaitAndSignal guard(mutex);
  if (open) {
    queue.push_back(std::make_unique<CBYTEBuffer>(data, length));
    m_lastWriteCount = length;
    if (prefill > 0)
      --prefill;
  }
  return true;
}

bool CQueueChannel::Read(void* buffer, PINDEX length)
{
  PWaitAndSignal guard(mutex);
  if (!open || buffer == nullptr || length < 0)
    return true;
  BYTE* out = static_cast<BYTE*>(buffer);
  std::fill_n(out, length, BYTE(0));
  if (prefill <= 0 && !queue.empty()) {
    const std::vector<BYTE>& bytes = queue.front()->bytes;
    std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), size_t(length)), out);
    queue.pop_front();
  }
  m_lastReadCount = length;
  return true;
}

void CQueueChannel::Clear()
{
  PWaitAndSignal guard(mutex);
  ClearUnlocked();
}

void CQueueChannel::ClearUnlocked()
{
  queue.clear();
}

PINDEX CQueueChannel::GetQueuedCount() const
{
  PWaitAndSignal guard(mutex);
  return static_cast<PINDEX>(queue.size());
}
