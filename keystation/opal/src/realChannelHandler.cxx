/*
 * Shares one sound device per direction among several voice channels. With a single user asking
 * for 640-byte frames, ReadUser and WriteUser go straight to the device; otherwise a handler
 * thread moves frames between the device and one queue per user, copying captured sound to the
 * ready users and mixing what they play. A transfer marks itself in busyMask under the mutex, then
 * works without holding it. Code that changes the users, the device or the mode clears running and
 * waits for that mask to empty. Until CreateRealChannel has opened a device, transfers come back
 * with length 0.
 */
#include <mediaengine/aecoraSoundChannel.h>
#include <mediaengine/realChannelHandler.h>

#include <basekit/fcLogger.h>

#include <algorithm>

namespace {

// Created at program load; guards the first-use creation of the handlers.
PMutex g_handlerMutex;

// (Sleep below is PThread's, in milliseconds.)

}  // namespace

// The thread is started here and not in the constructor, because Main ends up in TransferStep, a
// virtual method of the derived class, which must not run before that class is built.
CRealChannelHandler* GetRealInputChannel()
{
  static CRealChannelHandler* handler = nullptr;  // never destroyed
  PWaitAndSignal guard(g_handlerMutex);
  if (handler == nullptr) {
    handler = new CRealInputChannelHandler;
    handler->PThread::Resume();  // once the whole object exists
  }
  return handler;
}

CRealChannelHandler* GetRealOutputChannel()
{
  static CRealChannelHandler* handler = nullptr;  // never destroyed
  PWaitAndSignal guard(g_handlerMutex);
  if (handler == nullptr) {
    handler = new CRealOutputChannelHandler;
    handler->PThread::Resume();  // once the whole object exists
  }
  return handler;
}

// ------------------------------------------------------------------ base

CRealChannelHandler::CRealChannelHandler(const char* name, PSoundChannel::Directions direction, int timeoutBase)
    : PThread(2000, NoAutoDeleteThread, HighestPriority, "CReadChannelHandler:%08x"),
      direction(direction),
      timeoutBase(timeoutBase),
      workBuffer(FrameSamples),
      handlerName(name)
{
  // Queues exist for free slots too, so a valid index is enough to use one. With the timeoutBase
  // of 100000 that both derived classes pass, a queue is built with 10000.
  for (int i = 0; i < MaxUsers; ++i) {
    users[i] = nullptr;
    ready[i] = false;
    dropped[i] = 0;
    stalled[i] = false;
    queues[i] = std::make_unique<CAudioQueue>(&timer, timeoutBase / 10);
    queues[i]->SetSize(QueueSize);
  }
  timer.Start();
}

// DeviceStep does its own sleeping, so the loop needs none. ended is set once the last step is
// over.
void CRealChannelHandler::Main()
{
  while (!stopRequested)
    DeviceStep();
  ended = true;
}

// Stops transfers and returns with the mutex held, so each path after it must end in
// ResumeTransfers. Clearing running makes waiting loops give up, and their busy bits go as they
// leave. A thread whose own busy bit is set must not call this, as it would wait for itself.
void CRealChannelHandler::Quiesce()
{
  mutex.Wait();
  running = false;
  while (busyMask != 0) {
    // The mutex has to be free during the sleep, since ClearBusy needs it to take a bit out of the
    // mask.
    mutex.Signal();
    Sleep(5);
    mutex.Wait();
    // Another thread may have finished its own change and set running again while the mutex was
    // free.
    running = false;
  }
}

void CRealChannelHandler::ResumeTransfers()
{
  running = true;
  mutex.Signal();
}

// True means there is data to move and the user's busy bit is set, to be cleared later. On false,
// result is what the user gets: false for a bad index, a null buffer or a failed device, true with
// length 0 when there is no device or nothing was asked for.
bool CRealChannelHandler::BeginUserTransfer(int index, const void* buffer, PINDEX& length, bool& result)
{
  if (!ValidIndex(index) || buffer == nullptr) {
    length = 0;
    result = false;
    return false;
  }
  {
    PWaitAndSignal guard(mutex);
    result = BeginTransfer(index, length, true);
    // From here on NextReady finds this user. One that has registered but not yet transferred gets
    // no captured frames and cannot hold up the mix.
    ready[index] = true;
  }
  return length != 0;
}

