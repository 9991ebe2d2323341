// The IVP manager and its connections: a manager calling itself on loopback
// (clear and encrypted) through every codec with an audio back end, the
// statistics of a call fed at set delays, the back end refusing a call, a
// call that never connects, a call that cannot be placed, the data-frame
// limit, settings from another thread, and the manager's key helpers.
#include <testsupport/ivpCallFixture.h>
#include <testsupport/refusedDigests.h>

#include "../../ivpmedia/tests/mediaTestSignals.h"

#include <trunkhost/ivpProcessor.h>
#include <ptlib/tsamutex.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

using namespace ivpcall;
using mediatest::Level;

TEST(IVPManagerKeys, MakeKeyAndCandidateKeys)
{
  IVPManager m;
  EXPECT_EQ(m.MakeKey("ab", "c"), m.MakeKey("a", "bc"));
  EXPECT_EQ(std::string(m.MakeKey("", "abc")), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(std::string(m.MakeKey("", "")), "d41d8cd98f00b204e9800998ecf8427e");
  {
    // No digest to be had: no key, never a key of zeros.
    testsupport::RefusedDigests refused;
    EXPECT_TRUE(m.MakeKey("a", "bc").IsEmpty());
  }
  const std::vector<std::string> keys = m.GetKeys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], IVP_DEFAULT_CANDIDATE_KEY);
  EXPECT_EQ(m.FindConnectionByRemoteKey(0), nullptr);
  EXPECT_FALSE(m.HangUpConnectionByKey(12345));
  EXPECT_FALSE(m.HangUpConnection(reinterpret_cast<IVPConnection*>(&m)));
  EXPECT_EQ(FCScheduler::Instance().GetWaitingCount(), 0u);  // nothing posted
}

TEST(IVPManagerStart, PortInUseFailsAndAnotherPortWorks)
{
  const int taken = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  IVPManager m;
  m.SetPort(ntohs(a.sin_port));
  EXPECT_FALSE(m.Start(nullptr));
  m.SetPort(0);
  EXPECT_TRUE(m.Start(nullptr));
  EXPECT_NE(m.GetPort(), 0);
  EXPECT_NE(m.AllocateCallNumber(), 0);
  ::close(taken);
}

// A manager bound to one loopback address leaves its port free on the others.
TEST(IVPManagerStart, ListenAddressBindsOnlyThatAddress)
{
  IVPManager m;
  m.SetListenAddress(0x7F000002);
  ASSERT_TRUE(m.Start(nullptr));
  ASSERT_NE(m.GetPort(), 0);
  const int other = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(m.GetPort());
  a.sin_addr.s_addr = htonl(0x7F000001);
  EXPECT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ::close(other);
}

class ManagerCall : public CallFixture {
 protected:
  void SetUp() override { Begin(new IVPManager(), &audio); }
  void TearDown() override
  {
    CallFixture::TearDown();
    delete manager;
  }

  /// Places a call to the manager itself; both ends registered.
  IVPConnection* Call(const IVPConnectionParameters& p)
  {
    IVPConnection* out = nullptr;
    OnIvpThread([&] { out = manager->MakeCall(p, 0); });
    return out;
  }
  /// The answering end of a call placed by `out`.
  IVPConnection* Answering(IVPConnection* out)
  {
    IVPConnection* in = nullptr;
    OnIvpThread([&] {
      const uint16_t callno = out->GetRemoteCallNumber();
      ivp_processor* p = ivp_processor_get(callno);
      in = p != nullptr ? manager->FindConnectionByRemoteKey(ivp_processor_get_remote_key(p)) : nullptr;
    });
    return in;
  }
  /// Hangs the outgoing end up; both connections, media states and
  /// processors gone.
  void HangUpAndWait(IVPConnection* out)
  {
    const uint16_t callnos[2] = {out->GetCallNumber(), out->GetRemoteCallNumber()};
    EXPECT_TRUE(manager->HangUpConnection(out));
    // A processor still held by its media path is looked at again every
    // 250 ms of the engine's clock.
    for (uint16_t callno : callnos)
      EXPECT_TRUE(WaitFor([&] {
        Advance(50);
        return ivp_processor_get(callno) == nullptr;
      })) << callno;
    EXPECT_TRUE(WaitFor([&] { return manager->GetConnectionCount() == 0; }));
    EXPECT_TRUE(WaitFor([&] {
      for (FCAction* a : FCScheduler::Instance().GetHighPriorityActions())
        if (dynamic_cast<IVPAudioProcessorAction*>(a) != nullptr)
          return false;
      return true;
    }));
  }

