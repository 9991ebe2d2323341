// HDLC frames: FCS, control fields, stuffing, the checks on received frames,
// the retransmission timer, and deframing across reads.
#include <hdlc/hdlcdeframer.h>
#include <hdlc/hdlcframe.h>

#include <testsupport/schedulerThread.h>
#include <testsupport/waitFor.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace hdlc;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes Encoded(CHdlcFrame& frame)
{
  const BYTE* p = nullptr;
  PINDEX n = 0;
  EXPECT_TRUE(frame.Encode(p, n));
  return Bytes(p, p + n);
}

struct Collect : CHdlcDeframer::Sink {
  void OnDeframed(const uint8_t* b, size_t n) override { frames.emplace_back(b, b + n); }
  void OnLostSynchronisation() override { ++lostSync; }
  void OnFrameTooLong() override { ++tooLong; }
  std::vector<Bytes> frames;
  int lostSync = 0;
  int tooLong = 0;
};

}  // namespace

TEST(HdlcFrame, FcsAndTheLinkCommandsOnTheWire)
{
  const std::string check = "123456789";
  EXPECT_EQ(Fcs16(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0x906E);

  CHdlcFrame sabme(KindU, AddressCommand, FunctionSABME);
  sabme.SetPollFinal(true);
  EXPECT_EQ(Encoded(sabme), (Bytes{0x7E, 0x01, 0x7F, 0xEF, 0x9D, 0x7E}));
  EXPECT_EQ(sabme.GetFunction(), FunctionSABME);
  EXPECT_TRUE(sabme.GetPollFinal());

  CHdlcFrame ua(KindU, AddressResponse, FunctionUA);
  ua.SetPollFinal(true);
  EXPECT_EQ(Encoded(ua), (Bytes{0x7E, 0x03, 0x73, 0x33, 0x64, 0x7E}));
  EXPECT_EQ(ua.GetFunction(), FunctionUA);

  const BYTE info[] = {0x7E, 0x7D, 0x01};
  CHdlcFrame i(AddressCommand, info, 3);
  i.SetSendSequence(5);
  i.SetAckSequence(9);
  const Bytes wire = Encoded(i);
  EXPECT_EQ(Bytes(wire.begin() + 2, wire.begin() + 4), (Bytes{0x0A, 0x12}));
  EXPECT_EQ(Bytes(wire.begin() + 4, wire.begin() + 9), (Bytes{0x7D, 0x5E, 0x7D, 0x5D, 0x01}));
  EXPECT_LE(wire.size(), IFrameWorstCaseSize(info, 3));
  EXPECT_EQ(IFrameWorstCaseSize(info, 3), 11u + 5u);

  CHdlcFrame rr(KindS, AddressResponse, FunctionRR);
  rr.SetPollFinal(true);
  const Bytes rrWire = Encoded(rr);
  EXPECT_EQ(Bytes(rrWire.begin() + 2, rrWire.begin() + 4), (Bytes{0x01, 0x01}));
}

// A frame built from the bytes between two flags is encoded however few
// bytes its FCS covers; only one with no room for the FCS is refused.
TEST(HdlcFrame, EncodeWritesTheFcsOverAnyCoveredLength)
{
  struct Case {
    Bytes between;  // covered bytes, then two bytes the FCS replaces
    bool encoded;
    Bytes wire;
  };
  const std::vector<Case> cases = {
      {{}, false, {}},
      {{0x97}, false, {}},
      {{0x00, 0x00}, true, {0x7E, 0x00, 0x00, 0x7E}},  // empty range: FCS 0x0000
      {{0x97, 0x00, 0x00}, true, {0x7E, 0x97, 0x4E, 0x10, 0x7E}},  // FCS 0x104E, low byte first
      {{0x60, 0x00, 0x00}, true, {0x7E, 0x60, 0x7D, 0x5E, 0x93, 0x7E}},  // FCS 0x937E, its 0x7E stuffed
      {{0x01, 0x7F, 0x00, 0x00}, true, {0x7E, 0x01, 0x7F, 0xEF, 0x9D, 0x7E}},  // a SABME
  };
  for (const Case& k : cases) {
    CHdlcFrame f(k.between.data(), PINDEX(k.between.size()));
    const BYTE* p = nullptr;
    PINDEX n = -1;
    ASSERT_EQ(f.Encode(p, n), k.encoded) << k.between.size();
    EXPECT_EQ(p != nullptr ? Bytes(p, p + n) : Bytes(), k.wire) << k.between.size();
  }
}

// What a receiver reads from the bytes between two flags.
TEST(HdlcFrame, ReceivedFramesAreCheckedBeforeTheyAreRead)
{
  CHdlcFrame i(AddressCommand, reinterpret_cast<const BYTE*>("abc"), 3);
  i.SetSendSequence(127);
  i.SetAckSequence(64);
  i.SetPollFinal(true);
  const Bytes wire = Encoded(i);
  Collect c;
  CHdlcDeframer d;
  d.Feed(wire.data(), wire.size(), c);
  ASSERT_EQ(c.frames.size(), 1u);
  CHdlcFrame in(c.frames[0].data(), PINDEX(c.frames[0].size()));
  ASSERT_TRUE(in.CheckFCS());
  EXPECT_EQ(in.GetFrameType(), KindI);
  EXPECT_EQ(in.GetSendSequence(), 127);
  EXPECT_EQ(in.GetAckSequence(), 64);
  EXPECT_TRUE(in.GetPollFinal());
  ASSERT_EQ(in.GetPayloadSize(), 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(in.GetPayload()), 3), "abc");

  struct Case {
    Bytes between;
    bool ok;
  };
  Bytes badFcs = c.frames[0];
  badFcs[4] ^= 1;
  const std::vector<Case> cases = {
      {{}, false},
      {{0x01}, false},
      {{0x01, 0x7F, 0xEF}, false},  // 3 bytes: too short for any frame
      {{0x01, 0x7F, 0xEF, 0x9D}, true},  // a SABME
      {{0x01, 0x01, 0x12, 0x34}, false},  // S-frame needs 5 bytes
      {{0x01, 0x00, 0x12, 0x34}, false},  // so does an I-frame
      {badFcs, false},
      {c.frames[0], true},
  };
  for (const Case& k : cases) {
    CHdlcFrame f(k.between.data(), PINDEX(k.between.size()));
    EXPECT_EQ(f.CheckFCS(), k.ok) << k.between.size();
    EXPECT_GE(f.GetPayloadSize(), 0);
    f.Print(7);  // reads only what the frame holds
  }
}