// Common part of ReadUser and WriteUser; the two callables copy in the wanted direction. The busy
// bit keeps other threads from switching the mode or closing the device meanwhile, so each way out
// after BeginUserTransfer succeeds has to clear it.
template <class DeviceMove, class QueueMove>
bool CRealChannelHandler::TransferUser(int index, const void* buffer, PINDEX& length, int& status,
                                       DeviceMove deviceMove, QueueMove queueMove)
{
  bool result = false;
  if (!BeginUserTransfer(index, buffer, length, result))
    return result;
  if (!threading) {
    // The device may already be gone when threading was just turned off.
    PPelmarinSoundChannel* real = Real();
    PINDEX moved = 0;
    if (real == nullptr || !deviceMove(*real, moved)) {
      // Stays set until CreateRealChannel opens a device again; BeginTransfer refuses transfers
      // until then.
      failed = true;
      length = 0;
      ClearBusy(index);
      return false;
    }
    length = moved;
    if (length != 0)
      status = StatusBlocked;
  } else {
    CAudioQueue& queue = *queues[index];
    // A request is cut to one sample below the capacity: with a capacity of 640, a 2000-byte
    // request becomes 639 samples and not 1000.
    const int capacity = queue.GetCapacity() - 1;
    status = QueueStatus(capacity, queue.GetCount());
    const int samples = std::min<int>(length / 2, capacity);
    bool done = false;
    // Retries while the queue cannot serve the request. Without the test of running, a queue that
    // stands still would keep this busy bit set and Quiesce waiting. Being stopped is no error:
    // the user gets true with length 0.
    while (running && !done) {
      done = queueMove(queue, samples, length);
      if (!done)
        Sleep(2);
    }
    if (!done)
      length = 0;
  }
  ClearBusy(index);
  return true;
}

// Clearing a bit that is not set changes nothing, so DeviceStep may call this even when
// BeginTransfer moved nothing.
void CRealChannelHandler::ClearBusy(int index)
{
  PWaitAndSignal guard(mutex);
  busyMask &= static_cast<uint16_t>(~(1u << index));
}

// Takes the lowest free slot and returns its index for the user's later calls, or -1 when the
// slots are full.
int CRealChannelHandler::RegisterUser(IVirtualVoiceChannel* channel)
{
  Quiesce();
  for (int i = 0; i < MaxUsers; ++i) {
    if (users[i] == nullptr) {
      users[i] = channel;
      ResetUser(i);
      dropped[i] = 0;
      stalled[i] = false;
      ++userCount;
      FCLOG(8, "[PCSS][Sound] RealChannel RegisterUser (" << i << ") owner=" << static_cast<const void*>(channel));
      ResumeTransfers();
      return i;
    }
  }
  ResumeTransfers();
  return -1;
}

// Only the channel stored in the slot can give it up, so a late call cannot remove a newer user.
// An empty slot counts as done and returns true.
bool CRealChannelHandler::UnregisterUser(int index, IVirtualVoiceChannel* channel)
{
  Quiesce();
  if (!ValidIndex(index)) {
    ResumeTransfers();
    return false;
  }
  if (users[index] == nullptr) {
    ResumeTransfers();
    return true;
  }
  FCLOG(8, "[PCSS][Sound] RealChannel UnregisterUser (" << index << ") owner=" << static_cast<const void*>(channel));
  if (users[index] != channel) {
    ResumeTransfers();
    return false;
  }
  if (master == index)
    SetMaster(index, false);
  // Emptied before NextRegistered searches below, so the leaving user cannot become master again.
  users[index] = nullptr;
  ready[index] = false;
  --userCount;
  // The last user out closes the device, and a later user needs CreateRealChannel again.
  if (userCount == 0) {
    threading = false;
    if (realChannel != nullptr) {
      realChannel->Close();
      realChannel.reset();
    }
  } else if (master == -1) {
    // The device is made ready for the new master because the old one may have switched it off.
    SetMaster(NextRegistered(-1), true);
    if (realChannel != nullptr)
      realChannel->SetReady(true);
  }
  ResumeTransfers();
  return true;
}

