// The text-mode GUI.
#include <gui/SoftPanelUI.h>
#include <gui/InputClock.h>
#include <gui/PanelChecks.h>
#include <gui/PanelWords.h>
#include <gui/Utf16Text.h>

#include <message/ivpData.h>
#include <panelmodel/channelitem.h>
#include <panelmodel/contactitem.h>
#include <panelmodel/uiapi.h>
#include <ptlib/tsamutex.h>
#include <xamb/xambRequests.h>
#include <xamb/xambTexts.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <poll.h>
#include <sstream>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

namespace {

// Printable text: control characters become '?', so a pushed text cannot
// move the cursor or forge a second line.
std::string Clean(const std::string& text)
{
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text)
    out += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
  return out;
}

std::string Clean(const PString& text)
{
  return Clean(std::string(text.c_str()));
}

std::string Quote(const PString& text)
{
  return "'" + Clean(text) + "'";
}

bool ParseU64(const std::string& text, uint64_t& value)
{
  if (text.empty() || text.size() > 20)
    return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - digit) / 10)
      return false;
    v = v * 10 + digit;
  }
  value = v;
  return true;
}

// The commands as "help" lists them: name, arguments, what it does.
struct CommandRow {
  const char* name;
  const char* arguments;
  const char* what;
};
constexpr CommandRow kCommands[] = {
    {"login", "<user> <password>", "log in to the server (refused while logged in or while a log-in runs)"},
    {"logout", "", "log out of the server and hang up its call"},
    {"keys", "", "list the conference keys with their states and permissions"},
    {"talk", "<confId>", "talk and listen on a conference (talk only where its permission says so)"},
    {"listen", "<confId>", "listen on a conference"},
    {"leave", "<confId>", "leave a conference"},
    {"answer", "<confId>", "accept the invitation to a conference"},
    {"reject", "<confId>", "decline the invitation to a conference"},
    {"contacts", "", "list the contacts with their statuses"},
    {"chat", "<contactId> <text>", "send a chat message to a contact"},
    {"status", "<0..11>", "set your status (4 Available, 6 Away, 10 Do Not Disturb, ...)"},
    {"mlogin", "", "log in to the matrix with the credentials the server handed over"},
    {"mlogout", "", "log out of the matrix (a log-out of the server ends the matrix call too)"},
    {"mkey", "<key> <region> <value>", "press a matrix key (each 0..255)"},
    {"devices", "", "list the sound devices (* in use)"},
    {"trunkhost", "start", "start the trunk host program beside the panel (it ends after 20 s unless connected)"},
    {"trunkhost", "connect", "connect to the trunk host and poll it every 2 s, until 'trunkhost disconnect'"},
    {"trunkhost", "disconnect", "stop polling the trunk host"},
    {"trunkhost", "stop", "end the trunk host this panel started; the connection stays and serves the next start"},
    {"interfaces", "", "list the trunk host's audio interfaces"},
    {"channels", "", "ask the server for the channels and the ports they are configured on"},
    {"connectport", "<interface> <1|2> <port>", "connect a port's channel (1 input, 2 output)"},
    {"disconnectport", "<interface> <1|2> <port>", "disconnect a port's channel"},
    {"help", "", "this list"},
    {"quit", "", "close the panel"},
};

// How many arguments a command takes, from its rows above ("trunkhost"
// takes one word of its rows); -1 for a command no row names. "chat" is not
// counted: its text is the rest of the line.
int ArgumentCount(const std::string& command)
{
  int count = -1;
  for (const CommandRow& row : kCommands) {
    if (command != row.name)
      continue;
    std::istringstream words(row.arguments);
    std::string word;
    int n = 0;
    while (words >> word)
      ++n;
    count = std::max(count, n);
  }
  return count;
}

// The usage lines that say more than the command's rows.
constexpr std::pair<const char*, const char*> kUsages[] = {
    {"mkey", "usage: mkey <key> <region> <value>   (each 0..255)"},
    {"connectport", "usage: connectport <interface> <direction 1|2> <port>"},
    {"disconnectport", "usage: disconnectport <interface> <direction 1|2> <port>"},
};

// The usage line of a command, from its rows.
std::string UsageOf(const std::string& command)
{
  for (const auto& [name, usage] : kUsages)
    if (command == name)
      return usage;
  std::string arguments;
  for (const CommandRow& row : kCommands) {
    if (command != row.name || *row.arguments == '\0')
      continue;
    arguments += (arguments.empty() ? " " : "|") + std::string(row.arguments);
  }
  return "usage: " + command + arguments;
}

// The commands that need an open server session ("mlogout" needs only the
// matrix call).
constexpr const char* kSessionCommands[] = {"keys",   "talk",     "listen",      "leave",         "answer",
                                            "reject", "chat",     "status",      "contacts",      "mlogin",
                                            "mkey",   "channels", "connectport", "disconnectport"};

std::string KeyText(uint64_t confId, const std::string& name, int state, int permission, bool ifb)
{
  return std::to_string(confId) + " '" + Clean(name) + "' " + gui::ConferenceState(state) + ", permission " +
      gui::Permission(permission) + (ifb ? ", IFB" : "");
}

// A port's key in the tables: its direction and index.
uint32_t PortKey(int direction, int portIndex)
{
  return (static_cast<uint32_t>(direction) << 16) | (static_cast<uint32_t>(portIndex) & 0xFFFF);
}

std::string PortName(int direction, int portIndex)
{
  return gui::Direction(direction) + " port " + std::to_string(portIndex);
}

std::string PortLine(int direction, int portIndex, int status, uint32_t channelId)
{
  return PortName(direction, portIndex) + ": " + gui::PortStatus(status) + ", channel " + std::to_string(channelId);
}

constexpr const char* kServerToken = "IVR";
// The core's matrix token while it holds no matrix call.
constexpr const char* kMatrixToken = "QNT";
// The log-in results that bring the server call and the matrix call up.
constexpr int kServerLoginAccepted = 130;
constexpr int kMatrixLoginAccepted = 153;
// The core's answer to a matrix log-in while one is under way.
constexpr int kMatrixLoginUnderWay = 155;
// The trunk host's control port when softpanel.ini names none.
constexpr int kDefaultControlPort = 8009;
// The matrix settings the server's network record may change.
constexpr const char* kMatrixSection = "Quintar Config";
constexpr const char* kMatrixSettings[] = {"jitter", "frameSize", "encryption", "lossProtectionLevel"};

// A wait in words: whole seconds, or milliseconds.
std::string WaitText(std::chrono::milliseconds wait)
{
  return wait.count() % 1000 == 0 ? std::to_string(wait.count() / 1000) + " s" : std::to_string(wait.count()) + " ms";
}

}  // namespace

CSoftPanelUI::CSoftPanelUI(int inputFd, int outputFd, std::chrono::milliseconds matrixEndWait,
                           std::chrono::milliseconds trunkhostStopWait, std::chrono::milliseconds quitWait)
    : m_inputFd(inputFd),
      m_outputFd(outputFd),
      m_wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      m_eventFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      m_matrixEndWait(matrixEndWait),
      m_trunkhostStopWait(trunkhostStopWait),
      m_quitWait(quitWait)
{}

CSoftPanelUI::~CSoftPanelUI()
{
  {
    TsaLockGuard guard(m_accountLock);
    if (m_accountThread.joinable())
      m_accountThread.join();
  }
  if (m_wakeFd >= 0)
    close(m_wakeFd);
  if (m_eventFd >= 0)
    close(m_eventFd);
  {
    TsaLockGuard guard(m_eventLock);
    m_events.clear();
  }
  // The threads that deliver events wrote the tables under their lock; they
  // are emptied under it too, after the last of those writes.
  ForgetSession();
}

void CSoftPanelUI::Write(const std::string& line, Line kind)
{
  const std::string text = line + "\n";
  TsaLockGuard guard(m_outputLock);
  // Under the lock, so no report's line follows the last line.
  if (kind == Line::Report && m_ended.load())
    return;
  if (kind == Line::Last)
    m_ended.store(true);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(m_outputFd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;  // output gone: drop the line
    done += static_cast<size_t>(n);
  }
}

