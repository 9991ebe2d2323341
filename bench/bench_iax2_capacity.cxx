// bench-link: ks_testsupport_iax2
//
// Capacity of the IAX2 call layer: N concurrent encrypted calls between two
// endpoints in one process, each sending a 20 ms audio frame (160 bytes,
// two redundancy blocks) every 20 ms each way. Figures: set-up time per call
// (calls set up one after another, within a time budget: calls not set up
// by then are reported, not waited for), threads per call, CPU per call
// (process CPU time over the traffic), the share of frames delivered (counted
// as they reach the call on the receiver thread).
//
// The bare baseline in the same run does the per-frame work of the stack's
// path with the same threads and hand-offs. Sending: in a panel each call's
// audio is written, one frame each 20 ms, by that call's media patch thread
// (one per call and direction, at the highest thread priority: nice 10 below
// the process); the stack writes it with PutSoundPacketToNetwork, which
// encrypts and sends the mini frame on the writing thread. Both the stack's
// run and the bare baseline send through such threads: one per call and
// direction, at the media patch thread's priority, each on its own 20 ms
// schedule; a bare sender encrypts through the call's own reused AES-128-CBC
// context and sends. Receiving: per side one receiver thread (at the stack
// receiver's priority, the same highest priority) reads, finds the call by
// the clear prefix, decrypts through the call's context and hands the frame
// to that call's own consumer thread (as the stack's receiver hands audio to
// the call's jitter buffer, read by the call's media patch thread that
// writes the sink). A batched bare run, one consumer thread per side for all
// calls, is a lower bound only.
//
// Play-out mode (--playout): every received frame is played out to a paced
// sink, as the PC-sound stream does: the stack's local sinks block on each
// write until its audio (16 bytes a millisecond) would have played, and the
// bare baseline's per-call consumer threads (one per direction per call, like
// the stack's media patch threads) copy each frame to a sink and sleep until
// its 20 ms have played. The table then gives, for both, the frames due,
// sent and played per run and the CPU per call with their ratio.
//
// For both, the table also gives the context switches per frame sent while
// the traffic ran (voluntary and involuntary, whole process) and, by thread
// name, the switches and CPU microseconds per frame (the sending threads,
// ended by then, as "ended"): where the per-frame cost goes.
//
// Options (before the Google Benchmark ones): --calls=10,100 (default
// 10,100,500,1000), --seconds=S of traffic (default 10), --setup_budget=S
// for setting up all calls of one run (default 120), --playout, --latency
// (the latency figures only).
#include <testsupport/iax2Loopback.h>

#include "bareLoopback.h"
#include "benchStats.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <pthread.h>
#include <time.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

using namespace iax2test;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFrameMs = 20;
using bare::kAudioMedia;
using bare::kAudioPrefix;
using bare::kAudioWire;

struct Options {
  std::vector<int> calls{10, 100, 500, 1000};
  int seconds = 10;
  int setupBudgetSeconds = 120;
  bool playout = false;
  bool latency = false;
};
Options options;

std::string Key(const char* what, int calls)
{
  return std::string(what) + "/" + std::to_string(calls);
}

std::map<std::string, std::string>& ThreadSwitchText()
{
  static std::map<std::string, std::string> texts;
  return texts;
}

// Calls tick one frame time apart on a steady clock from start until the
// traffic time is over (a tick that runs late is not made up for: the sends
// of a run whose ticks take longer than a frame time fall short of the
// schedule). Returns the seconds the traffic took.
template <class Tick>
double EveryFrame(Clock::time_point start, Tick tick)
{
  std::this_thread::sleep_until(start);
  const auto end = start + std::chrono::seconds(options.seconds);
  auto due = start;
  while (Clock::now() < end) {
    tick();
    due += std::chrono::milliseconds(kFrameMs);
    const auto now = Clock::now();
    if (due < now)
      due = now;
    std::this_thread::sleep_until(due);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The calling thread runs at the highest thread priority, as a media patch
// thread and the stack's receiver do (nice 10 below the process).
void AtHighestPriority()
{
  setpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)), std::clamp(getpriority(PRIO_PROCESS, 0) - 10, -20, 19));
}

