// A UDP forwarder on loopback between a caller and a callee that can drop,
// duplicate, reorder and delay datagrams, go silent, and record what
// passes. The caller sends to Port(); the relay learns the caller's port
// from its first datagram and forwards to the callee's port given at
// construction.
//
// Threads: one receiving thread per direction hands each datagram to that
// direction's sending thread, which writes it when it is due (at once
// unless a delay holds it). Settings and the queues are guarded by one
// lock.
#pragma once

#include <ptlib/object.h>
#include <ptlib/sockets.h>
#include <ptlib/tsamutex.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <thread>
#include <vector>

namespace testsupport {

class UdpRelay {
 public:
  struct Datagram {
    bool towardsCallee;
    std::vector<uint8_t> bytes;
  };

  explicit UdpRelay(WORD calleePort);
  ~UdpRelay();
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  WORD Port() const { return facingCaller.GetPort(); }

  // Shares of datagrams dropped, sent twice and held back behind the next
  // one; with dropAudioOnly only mini frames (first bit clear) are touched.
  void SetLoss(double drop, double duplicate, double reorder, bool dropAudioOnly = false);
  // Holds the datagrams going one way for ms before they go on (0: at
  // once); a held datagram never overtakes one held before it, and one that
  // comes after a held one waits for it. With fullFramesOnly, mini frames
  // (audio) are not held and pass at once.
  void SetDelay(bool towardsCallee, int ms, bool fullFramesOnly = false);
  void SetSilent(bool s) { silent = s; }
  std::vector<Datagram> Recorded();

  std::atomic<int> dropped{0};

 private:
  using Clock = std::chrono::steady_clock;
  // One direction's datagrams on their way out, by the time they are due
  // (equal times keep their order).
  struct Lane {
    int delayMs = 0;
    bool fullFramesOnly = false;
    Clock::time_point lastHeld;  // when the last held datagram is due
    std::multimap<Clock::time_point, std::vector<uint8_t>> due;
    std::condition_variable wake;
  };

  void Pump(PUDPSocket& in, bool towardsCallee);
  void Forward(bool towardsCallee, const std::vector<uint8_t>& bytes);
  void Deliver(bool towardsCallee);

  PUDPSocket facingCaller, facingCallee;
  WORD callee;
  std::atomic<WORD> caller{0};
  std::atomic<bool> running{false};
  std::atomic<bool> silent{false};
  TsaMutex mutex;
  double dropShare TSA_GUARDED_BY(mutex) = 0;
  double duplicateShare TSA_GUARDED_BY(mutex) = 0;
  double reorderShare TSA_GUARDED_BY(mutex) = 0;
  bool lossOnlyForMini TSA_GUARDED_BY(mutex) = false;
  std::vector<Datagram> recorded TSA_GUARDED_BY(mutex);
  Lane lanes[2] TSA_GUARDED_BY(mutex);  // [0] towards the caller, [1] towards the callee
  std::vector<std::thread> threads;
};

}  // namespace testsupport
