/*
 * Plays the part of a sound device with plain files: each capture port is fed from an input file
 * that repeats, and each playback port is recorded to an output file. Opening a stream fills the
 * configuration of its direction and starts one I/O thread on it, which takes over route changes,
 * moves one block per routed channel and sleeps, cycle after cycle. A slot per channel keeps the
 * open file, a partly filled frame and the logging state between cycles. Slots have no lock, so
 * they are reset only before the thread starts or after it was waited for.
 */
#include <trunkhost/portaudio/fileAudioManager.h>

#include <trunkhost/ivpFrame.h>
#include <trunkhost/trunkhostConfig.h>

#include <trunkhost/ivpmedia/ivpMediaDirectAp.h>

#include <basekit/fcLogText.h>
#include <basekit/fcLogger.h>

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace {

// Frame-pool location codes of the file threads.
enum : int {
  kAllocCapture = 140,
  kAllocPlayback = 141,
  kReleaseCaptureIdle = 640,
  kReleaseCaptureEnd = 641,
  kReleasePlayback = 642,
  // Used when a configuration is reset or destroyed, outside the thread's loop.
  kReleaseReset = 643,
};

// Blocks still to be treated as failed writes, counted down by PlaybackChannel over all its
// channels together.
std::atomic<int> g_failWrites{0};

// A settings value usable as a file name: no folder part and no parent step,
// so the files stay in the current folder.
bool PlainName(std::string_view name)
{
  // Two dots in a row are refused anywhere, so "a..b" does not pass either.
  return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
      name.find("..") == std::string_view::npos;
}

}  // namespace

// Leaves the pending frame and the "created" and "failureLogged" marks alone: playback needs
// "created" after a failed write to know that it must append. Clearing both handles makes a second
// call harmless.
void AudioFileSlot::Close()
{
  if (file != nullptr)
    std::fclose(file);
  if (sound != nullptr)
    sf_close(sound);
  file = nullptr;
  sound = nullptr;
}

// ---- AudioStreamFileConfig ------------------------------------------------------

AudioStreamFileConfig::~AudioStreamFileConfig()
{
  for (AudioFileSlot& slot : slots) {
    slot.Close();
    if (slot.pending != nullptr)
      destroy_ivp_frame(slot.pending, kReleaseReset);
  }
}

// Must not run while the I/O thread is in its loop, which uses the slots without a lock.
void AudioStreamFileConfig::ResetStreamConfig()
{
  AudioStreamConfig::ResetStreamConfig();
  for (AudioFileSlot& slot : slots) {
    slot.Close();
    if (slot.pending != nullptr)
      destroy_ivp_frame(slot.pending, kReleaseReset);
    // The pending frame has to be released before this, as the assignment drops the pointer. It
    // also clears "created", so the next stream starts its recordings anew instead of appending.
    slot = AudioFileSlot();
  }
}

// ---- FileAudioManager ----------------------------------------------------------

FileAudioManager::FileAudioManager()
    : TrunkhostAudioManager(new AudioStreamFileConfig(this), new AudioStreamFileConfig(this),
                            new AudioStreamFileConfig(this))
{}

// The streams are shut down here and not in the base destructor, because virtual calls such as
// CloseStream reach this class only while its own destructor runs.
FileAudioManager::~FileAudioManager()
{
  FCLOG(16, "PortAudioManager::DTOR()");
  ShutDownStreams();
  m_captureThread.Wait();
  m_playbackThread.Wait();
}

// The route tables have kAudioMaxPorts entries, so the setting is limited to that: 100 gives 64,
// and -1 gives 0, which leaves no port to route.
int32_t FileAudioManager::InputChannels()
{
  return std::clamp(TrunkhostConfig::Instance().GetNbrInputFileChannels(), 0, kAudioMaxPorts);
}

int32_t FileAudioManager::OutputChannels()
{
  return std::clamp(TrunkhostConfig::Instance().GetNbrOutputFileChannels(), 0, kAudioMaxPorts);
}

// A count of 2 makes the next two playback blocks count as failed, whichever channels they belong
// to; their data is still passed to the file.
void FileAudioManager::FailNextWrites(int count)
{
  g_failWrites.store(count);
}

// Gives log lines the full path. The error_code form does not throw when the current folder cannot
// be read; the bare name is returned then.
std::string FileAudioManager::InCurrentFolder(const std::string& name)
{
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::current_path(error);
  return error ? name : (folder / name).string();
}