// Sends items 0..n-1 every frame time, each from a thread of its own at the
// media patch thread's priority with its own schedule (as EveryFrame), as
// each call's media patch thread writes that call's audio in a panel;
// send(item) sends one frame of the item. The schedules are spread evenly
// over a frame time (item i starts i/n of a frame time after item 0), as
// calls set up one after another tick at unrelated moments; they do not all
// wake at the same instant. begin() runs once every thread is made and
// waits for the start (it marks where the traffic's figures begin: making
// the threads is not part of the traffic). Returns the seconds the longest
// thread's traffic took.
template <class Send, class Begin>
double EveryFrameOnThreads(int items, Send send, Begin begin)
{
  std::vector<double> seconds(size_t(items), 0.0);
  std::vector<std::thread> senders;
  std::atomic<int> waiting{0};
  std::atomic<bool> go{false};
  Clock::time_point start;
  for (int item = 0; item < items; ++item)
    senders.emplace_back([&, item] {
      pthread_setname_np(pthread_self(), "bench sender");
      AtHighestPriority();
      ++waiting;
      waiting.notify_one();
      go.wait(false, std::memory_order_acquire);
      const auto phase = std::chrono::microseconds(int64_t(kFrameMs) * 1000 * item / items);
      seconds[size_t(item)] = EveryFrame(start + phase, [&] { send(item); });
    });
  for (int ready = waiting.load(); ready < items; ready = waiting.load())
    waiting.wait(ready);
  begin();
  start = Clock::now() + std::chrono::milliseconds(2 * kFrameMs);
  go.store(true, std::memory_order_release);
  go.notify_all();
  for (auto& sender : senders)
    sender.join();
  return seconds.empty() ? 0.0 : *std::max_element(seconds.begin(), seconds.end());
}

// The frames due in a run of n calls: each sending thread's schedule holds
// one frame each frame time of the traffic time (its slots at 0, 20, ..
// ms); a slot whose tick comes a frame time late is missed, not made up.
double Scheduled(int calls)
{
  return 2.0 * calls * (options.seconds * 1000 / kFrameMs);
}

