// fuzz-link: nubra
// Whole HTTP requests, as a client would send them, reach the interface-control
// dispatcher through an in-memory receive: headers, envelopes, numbers, DIME
// and kept-alive request sequences come from outside.
#include "../nubra/src/nubraService.h"
#include "fuzzSoapInput.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Answers a few operations with strings and arrays, as a real owner would.
class FuzzServer : public CNubraS {
 public:
  FuzzServer() : CNubraS(FuzzSoapServerSettings()) {}
  int GetVersion(char*, ns__nubra_versionresponse_t* response) override
  {
    response->versionName = AnswerString("2_7_1_1_win32");
    return 0;
  }
  int GetAllConnectionStatus(char*, ns__nubra_arrayconnectionstatusresponse_t* response) override
  {
    response->item = AnswerArray<ns__nubra_shortconnectionstatusresponse_t>(2);
    response->__size = response->item != nullptr ? 2 : 0;
    return 0;
  }
  int GetGlobalConfiguration(char*, char* key, char** value) override
  {
    *value = AnswerString(key);
    return key != nullptr ? 0 : -4;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static FuzzServer* server = new FuzzServer;
  // One context serves every input, initialised afresh after each (as a
  // serving thread's context serves one connection after another): making
  // and freeing a context of some 160 KB per input cost more than most
  // inputs do.
  static struct soap* ctx = soap_new();
  ctx->frecv = Receive;  // the service's whole-body reads wrap it
  NubraService::Prepare(*server, ctx);
  ctx->fsend = Discard;
  g_input = Input{data, size, 0};
  NubraService::ServeConnection(ctx);
  SoapReinitialise(ctx);
  return 0;
}
