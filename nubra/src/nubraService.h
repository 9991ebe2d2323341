// The service layer between the generated dispatcher and CNubraS: context
// preparation, serving one connection, the token check and the status rule.
#pragma once

#include <nubra/CNubraS.h>
#include <soapenv/soapText.h>

#include <initializer_list>

namespace nubra {
// The service's namespace table ("ns" is "urn:nubra").
extern SOAP_NMAC struct Namespace namespaces[];
}  // namespace nubra

class NubraService {
 public:
  // Prepares a context to serve the server's requests: the namespace table,
  // the server as the context's user, the DIME callbacks, strict input and
  // kept-alive connections.
  static void Prepare(CNubraS& server, struct soap* ctx);
  // Serves the requests of one accepted connection (or input stream) with
  // the service's dispatcher (SoapServeConnection), then closes it. Returns
  // the runtime's result of the last request.
  static int ServeConnection(struct soap* ctx);

  static CNubraS* ServerOf(struct soap* ctx);

  // Runs a token-carrying operation: the slot runs only when the token is
  // the expected one, under the server's operation lock, and its status
  // decides between answer and fault. A request that gets the lock only
  // after the stop's bound is not run: SOAP_STOP closes its connection
  // without an answer (SoapServer::Operation).
  template <class Slot>
  static int Run(struct soap* ctx, bool connectionToken, const char* token, Slot slot)
  {
    return Run(ctx, connectionToken, token, nullptr, {}, slot);
  }
  // The same for an operation whose request carries texts: once the token
  // is accepted, a text that is not well-formed UTF-8 is answered with a
  // client fault naming its element, and the slot does not run.
  template <class Slot>
  static int Run(struct soap* ctx, bool connectionToken, const char* token, const char* operationName,
                 std::initializer_list<SoapRequestText> texts, Slot slot)
  {
    CNubraS* server = ServerOf(ctx);
    int status = -1;
    if (server != nullptr && server->TokenAccepted(connectionToken, token)) {
      if (const int refused = SoapRefuseTextsNotCarried(ctx, "NUBRA", operationName, texts); refused != SOAP_OK)
        return refused;
      SoapServer::Operation operation(*server, ctx);
      if (!operation.Reached())
        return SOAP_STOP;
      status = slot(*server);
    } else if (server != nullptr) {
      LogWrongToken(connectionToken);
    }
    return Result(ctx, status);
  }

  // One line saying which token a refused request got wrong (never the
  // token itself).
  static void LogWrongToken(bool connectionToken);

  // Zero or more: the response goes out; negative: a receiver fault whose
  // string is the status in decimal.
  static int Result(struct soap* ctx, int status);
};
