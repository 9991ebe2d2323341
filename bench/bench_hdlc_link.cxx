// bench-link: ks_testsupport_link ks_testsupport_iax2data
//
// The panel data link: messages per second each way through framer and
// processor on the in-memory pair, and through an IAX2 call whose relay
// loses 20% of the datagrams each way (with the counts lost, duplicated and
// out of order); time from Send to the far side's delivery, in memory and
// over a loopback call. Each has a bare baseline: the same messages through
// the memory pipe alone, or as bare IAX2 data frames.
#include <testsupport/iax2DataLoopback.h>
#include <testsupport/memoryLink.h>

#include "benchStats.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace iax2test;
using Clock = std::chrono::steady_clock;

namespace {

// 64 bytes without a colon. The bare-frame baseline divides received lengths by this size to count
// messages.
const std::string kMessage(64, 'm');

struct MemoryPair {
  // The link is declared before the two sides, so it exists when they take its ends and is
  // destroyed after them. Waiting here for both framers to connect keeps the link's set-up out of
  // the times measured by the benchmarks.
  MemoryPair() : a(link.EndA()), b(link.EndB())
  {
    SchedulerThread::EnsureRunning();
    link.SetReadPeriodMs(5);
    a.Open();
    b.Open();
    WaitFor([&] { return a.Framer().IsConnected() && b.Framer().IsConnected(); }, 10000);
  }
  testsupport::MemoryLink link;
  testsupport::LinkSide a, b;
};

// Messages each way, both directions at once.
void BM_MemoryLinkMessagesEachWay(benchmark::State& state)
{
  const int n = int(state.range(0));
  double seconds = 0;
  for (auto _ : state) {
    // A new pair for each iteration, made before the clock starts: the loop below compares total
    // received counts with n, so they have to begin at zero.
    MemoryPair p;
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      p.a.Send(kMessage);
      p.b.Send(kMessage);
    }
    // Delivery runs on other threads, so the end is found by polling. The 200 microsecond sleep
    // can add about one poll to the result, which is little over thousands of messages.
    while (p.a.ReceivedCount() < size_t(n) || p.b.ReceivedCount() < size_t(n))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    seconds += t;
    state.SetIterationTime(t);
  }
  // Counts one direction only, although both ran at once: three iterations of 20000 messages in 6
  // s altogether give 10000 per second each way.
  state.counters["messages_per_s_each_way"] = double(n) * double(state.iterations()) / seconds;
}
BENCHMARK(BM_MemoryLinkMessagesEachWay)->Arg(20000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Baseline: the same messages through the memory pipes alone.
void BM_MemoryPipeAloneMessagesEachWay(benchmark::State& state)
{
  const int n = int(state.range(0));
  double seconds = 0;
  for (auto _ : state) {
    testsupport::MemoryLink link;
    auto a = link.EndA(), b = link.EndB();
    const auto start = Clock::now();
    // Both readers start inside the timed part, before the first write. Each counts a positive
    // Recv result as one message and simply reads again after any other result.
    std::thread readerB([&] {
      std::vector<BYTE> buffer(2000);
      for (int got = 0; got < n;)
        got += b->Recv(buffer.data(), int(buffer.size())) > 0 ? 1 : 0;
    });
    std::thread readerA([&] {
      std::vector<BYTE> buffer(2000);
      for (int got = 0; got < n;)
        got += a->Recv(buffer.data(), int(buffer.size())) > 0 ? 1 : 0;
    });
    for (int i = 0; i < n; ++i) {
      a->Send(reinterpret_cast<const BYTE*>(kMessage.data()), int(kMessage.size()));
      b->Send(reinterpret_cast<const BYTE*>(kMessage.data()), int(kMessage.size()));
    }
    // A reader ends after its nth message, so the joins mark the end of the transfer. They also
    // have to come before the pipe ends, which the threads capture by reference, go out of scope.
    readerA.join();
    readerB.join();
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    seconds += t;
    state.SetIterationTime(t);
  }
  state.counters["messages_per_s_each_way"] = double(n) * double(state.iterations()) / seconds;
}
BENCHMARK(BM_MemoryPipeAloneMessagesEachWay)->Arg(20000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_MemoryLinkSendToDelivery(benchmark::State& state)
{
  MemoryPair p;
  std::vector<double> us;
  for (auto _ : state) {
    // Taken before Send: if the message arrived before the count was read, the loop below would
    // wait for one more that was never sent.
    const size_t before = p.b.ReceivedCount();
    const auto start = Clock::now();
    p.a.Send(kMessage);
    // Yields instead of sleeping, since a sleep's granularity would show up in a figure measured
    // in microseconds.
    while (p.b.ReceivedCount() == before)
      std::this_thread::yield();
    const double t = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    us.push_back(t);
    // The samples are in microseconds, but the library takes seconds: 250 becomes 0.00025.
    state.SetIterationTime(t / 1e6);
  }
  Percentiles(state, us);
}
BENCHMARK(BM_MemoryLinkSendToDelivery)->UseManualTime()->Iterations(2000);

void BM_MemoryPipeAloneWriteToRead(benchmark::State& state)
{
  testsupport::MemoryLink link;
  auto a = link.EndA(), b = link.EndB();
  // Raised by the reader thread and polled by the timing thread, hence atomic.
  std::atomic<int> reads{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::vector<BYTE> buffer(2000);
    while (!stop)
      if (b->Recv(buffer.data(), int(buffer.size())) > 0)
        ++reads;
  });
  std::vector<double> us;
  for (auto _ : state) {
    const int before = reads.load();
    const auto start = Clock::now();
    a->Send(reinterpret_cast<const BYTE*>(kMessage.data()), int(kMessage.size()));
    while (reads.load() == before)
      std::this_thread::yield();
    const double t = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    us.push_back(t);
    state.SetIterationTime(t / 1e6);
  }
  // The reader looks at the flag only between reads, so the join lasts until its current Recv
  // returns. It must finish before the buffers' owners and counters it refers to leave scope.
  stop = true;
  reader.join();
  Percentiles(state, us);
}
BENCHMARK(BM_MemoryPipeAloneWriteToRead)->UseManualTime()->Iterations(2000);

// ------------------------------------------------------------ over IAX2 calls

struct Iax2Pair {
  // Without links, the call's panel-data streams are left to the benchmark.
  explicit Iax2Pair(const HdlcLinkSettings& s, bool links = true) : caller(s), callee(s)
  {
    // Set on both sides before they start and before the call is placed, so the choice holds when
    // the call's data streams come up.
    caller.data.makeConnections = links;
    callee.data.makeConnections = links;
    SchedulerThread::EnsureRunning();
    LocalStream::quiet = true;
    caller.Start();
    callee.Start();
    callee.iax->SetBuiltInMediaKey(kKey);
    // The order matters: the callee has been started before its port is read, and the relay must
    // exist before the call, which is dialled to the relay's port and not to the callee's.
    relay = std::make_unique<UdpRelay>(callee.Port());
    PString token;
    caller.manager.SetUpCall("pc:*", CallString(relay->Port(), kKey), token);
    // The link's "connected" event is awaited only when links are made; otherwise an established
    // call on both sides is the sign to go on.
    if (links)
      WaitFor([&] { return caller.data.HasEvent("connected") && callee.data.HasEvent("connected"); }, 10000);
    else
      WaitFor([&] { return caller.Established() && callee.Established(); }, 10000);
  }
  DataCallSide caller, callee;
  // Held by pointer because it can be built only once the callee's port is known. Declared last,
  // it is destroyed before the two sides it connects.
  std::unique_ptr<UdpRelay> relay;
};

HdlcLinkSettings ShortFrameTimer()
{
  // A 20 ms frame timeout, used for the lossy run; the other pairs keep the default settings.
  HdlcLinkSettings s;
  s.frameTimeout = PTimeInterval(20);
  return s;
}

// Messages lost, duplicated or out of order among what arrived.
void Faults(const std::vector<std::string>& sent, const std::vector<std::string>& got, int& lost, int& duplicated,
            int& outOfOrder)
{
  std::vector<int> seen(sent.size(), 0);
  int last = -1;
  for (const std::string& m : got) {
    // The number stands between the first two colons: "up:7:mmm" is cut to "7:mmm", and stoi stops
    // at the colon and gives 7. It indexes seen, so it must be below the number sent.
    const int i = std::stoi(m.substr(m.find(':') + 1));
    // A repeat counts as duplicated only, never also as out of order. With five sent and 0, 2, 1,
    // 1, 3 received, the first 1 is out of order, the second is a duplicate, and 4 is lost.
    if (++seen[size_t(i)] > 1)
      ++duplicated;
    else if (i < last)
      ++outOfOrder;
    // Keeps the highest index so far. After 0, 3, 1, 2 both 1 and 2 count as late; remembering
    // just the previous index would miss the 2.
    last = std::max(last, i);
  }
  lost = int(std::count(seen.begin(), seen.end(), 0));
}

void BM_Iax2LossyRelayMessagesEachWay(benchmark::State& state)
{
  const int n = int(state.range(0));
  int lost = 0, duplicated = 0, outOfOrder = 0;
  double seconds = 0;
  for (auto _ : state) {
    Iax2Pair p(ShortFrameTimer());
    // Loss is switched on after the constructor has brought the call and links up, so set-up does
    // not suffer from it.
    p.relay->SetLoss(0.2, 0.05, 0.05);
    std::vector<std::string> up, down;
    for (int i = 0; i < n; ++i) {
      // Built before the clock starts, so string work is not timed. The index lets Faults match
      // arrivals with what was sent.
      up.push_back("up:" + std::to_string(i) + ":" + kMessage);
      down.push_back("down:" + std::to_string(i) + ":" + kMessage);
    }
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      p.caller.Send(up[size_t(i)]);
      p.callee.Send(down[size_t(i)]);
    }
    // The wait is limited to 300 s; a message that has not arrived by then is counted as lost.
    WaitFor([&] { return p.callee.data.ReceivedCount() >= size_t(n) && p.caller.data.ReceivedCount() >= size_t(n); },
            300000);
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    seconds += t;
    state.SetIterationTime(t);
    int l = 0, d = 0, o = 0;
    Faults(up, p.callee.data.Received(), l, d, o);
    lost += l, duplicated += d, outOfOrder += o;
    Faults(down, p.caller.data.Received(), l, d, o);
    lost += l, duplicated += d, outOfOrder += o;
    state.counters["datagrams_dropped"] = p.relay->dropped.load();
  }
  state.counters["messages_per_s_each_way"] = double(n) * double(state.iterations()) / seconds;
  state.counters["lost"] = lost;
  state.counters["duplicated"] = duplicated;
  state.counters["out_of_order"] = outOfOrder;
}
BENCHMARK(BM_Iax2LossyRelayMessagesEachWay)->Arg(500)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Baseline: bare data frames one way through the same lossy relay (what
// arrives, without a link to resend what is lost).
void BM_Iax2LossyRelayBareDataFrames(benchmark::State& state)
{
  const int n = int(state.range(0));
  double seconds = 0;
  int arrived = 0;
  for (auto _ : state) {
    Iax2Pair p(HdlcLinkSettings(), false);
    p.relay->SetLoss(0.2, 0.05, 0.05);
    // The argument picks the direction: false gives the stream that is written here, true the one
    // that is read.
    auto sink = p.caller.Connection()->GetDataMediaStreamRef(false);
    auto source = p.callee.Connection()->GetDataMediaStreamRef(true);
    source->SetIdleReadTime(PTimeInterval(200));
    std::vector<BYTE> buffer(2000);
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      PINDEX written = 0;
      sink->WriteData(reinterpret_cast<const BYTE*>(kMessage.data()), PINDEX(kMessage.size()), written);
    }
    PINDEX length = 0;
    // With loss, the number of arrivals is not known beforehand, so reading goes on until a read
    // fails or brings nothing. One read may hold several messages: 128 bytes count as two.
    while (source->ReadData(buffer.data(), PINDEX(buffer.size()), length) && length > 0)
      arrived += int(length / PINDEX(kMessage.size()));
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    seconds += t;
    state.SetIterationTime(t);
  }
  // The rate is of frames written, whether or not they arrived; arrived_share gives the part that
  // got through.
  state.counters["frames_per_s"] = double(n) * double(state.iterations()) / seconds;
  state.counters["arrived_share"] = double(arrived) / double(n) / double(state.iterations());
}
BENCHMARK(BM_Iax2LossyRelayBareDataFrames)->Arg(500)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Iax2LinkSendToDelivery(benchmark::State& state)
{
  // Static, so the call is set up once and reused if the library enters this function again, for
  // instance for repetitions. The received count therefore carries over, and each sample compares
  // against its own starting value.
  static Iax2Pair p{HdlcLinkSettings()};
  std::vector<double> us;
  for (auto _ : state) {
    const size_t before = p.callee.data.ReceivedCount();
    const auto start = Clock::now();
    p.caller.Send(kMessage);
    while (p.callee.data.ReceivedCount() == before)
      std::this_thread::yield();
    const double t = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    us.push_back(t);
    state.SetIterationTime(t / 1e6);
  }
  Percentiles(state, us);
}
BENCHMARK(BM_Iax2LinkSendToDelivery)->UseManualTime()->Iterations(1000);

// Baseline: a bare data frame from the sink stream's write to the far
// source stream's read on the same kind of call.
void BM_Iax2BareDataFrameWriteToRead(benchmark::State& state)
{
  static Iax2Pair p{HdlcLinkSettings(), false};
  auto sink = p.caller.Connection()->GetDataMediaStreamRef(false);
  auto source = p.callee.Connection()->GetDataMediaStreamRef(true);
  std::vector<BYTE> buffer(2000);
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = Clock::now();
    PINDEX written = 0, length = 0;
    sink->WriteData(reinterpret_cast<const BYTE*>(kMessage.data()), PINDEX(kMessage.size()), written);
    // Write and read happen on this one thread, so no wake-up of a separate reader in the
    // benchmark is included. Empty reads are repeated until the frame comes.
    while (length == 0)
      source->ReadData(buffer.data(), PINDEX(buffer.size()), length);
    const double t = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    us.push_back(t);
    state.SetIterationTime(t / 1e6);
  }
  Percentiles(state, us);
}
BENCHMARK(BM_Iax2BareDataFrameWriteToRead)->UseManualTime()->Iterations(1000);

}  // namespace

BENCHMARK_MAIN();
