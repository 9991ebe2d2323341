// The text panel's trunk host: its process's wait, the trunk host and port
// commands, and the reports of its status, its process and its ports.
#include <gui/SoftPanelUI.h>
#include <gui/PanelChecks.h>

#include "SoftPanelText.h"

#include <panelmodel/channelitem.h>
#include <panelmodel/uiapi.h>

#include <istream>
#include <memory>
#include <optional>

using namespace softpanel;

namespace {

// The trunk host's control port and address when softpanel.ini names none.
constexpr int kDefaultControlPort = 8009;
constexpr const char* kDefaultControlHost = "127.0.0.1";
// The trunk host's statuses that say it does not take requests.
constexpr int kStatusDisconnected = 2;
constexpr int kStatusNotAnswering = 4;

// Whether the wait is for the end of the process this panel stopped.
bool AwaitsTheStoppedEnd(TrunkhostWait wait)
{
  switch (wait) {
    case TrunkhostWait::Stopping:
    case TrunkhostWait::StoppingStartWaits:
      return true;
    case TrunkhostWait::NotRunning:
    case TrunkhostWait::StartReported:
    case TrunkhostWait::Running:
    case TrunkhostWait::Stopped:
    case TrunkhostWait::StoppedAndGone:
    case TrunkhostWait::RestartReported:
    case TrunkhostWait::AnswerDue:
      return false;
  }
  return false;
}

}  // namespace

void CSoftPanelUI::SetTrunkhost(TrunkhostWait next)
{
  GuiThreadOnly("SetTrunkhost");
  switch (next) {
    case TrunkhostWait::NotRunning:
    case TrunkhostWait::StartReported:
    case TrunkhostWait::Running:
    case TrunkhostWait::Stopping:
    case TrunkhostWait::Stopped:
    case TrunkhostWait::StoppedAndGone:
    case TrunkhostWait::RestartReported:
    case TrunkhostWait::AnswerDue:
      break;
    case TrunkhostWait::StoppingStartWaits:
      m_trunkhost.startDue = std::chrono::steady_clock::now() + m_trunkhostStopWait;
      break;
  }
  m_trunkhost.wait = next;
}

std::optional<std::chrono::steady_clock::time_point> CSoftPanelUI::TrunkhostDue() const
{
  switch (m_trunkhost.wait) {
    case TrunkhostWait::StoppingStartWaits:
      return m_trunkhost.startDue;
    case TrunkhostWait::NotRunning:
    case TrunkhostWait::StartReported:
    case TrunkhostWait::Running:
    case TrunkhostWait::Stopping:
    case TrunkhostWait::Stopped:
    case TrunkhostWait::StoppedAndGone:
    case TrunkhostWait::RestartReported:
    case TrunkhostWait::AnswerDue:
      break;
  }
  return std::nullopt;
}

void CSoftPanelUI::TrunkhostOverdue()
{
  switch (m_trunkhost.wait) {
    case TrunkhostWait::StoppingStartWaits:
      StoppedTrunkhostOverdue();
      return;
    case TrunkhostWait::NotRunning:
    case TrunkhostWait::StartReported:
    case TrunkhostWait::Running:
    case TrunkhostWait::Stopping:
    case TrunkhostWait::Stopped:
    case TrunkhostWait::StoppedAndGone:
    case TrunkhostWait::RestartReported:
    case TrunkhostWait::AnswerDue:
      return;
  }
}

bool CSoftPanelUI::TrunkhostAtQuit(bool)
{
  switch (m_trunkhost.wait) {
    case TrunkhostWait::StoppingStartWaits:
      // The start is not made: the stop goes on without the panel.
      SetTrunkhost(TrunkhostWait::Stopping);
      Print("the start that waited for the stopping trunk host's end is withdrawn: the panel ends");
      return false;
    case TrunkhostWait::NotRunning:
    case TrunkhostWait::StartReported:
    case TrunkhostWait::Running:
    case TrunkhostWait::Stopping:
    case TrunkhostWait::Stopped:
    case TrunkhostWait::StoppedAndGone:
    case TrunkhostWait::RestartReported:
    case TrunkhostWait::AnswerDue:
      // Nothing here holds the panel's end back: a stop goes on by itself,
      // and the trunk host at the panel's exit is the core's concern.
      return false;
  }
  return false;
}

