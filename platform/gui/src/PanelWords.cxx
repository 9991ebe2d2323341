// The text panel's numbers in words, one table per kind of number.
#include <gui/PanelWords.h>

#include <panelmodel/PanelTypes.h>

#include <string>

namespace gui {
namespace {

// One code and its wording. Find searches a table of these rows, and the functions in gui turn the
// hit, or the lack of one, into text. Find hands words back uncopied, so it must outlive the call,
// as the string literals used here do. The tables are constant, so the functions share no changing
// state and can be called in any order.
struct Row {
  int value;
  const char* words;
};

// N is deduced from the array, so a table can grow without a count to update. The first match
// wins, so a second row with the same value would never be reached.
template <size_t N>
const char* Find(const Row (&rows)[N], int value)
{
  for (const Row& row : rows)
    if (row.value == value)
      return row.words;
  // Callers must test for null before building a std::string, which may not be made from a null
  // pointer.
  return nullptr;
}

// The number is shown even when the words are known: 2 in kPermissions gives "talk+listen (2)",
// and 7 gives "unknown (7)".
template <size_t N>
std::string Named(const Row (&rows)[N], int value)
{
  const char* words = Find(rows, value);
  return std::string(words != nullptr ? words : "unknown") + " (" + std::to_string(value) + ")";
}

std::string Numbers(int first, int second)
{
  return "(" + std::to_string(first) + ", " + std::to_string(second) + ")";
}

constexpr Row kPermissions[] = {
    {0, "no access"},
    {1, "listen only"},
    {2, "talk+listen"},
    {3, "talk only"},
};

// ConferenceState shows these words without a number, so a plain "unknown" means
// CON_STATUS_UNKNOWN, while a value with no row reads "unknown" followed by its number.
constexpr Row kConferenceStates[] = {
    {CON_STATUS_IDLE, "idle"},
    {CON_STATUS_MONITOR, "listen"},
    {CON_STATUS_TALKLISTEN, "talk+listen"},
    {CON_STATUS_TALK, "talk"},
    {CON_STATUS_UNKNOWN, "unknown"},
    {CON_STATUS_INVITING, "invited"},
    {CON_STATUS_INVITE_ACCEPTED, "invitation accepted"},
    {CON_STATUS_INVITE_CANCELED, "invitation cancelled"},
};

// The values the trunk host poll reports.
constexpr Row kTrunkhostStatuses[] = {
    {0, "not ready"},
    {1, "ready"},
    {2, "disconnected"},
    {4, "not answering"},
};

constexpr Row kPortStatuses[] = {
    {PORT_STATUS_NOT_CONNECTED, "not connected"},
    {PORT_STATUS_CONNECTED, "connected"},
    {PORT_STATUS_CONNECTING, "connecting"},
    {PORT_STATUS_DISCONNECTING, "disconnecting"},
};

constexpr Row kDirections[] = {
    {1, "input"},
    {2, "output"},
    {3, "input and output"},
};

// 16 and 17 also stand in kErrors, where 17 has other words, so a code must be looked up in the
// table of its own kind.
constexpr Row kAudioDeviceIssues[] = {
    {16, "no sound device for the call"},
    {17, "a sound device failed or is being switched"},
    {25, "sound released after the idle time"},
    {26, "sound devices opened"},
};

constexpr Row kAltCredentials[] = {
    {1055, "matrix credentials received"},
    {1057, "no matrix credentials: not authorised"},
    {1059, "matrix credentials could not be read"},
};

constexpr Row kUserStatuses[] = {
    {0, "Status Unknown"},  {1, "Offline"}, {2, "Initializing"},  {3, "Connecting"},     {4, "Available"},
    {5, "Invisible"},       {6, "Away"},    {7, "Be Right Back"}, {8, "Away For Lunch"}, {9, "Not Available"},
    {10, "Do Not Disturb"}, {11, "On Air"},
};

constexpr Row kErrors[] = {
    {9, "log-in timed out during the connection set-up"},
    {10, "log-in timed out while loading your data"},
    {15, "logged off: you logged in at another location"},
    {16, "no sound device for the call"},
    {17, "sound device switched"},
    {20, "sound devices changed"},
    {21, "log-in not possible"},
    {29, "some channels not connected"},
};

constexpr Row kResponseSubjects[] = {
    {1, "contact group addition"},
    {4, "contact addition"},
    {7, "contact search"},
    {8, "status change"},
};

constexpr Row kResponseResults[] = {
    {0, "accepted"},
    {2, "failed"},
};

// Server log-in results and details.
constexpr int kAuthenticated = 130;
constexpr int kDenied = 131;
// Looked at only with kDenied; the two details after it only with kAuthenticated.
constexpr int kDetailVersion = 11;
constexpr int kDetailElsewhere = 14;
constexpr int kDetailNoKey = 22;

// Results 130 and 131 are worded before this table is searched, so a row for either would have no
// effect.
constexpr Row kServerFailures[] = {
    {132, "server not reachable or its certificate not accepted"},
    {134, "the password digest could not be computed"},
    {135, "the log-in client could not be set up"},
    {136, "the log-in thread could not be started"},
};

// Each row names its own outcome, since LoginResult only puts "matrix log-in" in front. The
// 'mlogout' hint quotes "matrix log-in accepted (153)", so the wording of 153 must change in both
// places.
constexpr Row kMatrixResults[] = {
    {136, "failed: the log-in thread could not be started"},
    {146, "failed: the request could not be built"},
    {147, "failed: no socket for the request"},
    {148, "failed: the matrix controller is not reachable"},
    {149, "failed: the request could not be sent"},
    {150, "failed: the matrix controller did not answer in time"},
    {151, "refused by the matrix controller"},
    {153, "accepted"},
    {154, "failed: accepted without a media key"},
    {155, "not started: a matrix log-in is already under way"},
};

std::string ServerLoginWords(int result, int detail)
{
  if (result == kAuthenticated) {
    // Result 130 alone does not mean a usable log-in: with detail 22 it is worded as a failure,
    // though ServerLoginRefused(130) is still false.
    if (detail == kDetailNoKey)
      return "failed: the server's answer carried no media key " + Numbers(result, detail);
    if (detail == kDetailElsewhere)
      return "accepted; you were logged off at another location " + Numbers(result, detail);
    // The detail is dropped here: (130, 5) reads "accepted (130)".
    return "accepted (" + std::to_string(result) + ")";
  }
  if (result == kDenied) {
    if (detail == kDetailVersion)
      return "refused: the server does not accept this panel's version " + Numbers(result, detail);
    return "refused by the server " + Numbers(result, detail);
  }
  // Every other result counts as failed, listed or not: (140, 0) gives "failed: unknown (140, 0)".
  const char* words = Find(kServerFailures, result);
  return std::string("failed: ") + (words != nullptr ? words : "unknown") + " " + Numbers(result, detail);
}

}  // namespace

std::string Permission(int permission)
{
  return Named(kPermissions, permission);
}
std::string ConferenceState(int state)
{
  const char* words = Find(kConferenceStates, state);
  return words != nullptr ? words : "unknown (" + std::to_string(state) + ")";
}
std::string TrunkhostStatus(int status)
{
  return Named(kTrunkhostStatuses, status);
}
std::string PortStatus(int status)
{
  return Named(kPortStatuses, status);
}
std::string Direction(int direction)
{
  return Named(kDirections, direction);
}
std::string AudioDeviceIssue(int code)
{
  return Named(kAudioDeviceIssues, code);
}
std::string AltCredentials(int command)
{
  return Named(kAltCredentials, command);
}
// The rows run from 0 to 11, the same range the status command accepts, so a new status needs both
// changed.
std::string UserStatus(int status)
{
  return Named(kUserStatuses, status);
}

// Kind 0 is the server and every other kind the matrix, for which detail is ignored. (0, 131, 11)
// gives the version refusal, and (1, 153, 0) gives "matrix log-in accepted (153)".
std::string LoginResult(int kind, int result, int detail)
{
  if (kind == 0)
    return "server log-in " + ServerLoginWords(result, detail);
  return "matrix log-in " + Named(kMatrixResults, result);
}

bool ServerLoginRefused(int result)
{
  // Every result but 130 leaves the log-in timer running; a 130 without a
  // key has cleared its call (and the timer) already.
  return result != kAuthenticated;
}

// Only id chooses the words; code is just shown. (16, 5) gives "no sound device for the call (16,
// 5)".
std::string ErrorReport(int id, int code)
{
  const char* words = Find(kErrors, id);
  return std::string(words != nullptr ? words : "error") + " " + Numbers(id, code);
}

// These ids are the two log-in time-out rows of kErrors and must stay in step with them.
bool IsLoginTimeout(int id)
{
  return id == 9 || id == 10;
}

// The two lookups fall back separately: (4, 0) gives "contact addition accepted (4, 0)", and (5,
// 1) gives "request answered (5, 1)".
std::string Response(int subject, int result)
{
  const char* what = Find(kResponseSubjects, subject);
  const char* how = Find(kResponseResults, result);
  return std::string(what != nullptr ? what : "request") + " " + (how != nullptr ? how : "answered") + " " +
      Numbers(subject, result);
}

// Cuts a requested state down to what the permission allows by matching both values against
// kForced. With permission 1, talk+listen becomes listen and talk alone becomes idle; with 3,
// talk+listen becomes talk and listen alone becomes idle.
int PermittedState(int permission, int requested)
{
  static constexpr struct {
    int permission;
    int requested;
    int permitted;
  } kForced[] = {
      {1, CON_STATUS_TALK, CON_STATUS_IDLE},
      {1, CON_STATUS_TALKLISTEN, CON_STATUS_MONITOR},
      {3, CON_STATUS_TALKLISTEN, CON_STATUS_TALK},
      {3, CON_STATUS_MONITOR, CON_STATUS_IDLE},
  };
  for (const auto& row : kForced)
    if (row.permission == permission && row.requested == requested)
      return row.permitted;
  // A pair without a row passes unchanged, as every request with permission 2 does.
  return requested;
}

}  // namespace gui
