// The readings of setting texts that the configuration and the GUI share.
#include <panelmodel/settings/SettingTexts.h>

#include <limits>

namespace SettingTexts {

TimeoutReading ReadTimeout(const TimeoutKey& key, const std::optional<std::string>& stored)
{
  const TimeoutReading fallback{key.defaultValue, !stored.has_value()};
  if (!stored)
    return fallback;
  const std::string& text = *stored;
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos)
    return fallback;
  const size_t last = text.find_last_not_of(" \t");
  long long value = 0;
  for (size_t i = first; i <= last; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9')
      return fallback;
    value = value * 10 + (c - '0');
    if (value > std::numeric_limits<int>::max())
      return fallback;
  }
  if (value < 1)
    return fallback;
  return {static_cast<int>(value), true};
}

bool ServerAddressUsable(const std::string& address)
{
  const size_t colon = address.find(':');
  if (colon == std::string::npos || colon == 0)
    return false;
  const std::string port = address.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const long value = std::stol(port);
  return value >= 1 && value <= 65535;
}

}  // namespace SettingTexts
