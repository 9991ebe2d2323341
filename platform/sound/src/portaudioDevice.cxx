// PortAudio devices behind PSoundChannel.
//
// PortAudio is initialised once per process, on first use, and kept: its
// device list is taken then and stays as it is (devices plugged in later are
// not seen until the program restarts). Streams use the callback interface:
// the callback moves samples between the device and a ring of the channel's
// own, and Read and Write wait on a condition variable for samples or room,
// so Abort and Close wake them at once. When a device lacks the rate asked
// for, the stream runs at the device's own rate and the channel converts
// with speexdsp's resampler. Volume is kept and reported, not applied:
// PortAudio has no mixer control.
#include "testDevices.h"

#include <platform/sound/quietSoundSystems.h>

#include <ptlib/sound.h>
#include <ptlib/trace.h>
#include <ptlib/tsamutex.h>

#include <portaudio.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace PlatformSound {

namespace {

// The longest that Read or Write waits for the callback to make progress before it fails with
// Timeout. Each wait starts afresh, so a long transfer may take longer in total.
constexpr auto kDeviceStallLimit = std::chrono::milliseconds(500);

struct PaDevice {
  // PortAudio's own index, kept because skipped entries shift the vector: if device 1 has no name,
  // device 2 sits at slot 1 but must still be opened as 2.
  int index;
  std::string name;
  int maxInput;
  int maxOutput;
  double defaultRate;
  double inputLatency;
  double outputLatency;
};

// The initialised PortAudio and its frozen device list. Never terminated.
struct PaSystem {
  TsaMutex mutex;  // serialises stream opening, starting and closing
  bool ok = false;
  // Filled only inside the call_once in System and not changed afterwards, so it is read without
  // the mutex, and pointers that FindDevice returns stay valid.
  std::vector<PaDevice> devices;
  std::string defaultInput, defaultOutput;
};

PaSystem& System()
{
  static PaSystem* system = new PaSystem;  // lives until the process ends
  static std::once_flag once;
  std::call_once(once, [] {
    // Must come before Pa_Initialize, which already probes the sound systems and would set off
    // their messages.
    QuietSoundSystems();
    TsaLockGuard guard(system->mutex);
    const PaError err = Pa_Initialize();
    if (err != paNoError) {
      PTRACE(2, "PortAudio\tInitialisation failed: " << Pa_GetErrorText(err));
      // The once flag counts this as done, so initialisation is not tried again. The list stays
      // empty, and each later lookup finds no device.
      return;
    }
    system->ok = true;
    const int count = Pa_GetDeviceCount();
    for (int i = 0; i < count; ++i) {
      const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
      if (info == nullptr || info->name == nullptr)
        continue;
      system->devices.push_back(PaDevice{i, info->name, info->maxInputChannels, info->maxOutputChannels,
                                         info->defaultSampleRate, info->defaultLowInputLatency,
                                         info->defaultLowOutputLatency});
      if (i == Pa_GetDefaultInputDevice())
        system->defaultInput = info->name;
      if (i == Pa_GetDefaultOutputDevice())
        system->defaultOutput = info->name;
    }
    PTRACE(3, "PortAudio\t" << system->devices.size() << " devices");
  });
  return *system;
}

// Returns the first device of that name with channels in the wanted direction, or null. The
// channel test matters when an input and an output device share a name.
const PaDevice* FindDevice(const PString& name, int direction)
{
  for (const PaDevice& d : System().devices)
    if (d.name == std::string(name) && (direction == PSoundChannel::Recorder ? d.maxInput : d.maxOutput) > 0)
      return &d;
  return nullptr;
}

// A ring of samples between the callback and the channel's user.
class SampleRing {
 public:
  // Sets the capacity in samples, not frames, and empties the ring. At least one slot is kept,
  // because Push and Pop take indices modulo the size; Pop needs a Resize before its first use.
  void Resize(size_t n)
  {
    data.assign(std::max<size_t>(n, 1), 0);
    head = count = 0;
  }
  void Clear() { head = count = 0; }
  size_t Count() const { return count; }
  size_t Room() const { return data.size() - count; }
  // Stores as many samples as fit and returns that number; the caller deals with the rest. In a
  // ring of 5 with head 3 and count 1, two new samples go to slots 4 and 0.
  size_t Push(const int16_t* s, size_t n)
  {
    n = std::min(n, Room());
    for (size_t i = 0; i < n; ++i)
      data[(head + count + i) % data.size()] = s[i];
    count += n;
    return n;
  }
  // Takes the oldest samples, at most as many as are held, and returns how many it got. The rest
  // of the output is left untouched.
  size_t Pop(int16_t* s, size_t n)
  {
    n = std::min(n, count);
    for (size_t i = 0; i < n; ++i)
      s[i] = data[(head + i) % data.size()];
    head = (head + n) % data.size();
    count -= n;
    return n;
  }

