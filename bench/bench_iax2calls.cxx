// bench-link: ks_testsupport_iax2
//
// IAX2 calls over loopback: one-way latency that the stack adds from a
// stream write on one endpoint to the read on the other (data frames and
// audio mini frames, median and 99th percentile), the CPU one call's
// audio costs (encoding with two redundancy blocks, encryption, sending),
// and the CPU of a call's audio patches with a sink that blocks like a sound
// device and with one that does not block, beside bare UDP sockets doing the
// same sends and receives. The latency baselines run in the same process:
// AES-128-CBC through a reused context and loopback UDP with the sizes the
// stack puts on the wire, and the same thread hand-offs per frame. The run
// ends with the ratios of the stack's figures to the bare ones.
#include <testsupport/iax2Loopback.h>

#include "bareLoopback.h"
#include "benchStats.h"

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <thread>
#include <vector>

using namespace iax2test;

namespace {

using Clock = std::chrono::steady_clock;

using bare::kAudioMedia;
using bare::kAudioWire;
using bare::kDataPayload;
using bare::kDataWire;
constexpr auto kAudioInterval = std::chrono::milliseconds(20);

double Micros(Clock::time_point from, Clock::time_point to)
{
  return std::chrono::duration<double, std::micro>(to - from).count();
}

void Keep(const std::string& name, const Quantiles& q)
{
  RunFigures()[name + " median"] = q.median;
  RunFigures()[name + " p99"] = q.p99;
}

struct Bench {
  Bench()
  {
    SchedulerThread::EnsureRunning();
    LocalStream::quiet = true;  // only the benchmark sends audio
    caller.iax->SetLossProtectionLevel(2);  // two redundancy blocks
    callee.iax->SetLossProtectionLevel(2);
    caller.Start();
    callee.Start();
    callee.iax->SetBuiltInMediaKey(kKey);
    PString token;
    caller.manager.SetUpCall("pc:*", CallString(callee.Port(), kKey), token);
    WaitFor([&] { return caller.Established() && callee.Established(); }, 5000);
    c = caller.Connection();
    r = callee.Connection();
    WaitFor([&] { return c->GetDataMediaStream(false) != nullptr && r->GetDataMediaStream(true) != nullptr; });
  }
  CallSide caller, callee;
  PSafePtr<XambIAX2Connection> c, r;
};

Bench& TheBench()
{
  static Bench bench;
  return bench;
}

using bare::ProcessCpuSeconds;

// The process's CPU share of one core over two seconds of run().
template <class Run>
void MeasureCpuShare(benchmark::State& state, Run run)
{
  for (auto _ : state) {
    const double cpu0 = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    run();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["cpu_percent_of_core"] = (ProcessCpuSeconds() - cpu0) / wall * 100;
  }
}

// The bare baseline, first, while no call runs: two threads send a 200-byte datagram every 10 ms over
// loopback UDP, two threads receive them.
void BM_AudioPatchCpuBareUdp(benchmark::State& state)
{
  int sockets[2];
  sockaddr_in address[2] = {};
  for (int i = 0; i < 2; ++i) {
    sockets[i] = socket(AF_INET, SOCK_DGRAM, 0);
    address[i].sin_family = AF_INET;
    address[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address[i]);
    bind(sockets[i], reinterpret_cast<sockaddr*>(&address[i]), size);
    getsockname(sockets[i], reinterpret_cast<sockaddr*>(&address[i]), &size);
    timeval timeout{0, 100000};
    setsockopt(sockets[i], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }
  std::atomic<bool> running{true};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      char packet[200] = {};
      auto due = std::chrono::steady_clock::now();
      while (running) {
        due += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(due);
        sendto(sockets[i], packet, sizeof(packet), 0, reinterpret_cast<sockaddr*>(&address[1 - i]),
               sizeof(address[1 - i]));
      }
    });
    threads.emplace_back([&, i] {
      char packet[1500];
      while (running)
        recv(sockets[i], packet, sizeof(packet), 0);
    });
  }
  MeasureCpuShare(state, [] { std::this_thread::sleep_for(std::chrono::seconds(2)); });
  running = false;
  for (auto& t : threads)
    t.join();
  close(sockets[0]);
  close(sockets[1]);
}
BENCHMARK(BM_AudioPatchCpuBareUdp)->Iterations(1)->Unit(benchmark::kMillisecond);

// Panel data: a 200-byte packet written to the caller's data stream, read
// from the callee's; the next one goes when the last has been read.
void BM_DataFrameOneWayLatency(benchmark::State& state)
{
  Bench& b = TheBench();
  XambIAX2DataMediaStream* sink = b.c->GetDataMediaStream(false);
  XambIAX2DataMediaStream* source = b.r->GetDataMediaStream(true);
  const std::vector<BYTE> packet(kDataPayload, 0x5A);
  BYTE buffer[1500];
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = Clock::now();
    PINDEX written = 0, length = 0;
    sink->WriteData(packet.data(), PINDEX(packet.size()), written);
    while (length == 0)
      source->ReadData(buffer, sizeof(buffer), length);
    const double t = Micros(start, Clock::now());
    us.push_back(t);
    state.SetIterationTime(t / 1e6);
  }
  Keep("data stack", Percentiles(state, us));
}
BENCHMARK(BM_DataFrameOneWayLatency)->UseManualTime()->Iterations(2000);

