// The IVP media peer: the media server a trunk host channel calls. It
// listens for IVP calls on UDP (one loopback address, a given or free port)
// and answers each datagram's source. An encrypted call is accepted under
// the media key of the caller's call number (CallKey of the secret the
// log-in peer shares) or under the no-log-in key when one is set.
//
// Every call carries the trunk host's own data link (IvpDataEndpoint) with
// a server script of its own (XambScript): the far end is authenticated
// (11000) once the link is up; then requests are answered by the script,
// and after the first status request (10003) the peer pushes a participant
// change, a conference call, a status change, a chat message and an
// invitation. The call's audio is echoed back.
//
// One peer per process: the IVP engine and the scheduler it runs on are the
// process's. Start runs the scheduler (the IVP thread) on a thread of its
// own; Stop hangs every call up, waits for them to end (bounded) and joins
// it.
//
// Threads: the calls, the scripts' answers and the echo run on the IVP
// thread. The call records are guarded by one lock, never held while a
// script runs or a frame is sent; tests read them and push through the
// scripts from any thread.
#pragma once

#include <peers/xambScript.h>

#include <trunkhost/hdlc/hdlcLinkParameters.h>

#include <ptlib/tsamutex.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class IVPConnection;

namespace peers {

struct IvpPeerSettings {
  std::string secret;  // shared with the log-in peer
  std::string noLoginKey;  // also accepted when not empty
  uint32_t listenAddress = 0x7F000002;  // host order
  uint16_t port = 0;  // 0: a free port
  bool pushAfterStatus = true;
  int answerDelayMs = 0;  // 0: calls are answered at once
  // The trunk host's link over a call: the peer's inactivity limit stays
  // well above the trunk host's keep-alive period.
  trunkhost::HdlcLinkParameters link = trunkhost::HdlcLinkParameters::OfCall();
};

class IvpPeer {
 public:
  // The demo contact the pushes come from.
  static constexpr uint32_t kContactId = 8;
  static constexpr uint64_t kContactAddress = 0x0001000200030005ull;
  static constexpr uint64_t kConferenceId = 42;
  static constexpr const char* kWelcome = "Welcome to the demo";

  // What the peer knows of one call; kept after the call ends.
  struct Call {
    uint16_t callNumber = 0;  // the peer's own
    uint16_t remoteCallNumber = 0;
    std::string userName;
    bool connected = false;
    bool linkUp = false;
    bool ended = false;
    std::shared_ptr<XambScript> script;
  };

  explicit IvpPeer(IvpPeerSettings settings);
  ~IvpPeer();
  IvpPeer(const IvpPeer&) = delete;
  IvpPeer& operator=(const IvpPeer&) = delete;

  /// False when the socket cannot be bound.
  bool Start();
  void Stop();
  uint16_t Port() const;

  /// Runs on each new call's script before its link comes up (handlers a
  /// test adds).
  void OnNewCall(std::function<void(XambScript&)> prepare);
  void SetAnswerDelay(int ms);

  /// The calls so far, oldest first.
  std::vector<Call> Calls();
  size_t LiveCalls();
  /// The calls the peer's IVP manager holds, ringing ones included.
  size_t OpenCalls();
  /// Waits until fn holds for the calls, at most ms; whether it held.
  bool WaitForCalls(const std::function<bool(const std::vector<Call>&)>& fn, int ms = 20000);
  /// Sends one message on a call's link (from the server unless a source is
  /// given); false when the call or its link is gone.
  bool Push(uint16_t callNumber, const PBYTEArray& message, uint64_t source = 0);
  /// Hangs up every call.
  void HangUpAll();
  /// Places a call to host:port (encrypted or in clear) under the key; the
  /// peer's call number, or 0 when it could not be placed.
  uint16_t CallOut(const std::string& host, uint16_t port, const std::string& key, bool encrypted);

  /// The standard script of a trunk host's link.
  static LoginScript Script();
  /// The pushes that follow the first status request.
  static void PushNews(XambScript& script, FrameSink& link);

  class Manager;

 private:
  friend class Manager;
  void NoteCall(IVPConnection* connection, bool connected, bool ended);
  void NoteLinkUp(uint16_t callNumber);
  std::shared_ptr<XambScript> ScriptOf(uint16_t callNumber);

  const IvpPeerSettings m_settings;
  std::unique_ptr<Manager> m_manager;
  std::thread m_ivp;
  TsaMutex m_mutex;
  std::vector<Call> m_calls TSA_GUARDED_BY(m_mutex);
  std::function<void(XambScript&)> m_prepare TSA_GUARDED_BY(m_mutex);
};

}  // namespace peers
