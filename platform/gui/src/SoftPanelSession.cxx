// The text panel's server session: its wait, the log-in and log-out
// commands, and the reports of the log-in's result, the authentication and
// the server call's end.
#include <gui/SoftPanelUI.h>
#include <gui/PanelChecks.h>

#include "SoftPanelText.h"

#include <panelmodel/uiapi.h>

#include <istream>
#include <optional>

using namespace softpanel;

void CSoftPanelUI::SetSession(SessionWait next)
{
  GuiThreadOnly("SetSession");
  switch (next) {
    case SessionWait::LoggedOut:
      m_server.logoffsAsked = 0;
      break;
    case SessionWait::ResultDue:
      ++m_server.attempt;
      break;
    case SessionWait::CallSetUp:
    case SessionWait::LoggedIn:
    case SessionWait::LogOutKept:
    case SessionWait::MatrixCallEnd:
      break;
    case SessionWait::ServerCallEnd:
      // Each log-off asked for restarts the wait for the last end.
      m_server.serverEndDue = std::chrono::steady_clock::now() + m_serverEndWait;
      break;
  }
  m_server.wait = next;
}

std::optional<std::chrono::steady_clock::time_point> CSoftPanelUI::SessionDue() const
{
  switch (m_server.wait) {
    case SessionWait::ServerCallEnd:
      return m_server.serverEndDue;
    case SessionWait::LoggedOut:
    case SessionWait::LoggedIn:
      break;  // nothing awaited
    case SessionWait::ResultDue:
    case SessionWait::CallSetUp:
    case SessionWait::LogOutKept:
      // Bounded by the core: its log-in timer runs from the request until the
      // log-in is complete, and its time-out logs the attempt off here.
      break;
    case SessionWait::MatrixCallEnd:
      break;  // bounded by the matrix call's wait
  }
  return std::nullopt;
}

void CSoftPanelUI::SessionOverdue()
{
  switch (m_server.wait) {
    case SessionWait::ServerCallEnd:
      ServerEndOverdue();
      return;
    case SessionWait::LoggedOut:
    case SessionWait::ResultDue:
    case SessionWait::CallSetUp:
    case SessionWait::LoggedIn:
    case SessionWait::LogOutKept:
    case SessionWait::MatrixCallEnd:
      return;
  }
}

bool CSoftPanelUI::SessionAtQuit(bool)
{
  switch (m_server.wait) {
    case SessionWait::ResultDue:
      // The log-in may yet place a call: it is logged off once the result
      // is in, so none is left at the media server.
      SetSession(SessionWait::LogOutKept);
      Print("waiting for the log-in's result to end it");
      return true;
    case SessionWait::LogOutKept:
    case SessionWait::MatrixCallEnd:
    case SessionWait::ServerCallEnd:
      // The session's end is finished and told before the panel ends.
      return true;
    case SessionWait::LoggedOut:
    case SessionWait::CallSetUp:
    case SessionWait::LoggedIn:
      // Nothing is ended here: the core ends an open session as it exits.
      return false;
  }
  return false;
}

bool CSoftPanelUI::SessionAllows(const std::string& command)
{
  switch (m_server.wait) {
    case SessionWait::LoggedIn:
      return true;
    case SessionWait::ResultDue:
    case SessionWait::CallSetUp:
      Print("not logged in yet: the log-in is under way");
      return false;
    case SessionWait::LoggedOut:
    case SessionWait::LogOutKept:
    case SessionWait::MatrixCallEnd:
    case SessionWait::ServerCallEnd:
      break;
  }
  if (command == "mlogin")
    Print("not logged in: log in to the server first (the matrix log-in uses the credentials it hands over)");
  else
    Print("not logged in");
  return false;
}

