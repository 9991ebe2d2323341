// bench-link: th_ivpmedia th_core ks_g722 basekit speexdsp speex ks_testsupport_ivp
// The trunk host's per-connection media path, CPU time per 20 ms frame of
// one port: capture at 48 kHz sent as G.722 16 kHz with two redundancy
// layers, +3 dB input and -3 dB output gain, denoise and AGC on, received by
// another media state (recovery, decoding, resampling, jitter buffer) and
// read back mixed at 48 kHz; the jitter clock moves 20 ms per frame. Goal:
// 64 ports under 20 % of one core, that is at most 62 us per port and frame
// (64 x the CPU time per frame / 20 ms is the share of a core). Rows
// for linear PCM 16 kHz and Speex wide-band, and a duplex G.722 port (the
// far end talks back and the port plays it) with its echo canceller off and
// on (reported, not gated). Beside them, the stages alone and the bare
// library calls on the same blocks: speex_resampler_process_int, the G.722
// core, speex_preprocess_run and speex_echo_cancellation.
// "allocs" counts operator new calls per frame (0 expected).
#include <trunkhost/ivpmedia/ivpCodecs.h>
#include <trunkhost/ivpmedia/ivpMediaDirectAp.h>

#include <basekit/fcScheduler.h>

#include <g722/g722.h>

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <speex/speex_resampler.h>

#include <testsupport/ivpEngine.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

