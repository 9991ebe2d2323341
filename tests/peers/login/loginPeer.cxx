/*
 * Answers two log-in operations from a user list given at construction, one taking a salted MD5
 * digest and the other the plain password. Both handlers go through Check and turn its result into
 * a fault, a denial or an acceptance. An accepted caller also receives a key derived from the
 * shared secret and the call number it sent.
 */
#include <peers/loginPeer.h>

#include <peers/peerKeys.h>

#include <basekit/fcLogger.h>

#include <openssl/crypto.h>

#include <cstring>

namespace peers {

namespace {

constexpr int kHighestCallNumber = 0x7FFF;

}  // namespace

SoapServerSettings LoginPeer::QuickSettings()
{
  SoapServerSettings settings = DefaultSettings();
  settings.acceptTimeoutMs = 200;
  return settings;
}

LoginPeer::LoginPeer(std::string secret, std::vector<User> users, std::string salt, const SoapServerSettings& settings)
    : CQorpLS(settings), m_secret(std::move(secret)), m_users(std::move(users)), m_salt(std::move(salt))
{}

LoginPeer::~LoginPeer()
{
  // Serving stops here because the handlers read the secret, users and salt, which are destroyed
  // before the base destructor runs.
  StopServing();
}

// Returns the user's id, -1 for a refusal or -2 for a malformed request, so ids must not be
// negative.
int LoginPeer::Check(const char* username, const char* secret, bool digest, int srcCallId, const char* operation)
{
  if (username == nullptr || *username == '\0' || secret == nullptr || *secret == '\0' || srcCallId < 1 ||
      srcCallId > kHighestCallNumber) {
    FCLOG(2,
          "[PEER][LOGIN]" << operation << ": malformed request (user, digest or call number " << srcCallId
                          << " missing or out of range), answered with a fault");
    return -2;
  }
  for (const User& user : m_users) {
    if (user.name != username)
      continue;
    // The salt comes before the password, and the hex is lower case, so an upper-case digest is
    // refused.
    const std::string expected = digest ? Md5Hex(m_salt + user.password) : user.password;
    // The length test comes first because CRYPTO_memcmp reads expected.size() bytes from both
    // sides.
    const bool same =
        std::strlen(secret) == expected.size() && CRYPTO_memcmp(secret, expected.data(), expected.size()) == 0;
    FCLOG(4,
          "[PEER][LOGIN]" << operation << ": user " << username << ", call number " << srcCallId << ": "
                          << (same ? "accepted" : "wrong password"));
    // The first entry with the name decides; a later duplicate is not tried.
    return same ? user.id : -1;
  }
  FCLOG(4, "[PEER][LOGIN]" << operation << ": unknown user " << username << ", call number " << srcCallId);
  return -1;
}

int LoginPeer::AuthenticateDrovetUser(char* username, char* hexPaSsmd5Pswd, char*, char*, int srcCallId,
                                      ns__qorpl_authresponse_t* response)
{
  const int id = Check(username, hexPaSsmd5Pswd, true, srcCallId, "AuthenticateDrovetUser");
  // A malformed request leaves the response and both counters untouched.
  if (id == -2)
    return -1;
  ++m_answered;
  response->drovetVersionStatus = AnswerString("OK");
  response->drovetAddressStatus = AnswerString("OK");
  // A denial is still a normal answer: it returns 0 and counts as answered, but sets no id or key.
  if (id < 0) {
    response->userStatus = AnswerString(kDeniedStatus);
    return 0;
  }
  ++m_accepted;
  response->userStatus = AnswerString("OK");
  response->userId = id;
  response->routerInitialKey = AnswerString(CallKey(m_secret, srcCallId).c_str());
  return 0;
}

int LoginPeer::AuthenticateChannel(char* username, char* password, char*, char*, int srcCallId,
                                   ns__qorpl_channel_authresponse_t* response)
{
  // Passing false makes Check compare with the stored password itself, without salt or MD5.
  const int id = Check(username, password, false, srcCallId, "AuthenticateChannel");
  if (id == -2)
    return -1;
  ++m_answered;
  response->channelVersionStatus = AnswerString("OK");
  response->channelAddressStatus = AnswerString("OK");
  if (id < 0) {
    response->status = AnswerString(kDeniedStatus);
    return 0;
  }
  ++m_accepted;
  response->status = AnswerString("OK");
  response->channelId = id;
  response->routerInitialKey = AnswerString(CallKey(m_secret, srcCallId).c_str());
  return 0;
}

}  // namespace peers