void CSoftPanelUI::LogIn(std::istream& in)
{
  GuiThreadOnly("login");
  std::string user, password;
  in >> user >> password;
  if (user.empty() || password.empty()) {
    Print("usage: login <user> <password>");
    return;
  }
  switch (m_server.wait) {
    case SessionWait::LoggedIn:
      Print("already logged in; type 'logout' first");
      return;
    case SessionWait::ResultDue:
    case SessionWait::CallSetUp:
      Print("a log-in is already under way; wait for its result or type 'logout'");
      return;
    case SessionWait::LogOutKept:
    case SessionWait::MatrixCallEnd:
    case SessionWait::ServerCallEnd:
      // The core would place the new call over one that is still up, and
      // then refuse it: every log-in would hang.
      Print("a log-out is under way; log in again once 'logged out' is shown");
      return;
    case SessionWait::LoggedOut:
      break;
  }
  if (const auto refusal = gui::LogInRefusal(*this)) {
    Print(*refusal);
    return;
  }
  // Terminal controls typed or pasted into the line, which the server would
  // take as part of the name or password.
  if (const auto refusal = gui::TypedLogInRefusal(user, password)) {
    Print(*refusal);
    return;
  }
  for (const std::string& notice : gui::LogInNotices(*this))
    Print(notice);
  // The wait starts before the request: its result may come back on the
  // log-in thread before the request returns.
  SetSession(SessionWait::ResultDue);
  Print("log-in requested for " + Clean(user));
  const PString token = Login2IVR(PString(user), PString(password), 0);
  if (token.IsEmpty()) {
    // No log-in server is set: the error report says so, no result comes,
    // and the call was cleared before the request returned.
    SetSession(SessionWait::CallSetUp);
  }
}

void CSoftPanelUI::LogOut()
{
  GuiThreadOnly("logout");
  switch (m_server.wait) {
    case SessionWait::LoggedOut:
      Print("not logged in");
      return;
    case SessionWait::LogOutKept:
    case SessionWait::MatrixCallEnd:
    case SessionWait::ServerCallEnd:
      Print("a log-out is already under way");
      return;
    case SessionWait::ResultDue:
      // The core places the log-in's call when its result comes, whatever
      // was asked meanwhile: that call is logged off once the result is in.
      SetSession(SessionWait::LogOutKept);
      Print("log-out requested");
      Print("the log-in is being ended: it is logged off once its result is in");
      return;
    case SessionWait::CallSetUp:
    case SessionWait::LoggedIn:
      break;
  }
  Print("log-out requested");
  EndServerSession(m_server.attempt);
}

void CSoftPanelUI::LogOffServer(const PString& token)
{
  ++m_server.logoffsAsked;
  SetSession(SessionWait::ServerCallEnd);
  LogoffIVR(token);
}

void CSoftPanelUI::EndServerSession(uint32_t attempt)
{
  SetSession(SessionWait::MatrixCallEnd);
  EndMatrixLogInWait();
  // A server call that ended meanwhile needs no log-off: stopping a call
  // that is gone reports its end a second time.
  const uint32_t ends = m_server.callEnds;
  EndMatrixThen(
      [this, attempt, ends] {
        if (m_server.attempt == attempt && m_server.wait == SessionWait::MatrixCallEnd && m_server.callEnds == ends) {
          // The core's log-off ends the trunk host's channel connections.
          EndPortConnections("the log-out ends");
          LogOffServer(kServerToken);
        }
      },
      "matrix log-out requested: the matrix call ends with the server session");
}

void CSoftPanelUI::LogOffFor(const std::string& why)
{
  switch (m_server.wait) {
    case SessionWait::LoggedOut:
    case SessionWait::MatrixCallEnd:
    case SessionWait::ServerCallEnd:
      return;
    case SessionWait::LogOutKept:
      // The result a log-out waits for may never come (the log-in ran out
      // of time): the log-off goes now, and a call the result places later
      // is logged off when it comes.
    case SessionWait::ResultDue:
    case SessionWait::CallSetUp:
    case SessionWait::LoggedIn:
      break;
  }
  Print("logging off: " + why);
  EndServerSession(m_server.attempt);
}

