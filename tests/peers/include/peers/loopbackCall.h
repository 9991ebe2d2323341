// A panel and a far end joined by a real IAX2 call on loopback: the panel
// side places the call (as the panel calls the media server), the far side
// answers, and each side's manager hands its IAX2 connection to its data
// endpoint. Start returns once both data links are up.
#pragma once

#include <testsupport/iax2DataLoopback.h>

#include <memory>
#include <string>

namespace peers {

// One side that answers calls on loopback with the test media key.
template <class Endpoint>
class AnsweringSide : public iax2test::DataCallSideOf<Endpoint> {
 public:
  using iax2test::DataCallSideOf<Endpoint>::DataCallSideOf;
  bool Start(const char* key = iax2test::kKey)
  {
    if (!iax2test::DataCallSideOf<Endpoint>::Start())
      return false;
    this->iax->SetBuiltInMediaKey(key);
    return true;
  }
};

template <class Panel, class Peer>
class LoopbackCall {
 public:
  LoopbackCall()
  {
    iax2test::SchedulerThread::EnsureRunning();
    iax2test::LocalStream::quiet = true;
    panel = std::make_unique<iax2test::DataCallSideOf<Panel>>();
    peer = std::make_unique<AnsweringSide<Peer>>();
  }
  ~LoopbackCall()
  {
    panel.reset();
    peer.reset();
  }

  // Places the call; true once both sides' data links are up. The wait
  // ends as soon as they are; its bound only matters on a starved machine.
  bool Start(int ms = 30000)
  {
    if (!panel->Start() || !peer->Start())
      return false;
    if (!panel->manager.SetUpCall("pc:*", iax2test::CallString(peer->Port(), iax2test::kKey), callToken))
      return false;
    return iax2test::WaitFor([&] { return PanelLinkUp() && peer->data.IsLinkUp(); }, ms);
  }

  // Where a call that did not come up stopped, for a failed Start.
  std::string Describe()
  {
    PSafePtr<CDataConnection> c = panel->data.GetConnectionWithLock(panel->Token(), PSafeReference);
    std::string out = "call " + std::string(callToken.View());
    out += panel->Established() ? ", panel established" : ", panel not established";
    out += peer->Established() ? ", peer established" : ", peer not established";
    out += c == nullptr ? ", no panel data connection" : c->IsConnected() ? ", panel link up" : ", panel link down";
    out += peer->data.IsLinkUp() ? ", peer link up" : ", peer link down";
    return out;
  }

  bool PanelLinkUp()
  {
    PSafePtr<CDataConnection> c = panel->data.GetConnectionWithLock(panel->Token(), PSafeReference);
    return c != nullptr && c->IsConnected();
  }
  // The panel's data connection of the call, held for read and write.
  PSafePtr<CDataConnection> PanelConnection()
  {
    return panel->data.GetConnectionWithLock(panel->Token(), PSafeReadWrite);
  }

  std::unique_ptr<iax2test::DataCallSideOf<Panel>> panel;
  std::unique_ptr<AnsweringSide<Peer>> peer;
  PString callToken;  // the panel's OPAL call
};

}  // namespace peers
