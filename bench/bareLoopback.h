// Parts of the bare baselines the IAX2 benchmarks measure beside the stack:
// loopback UDP sockets, an AES-128-CBC context keyed once and reused for
// every frame, a one-queue hand-off between two threads, and CPU time of the
// process and of named threads.
#pragma once

#include <message/frameCipher.h>

#include <openssl/evp.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

namespace bare {

// What the IAX2 stack puts on the wire for the frames the benchmarks send:
// a 20 ms G.711 mini frame (7-byte header, 160 bytes of audio) with two
// redundancy blocks (5 bytes of lengths and timestamp each, then 160 bytes),
// encrypted behind its 2-byte clear prefix; a data full frame (12-byte
// header) with a 200-byte panel packet, encrypted behind its 4-byte clear
// prefix.
constexpr size_t kAudioMedia = 160;
constexpr size_t kAudioPrefix = 2;
constexpr size_t kAudioWire = framewire::EncryptedFrameSize(7 + kAudioMedia + 2 * (5 + kAudioMedia), kAudioPrefix);
constexpr size_t kDataPayload = 200;
constexpr size_t kDataPrefix = 4;
constexpr size_t kDataWire = framewire::EncryptedFrameSize(12 + kDataPayload, kDataPrefix);

inline double ProcessCpuSeconds()
{
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
      double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Context switches of the whole process so far, its ended threads included:
// voluntary (the thread waited) and involuntary (it was preempted).
struct ContextSwitches {
  double voluntary = 0;
  double involuntary = 0;
};

inline ContextSwitches ProcessContextSwitches()
{
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return {double(usage.ru_nvcsw), double(usage.ru_nivcsw)};
}

// Of each living thread so far, by thread id: its name up to a ':' (so
// "Media Patch:7f3" counts as "Media Patch"), its context switches
// (voluntary + involuntary) and its time on a CPU (seconds).
struct ThreadUse {
  std::string name;
  double switches = 0;
  double cpuSeconds = 0;
};

inline std::map<int, ThreadUse> ThreadsUse()
{
  std::map<int, ThreadUse> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream commFile(entry.path() / "comm");
    std::string comm;
    std::getline(commFile, comm);
    comm = comm.substr(0, comm.find(':'));
    std::ifstream statusFile(entry.path() / "status");
    double switches = 0;
    for (std::string line; std::getline(statusFile, line);)
      if (line.find("ctxt_switches:") != std::string::npos)
        switches += std::strtod(line.c_str() + line.find(':') + 1, nullptr);
    std::ifstream schedstat(entry.path() / "schedstat");
    double onCpuNs = 0;
    schedstat >> onCpuNs;
    out[std::atoi(entry.path().filename().c_str())] = {comm, switches, onCpuNs / 1e9};
  }
  return out;
}

inline int ThreadCount()
{
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

// CPU seconds (user + system) of each thread whose name starts with prefix,
// by thread id.
inline std::map<int, double> CpuOfThreadsNamed(const std::string& prefix)
{
  std::map<int, double> out;
  const double tick = double(sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream commFile(entry.path() / "comm");
    std::string comm;
    std::getline(commFile, comm);
    if (comm.rfind(prefix, 0) != 0)
      continue;
    std::ifstream statFile(entry.path() / "stat");
    std::string stat;
    std::getline(statFile, stat);
    // After the name in parentheses: the state is field 3, utime 14, stime 15.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size())
      continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
      if (i == 14 || i == 15)
        ticks += std::strtod(field.c_str(), nullptr);
    out[std::atoi(entry.path().filename().c_str())] = ticks / tick;
  }
  return out;
}

// A UDP socket bound to an ephemeral loopback port. Reads time out after
// 100 ms so that threads blocked in them see a stop request.
class Socket {
 public:
  Socket()
  {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    bind(fd, reinterpret_cast<sockaddr*>(&address), size);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    // The buffer sizes the IAX2 endpoint asks for.
    const int receiveBuffer = 4 << 20, sendBuffer = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer));
    timeval timeout{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }
  ~Socket() { close(fd); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool SendTo(const Socket& to, const uint8_t* data, size_t size) const
  {
    return sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&to.address), sizeof(to.address)) ==
        ssize_t(size);
  }
  // Bytes read, or -1 on time-out or error.
  ssize_t Receive(uint8_t* data, size_t capacity) const { return recv(fd, data, capacity, 0); }

 private:
  int fd;
  sockaddr_in address{};
};

// AES-128-CBC with an all-zero IV and no cipher padding through one context,
// keyed once: each frame only resets the IV.
class Aes128Cbc {
 public:
  explicit Aes128Cbc(bool encrypt) : encrypting(encrypt)
  {
    static const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EVP_CipherInit_ex(context, EVP_aes_128_cbc(), nullptr, key, kIv, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(context, 0);
  }
  ~Aes128Cbc() { EVP_CIPHER_CTX_free(context); }
  Aes128Cbc(const Aes128Cbc&) = delete;
  Aes128Cbc& operator=(const Aes128Cbc&) = delete;

  // size is a multiple of 16.
  void Run(const uint8_t* in, uint8_t* out, size_t size)
  {
    int n = 0;
    EVP_CipherInit_ex(context, nullptr, nullptr, nullptr, kIv, encrypting ? 1 : 0);
    EVP_CipherUpdate(context, out, &n, in, int(size));
  }

 private:
  static constexpr uint8_t kIv[16] = {};
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  bool encrypting;
};

// Runs a frame of size bytes (its encrypted size on the wire) through the
// cipher as the stack lays it out: the clear prefix copied, the rest
// encrypted or decrypted.
inline void CipherBody(Aes128Cbc& cipher, const uint8_t* frame, size_t size, size_t prefix, uint8_t* out)
{
  std::memcpy(out, frame, prefix);
  cipher.Run(frame + prefix, out + prefix, (size - prefix) / 16 * 16);
}

// One thread hands items to another: a queue under a mutex and a condition
// variable notified for each item.
template <class T>
class HandOff {
 public:
  void Push(T item)
  {
    {
      std::lock_guard<std::mutex> lock(mutex);
      queue.push_back(std::move(item));
    }
    changed.notify_one();
  }
  // The next item; nothing once closed and empty.
  std::optional<T> Pop()
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return !queue.empty() || closed; });
    if (queue.empty())
      return std::nullopt;
    T item = std::move(queue.front());
    queue.pop_front();
    return item;
  }
  void Close()
  {
    {
      std::lock_guard<std::mutex> lock(mutex);
      closed = true;
    }
    changed.notify_all();
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<T> queue;
  bool closed = false;
};

}  // namespace bare
