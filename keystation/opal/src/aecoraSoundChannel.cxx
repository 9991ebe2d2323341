/*
 * Runs capture and playback through one echo canceller that the whole process shares. The recorder
 * channel opens, starts, stops and closes the handler; the player channel feeds it with Write, and
 * the first written frame releases Read through syncCount. A thread of the handler's own keeps
 * pumping the recorder's monitor while the handler runs. Read, Write and that thread mark
 * themselves busy under the mutex before they use the library or the channel, and Stop waits for
 * these marks so that Close can then free the structures.
 */
#include <mediaengine/aecoraSoundChannel.h>

#include <basekit/fcLogger.h>
#include <keystation/config.h>

#include <vector>

namespace {

// Created at program load; guards the first-use creation of the driver.
PMutex g_aecoraMutex;

// Read's own code for giving up on the library's event; it takes the same failure branch as an
// error from the library.
constexpr int kReadErrorTimeout = 999;

void Sleep(int milliseconds)
{
  PThread::Sleep(PTimeInterval(milliseconds));
}

}  // namespace

// The first call creates the handler and so starts its thread; later calls return the same
// pointer, which callers must not delete.
CAecoraHandler* GetAecoraHandler()
{
  static CAecoraHandler* handler = nullptr;  // never destroyed
  PWaitAndSignal guard(g_aecoraMutex);
  if (handler == nullptr)
    handler = new CAecoraHandler;
  return handler;
}

CAecoraHandler::CAecoraHandler()
    : PThread(2000, NoAutoDeleteThread, LowPriority, "CAecoraHandler:%08x"), readFrame(961), writeFrame(961)
{
  // A PThread is created suspended, so Main starts here, after the members it reads have been
  // constructed.
  Resume();
}

// Builds a library instance from sampleRate, bitsPerSample and frameMs, which Open stores
// beforehand. Open also closes the previous instance first, so no live structures are overwritten
// here. On false nothing allocated is left behind and initialised is not set.
bool CAecoraHandler::Init(const PString& recorderDevice, const PString& playerDevice)
{
  PWaitAndSignal guard(mutex);
  FCLOG(8, "PCSS][Sound]AECORA_Handler: Init");
  if (!timer.IsStarted())
    timer.Start();
  if (Aecora_CreateStructures(&initRecord, &statusRecord) != AECORA_OK) {
    FCLOG(8, "PCSS][Sound]AECORA_Handler: Error Allocating Aecora Structures");
    initRecord = nullptr;
    statusRecord = nullptr;
    FCLOG(8, "PCSS][Sound]AECORA_Handler: Aecora Structures not allocated");
    return false;
  }
  // Bytes in one frame of one channel: 16 bits at 16000 Hz for 20 ms is 2 * 16 * 20 = 640. The
  // rate is cut to whole samples per millisecond, so 44100 Hz counts as 44 and gives 1760.
  frameBytes = bitsPerSample / 8 * (sampleRate / 1000) * frameMs;
  if (readFrame.size() < frameBytes / 2 + 1) {  // only grows: 20 ms at 48 kHz is set aside at construction
    readFrame.assign(frameBytes / 2 + 1, 0);
    writeFrame.assign(frameBytes / 2 + 1, 0);
  }
  PelmarinConfig& config = PelmarinConfig::Instance();
  // The init record holds raw pointers into these strings, so they are members and not locals.
  // Open also compares the two device names with the requested ones to decide whether a rebuild is
  // needed.
  captureName = std::string(recorderDevice);
  renderName = std::string(playerDevice);
  workingFolder = std::string(config.GetUserDataPath());
  initRecord->captureDevice = captureName.c_str();
  initRecord->renderDevice = renderName.c_str();
  initRecord->sampleRate = sampleRate;
  initRecord->frameMs = frameMs;
  initRecord->echoCancel = config.IsEchoCancelEnabled() ? 1 : 0;
  initRecord->mode = 3;
  initRecord->reserved1 = 0;
  initRecord->workingFolder = workingFolder.c_str();
  initRecord->reserved2 = 0;
  initRecord->echoTailMs = static_cast<uint32_t>(config.GetEchoTail());
  statusRecord->state = 0;
  statusRecord->warnings = 0;
  ++initCount;

  const int result = Aecora_InitAEC(&handle, &initRecord, &statusRecord);
  // Warnings still count as a working instance: they are displayed and the setup goes on.
  if (result == AECORA_WARNINGS)
    Aecora_DisplayWarnings(statusRecord);
  if (result != AECORA_OK && result != AECORA_WARNINGS) {
    Aecora_FreeStructures(&initRecord, &statusRecord);
    handle = nullptr;
    FCLOG(2, "PCSS][Sound]AECORA_Handler: Error Initializing Aecora AEC");
    // Turns the setting off, so the next Init passes echoCancel 0 unless it has been enabled again
    // by then.
    config.EnableEchoCancel(false);
    return false;
  }
  readEvent = nullptr;
  if (Aecora_GetReadEvent(handle, &readEvent) == AECORA_OK && readEvent != nullptr) {
    // Read delivers nothing until Write has counted this down to zero, so capture begins with the
    // first playback frame.
    syncCount = 1;
    initialised = true;
    failed = false;
    FCLOG(8, "PCSS][Sound]AECORA_Handler: Opened");
    if (channel != nullptr)
      channel->SetBaseChannelBuffer(640);
    running = true;
    return true;
  }
  // Not yet initialised, so Close would not free them.
  Aecora_FreeAEC(&handle);
  Aecora_FreeStructures(&initRecord, &statusRecord);
  readEvent = nullptr;
  // PMutex is recursive, so Close can lock it again under the guard held here. With initialised
  // unset it skips the library and just clears channel and syncCount.
  Close();
  FCLOG(2, "PCSS][Sound]AECORA_Handler: Error Creating Windows Event");
  return false;
}

