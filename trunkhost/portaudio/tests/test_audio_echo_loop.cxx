// The echo-canceller stage of a connection over an audio back end whose
// ports echo: each port's playback comes back into its own capture 40 ms
// later at half level, with two weaker reflections, beside a near-end
// talker. A connection routed to a port both ways hears the far end and
// sends what its port captures: with the canceller on the echo of the far
// end is removed from what it sends and the near end kept; with it off the
// echo goes out as it came in.
#include <trunkhost/portaudio/trunkhostAudioManager.h>

#include <trunkhost/ivpmedia/ivpMediaDirectAp.h>

#include "audioManagerTestSupport.h"

#include <basekit/fcScheduler.h>

#include <testsupport/audioSignals.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace {

using testsupport::Db;
using testsupport::Energy;

constexpr int kEchoPorts = 2;
constexpr int kCycle = 960;  // 20 ms at 48 kHz
constexpr int kCodecRate = 16000;
constexpr int kCodecCycle = 320;

std::atomic<uint64_t> g_echoNowUs{9000000000};
uint64_t EchoClock()
{
  return g_echoNowUs.load();
}

// A duplex device of two ports whose stream the test runs one cycle at a
// time: every port plays what its connection mixes, and captures that
// playback's echo plus its near-end signal.
class EchoLoopManager : public TrunkhostAudioManager {
 public:
  EchoLoopManager()
      : TrunkhostAudioManager(new AudioStreamConfig(this), new AudioStreamConfig(this), new AudioStreamConfig(this))
  {}
  ~EchoLoopManager() override { ShutDownStreams(); }

  bool SetConnectionAudioRoute(uint64_t callToken, uint32_t reserved, int32_t transactionNumber, int32_t deviceNumber,
                               int32_t port, bool playback, int32_t level) override
  {
    IVPConnectionEntry* entry = RouteEntry(callToken, deviceNumber, port, playback);
    if (entry == nullptr || port >= kEchoPorts)
      return false;
    FCMutexLock route(m_routeLock);
    return SetConnectionAudioRouteCommon(callToken, reserved, transactionNumber, deviceNumber, port, playback, level,
                                         entry, kEchoPorts, kEchoPorts, true);
  }
  bool OpenStream(int32_t, int32_t direction, int32_t device, double rate, int32_t frames) override
  {
    audiotest::OpenWithoutDevice(Config(direction), direction, device, rate, frames, kEchoPorts, kEchoPorts);
    return true;
  }
  bool CloseStream(int32_t direction) override
  {
    Config(direction).ResetStreamConfig();
    return true;
  }

  /// One 20 ms cycle of the stream: playback first, then capture.
  void Cycle(const std::vector<int16_t>& nearEnd)
  {
    AudioStreamConfig& c = DuplexConfig();
    c.TakeRouteChangesOver();
    for (int p = 0; p < kEchoPorts; ++p) {
      Port& port = ports[size_t(p)];
      std::vector<int16_t> played(kCycle, 0);
      if (const IVPConnectionEntry* out = c.activeOutput[p]) {
        std::vector<uint8_t> bytes(kCycle * 2);
        if (ivpmedia_read_mixed_audio(out->directAp, bytes.data(), int32_t(bytes.size())) >= 0)
          std::memcpy(played.data(), bytes.data(), bytes.size());
      }
      port.played.insert(port.played.end(), played.begin(), played.end());
      const size_t start = port.captured.size();
      for (size_t i = 0; i < size_t(kCycle); ++i) {
        const size_t t = start + i;
        double echo = 0;
        for (const Tap& tap : kTaps)
          if (t >= tap.delay)
            echo += tap.gain * port.played[t - tap.delay];
        port.echo.push_back(int16_t(std::clamp(echo, -32768.0, 32767.0)));
        const double near = t < nearEnd.size() ? nearEnd[t] : 0.0;
        port.captured.push_back(int16_t(std::clamp(echo + near, -32768.0, 32767.0)));
      }
      if (const IVPConnectionEntry* in = c.activeInput[p]) {
        ivp_frame* f = new_ivp_frame(1);
        f->data_offset = IVP_MINI_HEADER_SIZE;
        f->read_offset = 0;
        f->length = f->media_length = IVP_MINI_HEADER_SIZE + kCycle * 2;
        std::memcpy(f->data + IVP_MINI_HEADER_SIZE, port.captured.data() + start, kCycle * 2);
        ivpmedia_send_audio(in->directAp, f);
      }
    }
  }

  struct Tap {
    size_t delay;
    double gain;
  };
  static constexpr Tap kTaps[] = {{1920, 0.5}, {2064, 0.25}, {2448, 0.12}};
  struct Port {
    std::vector<int16_t> played, echo, captured;
  };
  std::vector<Port> ports{kEchoPorts};
};

// What a connection sends: the PCM of each packet (16 kHz), in order.
struct SentAudio {
  std::vector<int16_t> samples;
  static void Transmit(void* context, ivp_frame* frame)
  {
    auto* sent = static_cast<SentAudio*>(context);
    const int32_t count = (frame->length - IVP_MINI_HEADER_SIZE) / 2;
    const size_t at = sent->samples.size();
    sent->samples.resize(at + size_t(count));
    std::memcpy(sent->samples.data() + at, frame->data + IVP_MINI_HEADER_SIZE, size_t(count) * 2);
    destroy_ivp_frame(frame, 3);
  }
};