// The master is the user whose volume, ready, abort and buffer calls reach the device. Turning it
// on needs a registered user and replaces the former master; turning it off for another user
// changes nothing and still returns true.
bool CRealChannelHandler::SetMaster(int index, bool on)
{
  if (!ValidIndex(index))
    return false;
  FCLOG(8, "[PCSS][Sound] RealChannel SetMaster (" << index << ") value=" << on);
  if (on) {
    if (users[index] == nullptr)
      return false;
    ResetQueues();
    master = index;
  } else if (master == index) {
    master = -1;
  }
  return true;
}

bool CRealChannelHandler::SetMasterUser(int index, bool on)
{
  Quiesce();
  ResumeTransfers();
  return SetMaster(index, on);
}

int CRealChannelHandler::GetMaster()
{
  return master;
}

void CRealChannelHandler::ResetQueues()
{
  // One user gets two frames, 640 samples or 40 ms; more users get three, 960 samples or 60 ms.
  // Sound still queued is dropped.
  const int capacity = userCount < 2 ? 2 * FrameSamples : 3 * FrameSamples;
  for (int i = 0; i < MaxUsers; ++i)
    if (users[i] != nullptr) {
      queues[i]->SetCapacity(capacity);
      queues[i]->Clear();
    }
}

// Needs the mutex held and returns with it held, though it is released while waiting. Without the
// early return, each user transfer would clear the queues.
bool CRealChannelHandler::EnableThreading(bool on)
{
  if (threading == on)
    return true;
  running = false;
  while (busyMask != 0) {
    mutex.Signal();
    Sleep(5);
    mutex.Wait();
    running = false;
  }
  FCLOG(8,
        (on ? "[PCSS][Sound] CRealChannelHdl::Enable Threading" : "[PCSS][Sound] CRealChannelHdl::Disable Threading"));
  ResetQueues();
  threading = on;
  running = true;
  return true;
}

// Needs the mutex held. Length stays 0 unless the busy bit was set, so callers look at length to
// learn whether to move data.
bool CRealChannelHandler::BeginTransfer(int index, PINDEX& length, bool adjust)
{
  const PINDEX requested = length;
  length = 0;
  if (failed)
    return false;
  // The tests are repeated after each sleep, since the device or the users may have gone while the
  // mutex was free.
  for (;;) {
    if (realChannel == nullptr || userCount == 0 || requested <= 0)
      return true;
    if (running)
      break;
    mutex.Signal();
    Sleep(2);
    mutex.Wait();
  }
  // One user asking for 640 bytes turns threading off; one asking for 320, or two users, turn it
  // on. The handler thread passes false and leaves the mode alone.
  if (adjust)
    EnableThreading(userCount > 1 || (userCount == 1 && requested != FrameBytes));
  // Set after EnableThreading, which waits for an empty mask and would otherwise wait for this
  // very transfer.
  busyMask |= static_cast<uint16_t>(1u << index);
  length = requested;
  return true;
}

// Start with -1 and pass back the last result until -1 returns. With users in slots 0 and 2, -1
// gives 0, 0 gives 2 and 2 gives -1.
int CRealChannelHandler::NextRegistered(int index)
{
  for (int i = std::max(-1, index) + 1; i < MaxUsers; ++i)
    if (users[i] != nullptr)
      return i;
  return -1;
}

int CRealChannelHandler::NextReady(int index)
{
  for (int i = std::max(-1, index) + 1; i < MaxUsers; ++i)
    if (users[i] != nullptr && ready[i])
      return i;
  return -1;
}

bool CRealChannelHandler::HasRealChannel()
{
  PWaitAndSignal guard(mutex);
  return realChannel != nullptr;
}

// The handler keeps ownership: the pointer dies when the last user unregisters or
// CreateRealChannel replaces the device.
PPelmarinSoundChannel* CRealChannelHandler::GetRealChannel()
{
  PWaitAndSignal guard(mutex);
  return realChannel.get();
}

int CRealChannelHandler::GetUserCount()
{
  return userCount;
}

int CRealChannelHandler::GetQueueCapacity(int index)
{
  return ValidIndex(index) ? queues[index]->GetCapacity() : 0;
}

