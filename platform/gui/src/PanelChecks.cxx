// The text panel's checks of settings and port states.
#include <gui/PanelChecks.h>
#include <gui/PanelWords.h>

#include "SoftPanelText.h"

#include <panelmodel/PanelTypes.h>
#include <panelmodel/panelui.h>

#include <basekit/fcUtf8.h>

#include <cstdint>
#include <utility>

namespace gui {
namespace {

// The text goes through softpanel::Clean before the quotes are added, so every stored or typed
// value shown through this helper is cleaned first.
std::string Quoted(std::string_view text)
{
  return "'" + softpanel::Clean(std::string(text)) + "'";
}

// Wider than the set in BlankWords: a carriage return is trimmed here but does not count there as
// a blank in an address. A line feed is in neither set.
constexpr const char* kBlanks = " \t\r";

// The result is a view into the caller's text, so it must not outlive that text. Text of blanks
// alone gives an empty view; without the early return, substr would throw on the npos start.
std::string_view Trimmed(std::string_view text)
{
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos)
    return {};
  // For " ab " first is 1 and the last non-blank is at 2, so the length is 2 + 1 - 1 = 2.
  return text.substr(first, text.find_last_not_of(kBlanks) + 1 - first);
}

// host:port as the call's address splits it: the host before the first ':',
// the port after it.
std::string_view HostOf(std::string_view address)
{
  // Without a ':' find gives npos and substr keeps the whole text, so "alpha" is all host.
  return address.substr(0, address.find(':'));
}
std::string_view PortOf(std::string_view address)
{
  // No ':' gives an empty port, which IsPort refuses. With two, as in "a:b:c", the port is "b:c"
  // and fails the digit check.
  const size_t colon = address.find(':');
  return colon == std::string_view::npos ? std::string_view() : address.substr(colon + 1);
}

// Five characters are enough for 65535. Leading zeros pass, so "00080" is port 80, while "65536"
// passes the length check and fails the range.
bool IsPort(std::string_view text)
{
  // No blanks: the call's address takes the text as it stands.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  // WholeNumber would trim blanks by itself, so the digit check above has to come first to keep
  // "80 " from passing as a port.
  const std::optional<unsigned long> value = WholeNumber(text);
  return value && *value >= 1 && *value <= 65535;
}

// A key's text as written, nothing when it is not written: a stored value
// never holds a line break, so one stands for a missing key.
std::optional<std::string> Written(CPanelUI& panel, const char* section, const char* key)
{
  const PString missing("\n");
  const PString text = panel.GetFromConfigFile(section, key, missing);
  if (text == missing)
    return std::nullopt;
  // An empty text from the panel is still returned as a value; only the line-break marker means
  // that the key is missing.
  return std::string(text);
}

// Why an address taken as it stands, blanks included, cannot be used for a
// blank it holds: the words after the quoted text, or nothing without one.
std::optional<std::string> BlankWords(std::string_view text, const std::string& taker)
{
  constexpr const char* kBlank = " \t";
  if (text.find_first_of(kBlank) == std::string_view::npos)
    return std::nullopt;
  const std::string_view inner = Trimmed(text);
  // A blank between other characters wins when there are blanks at the ends too: " a b:1" is said
  // to hold a blank, "a:1 " to have one before or after it.
  const bool inside = inner.find_first_of(kBlank) != std::string_view::npos;
  return std::string(inside ? "holds a blank" : "has a blank before or after it") + ", which " + taker +
      " takes as part of the address: remove it";
}

// The end reasons of a call that the media server's address explains.
constexpr int kEndedByCallerAbort = 6;
constexpr int kEndedByOffline = 21;

// With usemediaip off the address is put together from two keys, as in MediaCallAddress, so the
// advice has to name both.
std::string CheckAdvice(const MediaCallSettings& settings)
{
  return settings.useMediaIp ? "check [Client Config] mediaserver"
                             : "check [Client Config] mediaserver's port and loginserver's host (usemediaip is off)";
}

}  // namespace

// Accepts decimal digits with blanks around them; a sign, a point or an empty text gives nothing.
// The limit of nine digits keeps the value at 999999999 or less, which fits a 32-bit unsigned
// long, so the sum below cannot overflow.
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

