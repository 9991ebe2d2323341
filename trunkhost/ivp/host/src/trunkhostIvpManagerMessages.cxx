// The manager's data-channel callbacks: each finds the task of the token,
// then updates the task and the presence registry and reports events and
// client events.
#include <trunkhost/ivp/host/trunkhostIvpManager.h>

#include "trunkhostIvpManagerShared.h"

#include <trunkhost/datacom/trunkhostIvpDataEndpoint.h>
#include <trunkhost/task/trunkhostTask.h>

#include <trunkhost/control/trunkhostEvent.h>
#include <trunkhost/control/trunkhostFcEvents.h>
#include <trunkhost/presence/ivpConfConfLink.h>
#include <trunkhost/presence/ivpParticipant.h>
#include <trunkhost/presence/ivpPresence.h>
#include <trunkhost/trunkhostConfig.h>

#include <message/ivpAddress.h>

#include <basekit/fcLogText.h>
#include <basekit/fcLogger.h>
#include <basekit/fcUtf8.h>

#include <string>

using hostmanager::kNoResult;
using hostmanager::PostConnectionEvent;
using hostmanager::RouterOf;

// ---- data-channel callbacks --------------------------------------------------------------

void TrunkhostIvpManager::OnDataConnected(uint16_t token)
{
  // The connection token is what the data channel knows a call by, while the listeners know it by
  // task ID, so the callbacks here begin by turning one into the other.
  FCLOG(16, "OnDataConnected() conToken=" << token);
  TrunkhostTask* task = FindTaskByConnectionToken(token);
  // A token without a task ends the callback with a log line: there is no task ID under which an
  // event could be posted.
  if (task == nullptr) {
    FCLOG(4, "OnDataConnected() connection token UNKNOWN, token=" << token);
    return;
  }
  // No value is passed, so the event carries the default 0 and a listener tells it from the task's
  // other connection events by its subclass.
  PostConnectionEvent(task->GetTaskId(), TrunkhostEventCode::DataConnected);
}

void TrunkhostIvpManager::OnDataDisconnected(uint16_t token)
{
  FCLOG(16, "OnDataDisconnected() conToken=" << token);
  // The token must still lead to the task at this point: once the task can't be found by it, a
  // disconnect is logged and no listener hears of it.
  TrunkhostTask* task = FindTaskByConnectionToken(token);
  if (task == nullptr) {
    FCLOG(4, "OnDataDisconnected() connection token UNKNOWN, token=" << token);
    return;
  }
  // This is a report and nothing more: neither the task's status nor the presence registry is
  // changed here, so any cleaning up is left to those who receive the event.
  PostConnectionEvent(task->GetTaskId(), TrunkhostEventCode::Disconnected);
}

void TrunkhostIvpManager::OnReceiveContactGroup(uint16_t token, int modification, uint32_t groupId, const PString& name,
                                                int seq, int total)
{
  TrunkhostTask* task = FindTaskByConnectionToken(token);
  if (task == nullptr) {
    FCLOG(4, "OnReceiveContactGroup() connection token UNKNOWN, token=" << token << ", groupId=" << groupId);
    return;
  }
  // The ID is read once and serves both the log line and the client event, so the two name the
  // same task.
  const int32_t taskId = task->GetTaskId();
  // The name comes in from the data channel, so its control characters are escaped for the log.
  // The client event below gets it as it came.
  FCLOG(16,
        "OnReceiveContactGroup() taskID=" << taskId << ", modif=" << modification << ", groupId=" << groupId
                                          << ", name=" << FCEscapeControls(name.View()) << ", seq=" << seq
                                          << ", total=" << total);
  // A group that arrives while the task is in any other status, such as call set-up, is dropped
  // after it has been logged. The client hears nothing of it, and it is not kept for later.
  if (task->GetTaskStatus() != TaskStatus_CallInProgress)
    return;
  // Nothing is collected here: each item goes on by itself with its seq and total, and the
  // receiver has to work out when a list is complete.
  DeliverClientEvent<THNewContactGroupItem>(taskId, modification, groupId, name, seq, total);
}

