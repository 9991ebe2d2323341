// The echo-canceller stage on its own: a canceller that speexdsp refuses.
#include <trunkhost/ivpmedia/ivpMediaEcho.h>

#include <gtest/gtest.h>

#include <testsupport/soapPeers.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

namespace {

struct EchoStageDeleter {
  void operator()(ivpmedia_echo* echo) const { ivpmedia_echo_destroy(echo); }
};
using EchoStage = std::unique_ptr<ivpmedia_echo, EchoStageDeleter>;

std::atomic<int> g_refusedCancellers{0};
SpeexEchoState_* RefuseCanceller(int /*frameSize*/, int /*filterLength*/)
{
  ++g_refusedCancellers;
  return nullptr;
}

std::vector<uint8_t> EchoTestPacket(int samples, int start)
{
  std::vector<uint8_t> pcm(size_t(samples) * 2);
  for (int i = 0; i < samples; ++i) {
    const int16_t s = int16_t((start + i) * 37 % 2000 - 1000);
    std::memcpy(pcm.data() + 2 * i, &s, 2);
  }
  return pcm;
}

// A call whose canceller is refused: its packets pass unchanged and the
// refusal is logged once, not once per packet (about fifty a second). A
// switch-off and on does not ask again for the same size; a new size is
// asked for once more, silently, and one speexdsp accepts is cleaned.
TEST(IvpMediaEcho, ARefusedCancellerIsLoggedOncePerCallAndItsPacketsPassUnchanged)
{
  testsupport::LogCapture log;
  g_refusedCancellers = 0;
  EchoStage echo(ivpmedia_echo_create());
  echo->make_canceller = &RefuseCanceller;
  ivpmedia_echo_set(echo.get(), 1);
  const struct {
    int samples;
    int rate;
    bool switchOffFirst;
  } rounds[] = {{320, 16000, false}, {320, 16000, true}, {160, 8000, false}};
  int start = 0;
  for (const auto& round : rounds) {
    if (round.switchOffFirst) {
      ivpmedia_echo_set(echo.get(), 0);
      std::vector<uint8_t> pcm = EchoTestPacket(round.samples, start);
      EXPECT_FALSE(ivpmedia_echo_capture(echo.get(), pcm.data(), round.samples, round.rate));
      ivpmedia_echo_set(echo.get(), 1);
    }
    for (int packet = 0; packet < 100; ++packet, start += round.samples) {
      std::vector<uint8_t> pcm = EchoTestPacket(round.samples, start);
      ivpmedia_echo_played(echo.get(), pcm.data(), int32_t(pcm.size()), round.rate, round.rate, round.samples);
      const std::vector<uint8_t> sent = pcm;
      ASSERT_FALSE(ivpmedia_echo_capture(echo.get(), pcm.data(), round.samples, round.rate));
      ASSERT_EQ(pcm, sent);
    }
  }
  EXPECT_EQ(g_refusedCancellers.load(), 2) << "once for each size and rate";

  // The first packet of a new canceller starts its reference afresh; the
  // next one is cleaned.
  echo->make_canceller = nullptr;
  std::vector<uint8_t> pcm = EchoTestPacket(480, 0);
  EXPECT_FALSE(ivpmedia_echo_capture(echo.get(), pcm.data(), 480, 48000));
  ivpmedia_echo_played(echo.get(), pcm.data(), int32_t(pcm.size()), 48000, 48000, 480);
  EXPECT_TRUE(ivpmedia_echo_capture(echo.get(), pcm.data(), 480, 48000)) << "a canceller speexdsp makes";

  ASSERT_TRUE(testsupport::LogCapture::WaitForHandedOverLines());
  EXPECT_EQ(log.Count("ivpmedia echo canceller refused for 320 samples at 16000 Hz"), 1);
  EXPECT_EQ(log.Count("ivpmedia echo canceller refused"), 1);
}

}  // namespace