void CSoftPanelUI::Print(const std::string& line)
{
  Write(line, Line::Command);
}

void CSoftPanelUI::Tell(const std::string& line)
{
  Write(line, Line::Report);
}

void CSoftPanelUI::PrintHelp()
{
  Print("commands:");
  for (const CommandRow& row : kCommands) {
    std::string head = std::string("  ") + row.name + (*row.arguments != '\0' ? " " : "") + row.arguments;
    if (head.size() < 43)
      head.resize(43, ' ');
    else
      head += "  ";
    Print(head + row.what);
  }
}

int CSoftPanelUI::Create(CUIApi* api)
{
  CPanelUI::Create(api);
  Print("panel ready; type 'help' for the commands");
  for (const std::string& notice : gui::StartNotices(*this))
    Print(notice);
  return 1;
}

void CSoftPanelUI::AX_SetSize(int, int) {}

void CSoftPanelUI::AX_OnClose()
{
  if (m_wakeFd >= 0) {
    const uint64_t one = 1;
    ssize_t n = write(m_wakeFd, &one, sizeof one);
    (void)n;
  }
}

void CSoftPanelUI::Post(std::function<void()> event)
{
  {
    TsaLockGuard guard(m_eventLock);
    m_events.push_back(std::move(event));
  }
  if (m_eventFd >= 0) {
    const uint64_t one = 1;
    ssize_t n = write(m_eventFd, &one, sizeof one);
    (void)n;
  }
}

void CSoftPanelUI::HandleEvents()
{
  if (m_eventFd >= 0) {
    uint64_t count = 0;
    ssize_t n = read(m_eventFd, &count, sizeof count);
    (void)n;
  }
  // One at a time: an event may make a request whose reports post more,
  // and those run after it, in order.
  for (;;) {
    std::function<void()> event;
    {
      TsaLockGuard guard(m_eventLock);
      if (m_events.empty())
        return;
      event = std::move(m_events.front());
      m_events.pop_front();
    }
    event();
  }
}

bool CSoftPanelUI::WaitFor(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline)
{
  for (;;) {
    HandleEvents();
    if (done())
      return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0)
      return false;
    pollfd fd{m_eventFd, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(std::min<int64_t>(left + 1, 60000))) < 0 && errno != EINTR)
      return false;
  }
}

