#include <trunkhost/datacom/trunkhostIvpDataEndpoint.h>

#include <trunkhost/ivp/host/trunkhostIvpManager.h>

namespace trunkhost {

TrunkhostIvpDataEndpoint::TrunkhostIvpDataEndpoint(TrunkhostIvpManager* manager, const HdlcLinkParameters& parameters)
    : IvpDataEndpoint(parameters), m_ivpManager(manager)
{}

TrunkhostIvpDataEndpoint::~TrunkhostIvpDataEndpoint() = default;

CDataConnection* TrunkhostIvpDataEndpoint::CreateConnection(uint16_t, void*)
{
  return nullptr;
}

void TrunkhostIvpDataEndpoint::OnConnected(uint16_t) {}
void TrunkhostIvpDataEndpoint::OnDisconnected(uint16_t) {}
void TrunkhostIvpDataEndpoint::OnReceiveConf(uint32_t, uint64_t, const PString&, const PString&, int, int, int) {}
void TrunkhostIvpDataEndpoint::OnReceiveConfLink(uint32_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {}
void TrunkhostIvpDataEndpoint::OnReceiveContactGroup(uint32_t, int, uint32_t, const PString&, int, int) {}
void TrunkhostIvpDataEndpoint::OnReceiveContact(uint32_t, int, uint32_t, uint32_t, const PString&, int, int) {}
void TrunkhostIvpDataEndpoint::OnReceiveConfUpdate(uint32_t, uint64_t, int) {}
void TrunkhostIvpDataEndpoint::OnReceiveConfCall(uint32_t, uint64_t, uint64_t, uint32_t) {}
void TrunkhostIvpDataEndpoint::OnReceiveConfRMK(uint32_t, uint64_t, uint64_t) {}
void TrunkhostIvpDataEndpoint::OnReceiveStatusUpdate(uint32_t, uint32_t, uint32_t, uint64_t, int, int) {}
void TrunkhostIvpDataEndpoint::OnReceiveAuthentication(uint32_t, uint64_t, uint64_t, int, int) {}
void TrunkhostIvpDataEndpoint::OnReceiveInvite(uint32_t, int, const PString&, uint64_t, uint64_t, int, int) {}
void TrunkhostIvpDataEndpoint::OnReceiveChatMsg(uint32_t, uint32_t, const PString&, const PString&, uint64_t, int, int)
{}
void TrunkhostIvpDataEndpoint::OnReceiveConfParticipant(uint32_t, int, uint64_t, uint64_t, uint32_t, const PString&,
                                                        int, int)
{}
void TrunkhostIvpDataEndpoint::OnReceiveUpdateServerUp(uint32_t) {}
void TrunkhostIvpDataEndpoint::OnReceiveUnknownMessage(uint32_t, const CKxMessage&) {}

}  // namespace trunkhost
