// The test devices: null, file and tone, and echo loops.
#include "pacedDevice.h"
#include "testDevices.h"

#include <platform/sound/soundDevices.h>

#include <ptclib/pwavfile.h>
#include <ptlib/trace.h>
#include <ptlib/tsamutex.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>

namespace PlatformSound {

const char NullDeviceName[] = "NullAudio";

namespace {

// Rounds to the nearest integer and clips, so that a sum of 40000 becomes 32767 rather than
// wrapping to a negative sample.
int16_t Saturate(double v)
{
  return static_cast<int16_t>(std::clamp(std::lround(v), -32768l, 32767l));
}

// ------------------------------------------------------------------ null

class NullDevice : public PacedDevice {
 protected:
  // Silence still takes real time, because the base class waits for the frames before it calls
  // this.
  void Produce(int16_t* samples, int frames, int64_t) override
  {
    std::fill(samples, samples + frames * static_cast<int>(channels), int16_t(0));
  }
  void Consume(const int16_t*, int, int64_t) override {}
};

// ------------------------------------------------------------------ file and tone

// Writers of recorded files, shared by every playback channel on one path.
struct FileWriter {
  // Keeps blocks from channels that share the file from mixing within a write. Where
  // WritersMutex() is needed too, that one is taken first.
  TsaMutex mutex;
  PWAVFile file TSA_GUARDED_BY(mutex);
  // Set before the writer enters the map and not changed afterwards.
  unsigned rate = 0;
  int users = 0;  // guarded by WritersMutex()
};

TsaMutex& WritersMutex()
{
  static TsaMutex mutex;
  return mutex;
}

// Keyed by the path as written in the device name. The caller must hold WritersMutex().
std::map<std::string, std::shared_ptr<FileWriter>>& Writers()
{
  static std::map<std::string, std::shared_ptr<FileWriter>> writers;
  return writers;
}

// Plays a file or a tone to the reader, or records what is written. The device name decides:
// "file:" with a path, or "tone:" with a frequency and an optional level after "@". Samples are
// handled in Produce and Consume, while the base class does the timing.
class FileDevice : public PacedDevice {
 public:
  // Close must be called here: once the base destructor runs, the virtual call to CloseDevice no
  // longer reaches this class, and the recording would not be released.
  ~FileDevice() override { Close(); }

 protected:
  bool OpenDevice() override
  {
    const std::string name(deviceName);
    if (name.rfind("tone:", 0) == 0)
      return OpenTone(name.substr(5));
    if (name.rfind("file:", 0) != 0 || name.size() == 5)
      return false;
    const std::string path = name.substr(5);
    return GetDirection() == Recorder ? OpenSource(path) : OpenRecording(path);
  }

  void CloseDevice() override
  {
    if (writer == nullptr)
      return;
    TsaLockGuard guard(WritersMutex());
    // With two channels on one path, the first close takes users from 2 to 1 and leaves the file
    // open; the second closes it and removes the entry. WritersMutex() is held throughout, so that
    // no OpenRecording can pick up a writer that is being closed.
    if (--writer->users == 0) {
      {
        TsaLockGuard fileGuard(writer->mutex);
        writer->file.Close();
      }
      Writers().erase(writerPath);
    }
    writer.reset();
  }

  void Produce(int16_t* samples, int frames, int64_t) override
  {
    const size_t n = static_cast<size_t>(frames) * channels;
    if (toneHz > 0) {
      // toneIndex runs on from call to call, so the sine continues across blocks without a jump in
      // phase. At 1000 Hz and a rate of 8000 one period is 8 frames, with the peak at index 2.
      for (size_t f = 0; f < static_cast<size_t>(frames); ++f, ++toneIndex) {
        const int16_t v = Saturate(toneAmplitude * std::sin(2 * M_PI * toneHz * double(toneIndex) / sampleRate));
        for (unsigned c = 0; c < channels; ++c)
          samples[f * channels + c] = v;
      }
      return;
    }
    // The source repeats from its start when it ends, and an empty one gives silence. sourceIndex
    // counts samples, so a stereo frame moves it by two.
    for (size_t i = 0; i < n; ++i) {
      samples[i] = source.empty() ? int16_t(0) : source[sourceIndex];
      if (!source.empty())
        sourceIndex = (sourceIndex + 1) % source.size();
    }
  }

