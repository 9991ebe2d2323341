// bench-link: th_xamb ks_xamb ks_testsupport_iax2
//
// Server messages dispatched per second on one core by the trunk host's
// server-protocol connection, on the panel's mix: list items of 20 (a 7002
// contact, a 9002 conference, a 22022 channel configuration) and 9505
// echoes, each handed whole to OnReceive and passed to callbacks that
// consume their arguments. Goal: at least 0.9 times the panel's rate on the
// same frames, measured in the same run. Baseline: the same frames read by
// the message layouts alone (no texts read, no dispatch).
#include <testsupport/detachedIax2Connection.h>

#include "dispatchMix.h"

#include <trunkhost/xamb/xambDataConnection.h>

#include <iax2/data/iax2DataEndpoint.h>
#include <message/ivpDataFrame.h>
#include <message/kxMessages.h>
#include <xamb/xambProtocol.h>
#include <xamb/connection/xambdataconnection.h>

#include <basekit/fcLogger.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using dispatchmix::g_sink;

class TrunkHostEndpoint : public trunkhost::CDataEndPoint {
 public:
  void OnReceiveContact(uint32_t token, int, uint32_t id, uint32_t group, const PString& text, int seq,
                        int total) override
  {
    g_sink += token + id + group + text.GetLength() + size_t(seq + total);
  }
  void OnReceiveConf(uint32_t token, uint64_t id, const PString& name, const PString& keyName, int permission, int seq,
                     int total) override
  {
    g_sink += token + id + name.GetLength() + keyName.GetLength() + size_t(permission + seq + total);
  }
  void OnReceiveChannelConfiguration(uint32_t, int, uint32_t id, const PString& login, const PString& password,
                                     const PString& name, const PString& key, int direction, int port, int autoConnect,
                                     int, int) override
  {
    g_sink += id + login.GetLength() + password.GetLength() + name.GetLength() + key.GetLength() +
        size_t(direction + port + autoConnect);
  }
  void OnReceiveConfUpdate(uint32_t, uint64_t conference, int value) override { g_sink += conference + size_t(value); }
};

using dispatchmix::Mix;
using PanelEndpoint = dispatchmix::ConsumingEndpoint;

void BM_TrunkHostDispatch(benchmark::State& state)
{
  FCLogger::Instance(0).SetLevel(2u);
  TrunkHostEndpoint endpoint;
  // No call: the callbacks carry the connection's own token.
  trunkhost::CXambDataConnection connection(&endpoint, 7, nullptr);
  const std::vector<PBYTEArray> mix = Mix();
  for (auto _ : state) {
    for (const PBYTEArray& frame : mix)
      connection.OnReceive(static_cast<const BYTE*>(frame), int(frame.GetSize()));
  }
  benchmark::DoNotOptimize(g_sink);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(mix.size()));
}
BENCHMARK(BM_TrunkHostDispatch);

// The panel's dispatch of the same frames.
void BM_PanelDispatch(benchmark::State& state)
{
  FCLogger::Instance(0).SetLevel(2u);
  static auto* panel = new iax2test::DetachedDataConnection<PanelEndpoint, CXambDataConnection>;
  const std::vector<PBYTEArray> mix = Mix();
  for (auto _ : state) {
    for (const PBYTEArray& frame : mix)
      panel->connection.OnReceive(static_cast<const BYTE*>(frame), int(frame.GetSize()));
  }
  benchmark::DoNotOptimize(g_sink);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(mix.size()));
}
BENCHMARK(BM_PanelDispatch);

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