int Remaining(Clock::time_point deadline)
{
  return int(
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
}

// Context switches and CPU while the traffic runs, of the process and of
// its threads by name.
struct SwitchCount {
  bare::ContextSwitches process = bare::ProcessContextSwitches();
  double cpu = bare::ProcessCpuSeconds();
  std::map<int, bare::ThreadUse> threads = bare::ThreadsUse();
};

// The switches since `before` per frame sent: the process's voluntary and
// involuntary ones under "<name> vcs" and "<name> ics"; and per thread name
// the switches and CPU microseconds per frame (threads that ended meanwhile,
// such as the senders, as "ended").
void RecordSwitches(const std::string& name, int calls, const SwitchCount& before, uint64_t sent)
{
  const SwitchCount after;
  const double frames = double(std::max<uint64_t>(sent, 1));
  const double voluntary = after.process.voluntary - before.process.voluntary;
  const double involuntary = after.process.involuntary - before.process.involuntary;
  RunFigures()[Key((name + " vcs").c_str(), calls)] = voluntary / frames;
  RunFigures()[Key((name + " ics").c_str(), calls)] = involuntary / frames;
  std::map<std::string, std::pair<double, double>> byThread;  // switches, CPU seconds
  double livingSwitches = 0, livingCpu = 0;
  for (const auto& [tid, thread] : after.threads) {
    const auto was = before.threads.find(tid);
    const bool old = was != before.threads.end();
    const double switches = thread.switches - (old ? was->second.switches : 0);
    const double cpu = thread.cpuSeconds - (old ? was->second.cpuSeconds : 0);
    byThread[thread.name].first += switches;
    byThread[thread.name].second += cpu;
    livingSwitches += switches;
    livingCpu += cpu;
  }
  byThread["ended"] = {voluntary + involuntary - livingSwitches, after.cpu - before.cpu - livingCpu};
  char text[4096] = "";
  size_t used = 0;
  for (const auto& [thread, use] : byThread)
    if (use.first / frames >= 0.01 && used < sizeof(text))
      used += size_t(std::snprintf(text + used, sizeof(text) - used, " %s %.2f sw %.1f us;", thread.c_str(),
                                   use.first / frames, use.second / frames * 1e6));
  ThreadSwitchText()[Key(name.c_str(), calls)] = text;
}

uint64_t NowNs()
{
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// Latency mode (--latency): one call, one frame in flight at a time, a
// millisecond apart. A frame's one-way latency runs from the write on the
// sending thread (the stack: PutSoundPacketToNetwork; bare: its send) to the
// hand-off of the received, decrypted frame to what plays it out (the stack:
// the call's audio sink, written on the receiver thread; bare: the call's
// consumer queue, pushed on the receiver thread). The jitter buffer's
// play-out delay, a delay the design chooses, is not part of it. The sending
// thread waits for each arrival spinning, so its own wake-up is not counted.
constexpr int kLatencySamples = 3000;

struct LatencyFigures {
  std::vector<uint64_t> oneWay;  // ns, write to hand-off
  std::vector<uint64_t> write;  // ns the write call took on the sending thread
  std::vector<uint64_t> writeCpu;  // ns of CPU the sending thread spent in it
  double receiverCpuNs = 0;  // CPU of the receiver threads per frame
  int missing = 0;
};

// Nanoseconds on a CPU, summed over the threads whose name starts with
// prefix (the scheduler's own account of each thread).
uint64_t OnCpuNs(const std::string& prefix)
{
  uint64_t ns = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream commFile(entry.path() / "comm");
    std::string comm;
    std::getline(commFile, comm);
    if (comm.rfind(prefix, 0) != 0)
      continue;
    std::ifstream stat(entry.path() / "schedstat");
    uint64_t onCpu = 0;
    if (stat >> onCpu)
      ns += onCpu;
  }
  return ns;
}

uint64_t ThreadCpuNs()
{
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// Sends kLatencySamples frames through send() and waits for each in arrived;
// receivers names the threads that receive.
template <class Send>
LatencyFigures Probe(Send send, std::atomic<uint64_t>& arrived, const char* receivers)
{
  LatencyFigures f;
  const uint64_t receiverCpu0 = OnCpuNs(receivers);
  for (int i = 0; i < kLatencySamples; ++i) {
    arrived.store(0);
    const uint64_t c0 = ThreadCpuNs();
    const uint64_t t0 = NowNs();
    send();
    const uint64_t t1 = NowNs();
    f.writeCpu.push_back(ThreadCpuNs() - c0);
    uint64_t t2 = 0;
    while ((t2 = arrived.load(std::memory_order_acquire)) == 0 && NowNs() - t0 < 50000000u) {
    }
    if (t2 == 0)
      ++f.missing;
    else {
      f.oneWay.push_back(t2 - t0);
      f.write.push_back(t1 - t0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  f.receiverCpuNs = double(OnCpuNs(receivers) - receiverCpu0) / kLatencySamples;
  return f;
}

double PercentileUs(std::vector<uint64_t> ns, int percent)
{
  if (ns.empty())
    return -1;
  std::sort(ns.begin(), ns.end());
  return double(ns[std::min(ns.size() - 1, ns.size() * size_t(percent) / 100)]) / 1000.0;
}

void ReportLatency(benchmark::State& state, const char* name, const LatencyFigures& f)
{
  const double median = PercentileUs(f.oneWay, 50), p99 = PercentileUs(f.oneWay, 99);
  const double write = PercentileUs(f.write, 50);
  const double writeCpu = PercentileUs(f.writeCpu, 50);
  state.counters["write_cpu_p50_us"] = writeCpu;
  state.counters["receiver_cpu_us"] = f.receiverCpuNs / 1000.0;
  RunFigures()[std::string(name) + " write cpu"] = writeCpu;
  RunFigures()[std::string(name) + " rx cpu"] = f.receiverCpuNs / 1000.0;
  state.counters["p50_us"] = median;
  state.counters["p99_us"] = p99;
  state.counters["write_p50_us"] = write;
  state.counters["missing"] = f.missing;
  RunFigures()[std::string(name) + " p50"] = median;
  RunFigures()[std::string(name) + " p99"] = p99;
  RunFigures()[std::string(name) + " write"] = write;
  RunFigures()[std::string(name) + " missing"] = f.missing;
}

// Records when a frame reaches the call's audio sink, in the jitter
// buffer's place while the probes run.
class ArrivalSink : public XambIAX2AudioSink {
 public:
  void WriteAudioFrame(std::unique_ptr<XambIAX2MiniFrame>) override
  {
    arrived.store(NowNs(), std::memory_order_release);
  }
  XambIAX2ReceiveStatistics GetReceiveStatistics() override { return {}; }
  std::atomic<uint64_t> arrived{0};
};

void BM_StackLatency(benchmark::State& state)
{
  SchedulerThread::EnsureRunning();
  LocalStream::SetQuiet(true);
  LocalStream::realTimeSink = false;
  for (auto _ : state) {
    auto caller = std::make_unique<CallSide>();
    auto callee = std::make_unique<CallSide>();
    caller->iax->SetLossProtectionLevel(2);
    callee->iax->SetLossProtectionLevel(2);
    caller->Start();
    callee->Start();
    callee->iax->SetBuiltInMediaKey(kKey);
    PString token;
    caller->manager.SetUpCall("pc:*", CallString(callee->Port(), kKey, true, 1), token);
    if (!WaitFor([&] { return caller->Established() && callee->Established(); }, 10000)) {
      state.SkipWithError("the call did not come up");
      break;
    }
    PThread::Sleep(PTimeInterval(300));  // the media streams are open
    PSafePtr<XambIAX2Connection> from = caller->Connection(), to = callee->Connection();
    ArrivalSink sink;
    to->GetProcessor()->SetAudioSink(&sink);
    const std::vector<BYTE> media(kAudioMedia, 0x55);
    const LatencyFigures f =
        Probe([&] { from->PutSoundPacketToNetwork(std::make_unique<PBYTEArray>(media.data(), PINDEX(media.size()))); },
              sink.arrived, "XambIAX2Receive");
    to->GetProcessor()->RemoveAudioSink(&sink);
    from = PSafePtr<XambIAX2Connection>();
    to = PSafePtr<XambIAX2Connection>();
    ReportLatency(state, "stack latency", f);
    caller.reset();
    callee.reset();
  }
}

void BM_EncryptedCalls(benchmark::State& state)
{
  const int calls = int(state.range(0));
  SchedulerThread::EnsureRunning();
  LocalStream::SetQuiet(true);  // only the benchmark sends audio
  LocalStream::realTimeSink = options.playout;
  for (auto _ : state) {
    auto caller = std::make_unique<CallSide>();
    auto callee = std::make_unique<CallSide>();
    caller->iax->SetLossProtectionLevel(2);
    callee->iax->SetLossProtectionLevel(2);
    caller->Start();
    callee->Start();
    callee->iax->SetBuiltInMediaKey(kKey);
    const int threadsBefore = bare::ThreadCount();

    // Calls one after another, each waited for; once the budget is spent
    // (or a call does not come up) no more are placed.
    const auto setUpStart = Clock::now();
    const auto deadline = setUpStart + std::chrono::seconds(options.setupBudgetSeconds);
    int placed = 0;
    while (placed < calls && Clock::now() < deadline) {
      PString token;
      caller->manager.SetUpCall("pc:*", CallString(callee->Port(), kKey, true, 1 + placed), token);
      ++placed;
      if (!WaitFor(
              [&] {
                return caller->iax->GetConnectionCount() == placed && callee->iax->GetConnectionCount() == placed;
              },
              std::min(10000, Remaining(deadline))))
        break;
    }
    std::vector<PSafePtr<XambIAX2Connection>> connections;
    auto gather = [&] {
      connections.clear();
      for (CallSide* side : {caller.get(), callee.get()})
        for (const PString& token : side->iax->GetAllConnections()) {
          PSafePtr<OpalConnection> c = side->iax->GetConnectionWithLock(token, PSafeReference);
          auto* iax = c != nullptr ? dynamic_cast<XambIAX2Connection*>(&*c) : nullptr;
          if (iax != nullptr && iax->GetPhase() == OpalConnection::EstablishedPhase)
            connections.emplace_back(iax, PSafeReference);
        }
      return int(connections.size()) == 2 * placed;
    };
    WaitFor(gather, std::max(2000, Remaining(deadline)));
    const double setUp = std::chrono::duration<double, std::milli>(Clock::now() - setUpStart).count();
    const int established = int(connections.size()) / 2;
    const int threads = bare::ThreadCount() - threadsBefore;

    // What the calls cost with no audio flowing: their threads' own wake-ups.
    const double idleCpu0 = bare::ProcessCpuSeconds();
    const auto idleStart = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double idleCpu = (bare::ProcessCpuSeconds() - idleCpu0) /
        std::chrono::duration<double>(Clock::now() - idleStart).count() / std::max(1, established) * 100;

    unsigned before = 0;
    for (auto& c : connections)
      before += c->GetProcessor()->GetAudioFramesReceived();
    const uint64_t playedBefore = LocalStream::framesPlayed.load();
    const int writtenBefore = LocalStream::framesWritten.load();
    const std::vector<BYTE> media(kAudioMedia, 0x55);
    std::atomic<uint64_t> sentFrames{0};
    std::optional<SwitchCount> switches0;
    double cpu0 = 0;
    double wall = 0;
    if (!connections.empty())
      wall = EveryFrameOnThreads(
          int(connections.size()),
          [&](int i) {
            connections[size_t(i)]->PutSoundPacketToNetwork(
                std::make_unique<PBYTEArray>(media.data(), PINDEX(media.size())));
            sentFrames.fetch_add(1, std::memory_order_relaxed);
          },
          [&] {
            switches0.emplace();
            cpu0 = bare::ProcessCpuSeconds();
          });
    const double cpu = bare::ProcessCpuSeconds() - cpu0;
    if (switches0)
      RecordSwitches("stack", calls, *switches0, sentFrames.load());
    const uint64_t sent = sentFrames.load();
    PThread::Sleep(PTimeInterval(500));  // the last frames land
    unsigned after = 0;
    for (auto& c : connections)
      after += c->GetProcessor()->GetAudioFramesReceived();
    const uint64_t played = LocalStream::framesPlayed.load() - playedBefore;
    // Writes without audio: what the sink got for reads that found nothing.
    const uint64_t written = uint64_t(std::max(0, LocalStream::framesWritten.load() - writtenBefore));
    const uint64_t silent = written - std::min(played, written);
    connections.clear();

    const auto tearDownStart = Clock::now();
    caller.reset();
    callee.reset();
    const double tearDown = std::chrono::duration<double>(Clock::now() - tearDownStart).count();

    const double perCall = established > 0 && wall > 0 ? cpu / wall / established * 100 : 0;
    const double delivered = sent > 0 ? double(after - before) / double(sent) * 100 : 0;
    state.counters["calls_established"] = established;
    state.counters["calls_not_set_up"] = calls - established;
    state.counters["setup_ms_per_call"] = established > 0 ? setUp / established : 0;
    state.counters["threads_per_call"] = established > 0 ? double(threads) / established : 0;
    state.counters["cpu_percent_per_call"] = perCall;
    state.counters["idle_cpu_percent_per_call"] = idleCpu;
    state.counters["cpu_us_per_frame"] = sent > 0 ? cpu / double(sent) * 1e6 : 0;
    state.counters["delivered_percent"] = delivered;
    state.counters["sent_percent_of_schedule"] = established > 0 ? double(sent) / Scheduled(established) * 100 : 0;
    state.counters["teardown_s"] = tearDown;
    RunFigures()[Key("stack cpu", calls)] = perCall;
    RunFigures()[Key("stack idle cpu", calls)] = idleCpu;
    RunFigures()[Key("stack delivered", calls)] = delivered;
    RunFigures()[Key("stack setup", calls)] = established > 0 ? setUp / established : 0;
    RunFigures()[Key("stack threads", calls)] = established > 0 ? double(threads) / established : 0;
    RunFigures()[Key("stack established", calls)] = established;
    RunFigures()[Key("stack us/frame", calls)] = sent > 0 ? cpu / double(sent) * 1e6 : 0;
    RunFigures()[Key("stack sent", calls)] = established > 0 ? double(sent) / Scheduled(established) * 100 : 0;
    RunFigures()[Key("stack due n", calls)] = Scheduled(established);
    RunFigures()[Key("stack sent n", calls)] = double(sent);
    RunFigures()[Key("stack played n", calls)] = double(played);
    RunFigures()[Key("stack silent n", calls)] = double(silent);
  }
}

using Frame = std::vector<uint8_t>;

// One side of the bare baseline: a socket, a receiver thread, and per call
// a decrypting context and a consumer thread with its queue. Sending goes
// through Send() on the caller's thread with the call's encrypting context.
class BareSide {
 public:
  // consumers: one per call (the stack's shape) or one for all (batched).
  BareSide(int calls, bool consumerPerCall)
  {
    for (int i = 0; i < calls; ++i) {
      encrypt.push_back(std::make_unique<bare::Aes128Cbc>(true));
      decrypt.push_back(std::make_unique<bare::Aes128Cbc>(false));
    }
    const int consumers = consumerPerCall ? calls : 1;
    for (int i = 0; i < consumers; ++i)
      queues.push_back(std::make_unique<bare::HandOff<Frame>>());
  }
  ~BareSide() { Stop(); }

  void Start()
  {
    receiver = std::thread([this] {
      pthread_setname_np(pthread_self(), "bare receiver");
      // The stack's receiver thread runs at the highest thread priority: a
      // send that wakes it gives it the core at once. The bare receiver runs
      // the same way.
      AtHighestPriority();
      Receive();
    });
    for (auto& queue : queues)
      consumers.emplace_back([this, q = queue.get()] {
        pthread_setname_np(pthread_self(), "bare player");
        Consume(*q);
      });
  }
  void Stop()
  {
    running = false;
    if (receiver.joinable())
      receiver.join();
    for (auto& queue : queues)
      queue->Close();
    for (auto& t : consumers)
      t.join();
    consumers.clear();
  }
  void Send(const BareSide& to, int call, uint8_t* plain)
  {
    plain[0] = uint8_t(call >> 8);
    plain[1] = uint8_t(call);
    uint8_t wire[kAudioWire];
    bare::CipherBody(*encrypt[size_t(call)], plain, kAudioWire, kAudioPrefix, wire);
    socket.SendTo(to.socket, wire, kAudioWire);
  }
  int Threads() const { return 1 + int(queues.size()); }

  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> consumed{0};
  std::atomic<uint64_t> arrived{0};  // when the last frame was handed to its consumer (ns)

 private:
  void Receive()
  {
    uint8_t wire[1500];
    while (running) {
      const ssize_t got = socket.Receive(wire, sizeof(wire));
      if (got != ssize_t(kAudioWire))
        continue;
      const size_t call = size_t(wire[0]) << 8 | wire[1];
      if (call >= decrypt.size())
        continue;
      Frame plain(kAudioWire);
      bare::CipherBody(*decrypt[call], wire, kAudioWire, kAudioPrefix, plain.data());
      ++received;
      arrived.store(NowNs(), std::memory_order_release);
      queues[call % queues.size()]->Push(std::move(plain));
    }
  }
  void Consume(bare::HandOff<Frame>& queue)
  {
    uint8_t sink[kAudioMedia];
    const bool paced = options.playout && queues.size() == encrypt.size();
    auto playedUntil = Clock::now();
    while (auto frame = queue.Pop()) {
      std::memcpy(sink, frame->data() + 7, kAudioMedia);
      benchmark::DoNotOptimize(sink);
      ++consumed;
      if (paced) {
        // The sink takes real time: the write returns when its frame has played.
        const auto now = Clock::now();
        if (playedUntil < now)
          playedUntil = now;
        playedUntil += std::chrono::milliseconds(kFrameMs);
        std::this_thread::sleep_until(playedUntil);
      }
    }
  }

  bare::Socket socket;
  std::vector<std::unique_ptr<bare::Aes128Cbc>> encrypt, decrypt;
  std::vector<std::unique_ptr<bare::HandOff<Frame>>> queues;
  std::atomic<bool> running{true};
  std::thread receiver;
  std::vector<std::thread> consumers;
};

void RunBare(benchmark::State& state, bool consumerPerCall, const char* name)
{
  const int calls = int(state.range(0));
  for (auto _ : state) {
    const int threadsBefore = bare::ThreadCount();
    BareSide a(calls, consumerPerCall), b(calls, consumerPerCall);
    a.Start();
    b.Start();
    const int threads = bare::ThreadCount() - threadsBefore;
    std::atomic<uint64_t> sentFrames{0};
    std::optional<SwitchCount> switches0;
    double cpu0 = 0;
    // Item 2i is call i from a to b, item 2i+1 the same call back.
    const double wall = EveryFrameOnThreads(
        2 * calls,
        [&](int item) {
          uint8_t plain[kAudioWire];
          std::memset(plain, 0x55, sizeof(plain));
          if (item % 2 == 0)
            a.Send(b, item / 2, plain);
          else
            b.Send(a, item / 2, plain);
          sentFrames.fetch_add(1, std::memory_order_relaxed);
        },
        [&] {
          switches0.emplace();
          cpu0 = bare::ProcessCpuSeconds();
        });
    const double cpu = bare::ProcessCpuSeconds() - cpu0;
    RecordSwitches(name, calls, *switches0, sentFrames.load());
    const uint64_t sent = sentFrames.load();
    PThread::Sleep(PTimeInterval(500));
    if (options.playout && consumerPerCall)
      PThread::Sleep(PTimeInterval(1000));  // queued frames finish playing
    const double perCall = cpu / wall / calls * 100;
    // Delivered counts where the stack's figure does: on the receiver thread.
    const double delivered = double(a.received + b.received) / double(sent) * 100;
    state.counters["threads_per_call"] = double(threads) / calls;
    state.counters["cpu_percent_per_call"] = perCall;
    state.counters["delivered_percent"] = delivered;
    state.counters["consumed_percent"] = double(a.consumed + b.consumed) / double(sent) * 100;
    state.counters["sent_percent_of_schedule"] = double(sent) / Scheduled(calls) * 100;
    state.counters["cpu_us_per_frame"] = cpu / double(sent) * 1e6;
    RunFigures()[Key((std::string(name) + " us/frame").c_str(), calls)] = cpu / double(sent) * 1e6;
    RunFigures()[Key((std::string(name) + " sent").c_str(), calls)] = double(sent) / Scheduled(calls) * 100;
    RunFigures()[Key(name, calls)] = perCall;
    RunFigures()[Key((std::string(name) + " delivered").c_str(), calls)] = delivered;
    RunFigures()[Key((std::string(name) + " threads").c_str(), calls)] = double(threads) / calls;
    RunFigures()[Key((std::string(name) + " due n").c_str(), calls)] = Scheduled(calls);
    RunFigures()[Key((std::string(name) + " sent n").c_str(), calls)] = double(sent);
    RunFigures()[Key((std::string(name) + " played n").c_str(), calls)] = double(a.consumed + b.consumed);
  }
}

void BM_BareUdpAes(benchmark::State& state)
{
  RunBare(state, true, "bare cpu");
}

// Lower bound only: one consumer thread per side for all calls.
void BM_BareUdpAesBatchedLowerBound(benchmark::State& state)
{
  RunBare(state, false, "batched cpu");
}

void BM_BareLatency(benchmark::State& state)
{
  for (auto _ : state) {
    BareSide a(1, true), b(1, true);
    a.Start();
    b.Start();
    Frame plain(kAudioWire, 0x55);
    const LatencyFigures f = Probe([&] { a.Send(b, 0, plain.data()); }, b.arrived, "bare receiver");
    ReportLatency(state, "bare latency", f);
  }
}

bool TakeOption(const char* arg, const char* name, std::string& value)
{
  const size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=')
    return false;
  value = arg + n + 1;
  return true;
}

// Takes this benchmark's own options out of argv.
void ParseOptions(int& argc, char** argv)
{
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string value;
    if (TakeOption(argv[i], "--calls", value)) {
      options.calls.clear();
      for (size_t pos = 0; pos <= value.size();) {
        const size_t comma = std::min(value.find(',', pos), value.size());
        const int n = std::atoi(value.substr(pos, comma - pos).c_str());
        if (n > 0 && n <= 65535)
          options.calls.push_back(n);
        pos = comma + 1;
      }
    } else if (TakeOption(argv[i], "--seconds", value)) {
      options.seconds = std::max(1, std::atoi(value.c_str()));
    } else if (std::strcmp(argv[i], "--latency") == 0) {
      options.latency = true;
    } else if (std::strcmp(argv[i], "--playout") == 0) {
      options.playout = true;
    } else if (TakeOption(argv[i], "--setup_budget", value)) {
      options.setupBudgetSeconds = std::max(1, std::atoi(value.c_str()));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
}

void PrintTable()
{
  const auto& f = RunFigures();
  auto get = [&](const std::string& key) {
    const auto it = f.find(key);
    return it != f.end() ? it->second : -1.0;
  };
  auto ratio = [](double a, double b) { return a >= 0 && b > 0 ? a / b : 0.0; };
  if (options.latency) {
    const double st = get("stack latency p50"), br = get("bare latency p50");
    std::printf("\none-way latency, write to hand-off (us; %d frames, one in flight)\n", kLatencySamples);
    std::printf("%9s %9s %5s | %9s %9s | %9s %9s | %7s %7s\n", "p50 st", "p50 br", "x", "p99 st", "p99 br", "write st",
                "write br", "miss st", "miss br");
    std::printf("%9.2f %9.2f %5.2f | %9.2f %9.2f | %9.2f %9.2f | %7.0f %7.0f\n", st, br, ratio(st, br),
                get("stack latency p99"), get("bare latency p99"), get("stack latency write"),
                get("bare latency write"), get("stack latency missing"), get("bare latency missing"));
    std::printf("%9s %9s | %9s %9s\n", "wcpu st", "wcpu br", "rxcpu st", "rxcpu br");
    std::printf("%9.2f %9.2f | %9.2f %9.2f\n", get("stack latency write cpu"), get("bare latency write cpu"),
                get("stack latency rx cpu"), get("bare latency rx cpu"));
    std::printf(
        "write: the send call on the sending thread (p50); miss: frames that never arrived; wcpu: CPU\n"
        "the sending thread spent in the send call (p50); rxcpu: CPU of the receiver threads per frame.\n");
    return;
  }
  std::printf("\n%5s %5s | %7s %7s %5s %7s | %7s %7s %5s | %7s | %6s %6s %6s %6s | %7s | %5s %5s\n", "calls", "up",
              "cpu%st", "cpu%br", "x", "idle%st", "us/f st", "us/f br", "x", "batch%", "sentst", "delst", "sentbr",
              "delbr", "setupms", "thrst", "thrbr");
  for (int n : options.calls) {
    const double stack = get(Key("stack cpu", n)), bareCpu = get(Key("bare cpu", n));
    const double stackFrame = get(Key("stack us/frame", n)), bareFrame = get(Key("bare cpu us/frame", n));
    std::printf(
        "%5d %5.0f | %7.3f %7.3f %5.2f %7.3f | %7.2f %7.2f %5.2f | %7.3f | %6.2f %6.2f %6.2f %6.2f | %7.2f | %5.1f "
        "%5.1f\n",
        n, get(Key("stack established", n)), stack, bareCpu, ratio(stack, bareCpu), get(Key("stack idle cpu", n)),
        stackFrame, bareFrame, ratio(stackFrame, bareFrame), get(Key("batched cpu", n)), get(Key("stack sent", n)),
        get(Key("stack delivered", n)), get(Key("bare cpu sent", n)), get(Key("bare cpu delivered", n)),
        get(Key("stack setup", n)), get(Key("stack threads", n)), get(Key("bare cpu threads", n)));
  }
  std::printf("\ncontext switches per frame sent while the traffic ran (whole process)\n");
  std::printf("%5s | %7s %8s %7s | %7s %8s %7s\n", "calls", "vol st", "invol st", "sum st", "vol br", "invol br",
              "sum br");
  for (int n : options.calls) {
    const double vs = get(Key("stack vcs", n)), is = get(Key("stack ics", n));
    const double vb = get(Key("bare cpu vcs", n)), ib = get(Key("bare cpu ics", n));
    std::printf("%5d | %7.2f %8.2f %7.2f | %7.2f %8.2f %7.2f\n", n, vs, is, vs + is, vb, ib, vb + ib);
  }
  for (const auto& [key, text] : ThreadSwitchText())
    std::printf("  per frame by thread, %s:%s\n", key.c_str(), text.c_str());
  std::printf(
      "st: the stack, br: the bare baseline with the stack's threads and hand-offs, x: st/br.\n"
      "cpu%%: process CPU per call in %% of one core over the traffic's wall time (idle: the calls up, no audio\n"
      "sent); us/f: process CPU microseconds per frame sent; batch%%: bare with one consumer thread per side for all\n"
      "calls (a lower bound only); sent: %% of the frames due that the writing thread got out; del: %% of the\n"
      "frames sent that arrived; up: calls set up.\n");
  if (!options.playout)
    return;
  std::printf("\nplay-out to a paced sink (frames per run; played: written to the sink with audio)\n");
  std::printf("%5s | %9s %9s %9s %7s %7s | %9s %9s %9s %7s | %7s %7s %5s\n", "calls", "due st", "sent st", "played st",
              "play%st", "empty/f", "due br", "sent br", "played br", "play%br", "cpu%st", "cpu%br", "x");
  for (int n : options.calls) {
    const double dueSt = get(Key("stack due n", n)), sentSt = get(Key("stack sent n", n));
    const double playedSt = get(Key("stack played n", n));
    const double dueBr = get(Key("bare cpu due n", n)), sentBr = get(Key("bare cpu sent n", n));
    const double playedBr = get(Key("bare cpu played n", n));
    const double stack = get(Key("stack cpu", n)), bareCpu = get(Key("bare cpu", n));
    std::printf("%5d | %9.0f %9.0f %9.0f %7.2f %7.3f | %9.0f %9.0f %9.0f %7.2f | %7.3f %7.3f %5.2f\n", n, dueSt, sentSt,
                playedSt, ratio(playedSt, sentSt) * 100, ratio(get(Key("stack silent n", n)), sentSt), dueBr, sentBr,
                playedBr, ratio(playedBr, sentBr) * 100, stack, bareCpu, ratio(stack, bareCpu));
  }
  std::printf(
      "play%%: played of sent; empty/f: sink writes without audio (reads that found nothing) per frame sent.\n"
      "cpu%%: process CPU per call in %% of one core while the traffic ran.\n"
      "Sending: one thread per call and direction at the media patch thread's priority, for both.\n");
}

}  // namespace

int main(int argc, char** argv)
{
  ParseOptions(argc, argv);
  if (options.latency) {
    benchmark::RegisterBenchmark("BM_StackLatency", BM_StackLatency)->Iterations(1)->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("BM_BareLatency", BM_BareLatency)->Iterations(1)->Unit(benchmark::kSecond);
    options.calls.clear();
  }
  for (int n : options.calls) {
    benchmark::RegisterBenchmark("BM_EncryptedCalls", BM_EncryptedCalls)
        ->Arg(n)
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("BM_BareUdpAes", BM_BareUdpAes)->Arg(n)->Iterations(1)->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("BM_BareUdpAesBatchedLowerBound", BM_BareUdpAesBatchedLowerBound)
        ->Arg(n)
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  PrintTable();
  benchmark::Shutdown();
  return 0;
}
