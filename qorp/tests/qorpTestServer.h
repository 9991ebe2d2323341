// A conference-control server for the tests: the log-ins answer with
// recognisable values (or a set status), Test answers the number it is
// given, and it records the last user name and digest it saw. It starts over TLS on
// 127.0.0.1 with a certificate made at test time.
#pragma once

#include <qorp/CQorpLS.h>

#include <testsupport/soapPeers.h>
#include <ptlib/tsamutex.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

// A TLS client context for calls made with the generated stubs, trusting the
// CA file and speaking with the given namespace table.
struct TlsCaller {
  TlsCaller(const std::string& caFile, const struct Namespace* table) : ctx(soap_new())
  {
    soap_ssl_client_context(ctx, SOAP_SSL_DEFAULT | SOAP_SSL_NO_DEFAULT_CA_PATH | SOAP_SSL_SKIP_HOST_CHECK, nullptr,
                            nullptr, caFile.c_str(), nullptr, nullptr);
    soap_set_namespaces(ctx, table);
  }
  ~TlsCaller()
  {
    soap_destroy(ctx);
    soap_end(ctx);
    soap_free(ctx);
  }
  TlsCaller(const TlsCaller&) = delete;
  TlsCaller& operator=(const TlsCaller&) = delete;
  struct soap* ctx;
};

// The media key the log-ins answer with.
constexpr const char* kTestMediaKey = "00112233445566778899aabbccddeeff";

class TestQorpServer : public CQorpLS {
 public:
  // Accepts time out quickly, so a test's server stops at once.
  static SoapServerSettings QuickSettings()
  {
    SoapServerSettings settings = DefaultSettings();
    settings.acceptTimeoutMs = 200;
    return settings;
  }

  explicit TestQorpServer(const SoapServerSettings& settings = QuickSettings()) : CQorpLS(settings) {}
  ~TestQorpServer() override
  {
    Release();
    StopServing();
  }

  // While held, a log-in request is read and then not answered (for at
  // most 30 s), as by a server that has stopped answering.
  void Hold()
  {
    TsaLockGuard guard(m_lock);
    m_held = true;
  }
  void Release()
  {
    TsaLockGuard guard(m_lock);
    m_held = false;
    m_released.notify_all();
  }

  // Starts on 127.0.0.1 and an ephemeral port with the given key file; the
  // port, or 0.
  int StartLocal(const std::string& keyFile)
  {
    return Start("127.0.0.1", 0, keyFile.c_str(), testsupport::TestCertificates::PassPhrase()) != 0 ? GetPort() : 0;
  }

  std::atomic<int> loginResult{0};
  std::atomic<int> logins{0};

  std::string LastDigest()
  {
    TsaLockGuard guard(m_lock);
    return m_lastDigest;
  }
  std::string LastUser()
  {
    TsaLockGuard guard(m_lock);
    return m_lastUser;
  }

  int AuthenticateDrovetUser(char* username, char* hexPaSsmd5Pswd, char*, char*, int srcCallId,
                             ns__qorpl_authresponse_t* response) override
  {
    ++logins;
    Remember(username, hexPaSsmd5Pswd);
    WhileHeld();
    response->userStatus = AnswerString("OK");
    response->userId = srcCallId + 1;
    response->drovetVersionName = AnswerString(username);
    response->routerIvpAddress = AnswerString("0000000100000002");
    response->routerInitialKey = AnswerString(kTestMediaKey);
    return loginResult.load();
  }

  int AuthenticateChannel(char* username, char* hexPaSsmd5Pswd, char*, char*, int srcCallId,
                          ns__qorpl_channel_authresponse_t* response) override
  {
    ++logins;
    Remember(username, hexPaSsmd5Pswd);
    response->status = AnswerString("CHANNEL OK");
    response->channelId = srcCallId + 2;
    response->routerInitialKey = AnswerString(kTestMediaKey);
    return loginResult.load();
  }

  int SetUpdateStatus(char*, int status, int* result) override
  {
    *result = status * 10;
    return status < 0 ? status : 0;
  }

  int Test(char* string) override { return string != nullptr ? std::atoi(string) : 0; }

 private:
  void WhileHeld()
  {
    TsaUniqueLock<TsaMutex> guard(m_lock);
    m_released.wait_for(guard, std::chrono::seconds(30), [this]() TSA_NO_ANALYSIS { return !m_held; });
  }
  void Remember(const char* user, const char* digest)
  {
    TsaLockGuard guard(m_lock);
    m_lastUser = user != nullptr ? user : "(null)";
    m_lastDigest = digest != nullptr ? digest : "(null)";
  }

  TsaMutex m_lock;
  std::string m_lastUser TSA_GUARDED_BY(m_lock);
  std::string m_lastDigest TSA_GUARDED_BY(m_lock);
  bool m_held TSA_GUARDED_BY(m_lock) = false;
  std::condition_variable m_released;
};