// Rebuilds the instance only when there is none yet or a device name or format value differs;
// otherwise it just starts again. A repeated request for the same devices at 16000 Hz, 16 bits and
// 20 ms therefore costs no new setup.
bool CAecoraHandler::Open(const PString& recorderDevice, const PString& playerDevice, unsigned rate, unsigned bits,
                          unsigned ms, IPelmarinSoundChannelAecora* recorder)
{
  bool needed = false;
  {
    PWaitAndSignal guard(mutex);
    needed = !initialised || captureName != std::string(recorderDevice) || renderName != std::string(playerDevice) ||
        rate != sampleRate || ms != frameMs || bits != bitsPerSample;
  }
  if (needed) {
    FCLOG(8, "PCSS][Sound]AECORA_Handler: Open");
    {
      PWaitAndSignal guard(mutex);
      sampleRate = rate;
      bitsPerSample = bits;
      frameMs = ms;
    }
    // Called without the mutex, because Stop inside it waits for Read, Write and the monitor pump,
    // and these need the mutex to clear their marks.
    Close();
    {
      PWaitAndSignal guard(mutex);
      // Set between the two calls: Close resets channel to null, and Init uses it to size the base
      // channel's buffers.
      channel = recorder;
    }
    if (!Init(recorderDevice, playerDevice))
      return false;
  }
  return Start();
}

// Clears failed only when going from stopped to running, so after a read error Stop has to come
// before Start. Right after a successful Init running is already true and nothing is done.
bool CAecoraHandler::Start()
{
  if (!running) {
    FCLOG(8, "PCSS][Sound]AECORA_Handler: Start");
    PWaitAndSignal guard(mutex);
    running = true;
    failed = false;
  }
  return true;
}

