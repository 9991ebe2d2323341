// The server session as the text panel sees it: what it waits for, as one
// value, and the deadline of the wait that has one. Only the GUI thread
// reads or writes it, and only CSoftPanelUI::SetSession changes the wait.
#pragma once

#include <chrono>
#include <cstdint>

namespace softpanel {

enum class SessionWait : int {
  // No session: a log-in may start.
  LoggedOut,
  // The log-in was sent; its result is due (the core places the server
  // call when it comes, whatever was asked meanwhile). No bound here: the
  // core's log-in thread ends every attempt with one result, and the core's
  // log-in timer (media_timeout + 25 s) reports a time-out that logs the
  // attempt off first when the result is late.
  ResultDue,
  // The result came without a refusal; the server call's authentication
  // is due. No bound here: the core's log-in timer runs on until the
  // log-in is complete, and its time-out logs the attempt off; a call that
  // fails is cleared, and its end is reported.
  CallSetUp,
  // Authenticated: the session is open.
  LoggedIn,
  // A log-out (or quit) came while the result was due: the call that
  // result places is logged off with the token the result carries.
  LogOutKept,
  // The session ends once the matrix call's end is reported (or that wait
  // runs out); what then follows waits in the matrix's state.
  MatrixCallEnd,
  // The server call's log-off was asked for: its end is due, until
  // serverEndDue.
  ServerCallEnd,
};

struct SessionState {
  SessionWait wait = SessionWait::LoggedOut;
  // ServerCallEnd: the log-offs asked for whose call's end is not reported
  // yet, and until when the last end is waited for.
  int logoffsAsked = 0;
  std::chrono::steady_clock::time_point serverEndDue;
  uint32_t attempt = 0;  // counts the log-in attempts
  uint32_t callEnds = 0;  // the reported ends of the server call
};

}  // namespace softpanel