 private:
  std::vector<int16_t> data;
  size_t head = 0;
  size_t count = 0;
};

// A channel over one PortAudio stream in one direction. The ring holds samples at the device's
// rate, while Read and Write speak the user's rate: captured samples go from the callback through
// the ring and Convert into pending, played samples through Convert into the ring and on to the
// callback. A change of generation tells a waiting Read or Write to give up. Where both locks are
// held, the system mutex is taken before the channel's own.
class PortAudioDevice : public PSoundChannel {
 public:
  ~PortAudioDevice() override
  {
    // Close ends the callbacks, which use this object, before any member goes away.
    Close();
    if (resampler != nullptr)
      speex_resampler_destroy(resampler);
  }

  bool Open(const PString& device, Directions dir, unsigned numChannels, unsigned rate, unsigned bits) override
  {
    // Close takes the system mutex itself, so it must run before paGuard is taken below.
    Close();
    const PaDevice* d = FindDevice(device, dir);
    if (d == nullptr || numChannels == 0 || numChannels > 8 || rate < 1000 || rate > 192000 || bits != 16)
      return SetErrorValues(d == nullptr ? NotFound : BadParameter, 0);
    PaStreamParameters params{};
    params.device = d->index;
    params.channelCount = static_cast<int>(numChannels);
    params.sampleFormat = paInt16;
    params.suggestedLatency = dir == Recorder ? d->inputLatency : d->outputLatency;
    // One of the two stays null, which makes the stream capture-only or playback-only.
    const PaStreamParameters* in = dir == Recorder ? &params : nullptr;
    const PaStreamParameters* out = dir == Player ? &params : nullptr;

    PaSystem& system = System();
    TsaLockGuard paGuard(system.mutex);
    double streamRate = rate;
    if (Pa_IsFormatSupported(in, out, streamRate) != paFormatIsSupported) {
      streamRate = d->defaultRate;  // the channel converts
      if (Pa_IsFormatSupported(in, out, streamRate) != paFormatIsSupported)
        return SetErrorValues(BadParameter, 0);
    }
    {
      // The callback may run as soon as the stream starts, so channels and ring must be ready by
      // then. The lock ends with this block, so that it does not hold up the first callback.
      TsaLockGuard lock(mutex);
      name = device;
      activeDirection = dir;
      channels = numChannels;
      userRate = rate;
      deviceRate = static_cast<unsigned>(streamRate);
      if (resampler != nullptr)
        speex_resampler_destroy(resampler);
      resampler = nullptr;
      if (deviceRate != userRate) {
        int err = 0;
        // The direction decides which way to convert: for a user rate of 16000 on a 48000 Hz
        // device, capture goes from 48000 to 16000 and playback from 16000 to 48000.
        resampler = speex_resampler_init(channels, dir == Recorder ? deviceRate : userRate,
                                         dir == Recorder ? userRate : deviceRate, 5, &err);
        if (resampler == nullptr)
          return SetErrorValues(BadParameter, 0);
        // Drops the zeros that the resampler's filter would otherwise put out first.
        speex_resampler_skip_zeros(resampler);
      }
      SizeRing();
    }
    PaStream* s = nullptr;
    PaError err = Pa_OpenStream(&s, in, out, streamRate, paFramesPerBufferUnspecified, paNoFlag,
                                &PortAudioDevice::Callback, this);
    if (err == paNoError)
      err = Pa_StartStream(s);
    if (err != paNoError) {
      PTRACE(2, "PortAudio\tCannot open \"" << device << "\": " << Pa_GetErrorText(err));
      // The stream exists here if it was opened but could not be started, and must then be closed.
      if (s != nullptr)
        Pa_CloseStream(s);
      return SetErrorValues(DeviceInUse, 0);
    }
    TsaLockGuard lock(mutex);
    // Set only once the stream runs; until then Read and Write answer NotOpen.
    stream = s;
    ++generation;
    return SetErrorValues(NoError, 0);
  }

