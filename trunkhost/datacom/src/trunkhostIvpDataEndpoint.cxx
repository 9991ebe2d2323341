/*
 * Passes what a data connection receives on to the trunk host's manager. A CXambDataConnection,
 * made by CreateConnection with this endpoint as its callback target, decodes a frame and calls
 * the matching On method here, which calls the manager. The manager pointer is the shared state: a
 * callback loads it afresh, and if it is null the callback ends there, at most leaving a log line.
 * The receive callbacks take a 32-bit token and narrow it to the 16 bits the manager works with.
 */
#include <trunkhost/datacom/trunkhostIvpDataEndpoint.h>

#include <trunkhost/ivp/host/trunkhostIvpManager.h>
#include <trunkhost/xamb/xambDataConnection.h>

#include <basekit/fcLogText.h>
#include <basekit/fcLogger.h>

namespace trunkhost {

// The manager is kept as a plain pointer that the destructor does not delete, so its owner must
// keep it alive while callbacks can still reach it. Null is accepted: callbacks are then dropped,
// while requests by token work without a manager.
TrunkhostIvpDataEndpoint::TrunkhostIvpDataEndpoint(TrunkhostIvpManager* manager, const HdlcLinkParameters& parameters)
    : IvpDataEndpoint(parameters), m_ivpManager(manager)
{
  FCLOG(16, "TrunkhostIvpDataEndpoint::CTOR");
}

TrunkhostIvpDataEndpoint::~TrunkhostIvpDataEndpoint()
{
  FCLOG(16, "TrunkhostIvpDataEndpoint::DTOR");
}

// userData must be the call's IVPConnection pointer as converted to void*. The static_cast back
// neither checks the type nor adjusts the address, so a pointer to another class in the hierarchy
// could yield a wrong object. The new connection is returned without being stored here.
CDataConnection* TrunkhostIvpDataEndpoint::CreateConnection(uint16_t token, void* userData)
{
  FCLOG(16, "TrunkhostIvpDataEndpoint::CreateConnection()");
  // Refused before anything is allocated, so the caller has to handle a null result.
  if (userData == nullptr) {
    FCLOG(8, "TrunkhostIvpDataEndpoint::CreateConnection() IvpBaseConnection == NULL (userData param)");
    return nullptr;
  }
  return new CXambDataConnection(this, token, static_cast<IVPConnection*>(userData), m_parameters);
}

void TrunkhostIvpDataEndpoint::OnConnected(uint16_t token)
{
  // One load into a local serves both the test and the call. Reading the member twice could find a
  // manager at the test and null at the call if DetachManager ran in between.
  if (TrunkhostIvpManager* manager = m_ivpManager.load())
    manager->OnDataConnected(token);
}

// After a detach the loss of a link is no longer reported, so code that detaches the manager must
// not wait for OnDataDisconnected.
void TrunkhostIvpDataEndpoint::OnDisconnected(uint16_t token)
{
  if (TrunkhostIvpManager* manager = m_ivpManager.load())
    manager->OnDataDisconnected(token);
}

// The cast keeps the low 16 bits of the token: 9 stays 9, but 65545 would become 9 too, so tokens
// must fit in 0 to 65535.
void TrunkhostIvpDataEndpoint::OnReceiveConf(uint32_t token, uint64_t conferenceId, const PString& name,
                                             const PString& keyName, int permission, int seq, int total)
{
  if (TrunkhostIvpManager* manager = m_ivpManager.load())
    manager->OnReceiveConferenceConfigUpdate(uint16_t(token), conferenceId, name, keyName, permission, seq, total);
}

void TrunkhostIvpDataEndpoint::OnReceiveConfLink(uint32_t token, uint64_t confIdA, uint64_t confIdB,
                                                 uint64_t additionalInfo1, uint64_t additionalInfo2,
                                                 uint64_t additionalInfo3)
{
  if (TrunkhostIvpManager* manager = m_ivpManager.load())
    manager->OnReceiveConferenceLinkUpdate(uint16_t(token), confIdA, confIdB, additionalInfo1, additionalInfo2,
                                           additionalInfo3);
}

// seq and total go through untouched and no partial list is held here, so the manager sees each
// part as it arrives.
void TrunkhostIvpDataEndpoint::OnReceiveContactGroup(uint32_t token, int remove, uint32_t groupId, const PString& name,
                                                     int seq, int total)
{
  // Logged before the manager is looked up, so the entry appears even if the callback is then
  // dropped. The name is escaped for the log alone; the manager gets it as received.
  FCLOG(8,
        "[PDataEP]OnReceiveContactGroup( " << token << ", " << remove << ", " << groupId << ", "
                                           << FCEscapeControls(name.View()) << ", " << seq << ", " << total << " )");
  if (TrunkhostIvpManager* manager = m_ivpManager.load())
    manager->OnReceiveContactGroup(uint16_t(token), remove, groupId, name, seq, total);
}

// text is the whole message string, not one field: id=7;uname=ann;cgid=3 arrives with contactId 7,
// groupId 3 and that same string.
void TrunkhostIvpDataEndpoint::OnReceiveContact(uint32_t token, int remove, uint32_t contactId, uint32_t groupId,
                                                const PString& text, int seq, int total)
{
  FCLOG(8,
        "[PDataEP]OnReceiveContact( " << token << ", " << remove << ", " << contactId << ", " << groupId << ", "
                                      << FCEscapeControls(text.View()) << ", " << seq << ", " << total << " )");
  if (TrunkhostIvpManager* manager = m_ivpManager.load())
    manager->OnReceiveContact(uint16_t(token), remove, contactId, groupId, text, seq, total);
}

void TrunkhostIvpDataEndpoint::OnReceiveConfUpdate(uint32_t token, uint64_t conferenceId, int value)
{
  FCLOG(16, "OnReceiveConfUpdate() conToken=" << token << ", confId=" << conferenceId << ", nValue=" << value);
  if (TrunkhostIvpManager* manager = m_ivpManager.load())
    manager->OnReceiveConferenceStatusUpdate(uint16_t(token), conferenceId, value);
}

void TrunkhostIvpDataEndpoint::OnReceiveConfCall(uint32_t token, uint64_t conferenceId, uint64_t participantId,
                                                 uint32_t value)
{
  FCLOG(16, "OnReceiveConfCall() conToken=" << token << ", confId=" << conferenceId << ", nValue=" << value);
  if (TrunkhostIvpManager* manager = m_ivpManager.load())
    manager->OnReceiveConferenceCall(uint16_t(token), conferenceId, participantId, value);
}

void TrunkhostIvpDataEndpoint::OnReceiveConfRMK(uint32_t token, uint64_t conferenceId, uint64_t participantId)
{
  FCLOG(16, "OnReceiveConfRMK() conToken=" << token << ", confId=" << conferenceId);
  if (TrunkhostIvpManager* manager = m_ivpManager.load())
    manager->OnReceiveConferenceRMK(uint16_t(token), conferenceId, participantId);
}

// ivpAddress packs four 16-bit groups, the first one highest: 7fff:ffff:0:2 arrives as
// 0x7FFFFFFF00000002.
void TrunkhostIvpDataEndpoint::OnReceiveStatusUpdate(uint32_t token, uint32_t id, uint32_t status, uint64_t ivpAddress,
                                                     int seq, int total)
{
  FCLOG(16, "OnReceiveStatusUpdate() conToken=" << token << ", uId=" << id << ", uIVPAddress=" << ivpAddress);
  if (TrunkhostIvpManager* manager = m_ivpManager.load())
    manager->OnReceiveStatusUpdate(uint16_t(token), id, status, ivpAddress, seq, total);
}

void TrunkhostIvpDataEndpoint::OnReceiveAuthentication(uint32_t token, uint64_t userId, uint64_t ivpAddress, int seq,
                                                       int total)
{
  FCLOG(16, "OnReceiveAuthentication() conToken=" << token << ", uId=" << userId << ", uIVPAddress=" << ivpAddress);
  if (TrunkhostIvpManager* manager = m_ivpManager.load())
    manager->OnReceiveAuthentication(uint16_t(token), userId, ivpAddress, seq, total);
}

// source is the sender's address from the frame header, not a field of the message text; the same
// holds for OnReceiveChatMsg.
void TrunkhostIvpDataEndpoint::OnReceiveInvite(uint32_t token, int kind, const PString& userName, uint64_t conferenceId,
                                               uint64_t source, int seq, int total)
{
  if (TrunkhostIvpManager* manager = m_ivpManager.load())
    manager->OnReceiveInvite(uint16_t(token), kind, userName, conferenceId, source, seq, total);
}

void TrunkhostIvpDataEndpoint::OnReceiveChatMsg(uint32_t token, uint32_t senderId, const PString& senderName,
                                                const PString& text, uint64_t source, int seq, int total)
{
  if (TrunkhostIvpManager* manager = m_ivpManager.load())
    manager->OnReceiveChatMsg(uint16_t(token), senderId, senderName, text, source, seq, total);
}

void TrunkhostIvpDataEndpoint::OnReceiveConfParticipant(uint32_t token, int type, uint64_t conferenceId,
                                                        uint64_t participantId, uint32_t status,
                                                        const PString& displayName, int seq, int total)
{
  if (TrunkhostIvpManager* manager = m_ivpManager.load())
    manager->OnReceiveConfParticipant(uint16_t(token), type, conferenceId, participantId, status, displayName, seq,
                                      total);
}

void TrunkhostIvpDataEndpoint::OnReceiveUpdateServerUp(uint32_t token)
{
  if (TrunkhostIvpManager* manager = m_ivpManager.load())
    manager->OnReceiveUpdateServerUp(uint16_t(token));
}

// The message goes on by reference without a copy here, so a manager that needs it after the call
// has to make its own.
void TrunkhostIvpDataEndpoint::OnReceiveUnknownMessage(uint32_t token, const CKxMessage& message)
{
  if (TrunkhostIvpManager* manager = m_ivpManager.load())
    manager->OnReceiveUnknownMessage(uint16_t(token), message);
}

}  // namespace trunkhost
