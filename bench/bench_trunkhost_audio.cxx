// bench-link: th_portaudio th_ivpmedia th_core basekit ks_testsupport_ivp
// The trunk host's PortAudio back end on the IVP thread and in the audio
// callback.
//
// DevicePoll: one device poll of the register (Pa_Initialize, enumeration of
// every host API and device, Pa_Terminate), which runs on the IVP thread;
// "ticks" is its time in the IVP thread's 3 ms ticks (the thread runs nothing
// else meanwhile). Beside it the bare PortAudio calls alone. Whatever sound
// systems the machine has are probed (ALSA with no card, no JACK server on a
// headless machine).
//
// DuplexCallback64: the duplex stream's callback driven directly with 64
// routed ports, one 960-frame (20 ms at 48 kHz) interleaved block per call:
// each port's connection captures its channel (G.722 16 kHz, two redundancy
// layers, denoise and AGC) and fills its output channel with its mixed
// audio. Each connection's frames come back to it as the IVP thread would
// deliver them, outside the timed call ("ivp_us" per cycle). "core_share" is
// the callback's time per 20 ms cycle; goal: the callback and the IVP
// thread's share together ("total_share") under 25 % of one core. Beside it
// the bare media calls of the same 64 ports without the callback.
//
// FrameLockHeld64: how long the callback holds the frame-manager lock (the
// IVP thread cannot fill jitter buffers meanwhile): a second thread takes
// the lock every 200 us while the callback runs and reports its longest and
// its 99th-percentile wait.
#include <trunkhost/portaudio/portAudioInfoManager.h>
#include <trunkhost/portaudio/portAudioManager.h>

#include <trunkhost/ivpFrame.h>

#include <trunkhost/ivpmedia/ivpCodecs.h>
#include <trunkhost/ivpmedia/ivpMediaDirectAp.h>

#include <basekit/fcScheduler.h>

#include <portaudio.h>

#include <benchmark/benchmark.h>

#include <testsupport/audioSignals.h>
#include <testsupport/ivpEngine.h>

#include "benchStats.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr int kPorts = 64;
constexpr int kFrames = 960;
constexpr int kRate = 48000;

std::atomic<uint64_t> g_nowUs{1000000000};
uint64_t BenchClock()
{
  return g_nowUs.load();
}

double Microseconds(std::chrono::steady_clock::time_point from)
{
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - from).count();
}

// ---- the device poll ----------------------------------------------------------

void BM_DevicePoll(benchmark::State& state)
{
  PortAudioInfoManager reg(PortAudioInfoManager::ManagerPortAudio);
  reg.PollDeviceConfigurationChange();
  std::vector<double> us;
  for (auto _ : state) {
    const auto from = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(reg.PollDeviceConfigurationChange());
    us.push_back(Microseconds(from));
  }
  TrunkhostAudioDeviceConfigStatus status;
  reg.GetDeviceConfigStatus(status);
  state.counters["devices"] = reg.GetNumberOfDevices(status.transactionNumber);
  Percentiles(state, us);
  state.counters["ticks"] = state.counters["median_us"] / 3000.0;
}

void BM_Bare_PaInitEnumerateTerminate(benchmark::State& state)
{
  PortAudioInfoManager reg(PortAudioInfoManager::ManagerPortAudio);
  reg.PollDeviceConfigurationChange();  // ALSA's and JACK's messages are silenced as in the poll
  for (auto _ : state) {
    if (Pa_Initialize() != paNoError) {
      state.SkipWithError("Pa_Initialize failed");
      break;
    }
    const PaDeviceIndex count = Pa_GetDeviceCount();
    for (PaDeviceIndex d = 0; d < count; ++d) {
      const PaDeviceInfo* info = Pa_GetDeviceInfo(d);
      benchmark::DoNotOptimize(info);
      if (info != nullptr)
        benchmark::DoNotOptimize(Pa_GetHostApiInfo(info->hostApi));
    }
    Pa_Terminate();
  }
}

// ---- the duplex callback ------------------------------------------------------

