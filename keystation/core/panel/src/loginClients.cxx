// The two log-in clients until the log-ins are built: they refuse every
// request.
#include <keystation/panel/qclientLogin.h>
#include <keystation/panel/sclientLogin.h>

#include <basekit/fcLogger.h>

sclientLogin::sclientLogin(const PString& version) : m_version(version) {}

sclientLogin::~sclientLogin() = default;

bool sclientLogin::SendAuthenticationRequest(const char* /*user*/, const char* /*password*/, const char* /*server*/)
{
  FCLOG(8, "[SCLIENT]SendAuthenticationRequest: not built yet");
  return false;
}

void sclientLogin::LoginThreadProcessing() {}

qclientLogin::qclientLogin() = default;

qclientLogin::~qclientLogin() = default;

bool qclientLogin::SendAuthenticationRequest(const char* /*name*/, const char* /*password*/, const char* /*host*/,
                                             unsigned short /*port*/)
{
  FCLOG(8, "[QCLIENT]SendAuthenticationRequest: not built yet");
  return false;
}

void qclientLogin::LoginThreadProcessing() {}
