#include <peers/echoMediaServer.h>

#include <mediaengine/loopEndpoint.h>

#include <opal/call.h>

namespace peers {

// Hands the established and released IAX2 calls to the data endpoint, as the
// panel's manager does.
class EchoMediaServer::Manager : public OpalManager {
 public:
  void OnEstablished(OpalConnection& connection) override
  {
    if (auto* iax2 = dynamic_cast<XambIAX2Connection*>(&connection))
      data.OnEstablished(iax2);
    OpalManager::OnEstablished(connection);
  }
  void OnReleased(OpalConnection& connection) override
  {
    if (auto* iax2 = dynamic_cast<XambIAX2Connection*>(&connection))
      data.OnReleased(iax2);
    OpalManager::OnReleased(connection);
  }
  Iax2DataEndpoint data;
};

EchoMediaServer::EchoMediaServer(const PString& mediaKey) : manager(std::make_unique<Manager>())
{
  iax = new XambIAX2EndPoint(*manager);
  new LoopEndpoint(*manager, "lo");
  iax->SetBuiltInMediaKey(mediaKey);
  iax->SetEncryptionRequired(true);
  iax->SetListenPort(0);
  manager->AddRouteEntry("iax2:.* = lo:<da>");
}

EchoMediaServer::~EchoMediaServer()
{
  manager->ClearAllCalls();
  manager->WaitForAllCallsCleared(PTimeInterval(0, 10));
  // Hang-ups still being retried end before the endpoint goes.
  iax->Shutdown();
}

OpalManager& EchoMediaServer::GetManager()
{
  return *manager;
}

bool EchoMediaServer::Start()
{
  return iax->Initialise();
}

PSafePtr<XambIAX2Connection> EchoMediaServer::Connection() const
{
  for (const PString& token : iax->GetAllConnections()) {
    PSafePtr<OpalConnection> c = iax->GetConnectionWithLock(token, PSafeReference);
    if (auto* x = dynamic_cast<XambIAX2Connection*>(c.GetObject()))
      return PSafePtr<XambIAX2Connection>(x, PSafeReference);
  }
  return PSafePtr<XambIAX2Connection>();
}

bool EchoMediaServer::IsLinkUp() const
{
  PSafePtr<XambIAX2Connection> call = Connection();
  if (call == nullptr)
    return false;
  PSafePtr<CDataConnection> link = manager->data.GetConnectionWithLock(call->GetToken(), PSafeReference);
  return link != nullptr && link->IsConnected();
}

PString EchoMediaServer::Call(const PString& iax2Party)
{
  PString token;
  if (!manager->SetUpCall("lo:echo", iax2Party, token))
    return PString();
  return token;
}

}  // namespace peers