// Waits until no Read, Write or monitor pump is in progress, for up to 201 passes of 10 ms, about
// two seconds. A timeout is only logged; the result is true either way.
bool CAecoraHandler::Stop()
{
  if (running)
    FCLOG(8, "PCSS][Sound]AECORA_Handler: Stop");
  for (int i = 0; i < 201; ++i) {
    {
      PWaitAndSignal guard(mutex);
      // Cleared in the same locked step that tests the marks. Read, Write and Main test running
      // under this mutex before marking themselves, so none can slip in after the test. Repeating
      // it on each pass also overrides a Start made meanwhile.
      running = false;
      if (!reading && writers == 0 && monitorPending == 0)
        return true;
    }
    Sleep(10);
  }
  FCLOG(4, "PCSS][Sound]AECORA_Handler: Stop (Timeout Waiting for channel processing)");
  return true;
}

// Stops first and frees afterwards, as a frame in progress still uses the handle. A second call
// finds initialised false and frees nothing twice.
bool CAecoraHandler::Close()
{
  Stop();
  PWaitAndSignal guard(mutex);
  if (initialised) {
    FCLOG(8, "PCSS][Sound]AECORA_Handler: Close");
    Aecora_FreeAEC(&handle);
    Aecora_FreeStructures(&initRecord, &statusRecord);
    readEvent = nullptr;
    initialised = false;
  }
  // From here Main no longer finds a recorder to pump, which matters when the channel is closing
  // from its destructor.
  channel = nullptr;
  syncCount = 0;
  return true;
}

// On entry length is the room in buffer, on return the bytes delivered. A stopped or not yet
// synchronised handler gives true with length 0, after a short sleep on most of these paths to
// keep a polling caller from spinning; false means a failure.
bool CAecoraHandler::Read(void* buffer, PINDEX& length)
{
  if (failed)
    return false;
  if (!running) {
    length = 0;
    Sleep(20);
    FCLOG(8, "[PCSS][Sound]AECORA_Handler:Read not Ready");
    return true;
  }
  const int64_t now = timer.GetMicroseconds();
  const int64_t last = lastReadTime;
  // 40000 microseconds is two frames of 20 ms; a gap of 55000 is logged as 55.
  if (last != 0 && now - last > 40000)
    FCLOG(16, "[PCSS][Sound]AECORA_Handler:Read Rate to Slow" << (now - last) / 1000);
  if (buffer == nullptr) {
    FCLOG(8, "[PCSS][Sound]AECORA_Handler:Read (Null Pointer)");
    Sleep(10);
    length = 0;
    lastReadTime = timer.GetMicroseconds();
    return true;
  }
  // There is one readFrame and one reading mark, so readers take turns. This lock is taken before
  // the mutex, and that order must be kept.
  TsaLockGuard oneReader(readerLock);
  AecoraHandle h = nullptr;
  AecoraReadEvent* event = nullptr;
  unsigned bytes = 0;
  {
    PWaitAndSignal guard(mutex);
    if (syncCount >= 1) {
      length = 0;
      lastReadTime = timer.GetMicroseconds();
      FCLOG(8, "[PCSS][Sound]AECORA_Handler:Read Sync Not Done");
    } else if (!running) {
      length = 0;
      FCLOG(8, "[PCSS][Sound]AECORA_Handler:Read not Ready");
      return true;
    } else {
      // Mark and copies are taken in one locked step: Stop waits for reading to clear before Close
      // frees the handle and the event.
      reading = true;
      h = handle;
      event = readEvent;
      bytes = frameBytes;
    }
  }
  if (h == nullptr) {
    Sleep(20);  // no playback frame yet
    return true;
  }
  // The frame the library hands out is frameBytes long: read into a buffer
  // of that size (set aside by Init; reading keeps Init out) and copy what
  // the caller has room for.
  std::vector<int16_t>& frame = readFrame;
  bool result = true;
  Sleep(15);
  int code = Aecora_GetAudioSamples(h, frame.data());
  for (int tries = 0; code == AECORA_NOT_READY;) {
    // Checked on every pass so that Stop is not held up by a library that has no data. The code
    // stays AECORA_NOT_READY, which ends as an empty but successful read.
    if (!running || !initialised) {
      length = 0;
      FCLOG(8, "[PCSS][Sound]AECORA_Handler:Read not Ready after getAudioSample");
      break;
    }
    ++tries;
    Sleep(10);
    // A timed-out wait just polls again until the tenth pass. Ten passes of 10 + 200 ms make about
    // 2.1 seconds before the read is given up. A signalled event leads to another poll, however
    // many tries there were.
    if (!event->Wait(200) && tries >= 10) {
      FCLOG(8, "[PCSS][Sound]AECORA_Handler:Read Wait Timeout");
      length = 0;
      code = kReadErrorTimeout;
      break;
    }
    code = Aecora_GetAudioSamples(h, frame.data());
  }
  if (code == AECORA_OK) {
    // A caller with room for 320 bytes gets the first half of a 640-byte frame, and the rest is
    // dropped, not kept for the next read.
    length = std::min<PINDEX>(length, static_cast<PINDEX>(bytes));
    std::memcpy(buffer, frame.data(), static_cast<size_t>(length));
  } else if (code != AECORA_NOT_READY) {
    FCLOG(8, "[PCSS][Sound]AECORA_Handler:Read Aecora_GetAudioSamples Failed (" << code << ")");
    // Later calls of Read and Write return false at once until Init, or a Stop followed by Start,
    // clears this.
    failed = true;
    length = 0;
    result = false;
  }
  {
    // Cleared after the last use of the handle and readFrame, since Stop may return as soon as it
    // sees the change.
    PWaitAndSignal guard(mutex);
    reading = false;
  }
  lastReadTime = timer.GetMicroseconds();
  return result;
}

