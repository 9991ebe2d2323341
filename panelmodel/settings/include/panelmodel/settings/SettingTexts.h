// How the panel program reads the setting texts that its configuration and
// its GUI both read: the configuration takes the value in force from them,
// and the text panel names a text that is not taken before it matters. One
// rule each, so what the panel says and what the program does cannot drift
// apart. Pure functions of the text: no store, no lock, no log.
#pragma once

#include <optional>
#include <string>

namespace SettingTexts {

// A time-out that only a whole number above 0 can give: any other stored
// text gives the default.
struct TimeoutKey {
  const char* section;
  const char* key;
  int defaultValue;
  const char* unit;  // "milliseconds", "seconds"
  const char* unitSymbol;  // "ms", "s"
  const char* waiter;  // what waits that long: "the log-in", "the data link"
};

// [Settings] login_timeout: each step of the log-in once its call is up; 0
// would leave the log-in waiting for ever.
inline constexpr TimeoutKey kLoginTimeout{"Settings", "login_timeout", 3000, "milliseconds", "ms", "the log-in"};
// [Settings] data_timeout: the silence after which the panel's data link
// with the server ends; 0 or less would end it at its first silent second,
// and with it the call and the session.
inline constexpr TimeoutKey kDataTimeout{"Settings", "data_timeout", 30, "seconds", "s", "the data link"};

// The value in force for a time-out as stored (nothing: the key is missing)
// and whether the stored text was taken. A text is taken when it is a whole
// number from 1 to INT_MAX, blanks and tabs around it allowed; any other
// text, an empty one included, is not, and gives the default. A missing key
// gives the default and counts as taken (there is nothing to name).
struct TimeoutReading {
  int value = 0;
  bool taken = true;
  // Not taken because it is a whole number above INT_MAX.
  bool tooLarge = false;
};
TimeoutReading ReadTimeout(const TimeoutKey& key, const std::optional<std::string>& stored);
// Why a time-out's text was not taken, in words that follow it: "not a
// whole number above 0", or "too large (at most 2147483647)".
std::string TimeoutRefusalWords(const TimeoutReading& reading);

// Whether a server address is what the log-in can use: a host, ":" and a
// port 1..65535 written in digits only (the log-in reads [Client Config]
// loginserver this way).
bool ServerAddressUsable(const std::string& address);

// [Control] nubraListenIP: the host of the trunk host's control address. The
// control client is given the text as written, nothing trimmed (it makes
// "host:port" of it and nubraListenPort), and the SOAP layer refuses an
// address that holds a blank; so the text is judged as written. Usable is
// a host name or an IPv4 address: letters, digits, '.', '-' and '_'.
enum class ControlHostFault {
  None,
  Empty,  // empty, or blanks only
  Blank,  // a usable host with a blank (or tab) before or after it
  IPv6,  // an IPv6 address, which the control address cannot carry
  NotAHost,  // anything else: a port, a scheme, a blank inside, ...
};
ControlHostFault JudgeControlHost(const std::string& written);
// The fault in words that follow the quoted text ("is empty", "has a blank
// before or after it", ...); empty for None.
std::string ControlHostFaultWords(ControlHostFault fault);

}  // namespace SettingTexts
