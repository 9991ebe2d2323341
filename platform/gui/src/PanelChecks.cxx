// The text panel's checks of settings and port states.
#include <gui/PanelChecks.h>
#include <gui/PanelWords.h>

#include <panelmodel/PanelTypes.h>
#include <panelmodel/panelui.h>

#include <cstdint>
#include <limits>

namespace gui {
namespace {

// Printable text: control characters become '?'.
std::string Printable(std::string_view text)
{
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text)
    out += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
  return out;
}

std::string Quoted(std::string_view text)
{
  return "'" + Printable(text) + "'";
}

constexpr const char* kBlanks = " \t\r";

std::string_view Trimmed(std::string_view text)
{
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos)
    return {};
  return text.substr(first, text.find_last_not_of(kBlanks) + 1 - first);
}

// host:port as the call's address splits it: the host before the first ':',
// the port after it.
std::string_view HostOf(std::string_view address)
{
  return address.substr(0, address.find(':'));
}
std::string_view PortOf(std::string_view address)
{
  const size_t colon = address.find(':');
  return colon == std::string_view::npos ? std::string_view() : address.substr(colon + 1);
}

bool IsPort(std::string_view text)
{
  // No blanks: the call's address takes the text as it stands.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  const std::optional<unsigned long> value = WholeNumber(text);
  return value && *value >= 1 && *value <= 65535;
}

// The log-in's time-out when the stored one is not taken.
constexpr int kDefaultLoginTimeoutMs = 3000;

// The end reasons of a call that the media server's address explains.
constexpr int kEndedByCallerAbort = 6;
constexpr int kEndedByOffline = 21;

std::string CheckAdvice(const MediaCallSettings& settings)
{
  return settings.useMediaIp ? "check [Client Config] mediaserver"
                             : "check [Client Config] mediaserver's port and loginserver's host (usemediaip is off)";
}

}  // namespace

std::optional<unsigned long> WholeNumber(std::string_view text)
{
  const std::string_view digits = Trimmed(text);
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  unsigned long value = 0;
  for (char c : digits)
    value = value * 10 + static_cast<unsigned long>(c - '0');
  return value;
}

std::optional<std::string> LoginTimeoutNotice(const std::string& stored)
{
  // The core takes a whole number from 1 to the largest int, blanks around
  // it allowed. An empty text is taken for a missing key (the core says
  // so in its log).
  if (stored.empty())
    return std::nullopt;
  const std::string_view digits = Trimmed(stored);
  bool taken = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  unsigned long long value = 0;
  for (size_t i = 0; taken && i < digits.size(); ++i) {
    value = value * 10 + static_cast<unsigned long long>(digits[i] - '0');
    taken = value <= static_cast<unsigned long long>(std::numeric_limits<int>::max());
  }
  if (taken && value > 0)
    return std::nullopt;
  return "login_timeout " + Quoted(stored) + " not taken: not a whole number above 0; the log-in uses " +
      std::to_string(kDefaultLoginTimeoutMs);
}

std::string MediaCallAddress(const MediaCallSettings& settings)
{
  if (settings.useMediaIp)
    return settings.mediaServer;
  return std::string(Trimmed(HostOf(settings.loginServer))) + ":" + std::string(PortOf(settings.mediaServer));
}

std::optional<std::string> MediaServerRefusal(const MediaCallSettings& settings)
{
  const std::string& written = settings.mediaServer;
  if (settings.useMediaIp) {
    if (!Trimmed(HostOf(written)).empty() && IsPort(PortOf(written)))
      return std::nullopt;
    return "log-in refused: [Client Config] mediaserver " + Quoted(written) + " is not host:port with a port 1..65535";
  }
  if (IsPort(PortOf(written)))
    return std::nullopt;
  return "log-in refused: [Client Config] mediaserver " + Quoted(written) +
      " has no port 1..65535 (usemediaip is off: the media call goes to the log-in server's host on "
      "mediaserver's port)";
}

std::optional<std::string> ServerCallEndWords(int reason, const MediaCallSettings& settings)
{
  const std::string address = Quoted(MediaCallAddress(settings));
  if (reason == kEndedByOffline)
    return "the media server at " + address + " did not answer the call (not online): " + CheckAdvice(settings);
  if (reason == kEndedByCallerAbort)
    return "the call to the media server at " + address + " was given up: " + CheckAdvice(settings);
  return std::nullopt;
}

std::string ShownErrorText(const std::string& text)
{
  // A party text is quoted and names its endpoint first ("'iax2:...@host'");
  // it ends at the last quote, since a user name in it may hold one.
  const size_t open = text.find("'iax2:");
  if (open == std::string::npos)
    return Printable(text);
  const size_t close = text.rfind('\'');
  const std::string rest = close > open ? text.substr(close + 1) : std::string();
  return Printable(text.substr(0, open) + "the called party" + rest);
}