void CSoftPanelUI::Trunkhost(std::istream& in)
{
  GuiThreadOnly("trunkhost");
  std::string word;
  in >> word;
  if (word == "start") {
    TrunkhostStartCommand();
  } else if (word == "stop") {
    TrunkhostStopCommand();
  } else if (word == "connect") {
    TrunkhostConnectCommand();
  } else if (word == "disconnect") {
    if (!m_trunkhost.connected) {
      Print("trunk host not connected");
      return;
    }
    // Told before it is sent, so the status it brings always follows it.
    Print("trunk host disconnect requested");
    m_trunkhost.connected = false;
    DisconnectFromTrunkhost();
  } else {
    Print(UsageOf("trunkhost"));
  }
}

void CSoftPanelUI::TrunkhostStartCommand()
{
  if (IsTrunkhostLocalDisable() != 0) {
    Print("trunk host control is off here ([trunkhost] local_disable)");
    return;
  }
  switch (m_trunkhost.wait) {
    case TrunkhostWait::Stopping:
      // A start now would end the stopping process by force, before it has
      // ended its port connections: the start waits for its end.
      SetTrunkhost(TrunkhostWait::StoppingStartWaits);
      Print("the trunk host is stopping: the start waits for its end (at most " + WaitText(m_trunkhostStopWait) + ")");
      return;
    case TrunkhostWait::StoppingStartWaits:
      Print("a trunk host start already waits for the stopping trunk host's end");
      return;
    case TrunkhostWait::NotRunning:
    case TrunkhostWait::StartReported:
    case TrunkhostWait::Running:
    case TrunkhostWait::Stopped:
    case TrunkhostWait::StoppedAndGone:
    case TrunkhostWait::RestartReported:
    case TrunkhostWait::AnswerDue:
      break;
  }
  StartTrunkhostNow();
}

void CSoftPanelUI::TrunkhostStopCommand()
{
  switch (m_trunkhost.wait) {
    case TrunkhostWait::Stopping:
      Print("a trunk host stop is under way: its process has not ended yet");
      return;
    case TrunkhostWait::StoppingStartWaits:
      // The last command typed wins: the trunk host stays stopped.
      SetTrunkhost(TrunkhostWait::Stopping);
      Print("the start that waited for the stopping trunk host's end is withdrawn; the stop goes on");
      return;
    case TrunkhostWait::NotRunning:
    case TrunkhostWait::StartReported:
    case TrunkhostWait::Running:
    case TrunkhostWait::Stopped:
    case TrunkhostWait::StoppedAndGone:
    case TrunkhostWait::RestartReported:
    case TrunkhostWait::AnswerDue:
      break;
  }
  if (IsTrunkhostStarted() == 0) {
    Print("trunk host not running");
    return;
  }
  // The stop travels over the control connection; without one it would be
  // dropped.
  if (!m_trunkhost.connected) {
    Print("trunk host not connected: type 'trunkhost connect' first (started alone, it ends 20 s after its start)");
    return;
  }
  // Port requests would be lost from now until a trunk host answers again.
  // The end of a process that runs, or whose start is being reported, is
  // reported too.
  const bool startReported =
      m_trunkhost.wait == TrunkhostWait::StartReported || m_trunkhost.wait == TrunkhostWait::RestartReported;
  SetTrunkhost(m_trunkhost.process == 1 || startReported ? TrunkhostWait::Stopping : TrunkhostWait::Stopped);
  StopTrunkhost();
  Print("trunk host stop requested");
}

void CSoftPanelUI::TrunkhostConnectCommand()
{
  // One connection serves every trunk host started while it lasts; a
  // second one would set up the control client again while it runs, which
  // stops it for good.
  if (m_trunkhost.connected) {
    Print(
        "trunk host already connected (the connection stays across stop and start); type 'trunkhost "
        "disconnect' first");
    return;
  }
  // Where the core would not connect, nothing is sent and the reason is
  // shown; the address is read as the core reads it.
  if (IsTrunkhostLocalDisable() != 0) {
    Print("trunk host control is off here ([trunkhost] local_disable)");
    return;
  }
  const std::string host(GetFromConfigFile("Control", "nubraListenIP", kDefaultControlHost));
  if (const auto refusal = gui::TrunkhostControlHostRefusal(host)) {
    Print(*refusal);
    return;
  }
  const gui::ControlPort control =
      gui::TrunkhostControlPort(std::string(GetFromConfigFile("Control", "nubraListenPort", "")), kDefaultControlPort);
  if (!control.refusal.empty()) {
    Print(control.refusal);
    return;
  }
  // The status of an earlier connection does not judge this one.
  m_trunkhost.status = -1;
  m_trunkhost.interfaces = 0;
  m_trunkhost.address = host + ":" + std::to_string(control.port);
  ConnectToTrunkhost();
  m_trunkhost.connected = true;
  Print("trunk host connect requested");
}

