// A test harness for the IVP engine: one engine on a loopback UDP socket, its
// receiver and transmitter actions run by scheduler passes on the test thread
// (which is thus the IVP thread), a clock the test moves by hand, and
// callbacks that record what the calls report. Each test runs in a process of
// its own, so the engine's process-wide parts start fresh.
#pragma once

#include <trunkhost/ivpCallTable.h>
#include <trunkhost/ivpEncryption.h>
#include <trunkhost/ivpFrame.h>
#include <trunkhost/ivpProcessor.h>
#include <trunkhost/ivpTransceiver.h>
#include <trunkhost/ivpWire.h>

#include <basekit/fcLogger.h>
#include <basekit/fcScheduler.h>
#include <basekit/fcSock.h>
#include <basekit/fcThrowable.h>
#include <basekit/fcTimer.h>

#include <gtest/gtest.h>

#include <testsupport/ivpEngine.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ivptest {

inline const char* const kKey = "2b7e151628aed2a6abf7158809cf4f3c";
inline const char* const kOtherKey = "000102030405060708090a0b0c0d0e0f";
constexpr uint32_t kFormat = 64;  // the trunk host's default codec bit

// ---- the clock ------------------------------------------------------------

inline std::atomic<uint64_t> g_nowUs{0};
inline uint64_t ManualClock()
{
  return g_nowUs.load();
}
/// Puts the engine's clock under the test's control, starting at ms.
inline void UseManualClock(uint64_t ms)
{
  g_nowUs = ms * 1000u;
  FCClock::SetSource(&ManualClock);
}
inline void Advance(uint64_t ms)
{
  g_nowUs += ms * 1000u;
}

// ---- sockets ----------------------------------------------------------------

using ivpsupport::Loopback;
using ivpsupport::LoopbackSocket;

