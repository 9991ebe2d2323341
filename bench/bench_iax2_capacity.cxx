// bench-link: ks_testsupport_iax2
//
// Capacity of the IAX2 call layer: N concurrent encrypted calls between two
// endpoints in one process, each sending a 20 ms audio frame (160 bytes,
// two redundancy blocks) every 20 ms each way for 10 s. Figures: set-up
// time per call (calls set up one after another), threads per call, CPU per
// call (process CPU time over the traffic), the share of frames delivered.
// The bare baseline in the same run: the same number of AES-128-CBC frames
// of the same size through one reused OpenSSL context per side, sent over
// loopback UDP, received, decrypted and handed to a second thread.
#include <testsupport/iax2Loopback.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

using namespace iax2test;

namespace {

constexpr int kSeconds = 10;
constexpr int kFrameMs = 20;
constexpr size_t kMediaBytes = 160;
// A mini frame with two redundancy blocks of 160 bytes, encrypted.
constexpr size_t kWireBytes = 512;

double ProcessCpuSeconds()
{
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
      double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int ThreadCount()
{
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

// Calls one frame time apart on a steady clock, for kSeconds.
template <class Tick>
void EveryFrame(Tick tick)
{
  auto due = std::chrono::steady_clock::now();
  const auto end = due + std::chrono::seconds(kSeconds);
  while (due < end) {
    tick();
    due += std::chrono::milliseconds(kFrameMs);
    std::this_thread::sleep_until(due);
  }
}

void BM_EncryptedCalls(benchmark::State& state)
{
  const int calls = int(state.range(0));
  SchedulerThread::EnsureRunning();
  LocalStream::SetQuiet(true);  // only the benchmark sends audio
  for (auto _ : state) {
    CallSide caller, callee;
    caller.iax->SetLossProtectionLevel(2);
    callee.iax->SetLossProtectionLevel(2);
    caller.Start();
    callee.Start();
    callee.iax->SetBuiltInMediaKey(kKey);
    const int threadsBefore = ThreadCount();

    const auto setUpStart = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
      PString token;
      caller.manager.SetUpCall("pc:*", CallString(callee.Port(), kKey, true, 1 + i), token);
      WaitFor([&] { return caller.iax->GetConnectionCount() == i + 1 && callee.iax->GetConnectionCount() == i + 1; },
              10000);
    }
    std::vector<PSafePtr<XambIAX2Connection>> connections;
    WaitFor(
        [&] {
          connections.clear();
          for (CallSide* side : {&caller, &callee})
            for (const PString& token : side->iax->GetAllConnections()) {
              PSafePtr<OpalConnection> c = side->iax->GetConnectionWithLock(token, PSafeReference);
              auto* iax = c != nullptr ? dynamic_cast<XambIAX2Connection*>(&*c) : nullptr;
              if (iax != nullptr && iax->GetPhase() == OpalConnection::EstablishedPhase)
                connections.emplace_back(iax, PSafeReference);
            }
          return int(connections.size()) == 2 * calls;
        },
        30000);
    const double setUp =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - setUpStart).count();
    const int threads = ThreadCount() - threadsBefore;

    unsigned before = 0;
    for (auto& c : connections)
      before += c->GetProcessor()->GetAudioFramesReceived();
    const std::vector<BYTE> media(kMediaBytes, 0x55);
    uint64_t sent = 0;
    const double cpu0 = ProcessCpuSeconds();
    EveryFrame([&] {
      for (auto& c : connections)
        c->PutSoundPacketToNetwork(std::make_unique<PBYTEArray>(media.data(), PINDEX(media.size())));
      sent += connections.size();
    });
    const double cpu = ProcessCpuSeconds() - cpu0;
    PThread::Sleep(PTimeInterval(500));  // the last frames land
    unsigned after = 0;
    for (auto& c : connections)
      after += c->GetProcessor()->GetAudioFramesReceived();

    state.counters["calls_established"] = double(connections.size()) / 2;
    state.counters["setup_ms_per_call"] = setUp / calls;
    state.counters["threads_per_call"] = double(threads) / calls;
    state.counters["cpu_percent_per_call"] = cpu / kSeconds / calls * 100;
    state.counters["delivered_percent"] = sent > 0 ? double(after - before) / double(sent) * 100 : 0;
    connections.clear();
  }
}
BENCHMARK(BM_EncryptedCalls)->Arg(10)->Arg(100)->Arg(500)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond);