// What the IVP thread delivers: every frame a connection sends comes back to
// it after the callback.
struct Port {
  ivpmedia_direct_ap* ap = nullptr;
  std::vector<ivp_frame*> sent;
  std::unique_ptr<IVPConnectionEntry> entry;
  static void Transmit(void* context, ivp_frame* frame) { static_cast<Port*>(context)->sent.push_back(frame); }
};

// Two seconds of speech-like sound, played in 20 ms blocks.
const std::vector<int16_t>& Speech()
{
  static const std::vector<int16_t> speech = testsupport::SpeechLike(kRate, size_t(kRate) * 2, 7);
  return speech;
}

const int16_t* SpeechBlock(int cycle)
{
  return Speech().data() + size_t(cycle % (kRate * 2 / kFrames)) * kFrames;
}

// 64 connections routed on the duplex stream of a 64-channel device, and the
// interleaved blocks the callback gets. With a paced clock the scheduler
// clock moves 20 ms per delivery; otherwise the real clock runs.
class DuplexRig {
 public:
  explicit DuplexRig(bool pacedClock)
      : m_pacedClock(pacedClock), m_ports(kPorts), m_input(size_t(kPorts) * kFrames), m_output(size_t(kPorts) * kFrames)
  {
    if (m_pacedClock)
      FCClock::SetSource(&BenchClock);
    AudioStreamConfig& config = m_manager.DuplexConfig();
    config.direction = StreamDirection_Duplex;
    config.inputChannels = kPorts;
    config.outputChannels = kPorts;
    config.framesPerBuffer = kFrames;
    config.samplingRate = kRate;
    for (int c = 0; c < kPorts; ++c) {
      Port& port = m_ports[size_t(c)];
      port.ap = ivpmedia_direct_ap_create();
      ivpmedia_set_tx_addressing(port.ap, 0x7F000001, uint16_t(6000 + c), uint16_t(c + 1), uint16_t(c + 1));
      ivpmedia_set_transmit(port.ap, &Port::Transmit, &port);
      ivpmedia_config_recovery(port.ap, 2, 18);
      config_audio_processing(port.ap, false, 20, kRate, 16000, IVPCODECS_FAMILY_G722, 0, 0, 0, 0, 0, 0, 0);
      config_audio_processing(port.ap, true, 20, kRate, 16000, IVPCODECS_FAMILY_G722, 0, 0, 20, 80, 300, 1, 0);
      ivpmedia_config_nf(port.ap, 20, 16000, true, false, true);
      port.entry = std::make_unique<IVPConnectionEntry>(uint64_t(c + 1), port.ap, 0, 0, false);
      config.pendingInput[c] = port.entry.get();
      config.pendingOutput[c] = port.entry.get();
    }
    config.routesChanged.store(true);
    for (int i = 0; i < 50; ++i) {  // warm the pools and the jitter buffers
      NextInput();
      Callback();
      Deliver();
    }
  }
  ~DuplexRig()
  {
    m_manager.DuplexConfig().ResetStreamConfig();
    for (Port& port : m_ports) {
      for (ivp_frame* frame : port.sent)
        destroy_ivp_frame(frame, 3);
      ivpmedia_direct_ap_destroy(port.ap);
    }
    if (m_pacedClock)
      FCClock::SetSource(nullptr);
  }
  DuplexRig(const DuplexRig&) = delete;
  DuplexRig& operator=(const DuplexRig&) = delete;

  /// The next 20 ms block of speech on every input channel.
  void NextInput()
  {
    const int16_t* speech = SpeechBlock(m_cycle++);
    for (int s = 0; s < kFrames; ++s)
      for (int c = 0; c < kPorts; ++c)
        m_input[size_t(s) * kPorts + size_t(c)] = speech[s];
  }
  int Callback()
  {
    return PortAudioManager::DuplexStreamCallBack(m_input.data(), m_output.data(), kFrames, nullptr, 0,
                                                  &m_manager.DuplexConfig());
  }
  /// The IVP thread's part: each connection receives what it sent.
  void Deliver()
  {
    for (Port& port : m_ports) {
      for (ivp_frame* frame : port.sent) {
        ivpmedia_receive_frame(port.ap, ivpsupport::ReceivedCopy(frame));
        destroy_ivp_frame(frame, 3);
      }
      port.sent.clear();
    }
    if (m_pacedClock)
      g_nowUs += 20000;
  }
  std::vector<Port>& Ports() { return m_ports; }
  /// Frames the last port's connection has sent and received (the routes
  /// are in use).
  ivpmedia_statistics LastPortStatistics() const
  {
    ivpmedia_statistics stats{};
    ivpmedia_get_statistics(m_ports.back().ap, &stats, false);
    return stats;
  }

