// Client events: what the IVP side learns from calls and data channels,
// handed to TrunkhostCommandIF::OnEvent (which takes and deletes each one)
// and from there to the registered listeners.
#pragma once

#include <cstdint>
#include <string>

/// ModifType of contact and contact-group entries.
enum TrunkhostModifType : int32_t { MODIF_ADD = 0, MODIF_DELETE = 1, MODIF_MODIFY = 2, MODIF_UNKNOWN = -1 };

/// A received modification value: 0 to 2 pass, anything else is -1.
constexpr int32_t TrunkhostModifTypeOf(int32_t received)
{
  return received >= MODIF_ADD && received <= MODIF_MODIFY ? received : MODIF_UNKNOWN;
}

/// Strings given as C strings are copied; a null string gives an empty one.
inline std::string TrunkhostEventText(const char* text)
{
  return text != nullptr ? std::string(text) : std::string();
}

class TrunkhostEvent {
 public:
  enum Type : int32_t {
    PresenceServerOnLine = 0,
    DataConnectionReady = 1,
    ContactStatusUpdate = 2,
    ReceivedInvite = 3,
    NewConferenceItem = 5,
    NewContactGroupItem = 6,
    NewContactItem = 7,
    ConfStatusUpdate = 8,
    ConfParticipantUpdate = 9,
    ReceivedChatMsg = 10,
  };

  virtual ~TrunkhostEvent() = default;
  int32_t type;

 protected:
  explicit TrunkhostEvent(int32_t eventType) : type(eventType) {}
};

/// An event about one connection.
class TrunkhostCnctEvent : public TrunkhostEvent {
 public:
  int32_t connectionId;

 protected:
  TrunkhostCnctEvent(int32_t eventType, int32_t cnctId) : TrunkhostEvent(eventType), connectionId(cnctId) {}
};

/// An event about one conference of a connection.
class TrunkhostConferenceEvent : public TrunkhostCnctEvent {
 public:
  uint64_t conferenceId;

 protected:
  TrunkhostConferenceEvent(int32_t eventType, int32_t cnctId, uint64_t confId)
      : TrunkhostCnctEvent(eventType, cnctId), conferenceId(confId)
  {}
};

class THPresenceServerOnLine : public TrunkhostCnctEvent {
 public:
  THPresenceServerOnLine(int32_t cnctId, uint32_t user) : TrunkhostCnctEvent(PresenceServerOnLine, cnctId), userId(user)
  {}
  uint32_t userId;
};

class THDataConnectionReady : public TrunkhostCnctEvent {
 public:
  explicit THDataConnectionReady(int32_t cnctId) : TrunkhostCnctEvent(DataConnectionReady, cnctId) {}
};

class THContactStatusUpdate : public TrunkhostCnctEvent {
 public:
  THContactStatusUpdate(int32_t cnctId, uint32_t user, int32_t clientStatus, uint64_t address)
      : TrunkhostCnctEvent(ContactStatusUpdate, cnctId), userId(user), status(clientStatus), ivpAddress(address)
  {}
  uint32_t userId;
  int32_t status;
  uint64_t ivpAddress;
};

class THReceivedInvite : public TrunkhostConferenceEvent {
 public:
  THReceivedInvite(int32_t cnctId, uint64_t confId, const char* sender, int32_t cmd, uint64_t senderAddr)
      : TrunkhostConferenceEvent(ReceivedInvite, cnctId, confId),
        senderName(TrunkhostEventText(sender)),
        command(cmd),
        inviteConferenceId(confId),
        senderAddress(senderAddr)
  {}
  std::string senderName;
  int32_t command;
  uint64_t inviteConferenceId;  ///< the same value as the base's conference id
  uint64_t senderAddress;
};

class THNewConferenceItem : public TrunkhostCnctEvent {
 public:
  THNewConferenceItem(int32_t cnctId, uint64_t confId, const char* confName, const char* confKeyName,
                      int32_t confPermission, int32_t position, int32_t count)
      : TrunkhostCnctEvent(NewConferenceItem, cnctId),
        conferenceId(confId),
        name(TrunkhostEventText(confName)),
        keyName(TrunkhostEventText(confKeyName)),
        permission(confPermission),
        seq(position),
        total(count)
  {}
  uint64_t conferenceId;
  std::string name;
  std::string keyName;
  int32_t permission;
  int32_t seq;
  int32_t total;
};

class THNewContactGroupItem : public TrunkhostCnctEvent {
 public:
  /// The received modification value is mapped by TrunkhostModifTypeOf.
  THNewContactGroupItem(int32_t cnctId, int32_t modif, uint32_t group, const char* groupName, int32_t position,
                        int32_t count)
      : TrunkhostCnctEvent(NewContactGroupItem, cnctId),
        modification(TrunkhostModifTypeOf(modif)),
        groupId(group),
        name(TrunkhostEventText(groupName)),
        seq(position),
        total(count)
  {}
  int32_t modification;
  uint32_t groupId;
  std::string name;
  int32_t seq;
  int32_t total;
};

class THNewContactItem : public TrunkhostCnctEvent {
 public:
  /// The received modification value is mapped by TrunkhostModifTypeOf.
  THNewContactItem(int32_t cnctId, int32_t modif, uint32_t contact, uint32_t group, const char* contactText,
                   int32_t position, int32_t count)
      : TrunkhostCnctEvent(NewContactItem, cnctId),
        modification(TrunkhostModifTypeOf(modif)),
        contactId(contact),
        groupId(group),
        text(TrunkhostEventText(contactText)),
        seq(position),
        total(count)
  {}
  int32_t modification;
  uint32_t contactId;
  uint32_t groupId;
  std::string text;
  int32_t seq;
  int32_t total;
};

class THConfStatusUpdate : public TrunkhostConferenceEvent {
 public:
  THConfStatusUpdate(int32_t cnctId, uint64_t confId, int32_t confPermission)
      : TrunkhostConferenceEvent(ConfStatusUpdate, cnctId, confId), permission(confPermission)
  {}
  int32_t permission;
};

class THConfParticipantUpdate : public TrunkhostConferenceEvent {
 public:
  THConfParticipantUpdate(int32_t cnctId, uint64_t confId, int32_t participantKind, uint64_t participant,
                          int32_t participantStatus)
      : TrunkhostConferenceEvent(ConfParticipantUpdate, cnctId, confId),
        kind(participantKind),
        participantId(participant),
        status(participantStatus)
  {}
  int32_t kind;  ///< 0 a user participant, 1 any other
  uint64_t participantId;
  int32_t status;
};

class THReceivedChatMsg : public TrunkhostCnctEvent {
 public:
  THReceivedChatMsg(int32_t cnctId, uint32_t sender, const char* name, const char* message, uint64_t senderAddr)
      : TrunkhostCnctEvent(ReceivedChatMsg, cnctId),
        senderId(sender),
        senderName(TrunkhostEventText(name)),
        text(TrunkhostEventText(message)),
        senderAddress(senderAddr)
  {}
  uint32_t senderId;
  std::string senderName;
  std::string text;
  uint64_t senderAddress;
};

/// Receives the client events handed to the command interface; the manager
/// owns its listeners. The event stays the caller's.
class TrunkhostEventListener {
 public:
  virtual ~TrunkhostEventListener() = default;
  virtual void OnEvent(TrunkhostEvent* event) = 0;
};
