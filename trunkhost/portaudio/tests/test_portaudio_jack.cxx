// The PortAudio back end on a real, paced device: a JACK server of its own
// (jackd's dummy back end, 48000 Hz, 960 frames, 4 ports each way, under a
// server name of this process) that PortAudio lists as "system". A small
// JACK client of the test feeds a tone into PortAudio's first input port and
// records PortAudio's first output port; one connection captures port 0 and
// sends what it hears to a second connection, which plays port 0.
#include <trunkhost/portaudio/portAudioManager.h>

#include <platform/sound/quietSoundSystems.h>

#include "audioManagerTestSupport.h"

#include <jack/jack.h>

#include <testsupport/childProcess.h>
#include <testsupport/waitFor.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// libjack keeps the Berkeley DB environment of JACK's metadata for the life
// of the process and never frees it: the leak checker of sanitizer builds is
// told so.
extern "C" const char* __lsan_default_suppressions()
{
  return "leak:libdb-5.3.so\n";
}

namespace {

using audiotest::kRate;
using audiotest::Report;
using audiotest::TakeReports;

constexpr double kToneHz = 1000;
constexpr float kToneAmplitude = 0.25f;  // 8192 in 16-bit samples

// A jackd process with the dummy back end under its own server name; the
// server name is also this process's default from then on. Stopped by TERM
// (and reaped) at the end, and ended with this process; its output is kept
// for the skip message.
std::unique_ptr<testsupport::ChildProcess> StartJackServer(const std::string& name)
{
  setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
  setenv("JACK_NO_START_SERVER", "1", 1);  // nobody starts a server behind our back
  return std::make_unique<testsupport::ChildProcess>(testsupport::ChildProcess::Options{
      .argv = {"jackd", "--no-realtime", "-n", name, "-d", "dummy", "-r", "48000", "-p", "960", "-C", "4", "-P", "4"},
      .input = false,
      .stop = testsupport::ChildProcess::Stop::Terminate,
      .stopMs = 5000});
}

// The test's own JACK client: a tone out of "tone", and what comes into
// "heard" kept once asked to, both from JACK's process thread.
class ToneClient {
 public:
  ~ToneClient() { Close(); }
  bool Open(const std::string& server)
  {
    jack_status_t status{};
    m_client = jack_client_open("kstone", jack_options_t(JackNoStartServer | JackServerName), &status, server.c_str());
    if (m_client == nullptr)
      return false;
    m_out = jack_port_register(m_client, "tone", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    m_in = jack_port_register(m_client, "heard", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    m_heard.assign(size_t(kRate) * 10, 0);
    return m_out != nullptr && m_in != nullptr && jack_set_process_callback(m_client, &Process, this) == 0 &&
        jack_activate(m_client) == 0;
  }
  void Close()
  {
    if (m_client == nullptr)
      return;
    jack_deactivate(m_client);
    jack_client_close(m_client);
    m_client = nullptr;
  }
  /// The first port, by name, of another client than ours and "system"
  /// with these flags; empty while there is none.
  std::string OtherClientsFirstPort(unsigned long flags)
  {
    std::string found;
    const char** ports = jack_get_ports(m_client, nullptr, JACK_DEFAULT_AUDIO_TYPE, flags);
    for (const char** p = ports; p != nullptr && *p != nullptr; ++p) {
      const std::string name = *p;
      if (name.rfind("system:", 0) == 0 || name.rfind("kstone:", 0) == 0)
        continue;
      if (found.empty() || name < found)
        found = name;
    }
    jack_free(ports);
    return found;
  }
  bool Connect(const std::string& from, const std::string& to)
  {
    return jack_connect(m_client, from.c_str(), to.c_str()) == 0;
  }
  /// Keeps what "heard" receives from now on (up to ten seconds).
  void Record() { m_recording.store(true); }
  bool Full() const { return m_written.load() == m_heard.size(); }
  /// The samples heard so far, as 16-bit values.
  std::vector<int16_t> Heard() const
  {
    const size_t count = m_written.load(std::memory_order_acquire);
    return std::vector<int16_t>(m_heard.begin(), m_heard.begin() + long(count));
  }

 private:
  static int Process(jack_nframes_t frames, void* argument)
  {
    auto* self = static_cast<ToneClient*>(argument);
    self->m_phase = WriteTone(static_cast<float*>(jack_port_get_buffer(self->m_out, frames)), frames, self->m_phase);
    if (!self->m_recording.load())
      return 0;
    const size_t at = self->m_written.load(std::memory_order_relaxed);
    const size_t take = std::min(size_t(frames), self->m_heard.size() - at);
    ReadSamples(static_cast<const float*>(jack_port_get_buffer(self->m_in, frames)), take, self->m_heard.data() + at);
    self->m_written.store(at + take, std::memory_order_release);
    return 0;
  }
  // JACK hands port buffers from one client to the next through its server,
  // another process (futexes in shared memory), which ThreadSanitizer cannot
  // follow: these accesses of the port buffers are left out of its analysis
  // (written as loops that compute, so that no intercepted memcpy stands in
  // for them).
  __attribute__((no_sanitize("thread"))) static uint32_t WriteTone(float* out, jack_nframes_t frames, uint32_t phase)
  {
    for (jack_nframes_t i = 0; i < frames; ++i) {
      out[i] = kToneAmplitude * float(std::sin(2 * M_PI * kToneHz * double(phase) / kRate));
      phase = (phase + 1) % kRate;
    }
    return phase;
  }
  __attribute__((no_sanitize("thread"))) static void ReadSamples(const float* in, size_t count, int16_t* to)
  {
    for (size_t i = 0; i < count; ++i) {
      const float v = in[i];
      to[i] = int16_t(std::lround((v > 1.0f ? 1.0f : v < -1.0f ? -1.0f : v) * 32767.0f));
    }
  }

  jack_client_t* m_client = nullptr;
  jack_port_t* m_out = nullptr;
  jack_port_t* m_in = nullptr;
  uint32_t m_phase = 0;  // JACK's process thread only
  std::vector<int16_t> m_heard;
  std::atomic<size_t> m_written{0};
  std::atomic<bool> m_recording{false};
};

class PortAudioJackTest : public audiotest::SettingsFolder {
 protected:
  void SetUp() override
  {
    audiotest::SettingsFolder::SetUp();
    PlatformSound::QuietSoundSystems();  // no lines for each probe before the server is up
    static std::atomic<int> servers{0};
    const std::string name = "ks" + std::to_string(getpid()) + "_" + std::to_string(servers.fetch_add(1));
    server = StartJackServer(name);
    if (server->Pid() <= 0)
      GTEST_SKIP() << "jackd could not be started (scripts/setup.sh installs jackd2)";
    const bool up = testsupport::WaitFor([&] { return client.Open(name) || !server->IsRunning(); }, 10000);
    if (!up || !server->IsRunning())
      GTEST_SKIP() << "the JACK dummy server did not start: " << server->Output() << server->ErrorOutput();

    PortAudioInfoManager& devices = PortAudioInfoManager::Instance();
    devices.PollDeviceConfigurationChange();
    transaction = devices.GetTransactionNumber();
    for (int32_t d = 0; d < devices.GetNumberOfDevices(transaction); ++d) {
      std::unique_ptr<PortAudioInternalDevice> device(devices.GetDevice(transaction, d));
      if (device && device->GetHostApiName() != nullptr && device->GetDeviceName() != nullptr &&
          std::string(device->GetHostApiName()) == "JACK Audio Connection Kit" &&
          std::string(device->GetDeviceName()) == "system")
        system = d;
    }
    ASSERT_GE(system, 0) << "PortAudio does not list the JACK server's \"system\" device";
    manager = std::make_unique<PortAudioManager>();
    ASSERT_TRUE(audiotest::JoinPair(sender, receiver, wire));
    ASSERT_TRUE(manager->RegisterIvpConnection(1, sender, 0, 0));
    ASSERT_TRUE(manager->RegisterIvpConnection(2, receiver, 0, 0));
    TakeReports();
  }
  void TearDown() override
  {
    manager.reset();
    client.Close();
    server.reset();
    for (ivpmedia_direct_ap* ap : {sender, receiver})
      ivpmedia_direct_ap_destroy(ap);
    audiotest::SettingsFolder::TearDown();
  }
  bool Route(uint64_t token, int32_t port, bool playback, int32_t level = 100)
  {
    return manager->SetConnectionAudioRoute(token, 0, transaction, system, port, playback, level);
  }

  std::unique_ptr<testsupport::ChildProcess> server;
  ToneClient client;
  int32_t transaction = 0;
  int32_t system = -1;
  std::unique_ptr<PortAudioManager> manager;
  ivpmedia_direct_ap* sender = ivpmedia_direct_ap_create();
  ivpmedia_direct_ap* receiver = ivpmedia_direct_ap_create();
  audiotest::Wire wire;
};

TEST_F(PortAudioJackTest, ToneGoesThroughOneDuplexStream)
{
  std::unique_ptr<PortAudioInternalDevice> device(PortAudioInfoManager::Instance().GetDevice(transaction, system));
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(std::string(device->GetFriendlyDeviceName()), "JACK");
  EXPECT_EQ(device->GetMaxInputChannels(), 4);
  EXPECT_EQ(device->GetMaxOutputChannels(), 4);
  EXPECT_EQ(device->GetDefaultSampleRate(), kRate);

  ASSERT_TRUE(Route(1, 0, false));
  ASSERT_TRUE(Route(2, 0, true));
  EXPECT_FALSE(Route(2, 4, true));
  EXPECT_FALSE(Route(1, 4, false));
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{10, 24, 1}, {10, 24, 2}}));
  const AudioStreamConfig& duplex = manager->DuplexConfig();
  EXPECT_EQ(duplex.state.load(), StreamStatus_Running);
  EXPECT_EQ(duplex.inputChannels, 4);
  EXPECT_EQ(duplex.outputChannels, 4);
  EXPECT_EQ(manager->CaptureConfig().state.load(), StreamStatus_Stopped);
  EXPECT_EQ(manager->PlaybackConfig().state.load(), StreamStatus_Stopped);