// Gives words only when the reading was not taken, and then names the value that is used instead.
// The dereference of stored relies on ReadTimeout reporting a missing text as taken.
std::optional<std::string> TimeoutNotice(const SettingTexts::TimeoutKey& key, const std::optional<std::string>& stored)
{
  // The program's own reading: what is said here is what it does.
  const SettingTexts::TimeoutReading reading = SettingTexts::ReadTimeout(key, stored);
  if (reading.taken)
    return std::nullopt;
  return "[" + std::string(key.section) + "] " + key.key + " " + Quoted(*stored) +
      " not taken: " + SettingTexts::TimeoutRefusalWords(reading) + "; " + key.waiter + " uses " +
      std::to_string(reading.value) + " " + key.unitSymbol;
}

std::optional<std::string> LoginServerRefusal(const std::string& written)
{
  // Text of blanks alone counts as not set, so this test stands before the blank check, which
  // would otherwise report it as an address with a blank.
  if (Trimmed(written).empty())
    return "log-in refused: [Client Config] loginserver has not been set";
  // The log-in's address is the text as written: a blank is its fault
  // wherever it stands (the port check would miss one before the host).
  if (auto blank = BlankWords(written, "the log-in"))
    return "log-in refused: [Client Config] loginserver " + Quoted(written) + " " + *blank;
  if (SettingTexts::ServerAddressUsable(written))
    return std::nullopt;
  return "log-in refused: [Client Config] loginserver " + Quoted(written) + " is not host:port with a port 1..65535";
}

// With usemediaip off, loginserver "alpha:7000" and mediaserver "beta:4000" give "alpha:4000". The
// host is trimmed but the port is kept as written, which is why MediaServerRefusal looks for
// blanks in the port.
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
    // Asked before the host:port check, since a blank in the port would fail that one too and get
    // the less exact message.
    if (auto blank = BlankWords(written, "the server call"))
      return "log-in refused: [Client Config] mediaserver " + Quoted(written) + " " + *blank;
    // The host must hold more than blanks: ":4000" is refused here, although it passes when
    // usemediaip is off.
    if (!Trimmed(HostOf(written)).empty() && IsPort(PortOf(written)))
      return std::nullopt;
    return "log-in refused: [Client Config] mediaserver " + Quoted(written) + " is not host:port with a port 1..65535";
  }
  const std::string kUsedPart =
      " (usemediaip is off: the media call goes to the log-in server's host on mediaserver's port)";
  // Only the port is used, as written.
  if (PortOf(written).find_first_of(" \t") != std::string_view::npos)
    return "log-in refused: [Client Config] mediaserver " + Quoted(written) +
        " has a blank in its port, which the server call takes as part of the port: remove it" + kUsedPart;
  // The host part of mediaserver is not looked at in this mode, so ":4000" or "beta:4000" will do
  // equally.
  if (IsPort(PortOf(written)))
    return std::nullopt;
  return "log-in refused: [Client Config] mediaserver " + Quoted(written) + " has no port 1..65535" + kUsedPart;
}

// The first fault found is the one reported. The log-in server comes first because, with
// usemediaip off, the media call borrows its host and MediaServerRefusal does not check that host.
std::optional<std::string> LogInRefusal(const MediaCallSettings& settings)
{
  if (auto refusal = LoginServerRefusal(settings.loginServer))
    return refusal;
  return MediaServerRefusal(settings);
}

// Covers control characters from U+007F to U+009F, which XML 1.0 admits. The message gives the
// character's name and its place but does not repeat the user name or password.
std::optional<std::string> TypedLogInRefusal(std::string_view user, std::string_view password)
{
  for (const auto& [what, text] : {std::pair{"the user name", user}, std::pair{"the password", password}}) {
    // Ends the whole check, not just this field: if the user name is refused here, the password is
    // not looked at. The walk below therefore runs only on text that FCXmlTextRefusal has
    // accepted.
    if (!FCXmlTextRefusal(what, text).empty())
      return std::nullopt;  // the core names it
    // Steps by whole characters while at counts bytes, so the reported place is a byte number
    // starting at 1. In "a", U+00E9, U+0085 the second character takes two bytes, and the fault is
    // at byte 4.
    for (size_t at = 0; at < text.size();) {
      const size_t length = FCUtf8CharacterLength(text.substr(at));
      const uint32_t character = FCUtf8Decode(text.substr(at, length));
      if (character >= 0x7F && character <= 0x9F)
        return "log-in refused: " + std::string(what) + " holds " + FCCharacterName(character) +
            ", a control character (at byte " + std::to_string(at + 1) + "); nothing sent";
      at += length;
    }
  }
  return std::nullopt;
}

