// fuzz-link: th_nubraserver nubra ks_testsupport_thcommand
// Whole HTTP requests reach the trunk host's interface-control server through
// an in-memory receive, with the default tokens: option texts, directions,
// connection lists, settings values and command numbers come from outside.
// The command interface answers from a script with two connections.
#include "../nubra/src/nubraService.h"
#include "fuzzSoapInput.h"

#include <trunkhost/control/server/nubraServer.h>

#include <testsupport/recordingCommandIF.h>

#include <cstddef>
#include <cstdint>

namespace {

struct Fixture {
  Fixture()
  {
    commands.Edit([](testsupport::RecordingCommandIF::Script& s) {
      s.status = {{1, 6}, {2, 3}};
      s.routes[1] = {{1, 0, false}, {1, 1, true}};
      s.data[1] = "abc";
      s.lastActionError[2] = "error";
    });
  }
  testsupport::RecordingCommandIF commands;
  NUBRAServer server{&commands, FuzzSoapServerSettings()};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static Fixture* fixture = new Fixture;
  // One context serves every input, initialised afresh after each (as a
  // serving thread's context serves one connection after another): making
  // and freeing a context of some 160 KB per input cost more than most
  // inputs do.
  static struct soap* ctx = soap_new();
  ctx->frecv = Receive;  // the service's whole-body reads wrap it
  NubraService::Prepare(fixture->server, ctx);
  ctx->fsend = Discard;
  g_input = Input{data, size, 0};
  try {
    NubraService::ServeConnection(ctx);
  } catch (const testsupport::RecordingCommandIF::KillSelfCalled&) {
    // The process would end here.
  }
  SoapReinitialise(ctx);
  fixture->commands.ForgetCalls();
  // The data a created connection stored goes with its input: an input that
  // leaves memory behind is run again by libFuzzer and the whole heap
  // scanned for a leak, which cost more than the input itself.
  fixture->commands.Edit([](testsupport::RecordingCommandIF::Script& s) { s.data = {{1, "abc"}}; });
  return 0;
}