// Channels count from 0 but file names from 1. The setting "rec.wav" gives "rec1.wav" for channel
// 0, "rec" gives "rec1.pcm", and an empty setting gives "in1.pcm" or "out1.pcm".
std::string FileAudioManager::FileName(bool playback, int32_t channel)
{
  std::string base = playback ? "out" : "in";
  std::string extension = "pcm";
  const TrunkhostConfig& config = TrunkhostConfig::Instance();
  const std::string setting = (playback ? config.GetOutputFile() : config.GetInputFile()).c_str();
  if (!setting.empty() && !PlainName(setting)) {
    FCLOG(4,
          "FileName() -FILE_IO- " << (playback ? "outputFile" : "inputFile") << " \"" << FCEscapeControls(setting)
                                  << "\" is not a plain file name, using the default");
  } else if (!setting.empty()) {
    const size_t dot = setting.find('.');
    if (dot == std::string::npos) {
      base = setting;
    } else {
      base = setting.substr(0, dot);
      // The extension ends at a second dot and the rest is dropped: "a.b.c" has its dots at 1 and
      // 3, so channel 1 gets "a2.b".
      const size_t next = setting.find('.', dot + 1);
      extension = setting.substr(dot + 1, next == std::string::npos ? std::string::npos : next - dot - 1);
    }
  }
  return base + std::to_string(channel + 1) + "." + extension;
}

bool FileAudioManager::SetConnectionAudioRoute(uint64_t callToken, uint32_t reserved, int32_t transactionNumber,
                                               int32_t deviceNumber, int32_t port, bool playback, int32_t level)
{
  IVPConnectionEntry* entry = RouteEntry(callToken, deviceNumber, port, playback);
  if (entry == nullptr)
    return false;
  // Held until the return, since SetConnectionAudioRouteCommon expects its caller to hold the
  // route lock.
  FCMutexLock route(m_routeLock);
  const int32_t inputs = InputChannels();
  const int32_t outputs = OutputChannels();
  // The port later indexes the route tables, so it is checked first, for removals as well. With
  // two outputs, ports 0 and 1 pass.
  if (port < 0 || port >= (playback ? outputs : inputs)) {
    ReportError(kOpSetRoute, 24, playback ? 1 : 2);
    FCLOG(4,
          "SetConnectionAudioRoute() -FILE_IO- portIndex (" << (playback ? "output" : "input")
                                                            << ") not available on specified device");
    return false;
  }
  // The last argument rules out a duplex stream: files run as separate capture and playback
  // streams, and OpenStream accepts no other direction.
  return SetConnectionAudioRouteCommon(callToken, reserved, transactionNumber, deviceNumber, port, playback, level,
                                       entry, inputs, outputs, false);
}