// Only the two end reasons above get words; for any other the caller gets nothing. The address
// comes from MediaCallAddress, so it follows the usemediaip choice.
std::optional<std::string> ServerCallEndWords(int reason, const MediaCallSettings& settings)
{
  const std::string address = Quoted(MediaCallAddress(settings));
  if (reason == kEndedByOffline)
    return "the media server at " + address + " did not answer the call (not online): " + CheckAdvice(settings);
  if (reason == kEndedByCallerAbort)
    return "the call to the media server at " + address + " was given up: " + CheckAdvice(settings);
  return std::nullopt;
}

// "call to 'iax2:x@host' failed" becomes "call to the called party failed". Text without such a
// party is only cleaned.
std::string ShownErrorText(const std::string& text)
{
  // A party text is quoted and names its endpoint first ("'iax2:...@host'");
  // it ends at the last quote, since a user name in it may hold one.
  const size_t open = text.find("'iax2:");
  if (open == std::string::npos)
    return softpanel::Clean(text);
  // The search finds at least the opening quote, so close is never npos. If it finds only that
  // one, the party text has no end and everything from it onwards is dropped.
  const size_t close = text.rfind('\'');
  const std::string rest = close > open ? text.substr(close + 1) : std::string();
  return softpanel::Clean(text.substr(0, open) + "the called party" + rest);
}

// An empty text takes the default port, but blanks alone are refused. A refusal is port 0 together
// with its words; an accepted port comes with empty words.
ControlPort TrunkhostControlPort(const std::string& written, int defaultPort)
{
  if (written.empty())
    return {defaultPort, {}};
  const std::string_view text = Trimmed(written);
  // Blanks around the port are allowed here, unlike in the server addresses. IsPort has accepted
  // the text, so WholeNumber has a value to dereference.
  if (IsPort(text))
    return {static_cast<int>(*WholeNumber(text)), {}};
  return {0,
          "trunk host control port " + Quoted(written) + " is not a port (1..65535): check [Control] nubraListenPort"};
}

std::optional<std::string> TrunkhostControlHostRefusal(const std::string& written)
{
  // The text as the control client gets it, by the core's own reading.
  const SettingTexts::ControlHostFault fault = SettingTexts::JudgeControlHost(written);
  const std::string head =
      "trunk host control address " + Quoted(written) + " " + SettingTexts::ControlHostFaultWords(fault);
  switch (fault) {
    case SettingTexts::ControlHostFault::None:
      return std::nullopt;
    case SettingTexts::ControlHostFault::Empty:
      return head +
          ": set [Control] nubraListenIP to the trunk host's host name or address (127.0.0.1 on this machine)";
    case SettingTexts::ControlHostFault::Blank:
      return head + ": remove it from [Control] nubraListenIP";
    case SettingTexts::ControlHostFault::IPv6:
      return head + ": set [Control] nubraListenIP to a host name or IPv4 address (127.0.0.1 on this machine)";
    case SettingTexts::ControlHostFault::NotAHost:
      return head + ": check [Control] nubraListenIP";
  }
  return std::nullopt;
}

const char* const kLocalDisablePortRefusal =
    "refused: trunk host control is off here ([trunkhost] local_disable): connect ports on the trunk host's own "
    "controller";

// connectAsked stands for a connect that was requested and that the status may not show yet. It
// blocks a second connect, and it permits a disconnect whatever the status is, since that
// withdraws the request.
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

