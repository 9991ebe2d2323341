// The matrix log-in client: one log-in at a time on a thread of its own,
// through the matrix controller. Built with the log-ins.
#pragma once

class qclientLogin {
 public:
  qclientLogin();
  ~qclientLogin();
  qclientLogin(const qclientLogin&) = delete;
  qclientLogin& operator=(const qclientLogin&) = delete;

  bool SendAuthenticationRequest(const char* name, const char* password, const char* host, unsigned short port);
  void LoginThreadProcessing();
};