  TestAudioManager audio;
};

TEST_F(ManagerCall, ToneThroughEveryCodecClearAndEncrypted)
{
  const struct {
    uint16_t family;
    uint16_t rate;
    uint16_t v3;
    double tolerance;
  } cases[] = {{0x40, 8000, 20, 0.1}, {0x40, 16000, 20, 0.1}, {0x40, 32000, 20, 0.1}, {0x20, 16000, 4, 0.2},
               {0x200, 8000, 1, 0.4}, {0x200, 16000, 1, 0.4}, {0x200, 32000, 1, 0.4}};
  constexpr int kDriver = 48000;
  for (bool encrypted : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.family) + "@" + std::to_string(c.rate) + (encrypted ? " encrypted" : " clear"));
      IVPConnection* out = Call(Parameters(c.family, c.rate, c.v3, encrypted));
      ASSERT_NE(out, nullptr);
      ASSERT_TRUE(WaitFor([&] { return audio.Registered() == 2; }));
      const uint16_t outCallno = out->GetCallNumber();
      // The media states live until the call is hung up below.
      ivpmedia_direct_ap *tx = nullptr, *rx = nullptr;
      {
        TsaLockGuard hold(audio.lock);
        for (auto& [token, ap] : audio.aps)
          ((token & 0xFFFF) == outCallno ? rx : tx) = ap;
      }
      ASSERT_NE(tx, nullptr);
      ASSERT_NE(rx, nullptr);
      std::vector<uint8_t> heard(960 * 2);
      ivpmedia_statistics stats{};
      for (int i = 0; i < 40; ++i) {
        for (int half = 0; half < 2; ++half)
          ivpmedia_send_audio(tx, Tone(kDriver, 480, 1000, 8000, (2 * i + half) * 480));
        ASSERT_TRUE(WaitFor([&] {
          ivpmedia_get_statistics(rx, &stats, false);
          return stats.received >= uint32_t(i + 1);
        }));
        Advance(20);
        ASSERT_GE(ivpmedia_read_mixed_audio(rx, heard.data(), int32_t(heard.size())), 0);
      }
      const std::vector<int16_t> s = Samples(heard.data(), 960);
      EXPECT_NEAR(Level(s, 1000, kDriver), 8000, 8000 * c.tolerance);
      EXPECT_LT(Level(s, 3000, kDriver), 800);
      ivpmedia_statistics got{};
      EXPECT_TRUE(out->GetMediaStatistics(&got, false));
      EXPECT_EQ(got.sent, 40u);
      HangUpAndWait(out);
      EXPECT_EQ(audio.deregistrations.load(), audio.registrations.load());
    }
  }
}

