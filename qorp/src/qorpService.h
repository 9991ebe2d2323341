// The service layer between the generated dispatcher and CQorpLS: context
// preparation, serving one connection and the status rule.
#pragma once

#include <qorp/CQorpLS.h>

namespace qorp {
// The service's namespace table ("ns" is "urn:qorpl").
extern SOAP_NMAC struct Namespace namespaces[];
}  // namespace qorp

class QorpService {
 public:
  // Prepares a context to serve the server's requests: the namespace table,
  // the server as the context's user, the DIME callbacks and the limits
  // (strings are read and written as UTF-8, as in every context).
  static void Prepare(CQorpLS& server, struct soap* ctx);
  // Serves the requests of one accepted connection (or input stream) with
  // the service's dispatcher (SoapServeConnection); the caller ends the
  // connection. The runtime's result of the last request.
  static int ServeConnection(struct soap* ctx);

  static CQorpLS* ServerOf(struct soap* ctx);

  // Runs an operation's slot under the server's operation lock, with the
  // request as the one its answers are allocated in: the slot's result (the
  // runtime's), or SOAP_STOP without running it when the request got the
  // lock only after the stop's bound (its connection closes without an
  // answer; SoapServer::Operation).
  template <class Slot>
  static int Call(CQorpLS& server, struct soap* ctx, Slot slot)
  {
    SoapServer::Operation operation(server, ctx);
    if (!operation.Reached())
      return SOAP_STOP;
    return slot(server);
  }

  // Zero or more: the response goes out; negative: a receiver fault whose
  // string is the status in decimal.
  static int Result(struct soap* ctx, int status);
};

// "current.mvb" and "/current.mvb" name the current software file.
bool QorpIsCurrentSoftwareAlias(const char* name);
