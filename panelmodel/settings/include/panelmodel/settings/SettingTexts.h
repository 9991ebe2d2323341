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
};
TimeoutReading ReadTimeout(const TimeoutKey& key, const std::optional<std::string>& stored);

// Whether a server address is what the log-in can use: a host, ":" and a
// port 1..65535 written in digits only (the log-in reads [Client Config]
// loginserver this way).
bool ServerAddressUsable(const std::string& address);

}  // namespace SettingTexts