class EchoLoopTest : public audiotest::SettingsFolder {
 protected:
  void SetUp() override
  {
    audiotest::SettingsFolder::SetUp();
    FCClock::SetSource(&EchoClock);
  }
  void TearDown() override
  {
    FCClock::SetSource(nullptr);
    audiotest::SettingsFolder::TearDown();
  }

  struct Result {
    double erle = 0;  ///< dB, over far-end-only stretches after convergence
    double nearKept = 0;  ///< dB, what is sent against the near end, where it talks alone
  };

  /// 12 s of a far-end talker heard on port 0 (routed both ways), a
  /// near-end talker at that port from 8 s to 10 s; the connection's echo
  /// value is `first` from the start and `then` from 2 s on.
  Result Run(int32_t first, int32_t then)
  {
    constexpr size_t kCycles = 600;
    EchoLoopManager manager;
    ivpmedia_direct_ap* connection = ivpmedia_direct_ap_create();
    ivpmedia_direct_ap* far = ivpmedia_direct_ap_create();
    audiotest::Wire wire;
    SentAudio sent;
    Result result;
    [&] {
      ASSERT_TRUE(audiotest::JoinPair(far, connection, wire));
      ivpmedia_set_transmit(connection, &SentAudio::Transmit, &sent);
      ASSERT_TRUE(
          config_audio_processing(connection, false, 20, audiotest::kRate, kCodecRate, 0x40, 0, 0, 0, 0, 0, 0, 0));
      ivpmedia_set_echo_cancel(connection, first);
      ASSERT_TRUE(manager.RegisterIvpConnection(1, connection, 0, 0));
      ASSERT_TRUE(manager.SetConnectionAudioRoute(1, 0, 0, 1, 0, true, 1));
      ASSERT_TRUE(manager.SetConnectionAudioRoute(1, 0, 0, 1, 0, false, 1));

      const std::vector<int16_t> farTalk = testsupport::SpeechLike(audiotest::kRate, kCycles * kCycle, 3, 10000);
      std::vector<int16_t> nearEnd(kCycles * kCycle, 0);
      const std::vector<int16_t> talk = testsupport::SpeechLike(audiotest::kRate, 2 * audiotest::kRate, 7, 6000);
      std::copy(talk.begin(), talk.end(), nearEnd.begin() + 8 * audiotest::kRate);
      for (size_t k = 0; k < kCycles; ++k) {
        if (k == 100)
          ivpmedia_set_echo_cancel(connection, then);
        g_echoNowUs += 20000;
        ivp_frame* f = new_ivp_frame(1);
        f->data_offset = IVP_MINI_HEADER_SIZE;
        f->read_offset = 0;
        f->length = f->media_length = IVP_MINI_HEADER_SIZE + kCycle * 2;
        std::memcpy(f->data + IVP_MINI_HEADER_SIZE, farTalk.data() + k * kCycle, kCycle * 2);
        ivpmedia_send_audio(far, f);
        manager.Cycle(nearEnd);
      }
      ASSERT_EQ(sent.samples.size(), kCycles * kCodecCycle);

      // Per 20 ms: the mean square of what the port captured (48 kHz) and
      // of what the connection sent (16 kHz) stand for the same stretch.
      const EchoLoopManager::Port& port = manager.ports[0];
      auto nearAround = [&](size_t k) {
        for (size_t j = k - 3; j <= k + 3; ++j)
          if (Energy(nearEnd.data() + j * kCycle, kCycle) > 0)
            return true;
        return false;
      };
      double echoIn = 0, echoOut = 0, nearIn = 0, nearOut = 0;
      size_t measured = 0;
      for (size_t k = 250; k + 3 < kCycles; ++k) {
        const double in = Energy(port.captured.data() + k * kCycle, kCycle) / kCycle;
        const double out = Energy(sent.samples.data() + k * kCodecCycle, kCodecCycle) / kCodecCycle;
        const double echo = Energy(port.echo.data() + k * kCycle, kCycle) / kCycle;
        const double near = Energy(nearEnd.data() + k * kCycle, kCycle) / kCycle;
        if (!nearAround(k) && echo > 300.0 * 300.0) {
          echoIn += in;
          echoOut += out;
          ++measured;
        } else if (near > 0 && echo < near / 100) {
          nearIn += near;
          nearOut += out;
        }
      }
      ASSERT_GE(measured, 25u);
      ASSERT_GT(nearIn, 0);
      result.erle = Db(echoIn / std::max(echoOut, 1.0));
      result.nearKept = Db(nearOut / nearIn);
    }();
    manager.ClearAllRoutes();
    ivpmedia_direct_ap_destroy(connection);
    ivpmedia_direct_ap_destroy(far);
    return result;
  }
};

}  // namespace

// Any value but 0 switches the canceller on, in a running call too.
TEST_F(EchoLoopTest, TheCancellerRemovesThePortsEchoAndKeepsTheNearEnd)
{
  struct Case {
    const char* what;
    int32_t first, then;
    bool cancelled;
  };
  const Case cases[] = {
      {"on", 1, 1, true},
      {"off", 0, 0, false},
      {"switched on at 2 s, with 4", 0, 4, true},
      {"switched off at 2 s", 1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result r = Run(c.first, c.then);
    std::printf("Trunk host echo canceller %s: ERLE %.1f dB, near end kept at %.1f dB\n", c.what, r.erle, r.nearKept);
    if (c.cancelled)
      EXPECT_GE(r.erle, 15.0);
    else
      EXPECT_LT(r.erle, 3.0);
    // The 16 kHz codec alone keeps the 48 kHz near end at about -2 dB.
    EXPECT_GT(r.nearKept, -4.0);
  }
}