void CSoftPanelUI::StartTrunkhostNow()
{
  // The panel starts nothing while the one it started runs.
  if (IsTrunkhostStarted() != 0 && m_trunkhost.process == 1) {
    Print("trunk host process running (started by this panel)");
    return;
  }
  // After this panel's stop, port requests wait for the new one's first
  // answer.
  bool afterStop = true;
  switch (m_trunkhost.wait) {
    case TrunkhostWait::NotRunning:
    case TrunkhostWait::StartReported:
    case TrunkhostWait::Running:
      afterStop = false;
      break;
    case TrunkhostWait::Stopping:
    case TrunkhostWait::StoppingStartWaits:
    case TrunkhostWait::Stopped:
    case TrunkhostWait::StoppedAndGone:
    case TrunkhostWait::RestartReported:
    case TrunkhostWait::AnswerDue:
      break;
  }
  // What the start reports is posted while it runs and handled after it,
  // and after it the wait for that report ends.
  SetTrunkhost(afterStop ? TrunkhostWait::RestartReported : TrunkhostWait::StartReported);
  StartTrunkhost();
  Post([this] { StartReported(); });
  if (IsTrunkhostStarted() == 0) {
    Print(
        "trunk host not started: its program ([trunkhost] path) is missing or could not be run; the log says "
        "which");
    return;
  }
  Print("trunk host start requested");
}

void CSoftPanelUI::StartReported()
{
  EndStartReportWait(IsTrunkhostStarted() != 0);  // else the start's report came first
}

bool CSoftPanelUI::EndStartReportWait(bool running)
{
  switch (m_trunkhost.wait) {
    case TrunkhostWait::StartReported:
      // This panel's own start.
      SetTrunkhost(running ? TrunkhostWait::Running : TrunkhostWait::NotRunning);
      return true;
    case TrunkhostWait::RestartReported:
      // Its start after this panel's stop: its answer is awaited. Not
      // running: no trunk host of this panel's runs, and the stopped one has
      // ended; the next answer is another's.
      SetTrunkhost(running ? TrunkhostWait::AnswerDue : TrunkhostWait::StoppedAndGone);
      return true;
    case TrunkhostWait::NotRunning:
    case TrunkhostWait::Running:
    case TrunkhostWait::Stopping:
    case TrunkhostWait::StoppingStartWaits:
    case TrunkhostWait::Stopped:
    case TrunkhostWait::StoppedAndGone:
    case TrunkhostWait::AnswerDue:
      return false;
  }
  return false;
}

void CSoftPanelUI::StoppedTrunkhostOverdue()
{
  // The core's start ends a process it no longer counts as started by
  // force, and reports no end of it: that end is told here.
  Print("the stopping trunk host did not end within " + WaitText(m_trunkhostStopWait) + ": the start ends it by force");
  m_trunkhost.process = 0;
  EndPortConnections("the trunk host's forced end ended");
  SetTrunkhost(TrunkhostWait::Stopped);
  StartTrunkhostNow();
}