bool FileAudioManager::OpenStream(int32_t, int32_t direction, int32_t deviceNumber, double samplingRate,
                                  int32_t framesPerBuffer)
{
  // The running marks stay set until CloseStream, even if the thread has already returned by
  // itself, so a thread is always joined before its successor starts.
  if ((direction == StreamDirection_Capture && m_captureRunning.load()) ||
      (direction == StreamDirection_Playback && m_playbackRunning.load())) {
    FCLOG(4, "OpenStream() Error: -FILE_IO- File IO thread already started !!");
    return false;
  }
  FCLOG(8,
        "OpenStream() -FILE_IO- dir=" << direction << ", devId=" << deviceNumber << ", sampRate=" << samplingRate
                                      << ", nFrames=" << framesPerBuffer);
  const int32_t inputs = InputChannels();
  const int32_t outputs = OutputChannels();
  if (direction == StreamDirection_Capture) {
    // With no input channels configured, even device 0 is refused.
    if (deviceNumber >= inputs)
      return false;
    FCLOG(16, "OpenStream() -FILE_IO- open CAPTURE stream");
  } else if (direction == StreamDirection_Playback) {
    if (deviceNumber >= outputs)
      return false;
    FCLOG(16, "OpenStream() -FILE_IO- open PLAYBACK stream");
  } else {
    ReportError(kOpOpenStream, 28, 0);
    FCLOG(4, "OpenStream() -FILE_IO- ERROR: stream direction unspecified !!");
    return false;
  }
  const bool playback = direction == StreamDirection_Playback;
  auto& config = static_cast<AudioStreamFileConfig&>(Config(direction));
  if (config.state.load() != StreamStatus_Stopped) {
    ReportError(kOpOpenStream, 64, 0);
    FCLOG(8, "OpenStream() -FILE_IO- FAILURE: not in StreamStatus_Stopped");
    return false;
  }
  if (!IsUsableFramesPerBuffer(framesPerBuffer)) {
    // A block must fit a frame behind its header: larger buffers are refused.
    ReportError(kOpOpenStream, 46, 0);
    FCLOG(4,
          "OpenStream() -FILE_IO- FAILURE: " << framesPerBuffer << " frames per buffer, at most "
                                             << kAudioMaxFramesPerBuffer);
    return false;
  }
  // Comes before the fields are filled, as it would wipe them. It also empties the route tables,
  // so a route for this stream has to be entered after the open.
  config.ResetStreamConfig();
  config.direction = direction;
  config.inputChannels = playback ? 0 : inputs;
  config.outputChannels = playback ? outputs : 0;
  config.samplingRate = samplingRate;
  config.framesPerBuffer = framesPerBuffer;
  config.deviceNumber = deviceNumber;
  config.nonInterleaved = false;
  FCLOG(4,
        "OpenStream() -FILE_IO- Create ConfigStream : " << deviceNumber << ";" << direction << ";" << framesPerBuffer
                                                        << ";" << samplingRate << ";" << inputs << ";" << outputs);
  // The cast comes before the multiplication, which is therefore done in 64 bits; a duration of
  // 3000 would already overflow 32 bits.
  config.sleeper.SetSleepTime(int64_t(TrunkhostConfig::Instance().GetCodecFrameDuration()) * 1000000);
  std::atomic<bool>& running = playback ? m_playbackRunning : m_captureRunning;
  FCThread& thread = playback ? m_playbackThread : m_captureThread;
  // Both are stored before the thread exists. Seeing "Starting", the new thread waits; with
  // "Stopped" it would enter its loop at once.
  running.store(true);
  config.state.store(StreamStatus_Starting);
  if (thread.New(&FileAudioManager::FileIoThread, &config) == 0) {
    ReportError(kOpOpenStream, 46, 0);
    FCLOG(4,
          (playback ? "OpenStream() -FILE_IO- FAILED to spawn Playback File IO thread!"
                    : "OpenStream() -FILE_IO- FAILED to spawn Capture File IO thread!"));
    running.store(false);
    // Back to "Stopped", without which the next open would be refused.
    config.ResetStreamConfig();
    return false;
  }
  // Releases the thread from its wait at the start of RunIo.
  config.state.store(StreamStatus_Running);
  FCLOG(8, "OpenStream() -FILE_IO- open stream successfull");
  return true;
}

// Asks the thread to end, joins it and only then resets the configuration. The wait can last about
// one sleep period plus a cycle, because the thread looks at the state once per cycle.
bool FileAudioManager::CloseStream(int32_t direction)
{
  FCLOG(4, "CloseStream() -FILE_IO- dir=" << direction);
  if (direction != StreamDirection_Capture && direction != StreamDirection_Playback) {
    ReportError(kOpCloseStream, 28, 0);
    FCLOG(2, "CloseStream() ERROR: stream direction unspecified !!");
    return false;
  }
  const bool playback = direction == StreamDirection_Playback;
  FCLOG(8, (playback ? "CloseStream() close PLAYBACK stream" : "CloseStream() close CAPTURE stream"));
  auto& config = static_cast<AudioStreamFileConfig&>(Config(direction));
  std::atomic<bool>& running = playback ? m_playbackRunning : m_captureRunning;
  FCThread& thread = playback ? m_playbackThread : m_captureThread;
  // Has to precede the join: this state is the only thing that ends the thread's loop.
  config.state.store(StreamStatus_Closing);
  // Closing a stream that is not open is reported but still succeeds; the reset takes the state
  // from "Closing" back to "Stopped".
  if (!running.load()) {
    config.ResetStreamConfig();
    ReportError(kOpCloseStream, 37, 0);
    FCLOG(8, "CloseStream() -FILE_IO- thread NOT running - already closed or never been open!!");
    return true;
  }
  FCLOG(8,
        (playback ? "CloseStream() Joining PlayBack Thread " : "CloseStream() Joining Capture Thread ")
            << static_cast<const void*>(&thread));
  if (thread.Wait() == 0)
    FCLOG(4,
          (playback ? "CloseStream() -FILE_IO- FAILED to join File Playback thread !!"
                    : "CloseStream() -FILE_IO- FAILED to join File Capture thread !!"));
  else
    FCLOG(8, (playback ? "CloseStream() PlayBack Thread Joined" : "CloseStream() Capture Thread Joined"));
  // Follows the join because it closes files and releases frames that the thread works with.
  config.ResetStreamConfig();
  running.store(false);
  FCLOG(16, "CloseStream() Pa_CloseStream successful");
  return true;
}