int CRealChannelHandler::GetQueuedSamples(int index)
{
  return ValidIndex(index) ? queues[index]->GetCount() : 0;
}

// Counts captured frames lost to a full queue or, for playback, passes in which the user was left
// out of the mix.
unsigned CRealChannelHandler::GetDroppedFrames(int index) const
{
  return ValidIndex(index) ? dropped[index].load() : 0u;
}

int CRealChannelHandler::ResetUser(int index)
{
  ready[index] = false;
  if (master == index)
    master = -1;
  return index;
}

// Keeps the present device if its name matches and it has not failed; otherwise closes it before
// opening another. After a failed open there is thus no device, and null is returned, as for a
// kind above 2.
PPelmarinSoundChannel* CRealChannelHandler::CreateRealChannel(int kind, const PString& device, const PString& partner)
{
  Quiesce();
  if (realChannel != nullptr && (realChannel->GetDeviceName() != device || failed)) {
    realChannel->Close();
    realChannel.reset();
  }
  if (realChannel != nullptr) {
    PPelmarinSoundChannel* existing = realChannel.get();
    ResumeTransfers();
    return existing;
  }
  FCLOG(8,
        (direction == PSoundChannel::Recorder ? "[PCSS][Sound] CRealInputChannelHdl::Create Real Channel"
                                              : "[PCSS][Sound] CRealOutputChannelHdl::Create Real Channel"));
  std::unique_ptr<PPelmarinSoundChannel> channel;
  if (kind <= 1)
    channel = std::make_unique<PPelmarinSoundChannel>(kind);
  else if (kind == 2)
    channel = std::make_unique<PPelmarinSoundChannelAecora>(partner, 2);
  // Mono, 16 bits at 16000 Hz: a 640-byte frame is 320 samples, or 20 ms.
  if (channel == nullptr || !channel->Open(device, direction, 1, 16000, 16)) {
    channel.reset();
    ResumeTransfers();
    return nullptr;
  }
  realChannel = std::move(channel);
  failed = false;
  PPelmarinSoundChannel* made = realChannel.get();
  ResumeTransfers();
  return made;
}

// The device is touched only for the master and only when count differs, because setting its
// buffers aborts it. The queues are emptied in either case.
bool CRealChannelHandler::SetUserBuffers(int index, PINDEX size, PINDEX count)
{
  (void)size;  // the device always moves 640-byte frames
  Quiesce();
  if (!ValidIndex(index)) {
    ResumeTransfers();
    return false;
  }
  if (master == index && realChannel != nullptr) {
    PINDEX realSize = 0, realCount = 0;
    realChannel->GetBuffers(realSize, realCount);
    if (realCount != count)
      realChannel->SetBuffers(FrameBytes, count);
  }
  ResetQueues();
  ResumeTransfers();
  return true;
}

// A user that is not master gets true but leaves the device alone, so it cannot silence the
// others.
bool CRealChannelHandler::SetReady(int index, bool value)
{
  if (!ValidIndex(index))
    return false;
  Quiesce();
  if (master == index) {
    FCLOG(8, "[PCSS][Sound] RealChannel SetReady (" << index << "): " << (value ? "TRUE " : "FALSE "));
    if (realChannel != nullptr)
      realChannel->SetReady(value);
  }
  ResumeTransfers();
  return true;
}

bool CRealChannelHandler::Abort(int index)
{
  if (!ValidIndex(index))
    return false;
  Quiesce();
  if (master == index) {
    FCLOG(8, "[PCSS][Sound] RealChannel Abort (" << index << ")");
    if (realChannel != nullptr)
      realChannel->Abort();
  }
  ResumeTransfers();
  return true;
}

// Takes the mutex without stopping transfers, so changing the volume does not interrupt the sound.
bool CRealChannelHandler::SetVolume(int index, unsigned volume)
{
  if (!ValidIndex(index))
    return false;
  PWaitAndSignal guard(mutex);
  return master == index && realChannel != nullptr && realChannel->SetVolume(volume);
}

bool CRealChannelHandler::GetVolume(unsigned& volume)
{
  PWaitAndSignal guard(mutex);
  return realChannel != nullptr && realChannel->GetVolume(volume);
}

