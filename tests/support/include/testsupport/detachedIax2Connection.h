// An IAX2 connection without a network, for code that needs the connection
// object of a call but no call (fuzz targets, benchmarks): a manager, an
// IAX2 endpoint that never opens its socket, an OPAL call and a connection
// in it. Nothing is sent: a data connection made on it has no channel until
// it is created, and its sends are refused.
#pragma once

#include <iax2/iax2Connection.h>
#include <iax2/iax2EndPoint.h>

#include <opal/call.h>
#include <opal/manager.h>

namespace iax2test {

class DetachedIax2Connection {
 public:
  explicit DetachedIax2Connection(const PString& token = "iax2:detached")
  {
    endpoint = new XambIAX2EndPoint(manager);  // the manager owns its endpoints
    call = manager.CreateCall();
    connection = new XambIAX2Connection(*call, *endpoint, token, nullptr, "detached");
  }
  ~DetachedIax2Connection()
  {
    // The connection goes first; the manager then ends the empty call.
    delete connection;
  }
  DetachedIax2Connection(const DetachedIax2Connection&) = delete;
  DetachedIax2Connection& operator=(const DetachedIax2Connection&) = delete;

  XambIAX2Connection& Connection() { return *connection; }
  const PString& CallToken() const { return call->GetToken(); }

 private:
  OpalManager manager;
  XambIAX2EndPoint* endpoint = nullptr;
  OpalCall* call = nullptr;
  XambIAX2Connection* connection = nullptr;
};

}  // namespace iax2test