void TrunkhostIvpManager::OnReceiveContact(uint16_t token, int modification, uint32_t contactId, uint32_t groupId,
                                           const PString& text, int seq, int total)
{
  TrunkhostTask* task = FindTaskByConnectionToken(token);
  if (task == nullptr) {
    FCLOG(4, "OnReceiveContact() connection token UNKNOWN, token=" << token << ", contactId=" << contactId);
    return;
  }
  const int32_t taskId = task->GetTaskId();
  FCLOG(16,
        "OnReceiveContact() taskID=" << taskId << ", modif=" << modification << ", contactId=" << contactId
                                     << ", groupId=" << groupId << ", seq=" << seq << ", total=" << total);
  // Contacts are gated like contact groups: outside a call in progress the item ends here, with
  // the log line above as its one trace.
  if (task->GetTaskStatus() != TaskStatus_CallInProgress)
    return;
  // The contact text is passed on unparsed and is left out of the log line above.
  DeliverClientEvent<THNewContactItem>(taskId, modification, contactId, groupId, text, seq, total);
}

void TrunkhostIvpManager::OnReceiveConferenceConfigUpdate(uint16_t token, uint64_t conferenceId, const PString& name,
                                                          const PString& keyName, int permission, int seq, int total)
{
  TrunkhostTask* task = FindTaskByConnectionToken(token);
  if (task == nullptr) {
    FCLOG(4,
          "OnReceiveConferenceConfigUpdate() connection token UNKNOWN, token=" << token << ", confId=" << conferenceId);
    return;
  }
  const int32_t taskId = task->GetTaskId();
  // The message names no user, so the conference is reported for the user the task belongs to.
  const uint64_t user = task->GetUserId();
  FCLOG(16,
        "OnReceiveConferenceConfigUpdate() taskID=" << taskId << ", confId=" << conferenceId << ", name="
                                                    << FCEscapeControls(name.View()) << ", permission=" << permission);
  // The registry may be absent. Then this step is skipped, but both events below still go out, so
  // listeners do not depend on it.
  if (CIVPPresence* presence = Presence())
    presence->ConfigureConference(conferenceId, name);
  // The permission is passed on as received, without the SubclassForPermission check that a status
  // update goes through, because here the subclass is fixed.
  TrunkhostPostEvent(new CConferenceConfigEvent(taskId, TrunkhostEventCode::ClassConnection,
                                                TrunkhostEventCode::ConferenceConfig, conferenceId, user, permission));
  // Unlike contacts, conferences are not held back until the call is in progress, so a client can
  // receive them earlier.
  DeliverClientEvent<THNewConferenceItem>(taskId, conferenceId, name, keyName, permission, seq, total);
}

void TrunkhostIvpManager::OnReceiveConferenceLinkUpdate(uint16_t token, uint64_t conferenceA, uint64_t conferenceB,
                                                        uint64_t info1, uint64_t info2, uint64_t info3)
{
  TrunkhostTask* task = FindTaskByConnectionToken(token);
  if (task == nullptr) {
    FCLOG(4,
          "OnReceiveConferenceLinkUpdate() connection token UNKNOWN, token=" << token << ", confA=" << conferenceA
                                                                             << ", confB=" << conferenceB);
    return;
  }
  const int32_t taskId = task->GetTaskId();
  FCLOG(8,
        "OnReceiveConferenceLinkUpdate() taskID=" << taskId << ", confA=" << conferenceA << ", confB=" << conferenceB
                                                  << ", info1=" << info1 << ", info2=" << info2 << ", info3=" << info3);
  CIVPPresence* presence = Presence();
  // info1 picks the direction: non-zero makes the link, zero removes it. With info1=1 and info2=6
  // the two conferences are linked and the link gets dim level 6; with info1=0 they are unlinked
  // and info2 is not used beyond the log.
  if (info1 != 0) {
    if (presence != nullptr) {
      // The link has to be made first, since the level is set on the link object the registry then
      // hands out. If it hands out none, the level is skipped.
      presence->LinkConferences(conferenceA, conferenceB);
      if (CIvpConfConfLink* link = presence->GetConfConfLink(conferenceA, conferenceB))
        link->SetIFBDimLevel(int32_t(info2));
    }
    // The event is posted whether or not a registry took the link, so it reports what the message
    // said and not what the registry did.
    TrunkhostPostEvent(new CConferenceEvent(taskId, TrunkhostEventCode::ClassConnection,
                                            TrunkhostEventCode::ConferenceLinkMade, conferenceA, conferenceB));
    // Without this return a link just made would run on into the removal below.
    return;
  }
  // Removal is stricter than linking: the event needs a registry whose UnlinkConferences returns
  // true. With no registry, or a false result, nothing is posted.
  if (presence != nullptr && presence->UnlinkConferences(conferenceA, conferenceB))
    TrunkhostPostEvent(new CConferenceEvent(taskId, TrunkhostEventCode::ClassConnection,
                                            TrunkhostEventCode::ConferenceLinkRemoved, conferenceA, conferenceB));
}