  void Consume(const int16_t* samples, int frames, int64_t) override
  {
    if (writer == nullptr)
      return;  // a tone device discards
    std::vector<int16_t>& mono = scratch;
    mono.resize(static_cast<size_t>(frames));
    for (int f = 0; f < frames; ++f) {
      int sum = 0;
      for (unsigned c = 0; c < channels; ++c)
        sum += samples[f * channels + c];
      // The average of the channels goes into the file. The cast to int matters: dividing by the
      // unsigned count would turn a negative sum into a large positive one.
      mono[f] = static_cast<int16_t>(sum / static_cast<int>(channels));
    }
    TsaLockGuard guard(writer->mutex);
    writer->file.Write(mono.data(), frames * 2);
  }

 private:
  // Reads the frequency and level: "1000@-20" gives 1000 Hz at 32767 * 10^(-20/20) = 3276.7.
  // Without "@" the level is -10, an amplitude of about 10362.
  bool OpenTone(const std::string& spec)
  {
    char* end = nullptr;
    const double hz = std::strtod(spec.c_str(), &end);
    double dbfs = -10.0;
    if (end != nullptr && *end == '@') {
      const char* level = end + 1;
      dbfs = std::strtod(level, &end);
      if (end == level)
        return false;
    }
    // The negated comparisons also refuse NaN, which strtod accepts as input. Text after the
    // number is refused, and so is a frequency from half the sample rate up: 4000 Hz fails at
    // 8000.
    if (end == nullptr || *end != '\0' || !(hz > 0) || hz >= sampleRate / 2.0 || !(dbfs <= 0) || dbfs < -120)
      return false;
    toneHz = hz;
    toneAmplitude = 32767.0 * std::pow(10.0, dbfs / 20.0);
    return true;
  }

  bool OpenSource(const std::string& path)
  {
    const bool wav = path.size() >= 4 && strcasecmp(path.c_str() + path.size() - 4, ".wav") == 0;
    if (wav) {
      PString error;
      if (!PWAVFile::LoadSamples(PString(path), channels, sampleRate, source, &error)) {
        PTRACE(2, "Sound\tFile device cannot read \"" << path << "\": " << error);
        return false;
      }
    } else {
      std::ifstream in(path, std::ios::binary);
      if (!in)
        return false;
      std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // A file without the .wav ending is taken as bare 16-bit samples in the machine's byte order
      // and the channel's own format. An odd last byte is dropped: 5 bytes give 2 samples.
      source.resize(bytes.size() / 2);
      std::memcpy(source.data(), bytes.data(), source.size() * 2);
    }
    sourceIndex = 0;
    return true;
  }

  bool OpenRecording(const std::string& path)
  {
    // Held from the lookup until the writer is in the map, so that two channels opening one path
    // at the same time do not both create the file.
    TsaLockGuard guard(WritersMutex());
    std::shared_ptr<FileWriter>& shared = Writers()[path];
    if (shared == nullptr) {
      auto made = std::make_shared<FileWriter>();
      TsaLockGuard madeGuard(made->mutex);
      made->file.SetSampleRate(sampleRate);
      if (!made->file.Open(PString(path), PWAVFile::WriteOnly)) {
        // The lookup above has already put an empty entry in the map, which must go again. The
        // reference shared is invalid after this.
        Writers().erase(path);
        return false;
      }
      made->rate = sampleRate;
      shared = made;
    } else if (shared->rate != sampleRate) {
      return false;  // a second recorder of the file must use its rate
    }
    ++shared->users;
    writer = shared;
    writerPath = path;
    return true;
  }

  double toneHz = 0;
  double toneAmplitude = 0;
  uint64_t toneIndex = 0;
  std::vector<int16_t> source;
  size_t sourceIndex = 0;
  std::shared_ptr<FileWriter> writer;
  std::string writerPath;
  std::vector<int16_t> scratch;
};

// ------------------------------------------------------------------ echo loops

class EchoLoopState : public EchoLoop {
 public:
  // The ring spans four seconds, 32000 slots at 8000 Hz. Tags start at -1, which matches no real
  // frame, so unwritten slots read as silence. Tap delays become frames here: 100 ms at 8000 Hz is
  // 800.
  explicit EchoLoopState(const EchoLoopSettings& s)
      : settings(s), origin(std::chrono::steady_clock::now()), ringSize(std::max(1u, s.sampleRate) * 4)
  {
    ring.assign(ringSize, 0);
    tags.assign(ringSize, -1);
    for (const EchoTap& tap : settings.taps)
      taps.push_back({static_cast<int64_t>(tap.delayMs) * settings.sampleRate / 1000, tap.gain});
  }