// A paced sender with delays of its own: packet k leaves when the engine's
// clock reads 20k ms plus its delay (0 and 10 ms in turn) and arrives before
// the clock moves on; the answering end reads 20 ms of playback 19 ms into
// every slot. Its connection's statistics carry the jitter and buffer
// content that follow, and nothing after a reset.
TEST_F(ManagerCall, StatisticsOfACallFedAtSetDelays)
{
  IVPConnection* out = Call(Parameters(0x40, 16000, 20, false));
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(WaitFor([&] { return audio.Registered() == 2; }));
  IVPConnection* in = Answering(out);
  ASSERT_NE(in, nullptr);
  ivpmedia_direct_ap* tx = out->GetAudioProcessorAction()->GetAudioProcessor();
  ivpmedia_direct_ap* rx = in->GetAudioProcessorAction()->GetAudioProcessor();
  constexpr int kPackets = 50;
  constexpr int kDriver = 48000;
  std::vector<uint8_t> played(960 * 2);
  const uint64_t startMs = g_nowUs.load() / 1000 + 1000;
  const auto at = [&](int ms) { g_nowUs = (startMs + uint64_t(ms)) * 1000; };
  for (int slot = 0; slot < kPackets + 3; ++slot) {
    if (slot < kPackets) {
      at(slot * 20 + (slot % 2) * 10);
      ivpmedia_send_audio(tx, Tone(kDriver, 960, 1000, 8000, slot * 960));
      ASSERT_TRUE(WaitFor([&] {
        ivpmedia_statistics s{};
        ivpmedia_get_statistics(rx, &s, false);
        return s.received >= uint32_t(slot + 1);
      }));
    }
    at(slot * 20 + 19);
    ASSERT_GE(ivpmedia_read_mixed_audio(rx, played.data(), int32_t(played.size())), 0);
  }
  ivpmedia_statistics s{};
  ASSERT_TRUE(in->GetMediaStatistics(&s, true));
  EXPECT_EQ(s.received, uint32_t(kPackets));
  // Every packet but the first is measured at 10 ms (whole ms: the clock
  // has no finer steps). The buffer held its target of two packets (40 ms)
  // once playing, one packet (20 ms) at the first and the last read: 39 ms
  // on average. It ran empty once, after the last packet.
  EXPECT_NEAR(s.avg_jitter_ms, 10u, 1);
  EXPECT_EQ(s.max_jitter_ms, 10u);
  EXPECT_EQ(s.max_buffer_ms, 40u);
  EXPECT_NEAR(s.avg_buffer_ms, 39u, 1);
  EXPECT_EQ(s.ran_empty, 1u);
  ASSERT_TRUE(in->GetMediaStatistics(&s, false));
  const std::vector<uint32_t> afterReset = {s.received,      s.avg_jitter_ms, s.max_jitter_ms,
                                            s.avg_buffer_ms, s.max_buffer_ms, s.ran_empty};
  EXPECT_EQ(afterReset, std::vector<uint32_t>(6, 0u));
  HangUpAndWait(out);
}

// Records the data frames a connection receives.
struct DataSink : IVPDataProcessor {
  void SetConnection(IVPConnection* c) override { connection = c; }
  void OnReceiveData(ivp_frame* frame) override { sizes.push_back(frame->length - frame->data_offset); }
  IVPConnection* connection = nullptr;
  std::vector<int32_t> sizes;  // IVP thread only
};

TEST_F(ManagerCall, DataUpToTheSharedLimitAndSettingsFromAnotherThread)
{
  IVPConnection* out = Call(Parameters(0x40, 16000, 20, true, 2));
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(WaitFor([&] { return audio.Registered() == 2; }));
  IVPConnection* in = Answering(out);
  ASSERT_NE(in, nullptr);
  DataSink sink;
  OnIvpThread([&] { in->SetDataProcessor(&sink); });
  EXPECT_EQ(sink.connection, in);

  std::vector<uint8_t> payload(IVP_MAX_DATA_PAYLOAD + 1, 'x');
  const struct {
    int32_t length;
    bool accepted;
  } cases[] = {{1, true}, {IVP_MAX_DATA_PAYLOAD, true}, {IVP_MAX_DATA_PAYLOAD + 1, false}};
  for (const auto& c : cases) {
    int32_t sent = -1;
    bool ok = false;
    OnIvpThread([&] { ok = out->SendData(payload.data(), c.length, &sent); });
    EXPECT_EQ(ok, c.accepted) << c.length;
    EXPECT_EQ(sent, c.accepted ? c.length : 0) << c.length;
  }
  size_t received = 0;
  ASSERT_TRUE(WaitFor([&] {
    OnIvpThread([&] { received = sink.sizes.size(); });
    return received == 2;
  }));
  OnIvpThread([&] {
    EXPECT_EQ(sink.sizes, (std::vector<int32_t>{1, IVP_MAX_DATA_PAYLOAD}));
    in->ClearDataProcessor();
  });
  EXPECT_EQ(sink.connection, nullptr);

  // The command thread's settings reach a running call through the list.
  std::thread command([&] {
    manager->WithConnection(out->GetRemoteAddressKey(), [](IVPConnection* c) {
      ASSERT_NE(c, nullptr);
      c->SetInputGain(-6);
      c->SetOutputGainOffset(3);
      c->SetVolumeForIncomingUser(0, 5, 0, 9, 7000);
      c->SetVolumeForIncomingUser(0, 5, 0, 9, -1);
      c->PauseMedia(IVP_MEDIA_BOTH);
      c->ResumeMedia(IVP_MEDIA_INCOMING);
      c->SetEchoCancelParameter(4);
      c->SetFFTDetectionParameter(1);
      ivpmedia_statistics stats{};
      EXPECT_TRUE(c->GetMediaStatistics(&stats, true));
    });
  });
  command.join();
  ivpmedia_direct_ap* ap = out->GetAudioProcessorAction()->GetAudioProcessor();
  EXPECT_EQ(ap->incoming.load()->paused.load(), 0);
  EXPECT_NE(ap->outgoing.load()->paused.load(), 0);
  // The echo value reaches the media state; the FFT value stays on the call.
  EXPECT_EQ(ivpmedia_get_echo_cancel(ap), 4);
  EXPECT_EQ(out->GetEchoCancelParameter(), 4);
  EXPECT_EQ(out->GetFFTDetectionParameter(), 1);
  HangUpAndWait(out);
  EXPECT_EQ(audio.deregistrations.load(), 2);
  EXPECT_GE(audio.finishPolls.load(), 2);
}

