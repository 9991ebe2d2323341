// bench-link: ks_opal ks_codecs ks_iax2 ks_message basekit ptlib
// The receive path of an IAX2 call with N talkers in G.722: per 20 ms cycle
// one mini frame per talker through reintegration, tracks and decoding,
// then one mixed read. Baseline: the same G.722 decoding alone. Also the
// heap allocations per cycle in steady state, and the delay from a received
// frame to the mix next to the jitter target it holds.
#include <mediaengine/audioProcessor.h>

#include <codecs/g722Transcoder.h>
#include <codecs/ivpPayloadHeader.h>
#include <codecs/linearTranscoder.h>
#include <codecs/pcmFormats.h>

#include <iax2/iax2MiniFrame.h>
#include <opal/transcoders.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<uint64_t> allocations{0};

}  // namespace

void* operator new(size_t size)
{
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size))
    return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept
{
  std::free(p);
}
void operator delete(void* p, size_t) noexcept
{
  std::free(p);
}

namespace {

constexpr int kPacketSamples = 320;  // 20 ms at 16 kHz
constexpr int kCycles = 50;  // distinct packets per talker, replayed

class Host : public PelmarinMediaHost {
 public:
  int GetCallKind() const override { return 0; }
  void OnAudioProcessorCreated(PelmarinAudioProcessor*) override {}
  void OnAudioProcessorDeleted(PelmarinAudioProcessor*) override {}
  void PutSoundPacketToNetwork(std::unique_ptr<PBYTEArray>) override {}
};

OpalMediaFormat G722()
{
  OpalMediaFormat f = GetOpalG722_64K();
  f.SetOptionInteger(OpalAudioFormat::TxFramesPerPacketOption(), 4);
  return f;
}

// The payload header of a talker followed by bodySize zero bytes.
std::vector<BYTE> Header(uint64_t id, size_t bodySize)
{
  std::vector<BYTE> p(kIvpPayloadHeaderSize + bodySize, 0);
  for (int i = 0; i < 8; ++i)
    p[size_t(i)] = static_cast<BYTE>(id >> (56 - 8 * i));
  return p;
}

// G.722 payloads (header + 160 octets) of a tone per talker.
std::vector<std::vector<PBYTEArray>> EncodedTalkers(int talkers)
{
  std::vector<std::vector<PBYTEArray>> out(static_cast<size_t>(talkers));
  for (int t = 0; t < talkers; ++t) {
    // One coder per talker: it keeps state.
    std::unique_ptr<OpalTranscoder> encoder(OpalTranscoder::Create(GetOpalPCM16KHZ(), GetOpalG722_64K()));
    for (int k = 0; k < kCycles; ++k) {
      RTP_DataFrame pcm(kIvpPayloadHeaderSize + 2 * kPacketSamples);
      const std::vector<BYTE> header = Header(100 + static_cast<uint64_t>(t), 0);
      std::memcpy(pcm.GetPayloadPtr(), header.data(), kIvpPayloadHeaderSize);
      for (int i = 0; i < kPacketSamples; ++i) {
        const double x = 8000.0 * std::sin(2 * M_PI * (300.0 + 200.0 * t) * (k * kPacketSamples + i) / 16000.0);
        const int16_t s = static_cast<int16_t>(x);
        std::memcpy(pcm.GetPayloadPtr() + kIvpPayloadHeaderSize + 2 * i, &s, 2);
      }
      RTP_DataFrame coded(2048);
      encoder->Convert(pcm, coded);
      out[size_t(t)].push_back(PBYTEArray(coded.GetPayloadPtr(), coded.GetPayloadSize()));
    }
  }
  return out;
}

// Received forms of every frame of the run, built before timing starts.
std::vector<std::unique_ptr<XambIAX2MiniFrame>> Frames(const std::vector<std::vector<PBYTEArray>>& talkers, int cycles)
{
  std::vector<std::unique_ptr<XambIAX2MiniFrame>> frames;
  int counter = 0;
  for (int k = 0; k < cycles; ++k)
    for (const auto& packets : talkers) {
      XambIAX2MiniFrame sent(static_cast<XambIAX2FrameEndpoint*>(nullptr), packets[size_t(k % kCycles)], true,
                             static_cast<BYTE>(counter++), static_cast<DWORD>(k + 1));
      XambIAX2Frame generic(static_cast<XambIAX2FrameEndpoint*>(nullptr));
      generic.SetNetworkPacket(sent.GetDataPointer(), sent.GetSize(), PIPSocket::Address(127, 0, 0, 1), 1);
      generic.ProcessNetworkPacket();
      frames.emplace_back(dynamic_cast<XambIAX2MiniFrame*>(generic.BuildAppropriateFrameType()));
    }
  return frames;
}

void BM_ReceivePathG722(benchmark::State& state)
{
  const int talkers = static_cast<int>(state.range(0));
  Host host;
  PelmarinAudioProcessor processor(host, 60, 800, G722());
  const auto encoded = EncodedTalkers(talkers);
  const int warmCycles = 200;
  const int runCycles = 2000;
  auto frames = Frames(encoded, warmCycles + runCycles);
  std::vector<BYTE> buffer(640);
  size_t next = 0;
  auto cycle = [&] {
    for (int t = 0; t < talkers; ++t)
      processor.ProcessIncomingAudioFrame(std::move(frames[next++]));
    PINDEX length = 0;
    processor.ReadData(buffer.data(), 640, length);
  };
  for (int i = 0; i < warmCycles; ++i)
    cycle();
  const uint64_t before = allocations.load();
  uint64_t outside = 0;  // made while building the next frames, not by the receive path
  int64_t cycles = 0;
  for (auto _ : state) {
    if (next + size_t(talkers) > frames.size()) {
      state.PauseTiming();
      const uint64_t start = allocations.load();
      frames = Frames(encoded, runCycles);
      next = 0;
      outside += allocations.load() - start;
      state.ResumeTiming();
    }
    cycle();
    ++cycles;
  }
  state.counters["allocs_per_cycle"] = double(allocations.load() - before - outside) / double(cycles);
  state.counters["us_per_talker"] =
      benchmark::Counter(double(cycles) * talkers, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(cycles * talkers);
}
BENCHMARK(BM_ReceivePathG722)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(16);

// Bare baseline: only the G.722 decoding of the same packets.
void BM_BareG722Decode(benchmark::State& state)
{
  const int talkers = static_cast<int>(state.range(0));
  const auto encoded = EncodedTalkers(talkers);
  std::vector<std::unique_ptr<OpalTranscoder>> decoders;
  for (int t = 0; t < talkers; ++t)
    decoders.emplace_back(OpalTranscoder::Create(GetOpalG722_64K(), GetOpalPCM16KHZ()));
  RTP_DataFrame input(2048), output(2048);
  int k = 0;
  int64_t cycles = 0;
  for (auto _ : state) {
    for (int t = 0; t < talkers; ++t) {
      const PBYTEArray& p = encoded[size_t(t)][size_t(k % kCycles)];
      input.SetPayloadSize(p.GetSize());
      std::memcpy(input.GetPayloadPtr(), static_cast<const BYTE*>(p), size_t(p.GetSize()));
      decoders[size_t(t)]->Convert(input, output);
      benchmark::DoNotOptimize(output.GetPayloadPtr());
    }
    ++k;
    ++cycles;
  }
  state.counters["us_per_talker"] =
      benchmark::Counter(double(cycles) * talkers, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(cycles * talkers);
}
BENCHMARK(BM_BareG722Decode)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(16);

// Delay from receiving a frame to hearing it in the mix, in ms of 20 ms
// reads, beside the track's jitter target: linear audio with a marker per
// packet, one frame in and one read per cycle.
void BM_ReceiveToMixLatency(benchmark::State& state)
{
  const uint32_t minJitter = static_cast<uint32_t>(state.range(0));
  std::vector<double> delays;
  for (auto _ : state) {
    Host host;
    OpalMediaFormat linear = GetOpalLinear256();
    linear.SetOptionInteger(OpalAudioFormat::TxFramesPerPacketOption(), 20);
    PelmarinAudioProcessor processor(host, minJitter, 800, linear);
    std::vector<BYTE> buffer(640);
    std::vector<int> receivedAt(400, -1);
    for (int k = 1; k < 300; ++k) {
      std::vector<BYTE> bytes = Header(7, 640);
      const int16_t marker = static_cast<int16_t>(k);
      std::memcpy(bytes.data() + kIvpPayloadHeaderSize, &marker, 2);
      const PBYTEArray payload(bytes.data(), static_cast<PINDEX>(bytes.size()));
      XambIAX2MiniFrame sent(static_cast<XambIAX2FrameEndpoint*>(nullptr), payload, true, static_cast<BYTE>(k),
                             static_cast<DWORD>(k));
      XambIAX2Frame generic(static_cast<XambIAX2FrameEndpoint*>(nullptr));
      generic.SetNetworkPacket(sent.GetDataPointer(), sent.GetSize(), PIPSocket::Address(127, 0, 0, 1), 1);
      generic.ProcessNetworkPacket();
      processor.ProcessIncomingAudioFrame(
          std::unique_ptr<XambIAX2MiniFrame>(dynamic_cast<XambIAX2MiniFrame*>(generic.BuildAppropriateFrameType())));
      receivedAt[size_t(k)] = k;
      PINDEX length = 0;
      processor.ReadData(buffer.data(), 640, length);
      int16_t played;
      std::memcpy(&played, buffer.data(), 2);
      if (length > 0 && played > 0 && k > 100)
        delays.push_back(20.0 * (k - played));
    }
  }
  std::sort(delays.begin(), delays.end());
  if (!delays.empty()) {
    state.counters["median_delay_ms"] = delays[delays.size() / 2];
    state.counters["max_delay_ms"] = delays.back();
  }
  state.counters["min_jitter_ms"] = minJitter;
}
BENCHMARK(BM_ReceiveToMixLatency)->Arg(60)->Arg(120)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