// Hands one playback frame to the library and sets the pace of playback. On success length stays
// as the caller gave it; when the frame is not taken it becomes 0. Unlike in Read, an error from
// the library does not set failed, so the next call tries again.
bool CAecoraHandler::Write(int index, const void* buffer, PINDEX& length)
{
  if (failed)
    return false;
  if (!running) {
    length = 0;
    Sleep(20);
    return true;
  }
  const int64_t now = timer.GetMicroseconds();
  const int64_t last = lastWriteTime;
  if (last != 0 && now - last > 40000)
    FCLOG(16, "[PCSS][Sound]AECORA_Handler:Write Rate to Slow" << (now - last) / 1000);
  if (buffer == nullptr) {
    FCLOG(8, "[PCSS][Sound]AECORA_Handler:Write (Null Pointer)");
    length = 0;
    Sleep(10);
    lastWriteTime = timer.GetMicroseconds();
    return true;
  }
  // One bit for each of sixteen writers; index 17 wraps to 1 and gives the value 2. Stop waits
  // until no bit is set.
  const unsigned bit = 1u << (index & 15);
  AecoraHandle h = nullptr;
  bool paced = true;
  unsigned bytes = 0;
  {
    PWaitAndSignal guard(mutex);
    if (!running) {
      length = 0;
      return true;
    }
    writers |= bit;
    h = handle;
    bytes = frameBytes;
    if (syncCount > 0) {
      // With the count starting at 1, the first frame brings it to zero, sets the sleep time (20
      // ms is 20000000 ns) and opens the way for Read. With a higher start the frames before the
      // last would go out without pacing.
      if (--syncCount == 0)
        sleeper.SetSleepTime(int64_t(frameMs) * 1000000);
      else
        paced = false;
    }
  }
  // Sleeps outside the mutex, so that Read and Stop can go on meanwhile.
  if (paced)
    sleeper.Sleep();
  // A frame shorter than the library's is filled up with silence (the buffer
  // is set aside by Init; this writer's bit keeps Init out).
  std::vector<int16_t>& frame = writeFrame;
  std::fill(frame.begin(), frame.end(), int16_t(0));
  // Copies between 0 and frameBytes bytes: 320 bytes into a 640-byte frame leave the second half
  // silent, and a negative length gives a frame of pure silence.
  std::memcpy(frame.data(), buffer, static_cast<size_t>(std::min<PINDEX>(std::max<PINDEX>(length, 0), bytes)));
  const int code = h != nullptr ? Aecora_PutAudioSamples(h, 0, frame.data()) : AECORA_ERR_FAILED;
  bool result = true;
  if (code == AECORA_OK) {
    const unsigned put = ++putCount;
    // True for puts 1, 51, 101 and so on, about once a second with 20 ms frames.
    if (put % 50 == 1) {
      AecoraStatusRecord status{};
      Aecora_GetStatus(h, &status);
    }
  } else if (code == AECORA_NOT_READY) {
    length = 0;
  } else {
    FCLOG(8, "[PCSS][Sound]AECORA_Handler:Write Aecora_PutAudioSamples Failed (" << code << ")");
    length = 0;
    result = false;
  }
  {
    PWaitAndSignal guard(mutex);
    // Clears this writer's bit alone, so another index still writing keeps Stop waiting.
    writers &= ~bit;
  }
  lastWriteTime = timer.GetMicroseconds();
  return result;
}

