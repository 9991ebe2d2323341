/*
 * Turns raw numbers into the enumerators and texts of FCGlobals, and holds the server key pass
 * phrase for the process. The text lookups answer an "unknown" marker for numbers they have no
 * text for. The conversions let listed values through and replace others by a default, some of
 * them with a log line at level 4. The pass phrase is read from the environment on first use, can
 * be replaced later, and is reached under one lock.
 */
#include <basekit/fcGlobals.h>
#include <basekit/fcLogger.h>
#include <ptlib/tsamutex.h>

#include <cstdlib>
#include <mutex>

namespace {
const char* const kGlobalsSource = "fcGlobals";

// Compares with the listed enumerators one by one instead of testing a range, so numbers in the
// gaps between them are refused. N follows from the array: a new enumerator only has to be added
// to the caller's list.
template <typename E, size_t N>
bool OneOf(int value, const E (&values)[N])
{
  for (E v : values)
    if (static_cast<int>(v) == value)
      return true;
  return false;
}

TsaMutex& KeyPassLock()
{
  // Not deleted, so the lock still exists for calls made while static objects are destroyed at
  // exit.
  static TsaMutex* m = new TsaMutex;
  return *m;
}

// Call with KeyPassLock held and keep it while using the result, which refers to the shared string
// itself.
std::string& KeyPass(bool& loaded)
{
  static std::string* pass = new std::string;
  static bool isLoaded = false;
  if (!isLoaded) {
    const char* env = std::getenv("KS_SERVER_KEY_PASS");
    if (env != nullptr)
      *pass = env;
    // Set even when the variable is missing: the environment is looked at once, and later changes
    // to it have no effect.
    isLoaded = true;
  }
  loaded = isLoaded;
  return *pass;
}
}  // namespace

const char* FCGlobals::GetUserStatusStr(unsigned value)
{
  // The index is the status value, so order matters: 3 gives "Connecting". The parameter is
  // unsigned, so a negative number arrives as a large one and falls outside the 12 texts.
  static const char* const texts[] = {"Status Unknown", "Offline",       "Initializing",   "Connecting",
                                      "Available",      "Invisible",     "Away",           "Be Right Back",
                                      "Away For Lunch", "Not Available", "Do Not Disturb", "On Air"};
  return value < 12 ? texts[value] : "STATUS_UNKNOWN";
}

const char* FCGlobals::GetIntercomModeStr(unsigned value)
{
  return value == 0 ? "NORMAL" : value == 1 ? "PANEL" : "MODE_UNKNOWN";
}

const char* FCGlobals::GetIfbModeStr(unsigned value)
{
  return value == 0 ? "IDLE" : value == 1 ? "MONITOR" : "MODE_UNKNOWN";
}

const char* FCGlobals::GetPermissionTypeStr(unsigned value)
{
  static const char* const texts[] = {"PERMISSION_NO_ACCESS", "PERMISSION_LISTEN_ONLY", "PERMISSION_TALK_LISTEN",
                                      "PERMISSION_TALK_ONLY"};
  // Values from 4 on read PERMISSION_UNKNOWN, even one that ConvertValueToEnumPermission lets
  // through.
  return value < 4 ? texts[value] : "PERMISSION_UNKNOWN";
}

const char* FCGlobals::GetDirectionStr(unsigned value)
{
  static const char* const texts[] = {"DIRECTION_NONE", "DIRECTION_INPUT", "DIRECTION_OUTPUT", "DIRECTION_DUPLEX"};
  return value < 4 ? texts[value] : "DIRECTION_UNKNOWN";
}

FCGlobals::permission_t FCGlobals::ConvertValueToEnumPermission(int value)
{
  static const permission_t valid[] = {PERMISSION_NO_ACCESS, PERMISSION_LISTEN_ONLY, PERMISSION_TALK_LISTEN,
                                       PERMISSION_TALK_ONLY, PERMISSION_VALUE_10,    PERMISSION_VALUE_15,
                                       PERMISSION_VALUE_50};
  // An unlisted value falls back to no access, so bad input does not turn into a permission.
  return OneOf(value, valid) ? static_cast<permission_t>(value) : PERMISSION_NO_ACCESS;
}

FCGlobals::clientstatus_t FCGlobals::ConvertValueToEnumClientStatus(int value)
{
  // The same range, 0 to 11, as the table in GetUserStatusStr; a new status has to be added to
  // both.
  return value >= 0 && value <= 11 ? static_cast<clientstatus_t>(value) : CLIENT_STATUS_UNKNOWN;
}

FCGlobals::clienttype_t FCGlobals::ConvertValueToEnumClientType(int value)
{
  return value >= 0 && value <= 3 ? static_cast<clienttype_t>(value) : CLIENTTYPE_0;
}

FCGlobals::direction_t FCGlobals::ConvertValueToEnumDirection(int value)
{
  return value >= 0 && value <= 3 ? static_cast<direction_t>(value) : DIRECTION_NONE;
}

