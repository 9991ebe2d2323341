// The receiver: a bounded amount of work per pass, floods that do not starve
// good frames, every malformed datagram dropped, mini frames delivered to
// their call (decrypted when it is encrypted).
#include "engineHarness.h"

#include <gtest/gtest.h>

#include <vector>

using namespace ivptest;

namespace {

constexpr uint16_t kPeerCall = 33;

std::vector<uint8_t> Mini(size_t size, uint8_t fill = 0x11)
{
  std::vector<uint8_t> m(size, fill);
  m[0] = 0;
  m[1] = kPeerCall;
  return m;
}

class IvpReceiver : public testing::Test {
 protected:
  void SetUp() override { receiver = engine.receiver->GetReceiver(); }
  int Read() { return ivp_receiver_read_socket(receiver); }
  int Media(const ivp_processor* p) { return engine.recorder.calls[p->callno].media; }

  ivp_processor* Known(bool encrypted) { return KnownCall(raw, kPeerCall, encrypted); }

  Engine engine;
  RawPeer raw;
  const int peer = raw.fd;
  ivp_receiver* receiver = nullptr;
};

}  // namespace

TEST_F(IvpReceiver, WorkPerPassIsBounded)
{
  ivp_processor* p = Known(false);
  for (int i = 0; i < 150; ++i)
    SendTo(peer, engine.port, Mini(17 + 160, uint8_t(i)));
  EXPECT_EQ(Read(), 50);
  EXPECT_EQ(Media(p), 10);
  EXPECT_EQ(ivp_receiver_media_queued(receiver), 40u);
  EXPECT_EQ(Read(), 50);
  EXPECT_EQ(ivp_receiver_media_queued(receiver), 80u);
  // 130 waiting: the 30 oldest are dropped to keep 100, then 10 delivered
  EXPECT_EQ(Read(), 50);
  EXPECT_EQ(ivp_receiver_media_queued(receiver), 90u);
  EXPECT_EQ(receiver->media_overflows, 30u);
  EXPECT_EQ(Read(), 0);
  while (ivp_receiver_media_queued(receiver) > 0)
    Read();
  EXPECT_EQ(Media(p), 120);
}

TEST_F(IvpReceiver, FloodOfTinyDatagramsDoesNotStarveGoodFrames)
{
  ivp_processor* p = Known(false);
  for (int i = 0; i < 120; ++i) {
    SendTo(peer, engine.port, {0x42});
    if (i % 12 == 11)
      SendTo(peer, engine.port, Mini(17 + 20));
  }
  int passes = 0;
  while (Media(p) < 10 && passes < 20) {
    Read();
    ++passes;
  }
  EXPECT_EQ(Media(p), 10);
  EXPECT_LE(passes, 3);  // 130 datagrams, 50 a pass
}

TEST_F(IvpReceiver, MalformedDatagramsAreDropped)
{
  ivp_processor* p = Known(false);
  engine.Pass(3);  // the call's first frame is processed
  const int calls = engine.Processors();
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int delivered;
    int newCalls;
  } cases[] = {
      {"3 bytes", {0x80, 1, 0}, 0, 0},
      {"full frame of 13 bytes",
       [] {
         std::vector<uint8_t> f = FullFrame(9, 0, 1, 1, 1, 6, 4);
         f.pop_back();
         return f;
       }(),
       0, 0},
      {"mini frame of 16 bytes", Mini(16), 0, 0},
      {"mini frame of 1501 bytes", Mini(1501), 0, 0},
      {"call number 0",
       [] {
         std::vector<uint8_t> m = Mini(40);
         m[1] = 0;
         return m;
       }(),
       0, 0},
      {"mini frame of 17 bytes", Mini(17), 1, 0},
      {"mini frame of 1500 bytes", Mini(1500), 1, 0},
      {"full frame of 14 bytes from a stranger", FullFrame(9, 0, 1, 1, 1, 6, 4), 0, 1},
  };
  for (const Case& c : cases) {
    const int before = Media(p);
    SendTo(peer, engine.port, c.bytes);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    Read();
    EXPECT_EQ(Media(p) - before, c.delivered) << c.what;
    EXPECT_EQ(engine.Processors(), calls + c.newCalls) << c.what;
  }
}

TEST_F(IvpReceiver, EncryptedCallDropsWhatDoesNotDecryptToAWholeFrame)
{
  ivp_processor* p = Known(true);
  engine.Pass(3);
  ASSERT_EQ(p->state, IVP_STATE_UP);
  SendTo(peer, engine.port, Encrypted(Mini(17 + 160), IVP_MINI_CLEAR_PREFIX));
  SendTo(peer, engine.port, Encrypted(Mini(16), IVP_MINI_CLEAR_PREFIX));  // short once decrypted
  // mini frames carry no check: one in clear of whole blocks reaches the
  // media path as the garbage it decrypts to
  SendTo(peer, engine.port, Mini(2 + 16 * 11));
  SendTo(peer, engine.port, Mini(17 + 160));  // in clear, not whole blocks
  std::vector<uint8_t> cut = Encrypted(Mini(17 + 160), IVP_MINI_CLEAR_PREFIX);
  cut.resize(cut.size() - 3);  // not whole blocks
  SendTo(peer, engine.port, cut);
  // full frames: too short once decrypted, and a clear HANGUP
  std::vector<uint8_t> shortFull = FullFrame(kPeerCall, p->callno, 5, 2, 1, IVP_TYPE_IAX, IVP_IAX_HANGUP);
  shortFull.pop_back();
  SendTo(peer, engine.port, Encrypted(shortFull, IVP_FULL_CLEAR_PREFIX));
  SendTo(peer, engine.port, FullFrame(kPeerCall, p->callno, 6, 2, 1, IVP_TYPE_IAX, IVP_IAX_HANGUP));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Read();
  engine.Pass(5);
  EXPECT_EQ(Media(p), 2);  // the good frame and the garbage
  EXPECT_EQ(p->state, IVP_STATE_UP);
  EXPECT_EQ(engine.recorder.calls[p->callno].disconnected, 0);
}

TEST_F(IvpReceiver, LargestTextFrameFitsOneDatagram)
{
  ivp_processor* p = Known(true);
  engine.Pass(3);
  const std::vector<uint8_t> data(IVP_MAX_DATA_PAYLOAD, 0x5A);
  EXPECT_EQ(ivp_processor_send_data(p, data.data(), IVP_MAX_DATA_PAYLOAD), IVP_MAX_DATA_PAYLOAD);
  EXPECT_EQ(ivp_processor_send_data(p, data.data(), IVP_MAX_DATA_PAYLOAD + 1), -10);
  engine.Pass();
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(ReadFrom(peer, bytes));
  EXPECT_EQ(bytes.size(), 4u + 16u + 1472u);  // 1492: within 1500 bytes
  EXPECT_FALSE(ReadFrom(peer, bytes, 20));  // the refused one sent nothing
}
