// An interface-control server that serves nothing: its thread listens on the
// port and closes every connection it accepts, waking at least once a second
// to see whether it is to end. It stands in where no request is to be
// served.
#pragma once

#include <trunkhost/control/trunkhostControlServer.h>

#include <ptlib/syncpoint.h>

#include <atomic>
#include <thread>

class TrunkhostIdleControlServer : public TrunkhostControlServer {
 public:
  /// The accept wait, after which the thread looks at its end flag.
  static constexpr int kAcceptTimeoutMs = 1000;

  TrunkhostIdleControlServer() = default;
  ~TrunkhostIdleControlServer() override;

  bool Start(uint16_t port, const std::string& keyFile, const std::string& passPhrase) override;
  void Stop() override;
  bool WaitForEnd(unsigned ms) override;
  void Wait() override;
  bool IsServerThread() const override;
  /// The connections accepted and closed.
  int GetAcceptedCount() const { return m_accepted.load(); }

 private:
  void Serve();

  int m_socket = -1;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_running{false};
  std::atomic<int> m_accepted{0};
  PSyncPoint m_ended;
};