void TrunkhostIvpManager::OnReceiveConferenceStatusUpdate(uint16_t token, uint64_t conferenceId, int permission)
{
  TrunkhostTask* task = FindTaskByConnectionToken(token);
  if (task == nullptr) {
    FCLOG(4,
          "OnReceiveConferenceStatusUpdate() connection token UNKNOWN, token=" << token << ", confId=" << conferenceId);
    return;
  }
  const int32_t taskId = task->GetTaskId();
  // The update concerns the task's own user. Changes of other participants come through
  // OnReceiveConfParticipant, which gets the participant's ID in the message.
  const uint64_t user = task->GetUserId();
  FCLOG(
      16,
      "OnReceiveConferenceStatusUpdate() taskID=" << taskId << ", confId=" << conferenceId << ", perm=" << permission);
  // The subclass is worked out before anything is changed, so an unknown permission leaves the
  // task, the registry and the listeners untouched.
  const int subclass = TrunkhostEventCode::SubclassForPermission(permission);
  if (subclass < 0) {
    FCLOG(4,
          "OnReceiveConferenceStatusUpdate() permission UNKNOWN, perm=" << permission << ", uId=" << user
                                                                        << ", confId=" << conferenceId);
    return;
  }
  // The task's own record of the conference changes during a call alone, while the registry and
  // both events below follow in any status.
  if (task->GetTaskStatus() == TaskStatus_CallInProgress)
    task->UpdateConferenceState(conferenceId, permission);
  if (CIVPPresence* presence = Presence()) {
    // The user may not be in the registry yet. Then the name is skipped, but ModifyConference is
    // still called.
    if (CIvpParticipant* participant = presence->GetParticipant(user)) {
      // The name is refreshed from the task before the conference change, so it is in place by the
      // time ModifyConference runs.
      const std::string name = task->GetUserName();
      participant->SetName(PString(name.c_str()));
    }
    presence->ModifyConference(user, conferenceId, permission);
  }
  // The permission travels as the subclass here, so a listener registered for the task reads the
  // new state from the kind of event. The client event below carries the number itself.
  TrunkhostPostEvent(new CConferenceEvent(taskId, TrunkhostEventCode::ClassConnection, subclass, conferenceId, user));
  DeliverClientEvent<THConfStatusUpdate>(taskId, conferenceId, permission);
}

void TrunkhostIvpManager::OnReceiveConferenceCall(uint16_t token, uint64_t conferenceId, uint64_t participantId,
                                                  uint32_t callSet)
{
  TrunkhostTask* task = FindTaskByConnectionToken(token);
  if (task == nullptr) {
    FCLOG(4,
          "OnReceiveConferenceCall() connection token UNKNOWN, token=" << token << ", confId=" << conferenceId
                                                                       << ", participantId=" << participantId);
    return;
  }
  const int32_t taskId = task->GetTaskId();
  FCLOG(16,
        "OnReceiveConferenceCall() taskID=" << taskId << ", confId=" << conferenceId
                                            << ", participantId=" << participantId << ", callSet=" << callSet);
  // Exactly 1 means the call is set and any other value clears it: callSet 2 gives 0 here and
  // ConferenceCallCleared below. Both places use the same test and must be changed together, or
  // the registry and the listeners would disagree.
  if (CIVPPresence* presence = Presence())
    presence->IncomingCallFromParticipant(participantId, conferenceId, callSet == 1 ? 1 : 0);
  // The event names the calling participant, not the task's user. No client event follows, so this
  // posted event is the one report of the call.
  TrunkhostPostEvent(new CConferenceEvent(
      taskId, TrunkhostEventCode::ClassConnection,
      callSet == 1 ? TrunkhostEventCode::ConferenceCallSet : TrunkhostEventCode::ConferenceCallCleared, conferenceId,
      participantId));
}