bool CSoftPanelUI::PortUsable(uint64_t interfaceIndex, int direction, uint64_t port)
{
  const std::string which = "interface " + std::to_string(interfaceIndex);
  const int count = GetInterfaceListSize();
  // The core asks for each interface that a "ready" status announces; they
  // come a moment after it (a "not ready" status may come between them).
  const int announced = m_trunkhost.interfaces;
  if (interfaceIndex >= static_cast<uint64_t>(count < 0 ? 0 : count) &&
      interfaceIndex < static_cast<uint64_t>(announced < 0 ? 0 : announced)) {
    Print(
        "refused: the trunk host's interface list has been asked for and has not come yet (wait for its "
        "'interface' lines)");
    return false;
  }
  if (count <= 0) {
    // Connected (a port request needs it): the list comes with an answer.
    if (m_trunkhost.status < 0)
      Print(
          "refused: the trunk host has not answered since 'trunkhost connect'; its interface list is asked for once "
          "it is ready (wait for 'trunk host status ready (1)')");
    else
      Print("refused: the trunk host lists no interface (type 'interfaces')");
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
  GuiThreadOnly(command.c_str());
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
    // withdraws it. The trunk host this request reaches answers it: its
    // reports are shown.
    TsaLockGuard guard(m_stateLock);
    m_ports[key].connectAsked = connect != 0;
    m_trunkhostEnded = false;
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
  switch (m_trunkhost.wait) {
    case TrunkhostWait::NotRunning:
    case TrunkhostWait::StartReported:
    case TrunkhostWait::Running:
      break;
    case TrunkhostWait::RestartReported:
    case TrunkhostWait::AnswerDue:
      Print("refused: the trunk host started after the stop has not answered yet (wait for its status)");
      return false;
    case TrunkhostWait::Stopping:
    case TrunkhostWait::StoppingStartWaits:
    case TrunkhostWait::Stopped:
    case TrunkhostWait::StoppedAndGone:
      Print("refused: the trunk host was stopped (type 'trunkhost start', then wait for its status)");
      return false;
  }
  const int status = m_trunkhost.status;
  if (status == kStatusDisconnected || status == kStatusNotAnswering) {
    Print("refused: trunk host status " + gui::TrunkhostStatus(status) + ", the request would not reach it");
    return false;
  }
  return true;
}

void CSoftPanelUI::EndPortConnections(const std::string& why)
{
  // Named as each was: a connect under way ended before it connected, and
  // a disconnect under way before it was done.
  struct Group {
    const char* one;
    const char* many;
    std::vector<std::string> names;
  } groups[] = {
      {"port connection", "port connections", {}},
      {"port connect under way", "port connects under way", {}},
      {"port disconnect under way", "port disconnects under way", {}},
  };
  bool any = false;
  {
    TsaLockGuard guard(m_stateLock);
    for (auto& [key, port] : m_ports) {
      port.connectAsked = false;
      if (port.status == PORT_STATUS_NOT_CONNECTED)
        continue;
      const int direction = static_cast<int>(key >> 16);
      const int portIndex = static_cast<int>(key & 0xFFFF);
      Group& group = groups[port.status == PORT_STATUS_CONNECTING          ? 1
                                : port.status == PORT_STATUS_DISCONNECTING ? 2
                                                                           : 0];
      group.names.push_back(PortName(direction, portIndex));
      any = true;
      port.status = PORT_STATUS_NOT_CONNECTED;
      // The core's own report of this end, if one comes, shows nothing new.
      m_portLines[key] = PortLine(direction, portIndex, PORT_STATUS_NOT_CONNECTED, port.channel);
    }
  }
  if (!any)
    return;
  std::string line = why;
  const char* between = " ";
  for (const Group& group : groups) {
    if (group.names.empty())
      continue;
    line +=
        between + std::to_string(group.names.size()) + " " + (group.names.size() == 1 ? group.one : group.many) + ":";
    for (size_t i = 0; i < group.names.size(); ++i)
      line += (i == 0 ? " " : ", ") + group.names[i];
    between = "; ";
  }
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

void CSoftPanelUI::Handle(panelevent::OnReceiveTrunkhostStatus, FCGlobals::trunkhoststatus_t status, int interfaceCount,
                          int)
{
  Post([this, status, interfaceCount] { TrunkhostStatus(static_cast<int>(status), interfaceCount); });
}

void CSoftPanelUI::TrunkhostStatus(int status, int interfaceCount)
{
  m_trunkhost.status = status;
  if (status == 1)
    m_trunkhost.interfaces = interfaceCount;
  // After this panel's stop, the trunk host's absence or a start comes
  // first; an answer after that is a trunk host that takes requests again.
  const bool gone = status == kStatusDisconnected || status == kStatusNotAnswering;
  const bool answered = status == 0 || status == 1;
  switch (m_trunkhost.wait) {
    case TrunkhostWait::Stopped:
      if (gone)
        SetTrunkhost(TrunkhostWait::StoppedAndGone);
      break;
    case TrunkhostWait::StoppedAndGone:
    case TrunkhostWait::AnswerDue:
      if (answered)
        SetTrunkhost(m_trunkhost.process == 1 ? TrunkhostWait::Running : TrunkhostWait::NotRunning);
      break;
    case TrunkhostWait::RestartReported:
      if (answered)
        SetTrunkhost(TrunkhostWait::StartReported);
      break;
    case TrunkhostWait::NotRunning:
    case TrunkhostWait::StartReported:
    case TrunkhostWait::Running:
    case TrunkhostWait::Stopping:
    case TrunkhostWait::StoppingStartWaits:
      break;
  }
  // The poll reports it every two seconds: only a change is printed.
  const int64_t shown = (int64_t(status) << 32) | uint32_t(interfaceCount);
  if (m_trunkhost.shown == shown)
    return;
  m_trunkhost.shown = shown;
  Tell("trunk host status " + gui::TrunkhostStatus(status));
}

void CSoftPanelUI::Handle(panelevent::OnReceiveTrunkhostProcessStatus, int status)
{
  {
    // From now on a port's report of that trunk host's last polls is not
    // shown: its connections ended with it (the report of the end names
    // them). Set before the end is handled, so no later report slips in.
    TsaLockGuard guard(m_stateLock);
    m_trunkhostEnded = status == 0;
  }
  Post([this, status] { TrunkhostProcessStatus(status); });
}

void CSoftPanelUI::TrunkhostProcessStatus(int status)
{
  const int running = status != 0 ? 1 : 0;
  // The core reports a stop the trunk host has taken as its process's end,
  // and once more when the process has ended: until then it still hangs up
  // its calls, and a start would end it by force.
  if (running == 0 && AwaitsTheStoppedEnd(m_trunkhost.wait) && m_stoppedTrunkhostRuns())
    return;
  const bool wasRunning = m_trunkhost.process == 1;
  // A start that failed said so when it was asked for; a process that was
  // never shown running shows no end.
  const bool startReported =
      m_trunkhost.wait == TrunkhostWait::StartReported || m_trunkhost.wait == TrunkhostWait::RestartReported;
  const bool shown = m_trunkhost.process != running && (running || wasRunning || !startReported);
  m_trunkhost.process = running;
  if (shown)
    Tell(std::string("trunk host process ") + (running ? "running" : "stopped"));
  if (shown && !running) {
    // Its channel connections ended with it.
    EndPortConnections("the trunk host's end ended");
  }
  if (EndStartReportWait(running))
    return;
  switch (m_trunkhost.wait) {
    case TrunkhostWait::StartReported:
    case TrunkhostWait::RestartReported:
      return;  // ended above
    case TrunkhostWait::Stopped:
    case TrunkhostWait::StoppedAndGone:
      // A process of this panel's runs again: its answer is awaited.
      if (running)
        SetTrunkhost(TrunkhostWait::AnswerDue);
      return;
    case TrunkhostWait::NotRunning:
    case TrunkhostWait::Running:
    case TrunkhostWait::AnswerDue:
      // The wait for an answer outlasts the process's end and starts.
      if (m_trunkhost.wait != TrunkhostWait::AnswerDue)
        SetTrunkhost(running ? TrunkhostWait::Running : TrunkhostWait::NotRunning);
      if (!running)
        return;
      // A start no command asked for: the core's restart of a trunk host
      // that stopped answering its polls.
      if (m_trunkhost.status != kStatusNotAnswering || m_trunkhost.address.empty())
        return;
      Tell("the panel started the trunk host again: it did not answer at " + m_trunkhost.address +
           ", the address the panel polls ([Control] nubraListenIP and nubraListenPort in the panel's settings; a "
           "trunk host that listens elsewhere ends 20 s after its start)");
      // The one that did not answer was still running: the restart ended
      // it by force, with its channel connections.
      if (wasRunning)
        EndPortConnections("the restart ended");
      return;
    case TrunkhostWait::Stopping:
      if (running)
        return;  // the report of a start made before the stop
      SetTrunkhost(TrunkhostWait::Stopped);
      return;
    case TrunkhostWait::StoppingStartWaits:
      if (running)
        return;
      // A start that waited for this end goes on now; what it reports is
      // handled after this report.
      SetTrunkhost(TrunkhostWait::Stopped);
      StartTrunkhostNow();
      return;
  }
}
