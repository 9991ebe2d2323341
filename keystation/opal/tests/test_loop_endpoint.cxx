// The loop-back endpoint: device-test calls echo the captured frames, after a
// prefill of 10 frames in the endpoint's first test only (or none when made
// without one).
#include "localCallFixture.h"

#include <mediaengine/loopEndpoint.h>

#include <testsupport/soapPeers.h>
#include <testsupport/waitFor.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

using testsupport::WaitFor;

namespace {

struct LoopFixture : testing::Test {
  testsupport::LogCapture log;  // every level, as users run it when tracing
  localcall::Audio audio;
  localcall::Manager manager;
  localcall::PcEndPoint* pc = new localcall::PcEndPoint(manager, audio);
  LoopEndpoint* loop = new LoopEndpoint(manager);

  bool Cleared(int count)
  {
    return WaitFor([&] { return manager.cleared >= count; });
  }
};

// A loop connection whose source stream is made only once the sink has
// queued a frame: on a loaded machine the sink's patch may start writing
// before the call opens the other direction.
class LateSourceConnection : public LoopConnection {
 public:
  using LoopConnection::LoopConnection;
  OpalMediaStream* CreateMediaStream(const OpalMediaFormat& format, unsigned sessionID, bool isSource) override
  {
    if (isSource)
      waited = WaitFor([&] { return channel->GetQueuedCount() > 0; });
    return LoopConnection::CreateMediaStream(format, sessionID, isSource);
  }
  CQueueChannel* channel = nullptr;
  static inline std::atomic<bool> waited{false};
};

class LateSourceEndpoint : public LoopEndpoint {
 public:
  explicit LateSourceEndpoint(OpalManager& manager) : LoopEndpoint(manager, "late", 0) {}
  LoopConnection* CreateConnection(OpalCall& call, const PString& token, void*) override
  {
    auto* connection = new LateSourceConnection(call, *this, token);
    connection->channel = GetLoopChannel();
    return connection;
  }
};

}  // namespace

TEST_F(LoopFixture, PartiesTokensAndWhichSidePlacesTheCall)
{
  struct Case {
    const char* partyA;
    const char* partyB;
    bool accepted;
    const char* loopToken;  // of this endpoint's connection, numbered in order
  };
  const Case cases[] = {
      {"pc:dev", "lo: TestDevice", true, "lo: TestDevice:0"},
      {"pc:dev", "lo", false, nullptr},  // counts too: the next token ends in 2
      {"lo:a", "pc:dev", true, "lo:a:2"},  // the loop connection places the call
  };
  int cleared = 0, established = 0;
  for (const Case& c : cases) {
    PString token;
    ASSERT_TRUE(manager.SetUpCall(c.partyA, c.partyB, token)) << c.partyB;
    if (c.accepted) {
      ASSERT_TRUE(WaitFor([&] { return manager.established > established; })) << c.partyB;
      ++established;
      const PStringList tokens = loop->GetAllConnections();
      ASSERT_EQ(tokens.GetSize(), 1) << c.partyB;
      EXPECT_EQ(tokens[0], c.loopToken);
      manager.ClearCall(token);
    } else {
      EXPECT_EQ(loop->GetConnectionCount(), 0);
      EXPECT_EQ(log.Count(std::string("Wrong remote party: ") + c.partyB), 1);
    }
    ASSERT_TRUE(Cleared(++cleared)) << c.partyB;
  }
}

