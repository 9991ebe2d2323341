/*
 * Sets and reads the process-wide configuration through the TrunkhostConfig singleton; a write
 * also offers an event to the event manager.
 */
#include <trunkhost/globalConfiguration.h>

#include <trunkhost/trunkhostConfig.h>

#include <basekit/fcEvent.h>
#include <basekit/fcLogText.h>
#include <basekit/fcLogger.h>

namespace TrunkhostGlobalConfiguration {

bool Set(const char* configString)
{
  FCLOG(4,
        "TrunkhostManager::SetGlobalConfiguration(char*) configString=" << FCEscapeControls(
            TrunkhostConfig::RedactConfigurationString(configString != nullptr ? configString : "")));
  int skipped = 0;
  TrunkhostConfig::Instance().ApplyConfigurationString(configString, &skipped);
  // The event manager owns a posted event; a refused one is still ours.
  auto* event = new fcEvent(kEventId, kEventClass, 0, kEventSubclass, false);
  if (!fcEventManager::Instance().PostEvent(event))
    delete event;
  // A false result tells of skipped entries only: the event has been offered by then, whatever the
  // count.
  return skipped == 0;
}

bool Get(const char* configKey, std::string& value)
{
  // Cleared before the read, so a failed lookup does not leave the caller's old text in value.
  value.clear();
  FCLOG(8,
        "TrunkhostManager::GetGlobalConfiguration(char*) config_key="
            << FCEscapeControls(configKey != nullptr ? configKey : ""));
  return TrunkhostConfig::Instance().ReadConfigurationValue(configKey, value);
}

}  // namespace TrunkhostGlobalConfiguration
