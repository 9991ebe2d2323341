// What the text panel's source files share: printable text, number
// parsing, the lines that name ports and keys, and the core's tokens and
// result codes the panel reads.
#pragma once

#include <basekit/fcLogText.h>
#include <basekit/fcUtf8.h>
#include <gui/PanelWords.h>
#include <ptlib/pstring.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace softpanel {

// Printable text: control characters (the 8-bit ones too, U+0080 to
// U+009F, which a terminal may take as escapes) and each byte that does not
// belong to a well-formed UTF-8 character become '?', so a pushed text
// cannot move the cursor or forge a second line. Every text from outside
// the panel passes here before it is printed: the server's and the core's
// (chats, names, error texts) and the settings' as written. The logs write
// the same pieces out (FCEscapeControls).
inline std::string Clean(const std::string& text)
{
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    const FCTextPiece piece = FCFirstTextPiece(std::string_view(text).substr(at));
    if (piece.shown)
      out.append(text, at, piece.length);
    else
      out += '?';
    at += piece.length;
  }
  return out;
}

inline std::string Clean(const PString& text)
{
  return Clean(std::string(text.c_str()));
}

inline std::string Quote(const PString& text)
{
  return "'" + Clean(text) + "'";
}

// A whole number of at most 20 digits, nothing else.
inline bool ParseU64(const std::string& text, uint64_t& value)
{
  if (text.empty() || text.size() > 20)
    return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - digit) / 10)
      return false;
    v = v * 10 + digit;
  }
  value = v;
  return true;
}

// A wait in words: whole seconds, or milliseconds.
inline std::string WaitText(std::chrono::milliseconds wait)
{
  return wait.count() % 1000 == 0 ? std::to_string(wait.count() / 1000) + " s" : std::to_string(wait.count()) + " ms";
}

// A port's key in the tables: its direction and index.
inline uint32_t PortKey(int direction, int portIndex)
{
  return (static_cast<uint32_t>(direction) << 16) | (static_cast<uint32_t>(portIndex) & 0xFFFF);
}

inline std::string PortName(int direction, int portIndex)
{
  return gui::Direction(direction) + " port " + std::to_string(portIndex);
}

inline std::string PortLine(int direction, int portIndex, int status, uint32_t channelId)
{
  return PortName(direction, portIndex) + ": " + gui::PortStatus(status) + ", channel " + std::to_string(channelId);
}

inline std::string KeyText(uint64_t confId, const std::string& name, int state, int permission, bool ifb)
{
  return std::to_string(confId) + " '" + Clean(name) + "' " + gui::ConferenceState(state) + ", permission " +
      gui::Permission(permission) + (ifb ? ", IFB" : "");
}

// The usage line of a command (from the command table).
std::string UsageOf(const std::string& command);

constexpr const char* kServerToken = "IVR";
// The core's matrix token while it holds no matrix call.
constexpr const char* kMatrixToken = "QNT";
// The log-in results that bring the server call and the matrix call up.
constexpr int kServerLoginAccepted = 130;
constexpr int kMatrixLoginAccepted = 153;
// The core's answer to a matrix log-in while one is under way.
constexpr int kMatrixLoginUnderWay = 155;

}  // namespace softpanel