  std::string input, output;
  ASSERT_TRUE(testsupport::WaitFor([&] {
    input = client.OtherClientsFirstPort(JackPortIsInput);
    output = client.OtherClientsFirstPort(JackPortIsOutput);
    return !input.empty() && !output.empty();
  })) << "PortAudio's stream ports did not appear";
  ASSERT_TRUE(client.Connect("kstone:tone", input)) << input;
  ASSERT_TRUE(client.Connect(output, "kstone:heard")) << output;
  // Half a second of sounding blocks at the paced rate (on a loaded machine
  // the real-time path may lose a block now and then).
  client.Record();
  EXPECT_TRUE(
      testsupport::WaitFor([&] { return audiotest::Listen(client.Heard()).blocks >= 25 || client.Full(); }, 20000));
  ASSERT_GE(audiotest::Listen(client.Heard()).blocks, 25u) << "heard " << client.Heard().size() << " samples";
  EXPECT_TRUE(manager->ClearAllRoutes());
  EXPECT_FALSE(manager->IsInitialized());

  const audiotest::Heard heard = audiotest::Listen(client.Heard());
  EXPECT_NEAR(heard.frequency, kToneHz, 60);
  EXPECT_NEAR(heard.level, 8192 / std::sqrt(2.0), 1500);
}

}  // namespace
