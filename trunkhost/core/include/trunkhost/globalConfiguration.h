// The trunk host's configuration-string pair, as the manager answers the
// interface-control requests that read and write any setting by text. Both
// work on the settings store (TrunkhostConfig) and its parser; neither keeps
// state of its own. They run on the interface-control server's thread.
#pragma once

#include <string>

namespace TrunkhostGlobalConfiguration {

/// The event posted after every configuration string: id 0, class 3,
/// subclass 14, value 0, not static.
constexpr int kEventId = 0;
constexpr int kEventClass = 3;
constexpr int kEventSubclass = 14;

/// Applies a configuration string ("Audio|codec=32;Connection:encryption~1"):
/// logs it at level 4 as received, with secret values masked and control
/// characters escaped, writes every value that
/// parses and differs from the stored text, then posts the event above (a
/// refused event is deleted). False when an entry or pair did not parse or a
/// value could not be stored (no settings file, a name the file refuses, a
/// port setting the program would refuse at start); the others are written
/// all the same. A value equal to the stored one is no failure.
bool Set(const char* configString);

/// Reads one value addressed as "section:key": true with the stored text,
/// false with an empty value for a malformed key, an empty or missing value
/// and a secret setting.
bool Get(const char* configKey, std::string& value);

}  // namespace TrunkhostGlobalConfiguration
