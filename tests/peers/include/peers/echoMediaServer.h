// A far end for the media engine's calls, in the manner of the media
// server: its own call manager with an IAX2 endpoint whose calls are routed
// to the echo party, and the data link's Iax2DataEndpoint on every call, so
// the panel data link comes up and its silence time-out does not clear the
// call.
//
// The echo: every received audio payload goes back on the same call as it
// came (IVP header and coded audio untouched, no codec pass), once it has
// been held for the jitter minimum since its arrival and no sooner than the
// call's packet time after the one before it. A caller that sends nothing
// hears nothing.
//
// It accepts encrypted calls under one media key (the key the panel's call
// string carries), or under the keys a key source names for the caller's
// source call number, and refuses calls in clear unless told otherwise
// (GetIax2Endpoint().SetEncryptionRequired(false)).
//
// The data endpoint on its calls is a plain Iax2DataEndpoint unless one is
// given (a fake server or matrix controller, which then speaks on the call).
#pragma once

#include <iax2/calls/iax2Connection.h>
#include <iax2/data/iax2DataEndpoint.h>
#include <iax2/calls/iax2EndPoint.h>

#include <opal/manager.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace peers {

class EchoMediaServer {
 public:
  // The candidate media keys of an encrypted NEW from the caller's source
  // call number.
  using KeySource = std::function<PStringArray(int sourceCallNumber)>;

  // The panel's default jitter minimum.
  static constexpr unsigned kDefaultJitterMinimum = 60;

  explicit EchoMediaServer(const PString& mediaKey, std::unique_ptr<Iax2DataEndpoint> data = nullptr);
  // Clears the calls, then stops the IAX2 endpoint's threads.
  ~EchoMediaServer();
  EchoMediaServer(const EchoMediaServer&) = delete;
  EchoMediaServer& operator=(const EchoMediaServer&) = delete;

  // How long each received payload is held before it goes back
  // (milliseconds); set before a call comes.
  void SetJitterMinimum(unsigned milliseconds);
  unsigned GetJitterMinimum() const;
  // Replaces the one media key by the keys a source names; set before Start.
  void SetKeySource(KeySource source);

  // Listens on a free UDP port (the endpoint's listen address: every
  // address unless set).
  bool Start();
  WORD Port() const { return iax->GetListenPort(); }

  // The IAX2 connection of the one call, or null.
  PSafePtr<XambIAX2Connection> Connection() const;
  bool IsLinkUp() const;
  // The IAX2 calls established and not released yet. Each change is logged
  // at level 2 ("[PEER][MEDIA]call <token> established; calls up: <n>", and
  // "... ended (reason <r>); calls up: <n>").
  size_t CallsUp() const;
  // The end reasons (OpalConnection::CallEndReason) of the calls that were
  // established, in the order they ended.
  std::vector<int> EndReasons() const;
  OpalManager& GetManager();
  Iax2DataEndpoint& GetDataEndpoint();
  XambIAX2EndPoint& GetIax2Endpoint() { return *iax; }
  // Places a call to the panel from this side (party A the echo party); the
  // token, empty when it could not start.
  PString Call(const PString& iax2Party);

 private:
  class Manager;
  class Endpoint;
  std::unique_ptr<Manager> manager;
  XambIAX2EndPoint* iax;  // owned by the manager
};

}  // namespace peers