// Two separate findings: a written name without its final '.', and a device that is not present.
// The first is reported even if the shortened name matches a device, and takes in the second when
// both hold.
std::optional<std::string> SoundDeviceNotice(const SoundDeviceChoice& choice)
{
  // What a call does with a device that is not present.
  const std::string instead = choice.listed.empty()
      ? "no " + choice.kind + " device is listed: a call cannot start"
      : "a call uses the first listed device " + Quoted(choice.listed.front()) + " and writes it to " + choice.key;
  // The stored form ends with one '.', which the reading drops: a name
  // written by hand without it loses its last character.
  if (choice.written && !choice.written->empty() && choice.written->back() != '.') {
    // A written "Speakers" is read as "Speaker", so both forms are shown to make the lost letter
    // visible.
    const std::string head = choice.kind + " device " + Quoted(*choice.written) + " ([Settings] " + choice.key +
        ") is read as " + Quoted(choice.named) + ": a name written by hand ends with '.'";
    if (choice.present || choice.named.empty())
      return head;
    return head + "; " + instead;
  }
  // An empty name means that no device was chosen, so there is nothing to report as absent.
  if (choice.present || choice.named.empty())
    return std::nullopt;
  const std::string head =
      choice.kind + " device " + Quoted(choice.named) + " ([Settings] " + choice.key + ") is not present";
  if (choice.listed.empty())
    return head + ", and " + instead;
  return head + ": " + instead;
}

// Notices do not stop the log-in, unlike the refusals above. Timeouts come first, then the sound
// devices.
std::vector<std::string> LogInNotices(CPanelUI& panel)
{
  std::vector<std::string> notices;
  for (const SettingTexts::TimeoutKey* key : {&SettingTexts::kLoginTimeout, &SettingTexts::kDataTimeout})
    if (auto notice = TimeoutNotice(*key, Written(panel, key->section, key->key)))
      notices.push_back(std::move(*notice));
  for (std::string& notice : SoundDeviceNotices(panel))
    notices.push_back(std::move(notice));
  return notices;
}

// The comparison is exact, so "aes" or " AES" gets the notice, and so does an empty written value.
// A missing key gets none.
std::optional<std::string> MatrixEncryptionNotice(const std::optional<std::string>& written)
{
  if (!written || *written == "Disabled" || *written == "AES")
    return std::nullopt;
  return "[Quintar Config] encryption " + Quoted(*written) +
      " is neither Disabled nor AES: the matrix call reads it as AES (any text but Disabled); write Disabled or "
      "AES without blanks or quotes";
}

std::vector<std::string> MatrixLogInNotices(CPanelUI& panel)
{
  std::vector<std::string> notices;
  if (auto notice = MatrixEncryptionNotice(Written(panel, "Quintar Config", "encryption")))
    notices.push_back(std::move(*notice));
  return notices;
}

std::vector<std::string> StartNotices(CPanelUI& panel)
{
  return LogInNotices(panel);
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
  // Filled by position, so the order must stay that of SoundDeviceChoice's fields: kind, key,
  // written, named, present, listed. The raw text and the panel's reading of it are both kept, as
  // SoundDeviceNotice compares them.
  const SoundDeviceChoice choices[] = {
      {"playback", "playsounddevice", Written(panel, "Settings", "playsounddevice"),
       std::string(panel.GetSelectedPlayerSoundDevice(false)), panel.SelectedPlayerSoundDeviceExists() != 0,
       names(panel.GetPlayerSoundDevices())},
      {"capture", "recordsounddevice", Written(panel, "Settings", "recordsounddevice"),
       std::string(panel.GetSelectedRecorderSoundDevice(false)), panel.SelectedRecorderSoundDeviceExists() != 0,
       names(panel.GetRecorderSoundDevices())},
  };
  std::vector<std::string> notices;
  for (const SoundDeviceChoice& choice : choices)
    if (auto notice = SoundDeviceNotice(choice))
      notices.push_back(std::move(*notice));
  return notices;
}

MediaCallSettings ReadMediaCallSettings(CPanelUI& panel)
{
  // Also filled by position: the media server comes before the log-in server, and as both are
  // strings a swap would still compile.
  return {panel.IsMediaIpEnabled() != 0, std::string(panel.GetMediaServer()), std::string(panel.GetLoginServer())};
}

std::optional<std::string> LogInRefusal(CPanelUI& panel)
{
  return LogInRefusal(ReadMediaCallSettings(panel));
}

}  // namespace gui
