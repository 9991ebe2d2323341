// The readings of setting texts that the configuration and the GUI share.
#include <panelmodel/settings/SettingTexts.h>

#include <arpa/inet.h>

#include <limits>

namespace SettingTexts {

// Only digits count between the outer blanks and tabs: " 5 " gives 5 and "007" gives 7, while
// "+5", "1 0" and "3.5" give the default.
TimeoutReading ReadTimeout(const TimeoutKey& key, const std::optional<std::string>& stored)
{
  // The result for a missing key and for a text that is no whole number above 0. Only the missing
  // key leaves it marked as taken.
  const TimeoutReading fallback{key.defaultValue, !stored.has_value()};
  if (!stored)
    return fallback;
  const std::string& text = *stored;
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos)
    return fallback;
  const size_t last = text.find_last_not_of(" \t");
  long long value = 0;
  bool tooLarge = false;
  for (size_t i = first; i <= last; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9')
      return fallback;
    // Past the limit the rest is only checked for digits.
    if (!tooLarge)
      value = value * 10 + (c - '0');
    // Once above INT_MAX the value stops growing, so it cannot overflow however many digits
    // follow. The flag is acted on only after the loop: "99999999999x" is therefore no number at
    // all, not a number that is too large.
    if (value > std::numeric_limits<int>::max())
      tooLarge = true;
  }
  if (tooLarge)
    return {key.defaultValue, false, true};
  if (value < 1)
    return fallback;
  return {static_cast<int>(value), true};
}

std::string TimeoutRefusalWords(const TimeoutReading& reading)
{
  if (reading.tooLarge)
    return "too large (at most " + std::to_string(std::numeric_limits<int>::max()) + ")";
  return "not a whole number above 0";
}

// Splits at the first colon, so a second one lands in the port text and fails the digit test:
// "host:80" passes, "a:b:80" does not. Of the host it asks only that it is not empty.
bool ServerAddressUsable(const std::string& address)
{
  const size_t colon = address.find(':');
  if (colon == std::string::npos || colon == 0)
    return false;
  const std::string port = address.substr(colon + 1);
  // Digits only and at most five of them, so std::stol can neither throw nor overflow: the largest
  // value it can give is 99999, which the range test refuses.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const long value = std::stol(port);
  return value >= 1 && value <= 65535;
}

namespace {

constexpr const char* kBlanks = " \t";

bool HostCharacter(char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

// An IPv6 address, in brackets or not, with a zone or not.
bool IPv6Address(std::string text)
{
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  // inet_pton takes no zone, so it is cut off first: "[fe80::1%eth0]" ends up as "fe80::1".
  // Without a '%' the text stays whole.
  text = text.substr(0, text.find('%'));
  in6_addr address{};
  return !text.empty() && ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

}  // namespace

// Judges the text inside the outer blanks first, so a fault there wins: " ::1" is IPv6, not Blank.
// Blank remains for a text whose only fault is the blanks around it.
ControlHostFault JudgeControlHost(const std::string& written)
{
  const size_t first = written.find_first_not_of(kBlanks);
  if (first == std::string::npos)
    return ControlHostFault::Empty;
  const std::string inner = written.substr(first, written.find_last_not_of(kBlanks) + 1 - first);
  for (char c : inner)
    if (!HostCharacter(c))
      return IPv6Address(inner) ? ControlHostFault::IPv6 : ControlHostFault::NotAHost;
  return inner.size() == written.size() ? ControlHostFault::None : ControlHostFault::Blank;
}

std::string ControlHostFaultWords(ControlHostFault fault)
{
  switch (fault) {
    case ControlHostFault::None:
      return std::string();
    case ControlHostFault::Empty:
      return "is empty";
    case ControlHostFault::Blank:
      return "has a blank before or after it, which the control client would take as part of the address";
    case ControlHostFault::IPv6:
      return "is an IPv6 address, which is not taken";
    case ControlHostFault::NotAHost:
      return "is not a host name or address";
  }
  // Reached only by a value that is none of the enumerators.
  return std::string();
}

}  // namespace SettingTexts