// The bare path of a data frame with the stack's hand-offs: the writer
// queues the packet for a processor thread, which encrypts it and queues it
// for a transmitter thread, which sends it; a receiver thread reads it,
// decrypts it and queues it for the reader.
void BM_DataFrameOneWayLatencyBareUdp(benchmark::State& state)
{
  using Frame = std::vector<uint8_t>;
  bare::Socket from, to;
  bare::HandOff<Frame> toProcessor, toTransmitter, toReader;
  std::atomic<bool> running{true};
  std::thread processor([&] {
    bare::Aes128Cbc cipher(true);
    while (auto packet = toProcessor.Pop()) {
      Frame plain(kDataWire, 0);
      std::memcpy(plain.data() + (kDataWire - kDataPayload), packet->data(), kDataPayload);
      Frame wire(kDataWire);
      bare::CipherBody(cipher, plain.data(), kDataWire, bare::kDataPrefix, wire.data());
      toTransmitter.Push(std::move(wire));
    }
  });
  std::thread transmitter([&] {
    while (auto wire = toTransmitter.Pop())
      from.SendTo(to, wire->data(), wire->size());
  });
  std::thread receiver([&] {
    bare::Aes128Cbc cipher(false);
    uint8_t wire[1500];
    while (running) {
      const ssize_t got = to.Receive(wire, sizeof(wire));
      if (got != ssize_t(kDataWire))
        continue;
      Frame plain(kDataWire);
      bare::CipherBody(cipher, wire, kDataWire, bare::kDataPrefix, plain.data());
      toReader.Push(std::move(plain));
    }
  });
  const Frame packet(kDataPayload, 0x5A);
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = Clock::now();
    toProcessor.Push(packet);
    const auto frame = toReader.Pop();
    benchmark::DoNotOptimize(frame);
    const double t = Micros(start, Clock::now());
    us.push_back(t);
    state.SetIterationTime(t / 1e6);
  }
  Keep("data bare", Percentiles(state, us));
  toProcessor.Close();
  toTransmitter.Close();
  processor.join();
  transmitter.join();
  running = false;
  receiver.join();
}
BENCHMARK(BM_DataFrameOneWayLatencyBareUdp)->UseManualTime()->Iterations(2000);

// Audio, a 20 ms frame every 20 ms: from the write to the frame's arrival in
// the peer's processor on its receiver thread (the jitter buffer's play-out
// delay is a setting, not the stack).
void BM_AudioFrameOneWayLatency(benchmark::State& state)
{
  Bench& b = TheBench();
  XambIAX2ConnectionProcessor* receiver = b.r->GetProcessor();
  std::vector<double> us;
  std::vector<BYTE> media(kAudioMedia, 0x55);
  auto due = Clock::now();
  for (auto _ : state) {
    due += kAudioInterval;
    std::this_thread::sleep_until(due);
    const unsigned before = receiver->GetAudioFramesReceived();
    const auto start = Clock::now();
    b.c->PutSoundPacketToNetwork(std::make_unique<PBYTEArray>(media.data(), PINDEX(media.size())));
    while (receiver->GetAudioFramesReceived() == before)
      std::this_thread::yield();
    const double t = Micros(start, Clock::now());
    us.push_back(t);
    state.SetIterationTime(t / 1e6);
  }
  Keep("audio stack", Percentiles(state, us));
}
BENCHMARK(BM_AudioFrameOneWayLatency)->UseManualTime()->Iterations(1000);

