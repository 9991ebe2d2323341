// An IAX2 connection without a network, for code that needs the connection
// object of a call but no call (fuzz targets, benchmarks): a manager, an
// IAX2 endpoint that never opens its socket, an OPAL call and a connection
// in it. Nothing is sent: a data connection made on it has no channel until
// it is created, and its sends are refused.
#pragma once

#include <iax2/calls/iax2Connection.h>
#include <iax2/calls/iax2EndPoint.h>

#include <opal/call.h>
#include <opal/manager.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace iax2test {

class DetachedIax2Connection {
 public:
  explicit DetachedIax2Connection(const PString& token = "iax2:detached")
  {
    endpoint = new XambIAX2EndPoint(manager);  // the manager owns its endpoints
    call = manager.NewCall();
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

// A data connection of the given class on a detached IAX2 connection, with
// its data endpoint.
template <class Endpoint, class Connection>
struct DetachedDataConnection {
  // Hands the bytes to the connection in a buffer of exactly their size, so
  // that a read past them shows.
  void Receive(const uint8_t* data, size_t size)
  {
    std::unique_ptr<BYTE[]> exact(new BYTE[size > 0 ? size : 1]);
    if (size > 0)
      std::memcpy(exact.get(), data, size);
    connection.OnReceive(size > 0 ? exact.get() : nullptr, int(size));
  }

  DetachedIax2Connection iax2;
  Endpoint endpoint;
  Connection connection{endpoint, "iax2:detached", iax2.Connection()};
};

}  // namespace iax2test
