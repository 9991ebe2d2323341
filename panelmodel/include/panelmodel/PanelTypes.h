// Enumerations and small types of the panel model interface (CUIApi,
// CPanelUI and the items). Every enumeration has a fixed underlying type so
// that a number received from the network can be carried without undefined
// behaviour even when it is not one of the named values.
#pragma once

#include <cstdint>

// State of one party in one conference. 0..3 are member states, 5..7 belong
// to an invitation.
enum ConferenceStatus : int {
  CON_STATUS_IDLE = 0,
  CON_STATUS_MONITOR = 1,
  CON_STATUS_TALKLISTEN = 2,
  CON_STATUS_TALK = 3,
  CON_STATUS_UNKNOWN = 4,
  CON_STATUS_INVITING = 5,
  CON_STATUS_INVITE_ACCEPTED = 6,
  CON_STATUS_INVITE_CANCELED = 7
};

// Name of a conference status for log texts; "UNKNOWN" for any other value.
const char* GetConferenceStatusStr(int status);

// Public conferences are announced by the server; private ones are intercom
// conferences and calls between two users.
enum PrivacyMode : int { CONF_MODE_PUBLIC = 0, CONF_MODE_PRIVATE = 1 };

// Kind of a participant record; only kind 0 (a participant list) restarts
// the list on its first record.
enum ConfParticipantType : int { CONF_PARTICIPANT_LIST = 0 };

// Kind of a change to a contact or contact group.
enum ModifType : int { MODIF_ADD = 0, MODIF_DELETE = 1, MODIF_MODIFY = 2 };

// Commands of an invitation between users. INVITE_AUTO_ACCEPTED is only
// ever told to the GUI, for an invitation the model accepted by itself.
enum InviteCommand : int {
  INVITE_INITIATE = 0,
  INVITE_CANCEL = 1,
  INVITE_ACCEPT = 2,
  INVITE_REJECT = 3,
  INVITE_AUTO_ACCEPTED = 4,
  INVITE_TIMED_OUT = 5,
  INVITE_ABORT_INCOMING = 6,
  INVITE_ABORT_OUTGOING = 7,
  INVITE_INITIATE_FORCED = 8
};

enum ContactType : int { CONTACT_TYPE_USER = 0, CONTACT_TYPE_INTERFACE = 1 };

// The model makes channel contacts with type 101 and available channels
// with type 102.
enum ChannelType : int { CHANNEL_TYPE_NONE = 0, CHANNEL_TYPE_CONTACT = 101, CHANNEL_TYPE_AVAILABLE = 102 };

// Connection state of an interface port.
enum ICPort_Status : int {
  PORT_STATUS_NOT_CONNECTED = 0,
  PORT_STATUS_CONNECTED = 1,
  PORT_STATUS_CONNECTING = 2,
  PORT_STATUS_DISCONNECTING = 3
};

// Selection argument of channel counts.
enum ChannelSelection : int {
  CHANNEL_SELECTION_ALL = 0,
  CHANNEL_SELECTION_IN_CALL = 1,
  CHANNEL_SELECTION_FAILED = 2,
  CHANNEL_SELECTION_WITH_STATUS = 3
};

// Connection state of a trunk host channel as the panel program reports it;
// 12 is the answer when nothing is known.
enum Trunkhost_ConnectionStatus : int { TRUNKHOST_CONNECTION_DEFAULT = 12 };

// Reason of the last log-off; 6 until one is recorded.
enum LogoffReason : int { LOGOFF_REASON_DEFAULT = 6 };

// Kind of an error report handed to the GUI with its code and text. The
// panel program chooses the values; the model passes them on unchanged.
enum FCStandardErrorId : int { eFCSSNoError = 0, eFCSSDeviceNotFoundAtConnection = 16 };

// Opaque handles of the host window and of a GUI library loaded by a
// subclass. Null means none.
struct PanelWindow;
struct PanelModule;
typedef PanelWindow* PanelWindowHandle;
typedef PanelModule* PanelModuleHandle;
