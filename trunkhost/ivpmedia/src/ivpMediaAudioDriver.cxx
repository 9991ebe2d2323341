/*
 * Moves audio frames between callers and a device, either directly on the caller's thread or
 * through two queues served by a driver thread. In threaded mode the thread reads the device into
 * the read queue and writes the write queue to the device, each queue under its own lock. Frames
 * change owner on the way: a queue that overflows destroys its oldest. Start opens the devices
 * before the thread runs, and the thread closes them as it ends.
 */
#include <trunkhost/ivpmedia/ivpMediaAudioDriver.h>

#include "ivpmediaLocations.h"

#include <basekit/fcLogger.h>

IVPMediaAudioDriver::IVPMediaAudioDriver() : m_readQueue(ivp_frame_list_create()), m_writeQueue(ivp_frame_list_create())
{}

IVPMediaAudioDriver::~IVPMediaAudioDriver()
{
  if (m_running.load()) {
    m_running = false;
    m_wake.Signal();
    m_thread.Wait();
  }
  ivp_frame_list_release(m_readQueue, IVPMEDIA_RELEASE_DRIVER_QUEUE);
  ivp_frame_list_release(m_writeQueue, IVPMEDIA_RELEASE_DRIVER_QUEUE);
}

bool IVPMediaAudioDriver::Start(bool threaded)
{
  if (m_running.load()) {
    FCLOG(4, "IVPMediaAudioDriver service already started");
    return false;
  }
  if (!OpenInputDevice())
    return false;
  // Input is already open here, so a failure must close it again; a failed Start leaves neither
  // device open.
  if (!OpenOutputDevice()) {
    CloseInputDevice();
    return false;
  }
  m_threaded = threaded;
  // Set before the thread is created, because Main loops on it and would otherwise end at once.
  m_running = true;
  if (!threaded)
    return true;
  if (m_thread.New(&IVPMediaAudioDriver::ThreadMain, this) == 0) {
    FCLOG(2, "Failed to create audio driver thread");
    m_running = false;
    CloseInputDevice();
    CloseOutputDevice();
    return false;
  }
  return true;
}

bool IVPMediaAudioDriver::Stop()
{
  // The exchange lets only the call that ends an unthreaded run close the devices; in threaded
  // mode Main closes them before the wait returns.
  const bool wasRunning = m_running.exchange(false);
  if (m_threaded.load()) {
    m_wake.Signal();
    m_thread.Wait();
  } else if (wasRunning) {
    CloseInputDevice();
    CloseOutputDevice();
  }
  return true;
}

int32_t IVPMediaAudioDriver::GetInputBufferTime()
{
  const int32_t size = GetInputBufferSize();
  // Bytes per ms of one 16-bit channel: at 16000 Hz that is 32, so a 640-byte buffer lasts 20 ms.
  // An unknown size or a rate too low gives -1.
  const int32_t perMs = GetSamplingRate(0) * 2 / 1000;
  return size < 0 || perMs <= 0 ? -1 : size / perMs;
}

int32_t IVPMediaAudioDriver::GetOutputBufferTime()
{
  const int32_t size = GetOutputBufferSize();
  const int32_t perMs = GetSamplingRate(0) * 2 / 1000;
  return size < 0 || perMs <= 0 ? -1 : size / perMs;
}

int32_t IVPMediaAudioDriver::GetSamplingRate(int32_t)
{
  return kIvpMediaFallbackSamplingRate;
}

// Takes over the frame and, having no device to play it on, destroys it.
int32_t IVPMediaAudioDriver::WriteToDevice(ivp_frame* frame)
{
  if (frame != nullptr)
    destroy_ivp_frame(frame, IVPMEDIA_RELEASE_DRIVER_DEVICE);
  return 0;
}

ivp_frame* IVPMediaAudioDriver::ReadFrame()
{
  if (!m_threaded.load())
    return ReadFromDevice();
  // Never blocks the caller: a signal per queued frame, taken if there.
  m_readSignal.TimedWait(0);
  FCMutexLock hold(m_readLock);
  return ivp_frame_list_take(m_readQueue, 0);
}

int32_t IVPMediaAudioDriver::WriteFrame(ivp_frame* frame)
{
  if (frame == nullptr)
    return 0;
  if (!m_threaded.load())
    return WriteToDevice(frame);
  int dropped = 0;
  {
    FCMutexLock hold(m_writeLock);
    // Trimmed before the append, so the queue can hold one frame more than the limit. Dropping the
    // oldest keeps the delay bounded.
    while (m_writeQueue->count > IVPMEDIA_DRIVER_QUEUE) {
      destroy_ivp_frame(ivp_frame_list_take(m_writeQueue, 0), IVPMEDIA_RELEASE_DRIVER_QUEUE);
      ++dropped;
    }
    ivp_frame_list_append(m_writeQueue, frame);
  }
  // Logged after the lock is released, so that logging does not hold up the driver thread.
  for (int i = 0; i < dropped; ++i)
    FCLOG(4, "Write overflow");
  m_wake.Signal();
  return 1;
}

uint32_t IVPMediaAudioDriver::GetReadCount()
{
  FCMutexLock hold(m_readLock);
  return m_readQueue->count;
}

uint32_t IVPMediaAudioDriver::GetWriteCount()
{
  FCMutexLock hold(m_writeLock);
  return m_writeQueue->count;
}

void* IVPMediaAudioDriver::ThreadMain(void* self)
{
  static_cast<IVPMediaAudioDriver*>(self)->Main();
  return nullptr;
}

void IVPMediaAudioDriver::Main()
{
  // an audio thread never waits for the log's stream
  FCLogger::SetThreadNonBlocking(true);
  FCLOG(8, "Audio Driver Thread started");
  while (m_running.load()) {
    bool busy = false;
    if (ivp_frame* frame = ReadFromDevice()) {
      busy = true;
      int dropped = 0;
      {
        FCMutexLock hold(m_readLock);
        while (m_readQueue->count > IVPMEDIA_DRIVER_QUEUE) {
          destroy_ivp_frame(ivp_frame_list_take(m_readQueue, 0), IVPMEDIA_RELEASE_DRIVER_QUEUE);
          ++dropped;
        }
        ivp_frame_list_append(m_readQueue, frame);
      }
      for (int i = 0; i < dropped; ++i)
        FCLOG(4, "Read overflow");
      m_readSignal.Signal();
    }
    {
      FCMutexLock hold(m_writeLock);
      if (ivp_frame* frame = ivp_frame_list_take(m_writeQueue, 0)) {
        busy = true;
        // Runs under the write lock, so WriteFrame and GetWriteCount on other threads wait until
        // the device has taken the frame.
        WriteToDevice(frame);
      }
    }
    // Sleeps only after a pass that moved nothing; WriteFrame, Stop or the pacing time ends the
    // wait.
    if (!busy)
      m_wake.TimedWait(m_pacingMs);
  }
  CloseInputDevice();
  CloseOutputDevice();
  FCLOG(8, "Audio Driver Thread stopped");
}