// One side of the bare baseline: a socket, a reused cipher context each way,
// a receiver thread and a consumer thread it hands the frames to.
class BareSide {
 public:
  BareSide()
  {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    bind(fd, reinterpret_cast<sockaddr*>(&address), size);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    const int buffer = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    timeval timeout{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EVP_EncryptInit_ex(encrypt, EVP_aes_128_cbc(), nullptr, key, kIv);
    EVP_CIPHER_CTX_set_padding(encrypt, 0);
    EVP_DecryptInit_ex(decrypt, EVP_aes_128_cbc(), nullptr, key, kIv);
    EVP_CIPHER_CTX_set_padding(decrypt, 0);
  }
  ~BareSide()
  {
    Stop();
    close(fd);
    EVP_CIPHER_CTX_free(encrypt);
    EVP_CIPHER_CTX_free(decrypt);
  }
  void Start()
  {
    receiver = std::thread([this] { Receive(); });
    consumer = std::thread([this] { Consume(); });
  }
  void Stop()
  {
    running = false;
    queueChanged.notify_all();
    if (receiver.joinable())
      receiver.join();
    if (consumer.joinable())
      consumer.join();
  }
  void Send(const BareSide& to, const uint8_t* plain)
  {
    uint8_t wire[kWireBytes];
    int n = 0;
    EVP_EncryptInit_ex(encrypt, nullptr, nullptr, nullptr, kIv);
    EVP_EncryptUpdate(encrypt, wire, &n, plain, int(kWireBytes));
    sendto(fd, wire, kWireBytes, 0, reinterpret_cast<const sockaddr*>(&to.address), sizeof(to.address));
  }
  std::atomic<uint64_t> consumed{0};

 private:
  static constexpr uint8_t kIv[16] = {};

  void Receive()
  {
    uint8_t wire[1500];
    while (running) {
      const ssize_t got = recv(fd, wire, sizeof(wire), 0);
      if (got != ssize_t(kWireBytes))
        continue;
      std::vector<uint8_t> plain(kWireBytes);
      int n = 0;
      EVP_DecryptInit_ex(decrypt, nullptr, nullptr, nullptr, kIv);
      EVP_DecryptUpdate(decrypt, plain.data(), &n, wire, int(kWireBytes));
      std::lock_guard<std::mutex> lock(queueMutex);
      queue.push_back(std::move(plain));
      queueChanged.notify_one();
    }
  }
  void Consume()
  {
    std::unique_lock<std::mutex> lock(queueMutex);
    while (running) {
      queueChanged.wait(lock, [this] { return !queue.empty() || !running; });
      while (!queue.empty()) {
        queue.pop_front();
        ++consumed;
      }
    }
  }

  int fd;
  sockaddr_in address{};
  EVP_CIPHER_CTX* encrypt = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* decrypt = EVP_CIPHER_CTX_new();
  std::atomic<bool> running{true};
  std::mutex queueMutex;
  std::condition_variable queueChanged;
  std::deque<std::vector<uint8_t>> queue;
  std::thread receiver, consumer;
};

void BM_BareUdpAes(benchmark::State& state)
{
  const int calls = int(state.range(0));
  for (auto _ : state) {
    BareSide a, b;
    a.Start();
    b.Start();
    const std::vector<uint8_t> plain(kWireBytes, 0x55);
    uint64_t sent = 0;
    const double cpu0 = ProcessCpuSeconds();
    EveryFrame([&] {
      for (int i = 0; i < calls; ++i) {
        a.Send(b, plain.data());
        b.Send(a, plain.data());
      }
      sent += 2 * uint64_t(calls);
    });
    const double cpu = ProcessCpuSeconds() - cpu0;
    PThread::Sleep(PTimeInterval(200));
    state.counters["cpu_percent_per_call"] = cpu / kSeconds / calls * 100;
    state.counters["delivered_percent"] = double(a.consumed + b.consumed) / double(sent) * 100;
  }
}
BENCHMARK(BM_BareUdpAes)->Arg(10)->Arg(100)->Arg(500)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
