// Test support for the trunk host's IVP engine, shared by its tests,
// benchmarks and fuzz targets: loopback UDP sockets, one engine's socket with
// its receiver and transmitter actions, functions run on the scheduler's
// thread, and mini frames the way the media path fills them.
#pragma once

#include <trunkhost/ivpCallTable.h>
#include <trunkhost/ivpFrame.h>
#include <trunkhost/ivpProcessor.h>
#include <trunkhost/ivpTransceiver.h>
#include <trunkhost/ivpWire.h>

#include <basekit/fcScheduler.h>
#include <basekit/fcSock.h>
#include <basekit/fcTimer.h>
#include <ptlib/tsamutex.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>

namespace ivpsupport {

inline sockaddr_in Loopback(uint16_t port)
{
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

/// A UDP socket on 127.0.0.1 with an ephemeral port (and, when asked, a
/// larger receive buffer, as far as the kernel allows).
inline int LoopbackSocket(uint16_t* port, int receiveBuffer = 0)
{
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (receiveBuffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
  sockaddr_in a = Loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (port != nullptr)
    *port = ntohs(a.sin_port);
  return fd;
}

/// One engine: its loopback socket, the receiver (which makes the frame
/// manager and the call table) and the transmitter, on the scheduler.
struct EngineSockets {
  explicit EngineSockets(int tickMs, int receiveBuffer = 0)
  {
    fd = LoopbackSocket(&port, receiveBuffer);
    sock.Attach(fd);
    FCScheduler::Instance().SetSchedulerIntervalInMs(tickMs);
    FCTimerThread::Instance();
    receiver = new IVPReceiverAction(nullptr, &sock);
    transmitter = new IVPTransmitterAction(nullptr, &sock);
  }
  /// Call with the scheduler stopped: the receiver's call table goes first,
  /// its calls forget their frames with the transmitter.
  ~EngineSockets()
  {
    FCScheduler::Instance().RemoveAction(receiver);
    delete receiver;
    FCScheduler::Instance().RemoveAction(transmitter);
    delete transmitter;
    ::close(fd);
  }
  EngineSockets(const EngineSockets&) = delete;
  EngineSockets& operator=(const EngineSockets&) = delete;

  int fd = -1;
  uint16_t port = 0;
  FCSock sock;
  IVPReceiverAction* receiver = nullptr;
  IVPTransmitterAction* transmitter = nullptr;
};

/// Runs a function once on the scheduler's thread (an action made while the
/// scheduler runs registers at the end of its constructor).
class OnSchedulerThread : public FCAction {
 public:
  explicit OnSchedulerThread(std::function<void()> f)
      : FCAction("OnSchedulerThread", 0, HighPriority, -1, 1), m_f(std::move(f))
  {
    Register();
  }
  int Run() override
  {
    m_f();
    return 0;
  }

 private:
  std::function<void()> m_f;
};

/// Runs a function on the running scheduler's thread and waits for it.
inline void RunOnSchedulerThread(const std::function<void()>& f)
{
  TsaMutex m;
  std::condition_variable cv;
  bool done = false;
  new OnSchedulerThread([&] {
    f();
    TsaLockGuard guard(m);
    done = true;
    cv.notify_one();
  });
  TsaUniqueLock<TsaMutex> guard(m);
  cv.wait(guard, [&] { return done; });
}

/// A mini frame of a call the way the media path fills it: `size` bytes
/// (header included) of a counter's value, the header written.
inline ivp_frame* MiniFrame(uint16_t callno, uint8_t counter, int32_t size = 17 + 160)
{
  ivp_frame* f = new_ivp_frame(121);
  if (f == nullptr)
    return nullptr;
  std::memset(f->data + 7, counter, size_t(size - 7));
  f->length = f->media_length = size;
  ivp_mini_frame_write_header(f, callno, counter, counter, true);
  return f;
}

/// A sent media frame as the far end's receiver hands it to its media path:
/// a fresh frame with the same bytes, the media after the mini header.
inline ivp_frame* ReceivedCopy(const ivp_frame* sent)
{
  ivp_frame* copy = new_ivp_frame(2);
  if (copy == nullptr)
    return nullptr;
  std::memcpy(copy->data, sent->data, size_t(sent->length));
  copy->length = copy->media_length = sent->length;
  copy->data_offset = IVP_MINI_HEADER_SIZE;
  copy->read_offset = 0;
  return copy;
}

}  // namespace ivpsupport