inline void SendTo(int fd, uint16_t port, const std::vector<uint8_t>& bytes)
{
  const sockaddr_in to = Loopback(port);
  ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

/// Reads one datagram from a socket, waiting up to waitMs for it.
inline bool ReadFrom(int fd, std::vector<uint8_t>& bytes, int waitMs = 500)
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  uint8_t buffer[4000];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n >= 0) {
      bytes.assign(buffer, buffer + n);
      return true;
    }
    if (std::chrono::steady_clock::now() >= end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// ---- the log ------------------------------------------------------------------

/// Everything logged at the given levels while it lives: standard error and
/// the error framework's throwable log (the logger writes both at once).
class LogCapture {
 public:
  explicit LogCapture(unsigned levels)
  {
    char dir[] = "/tmp/ivp-log-XXXXXX";
    folder = ::mkdtemp(dir) != nullptr ? dir : "/tmp";
    file = folder + "/throwables.log";
    FCErrorFramework::Instance().Init(1, file.c_str(), 0, 10000000, 2, 0);
    FCLogger::Instance(0).SetNonThreaded();
    FCLogger::Instance(0).SetLevel(levels);
    testing::internal::CaptureStderr();
  }
  ~LogCapture()
  {
    if (!done)
      Text();
  }
  /// Stops capturing; the text logged.
  std::string Text()
  {
    done = true;
    std::string text = testing::internal::GetCapturedStderr();
    FCLogger::Instance(0).SetLevel(0u);
    std::ifstream in(file);
    std::stringstream fileText;
    fileText << in.rdbuf();
    std::filesystem::remove_all(folder);
    return text + fileText.str();
  }

 private:
  std::string folder, file;
  bool done = false;
};

// ---- what the calls report --------------------------------------------------

struct CallLog {
  int connected = 0;
  int disconnected = 0;
  std::string endReason;  ///< as the disconnected callback found it
  int media = 0;
  std::vector<std::string> data;
};

struct Recorder {
  std::map<uint16_t, CallLog> calls;
  std::vector<std::string> candidateKeys{kKey};
  /// The caller's call number each candidate-key request saw.
  std::vector<uint16_t> keyRequestCallers;
  int incoming = 0;
  int answerNow = 0;  ///< what the incoming-call callback answers
  std::function<void(ivp_processor*, ivp_frame*)> onMedia;
};

inline Recorder* g_recorder = nullptr;

inline int OnConnected(ivp_processor* p, void*, void*)
{
  ++g_recorder->calls[p->callno].connected;
  return 0;
}
inline int OnDisconnected(ivp_processor* p, void*, void*)
{
  ++g_recorder->calls[p->callno].disconnected;
  g_recorder->calls[p->callno].endReason = ivp_processor_get_end_reason(p);
  return 0;
}
inline int OnData(ivp_processor* p, void*, void* argument)
{
  ivp_frame* frame = static_cast<ivp_frame*>(argument);
  g_recorder->calls[p->callno].data.emplace_back(reinterpret_cast<const char*>(frame->data) + frame->data_offset,
                                                 static_cast<size_t>(frame->length - frame->data_offset));
  return 0;
}
inline int OnMedia(ivp_processor* p, void*, void* argument)
{
  ++g_recorder->calls[p->callno].media;
  ivp_frame* frame = static_cast<ivp_frame*>(argument);
  if (g_recorder->onMedia)
    g_recorder->onMedia(p, frame);
  destroy_ivp_frame(frame, 600);
  return 0;
}
inline void WatchCall(ivp_processor* p)
{
  ivp_processor_set_callback(p, IVP_CALLBACK_CONNECTED, {&OnConnected, nullptr});
  ivp_processor_set_callback(p, IVP_CALLBACK_DISCONNECTED, {&OnDisconnected, nullptr});
  ivp_processor_set_callback(p, IVP_CALLBACK_DATA, {&OnData, nullptr});
  ivp_processor_set_callback(p, IVP_CALLBACK_MEDIA, {&OnMedia, nullptr});
}
inline int OnIncomingCall(ivp_processor* p, void*, void*)
{
  ++g_recorder->incoming;
  WatchCall(p);
  return g_recorder->answerNow;
}
inline int OnKeyList(ivp_processor* p, void*, void* argument)
{
  g_recorder->keyRequestCallers.push_back(ivp_processor_get_remote_callno(p));
  for (const std::string& key : g_recorder->candidateKeys)
    ivp_key_list_push(static_cast<ivp_key_list*>(argument), key.c_str());
  return 0;
}

// ---- the engine -------------------------------------------------------------

class Engine {
 public:
  /// The test drives the passes (Pass, PumpUntil, Elapse); with manualClock
  /// the clock moves only when the test moves it.
  explicit Engine(bool manualClock = true)
  {
    if (manualClock)
      UseManualClock(1000000);
    else
      FCClock::SetSource(nullptr);
    g_recorder = &recorder;
    ivp_processor_set_capability(0xFFFF);
    ivp_processor_set_callback(nullptr, IVP_CALLBACK_INCOMING_CALL, {&OnIncomingCall, nullptr});
    ivp_processor_set_callback(nullptr, IVP_CALLBACK_KEY_LIST, {&OnKeyList, nullptr});
    sockets = std::make_unique<ivpsupport::EngineSockets>(1);
    port = sockets->port;
    receiver = sockets->receiver;
  }
  ~Engine()
  {
    sockets.reset();
    g_recorder = nullptr;
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void Pass(int n = 1)
  {
    for (int i = 0; i < n; ++i)
      FCScheduler::Instance().RunOnce();
  }
  /// Runs passes, the clock one millisecond on each, until cond holds
  /// (loopback datagrams arrive at once, but the kernel is given a moment);
  /// false when it never does.
  bool PumpUntil(const std::function<bool()>& cond, int maxMs = 3000)
  {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end)
        return false;
      Advance(1);
      Pass();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }
  /// Advances the clock in steps, running a pass after each.
  void Elapse(uint64_t ms, uint64_t step = 100)
  {
    for (uint64_t done = 0; done < ms; done += step) {
      Advance(step);
      Pass();
    }
  }

  ivp_call_parameters Parameters(bool encrypted, uint16_t toPort = 0) const
  {
    ivp_call_parameters c{};
    c.user_id = 77;
    c.user_name = "channel-7";
    c.remote_host = "127.0.0.1";
    c.port = toPort != 0 ? toPort : port;
    c.encryption = encrypted ? 1 : 0;
    c.key = kKey;
    c.protection_level = 2;
    c.calling_name = "Studio A";
    c.format = kFormat;
    c.sampling_rate = 16000;
    c.provisioning[0] = 1500;
    c.provisioning[1] = 20;
    c.provisioning[2] = 1;
    return c;
  }
  /// Places a call (on the test thread, the IVP thread); its call number,
  /// or 0 when it could not be placed.
  uint16_t Call(const ivp_call_parameters& c)
  {
    IVPProcessorAction* action = new IVPProcessorAction(nullptr, 0);
    ivp_processor* p = action->GetProcessor();
    WatchCall(p);
    const uint16_t callno = p->callno;
    return ivp_processor_contact_remote_node(p, &c) ? callno : 0;
  }
  /// The incoming call (the processor that is not callno), or none.
  ivp_processor* Other(uint16_t callno)
  {
    for (int n = 1; n < IVP_CALL_TABLE_SIZE; ++n) {
      ivp_processor* p = ivp_processor_get(n);
      if (p != nullptr && n != callno)
        return p;
    }
    return nullptr;
  }
  int Processors()
  {
    int count = 0;
    for (int n = 1; n < IVP_CALL_TABLE_SIZE; ++n)
      count += ivp_processor_get(n) != nullptr ? 1 : 0;
    return count;
  }
  /// Sets up a call to itself and waits until both sides are up.
  bool Connect(bool encrypted, uint16_t* outgoing, uint16_t* incoming)
  {
    recorder.answerNow = 0;
    *outgoing = Call(Parameters(encrypted));
    if (*outgoing == 0)
      return false;
    const uint16_t out = *outgoing;
    if (!PumpUntil([&] {
          ivp_processor* o = ivp_processor_get(out);
          ivp_processor* i = Other(out);
          return o != nullptr && i != nullptr && o->state == IVP_STATE_UP && i->state == IVP_STATE_UP;
        }))
      return false;
    *incoming = Other(out)->callno;
    return true;
  }

  Recorder recorder;
  std::unique_ptr<ivpsupport::EngineSockets> sockets;
  uint16_t port = 0;
  IVPReceiverAction* receiver = nullptr;
};

/// The clear bytes of a full frame built by hand.
inline std::vector<uint8_t> FullFrame(uint16_t source, uint16_t destination, uint32_t timestamp, uint8_t oseq,
                                      uint8_t iseq, uint8_t type, uint8_t subclass,
                                      const std::vector<uint8_t>& body = {})
{
  const uint8_t header[] = {uint8_t(0x80 | (source >> 8)),
                            uint8_t(source),
                            uint8_t(destination >> 8),
                            uint8_t(destination),
                            uint8_t(0x80 | (source >> 8)),
                            uint8_t(source),
                            uint8_t(timestamp >> 24),
                            uint8_t(timestamp >> 16),
                            uint8_t(timestamp >> 8),
                            uint8_t(timestamp),
                            oseq,
                            iseq,
                            type,
                            subclass};
  // sized once: g++ 12 at -O3 misjudges the bounds of an insert that grows the vector
  std::vector<uint8_t> f(sizeof(header) + body.size());
  std::copy(std::begin(header), std::end(header), f.begin());
  std::copy(body.begin(), body.end(), f.begin() + std::ptrdiff_t(sizeof(header)));
  return f;
}

/// A peer the test plays by hand: its own socket, frames built byte by byte.
struct RawPeer {
  RawPeer() { fd = LoopbackSocket(&port); }
  ~RawPeer() { ::close(fd); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  sockaddr_in Address() const { return Loopback(port); }
  uint64_t Key(uint16_t callno) const { return ivp_remote_key(Address(), callno); }
  void Send(uint16_t enginePort, const std::vector<uint8_t>& bytes) const { SendTo(fd, enginePort, bytes); }
  /// The next datagram, or an empty one.
  std::vector<uint8_t> Next(int waitMs = 200) const
  {
    std::vector<uint8_t> bytes;
    if (!ReadFrom(fd, bytes, waitMs))
      bytes.clear();
    return bytes;
  }
  int fd = -1;
  uint16_t port = 0;
};

/// A frame of the pool holding the given bytes.
inline ivp_frame* FrameOf(const std::vector<uint8_t>& bytes, int32_t header = IVP_FULL_HEADER_SIZE)
{
  ivp_frame* f = new_ivp_frame(300);
  std::memcpy(f->data, bytes.data(), bytes.size());
  f->length = static_cast<int32_t>(bytes.size());
  f->data_offset = header;
  return f;
}

/// The bytes of a frame as a peer with the call's key sends them.
inline std::vector<uint8_t> Encrypted(const std::vector<uint8_t>& plain, int prefix)
{
  static ivp_encryption_context* peerKey = [] {
    ivp_encryption_context* c = ivp_encryption_create();
    ivp_encryption_set_key(c, kKey);
    return c;
  }();
  ivp_frame* in = FrameOf(plain);
  ivp_frame* out = new_ivp_frame(300);
  EXPECT_GT(ivp_encrypt_frame(peerKey, in, out, prefix), 0);
  std::vector<uint8_t> bytes(out->data, out->data + out->length);
  destroy_ivp_frame(in, 600);
  destroy_ivp_frame(out, 600);
  return bytes;
}

/// A call whose peer (address, port and call number) is known, as after its
/// first frame, run by its own action; encrypted when asked.
inline ivp_processor* KnownCall(const RawPeer& peer, uint16_t peerCall, bool encrypted, int32_t state = IVP_STATE_UP)
{
  ivp_processor* p = (new IVPProcessorAction(nullptr, 0))->GetProcessor();
  p->remote_address = peer.Address();
  p->remote_callno = peerCall;
  p->state = state;
  WatchCall(p);
  if (encrypted) {
    EXPECT_TRUE(ivpmedia_enable_encryption(p, kKey));
  }
  // the peer's first frame (a null frame, which the call ignores) gives the
  // call its remote key
  ivp_processor_dispatch_full_frame(peer.Key(peerCall), FrameOf(FullFrame(peerCall, p->callno, 0, 0, 0, 5, 0)),
                                    peer.Address());
  EXPECT_EQ(p->remote_key, peer.Key(peerCall));
  return p;
}

}  // namespace ivptest
