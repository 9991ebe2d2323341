// bench-link: th_core ks_testsupport_ivp
// One-way loopback latency of an encrypted IVP mini frame (17 + 160 bytes
// plain, 194 on the wire), from ivp_processor_send_mini_frame on a media
// thread to the far call's media callback, beside the bare UDP hop: sendto
// to a thread blocked in recvfrom, same size.
//
// EngineOwnShare wakes the receive pass when the datagram arrives (poll), so
// it measures what the engine adds to the hop: its send path before sendto
// and its receive path from the arrival to the callback (goal: median at
// most 2x the bare hop, p99 at most 5x). EngineWithPasses runs the real
// scheduler with its 3 ms tick: the wait for the next pass, which the design
// keeps, comes on top and is reported apart.
#include <trunkhost/ivpCallTable.h>
#include <trunkhost/ivpEncryption.h>
#include <trunkhost/ivpFrame.h>
#include <trunkhost/ivpProcessor.h>
#include <trunkhost/ivpTransceiver.h>
#include <trunkhost/ivpWire.h>

#include <basekit/fcScheduler.h>
#include <basekit/fcSock.h>
#include <basekit/fcTimer.h>

#include <testsupport/ivpEngine.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

namespace {

const char* const kKey = "2b7e151628aed2a6abf7158809cf4f3c";
constexpr int kSamples = 4000;
constexpr size_t kWireSize = 194;

uint64_t NowNs()
{
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

void Report(benchmark::State& state, std::vector<uint64_t> ns)
{
  std::sort(ns.begin(), ns.end());
  state.counters["p50_us"] = double(ns[ns.size() / 2]) / 1000.0;
  state.counters["p99_us"] = double(ns[ns.size() * 99 / 100]) / 1000.0;
  state.counters["samples"] = double(ns.size());
}

// ---- the engine calling itself ---------------------------------------------

std::atomic<uint64_t> g_arrived{0};  // when the far media callback ran
std::atomic<uint64_t> g_polled{0};  // when the receive pass woke

int Connected(ivp_processor*, void*, void*)
{
  return 0;
}

int Media(ivp_processor*, void*, void* frame)
{
  g_arrived.store(NowNs(), std::memory_order_release);
  destroy_ivp_frame(static_cast<ivp_frame*>(frame), 600);
  return 0;
}

int Incoming(ivp_processor* p, void*, void*)
{
  ivp_processor_set_callback(p, IVP_CALLBACK_CONNECTED, {&Connected, nullptr});
  ivp_processor_set_callback(p, IVP_CALLBACK_MEDIA, {&Media, nullptr});
  return 0;
}

int Keys(ivp_processor*, void*, void* list)
{
  ivp_key_list_push(static_cast<ivp_key_list*>(list), kKey);
  return 0;
}

struct Engine {
  Engine() : sockets(3)
  {
    ivp_processor_set_capability(0xFFFF);
    ivp_processor_set_callback(nullptr, IVP_CALLBACK_INCOMING_CALL, {&Incoming, nullptr});
    ivp_processor_set_callback(nullptr, IVP_CALLBACK_KEY_LIST, {&Keys, nullptr});
    // the call, set up by passes on this thread
    IVPProcessorAction* action = new IVPProcessorAction(nullptr, 0);
    out = action->GetProcessor();
    ivp_processor_set_callback(out, IVP_CALLBACK_CONNECTED, {&Connected, nullptr});
    ivp_call_parameters c{};
    c.user_name = "bench";
    c.remote_host = "127.0.0.1";
    c.port = sockets.port;
    c.encryption = 1;
    c.key = kKey;
    c.calling_name = "bench";
    c.format = 32;
    c.sampling_rate = 16000;
    ivp_processor_contact_remote_node(out, &c);
    for (int i = 0; i < 2000 && !Up(); ++i) {
      FCScheduler::Instance().RunOnce();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  bool Up()
  {
    for (int n = 1; n < IVP_CALL_TABLE_SIZE; ++n) {
      ivp_processor* p = ivp_processor_get(n);
      if (p != nullptr && p != out && p->state == IVP_STATE_UP)
        return out->state == IVP_STATE_UP;
    }
    return false;
  }

  ivpsupport::EngineSockets sockets;
  ivp_processor* out;
};

Engine& TheEngine()
{
  static Engine* e = new Engine();
  return *e;
}

// Waits (spinning briefly, then yielding) for the far side's callback.
bool WaitArrival(uint64_t since)
{
  const uint64_t end = NowNs() + 200000000u;
  while (g_arrived.load(std::memory_order_acquire) < since) {
    if (NowNs() > end)
      return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace

static void BareUdpHop(benchmark::State& state)
{
  uint16_t portA = 0, portB = 0;
  const int a = ivpsupport::LoopbackSocket(&portA), b = ivpsupport::LoopbackSocket(&portB);
  std::atomic<uint64_t> received{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    uint8_t buffer[2048];
    while (!stop) {
      if (::recv(b, buffer, sizeof(buffer), 0) > 0)
        received.store(NowNs(), std::memory_order_release);
    }
  });
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(portB);
  std::vector<uint8_t> bytes(kWireSize, 0x5A);
  std::vector<uint64_t> hops;
  for (auto _ : state) {
    for (int i = 0; i < kSamples; ++i) {
      const uint64_t t0 = NowNs();
      ::sendto(a, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
      while (received.load(std::memory_order_acquire) < t0)
        std::this_thread::yield();
      hops.push_back(received.load() - t0);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  stop = true;
  ::sendto(a, bytes.data(), 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  reader.join();
  ::close(a);
  ::close(b);
  Report(state, hops);
}

static void EngineOwnShare(benchmark::State& state)
{
  Engine& e = TheEngine();
  if (!e.Up()) {
    state.SkipWithError("the call did not come up");
    return;
  }
  std::atomic<bool> stop{false};
  // the IVP thread's part, woken by the datagram's arrival
  std::thread ivp([&] {
    ivp_receiver* r = e.sockets.receiver->GetReceiver();
    pollfd p{e.sockets.fd, POLLIN, 0};
    while (!stop) {
      if (::poll(&p, 1, 50) > 0) {
        g_polled.store(NowNs(), std::memory_order_release);
        ivp_receiver_read_socket(r);
      }
    }
  });
  std::vector<uint64_t> oneWay, sendPath, receivePath;
  uint8_t counter = 0;
  for (auto _ : state) {
    for (int i = 0; i < kSamples; ++i) {
      ivp_frame* f = ivpsupport::MiniFrame(e.out->callno, ++counter);
      const uint64_t t0 = NowNs();
      ivp_processor_send_mini_frame(e.out, f);
      const uint64_t sent = NowNs();
      if (!WaitArrival(t0))
        continue;
      const uint64_t arrived = g_arrived.load();
      oneWay.push_back(arrived - t0);
      sendPath.push_back(sent - t0);
      receivePath.push_back(arrived - g_polled.load());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  stop = true;
  ivp.join();
  Report(state, oneWay);
  std::sort(sendPath.begin(), sendPath.end());
  std::sort(receivePath.begin(), receivePath.end());
  state.counters["send_call_p50_us"] = double(sendPath[sendPath.size() / 2]) / 1000.0;
  state.counters["receive_pass_p50_us"] = double(receivePath[receivePath.size() / 2]) / 1000.0;
}

static void EngineWithPasses(benchmark::State& state)
{
  Engine& e = TheEngine();
  if (!e.Up()) {
    state.SkipWithError("the call did not come up");
    return;
  }
  std::thread ivp([] { FCScheduler::Instance().Run(); });
  std::vector<uint64_t> oneWay;
  uint8_t counter = 0;
  for (auto _ : state) {
    for (int i = 0; i < kSamples / 4; ++i) {
      ivp_frame* f = ivpsupport::MiniFrame(e.out->callno, ++counter);
      const uint64_t t0 = NowNs();
      ivp_processor_send_mini_frame(e.out, f);
      if (WaitArrival(t0))
        oneWay.push_back(g_arrived.load() - t0);
      std::this_thread::sleep_for(std::chrono::microseconds(1300));  // out of step with the tick
    }
  }
  FCScheduler::Instance().Terminate();
  ivp.join();
  Report(state, oneWay);
}

BENCHMARK(BareUdpHop)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(EngineOwnShare)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(EngineWithPasses)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