void* FileAudioManager::FileIoThread(void* argument)
{
  auto* config = static_cast<AudioStreamFileConfig*>(argument);
  // The downcast holds because the constructor hands each file configuration its own manager as
  // owner.
  static_cast<FileAudioManager*>(config->owner)->RunIo(*config);
  return nullptr;
}

void FileAudioManager::RunIo(AudioStreamFileConfig& config)
{
  // An audio thread: its lines go to the logger's drain thread, it never waits.
  FCLogger::SetThreadNonBlocking(true);
  const bool capture = config.direction == StreamDirection_Capture;
  const char* name = capture ? "FileCapture" : "FilePlayback";
  // Blocks are 16-bit mono, two bytes per frame: 160 frames make 320 bytes.
  const int32_t blockBytes = config.framesPerBuffer * 2;
  FCLOG(16,
        name << "Thread() Starting !! dir=" << config.direction << " nInChannels=" << config.inputChannels
             << " nOutChannels=" << config.outputChannels << " nBytesToCopy=" << blockBytes);
  // Each block is placed behind the header in a pool frame and must fit there. Returning leaves
  // the running mark set, so CloseStream still joins this thread.
  if (blockBytes <= 0 || blockBytes > IVP_FRAME_CAPACITY - IVP_MINI_HEADER_SIZE ||
      (capture && config.inputChannels <= 0) || (!capture && config.outputChannels <= 0)) {
    FCLOG(4,
          name << "Thread() illegal stream info !! dir=" << config.direction << " nInChannels=" << config.inputChannels
               << " nOutChannels=" << config.outputChannels << " nBytesToCopy=" << blockBytes);
    return;
  }
  while (config.state.load() == StreamStatus_Starting)
    config.sleeper.Sleep();
  if (config.state.load() == StreamStatus_Closing) {
    FCLOG(8, name << "Thread() finishes");
    return;
  }
  // Does nothing for playback, whose input channel count is 0.
  for (int32_t c = 0; c < config.inputChannels; ++c) {
    config.slots[c].bytesRead = 0;
    if (config.slots[c].pending != nullptr)
      destroy_ivp_frame(config.slots[c].pending, kReleaseCaptureIdle);
    config.slots[c].pending = nullptr;
  }
  FCLOG(16, name << "Thread(" << config.direction << ") Entering Loop");
  for (uint64_t cycle = 0;; ++cycle) {
    if (config.signalWanted.load())
      FCLOG(16, name << "Thread() Needed Signal From Callback");
    if (config.routesChanged.load())
      FCLOG(16, name << "Thread() Route Changed ");
    // The active tables change only here, so a channel's entry stays the same for the whole cycle.
    // A waiter signalled here knows that the previous cycle has finished with its entries.
    config.TakeRouteChangesOver();
    int routedIn = 0;
    int routedOut = 0;
    if (capture) {
      for (int32_t c = 0; c < config.inputChannels; ++c) {
        routedIn += config.activeInput[c] != nullptr ? 1 : 0;
        CaptureChannel(config, c, blockBytes, name);
      }
    } else {
      for (int32_t c = 0; c < config.outputChannels; ++c) {
        routedOut += config.activeOutput[c] != nullptr ? 1 : 0;
        PlaybackChannel(config, c, blockBytes, name);
      }
    }
    // Tested after the channels, so a cycle under way still moves its blocks before the thread
    // ends.
    if (config.state.load() == StreamStatus_Closing) {
      FCLOG(16, name << "Thread() finishes");
      // Only the frames are given back here; the files stay open until CloseStream resets the
      // slots.
      for (int32_t c = 0; c < config.inputChannels; ++c) {
        if (config.slots[c].pending != nullptr)
          destroy_ivp_frame(config.slots[c].pending, kReleaseCaptureEnd);
        config.slots[c].pending = nullptr;
        config.slots[c].bytesRead = 0;
      }
      return;
    }
    config.sleeper.Sleep();
    // Logs the first cycle and then every 250th, which is about every 5 seconds with a 20 ms
    // sleep.
    if (cycle % 250 == 0)
      FCLOG(16, name << "Thread() Looping in:" << routedIn << " out:" << routedOut << " st:" << config.state.load());
  }
}