TEST(HdlcDeframer, StuffedFramesSurviveEverySplitOfTheStream)
{
  Bytes payload;
  for (int i = 0; i < 300; ++i)
    payload.push_back(uint8_t(i % 3 == 0 ? 0x7E : i % 3 == 1 ? 0x7D : i));
  CHdlcFrame first(AddressCommand, payload.data(), PINDEX(payload.size()));
  CHdlcFrame second(KindS, AddressResponse, FunctionRR);
  second.SetAckSequence(0x3E);  // control byte 0x7C, FCS bytes vary
  Bytes stream = {0x55, 0x66};  // noise before the first flag is skipped
  for (CHdlcFrame* f : {&first, &second}) {
    const Bytes w = Encoded(*f);
    stream.insert(stream.end(), w.begin(), w.end());
  }
  const Bytes plainFirst(first.GetBytes() + 1, first.GetBytes() + first.GetLength() - 1);
  const Bytes plainSecond(second.GetBytes() + 1, second.GetBytes() + second.GetLength() - 1);
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    Collect c;
    CHdlcDeframer d;
    d.Feed(stream.data(), cut, c);
    d.Feed(stream.data() + cut, stream.size() - cut, c);
    ASSERT_EQ(c.frames.size(), 2u) << cut;
    EXPECT_EQ(c.frames[0], plainFirst) << cut;
    EXPECT_EQ(c.frames[1], plainSecond) << cut;
    EXPECT_EQ(c.lostSync + c.tooLong, 0);
  }
}

