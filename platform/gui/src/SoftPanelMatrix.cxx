// The text panel's matrix call: its wait, the matrix commands, and the
// reports of the matrix log-in's result and the matrix call's end.
#include <gui/SoftPanelUI.h>
#include <gui/PanelChecks.h>

#include "SoftPanelText.h"

#include <panelmodel/uiapi.h>

#include <istream>
#include <optional>

using namespace softpanel;

namespace {

// The matrix settings the server's network record may change.
constexpr const char* kMatrixSection = "Quintar Config";
constexpr const char* kMatrixSettings[] = {"jitter", "frameSize", "encryption", "lossProtectionLevel"};

}  // namespace

void CSoftPanelUI::SetMatrix(MatrixWait next)
{
  GuiThreadOnly("SetMatrix");
  switch (next) {
    case MatrixWait::None:
      m_matrix.after = nullptr;
      break;
    case MatrixWait::LogInResult:
      m_matrix.resultDue = std::chrono::steady_clock::now() + m_matrixResultWait;
      break;
    case MatrixWait::End:
    case MatrixWait::QuietEnd:
      m_matrix.endDue = std::chrono::steady_clock::now() + m_matrixEndWait;
      break;
  }
  m_matrix.wait = next;
}

std::optional<std::chrono::steady_clock::time_point> CSoftPanelUI::MatrixDue() const
{
  switch (m_matrix.wait) {
    case MatrixWait::None:
      break;
    case MatrixWait::LogInResult:
      return m_matrix.resultDue;
    case MatrixWait::End:
    case MatrixWait::QuietEnd:
      return m_matrix.endDue;
  }
  return std::nullopt;
}

void CSoftPanelUI::MatrixOverdue()
{
  switch (m_matrix.wait) {
    case MatrixWait::None:
      return;
    case MatrixWait::LogInResult:
      MatrixResultOverdue();
      return;
    case MatrixWait::End:
    case MatrixWait::QuietEnd:
      MatrixEndOverdue();
      return;
  }
}

bool CSoftPanelUI::MatrixAtQuit(bool outOfTime)
{
  switch (m_matrix.wait) {
    case MatrixWait::None:
      return false;
    case MatrixWait::LogInResult:
      // Not waited for: a call it places lives on the server session, which
      // ends with the panel.
      return false;
    case MatrixWait::End:
    case MatrixWait::QuietEnd:
      if (!outOfTime)
        return true;
      // Out of time: what waits for the matrix call's end is asked for now.
      RunAfterMatrix();
      return false;
  }
  return false;
}

void CSoftPanelUI::EndMatrixLogInWait()
{
  if (m_matrix.wait != MatrixWait::LogInResult)
    return;
  // A result that still comes is taken as it comes: an accepted log-in's
  // call is logged off, since the session it lives on has ended.
  SetMatrix(MatrixWait::None);
  Print("the matrix log-in's result is no longer awaited: the server session ends");
}

void CSoftPanelUI::MatrixCommand(const std::string& command, std::istream& in)
{
  GuiThreadOnly(command.c_str());
  if (command == "mlogin") {
    // The core would answer with the ending call's token, or place a call
    // whose log-in the ending one's late end report would seem to end.
    switch (m_matrix.wait) {
      case MatrixWait::End:
      case MatrixWait::QuietEnd:
        Print("a matrix log-out is under way; type 'mlogin' again once 'matrix call ended' is shown");
        return;
      case MatrixWait::LogInResult:
        Print("a matrix log-in is already under way; wait for its result");
        return;
      case MatrixWait::None:
        break;
    }
    m_matrix.loggedInAgain = false;
    MatrixLogIn();
  } else if (command == "mlogout") {
    if (m_matrix.wait == MatrixWait::End) {
      Print("a matrix log-out is already under way");
      return;
    }
    const bool held = !HeldMatrixCall().IsEmpty();
    if (m_matrix.wait == MatrixWait::LogInResult && !held) {
      Print("a matrix log-in is under way; type 'mlogout' once 'matrix log-in accepted (153)' is shown");
      return;
    }
    if (!held) {
      m_matrix.up = false;
      Print("not logged in to the matrix");
      return;
    }
    EndMatrixThen([] {}, "matrix log-out requested");
  } else if (command == "mkey") {
    uint64_t key = 0, region = 0, value = 0;
    std::string a, b, c;
    in >> a >> b >> c;
    if (!ParseU64(a, key) || !ParseU64(b, region) || !ParseU64(c, value) || key > 255 || region > 255 || value > 255) {
      Print(UsageOf(command));
      return;
    }
    if (m_matrix.wait == MatrixWait::End) {
      Print("a matrix log-out is under way");
      return;
    }
    // Without the matrix call the key would go nowhere.
    if (!m_matrix.up || HeldMatrixCall().IsEmpty()) {
      Print("not logged in to the matrix: type 'mlogin' first");
      return;
    }
    KeyStatusChanged("QNT", static_cast<int>(key), static_cast<int>(region), static_cast<int>(value), PString());
    Print("matrix key " + std::to_string(key) + " region " + std::to_string(region) + " value " +
          std::to_string(value) + " sent");
  }
}