  bool IsOpen() const override
  {
    TsaLockGuard lock(mutex);
    return stream != nullptr;
  }

  PString GetName() const override
  {
    TsaLockGuard lock(mutex);
    return name;
  }

  bool Close() override
  {
    PaStream* s = nullptr;
    {
      TsaLockGuard lock(mutex);
      // Taking the pointer out under the lock leaves the stream to one caller: a second Close
      // finds null and does nothing more.
      s = stream;
      stream = nullptr;
      ++generation;
      wake.notify_all();
    }
    if (s != nullptr) {
      // The channel's mutex must be free here. Pa_AbortStream may wait for a running callback, and
      // the callback waits for that mutex, so holding it would deadlock.
      TsaLockGuard paGuard(System().mutex);
      Pa_AbortStream(s);
      Pa_CloseStream(s);
    }
    return true;
  }

  bool Read(void* buf, PINDEX len) override
  {
    m_lastReadCount = 0;
    if (buf == nullptr || len < 0)
      return SetErrorValues(BadParameter, 0, LastReadError);
    TsaUniqueLock<TsaMutex> lock(mutex);
    if (stream == nullptr || activeDirection != Recorder)
      return SetErrorValues(NotOpen, 0, LastReadError);
    // Counted in samples and rounded down to whole frames: 642 bytes of stereo are 160 frames, so
    // 320 samples.
    const size_t need = static_cast<size_t>(len / static_cast<PINDEX>(2 * channels)) * channels;
    const uint64_t started = generation;
    // One callback block need not match the size asked for, and the resampler may yield little for
    // a short input, so this gathers until there is enough. What is left over stays in pending for
    // the next Read, as does what was gathered before a timeout.
    while (pending.size() < need) {
      if (!wake.wait_for(lock, kDeviceStallLimit,
                         [&]() TSA_REQUIRES(mutex) { return ring.Count() > 0 || generation != started; }))
        return SetErrorValues(Timeout, 0, LastReadError);  // the device stopped delivering
      // Checked before the ring is read, so an interruption wins over samples that have arrived.
      if (generation != started)
        return SetErrorValues(Interrupted, 0, LastReadError);
      scratch.resize(ring.Count());
      scratch.resize(ring.Pop(scratch.data(), scratch.size()));
      Convert(scratch, pending);
    }
    std::copy_n(pending.begin(), need, static_cast<int16_t*>(buf));
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(need));
    m_lastReadCount = static_cast<PINDEX>(need * 2);
    return SetErrorValues(NoError, 0, LastReadError);
  }

