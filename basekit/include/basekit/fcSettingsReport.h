// What reading a settings file found that its values do not show, in the
// program's log.
#pragma once

#include <string>

class PConfig;

// Whether a setting's value is a secret (logged as "***").
using FCSecretSetting = bool (*)(const std::string& section, const std::string& key);

// Logs at level 2, each line opening with prefix: that the file cannot be
// read and why (every setting then reads its default and no change is
// stored); each key written more than once in a section, with its lines and
// the value used (the first); each copy of a cut-short write that the first
// access to the file removed beside it, or kept as another user's; each file
// beside it named as older versions named those copies. Called once the log is open: the
// first access to the file comes before it, as the log's own settings are
// read there.
void FCLogSettingsFileReport(const PConfig& file, const std::string& prefix, FCSecretSetting isSecret);