void CSoftPanelUI::EndMatrixThen(std::function<void()> then, const std::string& told)
{
  if (AwaitsEnd(m_matrix.wait)) {
    // The matrix call's end is already awaited: this runs after what waits.
    m_matrix.after = [first = std::move(m_matrix.after), then = std::move(then)] {
      if (first)
        first();
      then();
    };
    return;
  }
  // The core says whether there is a call to end: the panel hears of a
  // call's end seconds after the core, and of a log-in's result after the
  // core placed its call. The core's log-off says nothing when it holds no
  // call, so nothing would end the wait.
  if (HeldMatrixCall().IsEmpty()) {
    if (!m_matrix.up) {
      then();
      return;
    }
    // Up here but gone in the core: its end's report is on its way, and
    // the session's end is told after it.
    SetMatrix(MatrixWait::QuietEnd);
    m_matrix.after = std::move(then);
    return;
  }
  SetMatrix(MatrixWait::End);
  m_matrix.after = std::move(then);
  m_matrix.up = false;
  m_matrix.logoutAsked = true;
  Print(told);
  LogoffQuintar(PString());
}

PString CSoftPanelUI::HeldMatrixCall()
{
  if (m_pUIApi == nullptr)
    return PString();
  const PString token = m_pUIApi->OnGetQntCallToken();
  return token == kMatrixToken ? PString() : token;
}

void CSoftPanelUI::MatrixLogIn()
{
  for (const std::string& notice : gui::MatrixLogInNotices(*this))
    Print(notice);
  const PString token = Login2Quintar(0);
  if (token.IsEmpty()) {
    SetMatrix(MatrixWait::LogInResult);
    Print("matrix log-in requested");
  } else if (token == kMatrixToken) {
    Print("a matrix log-in is already under way");
  } else {
    Print("already logged in to the matrix (" + Clean(std::string(token)) + ")");
  }
}

std::string CSoftPanelUI::MatrixSettings()
{
  std::string settings;
  for (const char* key : kMatrixSettings)
    settings += std::string(key) + "=" + std::string(GetFromConfigFile(kMatrixSection, key, "")) + ";";
  return settings;
}

void CSoftPanelUI::LogInAgainIfMatrixSettingsChanged()
{
  // Only after an accepted matrix log-in, while the session is open and no
  // matrix call is up or ending (the person may have logged in again
  // meanwhile).
  const std::string before = m_matrix.settings;
  if (m_quitting || before.empty() || MatrixSettings() == before || m_server.wait != SessionWait::LoggedIn ||
      m_matrix.wait != MatrixWait::None || !HeldMatrixCall().IsEmpty())
    return;
  // Taken: an end with no accepted log-in before it compares with nothing.
  m_matrix.settings.clear();
  // The settings a call ends for are the next call's: a server that changes
  // them at every call would otherwise end and start calls for ever.
  if (m_matrix.loggedInAgain) {
    Print("matrix settings changed by the server again: type 'mlogin' to log in to the matrix again");
    return;
  }
  m_matrix.loggedInAgain = true;
  Print("matrix settings changed by the server: logging in to the matrix again");
  MatrixLogIn();
}

void CSoftPanelUI::RunAfterMatrix()
{
  if (!AwaitsEnd(m_matrix.wait))
    return;
  std::function<void()> then;
  then.swap(m_matrix.after);
  SetMatrix(MatrixWait::None);
  if (then)
    then();
}

void CSoftPanelUI::MatrixEndOverdue()
{
  // Without its end the panel believes in the call only while the core
  // still holds it.
  const PString held = HeldMatrixCall();
  m_matrix.up = !held.IsEmpty();
  if (m_matrix.wait == MatrixWait::End)
    Print("the matrix call did not end within " + WaitText(m_matrixEndWait) + "; going on" +
          (held.IsEmpty()
               ? std::string()
               : "; the panel still holds matrix call '" + Clean(std::string(held)) + "' ('mlogout' ends it)"));
  RunAfterMatrix();
}

void CSoftPanelUI::MatrixResultOverdue()
{
  // The core answers no log-in it did not send (no credentials from the
  // server, or a controller address it cannot use): the wait ends, and a
  // result that still comes is shown and taken as it comes.
  SetMatrix(MatrixWait::None);
  Print("the matrix log-in got no result within " + WaitText(m_matrixResultWait) +
        "; the panel waits no more (the core sends no log-in without usable matrix credentials from the server)");
}

void CSoftPanelUI::MatrixLoginResult(int result, const std::string& settings)
{
  // Another log-in's refusal while this one runs ends nothing.
  if (result != kMatrixLoginUnderWay && m_matrix.wait == MatrixWait::LogInResult)
    SetMatrix(MatrixWait::None);
  if (result != kMatrixLoginAccepted)
    return;
  m_matrix.settings = settings;
  m_matrix.logoutAsked = false;
  m_matrix.up = true;
  // Accepted after the server session ended (a log-out typed during the
  // matrix log-in): the call lives on that session's credentials.
  if (m_server.wait != SessionWait::LoggedIn)
    EndMatrixThen([] {}, "matrix log-out requested: the server session has ended");
}

void CSoftPanelUI::MatrixCallEnded()
{
  // The report names no call and comes seconds after the core forgot the
  // call: a newer matrix call the core holds meanwhile stays up.
  const PString newer = HeldMatrixCall();
  if (!newer.IsEmpty()) {
    m_matrix.up = true;
    Print("an earlier matrix call has ended; matrix call '" + Clean(std::string(newer)) + "' stays up");
    return;
  }
  m_matrix.up = false;
  const bool asked = m_matrix.logoutAsked;
  m_matrix.logoutAsked = false;
  // The log-out is over before the line is shown, so a command typed on
  // seeing it finds none under way; what waited for the end goes on after
  // the line.
  std::function<void()> then;
  if (AwaitsEnd(m_matrix.wait)) {
    then.swap(m_matrix.after);
    SetMatrix(MatrixWait::None);
  }
  Print("matrix call ended");
  if (then)
    then();
  // A call no one asked to end may have ended for new settings.
  if (!asked)
    LogInAgainIfMatrixSettingsChanged();
}
