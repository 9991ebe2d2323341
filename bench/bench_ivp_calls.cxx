// bench-link: th_core ks_testsupport_ivp
// 64 encrypted IVP calls on loopback, the far side in a second process: 50
// mini frames a second each way per call (17 + 480 bytes plain: 160 bytes of
// audio and two 160-byte redundancy sections) for 10 s. Reported: the CPU
// time of this side's IVP thread (receive, deliver, transmit passes) and of
// its media thread (building, encrypting and sending), as a share of one
// core (goal: under 5 %), the frames delivered, and the mini frames the
// receiver dropped from its full media queue ("Rx Audio overflow": it
// delivers at most 10 a pass).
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
#include <pthread.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

const char* const kKey = "2b7e151628aed2a6abf7158809cf4f3c";
constexpr int kCalls = 64;
constexpr int kSeconds = 10;
constexpr int32_t kPlain = 17 + 480;

std::mutex g_lock;
std::vector<ivp_processor*> g_calls;  // connected, held by the media thread; guarded by g_lock
std::atomic<uint64_t> g_received{0};

size_t ConnectedCalls()
{
  std::lock_guard<std::mutex> guard(g_lock);
  return g_calls.size();
}

int Connected(ivp_processor* p, void*, void*)
{
  ivp_processor_set_releasable(p, false);
  std::lock_guard<std::mutex> guard(g_lock);
  g_calls.push_back(p);
  return 0;
}

int Media(ivp_processor*, void*, void* frame)
{
  g_received.fetch_add(1, std::memory_order_relaxed);
  destroy_ivp_frame(static_cast<ivp_frame*>(frame), 600);
  return 0;
}

void Watch(ivp_processor* p)
{
  ivp_processor_set_callback(p, IVP_CALLBACK_CONNECTED, {&Connected, nullptr});
  ivp_processor_set_callback(p, IVP_CALLBACK_MEDIA, {&Media, nullptr});
}

int Incoming(ivp_processor* p, void*, void*)
{
  Watch(p);
  return 0;
}

int Keys(ivp_processor*, void*, void* list)
{
  ivp_key_list_push(static_cast<ivp_key_list*>(list), kKey);
  return 0;
}

// One engine with its IVP thread and media thread.
struct Side {
  Side() : sockets(3, 4 << 20)  // a pass may find a burst of 64 frames
  {
    port = sockets.port;
    ivp_processor_set_capability(0xFFFF);
    ivp_processor_set_callback(nullptr, IVP_CALLBACK_INCOMING_CALL, {&Incoming, nullptr});
    ivp_processor_set_callback(nullptr, IVP_CALLBACK_KEY_LIST, {&Keys, nullptr});
    ivp = std::thread([] { FCScheduler::Instance().Run(); });
  }

