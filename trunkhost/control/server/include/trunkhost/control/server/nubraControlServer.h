// The trunk host's interface-control server as the manager drives it: a
// NUBRAServer over the manager's command interface, started from the
// settings, stopped and waited for (also within a bound, and never by its
// own serving thread).
#pragma once

#include <trunkhost/control/server/nubraServer.h>
#include <trunkhost/control/trunkhostControlServer.h>

#include <string>

class NUBRAControlServer : public TrunkhostControlServer {
 public:
  /// commandInterface is not owned and must outlive the server.
  explicit NUBRAControlServer(TrunkhostCommandIF& commandInterface,
                              const SoapServerSettings& settings = SoapServerSettings());

  bool Start(const std::string& programFolder) override;
  void Stop() override;
  bool WaitForEnd(unsigned ms) override;
  void Wait() override;
  bool IsServerThread() const override;
  int GetPort() const override { return m_server.GetPort(); }

 private:
  NUBRAServer m_server;
};
