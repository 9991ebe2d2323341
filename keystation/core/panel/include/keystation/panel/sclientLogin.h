// The server log-in client: one log-in at a time on a thread of its own,
// through the conference-control service. Built with the log-ins.
#pragma once

#include <ptlib/pstring.h>

class sclientLogin {
 public:
  explicit sclientLogin(const PString& version);
  ~sclientLogin();
  sclientLogin(const sclientLogin&) = delete;
  sclientLogin& operator=(const sclientLogin&) = delete;

  // False when a request still runs or no thread can be made.
  bool SendAuthenticationRequest(const char* user, const char* password, const char* server);
  void LoginThreadProcessing();

 private:
  PString m_version;
};
