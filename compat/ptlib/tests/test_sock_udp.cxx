// UDP sockets on loopback: exclusive binding, whole datagrams with their
// sender, concurrent writers, error texts and waking a blocked reader.
#include <ptlib/sockets.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <set>
#include <thread>
#include <vector>

namespace {

// Exercises PUDPSocket with real sockets on the local machine, so no outside network is needed.
// Each test binds its own sockets to ports picked by the system, sends with WriteTo and checks
// what ReadFrom delivers, including the sender's address and port. Failures are read back through
// separate error slots for the last read and the last write. Where a second thread reads, its
// results are plain variables that the test looks at only after joining it.
const PIPSocket::Address loopback = PIPSocket::Address::GetLoopback();

TEST(SockUdp, ListensOnAnEphemeralPortAndReportsIt)
{
  PUDPSocket s;
  // Port 0 lets the system choose a free port, so tests running side by side do not collide; the
  // number is then learned from GetPort.
  ASSERT_TRUE(s.Listen(PIPSocket::Address::GetAny(), 0, 0));
  EXPECT_TRUE(s.IsOpen());
  EXPECT_NE(s.GetPort(), 0);
  PIPSocket::Address local;
  uint16_t port = 0;
  ASSERT_TRUE(s.GetLocalAddress(local, port));
  EXPECT_TRUE(local.IsAny());
  EXPECT_EQ(port, s.GetPort());
  EXPECT_TRUE(s.Close());
  EXPECT_FALSE(s.IsOpen());
  // Closing a socket that is no longer open reports failure, so a second Close is harmless but not
  // silent.
  EXPECT_FALSE(s.Close());
}

TEST(SockUdp, SecondBindToAUsedPortFailsEvenWhenReuseIsAsked)
{
  PUDPSocket first;
  ASSERT_TRUE(first.Listen(PIPSocket::Address::GetAny(), 0, 0, PUDPSocket::CanReuseAddress));
  PUDPSocket second;
  // CanReuseAddress is set on both sockets and must still not let them share a port.
  EXPECT_FALSE(second.Listen(PIPSocket::Address::GetAny(), 0, first.GetPort(), PUDPSocket::CanReuseAddress));
  EXPECT_EQ(second.GetErrorNumber(), EADDRINUSE);
  EXPECT_FALSE(second.GetErrorText().empty());
  EXPECT_FALSE(second.IsOpen());
  // The search for a free port moves on.
  EXPECT_TRUE(second.Listen(PIPSocket::Address::GetAny(), 0, 0, PUDPSocket::CanReuseAddress));
}

TEST(SockUdp, TypeOfServiceIsApplied)
{
  PUDPSocket s;
  ASSERT_TRUE(s.Listen(loopback, 0, 0));
  ASSERT_TRUE(s.SetOption(IP_TOS, 0xB8, IPPROTO_IP));
  int value = 0;
  ASSERT_TRUE(s.GetOption(IP_TOS, value, IPPROTO_IP));
  EXPECT_EQ(value, 0xB8);
}

TEST(SockUdp, ReadsWholeDatagramsWithTheirSender)
{
  PUDPSocket rx, tx;
  ASSERT_TRUE(rx.Listen(loopback, 0, 0));
  ASSERT_TRUE(tx.Listen(loopback, 0, 0));
  // The empty datagram sits in the middle to show that it is delivered as one of its own and does
  // not end the sequence; 1500 fills the read buffer exactly.
  const std::vector<int> sizes = {1, 14, 1400, 0, 1500};
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::vector<uint8_t> out(size_t(sizes[i]), uint8_t(i + 1));
    ASSERT_TRUE(tx.WriteTo(out.data(), int(out.size()), loopback, rx.GetPort()));
    EXPECT_EQ(tx.GetLastWriteCount(), sizes[i]);
  }
  for (size_t i = 0; i < sizes.size(); ++i) {
    uint8_t in[1500];
    // Fill values run from 1 to 5, so zeroed bytes that a read failed to write cannot pass the
    // check below.
    std::memset(in, 0, sizeof(in));
    PIPSocket::Address from;
    uint16_t fromPort = 0;
    ASSERT_TRUE(rx.WaitForRead(2000));
    ASSERT_TRUE(rx.ReadFrom(in, sizeof(in), from, fromPort));
    EXPECT_EQ(rx.GetLastReadCount(), sizes[i]);
    EXPECT_EQ(from, loopback);
    EXPECT_EQ(fromPort, tx.GetPort());
    for (int b = 0; b < sizes[i]; ++b)
      ASSERT_EQ(in[b], uint8_t(i + 1));
  }
  // All five datagrams are consumed, so a poll with no wait finds nothing, and that timeout must
  // not be recorded as a read error.
  EXPECT_FALSE(rx.WaitForRead(0));
  EXPECT_EQ(rx.GetErrorNumber(PUDPSocket::LastReadError), 0);
}

