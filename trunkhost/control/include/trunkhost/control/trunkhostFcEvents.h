// The trunk host's events posted through the foundation library's event
// manager, and their class, subclass and id codes. A poster hands an event
// to fcEventManager::PostEvent and deletes it when the post is refused
// (TrunkhostPostEvent does both).
#pragma once

#include <basekit/fcEvent.h>

#include <ptlib/pstring.h>

#include <cstdint>

namespace TrunkhostEventCode {
/// Event classes.
enum Class : int { ClassConnection = 3, ClassServer = 5 };
/// Subclasses of class 3 (the event id is the connection's task id).
enum ConnectionSubclass : int {
  NewConnection = 0,  ///< CNewConnectionEvent (id 0); also the data channel being up
  DataConnected = 0,  ///< plain, value 0
  Disconnected = 1,  ///< plain, value 0: data channel down or call released
  Authenticated = 4,  ///< plain, value 0
  ConferenceConfig = 5,  ///< CConferenceConfigEvent
  PermissionTalkListen = 6,  ///< CConferenceEvent, permission 3
  PermissionListenOnly = 7,  ///< CConferenceEvent, permission 1
  PermissionTalkOnly = 8,  ///< CConferenceEvent, permission 2
  PermissionNoAccess = 9,  ///< CConferenceEvent, permission 0
  ConferenceCallSet = 10,  ///< CConferenceEvent
  ConferenceCallCleared = 11,  ///< CConferenceEvent
  ConferenceRmk = 12,  ///< CConferenceEvent
  ParticipantStatus = 13,  ///< CParticipantEvent
  ConferenceLinkMade = 15,  ///< CConferenceEvent, conference A and B
  ConferenceLinkRemoved = 16,  ///< CConferenceEvent, conference A and B
  ProcessorNotification6 = 17,  ///< plain, value = the flag
  ProcessorNotification7 = 18,  ///< plain, value = the flag
  ConnectionDestroyed = 21,  ///< plain, value = the connection id (id 0)
};
/// Subclass of class 5.
enum ServerSubclass : int { UpdateServerUp = 0 };
/// The id of the class 5 event.
constexpr int kUpdateServerUpId = 4;

/// The class 3 subclass for a conference permission (3, 1, 2, 0), or -1 for
/// any other permission.
constexpr int SubclassForPermission(int32_t permission)
{
  switch (permission) {
    case 3:
      return PermissionTalkListen;
    case 1:
      return PermissionListenOnly;
    case 2:
      return PermissionTalkOnly;
    case 0:
      return PermissionNoAccess;
    default:
      return -1;
  }
}
}  // namespace TrunkhostEventCode

/// A connection was created.
class CNewConnectionEvent : public fcEvent {
 public:
  CNewConnectionEvent(int id, int cls, int subclass, uint32_t cnctId, const PString& user)
      : fcEvent(id, cls, 0, subclass, false), connectionId(cnctId), userName(user)
  {}
  uint32_t connectionId;
  PString userName;
};

/// A conference changed; the second id is a user or participant id, or a
/// second conference, as the subclass says.
class CConferenceEvent : public fcEvent {
 public:
  CConferenceEvent(int id, int cls, int subclass, uint64_t confId, uint64_t second)
      : fcEvent(id, cls, 0, subclass, false), conferenceId(confId), secondId(second)
  {}
  uint64_t conferenceId;
  uint64_t secondId;
};

class CConferenceConfigEvent : public CConferenceEvent {
 public:
  CConferenceConfigEvent(int id, int cls, int subclass, uint64_t confId, uint64_t userId, int32_t confPermission)
      : CConferenceEvent(id, cls, subclass, confId, userId), permission(confPermission)
  {}
  int32_t permission;
};

class CParticipantEvent : public fcEvent {
 public:
  CParticipantEvent(int id, uint64_t user, int32_t participantStatus)
      : fcEvent(id, TrunkhostEventCode::ClassConnection, 0, TrunkhostEventCode::ParticipantStatus, false),
        userId(user),
        status(participantStatus)
  {}
  uint64_t userId;
  int32_t status;
};

/// Posts the event through the event manager; a refused event is deleted.
/// True when the event manager took it.
bool TrunkhostPostEvent(fcEvent* event);
