// Enumerations, texts and constants shared by every part of the system.
#pragma once

#include <cstdint>
#include <string>

class FCGlobals {
 public:
  // The numbers are neither a ranking nor a bit set: TALK_ONLY (3) is above TALK_LISTEN (2) yet
  // grants no listening, and 1 | 2 would yield TALK_ONLY. Compare for equality, not with < or &.
  enum permission_t : int {
    PERMISSION_NO_ACCESS = 0,
    PERMISSION_LISTEN_ONLY = 1,
    PERMISSION_TALK_LISTEN = 2,
    PERMISSION_TALK_ONLY = 3,
    PERMISSION_VALUE_10 = 10,
    PERMISSION_VALUE_15 = 15,
    PERMISSION_VALUE_50 = 50
  };
  enum clientstatus_t : int {
    CLIENT_STATUS_UNKNOWN = 0,
    CLIENT_STATUS_OFFLINE = 1,
    CLIENT_STATUS_INITIALIZING = 2,
    CLIENT_STATUS_CONNECTING = 3,
    CLIENT_STATUS_AVAILABLE = 4,
    CLIENT_STATUS_INVISIBLE = 5,
    CLIENT_STATUS_AWAY = 6,
    CLIENT_STATUS_BE_RIGHT_BACK = 7,
    CLIENT_STATUS_AWAY_FOR_LUNCH = 8,
    CLIENT_STATUS_NOT_AVAILABLE = 9,
    CLIENT_STATUS_DO_NOT_DISTURB = 10,
    CLIENT_STATUS_ON_AIR = 11
  };
  enum clienttype_t : int { CLIENTTYPE_0 = 0, CLIENTTYPE_1 = 1, CLIENTTYPE_2 = 2, CLIENTTYPE_3 = 3 };
  // Here the values do combine as bits: INPUT (1) | OUTPUT (2) is 3, which is DUPLEX.
  enum direction_t : int { DIRECTION_NONE = 0, DIRECTION_INPUT = 1, DIRECTION_OUTPUT = 2, DIRECTION_DUPLEX = 3 };
  // Zero means NONE, while UNKNOWN is 1004, so a zero-initialised field reads as no privilege. In
  // clientstatus_t zero is the unknown state instead.
  enum privilege_t : int {
    PRIVILEGE_NONE = 0,
    PRIVILEGE_1001 = 1001,
    PRIVILEGE_1002 = 1002,
    PRIVILEGE_1003 = 1003,
    PRIVILEGE_UNKNOWN = 1004
  };
  enum mastertype_t : int { MASTERTYPE_0 = 0, MASTERTYPE_1 = 1, MASTERTYPE_2 = 2 };
  enum intercommode_t : int { INTERCOM_MODE_NORMAL = 0, INTERCOM_MODE_PANEL = 1 };
  enum ifbmode_t : int { IFB_MODE_IDLE = 0, IFB_MODE_MONITOR = 1 };
  enum echocancelstate_t : int { ECHO_CANCEL_DISABLED = 0, ECHO_CANCEL_ENABLED = 1 };
  enum channeltype_t : int { CHANNELTYPE_NONE = 0, CHANNELTYPE_1 = 1, CHANNELTYPE_2 = 2, CHANNELTYPE_1111 = 1111 };
  // The values 100 to 500 are repeated as the APP_ constants below; change both together.
  enum applicationtype_t : int {
    APPLICATIONTYPE_ANY = 0,
    APPLICATIONTYPE_ZRS = 100,
    APPLICATIONTYPE_IVR = 200,
    APPLICATIONTYPE_SIPGW = 300,
    APPLICATIONTYPE_ZRSUI = 400,
    APPLICATIONTYPE_CLIENT = 500,
    APPLICATIONTYPE_999 = 999
  };
  enum trunkhosttype_t : int {
    TRUNKHOSTTYPE_0 = 0,
    TRUNKHOSTTYPE_1 = 1,
    TRUNKHOSTTYPE_2 = 2,
    TRUNKHOSTTYPE_1111 = 1111
  };
  // The value 3 is unassigned, so these numbers do not form a dense table index.
  enum trunkhoststatus_t : int {
    TRUNKHOST_STATUS_NOT_READY = 0,
    TRUNKHOST_STATUS_READY = 1,
    TRUNKHOST_STATUS_DISCONNECTED = 2,
    TRUNKHOST_STATUS_SOAP_ERROR = 4
  };