TEST(HdlcDeframer, DamagedStreams)
{
  struct Case {
    const char* what;
    Bytes stream;
    size_t frames;
    int lostSync;
  };
  const std::vector<Case> cases = {
      {"double flag", {0x7E, 0x7E, 0x01, 0x7F, 0xEF, 0x9D, 0x7E}, 1, 1},
      {"unknown escape drops both", {0x7E, 0x01, 0x7D, 0x11, 0x7F, 0x7E}, 1, 0},
      {"escape before a flag", {0x7E, 0x01, 0x7D, 0x7E, 0x7E, 0x02, 0x7E}, 2, 0},
      {"no flag", {0x01, 0x02, 0x03}, 0, 0},
  };
  for (const Case& k : cases) {
    Collect c;
    CHdlcDeframer d;
    d.Feed(k.stream.data(), k.stream.size(), c);
    EXPECT_EQ(c.frames.size(), k.frames) << k.what;
    EXPECT_EQ(c.lostSync, k.lostSync) << k.what;
  }
  {
    Collect c;
    CHdlcDeframer d;
    d.Feed(Bytes{0x7E, 0x01, 0x7D, 0x11, 0x7F, 0x7E}.data(), 6, c);
    EXPECT_EQ(c.frames.at(0), (Bytes{0x01, 0x7F}));
  }
  // 70,000 bytes after an opening flag: one warning, no frame, nothing
  // written past the buffer (AddressSanitizer watches), and the next frame
  // is found again.
  Bytes flood(70000, 0x41);
  flood.insert(flood.begin(), 0x7E);
  Collect c;
  CHdlcDeframer d;
  d.Feed(flood.data(), flood.size(), c);
  EXPECT_EQ(c.tooLong, 1);
  EXPECT_TRUE(c.frames.empty());
  const Bytes next = {0x7E, 0x01, 0x7F, 0xEF, 0x9D, 0x7E};
  d.Feed(next.data(), next.size(), c);
  EXPECT_EQ(c.frames.size(), 1u);
}

TEST(HdlcFrame, RetransmissionTimerWakesTheSender)
{
  testsupport::SchedulerThread::EnsureRunning();
  struct Sender : HdlcFrameSender {
    void WakeForResend() override { ++wakes; }
    std::atomic<int> wakes{0};
  } sender;
  CHdlcFrame s(KindS, AddressCommand, FunctionRR);
  s.StartTimer(&sender, PTimeInterval(5));
  EXPECT_FALSE(s.IsTimerRunning());  // S-frames are never retransmitted

  for (BYTE kind : {KindI, KindU}) {
    std::unique_ptr<CHdlcFrame> f = kind == KindI ? std::make_unique<CHdlcFrame>(AddressCommand, nullptr, 0)
                                                  : std::make_unique<CHdlcFrame>(KindU, AddressCommand, FunctionSABME);
    sender.wakes = 0;
    f->StartTimer(&sender, PTimeInterval(5));
    EXPECT_FALSE(f->IsResendNeeded());
    // The timer marks the frame, then wakes the sender.
    ASSERT_TRUE(testsupport::WaitFor([&] { return f->IsResendNeeded() && sender.wakes.load() > 0; }));
    EXPECT_EQ(sender.wakes.load(), 1);
    f->StartTimer(&sender, PTimeInterval(10000));  // restarting clears the flag
    EXPECT_FALSE(f->IsResendNeeded());
    f->ForceResend();
    EXPECT_TRUE(f->IsResendNeeded());
    EXPECT_FALSE(f->IsTimerRunning());
  }
  // A frame deleted while its timer runs is never called back.
  auto doomed = std::make_unique<CHdlcFrame>(AddressCommand, nullptr, 0);
  sender.wakes = 0;
  doomed->StartTimer(&sender, PTimeInterval(1));
  doomed.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a late callback would touch freed memory
  EXPECT_LE(sender.wakes.load(), 1);
}