// Thread body: pumps the recorder's monitor while the handler runs with a channel set, and
// otherwise sleeps for one frame and looks again.
void CAecoraHandler::Main()
{
  std::vector<BYTE> buffer;
  while (!stopRequested) {
    IPelmarinSoundChannelAecora* recorder = nullptr;
    unsigned bytes = 0, ms = 20;
    {
      PWaitAndSignal guard(mutex);
      if (running && channel != nullptr) {
        // Set in the same locked step that picks up the pointer. Stop waits for it, so the
        // recorder is not dropped by Close during PumpMonitor.
        monitorPending = 1;
        recorder = channel;
      }
      bytes = frameBytes;
      ms = frameMs;
    }
    if (recorder != nullptr) {
      // Sized on each pass, because the format may have changed since the last one.
      buffer.resize(bytes);
      recorder->PumpMonitor(buffer.data(), static_cast<PINDEX>(bytes));
      PWaitAndSignal guard(mutex);
      monitorPending = 0;
    } else {
      Sleep(static_cast<int>(ms));
    }
  }
  ended = true;
}

// ------------------------------------------------------------------ the channel

PPelmarinSoundChannelAecora::PPelmarinSoundChannelAecora(const PString& partnerDevice, int kind)
    : IPelmarinSoundChannelAecora(kind), partnerDevice(partnerDevice)
{
  FCLOG(8, "[PCSS][Sound]SoundChannelAECORA");
}

// Closing here makes the handler let go of its pointer to an open recorder before the object is
// gone.
PPelmarinSoundChannelAecora::~PPelmarinSoundChannelAecora()
{
  Close();
}

const char* PPelmarinSoundChannelAecora::Dir() const
{
  return isRecorder ? "(Recorder)" : "(Player)";
}

// Takes one device and pairs it with partnerDevice, so the handler gets both names. A recorder
// also opens the shared handler; a player only opens its own channel and relies on the handler
// being run by the recorder.
bool PPelmarinSoundChannelAecora::Open(const PString& device, Directions dir, unsigned numChannels, unsigned rate,
                                       unsigned bits)
{
  openDevice = device;
  activeDirection = dir;
  isRecorder = dir == Recorder;
  recorderDevice = isRecorder ? device : partnerDevice;
  playerDevice = isRecorder ? partnerDevice : device;
  FCLOG(4, "[PCSS][Sound]SoundChannelAECORA::Open " << Dir());
  Close();
  frameMs = 20;
  if (!PPelmarinSoundChannel::Open(device, dir, numChannels, rate, bits)) {
    FCLOG(4, "[PCSS][Sound] Sound]SoundChannelAECORA::Open Cannot open utilityChannel! ");
    return false;
  }
  // Opens with 20 ms first; SetFormat below asks again with the length derived from bufferSize. If
  // that is 20 ms too, the handler is restarted without a rebuild.
  if (isRecorder && !GetAecoraHandler()->Open(recorderDevice, playerDevice, rate, bits, 20, this)) {
    PSoundChannel::Close();
    opened = false;
    return false;
  }
  if (!SetFormat(numChannels, rate, bits)) {
    PSoundChannel::Close();
    opened = false;
    return false;
  }
  opened = true;
  return true;
}