void CSoftPanelUI::EndMatrixThen(std::function<void()> then, const std::string& told)
{
  if (m_matrix.after) {
    // The matrix call's end is already awaited: this runs after what waits.
    m_matrix.after = [first = std::move(m_matrix.after), then = std::move(then)] {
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
    m_matrix.after = std::move(then);
    m_matrix.due = std::chrono::steady_clock::now() + m_matrixEndWait;
    m_matrix.quiet = true;
    return;
  }
  m_matrix.after = std::move(then);
  m_matrix.due = std::chrono::steady_clock::now() + m_matrixEndWait;
  m_matrix.quiet = false;
  m_matrix.up = false;
  m_matrix.logoutAsked = true;
  m_matrix.ending = true;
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
  const PString token = Login2Quintar(0);
  if (token.IsEmpty()) {
    m_matrix.loginUnderWay = true;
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
  if (m_quitting || before.empty() || MatrixSettings() == before || m_server.session != Session::LoggedIn ||
      m_matrix.after || m_matrix.loginUnderWay || !HeldMatrixCall().IsEmpty())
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
  std::function<void()> then;
  then.swap(m_matrix.after);
  m_matrix.ending = false;
  m_matrix.quiet = false;
  if (then)
    then();
}

int CSoftPanelUI::RunDueWork()
{
  const auto now = std::chrono::steady_clock::now();
  if (m_matrix.after && now >= m_matrix.due) {
    // Without its end the panel believes in the call only while the core
    // still holds it.
    const PString held = HeldMatrixCall();
    m_matrix.up = !held.IsEmpty();
    if (!m_matrix.quiet)
      Print("the matrix call did not end within " + WaitText(m_matrixEndWait) + "; going on" +
            (held.IsEmpty()
                 ? std::string()
                 : "; the panel still holds matrix call '" + Clean(std::string(held)) + "' ('mlogout' ends it)"));
    RunAfterMatrix();
  }
  if (m_trunkhost.startWaits && now >= m_trunkhost.startDue) {
    m_trunkhost.startWaits = false;
    Print("the trunk host is stopping; type 'trunkhost start' once 'trunk host process stopped' is shown");
  }
  int64_t wait = -1;
  const auto until = [&](std::chrono::steady_clock::time_point due) {
    const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count();
    const int64_t ms = left <= 0 ? 0 : left + 1;
    wait = wait < 0 ? ms : std::min(wait, ms);
  };
  if (m_matrix.after)
    until(m_matrix.due);
  if (m_trunkhost.startWaits)
    until(m_trunkhost.startDue);
  return static_cast<int>(std::min<int64_t>(wait, 60000));
}

int CSoftPanelUI::Launch(PanelWindowHandle)
{
  m_ended.store(false);
  std::string pending;
  char buffer[4096];
  for (;;) {
    HandleEvents();
    pollfd fds[3] = {{m_inputFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}, {m_eventFd, POLLIN, 0}};
    const int ready = poll(fds, 3, RunDueWork());
    if (ready < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    RunDueWork();
    if (m_wakeFd >= 0 && (fds[1].revents & POLLIN) != 0) {
      uint64_t count = 0;
      ssize_t n = read(m_wakeFd, &count, sizeof count);
      (void)n;
      Write("closed", Line::Last);
      return 1;
    }
    if (m_eventFd >= 0 && (fds[2].revents & POLLIN) != 0)
      HandleEvents();
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
      continue;
    const ssize_t n = read(m_inputFd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;  // end of input
    pending.append(buffer, static_cast<size_t>(n));
    if (pending.size() > 65536 && pending.find('\n') == std::string::npos)
      pending.clear();  // refuse endless lines
    size_t eol;
    while ((eol = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      if (!HandleCommand(line))
        return 1;
    }
  }
  if (!pending.empty())
    HandleCommand(pending);
  // As at "quit": what waits is asked for now.
  FinishBeforeTheEnd();
  Write("end of input", Line::Last);
  return 1;
}

void CSoftPanelUI::FinishBeforeTheEnd()
{
  m_quitting = true;
  HandleEvents();
  m_trunkhost.startWaits = false;
  const auto deadline = std::chrono::steady_clock::now() + m_quitWait;
  // A log-in whose result is still due may yet place a call: it is logged
  // off once the result is in, so none is left at the media server.
  if (m_server.resultDue && !m_server.logoutKept && m_server.session != Session::LoggedOut) {
    m_server.session = Session::LoggingOut;
    m_server.logoutKept = true;
    Print("waiting for the log-in's result to end it");
  }
  // What waits for the matrix call's end, then the server call's end, is
  // finished and told before the panel ends.
  const auto waiting = [this] {
    return (m_server.resultDue && m_server.logoutKept) || static_cast<bool>(m_matrix.after) ||
        (m_server.session == Session::LoggingOut && m_server.logoffsAsked > 0);
  };
  if (!WaitFor([&] { return !waiting(); }, deadline)) {
    // Out of time: what waits for the matrix call's end is asked for now.
    RunAfterMatrix();
    HandleEvents();
  }
}

bool CSoftPanelUI::SessionAllows(const std::string& command)
{
  const Session session = m_server.session;
  if (session == Session::LoggedIn)
    return true;
  if (session == Session::LoggingIn)
    Print("not logged in yet: the log-in is under way");
  else if (command == "mlogin")
    Print("not logged in: log in to the server first (the matrix log-in uses the credentials it hands over)");
  else
    Print("not logged in");
  return false;
}

bool CSoftPanelUI::HandleCommand(const std::string& line)
{
  // The reports posted so far judge the command; those its requests bring
  // are handled before the next.
  HandleEvents();
  const bool goOn = RunCommand(line);
  if (goOn)
    HandleEvents();
  return goOn;
}

bool CSoftPanelUI::RunCommand(const std::string& line)
{
  std::istringstream in(line);
  std::string command;
  in >> command;
  if (command.empty())
    return true;
  PanelInputClock::Touch();
  if (m_pUIApi == nullptr && command != "help" && command != "quit") {
    Print("not connected to the panel yet");
    return true;
  }
  // A word more than a command takes would be dropped unseen ("talk 42 43"
  // talks on 42 alone).
  if (command != "chat") {
    const int takes = ArgumentCount(command);
    std::istringstream rest(line);
    std::string word;
    int words = -1;  // the command itself
    while (rest >> word)
      ++words;
    if (takes >= 0 && words > takes) {
      Print(UsageOf(command));
      return true;
    }
  }
  for (const char* name : kSessionCommands)
    if (command == name && !SessionAllows(command))
      return true;
  uint64_t number = 0;
  std::string word;
  if (command == "help") {
    PrintHelp();
  } else if (command == "quit") {
    // What waits for the log-in's result or for a call's end (the server
    // log-off of a log-out) is finished first, within a bound, so the exit
    // goes as after a log-out and what was done is shown.
    FinishBeforeTheEnd();
    Write("bye", Line::Last);
    return false;
  } else if (command == "login") {
    LogIn(in);
  } else if (command == "logout") {
    LogOut();
  } else if (command == "talk" || command == "listen" || command == "leave") {
    Conference(command, in);
  } else if (command == "answer" || command == "reject") {
    AnswerInvitation(command, in);
  } else if (command == "chat") {
    Chat(in);
  } else if (command == "status") {
    in >> word;
    if (!ParseU64(word, number) || number > 11) {
      Print("usage: status <0..11>");
      return true;
    }
    // Told before it is sent, so the server's echo always follows it.
    Print("status set to " + gui::UserStatus(static_cast<int>(number)));
    SetStatus("IVR", static_cast<FCGlobals::clienttype_t>(0), static_cast<int>(number));
  } else if (command == "contacts") {
    std::vector<uint32_t> ids;
    {
      TsaLockGuard guard(m_stateLock);
      ids.assign(m_contactIds.begin(), m_contactIds.end());
    }
    Print("contacts: " + std::to_string(ids.size()));
    for (uint32_t id : ids) {
      const CContactItem c = GetContactData(id);
      Print("  " + std::to_string(id) + " " + Quote(c.GetDisplayName()) + " " +
            gui::UserStatus(c.GetConnectionStatus()) + (c.IsTalking() ? " talking" : ""));
    }
  } else if (command == "keys") {
    PrintKeys();
  } else if (command == "mlogin") {
    // The core would answer with the ending call's token, or place a call
    // whose log-in the ending one's late end report would seem to end.
    if (m_matrix.ending) {
      Print("a matrix log-out is under way; type 'mlogin' again once 'matrix call ended' is shown");
      return true;
    }
    if (m_matrix.loginUnderWay) {
      Print("a matrix log-in is already under way; wait for its result");
      return true;
    }
    m_matrix.loggedInAgain = false;
    MatrixLogIn();
  } else if (command == "mlogout") {
    if (m_matrix.ending) {
      Print("a matrix log-out is already under way");
      return true;
    }
    if (m_matrix.loginUnderWay && HeldMatrixCall().IsEmpty()) {
      Print("a matrix log-in is under way; type 'mlogout' once 'matrix log-in accepted (153)' is shown");
      return true;
    }
    if (HeldMatrixCall().IsEmpty()) {
      m_matrix.up = false;
      Print("not logged in to the matrix");
      return true;
    }
    EndMatrixThen([] {}, "matrix log-out requested");
  } else if (command == "mkey") {
    uint64_t key = 0, region = 0, value = 0;
    std::string a, b, c;
    in >> a >> b >> c;
    if (!ParseU64(a, key) || !ParseU64(b, region) || !ParseU64(c, value) || key > 255 || region > 255 || value > 255) {
      Print(UsageOf(command));
      return true;
    }
    if (m_matrix.ending) {
      Print("a matrix log-out is under way");
      return true;
    }
    // Without the matrix call the key would go nowhere.
    if (!m_matrix.up || HeldMatrixCall().IsEmpty()) {
      Print("not logged in to the matrix: type 'mlogin' first");
      return true;
    }
    KeyStatusChanged("QNT", static_cast<int>(key), static_cast<int>(region), static_cast<int>(value), PString());
    Print("matrix key " + std::to_string(key) + " region " + std::to_string(region) + " value " +
          std::to_string(value) + " sent");
  } else if (command == "devices") {
    PrintDevices();
  } else if (command == "trunkhost") {
    Trunkhost(in);
  } else if (command == "interfaces") {
    PrintInterfaces();
  } else if (command == "channels") {
    GetAvailableChannels("IVR");
    GetChannelConfigurations("IVR");
    Print("channel lists requested");
  } else if (command == "connectport" || command == "disconnectport") {
    Port(command, in);
  } else {
    Print("unknown command '" + Clean(command) + "'; type 'help'");
  }
  return true;
}

void CSoftPanelUI::LogIn(std::istream& in)
{
  std::string user, password;
  in >> user >> password;
  if (user.empty() || password.empty()) {
    Print("usage: login <user> <password>");
    return;
  }
  switch (m_server.session) {
    case Session::LoggedIn:
      Print("already logged in; type 'logout' first");
      return;
    case Session::LoggingIn:
      Print("a log-in is already under way; wait for its result or type 'logout'");
      return;
    case Session::LoggingOut:
      Print("a log-out is under way; log in again once 'logged out' is shown");
      return;
    case Session::LoggedOut:
      break;
  }
  // The core would place the new call over one that is still up, and then
  // refuse it: every log-in would hang.
  if (m_server.logoffsAsked > 0) {
    Print("the last server call has not ended yet; log in again once 'logged out' is shown");
    return;
  }
  if (const auto refusal = gui::MediaServerRefusal(gui::ReadMediaCallSettings(*this))) {
    Print(*refusal);
    return;
  }
  for (const std::string& notice : gui::LogInNotices(*this))
    Print(notice);
  // The state changes before the request: its result may come back on the
  // log-in thread before the request returns.
  ++m_server.attempt;
  m_server.session = Session::LoggingIn;
  m_server.resultDue = true;
  m_server.logoutKept = false;
  Print("log-in requested for " + Clean(user));
  const PString token = Login2IVR(PString(user), PString(password), 0);
  if (token.IsEmpty()) {
    // No log-in server is set: the error report says so, no result comes,
    // and the call was cleared before the request returned.
    m_server.resultDue = false;
  }
  HandleEvents();
}

void CSoftPanelUI::LogOut()
{
  switch (m_server.session) {
    case Session::LoggedOut:
      Print("not logged in");
      return;
    case Session::LoggingOut:
      Print("a log-out is already under way");
      return;
    case Session::LoggingIn:
    case Session::LoggedIn:
      break;
  }
  m_server.session = Session::LoggingOut;
  Print("log-out requested");
  // The core places the log-in's call when its result comes, whatever was
  // asked meanwhile: that call is logged off once the result is in.
  if (m_server.resultDue) {
    m_server.logoutKept = true;
    Print("the log-in is being ended: it is logged off once its result is in");
    return;
  }
  EndServerSession(m_server.attempt);
}

void CSoftPanelUI::LogOffServer(const PString& token)
{
  ++m_server.logoffsAsked;
  LogoffIVR(token);
}

void CSoftPanelUI::EndServerSession(uint32_t attempt)
{
  // A server call that ended meanwhile needs no log-off: stopping a call
  // that is gone reports its end a second time.
  const uint32_t ends = m_server.callEnds;
  EndMatrixThen(
      [this, attempt, ends] {
        if (m_server.attempt == attempt && m_server.session == Session::LoggingOut && m_server.callEnds == ends) {
          // The core's log-off ends the trunk host's channel connections.
          EndPortConnections("the log-out ends");
          LogOffServer(kServerToken);
        }
      },
      "matrix log-out requested: the matrix call ends with the server session");
}

void CSoftPanelUI::LogOffFor(const std::string& why)
{
  if (m_server.session == Session::LoggedOut || m_server.session == Session::LoggingOut)
    return;
  m_server.session = Session::LoggingOut;
  Print("logging off: " + why);
  EndServerSession(m_server.attempt);
}

void CSoftPanelUI::ServerLoginResult(int result, const PString& token, int detail)
{
  const bool kept = m_server.logoutKept;
  m_server.resultDue = false;
  m_server.logoutKept = false;
  if (gui::ServerLoginRefused(result)) {
    // The log-in timer runs on: the log-off stops it.
    if (kept && m_server.session == Session::LoggingOut)
      EndServerSession(m_server.attempt);
    else
      LogOffFor("the log-in did not succeed");
    return;
  }
  // A 130 without a key has cleared its call already.
  const bool placed = !token.IsEmpty() && token != kServerToken && detail != 22;
  if (!placed)
    return;
  if (kept || m_quitting) {
    // The call this result placed is the one to end; its end says "logged out".
    m_server.session = Session::LoggingOut;
    Print("logging off the log-in's server call");
    LogOffServer(token);
    return;
  }
  // Accepted after the session ended during the log-in (a time-out logged
  // off before the result came): the call it starts is not wanted.
  if (m_server.session == Session::LoggedOut || m_server.session == Session::LoggingOut) {
    if (m_server.session == Session::LoggedOut)
      Print("logging off: you logged out during the log-in");
    m_server.session = Session::LoggingOut;
    LogOffServer(token);
  }
}

void CSoftPanelUI::Authenticated()
{
  // The server call is up: the log-in's result has come.
  m_server.resultDue = false;
  // Authenticated, the session is open, unless the panel is logging off.
  if (m_server.session != Session::LoggingOut)
    m_server.session = Session::LoggedIn;
}

void CSoftPanelUI::ServerCallEnded()
{
  ++m_server.callEnds;
  // One end per log-off asked for: the session has ended with the last.
  if (m_server.logoffsAsked > 0 && --m_server.logoffsAsked > 0)
    return;
  std::string line;
  switch (m_server.session) {
    case Session::LoggingOut:
      line = "logged out";
      break;
    case Session::LoggedIn:
      line = "logged out: the call to the server ended";
      break;
    case Session::LoggingIn:
      line = "log-in ended";
      break;
    case Session::LoggedOut:
      break;
  }
  // With the matrix call up or ending, the session stays ending (a log-in
  // waits) until that call has ended too.
  if (!m_matrix.up && !m_matrix.after) {
    m_server.session = Session::LoggedOut;
    if (!line.empty())
      Print(line);
    return;
  }
  m_server.session = Session::LoggingOut;
  EndMatrixThen(
      [this, line] {
        m_server.session = Session::LoggedOut;
        if (!line.empty())
          Print(line);
      },
      "matrix log-out requested: the matrix call ends with the server session");
}

void CSoftPanelUI::MatrixLoginResult(int result, const std::string& settings)
{
  // Another log-in's refusal while this one runs ends nothing.
  if (result != kMatrixLoginUnderWay)
    m_matrix.loginUnderWay = false;
  if (result != kMatrixLoginAccepted)
    return;
  m_matrix.settings = settings;
  m_matrix.logoutAsked = false;
  m_matrix.up = true;
  // Accepted after the server session ended (a log-out typed during the
  // matrix log-in): the call lives on that session's credentials.
  if (m_server.session != Session::LoggedIn)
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
  // The log-out is over before the line is shown, so a command typed on
  // seeing it finds none under way.
  m_matrix.ending = false;
  const bool asked = m_matrix.logoutAsked;
  m_matrix.logoutAsked = false;
  Print("matrix call ended");
  // What waited for the matrix call's end goes on; a call no one asked to
  // end may have ended for new settings.
  RunAfterMatrix();
  if (!asked)
    LogInAgainIfMatrixSettingsChanged();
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

void CSoftPanelUI::Conference(const std::string& command, std::istream& in)
{
  std::string word;
  uint64_t number = 0;
  in >> word;
  if (!ParseU64(word, number)) {
    Print("usage: " + command + " <confId>");
    return;
  }
  const int status = command == "talk" ? CON_STATUS_TALKLISTEN
      : command == "listen"            ? CON_STATUS_MONITOR
                                       : CON_STATUS_IDLE;
  // Told before it is sent, so the server's answer always follows it.
  Print("requested " + gui::ConferenceState(status) + " on " + std::to_string(number));
  SetConfUpdate(GetLastLoginName(), number, status);
}

void CSoftPanelUI::AnswerInvitation(const std::string& command, std::istream& in)
{
  std::string word;
  uint64_t number = 0;
  in >> word;
  if (!ParseU64(word, number)) {
    Print("usage: " + command + " <confId>");
    return;
  }
  Invitation invitation;
  bool found = false;
  {
    TsaLockGuard guard(m_stateLock);
    auto it = m_invitations.find(number);
    if (it != m_invitations.end()) {
      invitation = it->second;
      m_invitations.erase(it);
      found = true;
    }
  }
  if (!found) {
    Print("no open invitation for " + std::to_string(number));
    return;
  }
  const uint32_t contactId = FindContactIdFromAddress(invitation.address);
  if (command == "answer") {
    SendInvite(invitation.token, INVITE_ACCEPT, number, invitation.address, contactId, CON_STATUS_TALKLISTEN);
    SetConfUpdate(invitation.token, number, CON_STATUS_TALKLISTEN);
    Print("invitation " + std::to_string(number) + " accepted");
  } else {
    SendInvite(invitation.token, INVITE_REJECT, number, invitation.address, contactId, CON_STATUS_IDLE);
    Print("invitation " + std::to_string(number) + " rejected");
  }
}

void CSoftPanelUI::Chat(std::istream& in)
{
  std::string word;
  uint64_t number = 0;
  in >> word;
  std::string text;
  std::getline(in, text);
  if (!text.empty() && text.front() == ' ')
    text.erase(0, 1);
  if (!ParseU64(word, number) || number > UINT32_MAX || text.empty()) {
    Print("usage: chat <contactId> <text>");
    return;
  }
  if (text.find_first_not_of(" \t") == std::string::npos) {
    Print("chat not sent: the text is empty");
    return;
  }
  bool known = false;
  {
    TsaLockGuard guard(m_stateLock);
    known = m_contactIds.count(static_cast<uint32_t>(number)) != 0;
  }
  // An unknown contact has no address: the message would go nowhere.
  if (!known) {
    Print("no contact " + std::to_string(number) + " (type 'contacts')");
    return;
  }
  const CContactItem contact = GetContactData(static_cast<uint32_t>(number));
  const uint64_t destination = contact.GetContactAddress();
  PString message(text);
  // The core sends the chat with this panel's address and display name; the
  // data link refuses a message it cannot carry in one write, and the core
  // cannot tell. So the same message is measured here, and one the link
  // would refuse is not handed over.
  uint64_t ownAddress = 0;
  PString displayName;
  {
    TsaLockGuard guard(m_stateLock);
    ownAddress = m_ownAddress;
    displayName = PString(m_displayName);
  }
  const std::optional<size_t> size = xamb::ChatRequestLinkSize(ownAddress, displayName, message, destination);
  if (!size) {
    Print("chat not sent: your display name " + Quote(displayName) + " holds ';', which a chat message cannot carry");
    return;
  }
  const size_t limit = size_t(IVPData::MaxDataPayloadSize);
  if (*size > limit) {
    const std::optional<size_t> longest = xamb::LongestChatText(ownAddress, displayName, destination, limit);
    Print("chat not sent: it takes " + std::to_string(*size) + " bytes on the data link, which carries " +
          std::to_string(limit) + "; " +
          (longest ? "the longest text that fits now is " + std::to_string(*longest) +
                   " bytes (each '~' and '}' counts twice)"
                   : std::string("with your display name no text fits")));
    return;
  }
  // Told before it is sent, so a quick answer always follows it. The
  // contact's id files the message in that contact's chat archive.
  Print("chat sent to " + std::to_string(number));
  SendChatMsg("IVR", message, destination, number);
}

void CSoftPanelUI::StartTrunkhostNow()
{
  // The panel starts nothing while the one it started runs.
  if (IsTrunkhostStarted() != 0 && m_trunkhost.process == 1) {
    Print("trunk host process running (started by this panel)");
    return;
  }
  // The start runs on this thread: when it is over and nothing runs, the
  // program could not be started.
  StartTrunkhost();
  HandleEvents();
  if (IsTrunkhostStarted() == 0) {
    Print(
        "trunk host not started: its program ([trunkhost] path) is missing or could not be run; the log says "
        "which");
    return;
  }
  // Port requests wait for the new one's first answer.
  if (m_trunkhost.stop != TrunkhostStop::None)
    m_trunkhost.stop = TrunkhostStop::Started;
  Print("trunk host start requested");
}

void CSoftPanelUI::Trunkhost(std::istream& in)
{
  std::string word;
  in >> word;
  if (word == "start") {
    if (IsTrunkhostLocalDisable() != 0) {
      Print("trunk host control is off here ([trunkhost] local_disable)");
      return;
    }
    // A start now would end the stopping process by force, before it has
    // ended its port connections: the start waits for its end.
    if (m_trunkhost.stopping) {
      if (m_trunkhost.startWaits) {
        Print("a trunk host start already waits for the stopping trunk host's end");
        return;
      }
      m_trunkhost.startWaits = true;
      m_trunkhost.startDue = std::chrono::steady_clock::now() + m_trunkhostStopWait;
      Print("the trunk host is stopping: the start waits for its end (at most " + WaitText(m_trunkhostStopWait) + ")");
      return;
    }
    StartTrunkhostNow();
    return;
  } else if (word == "stop") {
    if (IsTrunkhostStarted() == 0) {
      Print("trunk host not running");
      return;
    }
    // The stop travels over the control connection; without one it would
    // be dropped.
    if (!m_trunkhost.connected) {
      Print("trunk host not connected: type 'trunkhost connect' first (started alone, it ends 20 s after its start)");
      return;
    }
    // Port requests would be lost from now until a trunk host answers again.
    m_trunkhost.stop = TrunkhostStop::Stopped;
    // The end of a process reported running is reported too.
    m_trunkhost.stopping = m_trunkhost.process == 1;
    StopTrunkhost();
  } else if (word == "connect") {
    // One connection serves every trunk host started while it lasts; a
    // second one would set up the control client again while it runs,
    // which stops it for good.
    if (m_trunkhost.connected) {
      Print(
          "trunk host already connected (the connection stays across stop and start); type 'trunkhost "
          "disconnect' first");
      return;
    }
    // Where the core would not connect, nothing is sent and the reason is
    // shown; the port is read as the core reads it.
    if (IsTrunkhostLocalDisable() != 0) {
      Print("trunk host control is off here ([trunkhost] local_disable)");
      return;
    }
    const gui::ControlPort control = gui::TrunkhostControlPort(
        std::string(GetFromConfigFile("Control", "nubraListenPort", "")), kDefaultControlPort);
    if (!control.refusal.empty()) {
      Print(control.refusal);
      return;
    }
    // The status of an earlier connection does not judge this one.
    m_trunkhost.status = -1;
    ConnectToTrunkhost();
    m_trunkhost.connected = true;
  } else if (word == "disconnect") {
    if (!m_trunkhost.connected) {
      Print("trunk host not connected");
      return;
    }
    // Told before it is sent, so the status it brings always follows it.
    Print("trunk host disconnect requested");
    m_trunkhost.connected = false;
    DisconnectFromTrunkhost();
    return;
  } else {
    Print(UsageOf("trunkhost"));
    return;
  }
  Print("trunk host " + word + " requested");
}

bool CSoftPanelUI::PortUsable(uint64_t interfaceIndex, int direction, uint64_t port)
{
  const std::string which = "interface " + std::to_string(interfaceIndex);
  const int count = GetInterfaceListSize();
  if (count <= 0) {
    Print("refused: the trunk host lists no interface (type 'trunkhost connect', then 'interfaces')");
    return false;
  }
  if (interfaceIndex >= static_cast<uint64_t>(count)) {
    Print("refused: no " + which + " (the trunk host lists " + std::to_string(count) + ": type 'interfaces')");
    return false;
  }
  std::unique_ptr<CInterfaceInfo> info(GetInterfaceInfo(static_cast<uint32_t>(interfaceIndex)));
  if (info == nullptr || info->m_valid == 0) {
    Print("refused: " + which + " is not valid");
    return false;
  }
  const int ports = direction == 2 ? info->m_nbrOutputs : info->m_nbrInputs;
  const std::string kind = direction == 2 ? "output" : "input";
  if (port >= static_cast<uint64_t>(ports < 0 ? 0 : ports)) {
    Print("refused: " + which + " has " + std::to_string(ports < 0 ? 0 : ports) + " " + kind + " port" +
          (ports == 1 ? "" : "s") + ", no " + kind + " port " + std::to_string(port));
    return false;
  }
  std::unique_ptr<CPortConfigurationItem> config(
      GetPortConfigurationData(kServerToken, direction, static_cast<int>(port)));
  const uint32_t channel = config != nullptr ? config->GetChannelId() : 0;
  if (channel == 0 || channel == static_cast<uint32_t>(-1)) {
    Print("refused: " + kind + " port " + std::to_string(port) + " of " + which +
          " carries no channel (type 'channels' for the configured ports)");
    return false;
  }
  return true;
}

void CSoftPanelUI::Port(const std::string& command, std::istream& in)
{
  uint64_t interfaceIndex = 0, direction = 0, port = 0;
  std::string a, b, c;
  in >> a >> b >> c;
  if (!ParseU64(a, interfaceIndex) || !ParseU64(b, direction) || !ParseU64(c, port) || interfaceIndex > INT32_MAX ||
      (direction != 1 && direction != 2) || port > INT32_MAX) {
    Print(UsageOf(command));
    return;
  }
  if (IsTrunkhostLocalDisable() != 0) {
    Print(gui::kLocalDisablePortRefusal);
    return;
  }
  if (!TrunkhostTakesPortRequests() || !PortUsable(interfaceIndex, static_cast<int>(direction), port))
    return;
  const int connect = command == "connectport" ? 1 : 0;
  const uint32_t key = PortKey(static_cast<int>(direction), static_cast<int>(port));
  std::optional<std::string> refusal;
  {
    TsaLockGuard guard(m_stateLock);
    const auto it = m_ports.find(key);
    refusal = gui::PortStateRefusal(connect != 0, PortName(static_cast<int>(direction), static_cast<int>(port)),
                                    it != m_ports.end() ? it->second.status : PORT_STATUS_NOT_CONNECTED,
                                    it != m_ports.end() && it->second.connectAsked);
  }
  if (refusal) {
    Print(*refusal);
    return;
  }
  {
    // A connect is watched until the port is connected; a disconnect
    // withdraws it.
    TsaLockGuard guard(m_stateLock);
    m_ports[key].connectAsked = connect != 0;
  }
  ConnectPort(connect, static_cast<int>(interfaceIndex), static_cast<int>(direction), static_cast<int>(port));
  if (connect != 0) {
    // Refused by the core at once: its failure is shown already.
    TsaLockGuard guard(m_stateLock);
    const PortState& state = m_ports[key];
    if (!state.connectAsked && state.status == PORT_STATUS_NOT_CONNECTED)
      return;
  }
  Print(std::string(connect ? "connect" : "disconnect") + " of " + gui::Direction(static_cast<int>(direction)) +
        " port " + std::to_string(port) + " on interface " + std::to_string(interfaceIndex) + " requested");
}

bool CSoftPanelUI::TrunkhostTakesPortRequests()
{
  if (!m_trunkhost.connected) {
    Print("refused: no trunk host connection (type 'trunkhost connect')");
    return false;
  }
  switch (m_trunkhost.stop) {
    case TrunkhostStop::None:
      break;
    case TrunkhostStop::Started:
      Print("refused: the trunk host started after the stop has not answered yet (wait for its status)");
      return false;
    case TrunkhostStop::Stopped:
    case TrunkhostStop::StoppedAndGone:
      Print("refused: the trunk host was stopped (type 'trunkhost start', then wait for its status)");
      return false;
  }
  const int status = m_trunkhost.status;
  if (status == 2 || status == 4) {
    Print("refused: trunk host status " + gui::TrunkhostStatus(status) + ", the request would not reach it");
    return false;
  }
  return true;
}

void CSoftPanelUI::EndPortConnections(const std::string& why)
{
  std::vector<std::string> names;
  {
    TsaLockGuard guard(m_stateLock);
    for (auto& [key, port] : m_ports) {
      port.connectAsked = false;
      if (port.status == PORT_STATUS_NOT_CONNECTED)
        continue;
      const int direction = static_cast<int>(key >> 16);
      const int portIndex = static_cast<int>(key & 0xFFFF);
      names.push_back(PortName(direction, portIndex));
      port.status = PORT_STATUS_NOT_CONNECTED;
      // The core's own report of this end, if one comes, shows nothing new.
      m_portLines[key] = PortLine(direction, portIndex, PORT_STATUS_NOT_CONNECTED, port.channel);
    }
  }
  if (names.empty())
    return;
  std::string line =
      why + " " + std::to_string(names.size()) + " port connection" + (names.size() == 1 ? "" : "s") + ":";
  for (size_t i = 0; i < names.size(); ++i)
    line += (i == 0 ? " " : ", ") + names[i];
  Print(line);
}

void CSoftPanelUI::PrintInterfaces()
{
  const int count = GetInterfaceListSize();
  Print("interfaces: " + std::to_string(count < 0 ? 0 : count));
  for (int i = 0; i < count; ++i) {
    std::unique_ptr<CInterfaceInfo> info(GetInterfaceInfo(static_cast<uint32_t>(i)));
    if (info == nullptr)
      continue;
    Print("  " + std::to_string(info->m_interfaceIdx) + (info->m_valid ? " " : " (not valid) ") +
          Quote(info->m_hostApiName) + " " + Quote(info->m_deviceLabel) +
          " inputs=" + std::to_string(info->m_nbrInputs) + " outputs=" + std::to_string(info->m_nbrOutputs));
  }
}

bool CSoftPanelUI::DropKey(uint64_t confId, const std::string& why)
{
  std::string name;
  {
    TsaLockGuard guard(m_stateLock);
    auto it = m_keys.find(confId);
    if (it == m_keys.end())
      return false;
    name = it->second.name;
    m_keys.erase(it);
  }
  Print("key " + std::to_string(confId) + " '" + Clean(name) + "' removed: " + why);
  return true;
}

void CSoftPanelUI::PrintKeys()
{
  std::map<uint64_t, KeyLine> keys;
  {
    TsaLockGuard guard(m_stateLock);
    keys = m_keys;
  }
  Print("keys: " + std::to_string(keys.size()));
  for (const auto& [id, key] : keys)
    Print("  " + KeyText(id, key.name, key.state, key.permission, key.ifb));
}

void CSoftPanelUI::PrintDevices()
{
  const PStringArray players = GetPlayerSoundDevices();
  const PStringArray recorders = GetRecorderSoundDevices();
  const std::string player(GetSelectedPlayerSoundDevice(false));
  const std::string recorder(GetSelectedRecorderSoundDevice(false));
  // A device opened by name only (a file, a tone) is in use without being
  // listed: shown first, marked as in use.
  auto list = [this](const char* title, const PStringArray& names, const std::string& used) {
    const bool listed = names.Contains(PString(used));
    Print(std::string(title) + std::to_string(names.GetSize() + (listed || used.empty() ? 0 : 1)));
    if (!listed && !used.empty())
      Print("  * " + Clean(used));
    for (PINDEX i = 0; i < names.GetSize(); ++i)
      Print(std::string(std::string(names[i]) == used ? "  * " : "    ") + Clean(std::string(names[i])));
  };
  list("playback devices: ", players, player);
  list("capture devices: ", recorders, recorder);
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

// ---------------------------------------------------------------------------
// Events: one line each, printed on the calling thread.

CKeyItem* CSoftPanelUI::Handle(panelevent::OnCreateKey, uint64_t confId, PString, PString, FCGlobals::permission_t, int,
                               int)
{
  return new CKeyItem(confId);
}
void CSoftPanelUI::Handle(panelevent::OnUpdateVolume, PString const&, int key, int volume)
{
  Tell("volume key " + std::to_string(key) + " = " + std::to_string(volume));
}
void CSoftPanelUI::Handle(panelevent::OnUpdateWidget, CKeyItem* key)
{
  if (key == nullptr)
    return;
  const uint64_t id = key->GetConferenceId();
  KeyLine now;
  now.name = std::string(key->GetText());
  now.state = key->GetValue();
  now.permission = static_cast<int>(key->GetPermissions());
  now.ifb = key->IsIFB() != 0;
  {
    TsaLockGuard guard(m_stateLock);
    auto it = m_keys.find(id);
    if (it != m_keys.end() && it->second == now)
      return;
    m_keys[id] = now;
  }
  // A state the key's permission does not allow stands only until the
  // model's request for the permitted one is answered.
  const int permitted = gui::PermittedState(now.permission, now.state);
  if (permitted != now.state) {
    Tell("key " + std::to_string(id) + " '" + Clean(now.name) + "': " + gui::ConferenceState(now.state) +
         " not permitted by its permission " + gui::Permission(now.permission) + ", the panel asks for " +
         gui::ConferenceState(permitted));
    return;
  }
  Tell("key " + KeyText(id, now.name, now.state, now.permission, now.ifb));
}
void CSoftPanelUI::Handle(panelevent::OnRcvUpdateConf, uint64_t confId, int value)
{
  Tell("conference " + std::to_string(confId) + " update " + std::to_string(value));
}
void CSoftPanelUI::Handle(panelevent::OnClearedCall, PString const& token, int reason)
{
  m_lastDeviceIssue.store(-1);
  if (token == kServerToken) {
    // Why the media server never took the call comes before the end line.
    if (const auto words = gui::ServerCallEndWords(reason, gui::ReadMediaCallSettings(*this)))
      Tell(*words);
    // The model has emptied its lists for this event; the copies go too.
    ForgetSession();
    Post([this] { ServerCallEnded(); });
  } else if (token == kMatrixToken) {
    Post([this] { MatrixCallEnded(); });
  } else {
    Tell("call " + Quote(token) + " ended");
  }
}
void CSoftPanelUI::Handle(panelevent::OnDialStopped, PString const& token)
{
  Tell("dial stopped " + Quote(token));
}
void CSoftPanelUI::Handle(panelevent::OnDialStarted, PString const& token)
{
  Tell("dial started " + Quote(token));
}
void CSoftPanelUI::Handle(panelevent::OnConnected, PString const& token)
{
  Tell("connected " + Quote(token));
}
void CSoftPanelUI::Handle(panelevent::OnDisconnecting, PString const& token)
{
  Tell("disconnecting " + Quote(token));
}
void CSoftPanelUI::Handle(panelevent::OnMatriceReset, PString const& token)
{
  Tell("matrix reset " + Quote(token));
}
void CSoftPanelUI::Handle(panelevent::OnReceiveConf, PString const&, int count)
{
  Tell("conference list of " + std::to_string(count));
}
void CSoftPanelUI::Handle(panelevent::OnReceiveConf, PString const&, uint64_t confId, PString name, int isIFB,
                          FCGlobals::permission_t permission, int, int)
{
  Tell("conference " + std::to_string(confId) + " " + Quote(name) + ", permission " +
       gui::Permission(static_cast<int>(permission)) + (isIFB ? ", IFB" : ""));
  // The model deletes a listed conference whose permission becomes "no
  // access" (one it does not list yet it makes, and shows as a key).
  if (permission == FCGlobals::PERMISSION_NO_ACCESS)
    DropKey(confId, "permission " + gui::Permission(static_cast<int>(permission)));
}
void CSoftPanelUI::Handle(panelevent::OnReceiveConfParticipant, PString const&, ConfParticipantType, uint64_t confId,
                          uint64_t participantId, int status, PString name, int, int)
{
  Tell("participant " + std::to_string(participantId) + " " + Quote(name) + " " + gui::ConferenceState(status) +
       " in " + std::to_string(confId));
}
void CSoftPanelUI::Handle(panelevent::OnReceiveDialExtensionResponse, PString const&, int result)
{
  Tell("dial extension result " + std::to_string(result));
}
void CSoftPanelUI::Handle(panelevent::OnReceiveContactGroup, PString const&, int count)
{
  Tell("contact groups: " + std::to_string(count));
}
void CSoftPanelUI::Handle(panelevent::OnReceiveContactGroup, PString const&, int modifType, uint32_t groupId,
                          PString name, int, int)
{
  static const char* const kinds[] = {"added", "deleted", "changed"};
  Tell("group " + std::to_string(groupId) + " " + Quote(name) + " " +
       (modifType >= 0 && modifType < 3 ? kinds[modifType] : "?"));
}
void CSoftPanelUI::Handle(panelevent::OnReceiveContact, PString const&, int count)
{
  Tell("contacts announced: " + std::to_string(count));
}
void CSoftPanelUI::Handle(panelevent::OnReceiveContact, PString const&, int modifType, uint32_t contactId, uint32_t,
                          int connectionStatus, uint64_t, PString params, int, int)
{
  {
    TsaLockGuard guard(m_stateLock);
    if (modifType == MODIF_DELETE)
      m_contactIds.erase(contactId);
    else
      m_contactIds.insert(contactId);
  }
  const ContactParams p = ParseContactParams(params);
  Tell("contact " + std::to_string(contactId) + " " + Quote(p.displayName) + " " +
       (modifType == MODIF_DELETE ? "removed" : gui::UserStatus(connectionStatus)));
}
void CSoftPanelUI::Handle(panelevent::OnReceiveResponse, PString const&, int a, int b)
{
  Tell(gui::Response(a, b));
}
void CSoftPanelUI::Handle(panelevent::OnReceiveStatusUpdate, PString const&, uint32_t contactId, int status, uint64_t,
                          int talking, int, int)
{
  Tell("status contact " + std::to_string(contactId) + " " + gui::UserStatus(status) + (talking ? " talking" : ""));
}
void CSoftPanelUI::Handle(panelevent::OnReceiveContactICMode, PString const&, uint32_t contactId, int mode, int, int)
{
  Tell("contact " + std::to_string(contactId) + " intercom mode " + (mode == 1 ? "PANEL (1)" : "NORMAL (0)"));
}
void CSoftPanelUI::Handle(panelevent::OnReceiveAuthentication, PString const&, PString const& text, uint64_t userId,
                          uint64_t, int, int)
{
  // The first number is this panel's IVP address, which its chats carry.
  {
    TsaLockGuard guard(m_stateLock);
    m_ownAddress = userId;
  }
  Post([this] { Authenticated(); });
  Tell("authenticated " + Quote(text) + " user " + std::to_string(userId));
  RequestAccount();
}
void CSoftPanelUI::Handle(panelevent::OnReceiveInvite, PString const& token, int command, PString caller,
                          uint64_t confId, uint64_t callerAddress, int, int)
{
  if (command == INVITE_INITIATE || command == INVITE_INITIATE_FORCED) {
    {
      TsaLockGuard guard(m_stateLock);
      m_invitations[confId] = Invitation{token, callerAddress};
    }
    Tell("invitation from " + Quote(caller) + " to conference " + std::to_string(confId) + " (answer/reject " +
         std::to_string(confId) + ")");
  } else if (command == INVITE_AUTO_ACCEPTED) {
    Tell("invitation from " + Quote(caller) + " to conference " + std::to_string(confId) + " accepted automatically");
  } else {
    {
      TsaLockGuard guard(m_stateLock);
      m_invitations.erase(confId);
    }
    static const char* const kinds[] = {"started",   "cancelled", "accepted", "rejected", "accepted automatically",
                                        "timed out", "aborted",   "aborted"};
    const char* kind = command >= 0 && command < 8 ? kinds[command] : "changed";
    Tell("invitation " + std::to_string(confId) + " from " + Quote(caller) + " " + kind + " (" +
         std::to_string(command) + ")");
  }
}
void CSoftPanelUI::Handle(panelevent::OnReceiveChatMsg, PString const&, uint32_t contactId, PString from, PString text,
                          uint64_t, int, int)
{
  Tell("chat from " + Quote(from) + " (" + std::to_string(contactId) + "): " + Clean(text));
}
void CSoftPanelUI::Handle(panelevent::OnReceiveUnknownConfStatus, PString const&, uint64_t confId, uint32_t status)
{
  Tell("conference " + std::to_string(confId) + " unknown, status " + gui::ConferenceState(static_cast<int>(status)));
  // The model has deleted the key of the private conference just left.
  DropKey(confId, "a private conference's key goes when it is left");
}
void CSoftPanelUI::Handle(panelevent::OnAudioDeviceIssue, int code)
{
  // Each sound channel of a call reports the same notice.
  if (m_lastDeviceIssue.exchange(code) == code)
    return;
  Tell("audio device: " + gui::AudioDeviceIssue(code));
}
void CSoftPanelUI::Handle(panelevent::OnReceiveErrorMessage, FCStandardErrorId id, int code, PString text)
{
  Tell(gui::ErrorReport(static_cast<int>(id), code) + ": " + gui::ShownErrorText(std::string(text)));
  if (gui::IsLoginTimeout(static_cast<int>(id)))
    Post([this] { LogOffFor("the log-in ran out of time"); });
}
void CSoftPanelUI::Handle(panelevent::OnContactTalking, uint64_t participantId)
{
  Tell("contact " + std::to_string(participantId) + " talks to you");
}
void CSoftPanelUI::Handle(panelevent::OnReceivePreferences, PString const&, PString preferences)
{
  // The display name as the core takes it: the last "dname" item; without
  // one it stays as it was.
  const std::string text(preferences);
  if (const auto name = xambtext::KeyValueText(text).Find("dname")) {
    TsaLockGuard guard(m_stateLock);
    m_displayName = std::string(*name);
  }
  Tell("preferences received");
}
void CSoftPanelUI::Handle(panelevent::OnReceiveChangePw, PString const&, DataResponseResult result)
{
  Tell(std::string("password change ") + (result == RESPONSE_RESULT_SUCCESS ? "done" : "failed") + " (" +
       std::to_string(static_cast<int>(result)) + ")");
}
void CSoftPanelUI::Handle(panelevent::OnReceiveAltCredentials, PString const&, int command, PString, PString userName,
                          PString, int, int)
{
  Tell(gui::AltCredentials(command) + " for " + Quote(userName));
}
void CSoftPanelUI::Handle(panelevent::OnQntHandleTextDataUnicode, int key, PString text)
{
  Tell("matrix key " + std::to_string(key) + " text " + Quote(text));
}
void CSoftPanelUI::Handle(panelevent::OnQntHandleTextDataUnicode, int key, char16_t const* text, unsigned char length)
{
  Tell("matrix key " + std::to_string(key) + " text '" + Clean(gui::Utf16ToUtf8(text, length)) + "'");
}
void CSoftPanelUI::Handle(panelevent::OnQntHandleIndicationData, unsigned char key, unsigned char page,
                          unsigned char region, unsigned char, unsigned char, unsigned char value)
{
  Tell("matrix key " + std::to_string(key) + " page " + std::to_string(page) + " region " + std::to_string(region) +
       " indication " + std::to_string(value));
}
void CSoftPanelUI::Handle(panelevent::OnUnlatchQntButtons)
{
  Tell("matrix keys unlatched");
}
void CSoftPanelUI::Handle(panelevent::OnReceiveIvrListener, int count)
{
  Tell("listeners on your intercom: " + std::to_string(count));
}
void CSoftPanelUI::Handle(panelevent::OnReceiveQntListener, int count)
{
  Tell("matrix listeners: " + std::to_string(count));
}
void CSoftPanelUI::Handle(panelevent::OnReceiveChannelStatusUpdate, PString const&, uint32_t channelId, int status,
                          uint64_t, int, int)
{
  {
    TsaLockGuard guard(m_stateLock);
    auto [it, added] = m_channelStatus.try_emplace(channelId, status);
    if (!added && it->second == status)
      return;
    it->second = status;
  }
  Tell("channel " + std::to_string(channelId) + " status " + gui::UserStatus(status));
}
void CSoftPanelUI::Handle(panelevent::OnReceiveAvailableChannel, PString const&, int, uint32_t channelId,
                          PString const& displayName, int status, PString const&, int, int)
{
  Tell("available channel " + std::to_string(channelId) + " " + Quote(displayName) + " status " +
       gui::UserStatus(status));
}
void CSoftPanelUI::Handle(panelevent::OnReceiveChannelContact, PString const&, int, uint32_t channelId,
                          PString const& displayName, PString const&, FCGlobals::permission_t permission, int status,
                          uint64_t, uint32_t, PString, int, int, int, int)
{
  Tell("channel contact " + std::to_string(channelId) + " " + Quote(displayName) + ", permission " +
       gui::Permission(static_cast<int>(permission)) + ", status " + gui::UserStatus(status));
}
void CSoftPanelUI::Handle(panelevent::OnReceiveChannelConfiguration, PString const&, int, uint32_t channelId,
                          PString const&, PString const&, PString const& displayName, PString const&, int direction,
                          int portIndex, int, int, int)
{
  Tell(gui::Direction(direction) + " port " + std::to_string(portIndex) + " uses channel " + std::to_string(channelId) +
       " " + Quote(displayName));
}
void CSoftPanelUI::Handle(panelevent::OnReceiveChannelConference, PString const&, int operation, uint32_t channelId,
                          uint64_t confId, PString name, FCGlobals::permission_t, int, int)
{
  Tell("channel " + std::to_string(channelId) + (operation ? " joins " : " leaves ") + "conference " +
       std::to_string(confId) + " " + Quote(name));
}
void CSoftPanelUI::Handle(panelevent::OnReceiveChannelConfigurationDeleted, PString const&, int portIndex,
                          int direction)
{
  Tell(gui::Direction(direction) + " port " + std::to_string(portIndex) + " configuration removed");
}
void CSoftPanelUI::Handle(panelevent::OnReceiveTrunkhostStatus, FCGlobals::trunkhoststatus_t status, int interfaceCount,
                          int)
{
  Post([this, status, interfaceCount] { TrunkhostStatus(static_cast<int>(status), interfaceCount); });
}
void CSoftPanelUI::TrunkhostStatus(int status, int interfaceCount)
{
  m_trunkhost.status = status;
  // After this panel's stop, the trunk host's absence or a start comes
  // first; an answer after that is a trunk host that takes requests again.
  const TrunkhostStop stop = m_trunkhost.stop;
  if (stop == TrunkhostStop::Stopped && (status == 2 || status == 4))
    m_trunkhost.stop = TrunkhostStop::StoppedAndGone;
  else if ((stop == TrunkhostStop::StoppedAndGone || stop == TrunkhostStop::Started) && (status == 0 || status == 1))
    m_trunkhost.stop = TrunkhostStop::None;
  // The poll reports it every two seconds: only a change is printed.
  const int64_t shown = (int64_t(status) << 32) | uint32_t(interfaceCount);
  if (m_trunkhost.shown == shown)
    return;
  m_trunkhost.shown = shown;
  Tell("trunk host status " + gui::TrunkhostStatus(status));
}
void CSoftPanelUI::Handle(panelevent::OnReceiveTrunkhostProcessStatus, int status)
{
  Post([this, status] { TrunkhostProcessStatus(status); });
}
void CSoftPanelUI::TrunkhostProcessStatus(int status)
{
  const int running = status != 0 ? 1 : 0;
  if (m_trunkhost.process == running)
    return;
  m_trunkhost.process = running;
  Tell(std::string("trunk host process ") + (running ? "running" : "stopped"));
  if (running)
    return;
  // Its channel connections ended with it.
  EndPortConnections("the trunk host's end ended");
  m_trunkhost.stopping = false;
  // A start that waited for this end goes on now.
  if (m_trunkhost.startWaits) {
    m_trunkhost.startWaits = false;
    StartTrunkhostNow();
  }
}
void CSoftPanelUI::Handle(panelevent::OnReceiveInterfaceInfo, int index, int valid, PString const& hostApi,
                          PString const& label, int inputs, int outputs)
{
  Tell("interface " + std::to_string(index) + (valid ? " " : " (invalid) ") + Quote(hostApi) + " " + Quote(label) +
       " inputs " + std::to_string(inputs) + " outputs " + std::to_string(outputs));
}
void CSoftPanelUI::Handle(panelevent::OnReceiveEnableInterface, int enable)
{
  Tell(std::string("interfaces ") + (enable ? "enabled" : "disabled"));
}
void CSoftPanelUI::Handle(panelevent::OnAudioDetectionNotify, bool present)
{
  const int now = present ? 1 : 0;
  if (m_lastAudioPresent.exchange(now) == now)
    return;
  Tell(std::string("microphone ") + (present ? "delivers audio" : "silent"));
}
void CSoftPanelUI::Handle(panelevent::OnNewVersionAvailable, bool available)
{
  if (!available)
    return;
  if (m_pUIApi == nullptr) {
    Tell("a new version is available");
    return;
  }
  // The panel keeps the announced version and its address in its settings.
  Tell("a new version is available: " + Quote(GetProductUpdateVersion()) + " from " + Quote(GetProductUpdateUrl()));
}
void CSoftPanelUI::Handle(panelevent::OnReceiveLoginResult, int kind, int result, PString token, int detail)
{
  // An accepted log-in places a call, whose set-up reports its sound devices anew.
  if (result == kMatrixLoginAccepted || result == kServerLoginAccepted)
    m_lastDeviceIssue.store(-1);
  if (kind != 0) {
    // The matrix call is up on the panel before the line says so. The
    // settings are read now: the server's network record, which may change
    // them, comes once the call is up.
    const std::string settings = result == kMatrixLoginAccepted ? MatrixSettings() : std::string();
    Post([this, result, settings] { MatrixLoginResult(result, settings); });
    Tell(gui::LoginResult(kind, result, detail));
    return;
  }
  // Told before what the panel does about it.
  Tell(gui::LoginResult(kind, result, detail));
  Post([this, result, token, detail] { ServerLoginResult(result, token, detail); });
}
void CSoftPanelUI::Handle(panelevent::OnSetPortStatus, int direction, int portIndex, ICPort_Status status,
                          uint32_t channelId)
{
  const uint32_t key = PortKey(direction, portIndex);
  const std::string line = PortLine(direction, portIndex, static_cast<int>(status), channelId);
  bool changed = false;
  bool failed = false;
  {
    TsaLockGuard guard(m_stateLock);
    const auto earlier = m_ports.find(key);
    const bool wasConnected = earlier != m_ports.end() && earlier->second.status != PORT_STATUS_NOT_CONNECTED;
    PortState& port = m_ports[key];
    // A connect asked for ends at "connected", or at "not connected" when
    // the trunk host did not carry it out.
    const bool asked = port.connectAsked;
    if (port.connectAsked && (status == PORT_STATUS_CONNECTED || status == PORT_STATUS_NOT_CONNECTED)) {
      port.connectAsked = false;
      failed = status == PORT_STATUS_NOT_CONNECTED;
    }
    port.status = static_cast<int>(status);
    port.channel = channelId;
    // A port first reported as not connected, with no connect asked for,
    // shows no change: it was never connected.
    const auto [shown, first] = m_portLines.try_emplace(key, line);
    if (first)
      changed = status != PORT_STATUS_NOT_CONNECTED || asked || wasConnected;
    else
      changed = shown->second != line;
    shown->second = line;
  }
  if (changed)
    Tell(line);
  if (failed)
    Tell("connect of " + PortName(direction, portIndex) + " failed: the trunk host did not carry it out");
}
void CSoftPanelUI::Handle(panelevent::OnAnybodyTalking, int talking)
{
  // Reported after every status and participant report: print changes only.
  const int now = talking != 0 ? 1 : 0;
  if (m_lastTalking.exchange(now) != now)
    Tell(std::string("somebody talking: ") + (now ? "yes" : "no"));
}