void TrunkhostIvpManager::OnReceiveConferenceRMK(uint16_t token, uint64_t conferenceId, uint64_t participantId)
{
  TrunkhostTask* task = FindTaskByConnectionToken(token);
  if (task == nullptr) {
    FCLOG(4,
          "OnReceiveConferenceRMK() connection token UNKNOWN, token=" << token << ", confId=" << conferenceId
                                                                      << ", participantId=" << participantId);
    return;
  }
  const int32_t taskId = task->GetTaskId();
  FCLOG(16,
        "OnReceiveConferenceRMK() taskID=" << taskId << ", confId=" << conferenceId
                                           << ", participantId=" << participantId);
  // No flag comes with this message, so there is nothing to set or clear: the registry gets the
  // two IDs, participant first, and the event below gets them in the opposite order.
  if (CIVPPresence* presence = Presence())
    presence->IncomingRMKFromParticipant(participantId, conferenceId);
  TrunkhostPostEvent(new CConferenceEvent(taskId, TrunkhostEventCode::ClassConnection,
                                          TrunkhostEventCode::ConferenceRmk, conferenceId, participantId));
}

void TrunkhostIvpManager::OnReceiveAuthentication(uint16_t token, uint64_t userId, uint64_t ivpAddress, int seq,
                                                  int total)
{
  TrunkhostTask* task = FindTaskByConnectionToken(token);
  if (task == nullptr) {
    FCLOG(4,
          "OnReceiveAuthentication() connection token UNKNOWN, token=" << token << ", uId=" << userId
                                                                       << ", uIVPAddress=" << ivpAddress);
    return;
  }
  const int32_t taskId = task->GetTaskId();
  // The registry login and the client event below use the ID held by the task; the userId from the
  // message goes to the log.
  const uint32_t user = task->GetUserId();
  // Name and server address are copied into locals here and used in the registry calls further
  // down.
  const std::string userName = task->GetUserName();
  const std::string mediaServer = task->GetMediaServerAddress();
  FCLOG(16,
        "OnReceiveAuthentication() taskID=" << taskId << ", uId=" << userId << ", uIVPAddress=" << ivpAddress
                                            << ", seq=" << seq << ", total=" << total);
  CIVPPresence* presence = Presence();
  if (presence != nullptr) {
    // The server is looked up by its router address, with the low 16 bits cleared:
    // 0x0001000200030004 becomes 0x0001000200030000. All participants behind one router thus share
    // one server entry.
    IVPAddress router(RouterOf(ivpAddress));
    // The server is announced before its participant logs in below, and just when the registry
    // doesn't know it, so a second login through the same router does not announce it again.
    if (presence->GetServerByAddress(router) == nullptr)
      presence->ServerOnline(PString(mediaServer.c_str()), &router, PString(), 0);
  }
  FCLOG(8, "OnReceiveAuthentication() IVP connection: sending CLIENTSTATUS_ONLINE");
  // A connection of type User skips this whole block: it sends no client master request and does
  // not have its online status updated here.
  if (task->GetConnectionType() != ConnectionType_User) {
    // The pointer is loaded once into a local, so the null test and the call further down see the
    // same endpoint even if the member changes in between.
    trunkhost::TrunkhostIvpDataEndpoint* endpoint = m_dataEndpoint.load();
    const TrunkhostConfig& config = TrunkhostConfig::Instance();
    const PString masterName = config.GetMasterUserName();
    // A name an earlier build stored one byte per character is no UTF-8
    // text: it is not passed on.
    const std::string refusal = FCUtf8Refusal("[General] masterUserName", std::string(masterName));
    // The request text is a list of key=value pairs ended by ';', so either character in the name
    // would change its structure. A name of "A;type=2" would give "type=1;dname=A;type=2;", with a
    // second type.
    if (masterName.Find(';') != P_MAX_INDEX || masterName.Find('=') != P_MAX_INDEX) {
      FCLOG(2, "OnReceiveAuthentication() the master user name holds ';' or '=': no client master request sent");
    } else if (!refusal.empty()) {
      // A non-empty refusal is the reason the name was not accepted, so it goes into the log line
      // in place of the request.
      FCLOG(2, "OnReceiveAuthentication() " << FCEscapeControls(refusal) << ": no client master request sent");
    } else if (endpoint != nullptr) {
      // The name has passed both checks by now. A name of "Desk 1" gives "type=1;dname=Desk 1;".
      // Without an endpoint the request is left out and nothing is logged.
      endpoint->SetClientMaster(token, uint32_t(config.GetMasterUserId()), "type=1;dname=" + masterName + ";");
    }
    // This stands outside the chain above, so the online status is updated even when no master
    // request could be sent.
    UpdateOnlineStatus(task);
  }
  // The flag is set before any event goes out, so a receiver that reacts to Authenticated or to
  // the ready event at once finds the channel marked as ready.
  task->SetDataChannelReady(true);
  if (presence != nullptr) {
    // The participant is logged in under the full address, not under the router address used for
    // the server.
    presence->LoginParticipant(IVPAddress(ivpAddress), user, PString(userName.c_str()));
    // The token is attached after the login, when the participant has been handed to the registry.
    // Both steps need the registry and are skipped together without it.
    SetParticipantDataToken(user, token);
  }
  PostConnectionEvent(taskId, TrunkhostEventCode::Authenticated);
  DeliverClientEvent<THPresenceServerOnLine>(taskId, user);
  // Readiness is announced last, after the registry, the posted event and the server event, so a
  // client that starts its requests on it finds the set-up above done.
  DeliverClientEvent<THDataConnectionReady>(taskId);
}

