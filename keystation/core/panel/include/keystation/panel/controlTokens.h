// The two tokens the panel shows the trunk host's control service: the access
// token on every call, the connection token on CreateConnection only. They
// are read from "control.ini" (section "Control", keys "accessToken" and
// "connectionToken"), a file kept apart from the panel's settings with mode
// 0600; a missing key, an empty value or a file that cannot be read gives
// the built-in default. The file is never written here: a wider mode is
// tightened to 0600 when it is read. Neither token ever reaches a log.
#pragma once

#include <ptlib/pstring.h>

#include <string>

class ControlTokens {
 public:
  static constexpr const char* kDefaultAccessToken = "placeHolder_Vacant";
  static constexpr const char* kDefaultConnectionToken = "Spacer";

  // The defaults.
  ControlTokens();
  ~ControlTokens();
  ControlTokens(const ControlTokens& other) = default;
  ControlTokens& operator=(const ControlTokens& other) = default;

  // Reads the file at path; the defaults for an empty path.
  static ControlTokens Load(const PString& path);

  const std::string& AccessToken() const { return m_accessToken; }
  const std::string& ConnectionToken() const { return m_connectionToken; }

 private:
  std::string m_accessToken;
  std::string m_connectionToken;
};
