// The keystation side of a call's media path, per 20 ms frame at 16 kHz, in
// the stages this file owns:
// - the PC-sound streams on the device side: a capture read and a playback
//   write per frame through the PC-sound media streams, with echo on the
//   virtual channels, the device handlers and the Aecora stand-in, with echo
//   off plain channels, in real time on an echo-loop device (process CPU per
//   frame: every thread of the process, the echo-loop device's own included);
// - the capture patch's filters: XambFilters as an echo-on call sets it up
//   (no Speex canceller, no denoiser) and, for comparison, as an echo-off
//   call (denoiser on); then the IVP header filter;
// - G.722 encoding of one packet (four 5 ms frames) with the header carried.
// Baseline: a plain copy of the frame. Every benchmark reports heap
// allocations per frame. The network stages (redundancy, encryption,
// sending; decryption and parsing; reintegration, decoding per talker and
// mixing) are measured by bench_iax2calls, bench_iax2_frames and
// bench_media_receive.
// bench-link: ks_opal ks_codecs ks_ivp aecora platform_sound opal ptlib basekit
#include <mediaengine/pelmarinPcssConnection.h>
#include <mediaengine/virtualVoiceChannel.h>
#include <mediaengine/xambFilters.h>
#include <platform/sound/soundDevices.h>

#include <codecs/g722Transcoder.h>
#include <codecs/ivpPayloadHeader.h>
#include <codecs/pcmFormats.h>
#include <ivp/ivpFilter.h>
#include <keystation/config.h>

#include <opal/transcoders.h>
#include <ptlib/config.h>

#include "allocationCounter.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <thread>
#include <vector>

namespace {

constexpr int kSamples = 320;
constexpr PINDEX kBytes = 2 * kSamples;

std::vector<int16_t> Speech(size_t n, double hz, double amplitude)
{
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * hz * double(i) / 16000.0) *
                                (0.6 + 0.4 * std::sin(2 * M_PI * 3.0 * double(i) / 16000.0)));
  return s;
}