void TrunkhostIvpManager::OnReceiveConfParticipant(uint16_t token, int kind, uint64_t conferenceId,
                                                   uint64_t participantId, uint32_t status, const PString& displayName,
                                                   int seq, int total)
{
  TrunkhostTask* task = FindTaskByConnectionToken(token);
  if (task == nullptr) {
    FCLOG(4,
          "OnReceiveConfParticipant() connection token UNKNOWN, token=" << token << ", confId=" << conferenceId
                                                                        << ", participantId=" << participantId);
    return;
  }
  const int32_t taskId = task->GetTaskId();
  FCLOG(16,
        "OnReceiveConfParticipant() taskID=" << taskId << ", kind=" << kind << ", confId=" << conferenceId
                                             << ", participantId=" << participantId << ", status=" << status
                                             << ", seq=" << seq << ", total=" << total);
  // The range test is made on the unsigned value, before the cast. 4 gives -1 at once, and
  // 4294967295 can't slip through as a negative int. Values from 0 to 3 are left to
  // SubclassForPermission, which may still refuse them.
  const int subclass = status <= 3 ? TrunkhostEventCode::SubclassForPermission(int32_t(status)) : -1;
  if (subclass < 0) {
    FCLOG(4, "OnReceiveConfParticipant() status UNKNOWN, status=" << status);
    return;
  }
  if (CIVPPresence* presence = Presence()) {
    // The name is set if the participant is already registered. If not, ModifyConference still
    // runs and the name reaches nobody from here, as neither event carries it.
    if (CIvpParticipant* participant = presence->GetParticipant(participantId))
      participant->SetName(displayName);
    presence->ModifyConference(participantId, conferenceId, int(status));
  }
  TrunkhostPostEvent(
      new CConferenceEvent(taskId, TrunkhostEventCode::ClassConnection, subclass, conferenceId, participantId));
  // kind is of no use to the registry or the posted event; it goes to the client, which gets it
  // together with the raw status.
  DeliverClientEvent<THConfParticipantUpdate>(taskId, conferenceId, kind, participantId, int32_t(status));
}

void TrunkhostIvpManager::OnReceiveStatusUpdate(uint16_t token, uint32_t userId, uint32_t status, uint64_t ivpAddress,
                                                int seq, int total)
{
  TrunkhostTask* task = FindTaskByConnectionToken(token);
  if (task == nullptr) {
    FCLOG(4,
          "OnReceiveStatusUpdate() connection token UNKNOWN, token=" << token << ", uId=" << userId
                                                                     << ", status=" << status);
    return;
  }
  const int32_t taskId = task->GetTaskId();
  FCLOG(16,
        "OnReceiveStatusUpdate() taskID=" << taskId << ", uId=" << userId << ", status=" << status
                                          << ", uIVPAddress=" << ivpAddress << ", seq=" << seq << ", total=" << total);
  if (CIVPPresence* presence = Presence()) {
    // As with authentication, the router must be known before its participant is. The message
    // carries no server address text, so the server is announced with an empty one.
    IVPAddress router(RouterOf(ivpAddress));
    if (presence->GetServerByAddress(router) == nullptr)
      presence->ServerOnline(PString(), &router, PString(), 0);
    const IVPAddress address(ivpAddress);
    // Status 1 logs the participant out. Any other value, such as 4 for Available, logs in first
    // and then sets the status, so that there is a participant to set it on. A repeated update
    // therefore repeats the login.
    if (status == 1) {
      presence->LogoutParticipant(address);
    } else {
      // The message has no display name, so the user ID in decimal is used in its place: user 4242
      // is registered as "4242".
      presence->LoginParticipant(address, userId, PString(std::to_string(userId).c_str()));
      presence->ModifyParticipantStatus(address, int(status));
    }
  }
  // Both events carry the user from the message, which need not be the task's own, and they go out
  // even when there is no registry.
  TrunkhostPostEvent(new CParticipantEvent(taskId, userId, int32_t(status)));
  DeliverClientEvent<THContactStatusUpdate>(taskId, userId, int32_t(status), ivpAddress);
}