FCGlobals::privilege_t FCGlobals::ConvertValueToEnumPrivilege(int value)
{
  static const privilege_t valid[] = {PRIVILEGE_NONE, PRIVILEGE_1001, PRIVILEGE_1002, PRIVILEGE_1003};
  // An unlisted value gives PRIVILEGE_UNKNOWN, which keeps it apart from PRIVILEGE_NONE, itself a
  // listed value.
  return OneOf(value, valid) ? static_cast<privilege_t>(value) : PRIVILEGE_UNKNOWN;
}

FCGlobals::mastertype_t FCGlobals::ConvertValueToEnumMasterType(int value)
{
  return value >= 0 && value <= 2 ? static_cast<mastertype_t>(value) : MASTERTYPE_0;
}

FCGlobals::trunkhosttype_t FCGlobals::ConvertValueToEnumTrunkhostType(int value)
{
  static const trunkhosttype_t valid[] = {TRUNKHOSTTYPE_0, TRUNKHOSTTYPE_1, TRUNKHOSTTYPE_2, TRUNKHOSTTYPE_1111};
  return OneOf(value, valid) ? static_cast<trunkhosttype_t>(value) : TRUNKHOSTTYPE_0;
}

FCGlobals::intercommode_t FCGlobals::ConvertValueToEnumIntercomMode(int value)
{
  // Tested as an int before the cast, so that no number outside the enumeration becomes an
  // intercommode_t.
  if (value == 0 || value == 1)
    return static_cast<intercommode_t>(value);
  FCLOG_AT(kGlobalsSource, __LINE__, 4,
           "FCGlobals::ConvertValueToEnumIntercomMode("
               << value << "): Invalid Intercom Mode supplied. Defaulting to INTERCOM_MODE_NORMAL");
  return INTERCOM_MODE_NORMAL;
}

FCGlobals::ifbmode_t FCGlobals::ConvertValueToEnumIfbMode(int value)
{
  if (value == 0 || value == 1)
    return static_cast<ifbmode_t>(value);
  FCLOG_AT(
      kGlobalsSource, __LINE__, 4,
      "FCGlobals::ConvertValueToEnumIfbMode(" << value << "): Invalid IFB Mode supplied. Defaulting to IFB_MODE_IDLE");
  return IFB_MODE_IDLE;
}

FCGlobals::echocancelstate_t FCGlobals::ConvertValueToEnumEchoCancel(int value)
{
  if (value == 0 || value == 1)
    return static_cast<echocancelstate_t>(value);
  FCLOG_AT(kGlobalsSource, __LINE__, 4,
           "FCGlobals::ConvertValueToEnumEchoCancel("
               << value << "): Invalid Echo Cancel State supplied. Defaulting to ECHO_CANCEL_ENABLED");
  // The fallback is the enabled state: a bad value does not switch echo cancelling off.
  return ECHO_CANCEL_ENABLED;
}

FCGlobals::channeltype_t FCGlobals::ConvertValueToEnumChannelType(int value)
{
  static const channeltype_t valid[] = {CHANNELTYPE_NONE, CHANNELTYPE_1, CHANNELTYPE_2, CHANNELTYPE_1111};
  // A list rather than a range, because the enumerators need not be contiguous; a refused number
  // is logged before the default is answered.
  if (OneOf(value, valid))
    return static_cast<channeltype_t>(value);
  FCLOG_AT(kGlobalsSource, __LINE__, 4,
           "FCGlobals::ConvertValueToEnumChannelType("
               << value << "): Invalid Channel Type supplied. Defaulting to CHANNELTYPE_NONE");
  return CHANNELTYPE_NONE;
}

FCGlobals::applicationtype_t FCGlobals::ConvertValueToEnumApplicationType(int value)
{
  static const applicationtype_t valid[] = {APPLICATIONTYPE_ANY,   APPLICATIONTYPE_ZRS,   APPLICATIONTYPE_IVR,
                                            APPLICATIONTYPE_SIPGW, APPLICATIONTYPE_ZRSUI, APPLICATIONTYPE_CLIENT,
                                            APPLICATIONTYPE_999};
  if (OneOf(value, valid))
    return static_cast<applicationtype_t>(value);
  FCLOG_AT(kGlobalsSource, __LINE__, 4,
           "FCGlobals::ConvertValueToEnumApplicationType("
               << value << "): Invalid Application Type supplied. Defaulting to APPLICATIONTYPE_ANY");
  return APPLICATIONTYPE_ANY;
}

std::string FCGlobals::GetServerKeyPass()
{
  TsaLockGuard guard(KeyPassLock());
  bool loaded;
  // The return value is copied while the lock is held, so a later SetServerKeyPass does not change
  // what the caller got.
  return KeyPass(loaded);
}

void FCGlobals::SetServerKeyPass(const std::string& passPhrase)
{
  TsaLockGuard guard(KeyPassLock());
  bool loaded;
  // KeyPass loads the environment value first if that has not happened yet. The assignment then
  // overrides it, and since the value now counts as loaded, the environment cannot replace it
  // again.
  KeyPass(loaded) = passPhrase;
}