 private:
  const bool m_pacedClock;
  PortAudioManager m_manager;
  std::vector<Port> m_ports;
  std::vector<int16_t> m_input;
  std::vector<int16_t> m_output;
  int m_cycle = 0;
};

void BM_DuplexCallback64(benchmark::State& state)
{
  DuplexRig rig(true);
  double callbackUs = 0, ivpUs = 0;
  for (auto _ : state) {
    state.PauseTiming();  // the input blocks are made outside the timed part
    rig.NextInput();
    state.ResumeTiming();
    auto from = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(rig.Callback());
    callbackUs += Microseconds(from);
    state.PauseTiming();
    from = std::chrono::steady_clock::now();
    rig.Deliver();
    ivpUs += Microseconds(from);
    state.ResumeTiming();
  }
  const double cycles = double(state.iterations());
  state.counters["callback_us"] = callbackUs / cycles;
  state.counters["core_share"] = callbackUs / cycles / 20000.0;
  state.counters["ivp_us"] = ivpUs / cycles;
  state.counters["total_share"] = (callbackUs + ivpUs) / cycles / 20000.0;
  const ivpmedia_statistics stats = rig.LastPortStatistics();
  state.counters["port_sent"] = stats.sent;
  state.counters["port_received"] = stats.received;
}

void BM_Bare_MediaCalls64(benchmark::State& state)
{
  DuplexRig rig(true);
  std::vector<uint8_t> mixed(size_t(kFrames) * 2);
  int cycle = 0;
  double us = 0;
  for (auto _ : state) {
    const int16_t* speech = SpeechBlock(cycle++);
    const auto from = std::chrono::steady_clock::now();
    for (Port& port : rig.Ports()) {
      ivp_frame* f = new_ivp_frame(1);
      f->data_offset = IVP_MINI_HEADER_SIZE;
      f->read_offset = 0;
      f->length = f->media_length = IVP_MINI_HEADER_SIZE + kFrames * 2;
      std::memcpy(f->data + IVP_MINI_HEADER_SIZE, speech, size_t(kFrames) * 2);
      ivpmedia_send_audio(port.ap, f);
      benchmark::DoNotOptimize(ivpmedia_read_mixed_audio(port.ap, mixed.data(), kFrames * 2));
    }
    us += Microseconds(from);
    state.PauseTiming();
    rig.Deliver();
    state.ResumeTiming();
  }
  state.counters["calls_us"] = us / double(state.iterations());
}

// The callback paced at 20 ms on this thread, the IVP thread beside it
// taking the frame-manager lock every 3 ms tick and delivering, under that
// lock, what the connections sent; its waits for the lock are kept.
void BM_FrameLockHeld64(benchmark::State& state)
{
  DuplexRig rig(false);
  std::atomic<bool> stop{false};
  std::vector<double> waits;
  waits.reserve(100000);
  std::thread ivp([&] {
    while (!stop.load()) {
      const auto from = std::chrono::steady_clock::now();
      ivp_frame_manager_lock();
      if (waits.size() < waits.capacity())
        waits.push_back(Microseconds(from));
      rig.Deliver();
      ivp_frame_manager_unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  double callbackUs = 0;
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    rig.NextInput();
    const auto from = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(rig.Callback());
    callbackUs += Microseconds(from);
    next += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(next);
  }
  stop.store(true);
  ivp.join();
  Percentiles(state, waits);
  if (!waits.empty())
    state.counters["max_wait_us"] = waits.back();
  state.counters["callback_us"] = callbackUs / double(state.iterations());
}

}  // namespace

BENCHMARK(BM_DevicePoll)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_Bare_PaInitEnumerateTerminate)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_DuplexCallback64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Bare_MediaCalls64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameLockHeld64)->Unit(benchmark::kMillisecond)->Iterations(250)->UseRealTime();
BENCHMARK_MAIN();
