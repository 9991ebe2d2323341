// The core object's log-ins, account requests, preferences and forced
// disconnects. Filled by the log-ins; until then each operation logs.
#include <keystation/panel/softPanel.h>

#include <panelmodel/uiapi.h>

#include <basekit/fcLogger.h>

PString CSoftPanel::Login2IVR(PString /*user*/, PString /*password*/, int /*flag*/)
{
  LogNotBuilt("Login2IVR");
  return PString();
}

void CSoftPanel::OnSClientLoginResult(int /*result*/, PString /*status*/, const char* /*routerInitialKey*/,
                                      int /*userId*/, int /*callNumber*/)
{
  LogNotBuilt("OnSClientLoginResult");
}

void CSoftPanel::SetConnected(const PString& /*connectionToken*/)
{
  LogNotBuilt("SetConnected");
}

void CSoftPanel::ReceiveAuthentication(const PString& /*token*/, uint64_t /*ivpAddress*/, uint64_t /*userId*/,
                                       int /*a*/, int /*b*/)
{
  LogNotBuilt("ReceiveAuthentication");
}

void CSoftPanel::LogOffIVR(const PString& /*token*/, int /*reason*/)
{
  LogNotBuilt("LogOffIVR");
}

void CSoftPanel::HangupCurrentCall(const PString& /*token*/)
{
  LogNotBuilt("HangupCurrentCall");
}

int CSoftPanel::IsCallIdle()
{
  LogNotBuilt("IsCallIdle");
  return 0;
}

uint16_t CSoftPanel::NextCallNumber()
{
  LogNotBuilt("NextCallNumber");
  return 0;
}

PString CSoftPanel::Login2Quintar(int /*retry*/)
{
  LogNotBuilt("Login2Quintar");
  return PString();
}

void CSoftPanel::LoginResult(int /*result*/, const char* /*mediaKey*/, unsigned short /*channel*/, PString /*address1*/,
                             PString /*address2*/, int /*selector*/)
{
  LogNotBuilt("LoginResult");
}

void CSoftPanel::LogoffQuintar(const PString& /*token*/)
{
  LogNotBuilt("LogoffQuintar");
}

PString CSoftPanel::GetQntCallToken()
{
  LogNotBuilt("GetQntCallToken");
  return PString();
}

void CSoftPanel::ReceivePreferences(const PString& /*token*/, PString /*preferences*/)
{
  LogNotBuilt("ReceivePreferences");
}

void CSoftPanel::ReceiveAltCredentials(const PString& /*token*/, int /*command*/, PString /*address*/,
                                       PString /*userName*/, PString /*password*/, PString /*extra*/, int /*sequence1*/,
                                       int /*sequence2*/)
{
  LogNotBuilt("ReceiveAltCredentials");
}

void CSoftPanel::ModifyPassword(const PString& /*token*/, PString /*oldPassword*/, PString /*newPassword*/)
{
  LogNotBuilt("ModifyPassword");
}

void CSoftPanel::ReceiveChangePw(const PString& /*token*/, CDataConnection::ResponseResult /*result*/)
{
  LogNotBuilt("ReceiveChangePw");
}

void CSoftPanel::ReceiveForceDisconnect(const PString& /*token*/, PString /*reason*/, PString /*parameter*/)
{
  LogNotBuilt("ReceiveForceDisconnect");
}

int CSoftPanel::UICanExitNow()
{
  LogNotBuilt("UICanExitNow");
  return 0;
}

void CSoftPanel::OnIvrLoginTimeOut(PTimer& /*timer*/, INT /*extra*/)
{
  LogNotBuilt("OnIvrLoginTimeOut");
}

void CSoftPanel::OnQntLoginTimeOut(PTimer& /*timer*/, INT /*extra*/)
{
  LogNotBuilt("OnQntLoginTimeOut");
}

void CSoftPanel::SetCallEstablished(const PString& /*token*/, const PString& /*partyA*/, const PString& /*partyB*/)
{
  LogNotBuilt("SetCallEstablished");
}

void CSoftPanel::SetCallCleared(const PString& /*token*/, int /*reason*/)
{
  LogNotBuilt("SetCallCleared");
}

void CSoftPanel::SetDisconnecting(const PString& token)
{
  if (CUIApi* ui = ForwardTarget())
    ui->SetDisconnecting(token);
}