  std::vector<EchoLoopFrame> CaptureLog(int channel) const override
  {
    TsaLockGuard guard(mutex);
    // Returns a copy, so the caller can look through it while capture goes on; an unknown channel
    // gives an empty log.
    return channel >= 0 && channel < static_cast<int>(logs.size()) ? logs[channel] : std::vector<EchoLoopFrame>();
  }

  int CaptureChannelsOpened() const override
  {
    TsaLockGuard guard(mutex);
    return static_cast<int>(logs.size());
  }

  std::vector<int64_t> Discontinuities() const override
  {
    TsaLockGuard guard(mutex);
    return breaks;
  }

  void AddDiscontinuity(int64_t at)
  {
    TsaLockGuard guard(mutex);
    if (breaks.size() < kMaxLog)
      breaks.push_back(at);
  }

  // Logs are not removed, so the returned index stays valid for the life of the loop. A device
  // that is opened again gets a new one.
  int AddCaptureChannel()
  {
    TsaLockGuard guard(mutex);
    logs.emplace_back();
    return static_cast<int>(logs.size()) - 1;
  }

  // Mixes played samples into the loop at their frame indices.
  void Play(const int16_t* samples, int frames, int64_t start)
  {
    TsaLockGuard guard(mutex);
    for (int i = 0; i < frames; ++i) {
      const int64_t t = start + i;
      const size_t slot = static_cast<size_t>(t % static_cast<int64_t>(ringSize));
      // A different tag means that the slot still holds an older frame, which is cleared first.
      // With 32000 slots, frame 32005 replaces frame 5. With an equal tag the samples add up,
      // which is how several players are mixed.
      if (tags[slot] != t) {
        tags[slot] = t;
        ring[slot] = 0;
      }
      ring[slot] = Saturate(double(ring[slot]) + samples[i]);
    }
  }

  void StallCapture(int milliseconds) override { stallMs = milliseconds; }

  void Capture(int channel, int16_t* out, int frames, int64_t start)
  {
    // The exchange lets one Capture call use up the stall. It sleeps before taking the loop's
    // mutex, so players can go on. After 600 ms the reader is more than half a second behind, and
    // its next Read reports a discontinuity.
    if (const int stall = stallMs.exchange(0); stall > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(stall));
    TsaLockGuard guard(mutex);
    EchoLoopFrame record{start, 0, 0, 0};
    for (int i = 0; i < frames; ++i) {
      const int64_t t = start + i;
      // Indexed by the frame's time, so capture channels hear the same near-end signal at the same
      // moment; it repeats when it ends.
      const double nearSample =
          settings.nearEnd.empty() ? 0.0 : settings.nearEnd[static_cast<size_t>(t % settings.nearEnd.size())];
      double echo = 0;
      // Each tap adds what was played delay frames earlier: with a delay of 800, frame 1000 hears
      // played frame 200.
      for (const auto& [delay, gain] : taps)
        echo += gain * Played(t - delay);
      out[i] = Saturate(nearSample + echo);
      // The near and echo energies are summed before rounding and clipping, the microphone energy
      // after.
      record.nearEnergy += nearSample * nearSample;
      record.echoEnergy += echo * echo;
      record.micEnergy += double(out[i]) * out[i];
    }
    if (channel >= 0 && channel < static_cast<int>(logs.size()) && logs[channel].size() < kMaxLog)
      logs[channel].push_back(record);
  }

  const EchoLoopSettings settings;
  const std::chrono::steady_clock::time_point origin;

 private:
  // Bounds the memory of a long run; the first entries are kept and later ones dropped.
  static constexpr size_t kMaxLog = 200000;

  double Played(int64_t t) const TSA_REQUIRES(mutex)
  {
    if (t < 0)
      return 0;
    const size_t slot = static_cast<size_t>(t % static_cast<int64_t>(ringSize));
    // The tag tells whether the slot still holds frame t. If it was never played or has been
    // overwritten, the result is silence.
    return tags[slot] == t ? ring[slot] : 0;
  }