  bool Write(const void* buf, PINDEX len) override
  {
    m_lastWriteCount = 0;
    if (buf == nullptr || len < 0)
      return SetErrorValues(BadParameter, 0, LastWriteError);
    TsaUniqueLock<TsaMutex> lock(mutex);
    if (stream == nullptr || activeDirection != Player)
      return SetErrorValues(NotOpen, 0, LastWriteError);
    const size_t n = static_cast<size_t>(len / static_cast<PINDEX>(2 * channels)) * channels;
    const int16_t* in = static_cast<const int16_t*>(buf);
    converted.clear();
    // The whole block is converted first and then fed in pieces as the callback makes room, so a
    // write may be larger than the ring. It returns when the last sample is in the ring, not when
    // it has been played.
    Convert(std::vector<int16_t>(in, in + n), converted);
    const uint64_t started = generation;
    for (size_t at = 0; at < converted.size();) {
      if (!wake.wait_for(lock, kDeviceStallLimit,
                         [&]() TSA_REQUIRES(mutex) { return ring.Room() > 0 || generation != started; }))
        return SetErrorValues(Timeout, 0, LastWriteError);
      if (generation != started)
        return SetErrorValues(Interrupted, 0, LastWriteError);
      at += ring.Push(converted.data() + at, converted.size() - at);
    }
    m_lastWriteCount = static_cast<PINDEX>(n * 2);
    return SetErrorValues(NoError, 0, LastWriteError);
  }

  bool Abort() override
  {
    TsaLockGuard lock(mutex);
    // The stream keeps running. Only the waiting calls end, and queued samples are dropped, so the
    // next Read gets newly captured sound and playback falls silent until the next Write.
    ++generation;
    ring.Clear();
    pending.clear();
    wake.notify_all();
    return true;
  }

  bool SetFormat(unsigned numChannels, unsigned rate, unsigned bits) override
  {
    {
      TsaLockGuard lock(mutex);
      // The same format on a running stream changes nothing, which avoids a break in the sound.
      // Anything else reopens the device, after this lock is released, because GetName and Open
      // take it themselves.
      if (stream != nullptr && numChannels == channels && rate == userRate && bits == 16)
        return true;
    }
    return Open(GetName(), GetDirection(), numChannels, rate, bits);
  }

  unsigned GetChannels() const override
  {
    TsaLockGuard lock(mutex);
    return channels;
  }
  unsigned GetSampleRate() const override
  {
    TsaLockGuard lock(mutex);
    return userRate;
  }
  unsigned GetSampleSize() const override { return 16; }

  bool SetBuffers(PINDEX size, PINDEX count) override
  {
    if (size <= 0 || count <= 0 || size > 65536 || count > 64)
      return false;
    TsaLockGuard lock(mutex);
    bufferSize = size;
    bufferCount = count;
    // Resizing also empties the ring, so samples queued at that moment are lost.
    SizeRing();
    return true;
  }

  bool GetBuffers(PINDEX& size, PINDEX& count) override
  {
    TsaLockGuard lock(mutex);
    size = bufferSize;
    count = bufferCount;
    return true;
  }

  bool SetVolume(unsigned v) override
  {
    TsaLockGuard lock(mutex);
    volume = std::min(v, 100u);
    return true;
  }

  bool GetVolume(unsigned& v) override
  {
    TsaLockGuard lock(mutex);
    v = volume;
    return true;
  }

 private:
  // Runs on PortAudio's thread and holds the mutex just for the copy. Open gives the stream one
  // direction, so one of input and output is null. The notification comes after the unlock, so
  // that a woken Read or Write can take the mutex at once.
  static int Callback(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags, void* user)
  {
    auto* self = static_cast<PortAudioDevice*>(user);
    {
      TsaLockGuard lock(self->mutex);
      const size_t n = frames * self->channels;
      if (input != nullptr)
        self->ring.Push(static_cast<const int16_t*>(input), n);  // a full ring drops what does not fit
      if (output != nullptr) {
        int16_t* out = static_cast<int16_t*>(output);
        const size_t got = self->ring.Pop(out, n);
        std::fill(out + got, out + n, int16_t(0));  // an empty ring plays silence
      }
    }
    self->wake.notify_all();
    return paContinue;
  }

