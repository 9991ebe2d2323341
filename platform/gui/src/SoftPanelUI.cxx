// The text-mode GUI: its input loop, its output, the events posted to its
// thread, the deadlines of what the subjects wait for, and the commands'
// dispatch. Each subject's state, commands and reports are in a file of
// their own.
#include <gui/SoftPanelUI.h>
#include <gui/InputClock.h>
#include <gui/PanelChecks.h>

#include "SoftPanelText.h"

#include <panelmodel/uiapi.h>
#include <platform/process.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <poll.h>
#include <sstream>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

using namespace softpanel;

namespace {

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

// The commands that need an open server session ("mlogout" needs only the
// matrix call).
constexpr const char* kSessionCommands[] = {"keys",   "talk",     "listen",      "leave",         "answer",
                                            "reject", "chat",     "status",      "contacts",      "mlogin",
                                            "mkey",   "channels", "connectport", "disconnectport"};

}  // namespace

std::string softpanel::UsageOf(const std::string& command)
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

CSoftPanelUI::CSoftPanelUI(int inputFd, int outputFd, std::chrono::milliseconds matrixEndWait,
                           std::chrono::milliseconds trunkhostStopWait, std::chrono::milliseconds quitWait,
                           std::chrono::milliseconds serverEndWait, std::chrono::milliseconds matrixResultWait,
                           std::function<bool()> stoppedTrunkhostRuns)
    : m_inputFd(inputFd),
      m_outputFd(outputFd),
      m_wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      m_eventFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      m_matrixEndWait(matrixEndWait),
      m_trunkhostStopWait(trunkhostStopWait),
      m_quitWait(quitWait),
      m_serverEndWait(serverEndWait),
      m_matrixResultWait(matrixResultWait),
      m_stoppedTrunkhostRuns(stoppedTrunkhostRuns ? std::move(stoppedTrunkhostRuns)
                                                  : std::function<bool()>(PlatformOS::AnyStartedProgramRunning))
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

void CSoftPanelUI::GuiThreadOnly(const char* where) const
{
  const std::thread::id launch = m_launchThread.load();
  if (launch == std::thread::id() || launch == std::this_thread::get_id())
    return;
  // The state has no lock: another thread here would race the GUI thread.
  const std::string text = std::string("text panel: ") + where + " ran off the GUI thread\n";
  ssize_t n = write(2, text.data(), text.size());
  (void)n;
  std::abort();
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
  GuiThreadOnly("HandleEvents");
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

int CSoftPanelUI::RunDueWork()
{
  // The reports posted so far may end a wait before its deadline is judged.
  HandleEvents();
  using Clock = std::chrono::steady_clock;
  // Each subject's deadline and what runs once it has passed.
  struct Subject {
    std::optional<Clock::time_point> (CSoftPanelUI::*due)() const;
    void (CSoftPanelUI::*overdue)();
  };
  static constexpr Subject kSubjects[] = {
      {&CSoftPanelUI::MatrixDue, &CSoftPanelUI::MatrixOverdue},
      {&CSoftPanelUI::SessionDue, &CSoftPanelUI::SessionOverdue},
      {&CSoftPanelUI::TrunkhostDue, &CSoftPanelUI::TrunkhostOverdue},
  };
  const Clock::time_point now = Clock::now();
  for (const Subject& subject : kSubjects)
    if (const auto due = (this->*subject.due)(); due && now >= *due)
      (this->*subject.overdue)();
  // The earliest deadline of the waits that remain.
  std::optional<Clock::time_point> next;
  for (const Subject& subject : kSubjects)
    if (const auto due = (this->*subject.due)())
      next = next ? std::min(*next, *due) : *due;
  if (!next)
    return -1;
  const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left + 1, 0, 60000));
}

int CSoftPanelUI::Launch(PanelWindowHandle)
{
  m_launchThread.store(std::this_thread::get_id());
  struct LaunchEnds {
    std::atomic<std::thread::id>& thread;
    ~LaunchEnds() { thread.store(std::thread::id()); }
  } ends{m_launchThread};
  m_ended.store(false);
  std::string pending;
  char buffer[4096];
  for (;;) {
    const int wait = RunDueWork();
    pollfd fds[3] = {{m_inputFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}, {m_eventFd, POLLIN, 0}};
    const int ready = poll(fds, 3, wait);
    if (ready < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    if (m_wakeFd >= 0 && (fds[1].revents & POLLIN) != 0) {
      uint64_t count = 0;
      ssize_t n = read(m_wakeFd, &count, sizeof count);
      (void)n;
      // Closed from outside (a stop signal): as at "quit", what waits is
      // finished first.
      FinishBeforeTheEnd();
      Write("closed", Line::Last);
      return 1;
    }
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
  GuiThreadOnly("FinishBeforeTheEnd");
  m_quitting = true;
  HandleEvents();
  const auto deadline = std::chrono::steady_clock::now() + m_quitWait;
  // Each subject finishes or drops what it waits for, and says whether the
  // panel waits for it: a log-in whose result is due is logged off once it
  // comes, and what waits for the matrix call's end, then the server call's
  // end, is finished and told before the panel ends.
  const auto waits = [this](bool outOfTime) {
    const bool trunkhost = TrunkhostAtQuit(outOfTime);
    const bool session = SessionAtQuit(outOfTime);
    const bool matrix = MatrixAtQuit(outOfTime);
    return trunkhost || session || matrix;
  };
  if (!WaitFor([&] { return !waits(false); }, deadline)) {
    waits(true);
    HandleEvents();
  }
}

bool CSoftPanelUI::HandleCommand(const std::string& line)
{
  GuiThreadOnly("HandleCommand");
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
  GuiThreadOnly("RunCommand");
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
    SetUserStatus(in);
  } else if (command == "contacts") {
    PrintContacts();
  } else if (command == "keys") {
    PrintKeys();
  } else if (command == "mlogin" || command == "mlogout" || command == "mkey") {
    MatrixCommand(command, in);
  } else if (command == "devices") {
    PrintDevices();
  } else if (command == "trunkhost") {
    Trunkhost(in);
  } else if (command == "interfaces") {
    PrintInterfaces();
  } else if (command == "channels") {
    // Told before the requests go: the lists they bring always follow it.
    Print("channel lists requested");
    GetAvailableChannels("IVR");
    GetChannelConfigurations("IVR");
  } else if (command == "connectport" || command == "disconnectport") {
    Port(command, in);
  } else {
    Print("unknown command '" + Clean(command) + "'; type 'help'");
  }
  return true;
}