// Sends one full block per cycle or nothing. Failures to open are tried again in the next cycle,
// while "failureLogged" keeps them from being logged each time.
void FileAudioManager::CaptureChannel(AudioStreamFileConfig& config, int32_t c, int32_t blockBytes, const char* name)
{
  AudioFileSlot& slot = config.slots[c];
  const IVPConnectionEntry* entry = config.activeInput[c];
  // The file stays open at its position, so a later route on this port continues from there.
  if (entry == nullptr) {
    slot.bytesRead = 0;
    if (slot.pending != nullptr)
      destroy_ivp_frame(slot.pending, kReleaseCaptureIdle);
    slot.pending = nullptr;
    return;
  }
  if (!slot.IsOpen()) {
    const std::string file = FileName(false, c);
    FCLOG(16,
          name << "Thread() -FILE_IO- opening Input file \"" << FCEscapeControls(file) << "\" for channel idx=" << c);
    // The match is case-sensitive: a name ending in ".WAV" is read as raw samples, without any
    // check of rate or format.
    slot.wav = file.size() > 4 && file.compare(file.size() - 4, 4, ".wav") == 0;
    if (slot.wav) {
      SF_INFO info{};
      slot.sound = sf_open(file.c_str(), SFM_READ, &info);
      const int32_t rate = int32_t(config.samplingRate);
      // Samples are passed on without conversion, so a file in another format or rate would play
      // wrongly.
      if (slot.sound != nullptr &&
          (info.channels != 1 || (info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16 || info.samplerate != rate)) {
        if (!slot.failureLogged)
          FCLOG(2,
                name << "Thread() -FILE_IO- the capture file \"" << FCEscapeControls(InCurrentFolder(file))
                     << "\" of input port " << c << " is not mono 16-bit at " << rate << " Hz");
        slot.Close();
        slot.failureLogged = true;
        return;
      }
    } else {
      slot.file = std::fopen(file.c_str(), "rb");
    }
    if (!slot.IsOpen()) {
      if (!slot.failureLogged) {
        // No sound handle exists after a failed open, so libsndfile is asked with null for its
        // last error.
        const std::string reason = slot.wav ? sf_strerror(nullptr) : std::strerror(errno);
        FCLOG(2,
              name << "Thread() -FILE_IO- cannot open the capture file \"" << FCEscapeControls(InCurrentFolder(file))
                   << "\" of input port " << c << ": " << reason);
      }
      slot.failureLogged = true;
      return;
    }
  }
  if (slot.pending == nullptr) {
    slot.pending = new_ivp_frame(kAllocCapture);
    // Without a frame the cycle is skipped and nothing is read, so no audio of the file is lost.
    if (slot.pending == nullptr)
      return;
    slot.bytesRead = 0;
  }
  uint8_t* data = slot.pending->data + IVP_MINI_HEADER_SIZE;
  const auto read = [&slot](uint8_t* to, int32_t bytes) -> int32_t {
    if (slot.sound != nullptr)
      return int32_t(sf_read_raw(slot.sound, to, bytes));
    return int32_t(std::fread(to, 1, size_t(bytes), slot.file));
  };
  slot.bytesRead += read(data + slot.bytesRead, blockBytes - slot.bytesRead);
  // Fills the rest of the block from the start of the file, as often as needed. With 320-byte
  // blocks and a 500-byte file, the second block takes 180 bytes, rewinds and takes 140 more; a
  // 100-byte file is rewound three times for one block.
  while (slot.bytesRead < blockBytes) {
    FCLOG(16, "End of File Reached : Restarting from Beginning of file chId:" << c);
    const bool rewound =
        slot.sound != nullptr ? sf_seek(slot.sound, 0, SEEK_SET) == 0 : std::fseek(slot.file, 0, SEEK_SET) == 0;
    const int32_t got = rewound ? read(data + slot.bytesRead, blockBytes - slot.bytesRead) : 0;
    if (!rewound || got <= 0) {
      // A file that cannot be rewound, or holds no audio from its start on,
      // is closed for this cycle (so it is never re-read in a loop) and
      // opened again in the next one.
      if (!rewound)
        FCLOG(4, name << "Thread() problem WITH file wrap around!! channelIdx=" << c);
      else if (!slot.failureLogged)
        FCLOG(4, name << "Thread() -FILE_IO- input file for channel idx=" << c << " holds no audio");
      slot.failureLogged = got <= 0 && rewound;
      slot.Close();
      slot.bytesRead = 0;
      destroy_ivp_frame(slot.pending, kReleaseCaptureIdle);
      slot.pending = nullptr;
      return;
    }
    slot.bytesRead += got;
  }
  // Cleared once a whole block is there and not when the file opens: an empty file opens
  // successfully in every cycle and would be logged each time.
  slot.failureLogged = false;
  ivp_frame* frame = slot.pending;
  frame->data_offset = IVP_MINI_HEADER_SIZE;
  frame->read_offset = 0;
  // Both lengths include the header in front of the audio.
  frame->length = frame->media_length = IVP_MINI_HEADER_SIZE + blockBytes;
  // The slot lets go of the frame before it is sent, so neither the next cycle nor a reset touches
  // it again.
  slot.pending = nullptr;
  slot.bytesRead = 0;
  ivpmedia_send_audio(entry->directAp, frame);
}

// Appends one block of the connection's mixed audio to the port's file. Nothing is written while
// the port has no route, so the recording holds no gap for that time.
void FileAudioManager::PlaybackChannel(AudioStreamFileConfig& config, int32_t c, int32_t blockBytes, const char* name)
{
  AudioFileSlot& slot = config.slots[c];
  const IVPConnectionEntry* entry = config.activeOutput[c];
  if (entry == nullptr)
    return;
  if (!slot.IsOpen()) {
    const std::string file = FileName(true, c);
    FCLOG(4,
          name << "Thread() -FILE_IO- opening Output file \"" << FCEscapeControls(file) << "\" for channel idx=" << c);
    slot.wav = file.size() > 4 && file.compare(file.size() - 4, 4, ".wav") == 0;
    // The first open of a stream creates the file; after a failed write the
    // file is reopened for appending, keeping what was recorded.
    if (slot.wav) {
      SF_INFO info{};
      info.samplerate = int32_t(config.samplingRate);
      info.channels = 1;
      info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
      // SFM_WRITE empties an existing file, while SFM_RDWR keeps its contents and needs the seek
      // to the end below.
      slot.sound = sf_open(file.c_str(), slot.created ? SFM_RDWR : SFM_WRITE, &info);
      if (slot.sound != nullptr) {
        // Has the WAV header rewritten after each write, so its length is right even if the file
        // is never closed properly.
        sf_command(slot.sound, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
        if (slot.created)
          sf_seek(slot.sound, 0, SEEK_END);
      }
    } else {
      slot.file = std::fopen(file.c_str(), slot.created ? "ab" : "wb");
    }
    if (!slot.IsOpen()) {
      const std::string reason = slot.wav ? sf_strerror(nullptr) : std::strerror(errno);
      if (!slot.failureLogged)
        FCLOG(2,
              name << "Thread() -FILE_IO- cannot make the recording file \"" << FCEscapeControls(InCurrentFolder(file))
                   << "\" of output port " << c << ": " << reason);
      slot.failureLogged = true;
      return;
    }
    slot.created = true;
    slot.failureLogged = false;
  }
  // Serves only as a buffer for this block and goes back to the pool below.
  ivp_frame* frame = new_ivp_frame(kAllocPlayback);
  if (frame == nullptr)
    return;
  uint8_t* data = frame->data + IVP_MINI_HEADER_SIZE;
  const int32_t mixed = entry->directAp != nullptr ? ivpmedia_read_mixed_audio(entry->directAp, data, blockBytes) : -1;
  // Silence takes the place of audio that could not be had, which keeps the recording in step with
  // time.
  if (mixed < 0)
    std::memset(data, 0, size_t(blockBytes));
  int32_t written = slot.sound != nullptr ? int32_t(sf_write_raw(slot.sound, data, blockBytes))
                                          : int32_t(std::fwrite(data, 1, size_t(blockBytes), slot.file));
  // The first test keeps the counter from sinking below zero with every block. fetch_sub returns
  // the value before the subtraction, so a count of 1 still fails one block.
  if (g_failWrites.load() > 0 && g_failWrites.fetch_sub(1) > 0)
    written = 0;
  if (written < blockBytes) {
    FCLOG(4, name << "Thread() problem writing file!! channelIdx=" << c);
    // The block is not written again; the next routed cycle reopens the file for appending.
    slot.Close();
  }
  destroy_ivp_frame(frame, kReleasePlayback);
}
