// A far end for the media engine's calls, in the manner of the media
// server: its own call manager with an IAX2 endpoint whose calls are routed
// to the loop-back endpoint, which sends every received frame back (an
// echo), and the data link's Iax2DataEndpoint on every call, so the panel
// data link comes up and its silence time-out does not clear the call.
//
// It accepts encrypted calls under one media key (the key the panel's call
// string carries) and refuses calls in clear.
#pragma once

#include <iax2/calls/iax2Connection.h>
#include <iax2/data/iax2DataEndpoint.h>
#include <iax2/calls/iax2EndPoint.h>

#include <opal/manager.h>

#include <memory>

namespace peers {

class EchoMediaServer {
 public:
  explicit EchoMediaServer(const PString& mediaKey);
  // Clears the calls, then stops the IAX2 endpoint's threads.
  ~EchoMediaServer();
  EchoMediaServer(const EchoMediaServer&) = delete;
  EchoMediaServer& operator=(const EchoMediaServer&) = delete;

  // Listens on a free UDP port of 127.0.0.1's host.
  bool Start();
  WORD Port() const { return iax->GetListenPort(); }

  // The IAX2 connection of the one call, or null.
  PSafePtr<XambIAX2Connection> Connection() const;
  bool IsLinkUp() const;
  OpalManager& GetManager();
  XambIAX2EndPoint& GetIax2Endpoint() { return *iax; }
  // Places a call to the panel from this side (party A the loop-back
  // endpoint); the token, empty when it could not start.
  PString Call(const PString& iax2Party);

 private:
  class Manager;
  std::unique_ptr<Manager> manager;
  XambIAX2EndPoint* iax;  // owned by the manager
};

}  // namespace peers
