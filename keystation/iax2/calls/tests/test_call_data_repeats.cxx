// Panel data frames on a path that repeats, loses and reorders datagrams.
// Data frames are sent once and never resent (the data link above recovers
// losses), so their lost numbers leave gaps that are never filled: each
// data frame still reaches the data stream once at most, in the order it
// came, and frames sent after lost ones are never taken for repeats, through
// many wraps of the 8-bit numbers. Digits sent meanwhile are resent after
// lost ACKs and arrive once each.
#include <testsupport/relayedCall.h>

#include <iax2/calls/iax2Transmit.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

using namespace iax2test;

namespace {

class CallDataRepeats : public RelayedCallTest {
 protected:
  CallDataRepeats() : RelayedCallTest(20) {}  // 10 tries: a lossy path never runs a digit out

  // A call (with a call number of its own, so that late resends of an
  // earlier call never reach it), the caller's data sink and the callee's
  // data source.
  void EstablishWithData(int srcCall)
  {
    ASSERT_NO_FATAL_FAILURE(Establish(CallString(relay->Port(), kKey, true, srcCall), 15000));
    ASSERT_NO_FATAL_FAILURE(WaitForDataStreams());
    sink = caller.Connection()->GetDataMediaStreamRef(false);
    source = callee.Connection()->GetDataMediaStreamRef(true);
    source->SetIdleReadTime(PTimeInterval(50));
    pending.clear();
    read.clear();
  }

  void Clear()
  {
    sink.reset();
    source.reset();
    caller.manager.ClearCall(callToken);
    ASSERT_TRUE(
        WaitFor([&] { return caller.manager.GetCallCount() == 0 && callee.manager.GetCallCount() == 0; }, 15000));
    caller.manager.ResetInput();
    callee.manager.ResetInput();
  }

  void Send(int first, int count)
  {
    for (int i = first; i < first + count; ++i) {
      const std::string packet = "d" + std::to_string(i) + ";";
      PINDEX written = 0;
      ASSERT_TRUE(sink->WriteData(reinterpret_cast<const BYTE*>(packet.data()), PINDEX(packet.size()), written));
    }
  }

  // Reads the callee's data stream into `read` until packet `last` came
  // (-1: until the stream stays idle) or the time runs out.
  void ReadUntil(int last, int milliseconds = 20000)
  {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end) {
      if (last >= 0 && std::find(read.begin(), read.end(), last) != read.end())
        return;
      BYTE buffer[256];
      PINDEX length = 0;
      ASSERT_TRUE(source->ReadData(buffer, sizeof(buffer), length));
      if (length == 0 && last < 0)
        return;
      pending.append(reinterpret_cast<const char*>(buffer), size_t(length));
      for (size_t end = pending.find(';'); end != std::string::npos; end = pending.find(';')) {
        ASSERT_EQ(pending[0], 'd') << pending;
        read.push_back(std::stoi(pending.substr(1, end - 1)));
        pending.erase(0, end + 1);
      }
    }
  }

  static std::string Sorted(std::string s)
  {
    std::sort(s.begin(), s.end());
    return s;
  }

  std::shared_ptr<XambIAX2DataMediaStream> sink, source;
  std::string pending;
  std::vector<int> read;  // packet numbers in the order read
};

TEST_F(CallDataRepeats, DataFrameDeliveredTwiceReachesTheStreamOnce)
{
  ASSERT_NO_FATAL_FAILURE(EstablishWithData(7));
  relay->SetLoss(0.0, 1.0, 0.0);  // every datagram twice
  // Over 600 data frames: the 8-bit numbers wrap twice. Sent in batches the
  // reader keeps up with, so the loopback path loses nothing.
  const int total = 600, batch = 20;
  for (int first = 0; first < total; first += batch) {
    ASSERT_NO_FATAL_FAILURE(Send(first, batch));
    ASSERT_NO_FATAL_FAILURE(ReadUntil(first + batch - 1));
  }
  // The twin of the last frame came before this one.
  ASSERT_NO_FATAL_FAILURE(Send(total, 1));
  ASSERT_NO_FATAL_FAILURE(ReadUntil(total));
  std::vector<int> expected(total + 1);
  for (int i = 0; i <= total; ++i)
    expected[size_t(i)] = i;
  EXPECT_EQ(read, expected);
  ASSERT_NO_FATAL_FAILURE(Clear());
}

TEST_F(CallDataRepeats, LossyPathNeverRepeatsADataFrameNorDropsOneAfterAGap)
{
  struct Case {
    const char* name;
    double drop, duplicate, reorder;
  };
  const Case cases[] = {{"lossy with repeats", 0.2, 0.2, 0.0}, {"lossy, repeated and reordered", 0.15, 0.2, 0.1}};
  const std::string digits = "0123456789*#ABCD";
  int srcCall = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(EstablishWithData(++srcCall));
    relay->SetLoss(c.drop, c.duplicate, c.reorder);
    // 400 data frames, with a digit between batches: lost data frames leave
    // gaps for good, lost ACKs make the caller resend digits.
    const int lossy = 400, batch = 25;
    auto conn = caller.Connection();
    ASSERT_NE(conn, nullptr);
    XambIAX2Transmit* tx = caller.iax->GetTransmitter();
    for (int first = 0, d = 0; first < lossy; first += batch, ++d) {
      ASSERT_NO_FATAL_FAILURE(Send(first, batch));
      conn->SendUserInputTone(digits[size_t(d) % digits.size()]);
      ASSERT_NO_FATAL_FAILURE(ReadUntil(-1));
      // The digit acknowledged before the next batch: its resends never
      // come after more than half the 8-bit space of newer frames, where
      // an 8-bit number cannot tell them from new ones.
      EXPECT_TRUE(WaitFor([&] { return tx->GetAckingFramesCount() == 0; }, 20000));
    }
    EXPECT_TRUE(WaitFor([&] { return callee.manager.Input().size() >= digits.size(); }, 30000));
    EXPECT_GT(relay->dropped.load(), 0);

    // A clean path again: every frame sent from now on arrives.
    relay->SetLoss(0.0, 0.0, 0.0);
    ASSERT_NO_FATAL_FAILURE(Send(lossy, 20));
    ASSERT_NO_FATAL_FAILURE(ReadUntil(lossy + 19));
    for (int i = lossy; i < lossy + 20; ++i)
      EXPECT_NE(std::find(read.begin(), read.end(), i), read.end()) << "frame " << i << " sent after the gaps";

    EXPECT_EQ(std::set<int>(read.begin(), read.end()).size(), read.size()) << "a data frame came twice";
    if (c.reorder == 0.0) {
      EXPECT_TRUE(std::is_sorted(read.begin(), read.end()));
    }
    EXPECT_LT(read.size(), size_t(lossy + 20));  // some were lost for good
    EXPECT_EQ(Sorted(callee.manager.Input()), Sorted(digits));
    ASSERT_NO_FATAL_FAILURE(Clear());
    relay->dropped = 0;
  }
}

}  // namespace