TEST_F(ManagerCall, RefusedRegistrationIsNeverDeregistered)
{
  audio.refuse = true;
  IVPConnection* out = Call(Parameters(0x20, 16000, 4, false));
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(WaitFor([&] { return audio.registrations.load() == 2; }));
  EXPECT_FALSE(out->IsRegistered());
  HangUpAndWait(out);
  EXPECT_EQ(audio.deregistrations.load(), 0);
  EXPECT_EQ(audio.finishPolls.load(), 0);
}

TEST_F(ManagerCall, CallThatNeverConnectsEnds)
{
  uint16_t silentPort = 0;
  const int silent = ivpsupport::LoopbackSocket(&silentPort);
  IVPConnectionParameters p = Parameters(0x40, 16000, 20, false);
  p.remotePort = silentPort;
  IVPConnection* out = Call(p);
  ASSERT_NE(out, nullptr);
  const uint16_t callno = out->GetCallNumber();
  EXPECT_EQ(out->GetAudioProcessorAction(), nullptr);
  ivpmedia_statistics stats{};
  EXPECT_FALSE(out->GetMediaStatistics(&stats, false));
  // Without media the call keeps its echo and FFT values.
  out->SetEchoCancelParameter(2);
  out->SetFFTDetectionParameter(3);
  EXPECT_EQ(out->GetEchoCancelParameter(), 2);
  EXPECT_EQ(out->GetFFTDetectionParameter(), 3);
  EXPECT_TRUE(manager->HangUpConnection(out));
  ASSERT_TRUE(WaitFor([&] { return manager->GetConnectionCount() == 0; }));
  // The unanswered hang-up runs out of tries; the processor then goes.
  EXPECT_TRUE(WaitFor(
      [&] {
        Advance(500);
        return ivp_processor_get(callno) == nullptr;
      },
      20000));
  EXPECT_EQ(audio.registrations.load(), 0);
  EXPECT_EQ(audio.deregistrations.load(), 0);
  EXPECT_EQ(audio.finishPolls.load(), 0);
  ::close(silent);
}

TEST_F(ManagerCall, RefusedPlacementLeavesNoConnection)
{
  struct Case {
    const char* what;
    const char* host;
    bool encrypted;
    const char* key;
  };
  const Case cases[] = {
      {"a host that does not resolve", "no-such-host.invalid", false, IVP_DEFAULT_CANDIDATE_KEY},
      {"an encrypted call with a key that is not 32 hexadecimal digits", "127.0.0.1", true, "0123"},
  };
  for (const Case& c : cases) {
    IVPConnectionParameters p = Parameters(0x40, 16000, 20, c.encrypted);
    p.remoteHost = c.host;
    p.key = c.key;
    EXPECT_EQ(Call(p), nullptr) << c.what;
    EXPECT_EQ(manager->GetConnectionCount(), 0u) << c.what;
  }
}

}  // namespace