  mutable TsaMutex mutex;
  std::atomic<int> stallMs{0};
  const size_t ringSize;
  std::vector<std::pair<int64_t, double>> taps;
  std::vector<int16_t> ring TSA_GUARDED_BY(mutex);
  std::vector<int64_t> tags TSA_GUARDED_BY(mutex);  // frame index held by each ring slot
  std::vector<std::vector<EchoLoopFrame>> logs TSA_GUARDED_BY(mutex);
  std::vector<int64_t> breaks TSA_GUARDED_BY(mutex);
};

TsaMutex& LoopsMutex()
{
  static TsaMutex mutex;
  return mutex;
}

// The caller must hold LoopsMutex(). Shared ownership lets a loop that is taken out of the map
// live on while devices use it.
std::map<std::string, std::shared_ptr<EchoLoopState>>& Loops()
{
  static std::map<std::string, std::shared_ptr<EchoLoopState>> loops;
  return loops;
}

std::shared_ptr<EchoLoopState> FindLoop(const PString& name)
{
  TsaLockGuard guard(LoopsMutex());
  auto it = Loops().find(std::string(name));
  return it != Loops().end() ? it->second : nullptr;
}

class EchoLoopDevice : public PacedDevice {
 protected:
  bool AcceptFormat(unsigned numChannels, unsigned rate) override
  {
    // Before a loop is known, any format passes; OpenDevice asks again once it has found the loop.
    // A loop takes just mono at its own rate, as its ring has one sample per frame.
    return loop == nullptr || (numChannels == 1 && rate == loop->settings.sampleRate);
  }
  bool OpenDevice() override
  {
    loop = FindLoop(deviceName);
    if (loop == nullptr || !AcceptFormat(channels, sampleRate)) {
      loop.reset();
      return false;
    }
    // A recorder gets its own log in the loop; a player has none, marked by -1.
    captureChannel = GetDirection() == Recorder ? loop->AddCaptureChannel() : -1;
    return true;
  }
  Clock::time_point Origin() const override { return loop != nullptr ? loop->origin : PacedDevice::Origin(); }
  void Produce(int16_t* samples, int frames, int64_t start) override
  {
    loop->Capture(captureChannel, samples, frames, start);
  }
  void Consume(const int16_t* samples, int frames, int64_t start) override { loop->Play(samples, frames, start); }
  void OnDiscontinuity(int64_t at) override { loop->AddDiscontinuity(at); }

 private:
  std::shared_ptr<EchoLoopState> loop;  // set by Open, kept until the channel goes
  int captureChannel = -1;
};

// ------------------------------------------------------------------ drivers

class NullDriver : public PSoundChannelDriver {
 public:
  PString GetDriverName() const override { return "NullAudio"; }
  PStringArray GetDeviceNames(int) override { return PStringArray(PString(NullDeviceName)); }
  PString GetDefaultDevice(int) override { return NullDeviceName; }
  PSoundChannel* CreateDeviceChannel() override { return new NullDevice; }
};

class FileDriver : public PSoundChannelDriver {
 public:
  PString GetDriverName() const override { return "FileAudio"; }
  // Names no devices, since paths and tones cannot be listed; HandlesDevice goes by the prefix,
  // and a bad path or tone fails only in Open.
  PStringArray GetDeviceNames(int) override { return PStringArray(); }
  bool HandlesDevice(const PString& device, int) override
  {
    const std::string name(device);
    return name.rfind("file:", 0) == 0 || name.rfind("tone:", 0) == 0;
  }
  PSoundChannel* CreateDeviceChannel() override { return new FileDevice; }
};

class EchoLoopDriver : public PSoundChannelDriver {
 public:
  PString GetDriverName() const override { return "EchoLoop"; }
  PStringArray GetDeviceNames(int) override
  {
    TsaLockGuard guard(LoopsMutex());
    PStringArray names;
    for (const auto& entry : Loops())
      names.AppendString(PString(entry.first));
    return names;
  }
  bool HandlesDevice(const PString& device, int) override { return FindLoop(device) != nullptr; }
  PSoundChannel* CreateDeviceChannel() override { return new EchoLoopDevice; }
};

}  // namespace

// An existing loop of the same name is replaced: devices open on it keep the old one, and later
// opens find the new one.
std::shared_ptr<EchoLoop> InstallEchoLoop(const PString& name, const EchoLoopSettings& settings)
{
  auto loop = std::make_shared<EchoLoopState>(settings);
  TsaLockGuard guard(LoopsMutex());
  Loops()[std::string(name)] = loop;
  return loop;
}

// Only stops new opens from finding the loop; an unknown name is ignored.
void RemoveEchoLoop(const PString& name)
{
  TsaLockGuard guard(LoopsMutex());
  Loops().erase(std::string(name));
}

// Each call would register another set of drivers, so RegisterDrivers calls it under a once flag.
void RegisterTestDrivers()
{
  // Registered once for the life of the process.
  PSoundChannel::RegisterDriver(new NullDriver, 10);
  PSoundChannel::RegisterDriver(new EchoLoopDriver, 5);
  PSoundChannel::RegisterDriver(new FileDriver, 0);
}

}  // namespace PlatformSound
