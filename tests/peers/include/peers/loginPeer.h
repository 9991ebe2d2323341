// A fake of the conference-control server for the panel's log-in: a TLS
// SOAP server (on the project's own server base) that knows a small table
// of users.
//
// AuthenticateDrovetUser checks the MD5 of the salt followed by the password
// against the table; AuthenticateChannel, whose caller (a trunk host
// channel) sends the password itself over the TLS connection, checks the
// password (both compared in constant time). A known user with the right
// digest or password is answered with status "OK", the user's id and the
// media key of the request's source call number (CallKey of the shared
// secret); an unknown user or a wrong digest or password with status
// "KO:17" and no key. A request without a user name or digest, or
// with a source call number outside 1-32767, is answered with a fault (-1).
// A connection that closes without a request (the panel's probe of its own
// address) is only logged by the base.
//
// The log lines name the user and the call number, never a password, a
// digest or a key. Operations run on the server's one serving thread.
#pragma once

#include <qorp/CQorpLS.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace peers {

class LoginPeer : public CQorpLS {
 public:
  static constexpr const char* kDefaultSalt = "7qtrelbnz";
  static constexpr const char* kDeniedStatus = "KO:17";

  struct User {
    std::string name;
    std::string password;
    int id = 0;
  };

  // Accepts time out after 200 ms, so Stop ends the serving thread soon.
  static SoapServerSettings QuickSettings();

  LoginPeer(std::string secret, std::vector<User> users, std::string salt = kDefaultSalt,
            const SoapServerSettings& settings = QuickSettings());
  ~LoginPeer() override;

  int AuthenticateDrovetUser(char* username, char* hexPaSsmd5Pswd, char* version, char* ipAddress, int srcCallId,
                             ns__qorpl_authresponse_t* response) override;
  int AuthenticateChannel(char* username, char* password, char* version, char* ipAddress, int srcCallId,
                          ns__qorpl_channel_authresponse_t* response) override;

  // Log-ins answered (accepted or denied), faults not counted.
  int Answered() const { return m_answered.load(); }
  int Accepted() const { return m_accepted.load(); }

 private:
  // The id of the user the digest (or, for a channel, the password) is
  // right for, or -1; -2 for a malformed request (answered with a fault).
  int Check(const char* username, const char* secret, bool digest, int srcCallId, const char* operation);

  const std::string m_secret;
  const std::vector<User> m_users;
  const std::string m_salt;
  std::atomic<int> m_answered{0};
  std::atomic<int> m_accepted{0};
};

}  // namespace peers
