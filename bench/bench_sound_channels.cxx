// The sound-channel layer at 16 kHz, per 20 ms frame:
// - echo cancellation with the linked preprocessor (256 ms tail): the bare
//   speexdsp calls (baseline), MVFilterWrapper, and the Aecora stand-in in
//   real time on the null device (process CPU per frame, and the time from
//   a frame put to the cleaned frame taken);
// - resampling 16 kHz <-> 8, 32, 48 kHz with speexdsp at quality 5 beside a
//   plain copy of the frame (the 16 kHz pass-through, the baseline);
// - the latency the device handler's queues add in threaded mode: the audio
//   queued for a reading user (bounded by 40 or 60 ms).
// Every benchmark also reports heap allocations per frame.
// bench-link: ks_opal aecora platform_sound ptlib speexdsp
#include <mediaengine/realChannelHandler.h>
#include <mediaengine/virtualVoiceChannel.h>
#include <mediaengine/xambFilters.h>
#include <platform/sound/soundDevices.h>

#include <aecora/aecora.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <speex/speex_resampler.h>

#include "allocationCounter.h"
#include "benchStats.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <memory>
#include <new>
#include <vector>

namespace {

constexpr int kRate = 16000;
constexpr int kFrame = 320;
constexpr int kTailMs = 256;

// Far-end speech-like signal, and the microphone: its echo plus near-end noise.
struct Signals {
  std::vector<int16_t> far, mic;
  Signals()
  {
    const size_t n = kRate * 4;
    far.resize(n);
    mic.resize(n);
    unsigned seed = 7;
    for (size_t i = 0; i < n; ++i) {
      const double t = double(i) / kRate;
      far[i] = static_cast<int16_t>((0.5 + 0.5 * std::sin(2 * M_PI * 3.1 * t)) *
                                    (7000 * std::sin(2 * M_PI * 170 * t) + 2500 * std::sin(2 * M_PI * 830 * t)));
      seed = seed * 1103515245u + 12345u;
      const int noise = int((seed >> 16) % 200) - 100;
      const int echo = i >= 640 ? far[i - 640] / 2 : 0;
      mic[i] = static_cast<int16_t>(echo + noise);
    }
  }
};

const Signals& Input()
{
  static const Signals s;
  return s;
}

void AllocationsPerFrame(benchmark::State& state, size_t before, int64_t frames)
{
  state.counters["allocs_per_frame"] = frames > 0 ? double(g_allocations.load() - before) / double(frames) : 0.0;
}

void BM_Echo_BareSpeexdsp(benchmark::State& state)
{
  SpeexEchoState* echo = speex_echo_state_init(kFrame, kRate * kTailMs / 1000);
  SpeexPreprocessState* pre = speex_preprocess_state_init(kFrame, kRate);
  int rate = kRate;
  speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
  const Signals& in = Input();
  std::vector<int16_t> out(kFrame);
  size_t pos = 0;
  const size_t before = g_allocations.load();
  for (auto _ : state) {
    speex_echo_cancellation(echo, in.mic.data() + pos, in.far.data() + pos, out.data());
    speex_preprocess_run(pre, out.data());
    benchmark::DoNotOptimize(out.data());
    pos = (pos + kFrame) % (in.far.size() - kFrame);
  }
  AllocationsPerFrame(state, before, state.iterations());
  speex_preprocess_state_destroy(pre);
  speex_echo_state_destroy(echo);
}
BENCHMARK(BM_Echo_BareSpeexdsp);

void BM_Echo_MVFilterWrapper(benchmark::State& state)
{
  // The synchroniser's settings: echo, noise filter and AGC on.
  MVFilterWrapper filter(true, true, true, kFrame * 2, kRate, kTailMs, -40, -15, -15, 16000.0f, 30, 12, -40);
  const Signals& in = Input();
  std::vector<int16_t> out(kFrame);
  size_t pos = 0;
  const size_t before = g_allocations.load();
  for (auto _ : state) {
    filter.Process(in.mic.data() + pos, in.far.data() + pos, out.data(), false);
    benchmark::DoNotOptimize(out.data());
    pos = (pos + kFrame) % (in.far.size() - kFrame);
  }
  AllocationsPerFrame(state, before, state.iterations());
}
BENCHMARK(BM_Echo_MVFilterWrapper);

double ProcessCpuUs()
{
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

// Real time: one frame put and the cleaned frame taken every 20 ms.
void BM_Echo_AecoraStandIn(benchmark::State& state)
{
  PlatformSound::RegisterDrivers();
  AecoraInitRecord* init = nullptr;
  AecoraStatusRecord* status = nullptr;
  AecoraHandle handle = nullptr;
  AecoraReadEvent* event = nullptr;
  Aecora_CreateStructures(&init, &status);
  init->captureDevice = init->renderDevice = PlatformSound::NullDeviceName;
  init->echoTailMs = kTailMs;
  if (Aecora_InitAEC(&handle, &init, &status) > AECORA_WARNINGS || Aecora_GetReadEvent(handle, &event) != AECORA_OK) {
    state.SkipWithError("stand-in did not start");
    Aecora_FreeStructures(&init, &status);
    return;
  }
  const Signals& in = Input();
  std::vector<int16_t> out(kFrame);
  std::vector<double> latency;
  latency.reserve(size_t(state.max_iterations));
  size_t pos = 0;
  const double cpu0 = ProcessCpuUs();
  const size_t before = g_allocations.load();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    Aecora_PutAudioSamples(handle, 0, in.far.data() + pos);
    while (Aecora_GetAudioSamples(handle, out.data()) == AECORA_NOT_READY)
      event->Wait(100);
    latency.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    pos = (pos + kFrame) % (in.far.size() - kFrame);
  }
  AllocationsPerFrame(state, before, state.iterations());
  state.counters["process_cpu_us_per_frame"] = (ProcessCpuUs() - cpu0) / double(state.iterations());
  Percentiles(state, latency);
  Aecora_FreeAEC(&handle);
  Aecora_FreeStructures(&init, &status);
}
BENCHMARK(BM_Echo_AecoraStandIn)->Iterations(150)->UseRealTime();

void BM_Resample(benchmark::State& state)
{
  const int from = int(state.range(0)), to = int(state.range(1));
  int err = 0;
  SpeexResamplerState* resampler = speex_resampler_init(1, from, to, 5, &err);
  const Signals& in = Input();
  const spx_uint32_t inSamples = spx_uint32_t(from / 50);
  std::vector<int16_t> source(inSamples), out(size_t(to / 50) + 16);
  for (spx_uint32_t i = 0; i < inSamples; ++i)
    source[i] = in.far[i];
  const size_t before = g_allocations.load();
  for (auto _ : state) {
    spx_uint32_t inLen = inSamples, outLen = spx_uint32_t(out.size());
    speex_resampler_process_int(resampler, 0, source.data(), &inLen, out.data(), &outLen);
    benchmark::DoNotOptimize(out.data());
  }
  AllocationsPerFrame(state, before, state.iterations());
  speex_resampler_destroy(resampler);
}
BENCHMARK(BM_Resample)
    ->Args({16000, 8000})
    ->Args({8000, 16000})
    ->Args({16000, 32000})
    ->Args({32000, 16000})
    ->Args({16000, 48000})
    ->Args({48000, 16000});

void BM_Resample_PassThroughCopy(benchmark::State& state)
{
  const Signals& in = Input();
  std::vector<int16_t> out(kFrame);
  for (auto _ : state) {
    std::memcpy(out.data(), in.far.data(), kFrame * sizeof(int16_t));
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Resample_PassThroughCopy);

// Threaded mode with two or three reading users on the null device: the
// audio waiting in the first user's queue when it reads.
void BM_HandlerQueueLatency(benchmark::State& state)
{
  PlatformSound::RegisterDrivers();
  const int users = int(state.range(0));
  std::vector<std::unique_ptr<CVirtualVoiceChannel>> channels;
  for (int i = 0; i < users; ++i) {
    auto channel = std::make_unique<CVirtualVoiceChannel>(PString(), 1);
    if (!channel->Open(PlatformSound::NullDeviceName, PSoundChannel::Recorder, 1, kRate, 16)) {
      state.SkipWithError("null device did not open");
      return;
    }
    if (i == 0)
      channel->SetMaster(true);
    channel->SetBuffers(640, 3);
    channels.push_back(std::move(channel));
  }
  CRealChannelHandler* handler = GetRealInputChannel();
  std::atomic<bool> done{false};
  std::vector<std::future<void>> others;
  for (int i = 1; i < users; ++i)
    others.push_back(std::async(std::launch::async, [&, i] {
      int16_t frame[kFrame];
      while (!done)
        channels[size_t(i)]->Read(frame, sizeof frame);
    }));
  std::vector<double> queuedUs;
  int16_t frame[kFrame];
  const int index = channels[0]->GetUserIndex();
  for (auto _ : state) {
    queuedUs.push_back(handler->GetQueuedSamples(index) * 1000.0 / 16.0);
    channels[0]->Read(frame, sizeof frame);
  }
  done = true;
  for (auto& f : others)
    f.get();
  state.counters["capacity_us"] = (handler->GetQueueCapacity(index) - 1) * 1000.0 / 16.0;
  Percentiles(state, queuedUs);
  channels.clear();
}
BENCHMARK(BM_HandlerQueueLatency)->Arg(2)->Arg(3)->Iterations(150)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
