// bench-link: ks_testsupport_iax2
//
// IAX2 calls over loopback: one-way latency that the stack adds from a
// stream write on one endpoint to the read on the other (data frames and
// audio mini frames, median and 99th percentile), and the CPU one call's
// audio costs (encoding with two redundancy blocks, encryption, sending).
#include <testsupport/iax2Loopback.h>

#include "benchStats.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>

using namespace iax2test;

namespace {

struct Bench {
  Bench()
  {
    SchedulerThread::EnsureRunning();
    LocalStream::quiet = true;  // only the benchmark sends audio
    caller.iax->SetLossProtectionLevel(1);
    callee.iax->SetLossProtectionLevel(1);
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

}  // namespace

BENCHMARK_MAIN();