ControlPort TrunkhostControlPort(const std::string& written, int defaultPort)
{
  if (written.empty())
    return {defaultPort, {}};
  const std::string_view text = Trimmed(written);
  if (IsPort(text))
    return {static_cast<int>(*WholeNumber(text)), {}};
  return {0,
          "trunk host control port " + Quoted(written) + " is not a port (1..65535): check [Control] nubraListenPort"};
}

std::optional<std::string> TrunkhostControlHostRefusal(const std::string& written)
{
  const std::string_view text = Trimmed(written);
  if (text.empty())
    return "trunk host control address " + Quoted(written) +
        " is empty: set [Control] nubraListenIP to the trunk host's host name or address (127.0.0.1 on this machine)";
  // A host name or an IPv4 address: the port comes from nubraListenPort,
  // and nothing else may ride along in the address the client is given.
  for (char c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter && c != '.' && c != '-' && c != '_')
      return "trunk host control address " + Quoted(written) +
          " is not a host name or address: check [Control] nubraListenIP";
  }
  return std::nullopt;
}

const char* const kLocalDisablePortRefusal =
    "refused: trunk host control is off here ([trunkhost] local_disable): connect ports on the trunk host's own "
    "controller";

std::optional<std::string> PortStateRefusal(bool connect, const std::string& portName, int status, bool connectAsked)
{
  if (connect) {
    if (status == PORT_STATUS_CONNECTED || status == PORT_STATUS_CONNECTING)
      return "refused: " + portName + " is " + PortStatus(status) + " already";
    if (connectAsked)
      return "refused: " + portName + " is being connected already (type 'disconnectport' to withdraw the connect)";
    return std::nullopt;
  }
  if (connectAsked || status == PORT_STATUS_CONNECTED || status == PORT_STATUS_CONNECTING)
    return std::nullopt;
  if (status == PORT_STATUS_DISCONNECTING)
    return "refused: " + portName + " is " + PortStatus(status) + " already";
  return "refused: " + portName + " is " + PortStatus(status) + ": there is nothing to disconnect";
}

std::optional<std::string> SoundDeviceNotice(const SoundDeviceChoice& choice)
{
  if (choice.present || choice.named.empty())
    return std::nullopt;
  const std::string head =
      choice.kind + " device " + Quoted(choice.named) + " ([Settings] " + choice.key + ") is not present";
  if (choice.listed.empty())
    return head + ", and no " + choice.kind + " device is listed: a call cannot start";
  return head + ": a call uses the first listed device " + Quoted(choice.listed.front()) + " and writes it to " +
      choice.key;
}

std::vector<std::string> StartNotices(CPanelUI& panel)
{
  std::vector<std::string> notices;
  if (auto notice = LoginTimeoutNotice(std::string(panel.GetFromConfigFile("Settings", "login_timeout", ""))))
    notices.push_back(std::move(*notice));
  for (std::string& notice : SoundDeviceNotices(panel))
    notices.push_back(std::move(notice));
  return notices;
}

std::vector<std::string> SoundDeviceNotices(CPanelUI& panel)
{
  // With hands-free in use a call takes the hands-free devices, which the
  // panel's checks do not cover.
  if (panel.GetUseHandsFree() != 0)
    return {};
  auto names = [](const PStringArray& list) {
    std::vector<std::string> out;
    for (PINDEX i = 0; i < list.GetSize(); ++i)
      out.emplace_back(list[i]);
    return out;
  };
  const SoundDeviceChoice choices[] = {
      {"playback", "playsounddevice", std::string(panel.GetSelectedPlayerSoundDevice(false)),
       panel.SelectedPlayerSoundDeviceExists() != 0, names(panel.GetPlayerSoundDevices())},
      {"capture", "recordsounddevice", std::string(panel.GetSelectedRecorderSoundDevice(false)),
       panel.SelectedRecorderSoundDeviceExists() != 0, names(panel.GetRecorderSoundDevices())},
  };
  std::vector<std::string> notices;
  for (const SoundDeviceChoice& choice : choices)
    if (auto notice = SoundDeviceNotice(choice))
      notices.push_back(std::move(*notice));
  return notices;
}

MediaCallSettings ReadMediaCallSettings(CPanelUI& panel)
{
  return {panel.IsMediaIpEnabled() != 0, std::string(panel.GetMediaServer()), std::string(panel.GetLoginServer())};
}

}  // namespace gui