bool CRealChannelHandler::GetVolumeStatistics(int& average, int& peak, int& minimum)
{
  PWaitAndSignal guard(mutex);
  if (realChannel == nullptr)
    return false;
  if (direction == PSoundChannel::Recorder)
    realChannel->GetInputVolumeStatistics(average, peak, minimum);
  else
    realChannel->GetOutputVolumeStatistics(average, peak, minimum);
  return true;
}

bool CRealChannelHandler::SetAudioDetection(bool on)
{
  PWaitAndSignal guard(mutex);
  return realChannel != nullptr && realChannel->SetAudioDetection(on);
}

bool CRealChannelHandler::DeviceStep()
{
  if (!threading) {
    Sleep(10);
    return true;
  }
  PINDEX length = FrameBytes;
  {
    PWaitAndSignal guard(mutex);
    // Bit 3 stands for the handler thread in the mask it shares with the user indexes, so Quiesce
    // waits for it as well.
    BeginTransfer(3, length, false);
  }
  bool result = false;
  // BeginTransfer may have released the mutex while waiting, so the mode can differ from the test
  // at the top.
  if (!threading)
    length = 0;
  else if (length > 0)
    result = TransferStep(length);
  Sleep(result && length != 0 ? 1 : 5);
  ClearBusy(3);
  return true;
}

// Refuses the direction a handler does not serve; the derived classes override one of the two.
bool CRealChannelHandler::ReadUser(int, void*, PINDEX& length, int&)
{
  length = 0;
  return false;
}

bool CRealChannelHandler::WriteUser(int, const void*, PINDEX& length, int&)
{
  length = 0;
  return false;
}

// ------------------------------------------------------------------ capture

CRealInputChannelHandler::CRealInputChannelHandler() : CRealChannelHandler("RealIn", PSoundChannel::Recorder, 100000) {}

// For one user capacity is 639: with a 320-sample frame waiting, 319 are free, so the reader is
// told to speed up; with an empty queue 639 are free and the status is normal.
int CRealInputChannelHandler::QueueStatus(int capacity, int count) const
{
  return capacity - count <= 400 ? StatusSpeedUp : StatusNormal;
}

bool CRealInputChannelHandler::TransferStep(PINDEX& length)
{
  PPelmarinSoundChannel* real = Real();
  BYTE* work = reinterpret_cast<BYTE*>(workBuffer.data());
  PINDEX got = 0;
  while (got < FrameBytes) {
    if (!real->Read(work + got, FrameBytes - got)) {
      failed = true;
      FCLOG(2, "[PCSS][Sound] RealInputChannel Read Channel Failed");
      length = 0;
      return false;
    }
    const PINDEX count = real->GetLastReadCount();
    // Nothing to read, or a stop is wanted. The part of the frame read so far is dropped, so the
    // queues receive whole frames only.
    if (count <= 0 || !running) {
      length = 0;
      return true;
    }
    got += count;
    if (got < FrameBytes)
      Sleep(2);
  }
  for (int i = NextReady(-1); i >= 0 && running; i = NextReady(i)) {
    if (queues[i]->Write(workBuffer.data(), FrameSamples, true)) {
      stalled[i] = false;
      continue;
    }
    // The user stopped reading: this frame is lost for it alone.
    ++dropped[i];
    // exchange returns the old value, so a stall is logged once, until a write succeeds again.
    if (!stalled[i].exchange(true))
      FCLOG(16, "[PCSS][Sound] RealInputChannel CAudioQueue Full Cannot Write (" << i << ")");
  }
  if (!running)
    length = 0;
  return true;
}

bool CRealInputChannelHandler::ReadUser(int index, void* buffer, PINDEX& length, int& status)
{
  // Reads FrameBytes whatever the length, because direct mode is chosen only for requests of that
  // size.
  auto fromDevice = [buffer](PPelmarinSoundChannel& real, PINDEX& moved) {
    if (!real.Read(buffer, FrameBytes)) {
      FCLOG(2, "[PCSS][Sound] RealInputChannel Read Channel Failed");
      return false;
    }
    moved = real.GetLastReadCount();
    return true;
  };
  auto fromQueue = [buffer](CAudioQueue& queue, int samples, PINDEX& moved) {
    if (!queue.Read(static_cast<int16_t*>(buffer), samples, true))
      return false;
    moved = 2 * queue.GetLastReadCount();
    return true;
  };
  return TransferUser(index, buffer, length, status, fromDevice, fromQueue);
}

