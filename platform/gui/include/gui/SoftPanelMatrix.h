// The matrix call as the text panel sees it: what it waits for, as one
// value, with the deadline and the work that follows the call's end beside
// it, and what the panel knows of the call. Only the GUI thread reads or
// writes it, and only CSoftPanelUI::SetMatrix changes the wait.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace softpanel {

enum class MatrixWait : int {
  // Nothing awaited.
  None,
  // A matrix log-in was asked for and its result has not come, until
  // resultDue: the core sends none for credentials it will not use.
  LogInResult,
  // A matrix log-out was asked for: the call's end is due, until endDue;
  // then "after" runs.
  End,
  // The panel counts a call as up that the core has forgotten: its end's
  // report is on its way, and is waited for, silently, until endDue; then
  // "after" runs.
  QuietEnd,
};

struct MatrixState {
  MatrixWait wait = MatrixWait::None;
  // End and QuietEnd: until when the end is waited for, and what runs once
  // it has come (or the wait has run out).
  std::chrono::steady_clock::time_point endDue;
  std::function<void()> after;
  // LogInResult: until when the result is waited for.
  std::chrono::steady_clock::time_point resultDue;
  // The matrix log-in was accepted and its call has not ended, nor been
  // asked to end.
  bool up = false;
  // A log-out of the matrix call was asked since the last accepted matrix
  // log-in: its end is no reason to log in again.
  bool logoutAsked = false;
  // The panel logged in to the matrix again by itself since the last
  // "mlogin".
  bool loggedInAgain = false;
  // The matrix settings when the matrix log-in was last accepted.
  std::string settings;
};

inline bool AwaitsEnd(MatrixWait wait)
{
  return wait == MatrixWait::End || wait == MatrixWait::QuietEnd;
}

}  // namespace softpanel
