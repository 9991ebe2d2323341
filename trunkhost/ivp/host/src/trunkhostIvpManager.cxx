#include <trunkhost/ivp/host/trunkhostIvpManager.h>

#include <trunkhost/datacom/trunkhostIvpDataEndpoint.h>

TrunkhostIvpManager::TrunkhostIvpManager() = default;
TrunkhostIvpManager::~TrunkhostIvpManager() = default;

TrunkhostIvpManager* TrunkhostIvpManager::GetInstance()
{
  return nullptr;
}

int TrunkhostIvpManager::Initialise(IVPMediaAudioDriverManager* audioDriverManager)
{
  return IVPManager::Start(audioDriverManager) ? 1 : 0;
}

bool TrunkhostIvpManager::Start(IVPMediaAudioDriverManager* audioDriverManager)
{
  return Initialise(audioDriverManager) == 1;
}

trunkhost::TrunkhostIvpDataEndpoint* TrunkhostIvpManager::CreateDataEndpoint()
{
  return new trunkhost::TrunkhostIvpDataEndpoint(this);
}

IVPConnection* TrunkhostIvpManager::CreateConnection(IVPProcessorAction* action)
{
  return new TrunkhostIVPConnection(this, action);
}

int TrunkhostIvpManager::MakeCall(TrunkhostTask*)
{
  return 0;
}
int TrunkhostIvpManager::HangupCall(TrunkhostTask*)
{
  return 0;
}
void TrunkhostIvpManager::RunOtherCallAction(TrunkhostTask*) {}
void TrunkhostIvpManager::RunConferenceAction(TrunkhostTask*) {}
void TrunkhostIvpManager::UpdateOnlineStatus(TrunkhostTask*) {}
void TrunkhostIvpManager::RefreshConnectionStatistics(bool) {}

PSafePtr<trunkhost::IvpDataConnection> TrunkhostIvpManager::GetDataConnectionWithLock(uint16_t)
{
  return PSafePtr<trunkhost::IvpDataConnection>();
}

TrunkhostTask* TrunkhostIvpManager::FindTaskByConnectionToken(uint16_t)
{
  return nullptr;
}

std::string TrunkhostIvpManager::Destination(int32_t, const std::string&, const std::string&)
{
  return std::string();
}

bool TrunkhostIvpManager::CodecFrame(int32_t, int32_t, int32_t, TrunkhostCodecFrame*)
{
  return false;
}

int TrunkhostIvpManager::OnAnswerCall(IVPConnection*)
{
  return 0;
}
void TrunkhostIvpManager::OnConnected(IVPConnection* connection)
{
  IVPManager::OnConnected(connection);
}
void TrunkhostIvpManager::OnDisconnected(IVPConnection* connection)
{
  IVPManager::OnDisconnected(connection);
}
void TrunkhostIvpManager::OnFirstNotification(IVPConnection*, int) {}
void TrunkhostIvpManager::OnSecondNotification(IVPConnection*, int) {}

void TrunkhostIvpManager::OnDataConnected(uint16_t) {}
void TrunkhostIvpManager::OnDataDisconnected(uint16_t) {}
void TrunkhostIvpManager::OnReceiveContactGroup(uint16_t, int, uint32_t, const PString&, int, int) {}
void TrunkhostIvpManager::OnReceiveContact(uint16_t, int, uint32_t, uint32_t, const PString&, int, int) {}
void TrunkhostIvpManager::OnReceiveConferenceConfigUpdate(uint16_t, uint64_t, const PString&, const PString&, int, int,
                                                          int)
{}
void TrunkhostIvpManager::OnReceiveConferenceLinkUpdate(uint16_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {}
void TrunkhostIvpManager::OnReceiveConferenceStatusUpdate(uint16_t, uint64_t, int) {}
void TrunkhostIvpManager::OnReceiveConferenceCall(uint16_t, uint64_t, uint64_t, uint32_t) {}
void TrunkhostIvpManager::OnReceiveConferenceRMK(uint16_t, uint64_t, uint64_t) {}
void TrunkhostIvpManager::OnReceiveAuthentication(uint16_t, uint64_t, uint64_t, int, int) {}
void TrunkhostIvpManager::OnReceiveConfParticipant(uint16_t, int, uint64_t, uint64_t, uint32_t, const PString&, int,
                                                   int)
{}
void TrunkhostIvpManager::OnReceiveStatusUpdate(uint16_t, uint32_t, uint32_t, uint64_t, int, int) {}
void TrunkhostIvpManager::OnReceiveInvite(uint16_t, int, const PString&, uint64_t, uint64_t, int, int) {}
void TrunkhostIvpManager::OnReceiveChatMsg(uint16_t, uint32_t, const PString&, const PString&, uint64_t, int, int) {}
void TrunkhostIvpManager::OnReceiveUpdateServerUp(uint16_t) {}
void TrunkhostIvpManager::OnReceiveUnknownMessage(uint16_t, const CKxMessage&) {}

CIVPPresence* TrunkhostIvpManager::Presence()
{
  return nullptr;
}

void TrunkhostIvpManager::DeliverClientEvent(TrunkhostEvent*) {}