// The bare path of an audio frame: the writing thread encrypts and sends it
// (the stack sends mini frames on the thread that writes them); a receiver
// thread reads and decrypts it, counts it (the point the stack's figure
// ends at, watched the same way) and hands it to a consumer thread, as the
// stack's receiver hands audio to the jitter buffer's reader. Counters:
// the arrival on the receiver thread (the stack's figure compares with
// this), and the consumer's take after the hand-off, both seen by the
// writing thread polling a counter as it does for the stack.
void BM_AudioFrameOneWayLatencyBareUdp(benchmark::State& state)
{
  using Frame = std::vector<uint8_t>;
  bare::Socket from, to;
  bare::HandOff<Frame> toConsumer;
  std::atomic<bool> running{true};
  std::atomic<unsigned> arrived{0}, consumed{0};
  std::thread receiver([&] {
    bare::Aes128Cbc cipher(false);
    uint8_t wire[1500];
    while (running) {
      const ssize_t got = to.Receive(wire, sizeof(wire));
      if (got != ssize_t(kAudioWire))
        continue;
      Frame plain(kAudioWire);
      bare::CipherBody(cipher, wire, kAudioWire, bare::kAudioPrefix, plain.data());
      arrived.fetch_add(1);
      toConsumer.Push(std::move(plain));
    }
  });
  std::thread consumer([&] {
    while (auto frame = toConsumer.Pop())
      consumed.fetch_add(1);
  });
  bare::Aes128Cbc cipher(true);
  Frame plain(kAudioWire, 0x55), wire(kAudioWire);
  std::vector<double> us, handedOver;
  auto due = Clock::now();
  for (auto _ : state) {
    due += kAudioInterval;
    std::this_thread::sleep_until(due);
    const unsigned before = arrived, consumedBefore = consumed;
    const auto start = Clock::now();
    bare::CipherBody(cipher, plain.data(), kAudioWire, bare::kAudioPrefix, wire.data());
    from.SendTo(to, wire.data(), wire.size());
    while (arrived == before)
      std::this_thread::yield();
    const double t = Micros(start, Clock::now());
    us.push_back(t);
    state.SetIterationTime(t / 1e6);
    while (consumed == consumedBefore)
      std::this_thread::yield();
    handedOver.push_back(Micros(start, Clock::now()));
  }
  Keep("audio bare", Percentiles(state, us));
  std::sort(handedOver.begin(), handedOver.end());
  if (!handedOver.empty()) {
    const Quantiles q{handedOver[handedOver.size() / 2],
                      handedOver[std::min(handedOver.size() - 1, handedOver.size() * 99 / 100)]};
    state.counters["consumer_median_us"] = q.median;
    state.counters["consumer_p99_us"] = q.p99;
    Keep("audio bare to consumer", q);
  }
  running = false;
  receiver.join();
  toConsumer.Close();
  consumer.join();
}
BENCHMARK(BM_AudioFrameOneWayLatencyBareUdp)->UseManualTime()->Iterations(1000);

// CPU of one call's audio: 20 ms G.711 frames with two redundancy blocks,
// encrypted and sent. A call sends 50 of them a second.
void BM_AudioSendCpuPerCall(benchmark::State& state)
{
  Bench& b = TheBench();
  std::vector<BYTE> media(kAudioMedia, 0x55);
  timespec t0{}, t1{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
  for (auto _ : state)
    b.c->PutSoundPacketToNetwork(std::make_unique<PBYTEArray>(media.data(), PINDEX(media.size())));
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
  const double cpu = double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9;
  const double perFrame = cpu / double(state.iterations());
  state.counters["cpu_us_per_frame"] = perFrame * 1e6;
  state.counters["cpu_percent_per_call_at_50fps"] = perFrame * 50 * 100;
}
BENCHMARK(BM_AudioSendCpuPerCall)->Iterations(5000);

// Both sides send audio every 10 ms; each side's patch plays the received
// audio into its sink: Arg 1 blocks like a sound device, Arg 0 returns at
// once. Besides the process's share, the share of one core the media patch
// threads take (the busiest one, and their mean): a patch that spun with
// the non-blocking sink would take a whole core.
void BM_AudioPatchCpu(benchmark::State& state)
{
  TheBench();
  LocalStream::realTimeSink = state.range(0) != 0;
  LocalStream::SetQuiet(false);
  const auto before = bare::CpuOfThreadsNamed("Media Patch");
  const auto start = Clock::now();
  MeasureCpuShare(state, [] { std::this_thread::sleep_for(std::chrono::seconds(2)); });
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const auto after = bare::CpuOfThreadsNamed("Media Patch");
  LocalStream::SetQuiet(true);
  LocalStream::realTimeSink = false;
  double busiest = 0, sum = 0;
  for (const auto& [tid, seconds] : after) {
    const auto was = before.find(tid);
    const double used = seconds - (was != before.end() ? was->second : 0);
    busiest = std::max(busiest, used);
    sum += used;
  }
  state.counters["patch_threads"] = double(after.size());
  state.counters["busiest_patch_cpu_percent"] = busiest / wall * 100;
  state.counters["mean_patch_cpu_percent"] = after.empty() ? 0 : sum / double(after.size()) / wall * 100;
  RunFigures()[state.range(0) != 0 ? "patch busiest, blocking sink" : "patch busiest, non-blocking sink"] =
      busiest / wall * 100;
}
BENCHMARK(BM_AudioPatchCpu)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nStack / bare baseline of this run (microseconds):\n");
  PrintRatio("data frame one-way, median", "data stack median", "data bare median");
  PrintRatio("data frame one-way, p99", "data stack p99", "data bare p99");
  PrintRatio("audio frame one-way, median", "audio stack median", "audio bare median");
  PrintRatio("audio frame one-way, p99", "audio stack p99", "audio bare p99");
  PrintRatio("audio, bare measured to its consumer, median", "audio stack median", "audio bare to consumer median");
  PrintRatio("audio, bare measured to its consumer, p99", "audio stack p99", "audio bare to consumer p99");
  for (const char* name : {"patch busiest, blocking sink", "patch busiest, non-blocking sink"}) {
    const auto f = RunFigures().find(name);
    if (f != RunFigures().end())
      std::printf("%-44s %10.2f %% of a core\n", name, f->second);
  }
  benchmark::Shutdown();
  return 0;
}
