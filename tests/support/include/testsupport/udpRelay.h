// A UDP forwarder on loopback between a caller and a callee that can drop,
// duplicate and reorder datagrams, go silent, and record what passes. The
// caller sends to Port(); the relay learns the caller's port from its first
// datagram and forwards to the callee's port given at construction.
#pragma once

#include <ptlib/object.h>
#include <ptlib/sockets.h>
#include <ptlib/tsamutex.h>

#include <atomic>
#include <cstdint>
#include <mutex>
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
  void SetSilent(bool s) { silent = s; }
  std::vector<Datagram> Recorded();

  std::atomic<int> dropped{0};

 private:
  void Pump(PUDPSocket& in, bool towardsCallee);

  PUDPSocket facingCaller, facingCallee;
  WORD callee;
  std::atomic<WORD> caller{0};
  std::atomic<bool> running{false};
  std::atomic<bool> silent{false};
  TsaMutex mutex;
  double dropShare = 0, duplicateShare = 0, reorderShare = 0;
  bool lossOnlyForMini = false;
  std::vector<Datagram> recorded;
  std::vector<std::thread> threads;
};

}  // namespace testsupport