double ProcessCpuUs()
{
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

void AllocationsPerFrame(benchmark::State& state, size_t before)
{
  state.counters["allocs_per_frame"] = double(g_allocations.load() - before) / double(state.iterations());
}

// A frame with room for the header, holding one 20 ms frame of samples.
RTP_DataFrame PcmFrame(const std::vector<int16_t>& samples, size_t at)
{
  RTP_DataFrame frame(kBytes + kIvpPayloadHeaderSize);
  frame.SetPayloadSize(kBytes);
  std::memcpy(frame.GetPayloadPtr(), samples.data() + at, kBytes);
  return frame;
}

void BM_Baseline_FrameCopy(benchmark::State& state)
{
  const std::vector<int16_t> in = Speech(16000, 440, 8000);
  RTP_DataFrame frame = PcmFrame(in, 0);
  size_t at = 0;
  const size_t before = g_allocations.load();
  for (auto _ : state) {
    frame.SetPayloadSize(kBytes);
    std::memcpy(frame.GetPayloadPtr(), in.data() + at, kBytes);
    benchmark::DoNotOptimize(frame.GetPayloadPtr());
    at = (at + kSamples) % (in.size() - kSamples);
  }
  AllocationsPerFrame(state, before);
}
BENCHMARK(BM_Baseline_FrameCopy);

// Arg 1: echo on (the filter set only mutes); 0: echo off (denoiser on).
void BM_Stage_XambFilters(benchmark::State& state)
{
  XambFilters::Settings settings;
  settings.clockRate = 16000;
  settings.frameDuration = 20;
  settings.denoise = state.range(0) == 0;
  XambFilters filters(settings);
  const std::vector<int16_t> mic = Speech(16000, 440, 8000);
  const std::vector<int16_t> speaker = Speech(16000, 700, 8000);
  RTP_DataFrame captured = PcmFrame(mic, 0);
  RTP_DataFrame played = PcmFrame(speaker, 0);
  size_t at = 0;
  const size_t before = g_allocations.load();
  for (auto _ : state) {
    std::memcpy(played.GetPayloadPtr(), speaker.data() + at, kBytes);
    filters.GetSendHandler()(played, 0);
    captured.SetPayloadSize(kBytes);
    std::memcpy(captured.GetPayloadPtr(), mic.data() + at, kBytes);
    filters.GetReceiveHandler()(captured, 0);
    at = (at + kSamples) % (mic.size() - kSamples);
  }
  AllocationsPerFrame(state, before);
}
BENCHMARK(BM_Stage_XambFilters)->Arg(1)->Arg(0);

void BM_Stage_IvpFilter(benchmark::State& state)
{
  XambPCM16IVPFilter filter;
  filter.SetUserId(0x1122334455667788ULL);
  const std::vector<int16_t> mic = Speech(16000, 440, 8000);
  RTP_DataFrame frame = PcmFrame(mic, 0);
  const size_t before = g_allocations.load();
  for (auto _ : state) {
    frame.SetPayloadSize(kBytes);
    filter.GetReceivedNotifier()(frame, 0);
    benchmark::DoNotOptimize(frame.GetPayloadPtr());
  }
  AllocationsPerFrame(state, before);
}
BENCHMARK(BM_Stage_IvpFilter);

void BM_Stage_EncodeG722(benchmark::State& state)
{
  std::unique_ptr<OpalTranscoder> encoder(OpalTranscoder::Create(GetOpalPCM16KHZ(), GetOpalG722_64K()));
  if (encoder == nullptr) {
    state.SkipWithError("no G.722 encoder");
    return;
  }
  const std::vector<int16_t> mic = Speech(16000, 440, 8000);
  XambPCM16IVPFilter header;
  RTP_DataFrame input = PcmFrame(mic, 0);
  RTP_DataFrame coded(2048);
  size_t at = 0;
  const size_t before = g_allocations.load();
  for (auto _ : state) {
    input.SetPayloadSize(kBytes);
    std::memcpy(input.GetPayloadPtr(), mic.data() + at, kBytes);
    header.GetReceivedNotifier()(input, 0);
    encoder->Convert(input, coded);
    at = (at + kSamples) % (mic.size() - kSamples);
  }
  AllocationsPerFrame(state, before);
  state.counters["payload_bytes"] = double(coded.GetPayloadSize());
}
BENCHMARK(BM_Stage_EncodeG722);

// Real time: per frame one capture read and one playback write through the
// PC-sound streams. Arg 1: echo on, virtual channels over the Aecora
// stand-in; 0: echo off, plain channels (the device handlers and the
// echo-loop device without the canceller).
void BM_Stage_DeviceSide(benchmark::State& state)
{
  const bool echo = state.range(0) == 1;
  PlatformSound::RegisterDrivers();
  static PConfig store(PString("/tmp/ks_bench_media_path.ini"), PString("Settings"));
  PelmarinConfig::Instance().SetConfig(&store);
  const char* loop = "bench media path loop";
  PlatformSound::EchoLoopSettings settings;
  settings.nearEnd = Speech(16000 * 3, 300, 6000);
  PlatformSound::InstallEchoLoop(loop, settings);

  IVirtualVoiceChannel* player = CreateVSoundChannel(loop, echo ? 2 : -1, false);
  IVirtualVoiceChannel* recorder = echo ? CreateVSoundChannel(loop, 2, false) : CreateVSoundChannel("", -1, false);
  if (!player->Open(loop, PSoundChannel::Player, 1, 16000, 16) ||
      !recorder->Open(loop, PSoundChannel::Recorder, 1, 16000, 16)) {
    state.SkipWithError("the channels did not open");
    delete player;
    delete recorder;
    return;
  }
  player->SetMaster(true);
  recorder->SetMaster(true);
  CPelmarinPcssMediaStream sink(GetOpalPCM16KHZ(), 1, false, 3, player);
  CPelmarinPcssMediaStream source(GetOpalPCM16KHZ(), 1, true, 3, recorder);
  sink.Open();
  source.Open();

  // The far end's mix, played while the microphone is read.
  std::atomic<bool> running{true};
  std::thread playback([&] {
    const std::vector<int16_t> far = Speech(16000, 700, 6000);
    size_t at = 0;
    while (running) {
      PINDEX written = 0;
      sink.WriteData(reinterpret_cast<const BYTE*>(far.data() + at), kBytes, written);
      at = (at + kSamples) % (far.size() - kSamples);
    }
  });
  std::vector<BYTE> buffer(kBytes);
  for (int i = 0; i < 100; ++i) {  // the canceller settles
    PINDEX length = 0;
    source.ReadData(buffer.data(), kBytes, length);
  }
  const double cpu0 = ProcessCpuUs();
  const size_t before = g_allocations.load();
  int64_t whole = 0;
  for (auto _ : state) {
    PINDEX length = 0;
    source.ReadData(buffer.data(), kBytes, length);
    whole += length == kBytes;
  }
  state.counters["process_cpu_us_per_frame"] = (ProcessCpuUs() - cpu0) / double(state.iterations());
  AllocationsPerFrame(state, before);
  state.counters["whole_frames_read"] = double(whole);
  running = false;
  playback.join();
  source.Close();
  sink.Close();
  PlatformSound::RemoveEchoLoop(loop);
}
BENCHMARK(BM_Stage_DeviceSide)->Arg(1)->Arg(0)->Iterations(3000)->UseRealTime();

// Baseline of the device stage: the same reads and writes on bare PTLib
// channels of the echo-loop device (the simulated hardware alone).
void BM_Baseline_BareDevices(benchmark::State& state)
{
  PlatformSound::RegisterDrivers();
  const char* loop = "bench bare loop";
  PlatformSound::EchoLoopSettings settings;
  settings.nearEnd = Speech(16000 * 3, 300, 6000);
  PlatformSound::InstallEchoLoop(loop, settings);
  PSoundChannel player(loop, PSoundChannel::Player, 1, 16000, 16);
  PSoundChannel recorder(loop, PSoundChannel::Recorder, 1, 16000, 16);
  if (!player.IsOpen() || !recorder.IsOpen()) {
    state.SkipWithError("the devices did not open");
    return;
  }
  player.SetBuffers(kBytes, 3);
  recorder.SetBuffers(kBytes, 3);
  std::atomic<bool> running{true};
  std::thread playback([&] {
    const std::vector<int16_t> far = Speech(16000, 700, 6000);
    size_t at = 0;
    while (running) {
      player.Write(far.data() + at, kBytes);
      at = (at + kSamples) % (far.size() - kSamples);
    }
  });
  std::vector<BYTE> buffer(kBytes);
  const double cpu0 = ProcessCpuUs();
  const size_t before = g_allocations.load();
  for (auto _ : state)
    recorder.Read(buffer.data(), kBytes);
  state.counters["process_cpu_us_per_frame"] = (ProcessCpuUs() - cpu0) / double(state.iterations());
  AllocationsPerFrame(state, before);
  running = false;
  playback.join();
  recorder.Close();
  player.Close();
  PlatformSound::RemoveEchoLoop(loop);
}
BENCHMARK(BM_Baseline_BareDevices)->Iterations(3000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
