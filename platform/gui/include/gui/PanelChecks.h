// The text panel's checks of settings and port states: each decides from
// what the panel has read whether a command may go on, or whether a setting
// deserves a word before it takes effect, and answers the line to print
// (nothing when all is well). The pure checks take values and are tested
// alone; the readers below them take those values from the panel's UI API.
#pragma once

#include <panelmodel/settings/SettingTexts.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

class CPanelUI;

namespace gui {

// A whole number with no sign and nothing but blanks around it.
std::optional<unsigned long> WholeNumber(std::string_view text);

// A time-out key ([Settings] login_timeout, data_timeout) as stored (nothing
// when not written): the line naming a text the program does not take, read
// by the program's own rule, with the default it uses instead.
std::optional<std::string> TimeoutNotice(const SettingTexts::TimeoutKey& key, const std::optional<std::string>& stored);

// Why a log-in is refused before it starts for [Client Config] loginserver as
// written: not set, a blank in it (the log-in takes the text as written), or
// not an address the log-in can use (the log-in's own rule), named as
// written.
std::optional<std::string> LoginServerRefusal(const std::string& written);

// The settings that decide where the server call goes: with usemediaip on,
// to mediaserver's host and port; otherwise to the log-in server's host on
// mediaserver's port.
struct MediaCallSettings {
  bool useMediaIp = false;
  std::string mediaServer;
  std::string loginServer;
};
// The address the server call goes to, as the call is placed.
std::string MediaCallAddress(const MediaCallSettings& settings);
// Why a log-in is refused before it starts: the part of mediaserver that the
// call uses holds a blank (the call takes it as written), or is not a host
// and a port 1..65535.
std::optional<std::string> MediaServerRefusal(const MediaCallSettings& settings);
// Why a log-in is refused before it starts: the log-in server's address
// first, then the media server's.
std::optional<std::string> LogInRefusal(const MediaCallSettings& settings);
// Why a typed log-in name and password are refused before anything is sent:
// DEL (U+007F) or a C1 control (U+0080..U+009F), terminal controls that XML
// texts carry, named with the byte it starts at. The name is judged first;
// a text the core refuses itself (not UTF-8, or holding a character no XML
// text carries, such as ESC) is left to it, and so is the password after a
// name it refuses.
std::optional<std::string> TypedLogInRefusal(std::string_view user, std::string_view password);
// The words for an end of the server call that the media server's address
// explains (the far end not online, the call given up), said before the end
// line; nothing for other ends.
std::optional<std::string> ServerCallEndWords(int reason, const MediaCallSettings& settings);
// An error report's text as shown, printable (softpanel's Clean): a call's
// party (it carries the call's keys) reads "the called party".
std::string ShownErrorText(const std::string& text);

// The trunk host's control port as [Control] nubraListenPort holds it: the
// port (defaultPort when nothing is written), or the refusal naming the text.
struct ControlPort {
  int port = 0;
  std::string refusal;  // empty when the port is taken
};
ControlPort TrunkhostControlPort(const std::string& written, int defaultPort);
// Why [Control] nubraListenIP as the control client would get it (as
// written) cannot reach a trunk host: empty or blank, a blank before or
// after a host, an IPv6 address, or not a host name or IPv4 address, by the
// core's own reading (SettingTexts::JudgeControlHost). Nothing when it can.
std::optional<std::string> TrunkhostControlHostRefusal(const std::string& written);

// A port command with [trunkhost] local_disable set: this panel controls no
// trunk host.
extern const char* const kLocalDisablePortRefusal;
// Why a connect or disconnect of a port is refused in its present state (its
// last reported status, and whether a connect was asked for and has not
// reached "connected" yet); portName reads "input (1) port 0".
std::optional<std::string> PortStateRefusal(bool connect, const std::string& portName, int status, bool connectAsked);

// One sound device as the call's start will take it: the kind ("playback",
// "capture"), its [Settings] key, the text written there (nothing when not
// written), the name read from it, whether the panel finds that name, and
// the devices listed in that direction.
struct SoundDeviceChoice {
  std::string kind;
  std::string key;
  std::optional<std::string> written;
  std::string named;
  bool present = false;
  std::vector<std::string> listed;
};
// The line saying that the named device is not present and which one a call
// uses instead (the first listed, written to the key); nothing when it is
// present or no device is named. A text written without the closing '.' of
// the stored form is quoted as written beside the name read from it (one
// character short).
std::optional<std::string> SoundDeviceNotice(const SoundDeviceChoice& choice);

// Readers: the same checks with the values read through the panel.
// The settings not taken as written, said before each log-in's request: the
// time-outs, then the sound devices.
std::vector<std::string> LogInNotices(CPanelUI& panel);
// The same, said at start.
std::vector<std::string> StartNotices(CPanelUI& panel);
// [Quintar Config] encryption as written (nothing when not written): the
// line naming a text that is neither Disabled nor AES, which the matrix
// call reads as AES (any text but Disabled is AES), so a blank or quotes
// around Disabled encrypt the call; nothing for the two it names.
std::optional<std::string> MatrixEncryptionNotice(const std::optional<std::string>& written);
// The settings not taken as written, said before each matrix log-in.
std::vector<std::string> MatrixLogInNotices(CPanelUI& panel);
std::vector<std::string> SoundDeviceNotices(CPanelUI& panel);
MediaCallSettings ReadMediaCallSettings(CPanelUI& panel);
std::optional<std::string> LogInRefusal(CPanelUI& panel);

}  // namespace gui
