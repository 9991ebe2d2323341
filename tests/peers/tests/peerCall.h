// A panel side that calls a peer on 127.0.0.2 over a real IAX2 call, with
// the recording panel endpoint speaking the protocol the test chose.
#pragma once

#include <codecs/pcmFormats.h>
#include <testsupport/iax2DataLoopback.h>
#include <testsupport/recordingPanel.h>
#include <testsupport/schedulerThread.h>
#include <testsupport/waitFor.h>

#include <memory>
#include <string>

namespace peertest {

// The panel's sound end at 16 kHz, the rate of the media peers' echo.
class WidebandConnection : public iax2test::LocalConnection {
 public:
  using iax2test::LocalConnection::LocalConnection;
  OpalMediaFormatList GetMediaFormats() const override
  {
    OpalMediaFormatList list;
    list += GetOpalPCM16KHZ();
    return list;
  }
};

class WidebandEndPoint : public iax2test::LocalEndPoint {
 public:
  using iax2test::LocalEndPoint::LocalEndPoint;
  bool MakeConnection(OpalCall& call, const PString&, void*) override
  {
    const PString token = "pc:" + PString(PString::Signed, ++counter);
    auto* connection = new WidebandConnection(call, *this, token);
    connectionsActive.SetAt(token, connection);
    if (call.GetConnection(0, PSafeReference) == connection) {
      connection->SetPhase(OpalConnection::SetUpPhase);
      if (!connection->OnIncomingConnection())
        connection->Release(OpalConnection::EndedByCallerAbort);
      else if (!call.OnSetUp(*connection))
        connection->Release(OpalConnection::EndedByNoAccept);
    }
    return true;
  }
  OpalMediaFormatList GetMediaFormats() const override
  {
    OpalMediaFormatList list;
    list += GetOpalPCM16KHZ();
    return list;
  }
};

// The panel side: its manager hands the IAX2 connections to the recording
// panel endpoint.
class PanelSide {
 public:
  PanelSide()
  {
    new WidebandEndPoint(manager);
    iax = new XambIAX2EndPoint(manager);
    iax->SetListenPort(0);
    PStringArray order;
    order.AppendString("G.722-64.00k");  // carried at the echo's 16 kHz
    manager.SetMediaFormatOrder(order);
    manager.SetConnectionHooks([this](OpalConnection& c) { data.OnEstablished(dynamic_cast<XambIAX2Connection*>(&c)); },
                               [this](OpalConnection& c) { data.OnReleased(dynamic_cast<XambIAX2Connection*>(&c)); });
  }
  ~PanelSide()
  {
    manager.ClearAllCalls();
    manager.WaitForAllCallsCleared(PTimeInterval(5000));
    manager.SetConnectionHooks(nullptr, nullptr);
  }
  bool Start() { return iax->Initialise(); }
  PString Token()
  {
    for (const PString& token : iax->GetAllConnections())
      return token;
    return PString();
  }

  iax2test::RecordingManager manager;
  XambIAX2EndPoint* iax;  // owned by the manager
  paneltest::RecordingPanelEndpoint data;
};

// The call string of a panel call to host:port.
inline PString CallTo(const std::string& host, WORD port, const std::string& key, int srcCall, bool encrypted)
{
  PString s = PString("iax2:username=client_ivr.demo:userid=1:srccallid=") + PString(PString::Signed, srcCall) +
      ":mediakey=" + PString(key);
  if (!encrypted)
    s += ":encryption=off";
  return s + "@" + PString(host) + ":" + PString(PString::Unsigned, port);
}

class PeerCall {
 public:
  explicit PeerCall(paneltest::RecordingPanelEndpoint::Kind kind)
  {
    iax2test::SchedulerThread::EnsureRunning();
    panel = std::make_unique<PanelSide>();
    panel->data.SetKind(kind);
  }
  ~PeerCall() { panel.reset(); }

  bool Place(const PString& callString)
  {
    PString token;
    return panel->Start() && panel->manager.SetUpCall("pc:*", callString, token);
  }
  bool LinkUp()
  {
    PSafePtr<CDataConnection> c = panel->data.GetConnectionWithLock(panel->Token(), PSafeReference);
    return c != nullptr && c->IsConnected();
  }
  bool WaitForLink(int ms = 20000)
  {
    return testsupport::WaitFor([&] { return LinkUp(); }, ms);
  }
  PSafePtr<CDataConnection> Connection() { return panel->data.GetConnectionWithLock(panel->Token(), PSafeReadWrite); }
  // Waits for a recorded callback text; true once it is there.
  bool WaitForText(const std::string& text, int ms = 10000)
  {
    return testsupport::WaitFor(
        [&] {
          for (const std::string& t : panel->data.Texts())
            if (t == text)
              return true;
          return false;
        },
        ms);
  }

  std::unique_ptr<PanelSide> panel;
};

}  // namespace peertest