// ------------------------------------------------------------------ playback

CRealOutputChannelHandler::CRealOutputChannelHandler()
    : CRealChannelHandler("RealOut", PSoundChannel::Player, 100000), mixBuffer(FrameSamples), userBuffer(FrameSamples)
{}

// With two users capacity is 959: an empty queue asks for speed, 320 queued samples leave 639 free
// and are normal, 640 leave 319 and ask to slow down.
int CRealOutputChannelHandler::QueueStatus(int capacity, int count) const
{
  return count < FrameSamples ? StatusSpeedUp : (capacity - count <= FrameSamples ? StatusSlowDown : StatusNormal);
}

bool CRealOutputChannelHandler::TransferStep(PINDEX& length)
{
  // Wait for a ready user with a whole frame.
  for (;;) {
    // Bit 3 is set during this wait, so it must end when running goes false or Quiesce would hang.
    if (!running) {
      Sleep(2);
      length = 0;
      return true;
    }
    bool frameThere = false;
    for (int i = NextReady(-1); i >= 0 && !frameThere; i = NextReady(i))
      frameThere = queues[i]->GetCount() >= FrameSamples;
    if (frameThere)
      break;
    Sleep(2);
  }

  int n = FrameSamples;
  bool any = false;
  for (int i = NextReady(-1); i >= 0; i = NextReady(i)) {
    CAudioQueue& queue = *queues[i];
    if (queue.GetCount() < n) {
      // Passes 1 to 3 set n to 0 and play nothing; on the fourth the user is skipped and the
      // others play without it.
      if (++shortPasses[i] > 3) {
        // Written nothing for more than three passes: left out until it writes again.
        ++dropped[i];
        if (!stalled[i].exchange(true))
          FCLOG(16, "[PCSS][Sound] RealOutputChannel user (" << i << ") writes nothing, left out of the mix");
        continue;
      }
      n = 0;  // one ready user is short: this pass plays nothing
      continue;
    }
    // The first user is read straight into the mix; later ones go through userBuffer and are
    // added.
    int16_t* target = any ? userBuffer.data() : mixBuffer.data();
    if (!queue.Read(target, n, false))
      continue;
    n = std::min(n, queue.GetLastReadCount());
    shortPasses[i] = 0;
    stalled[i] = false;
    // Sums are clamped so that they cannot wrap: 30000 + 10000 gives 32767.
    if (any)
      for (int s = 0; s < n; ++s)
        mixBuffer[s] = static_cast<int16_t>(std::clamp(int(mixBuffer[s]) + int(userBuffer[s]), -32768, 32767));
    any = true;
  }
  if (!any || n == 0) {
    Sleep(2);
    length = 0;
    return true;
  }

  PPelmarinSoundChannel* real = Real();
  const BYTE* out = reinterpret_cast<const BYTE*>(mixBuffer.data());
  PINDEX written = 0;
  // The device may take part of the frame: of 640 bytes, if 400 are taken, the next call offers
  // the other 240.
  while (written < 2 * n) {
    if (!real->Write(out + written, 2 * n - written)) {
      failed = true;
      length = 0;
      return false;
    }
    const PINDEX count = real->GetLastWriteCount();
    if (count <= 0 || !running) {
      length = 0;
      return true;
    }
    written += count;
  }
  return true;
}

bool CRealOutputChannelHandler::WriteUser(int index, const void* buffer, PINDEX& length, int& status)
{
  auto toDevice = [buffer](PPelmarinSoundChannel& real, PINDEX& moved) {
    if (!real.Write(buffer, FrameBytes))
      return false;
    moved = real.GetLastWriteCount();
    return true;
  };
  // The user's whole length counts as taken once the queue holds it.
  auto toQueue = [buffer](CAudioQueue& queue, int samples, PINDEX&) {
    return queue.Write(static_cast<const int16_t*>(buffer), samples, true);
  };
  return TransferUser(index, buffer, length, status, toDevice, toQueue);
}