void CSoftPanelUI::ServerLoginResult(int result, const PString& token, int detail)
{
  const SessionWait wait = m_server.wait;
  if (gui::ServerLoginRefused(result)) {
    // The log-in timer runs on: the log-off stops it.
    if (wait == SessionWait::LogOutKept)
      EndServerSession(m_server.attempt);
    else
      LogOffFor("the log-in did not succeed");
    return;
  }
  // A 130 without a key has cleared its call already.
  const bool placed = !token.IsEmpty() && token != kServerToken && detail != 22;
  switch (wait) {
    case SessionWait::ResultDue:
      if (!placed) {
        // Its call's end is reported, or was.
        SetSession(SessionWait::CallSetUp);
        return;
      }
      if (m_quitting)
        break;
      SetSession(SessionWait::CallSetUp);
      return;
    case SessionWait::LogOutKept:
      if (!placed) {
        // The log-in placed no call: the log-out is done.
        SetSession(SessionWait::LoggedOut);
        Print("logged out");
        return;
      }
      break;
    case SessionWait::LoggedOut:
    case SessionWait::MatrixCallEnd:
    case SessionWait::ServerCallEnd:
      // Accepted after the session ended during the log-in (a time-out
      // logged off before the result came): the call it starts is not
      // wanted.
      if (!placed)
        return;
      if (wait == SessionWait::LoggedOut)
        Print("logging off: you logged out during the log-in");
      LogOffServer(token);
      return;
    case SessionWait::CallSetUp:
    case SessionWait::LoggedIn:
      return;
  }
  // The call this result placed is the one to end; its end says "logged out".
  Print("logging off the log-in's server call");
  LogOffServer(token);
}

void CSoftPanelUI::Authenticated()
{
  switch (m_server.wait) {
    case SessionWait::LoggedOut:
    case SessionWait::ResultDue:
    case SessionWait::CallSetUp:
      // Authenticated, the session is open.
      SetSession(SessionWait::LoggedIn);
      return;
    case SessionWait::LogOutKept:
      // The call is up before its result was seen: it is ended now.
      EndServerSession(m_server.attempt);
      return;
    case SessionWait::LoggedIn:
    case SessionWait::MatrixCallEnd:
    case SessionWait::ServerCallEnd:
      return;
  }
}

void CSoftPanelUI::ServerCallEnded()
{
  ++m_server.callEnds;
  // One end per log-off asked for: the session has ended with the last.
  if (m_server.wait == SessionWait::ServerCallEnd && m_server.logoffsAsked > 1) {
    --m_server.logoffsAsked;
    return;
  }
  m_server.logoffsAsked = 0;
  EndMatrixLogInWait();
  std::string line;
  switch (m_server.wait) {
    case SessionWait::LogOutKept:
    case SessionWait::MatrixCallEnd:
    case SessionWait::ServerCallEnd:
      line = "logged out";
      break;
    case SessionWait::LoggedIn:
      line = "logged out: the call to the server ended";
      break;
    case SessionWait::ResultDue:
    case SessionWait::CallSetUp:
      line = "log-in ended";
      break;
    case SessionWait::LoggedOut:
      break;
  }
  // With the matrix call up or ending, the session stays ending (a log-in
  // waits) until that call has ended too.
  if (!m_matrix.up && !AwaitsEnd(m_matrix.wait)) {
    SetSession(SessionWait::LoggedOut);
    if (!line.empty())
      Print(line);
    return;
  }
  SetSession(SessionWait::MatrixCallEnd);
  EndMatrixThen(
      [this, line] {
        SetSession(SessionWait::LoggedOut);
        if (!line.empty())
          Print(line);
      },
      "matrix log-out requested: the matrix call ends with the server session");
}

void CSoftPanelUI::ServerEndOverdue()
{
  // Without its end the panel cannot tell whether the call is still up;
  // a log-in over one that is would be refused by the core.
  Print("the server call's end was not reported within " + WaitText(m_serverEndWait) +
        "; logged out as far as the panel can tell (a log-in may be refused while that call lasts)");
  SetSession(SessionWait::LoggedOut);
}

void CSoftPanelUI::ForgetSession()
{
  TsaLockGuard guard(m_stateLock);
  m_contactIds.clear();
  m_invitations.clear();
  m_keys.clear();
  m_portLines.clear();
  m_channelStatus.clear();
}

void CSoftPanelUI::RequestAccount()
{
  TsaLockGuard guard(m_accountLock);
  if (m_accountThread.joinable())
    m_accountThread.join();
  m_accountThread = std::thread([this] {
    GetPreferences("IVR");
    GetContactGroups("IVR");
    GetContacts("IVR");
  });
}