  // Rate conversion between the user's and the device's samples (mutex held).
  void Convert(const std::vector<int16_t>& from, std::vector<int16_t>& to)
  {
    if (resampler == nullptr) {
      to.insert(to.end(), from.begin(), from.end());
      return;
    }
    const size_t frames = from.size() / channels;
    // An upper bound for either direction: 480 frames between 16000 and 48000 Hz get 480 * 3 + 16
    // = 1456 frames of room. The last line of the function cuts this to what the resampler wrote.
    const size_t room = frames * std::max(userRate, deviceRate) / std::min(userRate, deviceRate) + 16;
    const size_t at = to.size();
    to.resize(at + room * channels);
    // The resampler takes both lengths in frames per channel, not in samples, and sets them to
    // what it used and wrote.
    spx_uint32_t inLen = static_cast<spx_uint32_t>(frames);
    spx_uint32_t outLen = static_cast<spx_uint32_t>(room);
    speex_resampler_process_interleaved_int(resampler, from.data(), &inLen, to.data() + at, &outLen);
    to.resize(at + outLen * channels);
  }

  // The ring holds the device buffers, at least 100 ms (mutex held).
  void SizeRing() TSA_REQUIRES(mutex)
  {
    // Halving turns bytes into samples. By default 640 * 2 / 2 = 640 is less than 100 ms at 16000
    // Hz mono, which is 1600, so 1600 is used.
    const size_t userSamples = std::max<size_t>(size_t(bufferSize) * bufferCount / 2, userRate * channels / 10);
    // Scaled to the device's rate, as the ring holds device samples: 1600 at 16000 Hz becomes 4800
    // at 48000 Hz, plus one frame.
    ring.Resize(userSamples * deviceRate / std::max(1u, userRate) + channels);
  }

  mutable TsaMutex mutex;
  std::condition_variable wake;
  PaStream* stream TSA_GUARDED_BY(mutex) = nullptr;  // the pointer; PortAudio calls under the system mutex
  PString name TSA_GUARDED_BY(mutex);
  unsigned channels = 1;
  unsigned userRate = 16000;
  unsigned deviceRate = 16000;
  // Null while both rates are equal; Convert then just copies.
  SpeexResamplerState* resampler = nullptr;
  SampleRing ring TSA_GUARDED_BY(mutex);
  std::vector<int16_t> pending TSA_GUARDED_BY(mutex);  // converted captured samples not yet read
  std::vector<int16_t> scratch;
  std::vector<int16_t> converted;
  uint64_t generation TSA_GUARDED_BY(mutex) = 0;  // advanced by Open, Abort and Close
  PINDEX bufferSize = 640;
  PINDEX bufferCount = 2;
  unsigned volume = 100;
};

class PortAudioDriver : public PSoundChannelDriver {
 public:
  PString GetDriverName() const override { return "PortAudio"; }
  PStringArray GetDeviceNames(int direction) override
  {
    PStringArray names;
    // Lists just the devices with channels in this direction, the same test that FindDevice makes.
    for (const PaDevice& d : System().devices)
      if ((direction == PSoundChannel::Recorder ? d.maxInput : d.maxOutput) > 0)
        names.AppendString(PString(d.name));
    return names;
  }
  PString GetDefaultDevice(int direction) override
  {
    PaSystem& system = System();
    return PString(direction == PSoundChannel::Recorder ? system.defaultInput : system.defaultOutput);
  }
  bool HandlesDevice(const PString& device, int direction) override { return FindDevice(device, direction) != nullptr; }
  PSoundChannel* CreateDeviceChannel() override { return new PortAudioDevice; }
};

}  // namespace

void RegisterPortAudioDriver()
{
  PSoundChannel::RegisterDriver(new PortAudioDriver, 100);
}

}  // namespace PlatformSound