void TrunkhostIvpManager::OnReceiveInvite(uint16_t token, int command, const PString& senderName, uint64_t conferenceId,
                                          uint64_t senderAddress, int seq, int total)
{
  TrunkhostTask* task = FindTaskByConnectionToken(token);
  if (task == nullptr) {
    FCLOG(4, "OnReceiveInvite() connection token UNKNOWN, token=" << token << ", confId=" << conferenceId);
    return;
  }
  const int32_t taskId = task->GetTaskId();
  FCLOG(16,
        "OnReceiveInvite() taskID=" << taskId << ", cmd=" << command
                                    << ", sender=" << FCEscapeControls(senderName.View()) << ", confId=" << conferenceId
                                    << ", senderAddress=" << senderAddress << ", seq=" << seq << ", total=" << total);
  // An invite goes to the client alone: the registry isn't touched and no event is posted, so
  // nothing here remembers it. seq and total end in the log.
  DeliverClientEvent<THReceivedInvite>(taskId, conferenceId, senderName, command, senderAddress);
}

void TrunkhostIvpManager::OnReceiveChatMsg(uint16_t token, uint32_t senderId, const PString& senderName,
                                           const PString& text, uint64_t senderAddress, int seq, int total)
{
  TrunkhostTask* task = FindTaskByConnectionToken(token);
  if (task == nullptr) {
    FCLOG(4, "OnReceiveChatMsg() connection token UNKNOWN, token=" << token << ", senderId=" << senderId);
    return;
  }
  const int32_t taskId = task->GetTaskId();
  // Sender name and text are written by someone else, so both are escaped here to keep a line
  // break in them from starting a new log line.
  FCLOG(16,
        "OnReceiveChatMsg() taskID=" << taskId << ", senderId=" << senderId
                                     << ", sender=" << FCEscapeControls(senderName.View())
                                     << ", text=" << FCEscapeControls(text.View())
                                     << ", senderAddress=" << senderAddress << ", seq=" << seq << ", total=" << total);
  // Like an invite, a chat message is passed straight to the client, with its text unescaped and
  // whatever the task's status is.
  DeliverClientEvent<THReceivedChatMsg>(taskId, senderId, senderName, text, senderAddress);
}

void TrunkhostIvpManager::OnReceiveUpdateServerUp(uint16_t token)
{
  TrunkhostTask* task = FindTaskByConnectionToken(token);
  if (task == nullptr) {
    FCLOG(4, "OnReceiveUpdateServerUp() connection token UNKNOWN, token=" << token);
    return;
  }
  // The task is needed just for this log line and to show that the token is known; the event below
  // does not mention it.
  FCLOG(16, "OnReceiveUpdateServerUp() taskID=" << task->GetTaskId());
  // The event is posted under the fixed ID kUpdateServerUpId and the server class, so a listener
  // must register for that pair: one registered for the task won't get it. The value comes before
  // the subclass in the argument list.
  TrunkhostPostEvent(new fcEvent(TrunkhostEventCode::kUpdateServerUpId, TrunkhostEventCode::ClassServer, 0,
                                 TrunkhostEventCode::UpdateServerUp, false));
}

void TrunkhostIvpManager::OnReceiveUnknownMessage(uint16_t token, const CKxMessage& message)
{
  TrunkhostTask* task = FindTaskByConnectionToken(token);
  if (task == nullptr) {
    // An unknown token is logged here at level 16, where the other callbacks use 4.
    FCLOG(16, "Failed to find task by connection token");
    return;
  }
  // The message is handed on unread, under the task's user ID and not its task ID.
  DeliverUnknownMessage(task->GetUserId(), message);
}