// Derives the frame length from a buffer size: 640 bytes of 16 bits at 16000 Hz are 320 samples,
// and 320 / 16 = 20 ms. Fractions are cut off. A size under 1 ms, such as 30 bytes in that format,
// is refused and frameMs keeps its value.
bool PPelmarinSoundChannelAecora::ApplyFrame(PINDEX size)
{
  const unsigned bytesPerSample = bitsPerSample / 8;
  const unsigned perMs = sampleRate / 1000;
  if (bytesPerSample == 0 || perMs == 0 || size <= 0)
    return false;
  const unsigned ms = static_cast<unsigned>(size) / bytesPerSample / perMs;
  if (ms == 0)
    return false;
  frameMs = ms;
  return true;
}

bool PPelmarinSoundChannelAecora::SetFormat(unsigned numChannels, unsigned rate, unsigned bits)
{
  FCLOG(
      8,
      "[PCSS][Sound]SoundChannelAECORA::SetFormat (num:" << numChannels << " rate:" << rate << " bits:" << bits << ")");
  // For a recorder this stops the handler, so no frame is in progress while the format changes. If
  // a later step fails, the channel stays not ready.
  SetReady(false);
  channels = numChannels;
  sampleRate = rate;
  bitsPerSample = bits;
  if (!ApplyFrame(bufferSize))
    return false;
  if (isRecorder && !GetAecoraHandler()->Open(recorderDevice, playerDevice, rate, bits, frameMs, this)) {
    opened = false;
    return false;
  }
  SetReady(true);
  return true;
}

bool PPelmarinSoundChannelAecora::SetBuffers(PINDEX size, PINDEX count)
{
  FCLOG(8, "[PCSS][Sound]SoundChannelAECORA::SetBuffer size(" << size << ") count(" << count << ")");
  SetReady(false);
  if (!ApplyFrame(size))
    return false;
  // Stored only after ApplyFrame has accepted the size. On a player this does not alter the
  // handler's frame; Write there pads or cuts to the handler's own length.
  bufferSize = size;
  bufferCount = count;
  if (isRecorder && !GetAecoraHandler()->Open(recorderDevice, playerDevice, sampleRate, bitsPerSample, frameMs, this)) {
    opened = false;
    return false;
  }
  SetReady(true);
  return true;
}

bool PPelmarinSoundChannelAecora::GetBuffers(PINDEX& size, PINDEX& count)
{
  size = bufferSize;
  count = bufferCount;
  return true;
}

unsigned PPelmarinSoundChannelAecora::GetChannels() const
{
  return channels;
}

unsigned PPelmarinSoundChannelAecora::GetSampleRate() const
{
  return sampleRate;
}

unsigned PPelmarinSoundChannelAecora::GetSampleSize() const
{
  return bitsPerSample;
}

// Acts only on a change and returns the value asked for, not a success flag. A recorder takes the
// shared handler along, whereas a player changes just its own flag. Switching off waits another 40
// ms in both directions.
bool PPelmarinSoundChannelAecora::SetReady(bool value)
{
  if (ready == value)
    return value;
  ready = value;
  FCLOG(8, "[PCSS][Sound]SoundChannelAECORA::SetReady=" << (value ? "TRUE " : "FALSE ") << Dir());
  if (!value) {
    if (isRecorder)
      GetAecoraHandler()->Stop();
    Sleep(40);
  } else if (isRecorder) {
    GetAecoraHandler()->Start();
  }
  return value;
}