TEST_F(LoopFixture, EchoWaitsForThePrefillInTheFirstTestOnly)
{
  // The first test: silence until 10 frames were written, then every frame
  // in order from the first.
  PString token;
  ASSERT_TRUE(manager.SetUpCall("pc:dev", "lo: TestDevice", token));
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& f : audio.Frames())
      if (f.first >= 5)
        return true;
    return false;
  }));
  manager.ClearCall(token);
  ASSERT_TRUE(Cleared(1));

  std::vector<localcall::Audio::Frame> frames = audio.Frames();
  auto echoed = std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.first != 0; });
  ASSERT_NE(echoed, frames.end());
  EXPECT_EQ(echoed->first, 1);
  EXPECT_GE(echoed->producedThen, LoopEndpoint::LoopPrefill);
  int last = 0;
  for (auto f = echoed; f != frames.end(); ++f) {
    if (f->first == 0)
      continue;  // the queue ran empty for a moment
    EXPECT_EQ(f->first, last + 1) << "frames come back once each, in order";
    last = f->first;
    EXPECT_EQ(f->bytes, LoopMediaStream::FrameBytes);
  }

  // The next test starts from an empty queue without a prefill: frames come
  // back although the source sends fewer than the prefill.
  const int before = audio.produced;
  audio.lastFrame = before + 3;
  const size_t seen = frames.size();
  ASSERT_TRUE(manager.SetUpCall("pc:dev", "lo: TestDevice", token));
  ASSERT_TRUE(WaitFor([&] {
    const auto now = audio.Frames();
    return std::any_of(now.begin() + long(seen), now.end(), [&](const auto& f) { return f.first > before; });
  }));
  manager.ClearCall(token);
  ASSERT_TRUE(Cleared(2));
  frames = audio.Frames();
  echoed = std::find_if(frames.begin() + long(seen), frames.end(), [](const auto& f) { return f.first != 0; });
  ASSERT_NE(echoed, frames.end());
  EXPECT_EQ(echoed->first, before + 1) << "nothing of the first test is left in the queue";
}

TEST_F(LoopFixture, EndpointWithoutPrefillEchoesItsFirstTestAtOnce)
{
  // An echo that must not lag (a far end's): frames come back with no
  // standing queue in front of them, although the source sends fewer than
  // a prefill.
  audio.lastFrame = 3;
  auto* echo = new LoopEndpoint(manager, "echo", 0);
  PString token;
  ASSERT_TRUE(manager.SetUpCall("pc:dev", "echo: TestDevice", token));
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& f : audio.Frames())
      if (f.first >= 3)
        return true;
    return false;
  }));
  EXPECT_EQ(echo->GetConnectionCount(), 1);
  manager.ClearCall(token);
  ASSERT_TRUE(Cleared(1));
  const std::vector<localcall::Audio::Frame> frames = audio.Frames();
  const auto echoed = std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.first != 0; });
  ASSERT_NE(echoed, frames.end());
  EXPECT_EQ(echoed->first, 1);
  EXPECT_EQ(loop->GetLoopChannel()->GetQueuedCount(), 0) << "the other endpoint's queue is its own";
}

TEST_F(LoopFixture, FramesQueuedBeforeTheSourceStreamIsMadeAreEchoed)
{
  // Two tests in a row: the second one's first frame, written while the
  // call has no source stream yet, comes back first, and nothing of the
  // first test's queue does.
  new LateSourceEndpoint(manager);
  int before = 0;
  for (int test = 1; test <= 2; ++test) {
    SCOPED_TRACE(test);
    const size_t seen = audio.FrameCount();
    LateSourceConnection::waited = false;
    PString token;
    ASSERT_TRUE(manager.SetUpCall("pc:dev", "late: TestDevice", token));
    ASSERT_TRUE(WaitFor([&] {
      const auto now = audio.Frames();
      return std::count_if(now.begin() + long(seen), now.end(), [&](const auto& f) { return f.first > before; }) >= 3;
    }));
    EXPECT_TRUE(LateSourceConnection::waited.load()) << "the sink queued a frame before the source was made";
    manager.ClearCall(token);
    ASSERT_TRUE(Cleared(test));
    const std::vector<localcall::Audio::Frame> frames = audio.Frames();
    const auto echoed =
        std::find_if(frames.begin() + long(seen), frames.end(), [](const auto& f) { return f.first != 0; });
    ASSERT_NE(echoed, frames.end());
    EXPECT_EQ(echoed->first, before + 1);
    before = audio.produced;
  }
}