TEST(SockUdp, WritersOnSeveralThreadsSendIntactDatagrams)
{
  PUDPSocket rx, tx;
  ASSERT_TRUE(rx.Listen(loopback, 0, 0));
  ASSERT_TRUE(tx.Listen(loopback, 0, 0));
  const int writers = 4, perWriter = 100, size = 200;
  std::set<int> seen;
  bool intact = true;
  // Credit-based pacing keeps the receive buffer from overflowing, so the
  // test sees every datagram while the writers still overlap.
  std::atomic<int> inFlight{0};
  std::atomic<bool> readerDone{false};
  std::thread reader([&] {
    uint8_t in[1500];
    PIPSocket::Address from;
    uint16_t port = 0;
    // Stops at 400 distinct datagrams or after three seconds of silence, so a loss shows as a
    // wrong count, not as a hang.
    while (int(seen.size()) < writers * perWriter && rx.WaitForRead(3000)) {
      if (!rx.ReadFrom(in, sizeof(in), from, port))
        break;
      if (rx.GetLastReadCount() != size) {
        intact = false;
        continue;
      }
      // Byte 0 is the writer and byte 1 its sequence number; the rest repeats the writer, so a
      // mixture of two datagrams is noticed.
      for (int b = 2; b < size; ++b)
        if (in[b] != in[0])
          intact = false;
      // Gives each datagram its own key: writer 3, number 99 becomes 3099. Numbers must stay below
      // 256 to fit the byte.
      seen.insert(in[0] * 1000 + in[1]);
      --inFlight;
    }
    readerDone = true;
  });
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w)
    threads.emplace_back([&, w] {
      uint8_t out[size];
      for (int n = 0; n < perWriter; ++n) {
        std::memset(out, w, sizeof(out));
        out[1] = uint8_t(n);
        // Test and increment are separate steps, so four writers that all see 31 can reach 35; the
        // limit is approximate. readerDone lets writers leave once nobody lowers the count.
        while (inFlight.load() >= 32 && !readerDone.load())
          std::this_thread::yield();
        ++inFlight;
        if (!tx.WriteTo(out, size, loopback, rx.GetPort()))
          return;
      }
    });
  for (auto& t : threads)
    t.join();
  reader.join();
  EXPECT_TRUE(intact);
  EXPECT_EQ(int(seen.size()), writers * perWriter);
}

TEST(SockUdp, ZeroByteDatagramToOwnPortWakesReaderBoundToAny)
{
  PUDPSocket s;
  ASSERT_TRUE(s.Listen(PIPSocket::Address::GetAny(), 0, 0));
  bool result = false;
  // Starts at -1 so that the expected 0 can only come from the read.
  int count = -1;
  uint16_t fromPort = 0;
  std::thread reader([&] {
    uint8_t in[1500];
    PIPSocket::Address from;
    // It does not matter whether this read begins before or after the write below, because a
    // datagram that arrives early waits in the socket.
    result = s.ReadFrom(in, sizeof(in), from, fromPort);
    count = s.GetLastReadCount();
  });
  // The local address is 0.0.0.0, which is no destination: use loopback.
  PIPSocket::Address local;
  ASSERT_TRUE(s.GetLocalAddress(local));
  ASSERT_TRUE(local.IsAny());
  uint8_t nothing = 0;
  ASSERT_TRUE(s.WriteTo(&nothing, 0, loopback, s.GetPort()));
  reader.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(fromPort, s.GetPort());
}

TEST(SockUdp, ErrorTextsAndOperationsOnAClosedSocket)
{
  EXPECT_EQ(PUDPSocket::GetErrorText(ECONNREFUSED), "Connection reset");
  EXPECT_EQ(PUDPSocket::GetErrorText(ECONNRESET), "Connection reset");
  EXPECT_EQ(PUDPSocket::GetErrorText(0), "");
  EXPECT_NE(PUDPSocket::GetErrorText(EBADF), "Connection reset");
  EXPECT_FALSE(PUDPSocket::GetErrorText(EBADF).empty());

  // The port given here is reported at once, although nothing has been opened yet.
  PUDPSocket s(4321);
  EXPECT_EQ(s.GetPort(), 4321);
  uint8_t b[4] = {};
  PIPSocket::Address from;
  uint16_t port = 0;
  EXPECT_FALSE(s.ReadFrom(b, sizeof(b), from, port));
  EXPECT_EQ(s.GetErrorNumber(PUDPSocket::LastReadError), EBADF);
  EXPECT_FALSE(s.WriteTo(b, sizeof(b), loopback, 9));
  EXPECT_EQ(s.GetErrorNumber(PUDPSocket::LastWriteError), EBADF);
  PUDPSocket open;
  ASSERT_TRUE(open.Listen(loopback, 0, 0));
  // This socket is open, so the failure comes from the unset address: EINVAL here, against EBADF
  // for the closed socket.
  EXPECT_FALSE(open.WriteTo(b, sizeof(b), PIPSocket::Address(), 9));
  EXPECT_EQ(open.GetErrorNumber(PUDPSocket::LastWriteError), EINVAL);
}

TEST(SockUdp, RefusedDestinationReadsAsConnectionReset)
{
  // With IP_RECVERR Linux reports the ICMP port-unreachable of an
  // unconnected datagram socket as ECONNREFUSED on the next read.
  PUDPSocket gone;
  ASSERT_TRUE(gone.Listen(loopback, 0, 0));
  // Noted while still bound; after Close it is a port on which nothing listens.
  const uint16_t deadPort = gone.GetPort();
  gone.Close();
  PUDPSocket s;
  ASSERT_TRUE(s.Listen(loopback, 0, 0));
  ASSERT_TRUE(s.SetOption(IP_RECVERR, 1, IPPROTO_IP));
  uint8_t b[4] = {1, 2, 3, 4};
  ASSERT_TRUE(s.WriteTo(b, sizeof(b), loopback, deadPort));
  // A pending socket error also counts as readable, so the wait succeeds although no datagram
  // came.
  ASSERT_TRUE(s.WaitForRead(2000));
  PIPSocket::Address from;
  uint16_t port = 0;
  EXPECT_FALSE(s.ReadFrom(b, sizeof(b), from, port));
  EXPECT_EQ(s.GetErrorText(PUDPSocket::LastReadError), "Connection reset");
}

}  // namespace