  void StartMedia()
  {
    media = std::thread([this] {
      timespec next;
      clock_gettime(CLOCK_MONOTONIC, &next);
      uint8_t counter = 0;
      while (running) {
        std::vector<ivp_processor*> calls;
        {
          std::lock_guard<std::mutex> guard(g_lock);
          calls = g_calls;
        }
        ++counter;
        for (ivp_processor* p : calls)
          ivp_processor_send_mini_frame(p, ivpsupport::MiniFrame(p->callno, counter, kPlain));
        next.tv_nsec += 20000000;
        if (next.tv_nsec >= 1000000000) {
          next.tv_nsec -= 1000000000;
          ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
      }
    });
  }

  size_t Connected() const { return ConnectedCalls(); }
  double Overflows() const { return double(sockets.receiver->GetReceiver()->media_overflows); }

  // Stops the media thread and the scheduler (their threads end).
  void Stop()
  {
    running = false;
    if (media.joinable())
      media.join();
    FCScheduler::Instance().Terminate();
    ivp.join();
  }

  ivpsupport::EngineSockets sockets;
  uint16_t port;
  std::atomic<bool> running{true};
  std::thread ivp, media;
};

double ThreadCpuSeconds(std::thread& t)
{
  clockid_t id;
  timespec ts{};
  if (pthread_getcpuclockid(t.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0)
    return 0;
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The bare baseline: the same datagrams (514 bytes, the encrypted size) on
// plain UDP sockets with the same threads: one reading up to 50 datagrams
// every 3 ms, one sending 64 every 20 ms.
struct BareSide {
  BareSide()
  {
    fd = ivpsupport::LoopbackSocket(&port, 4 << 20);
    ivp = std::thread([this] {
      uint8_t buffer[2048];
      timespec next;
      clock_gettime(CLOCK_MONOTONIC, &next);
      while (running) {
        for (int i = 0; i < 50; ++i) {
          if (::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT) < 0)
            break;
          g_received.fetch_add(1, std::memory_order_relaxed);
        }
        Tick(next, 3000000);
      }
    });
  }
  static void Tick(timespec& next, long ns)
  {
    next.tv_nsec += ns;
    if (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  void Connect(uint16_t farPort) { to = farPort; }
  void StartMedia()
  {
    media = std::thread([this] {
      const sockaddr_in a = ivpsupport::Loopback(to);
      std::vector<uint8_t> bytes(514, 0x5A);
      timespec next;
      clock_gettime(CLOCK_MONOTONIC, &next);
      while (running) {
        for (int i = 0; i < kCalls; ++i)
          ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
        Tick(next, 20000000);
      }
    });
  }
  void Stop()
  {
    running = false;
    if (media.joinable())
      media.join();
    ivp.join();
  }
  size_t Connected() const { return kCalls; }
  double Overflows() const { return 0; }

  int fd;
  uint16_t port;
  uint16_t to = 0;
  std::atomic<bool> running{true};
  std::thread ivp, media;
};

// The far side: answers every call (or just sends back), until its parent goes.
template <class SideT>
[[noreturn]] void FarSide(int toParent, int fromParent)
{
  SideT side;
  if (::write(toParent, &side.port, sizeof(side.port)) != sizeof(side.port))
    _exit(1);
  uint16_t parentPort = 0;
  if (::read(fromParent, &parentPort, sizeof(parentPort)) != sizeof(parentPort))
    _exit(1);
  if constexpr (std::is_same_v<SideT, BareSide>)
    side.Connect(parentPort);
  side.StartMedia();
  char byte;
  while (::read(fromParent, &byte, 1) > 0) {
  }
  _exit(0);  // the parent's run is over
}

// Places the 64 calls on the IVP thread and waits for them to come up.
void PlaceCalls(Side&, uint16_t farPort)
{
  std::mutex m;
  std::condition_variable cv;
  bool placed = false;
  new ivpsupport::OnSchedulerThread([&] {
    for (int i = 0; i < kCalls; ++i) {
      IVPProcessorAction* action = new IVPProcessorAction(nullptr, 0);
      ivp_processor* p = action->GetProcessor();
      Watch(p);
      ivp_call_parameters c{};
      c.user_name = "bench";
      c.remote_host = "127.0.0.1";
      c.port = farPort;
      c.encryption = 1;
      c.key = kKey;
      c.calling_name = "bench";
      c.format = 32;
      c.sampling_rate = 16000;
      ivp_processor_contact_remote_node(p, &c);
    }
    std::lock_guard<std::mutex> guard(m);
    placed = true;
    cv.notify_one();
  });
  {
    std::unique_lock<std::mutex> guard(m);
    cv.wait(guard, [&] { return placed; });
  }
  for (int i = 0; i < 500 && ConnectedCalls() < size_t(kCalls); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void PlaceCalls(BareSide& side, uint16_t farPort)
{
  side.Connect(farPort);
}

template <class SideT>
void Run(benchmark::State& state)
{
  // up: the child's port to the parent; down: the parent's port, then closed when done
  int up[2], down[2];
  if (::pipe(up) != 0 || ::pipe(down) != 0) {
    state.SkipWithError("no pipe");
    return;
  }
  const pid_t child = ::fork();  // before any thread of this process starts
  if (child == 0) {
    ::close(up[0]);
    ::close(down[1]);
    FarSide<SideT>(up[1], down[0]);
  }
  ::close(up[1]);
  ::close(down[0]);
  uint16_t farPort = 0;
  if (::read(up[0], &farPort, sizeof(farPort)) != sizeof(farPort)) {
    state.SkipWithError("the far side did not start");
    return;
  }
  SideT side;
  if (::write(down[1], &side.port, sizeof(side.port)) != sizeof(side.port)) {
    state.SkipWithError("the far side is gone");
    return;
  }
  PlaceCalls(side, farPort);
  side.StartMedia();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // both sides sending
  double ivp0 = 0, media0 = 0, ivp1 = 0, media1 = 0;
  uint64_t received0 = 0, received1 = 0;
  for (auto _ : state) {
    ivp0 = ThreadCpuSeconds(side.ivp);
    media0 = ThreadCpuSeconds(side.media);
    received0 = g_received.load();
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    ivp1 = ThreadCpuSeconds(side.ivp);
    media1 = ThreadCpuSeconds(side.media);
    received1 = g_received.load();
  }
  const size_t connected = side.Connected();
  side.Stop();
  ::close(down[1]);
  ::close(up[0]);
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  state.counters["calls"] = double(connected);
  state.counters["ivp_thread_pct"] = 100.0 * (ivp1 - ivp0) / kSeconds;
  state.counters["media_thread_pct"] = 100.0 * (media1 - media0) / kSeconds;
  state.counters["pct_of_core"] = 100.0 * (ivp1 - ivp0 + media1 - media0) / kSeconds;
  state.counters["delivered_per_s"] = double(received1 - received0) / kSeconds;
  state.counters["expected_per_s"] = double(connected) * 50.0;
  state.counters["rx_overflow_drops"] = side.Overflows();
}

}  // namespace

static void BareUdp64(benchmark::State& state)
{
  Run<BareSide>(state);
}

static void SixtyFourCalls(benchmark::State& state)
{
  Run<Side>(state);
}

BENCHMARK(BareUdp64)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(SixtyFourCalls)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