  static constexpr uint32_t MAX_DWORD_VALUE = 4294967295u;
  static constexpr uint32_t MAX_NUM_DROVET_USERS = 1000;
  static constexpr uint32_t MAX_NUM_GROUPS = 100;
  static constexpr uint32_t MAX_NUM_PARTITIONS = 100;
  static constexpr uint32_t MAX_NUM_CONFERENCES = 100;
  // The largest signed 32-bit value, 2^31 - 1, so a number up to this limit survives conversion to
  // int; MAX_DWORD_VALUE would not.
  static constexpr uint32_t MAX_KXID_VALUE = 2147483647u;
  // The non-idle states are single bits, so TALK | INTERLOCK gives a distinct 10. Idle is zero and
  // must be tested with ==, as & never matches it.
  static constexpr uint32_t CONF_STATE_IDLE = 0;
  static constexpr uint32_t CONF_STATE_MONITOR = 1;
  static constexpr uint32_t CONF_STATE_TALK = 2;
  static constexpr uint32_t CONF_STATE_HM = 4;
  static constexpr uint32_t CONF_STATE_INTERLOCK = 8;
  static constexpr uint32_t ZRSC_SUPER_QUEUE_HANDLE = 64000;
  static constexpr uint32_t ZRSS_SUPER_QUEUE_HANDLE = 64001;
  static constexpr uint32_t APP_ZRS = 100;
  static constexpr uint32_t APP_IVR = 200;
  static constexpr uint32_t APP_SIPGW = 300;
  static constexpr uint32_t APP_ZRSUI = 400;
  static constexpr uint32_t APP_CLIENT = 500;
  // Event codes are a separate number space from the APP_ codes: 100 is both EVENT_ERROR and
  // APP_ZRS, and with both plain uint32_t the compiler will not catch a mix-up.
  static constexpr uint32_t EVENT_ERROR = 100;
  static constexpr uint32_t EVENT_STARTUP = 1000;
  static constexpr uint32_t EVENT_SHUTDOWN = 2000;
  static constexpr uint32_t EVENT_CONNECT = 3000;
  static constexpr uint32_t EVENT_DISCONNECT = 4000;
  static constexpr uint32_t EVENT_CONF = 5000;
  static constexpr uint32_t EVENT_IVPMESSAGE = 6000;

  // The parameter is unsigned, so a negative int arrives as a huge number: -1 becomes 4294967295.
  static const char* GetUserStatusStr(unsigned value);
  static const char* GetIntercomModeStr(unsigned value);
  static const char* GetIfbModeStr(unsigned value);
  static const char* GetPermissionTypeStr(unsigned value);
  static const char* GetDirectionStr(unsigned value);

  static permission_t ConvertValueToEnumPermission(int value);
  static clientstatus_t ConvertValueToEnumClientStatus(int value);
  static clienttype_t ConvertValueToEnumClientType(int value);
  static direction_t ConvertValueToEnumDirection(int value);
  static privilege_t ConvertValueToEnumPrivilege(int value);
  static mastertype_t ConvertValueToEnumMasterType(int value);
  static trunkhosttype_t ConvertValueToEnumTrunkhostType(int value);
  static intercommode_t ConvertValueToEnumIntercomMode(int value);
  static ifbmode_t ConvertValueToEnumIfbMode(int value);
  static echocancelstate_t ConvertValueToEnumEchoCancel(int value);
  static channeltype_t ConvertValueToEnumChannelType(int value);
  static applicationtype_t ConvertValueToEnumApplicationType(int value);

  // The pass phrase of the interface-control server's private-key file: a
  // deployment setting. It is read once from the environment variable
  // KS_SERVER_KEY_PASS (empty when unset) unless set here first.
  static std::string GetServerKeyPass();
  // The getter returns a copy, so a text that a caller already holds does not follow a later call
  // of this.
  static void SetServerKeyPass(const std::string& passPhrase);
};
