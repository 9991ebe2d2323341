// The interface-control server as the manager drives it: started from the
// trunk host's settings (tokens, listen address and port, key file, file
// transfer), stopped, and waited for. The server calls the command interface
// it was made with on its own thread, one request at a time.
#pragma once

#include <string>

class TrunkhostControlServer {
 public:
  virtual ~TrunkhostControlServer() = default;
  /// Starts the server thread from the settings; programFolder is the trunk
  /// host's folder (-w or the default), below which a file-transfer folder
  /// may be made. False when it could not listen.
  virtual bool Start(const std::string& programFolder) = 0;
  /// Asks the server thread to end; it ends within its accept time-out.
  virtual void Stop() = 0;
  /// Waits at most ms for the server thread to end; true when it has ended
  /// or never ran.
  virtual bool WaitForEnd(unsigned ms) = 0;
  /// Waits for the server thread to end.
  virtual void Wait() = 0;
  /// Whether the calling thread is the server thread.
  virtual bool IsServerThread() const = 0;
  /// The port the server listens on (0 while it does not).
  virtual int GetPort() const { return 0; }
};
