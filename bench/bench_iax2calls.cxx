// bench-link: ks_testsupport_iax2
//
// IAX2 calls over loopback: one-way latency that the stack adds from a
// stream write on one endpoint to the read on the other (data frames and
// audio mini frames, median and 99th percentile), the CPU one call's
// audio costs (encoding with two redundancy blocks, encryption, sending),
// and the CPU of a call's audio patches with a sink that blocks like a sound
// device and with one that does not block, beside bare UDP sockets doing the
// same sends and receives.
#include <testsupport/iax2Loopback.h>

#include "benchStats.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

using namespace iax2test;

namespace {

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

double ProcessCpuSeconds()
{
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
      double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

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

void BM_DataFrameOneWayLatency(benchmark::State& state)
{
  Bench& b = TheBench();
  XambIAX2DataMediaStream* sink = b.c->GetDataMediaStream(false);
  XambIAX2DataMediaStream* source = b.r->GetDataMediaStream(true);
  const std::vector<BYTE> packet(200, 0x5A);
  BYTE buffer[1500];
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    PINDEX written = 0, length = 0;
    sink->WriteData(packet.data(), PINDEX(packet.size()), written);
    while (length == 0)
      source->ReadData(buffer, sizeof(buffer), length);
    const double t = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    us.push_back(t);
    state.SetIterationTime(t / 1e6);
  }
  Percentiles(state, us);
}
BENCHMARK(BM_DataFrameOneWayLatency)->UseManualTime()->Iterations(2000);

// Audio: from the sink stream's write to the frame's arrival in the peer's
// processor (the jitter buffer's play-out delay is a setting, not the stack).
void BM_AudioFrameOneWayLatency(benchmark::State& state)
{
  Bench& b = TheBench();
  XambIAX2ConnectionProcessor* receiver = b.r->GetProcessor();
  std::vector<double> us;
  std::vector<BYTE> media(160, 0x55);
  for (auto _ : state) {
    const unsigned before = receiver->GetAudioFramesReceived();
    const auto start = std::chrono::steady_clock::now();
    b.c->PutSoundPacketToNetwork(std::make_unique<PBYTEArray>(media.data(), PINDEX(media.size())));
    while (receiver->GetAudioFramesReceived() == before)
      std::this_thread::yield();
    const double t = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    us.push_back(t);
    state.SetIterationTime(t / 1e6);
  }
  Percentiles(state, us);
}
BENCHMARK(BM_AudioFrameOneWayLatency)->UseManualTime()->Iterations(2000);

// CPU of one call's audio: 20 ms G.711 frames with two redundancy blocks,
// encrypted and sent. A call sends 50 of them a second.
void BM_AudioSendCpuPerCall(benchmark::State& state)
{
  Bench& b = TheBench();
  std::vector<BYTE> media(160, 0x55);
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
// once.
void BM_AudioPatchCpu(benchmark::State& state)
{
  TheBench();
  LocalStream::realTimeSink = state.range(0) != 0;
  LocalStream::SetQuiet(false);
  MeasureCpuShare(state, [] { std::this_thread::sleep_for(std::chrono::seconds(2)); });
  LocalStream::SetQuiet(true);
  LocalStream::realTimeSink = false;
}
BENCHMARK(BM_AudioPatchCpu)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
