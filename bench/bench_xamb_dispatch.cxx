// bench-link: ks_xamb ks_testsupport_iax2
//
// Server messages decoded and dispatched per second, one core: a mix of
// typical list entries (a 7002 contact, a 9002 conference, a 22022 channel
// configuration) and 9505 echoes, each handed to the panel's data
// connection as the data link delivers it and passed to callbacks that
// consume their arguments. Goal: 100,000 per second. Baseline: the same
// frames read by the message layouts alone (no texts read, no dispatch).
#include <testsupport/detachedIax2Connection.h>

#include "dispatchMix.h"

#include <iax2/data/iax2DataEndpoint.h>
#include <message/ivpDataFrame.h>
#include <message/kxMessages.h>
#include <xamb/xambProtocol.h>
#include <xamb/connection/xambdataconnection.h>

#include <basekit/fcLogger.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using dispatchmix::ConsumingEndpoint;
using dispatchmix::g_sink;
using dispatchmix::Mix;

void BM_ServerMessagesDecodedAndDispatched(benchmark::State& state)
{
  FCLogger::Instance(0).SetLevel(2u);
  static auto* panel = new iax2test::DetachedDataConnection<ConsumingEndpoint, CXambDataConnection>;
  const std::vector<PBYTEArray> mix = Mix();
  for (auto _ : state) {
    for (const PBYTEArray& frame : mix)
      panel->connection.OnReceive(static_cast<const BYTE*>(frame), int(frame.GetSize()));
  }
  benchmark::DoNotOptimize(g_sink);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(mix.size()));
}
BENCHMARK(BM_ServerMessagesDecodedAndDispatched);

// Baseline: each frame's message read by its layout alone.
void BM_BaselineLayoutsAlone(benchmark::State& state)
{
  const std::vector<PBYTEArray> mix = Mix();
  for (auto _ : state) {
    for (const PBYTEArray& frame : mix) {
      const CKxMessage message(static_cast<const BYTE*>(frame) + IVP_DataFrame::HeaderSize,
                               frame.GetSize() - IVP_DataFrame::HeaderSize);
      uint32_t number = 0;
      uint64_t value64 = 0;
      PString name, value;
      switch (message.GetId()) {
        case xamb::CMD_CONTACT_LIST:
          g_sink += CKxMsgStr(message).Deserialize().GetLength();
          break;
        case xamb::CMD_UPDATE_CONF_STATUS_OK:
          CKxMsg8_4(message).Deserialize(value64, number);
          g_sink += value64 + number;
          break;
        default:
          CKxMsgComponent(message).Deserialize(number, name, value);
          g_sink += number + name.GetLength() + value.GetLength();
          break;
      }
    }
  }
  benchmark::DoNotOptimize(g_sink);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(mix.size()));
}
BENCHMARK(BM_BaselineLayoutsAlone);

}  // namespace

BENCHMARK_MAIN();