// Every allocation is counted; new and delete stay a malloc/free pair, which
// the compiler cannot see through the replacement.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t size)
{
  ++g_allocations;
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
#pragma GCC diagnostic pop

namespace {

std::atomic<uint64_t> g_nowUs{1000000000};
uint64_t BenchClock()
{
  return g_nowUs.load();
}

std::vector<uint8_t> Speech(int rate, int samples, int start)
{
  std::vector<uint8_t> bytes(size_t(samples) * 2);
  for (int i = 0; i < samples; ++i) {
    const double t = double(start + i) / rate;
    const int16_t s =
        int16_t(6000 * std::sin(2 * M_PI * 440 * t) + 2000 * std::sin(2 * M_PI * 1700 * t) + (std::rand() % 400 - 200));
    std::memcpy(&bytes[size_t(i) * 2], &s, 2);
  }
  return bytes;
}

void Deliver(void* context, ivp_frame* frame)
{
  ivp_frame* copy = ivpsupport::ReceivedCopy(frame);
  destroy_ivp_frame(frame, 3);
  ivpmedia_receive_frame(static_cast<ivpmedia_direct_ap*>(context), copy);
}

ivp_frame* CapturedBlock(const std::vector<uint8_t>& speech, size_t at)
{
  ivp_frame* f = new_ivp_frame(1);
  f->data_offset = IVP_MINI_HEADER_SIZE;
  f->read_offset = 0;
  f->length = IVP_MINI_HEADER_SIZE + 1920;
  std::memcpy(f->data + IVP_MINI_HEADER_SIZE, speech.data() + at, 1920);
  return f;
}

/// Duplex: the far end talks back and the port plays it, so both directions
/// run; echo is then the port's echo-canceller value.
void Port(benchmark::State& state, uint16_t family, int codecRate, bool duplex = false, int32_t echo = 0)
{
  FCClock::SetSource(&BenchClock);
  constexpr int kDriver = 48000;
  ivpmedia_direct_ap* rx = ivpmedia_direct_ap_create();
  ivpmedia_direct_ap* tx = ivpmedia_direct_ap_create();
  ivpmedia_set_tx_addressing(tx, 0x7F000001, 6001, 42, 7);
  ivpmedia_set_tx_addressing(rx, 0x7F000001, 6002, 43, 8);
  ivpmedia_set_transmit(tx, &Deliver, rx);
  ivpmedia_config_recovery(tx, 2, 18);
  ivpmedia_config_recovery(rx, 2, 18);
  config_audio_processing(tx, false, 20, kDriver, codecRate, family, 0, 0, 0, 0, 0, 0, 0);
  config_audio_processing(rx, true, 20, kDriver, codecRate, family, 0, 0, 20, 80, 300, 1, 0);
  ivpmedia_config_nf(tx, 20, codecRate, true, false, true);
  ivpmedia_set_input_gain(tx, 3);
  ivpmedia_set_output_gain(rx, -3);
  if (duplex) {
    ivpmedia_set_transmit(rx, &Deliver, tx);
    config_audio_processing(rx, false, 20, kDriver, codecRate, family, 0, 0, 0, 0, 0, 0, 0);
    config_audio_processing(tx, true, 20, kDriver, codecRate, family, 0, 0, 20, 80, 300, 1, 0);
    ivpmedia_set_echo_cancel(tx, echo);
  }
  const std::vector<uint8_t> speech = Speech(kDriver, kDriver * 2, 0);
  const std::vector<uint8_t> answer = Speech(kDriver, kDriver * 2, 7);
  std::vector<uint8_t> mixed(1921), played(1921);
  size_t at = 0;
  auto frame = [&] {
    if (duplex) {
      ivpmedia_send_audio(rx, CapturedBlock(answer, at));
      ivpmedia_read_mixed_audio(tx, played.data() + 1, 1920);
    }
    ivpmedia_send_audio(tx, CapturedBlock(speech, at));
    at = (at + 1920) % speech.size();
    g_nowUs += 20000;
    ivpmedia_read_mixed_audio(rx, mixed.data() + 1, 1920);
  };
  for (int i = 0; i < 50; ++i)
    frame();  // warm the pools and the jitter buffer
  const uint64_t before = g_allocations.load();
  for (auto _ : state)
    frame();
  state.counters["allocs"] = double(g_allocations.load() - before) / double(state.iterations());
  ivpmedia_statistics stats{};
  ivpmedia_get_statistics(rx, &stats, false);
  state.counters["received"] = stats.received;
  ivpmedia_direct_ap_destroy(tx);
  ivpmedia_direct_ap_destroy(rx);
  FCClock::SetSource(nullptr);
}

void BM_Port_G722_16k(benchmark::State& state)
{
  Port(state, IVPCODECS_FAMILY_G722, 16000);
}
void BM_Port_Pcm_16k(benchmark::State& state)
{
  Port(state, IVPCODECS_FAMILY_PCM, 16000);
}
void BM_Port_SpeexWide_16k(benchmark::State& state)
{
  Port(state, IVPCODECS_FAMILY_SPEEX, 16000);
}
void BM_Port_G722_16k_Duplex(benchmark::State& state)
{
  Port(state, IVPCODECS_FAMILY_G722, 16000, true, 0);
}
void BM_Port_G722_16k_DuplexEchoCancel(benchmark::State& state)
{
  Port(state, IVPCODECS_FAMILY_G722, 16000, true, 1);
}

// ---- stages beside the bare library calls ------------------------------------

void BM_Stage_Resample48to16(benchmark::State& state)
{
  ivpcodecs_resampler* r = ivpcodecs_resampler_create(48000, 16000);
  const std::vector<uint8_t> in = Speech(48000, 960, 0);
  std::vector<uint8_t> out(3096);
  for (auto _ : state)
    benchmark::DoNotOptimize(ivpcodecs_resampler_process(r, in.data(), 1920, out.data() + 1, 3000));
  ivpcodecs_resampler_destroy(r);
}
void BM_Bare_Resample48to16(benchmark::State& state)
{
  int err = 0;
  SpeexResamplerState* r = speex_resampler_init(1, 48000, 16000, 2, &err);
  std::vector<int16_t> in(960), out(320);
  std::memcpy(in.data(), Speech(48000, 960, 0).data(), 1920);
  for (auto _ : state) {
    spx_uint32_t inLen = 960, outLen = 320;
    speex_resampler_process_int(r, 0, in.data(), &inLen, out.data(), &outLen);
    benchmark::DoNotOptimize(out.data());
  }
  speex_resampler_destroy(r);
}

void BM_Stage_G722Encode(benchmark::State& state)
{
  const ivpcodecs_entry* e = ivpcodecs_find_codec(ivpcodecs_make_codec_id(16000, IVPCODECS_FAMILY_G722, 0));
  void* enc = e->create_encoder();
  const std::vector<uint8_t> in = Speech(16000, 320, 0);
  std::vector<uint8_t> out(3096);
  for (auto _ : state)
    benchmark::DoNotOptimize(e->encode(enc, in.data(), 640, out.data() + 1, 3000));
  e->destroy(enc);
}
void BM_Bare_G722Encode(benchmark::State& state)
{
  G722State s{};
  G722ResetEncoder(&s);
  std::vector<int16_t> in(320);
  std::memcpy(in.data(), Speech(16000, 320, 0).data(), 640);
  std::vector<uint8_t> out(160);
  for (auto _ : state)
    benchmark::DoNotOptimize(G722Encode(in.data(), out.data(), 320, &s));
}
void BM_Stage_G722Decode(benchmark::State& state)
{
  const ivpcodecs_entry* e = ivpcodecs_find_codec(ivpcodecs_make_codec_id(16000, IVPCODECS_FAMILY_G722, 0));
  void* dec = e->create_decoder();
  std::vector<uint8_t> in(160, 0x5A), out(3096);
  int32_t consumed = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(e->decode(dec, in.data(), 160, out.data() + 1, 3000, &consumed));
  e->destroy(dec);
}
void BM_Bare_G722Decode(benchmark::State& state)
{
  G722State s{};
  G722ResetDecoder(&s);
  std::vector<uint8_t> in(160, 0x5A);
  std::vector<int16_t> out(320);
  for (auto _ : state)
    benchmark::DoNotOptimize(G722Decode(in.data(), out.data(), 1, 160, &s));
}

void BM_Stage_NoiseFilter(benchmark::State& state)
{
  ivpmedia_noise_filter* f = ivpmedia_noise_filter_create(20, 16000, true, false, true);
  std::vector<int16_t> block(320);
  const std::vector<uint8_t> in = Speech(16000, 320, 0);
  for (auto _ : state) {
    std::memcpy(block.data(), in.data(), 640);
    benchmark::DoNotOptimize(ivpmedia_noise_filter_run(f, block.data()));
  }
  ivpmedia_noise_filter_destroy(f);
}
void BM_Bare_Preprocess(benchmark::State& state)
{
  SpeexPreprocessState* p = speex_preprocess_state_init(320, 16000);
  spx_int32_t on = 1;
  speex_preprocess_ctl(p, SPEEX_PREPROCESS_SET_DENOISE, &on);
  speex_preprocess_ctl(p, SPEEX_PREPROCESS_SET_AGC, &on);
  std::vector<int16_t> block(320);
  const std::vector<uint8_t> in = Speech(16000, 320, 0);
  for (auto _ : state) {
    std::memcpy(block.data(), in.data(), 640);
    benchmark::DoNotOptimize(speex_preprocess_run(p, block.data()));
  }
  speex_preprocess_state_destroy(p);
}

// The echo canceller stage on one 20 ms packet: the played block (48 kHz)
// resampled to 16 kHz as reference, the captured packet (16 kHz) cleaned.
void BM_Stage_EchoCancel(benchmark::State& state)
{
  ivpmedia_echo* echo = ivpmedia_echo_create();
  ivpmedia_echo_set(echo, 1);
  const std::vector<uint8_t> played = Speech(48000, 960, 0);
  const std::vector<uint8_t> captured = Speech(16000, 320, 0);
  std::vector<uint8_t> packet(641);
  for (auto _ : state) {
    ivpmedia_echo_played(echo, played.data(), 1920, 48000, 16000, 320);
    std::memcpy(packet.data() + 1, captured.data(), 640);
    benchmark::DoNotOptimize(ivpmedia_echo_capture(echo, packet.data() + 1, 320, 16000));
  }
  ivpmedia_echo_destroy(echo);
}
void BM_Bare_SpeexEcho(benchmark::State& state)
{
  int err = 0;
  SpeexResamplerState* r = speex_resampler_init(1, 48000, 16000, 2, &err);
  SpeexEchoState* e = speex_echo_state_init(320, 16000 / 1000 * 256);
  int rate = 16000;
  speex_echo_ctl(e, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  std::vector<int16_t> played(960), reference(320), captured(320), out(320);
  std::memcpy(played.data(), Speech(48000, 960, 0).data(), 1920);
  std::memcpy(captured.data(), Speech(16000, 320, 0).data(), 640);
  for (auto _ : state) {
    spx_uint32_t inLen = 960, outLen = 320;
    speex_resampler_process_int(r, 0, played.data(), &inLen, reference.data(), &outLen);
    speex_echo_cancellation(e, captured.data(), reference.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  speex_echo_state_destroy(e);
  speex_resampler_destroy(r);
}

}  // namespace

BENCHMARK(BM_Port_G722_16k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Port_Pcm_16k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Port_SpeexWide_16k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Port_G722_16k_Duplex)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Port_G722_16k_DuplexEchoCancel)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Stage_Resample48to16)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Bare_Resample48to16)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Stage_G722Encode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Bare_G722Encode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Stage_G722Decode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Bare_G722Decode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Stage_NoiseFilter)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Bare_Preprocess)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Stage_EchoCancel)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Bare_SpeexEcho)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