bool PPelmarinSoundChannelAecora::Abort()
{
  if (ready) {
    FCLOG(8, "[PCSS][Sound]SoundChannelAECORA::Abort" << Dir());
    SetReady(false);
    if (isRecorder)
      ResetAudio();
  }
  return true;
}

// Closing the recorder shuts the shared handler down, after which the player's writes report 0
// bytes. A player only aborts itself.
bool PPelmarinSoundChannelAecora::Close()
{
  if (opened) {
    FCLOG(8, "[PCSS][Sound]SoundChannelAECORA::Close" << Dir());
    if (isRecorder)
      GetAecoraHandler()->Close();
    else
      Abort();
  }
  opened = false;
  // Set directly and not through SetReady, since the handler has already been stopped or the
  // channel aborted by now.
  ready = false;
  return PSoundChannel::Close();
}

// While not ready it reports success with a count of 0, so callers must look at GetLastReadCount.
bool PPelmarinSoundChannelAecora::Read(void* buffer, PINDEX length)
{
  if (!ready) {
    Sleep(20);
    lastReadCount = 0;
    return true;
  }
  inRead = true;
  PINDEX got = length;
  const bool result = GetAecoraHandler()->Read(buffer, got);
  lastReadCount = got;
  inRead = false;
  return result;
}

bool PPelmarinSoundChannelAecora::Write(const void* buffer, PINDEX length)
{
  if (!ready) {
    Sleep(20);
    lastWriteCount = 0;
  }
  inWrite = true;
  PINDEX written = length;
  const bool result = GetAecoraHandler()->Write(0, buffer, written);
  // Passes on the count the handler reported, which is 0 when it did not take the frame.
  WriteMonitor(buffer, written);
  lastWriteCount = written;
  inWrite = false;
  return result;
}

PINDEX PPelmarinSoundChannelAecora::GetLastReadCount() const
{
  return lastReadCount;
}

PINDEX PPelmarinSoundChannelAecora::GetLastWriteCount() const
{
  return lastWriteCount;
}

bool PPelmarinSoundChannelAecora::GetVolume(unsigned& volume)
{
  volume = 0;
  return PSoundChannel::GetVolume(volume);
}

// Called in a loop by the handler's thread, which ignores the result.
bool PPelmarinSoundChannelAecora::PumpMonitor(void* buffer, PINDEX length)
{
  if (!ready) {
    Sleep(20);
    return true;
  }
  int64_t duration = 0;
  const bool result = ReadThrough(buffer, length, duration);
  // Keeps that loop from spinning when ReadThrough comes back quickly.
  if (duration < 5000)
    Sleep(10);
  return result;
}

bool PPelmarinSoundChannelAecora::SetBaseChannelBuffer(PINDEX size)
{
  FCLOG(8, "[PCSS][Sound]SoundChannelAECORA::SetBaseChannelBuffer for Monitoring");
  return GetBaseChannel() != nullptr && PSoundChannel::SetBuffers(size, 3);
}

// This check and the three after it answer true at once; the waiting for a captured frame takes
// place in Read.
bool PPelmarinSoundChannelAecora::IsRecordBufferFull()
{
  FCLOG(8, "[PCSS][Sound]SoundChannelAECORA::IsRecordBufferFull");
  return true;
}

bool PPelmarinSoundChannelAecora::AreAllRecordBuffersFull()
{
  FCLOG(8, "[PCSS][Sound]SoundChannelAECORA::AreAllRecordBuffersFull");
  return true;
}

bool PPelmarinSoundChannelAecora::WaitForRecordBufferFull()
{
  FCLOG(8, "[PCSS][Sound]SoundChannelAECORA::WaitForRecordBufferFull");
  return true;
}

bool PPelmarinSoundChannelAecora::WaitForAllRecordBuffersFull()
{
  FCLOG(8, "[PCSS][Sound]SoundChannelAECORA::WaitForAllRecordBuffersFull");
  return true;
}
