/*
 * Turns the report a PConfig gives about its settings file into log lines at level 2. It words a
 * read failure first, then keys given more than once, then leftover copies that were removed or
 * kept. Nothing is changed here: the report is fetched once and only put into words. Sections,
 * keys and paths pass through FCEscapeControls, so control characters in them do not reach the log
 * raw, and a secret value passes through FCRedactSecret instead.
 */
#include <basekit/fcSettingsReport.h>

#include <basekit/fcLogText.h>
#include <basekit/fcLogger.h>
#include <basekit/fcRedact.h>

#include <ptlib/config.h>

// A null isSecret treats no setting as secret, so repeated values are then logged escaped but not
// redacted.
void FCLogSettingsFileReport(const PConfig& file, const std::string& prefix, FCSecretSetting isSecret)
{
  const PConfig::FileReport report = file.GetFileReport();
  const std::string path = FCEscapeControls(std::string(file.GetFilePath()));
  if (!report.readError.empty())
    FCLOG(2,
          prefix << "The settings file " << path << " cannot be read (" << report.readError
                 << "): every setting reads its default, and no change is stored");
  for (const PConfig::RepeatedKey& repeated : report.repeatedKeys) {
    const std::string& section = repeated.section;
    const std::string& key = repeated.key;
    const std::string& value = repeated.value;
    std::string lines;
    for (const unsigned line : repeated.lines)
      lines += (lines.empty() ? "" : ", ") + std::to_string(line);
    FCLOG(2,
          prefix << "The settings file " << path << " has [" << FCEscapeControls(section) << "] "
                 << FCEscapeControls(key) << " more than once (lines " << lines << "): the first is used, '"
                 << (isSecret != nullptr && isSecret(section, key) ? FCRedactSecret(value) : FCEscapeControls(value))
                 << "'; the others are ignored");
  }
  for (const std::string& copy : report.removedCopies)
    FCLOG(2,
          prefix << "Removed " << FCEscapeControls(copy) << ", a copy of the settings file " << path
                 << " that a write cut short left");
  for (const PConfig::KeptCopy& copy : report.otherUsersCopies)
    FCLOG(2,
          prefix << "Kept " << FCEscapeControls(copy.path) << ", a copy of the settings file " << path
                 << " that a write cut short left: it belongs to another user (uid " << copy.owner
                 << "), whose copies are not removed; it may hold every setting, secrets included");
  for (const PConfig::KeptCopy& copy : report.oldShapeCopies)
    FCLOG(2,
          prefix << "Kept " << FCEscapeControls(copy.path) << ": older versions gave this name to the copy a cut-short "
                 << "write of the settings file " << path
                 << " left, which holds every setting, secrets included; remove it if it is one");
}
