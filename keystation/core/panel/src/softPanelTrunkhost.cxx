// The core object's control of the trunk host: starting its process (after
// ending one left from an earlier run) and watching it on a thread of its
// own until it ends, connecting its control client, the poll of its status
// and results with the restart rule, and through that client its channel
// connections (the port and conference requests that wait for a
// connection's id), channels, interfaces and ports, each answer reported to
// the GUI.
#include <keystation/panel/softPanel.h>

#include <keystation/config.h>
#include <keystation/panel/channelConnections.h>
#include <keystation/panel/interfaceList.h>
#include <keystation/panel/panelMediaEngine.h>
#include <keystation/panel/trunkhostIF.h>

#include <panelmodel/channelitem.h>
#include <panelmodel/uiapi.h>

#include <interface/dataendpoint.h>

#include <basekit/fcLogText.h>
#include <basekit/fcLogger.h>
#include <basekit/fcUtf8.h>

#include <panelmodel/settings/SettingTexts.h>

#include <platform/os.h>
#include <platform/process.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// One wide character back to one 8-bit character (the inverse of ToWide).
std::string Narrow(const std::u16string& text)
{
  std::string narrow;
  narrow.reserve(text.size());
  // Keeps the low byte of each unit and drops the high one, so a path comes back byte for byte
  // provided each unit was made from one byte: the two UTF-8 bytes C3 A9, widened to 00C3 00A9,
  // leave as C3 A9 again. A unit above 00FF would lose its upper half.
  for (char16_t c : text)
    narrow.push_back(static_cast<char>(c & 0xFF));
  return narrow;
}

// The words of a command-line tail, split at blanks.
std::vector<std::string> Words(const std::string& text)
{
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    // Blanks in a row make no empty words, since a word is stored when it has at least one
    // character: " -a  b" gives "-a" and "b". There is no quoting, so an argument that itself
    // holds a blank cannot be passed this way.
    if (c == ' ' || c == '\t') {
      if (!word.empty())
        words.push_back(word);
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  // The last word has no blank after it to end it, so without this step "-k20" would give no word
  // at all.
  if (!word.empty())
    words.push_back(word);
  return words;
}

// A creation that has its answer or has failed holds no credentials.
void ForgetCreation(CChannelConnection& record)
{
  // Both callers do this while they change the record's step inside the list's With call. Clearing
  // the unanswered mark together with the credentials matters: AskUnansweredCreationsAgain would
  // otherwise send a creation with an empty log-in name.
  record.loginName = PString();
  record.loginPassword = PString();
  record.creationUnanswered = false;
}

// The program path made a full path against the current folder.
std::string FullPath(const std::string& path)
{
  // The error code form does not throw when the current folder can't be read; the path is then
  // used as given. The normalising works on the text alone and follows no symbolic links: in
  // folder /opt/app, "./bin/../host" becomes "/opt/app/host".
  std::error_code error;
  const std::filesystem::path full = std::filesystem::absolute(path, error);
  return error ? path : full.lexically_normal().string();
}

}  // namespace

// Tells what the flag says, not whether the process exists. StopTrunkhost clears it as soon as the
// stop has been asked for, while the process may still be shutting down; the watch clears it when
// the process ends unasked.
int CSoftPanel::IsTrunkhostStarted()
{
  return m_bTrunkhostStarted.load();
}

// The number follows the last event seen: 0 after a good initialisation or version answer or a
// status other than 1, 1 when the trunk host's status is 1, 2 after DisconnectFromTrunkhost, 4
// after a SOAP error.
FCGlobals::trunkhoststatus_t CSoftPanel::GetTrunkhostStatus()
{
  return static_cast<FCGlobals::trunkhoststatus_t>(m_eTrunkhostStatus.load());
}

// The clock from the setup wins when one is given. Otherwise the steady clock is used, so a change
// of the system's time can neither trigger nor delay the restart in HandleSoapError. The value has
// no fixed starting point; only differences between two calls mean something.
int64_t CSoftPanel::NowMs() const
{
  if (m_setup.nowMs)
    return m_setup.nowMs();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void CSoftPanel::EndStaleTrunkhost(const std::string& fullPath)
{
  bool ended = false;
  // The pid is taken out before the process is ended. The watch of that process later compares the
  // pid it knows with this field, finds 0 or a newer one, and leaves without clearing the started
  // flag or telling the GUI, which would otherwise undo what the new start reports.
  const pid_t ours = m_trunkhostPid.exchange(0);
  if (ours > 0 && PlatformOS::EndStartedProgram(ours, fullPath))
    ended = true;
  // Others of our user's processes running the same program file; bounded,
  // since each lookup ends one.
  for (int i = 0; i < 16; ++i) {
    // A result of 0 means no process with this path is left and ends the search early. A program
    // that can't be ended, or one that keeps coming back, costs at most sixteen rounds instead of
    // holding the start up for good.
    if (PlatformOS::FindProcessByPath(fullPath, true) == 0)
      break;
    ended = true;
  }
  PlatformOS::ReapStartedPrograms();
  if (ended)
    FCLOG(2, "[CORE]Warning: Trunkhost was running, Process Terminated (forced)");
}

// Serves both the user's start and the restart in HandleSoapError. The started flag picks the
// path: set, it only checks and reports; clear, leftovers are ended and a new process is made.
// When the trunk host is disabled locally it returns before any state changes.
void CSoftPanel::StartTrunkhost()
{
  if (m_config->IsTrunkhostLocalDisable()) {
    FCLOG(2, "[CORE]Trunkhost Disable, cancel Trunkhost Startup");
    return;
  }
  // The restart rule applies again, and the errors counted since the
  // user's stop (or from a trunk host that is to be replaced) are not held
  // against the one started now.
  m_bTrunkhostUserStopped.store(0);
  m_iSoapErrorCount.store(0);
  const std::string path = std::string(m_config->GetTrunkhostPath());
  const std::string fullPath = FullPath(path);
  if (m_bTrunkhostStarted.load() != 0) {
    // Nothing is ended or started; the GUI learns whether ours still runs.
    // Ending the running copy here, before the started test, would end the
    // trunk host this panel started and is told "started", with its channel
    // calls, and start none in its place: a start request would act as a
    // forced stop. Copies left from an earlier run are ended by the start
    // made while the flag is clear (also the restart's, which clears it).
    const bool running = PlatformOS::IsStartedProgramRunning(m_trunkhostPid.load());
    FCLOG(2, "[CORE] Trunkhost already started");
    // When the process has gone but the flag was still set, the flag is put right here. The GUI
    // then gets 0, and the next start request finds the flag clear and really starts a process.
    m_bTrunkhostStarted.store(running ? 1 : 0);
  } else {
    EndStaleTrunkhost(fullPath);
    FCLOG(2, "[CORE]Starting trunkhost from :" << fullPath);
    if (!PlatformOS::FileExists(fullPath)) {
      FCLOG(1, "[CORE]ERROR: starting trunkhost, can't find:" << fullPath);
      m_bTrunkhostStarted.store(0);
      return;
    }
    // The return value isn't needed: the call leaves its outcome in m_bTrunkhostStarted, 1 or 0,
    // and that is what the report to the GUI below reads.
    CreateTrunkhostProcess(ToWide(PString(fullPath.c_str())), ToWide("-k20"));
  }
  if (const auto ui = ForwardTarget())
    ui->ReceiveTrunkhostProcessStatus(m_bTrunkhostStarted.load());
}

// Returns 0 on success and a non-zero number on failure: the system's error, or 1 when the start
// failed without giving one, so that a failure can't be taken for success.
int CSoftPanel::CreateTrunkhostProcess(const std::u16string& application, const std::u16string& tail)
{
  const std::string program = Narrow(application);
  // By convention the first argument is the program itself, so the words of the tail start at
  // index 1: for "-k20" the list is the program path, then "-k20".
  std::vector<std::string> argv{program};
  for (std::string& word : Words(Narrow(tail)))
    argv.push_back(std::move(word));
  int error = 0;
  const pid_t pid = PlatformOS::StartProgram(program, argv, &error);
  if (pid <= 0) {
    FCLOG(1, "[CORE] Client start failed, error:" << error);
    m_bTrunkhostStarted.store(0);
    return error != 0 ? error : 1;
  }
  // The order from here on matters. The watch acts only if it finds its pid in this field, and
  // then sets the started flag to 0. If it ran before the pid was stored, a process that died at
  // once would stay "started"; if it ran before the flag was set, its 0 would be overwritten with
  // 1.
  m_trunkhostPid.store(pid);
  FCLOG(2, "[CORE] Client started...");
  m_bTrunkhostStarted.store(1);
  WatchTrunkhost(pid);
  return 0;
}

// Puts a watch on the new process in place of the one before. The lock keeps two starts, or a
// start and the shutdown, from handling the thread object and its wake-up descriptor at the same
// time.
void CSoftPanel::WatchTrunkhost(pid_t pid)
{
  TsaLockGuard<TsaMutex> lock(m_trunkhostWatchLock);
  // The earlier thread has to be joined first even if it finished by itself: assigning to a
  // std::thread that is still joinable terminates the program.
  EndTrunkhostWatch();
  // The descriptor is made once and reused by later watches until StopTrunkhostWatch closes it. It
  // is non-blocking because the read below also happens when nothing was written, and a blocking
  // one would then hang the start.
  if (m_trunkhostWatchWake < 0) {
    m_trunkhostWatchWake =
        m_setup.makeTrunkhostWatchWake ? m_setup.makeTrunkhostWatchWake() : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_trunkhostWatchWake < 0)
      FCLOG(2,
            "[CORE] Trunkhost watch without its wake-up (eventfd failed); it looks for its end every "
                << m_setup.trunkhostWatchPollMs << " ms");
  }
  if (m_trunkhostWatchWake >= 0) {
    // A watch that left because its process ended doesn't need the wake-up written for it
    // afterwards, so that count may still be there. Left in place it would make each poll of the
    // new watch return at once, and with the stop flag clear the thread would spin.
    uint64_t drained = 0;
    ssize_t n = ::read(m_trunkhostWatchWake, &drained, sizeof drained);
    (void)n;
  }
  // Reset before the thread exists. After an earlier EndTrunkhostWatch the flag is still true, and
  // a new watch that saw it would leave after its first wait.
  m_trunkhostWatchStop.store(false);
  m_trunkhostWatch = std::thread(&CSoftPanel::TrunkhostWatchMain, this, pid, m_trunkhostWatchWake);
}

// The caller holds m_trunkhostWatchLock. It must not run on the watch thread itself, since a
// thread can't join itself. A thread that has already returned still counts as joinable and is
// collected here as well.
void CSoftPanel::EndTrunkhostWatch()
{
  if (!m_trunkhostWatch.joinable())
    return;
  m_trunkhostWatchStop.store(true);
  // Without the descriptor nothing interrupts the wait. The watch then sees the stop flag when its
  // current round runs out, so the join below can take about trunkhostWatchPollMs.
  if (m_trunkhostWatchWake >= 0) {
    const uint64_t one = 1;
    ssize_t n = ::write(m_trunkhostWatchWake, &one, sizeof one);
    (void)n;
  }
  m_trunkhostWatch.join();
}

void CSoftPanel::StopTrunkhostWatch()
{
  TsaLockGuard<TsaMutex> lock(m_trunkhostWatchLock);
  EndTrunkhostWatch();
  // Closed after the join, because the watch polls this descriptor up to its end; closed earlier,
  // the number could be given to another file while the thread still waits on it. The -1 makes a
  // later watch create a new one.
  if (m_trunkhostWatchWake >= 0)
    ::close(m_trunkhostWatchWake);
  m_trunkhostWatchWake = -1;
}

// Runs on the watch thread and leaves in one of two ways: told to stop, it returns and changes
// nothing; on the process's end it clears the pid and the started flag and tells the GUI. It gets
// the wake-up by value, so it doesn't read the member that others change.
void CSoftPanel::TrunkhostWatchMain(pid_t pid, int wake)
{
  // A process descriptor turns readable when the process ends; where the
  // system has none, the process is looked at once a second. Without the
  // wake-up the wait is cut to short rounds, each of which looks at the stop
  // flag.
  const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // With both descriptors the wait has no limit (-1), since either event ends it. With the wake-up
  // but no process descriptor it is 1000 ms, the pace of looking at the process. Without the
  // wake-up it is trunkhostWatchPollMs, whether or not there is a process descriptor.
  const int round = wake >= 0 ? (process >= 0 ? -1 : 1000) : static_cast<int>(m_setup.trunkhostWatchPollMs);
  for (;;) {
    // Looked at before the first wait too, so a process that ended before this thread ran is
    // noticed at once and not after a full round.
    if (process < 0 && !PlatformOS::IsStartedProgramRunning(pid))
      break;
    // A negative descriptor is skipped by poll and its result stays 0, so the same two entries
    // serve when the wake-up or the process descriptor is missing.
    pollfd fds[2] = {{wake, POLLIN, 0}, {process, POLLIN, 0}};
    const int ready = ::poll(fds, 2, round);
    // An interrupted wait isn't a failure: the results keep the zeros they were set to, so the
    // checks below see no event and the loop goes round again.
    if (ready < 0 && errno != EINTR)
      break;
    // Set before the wake-up is written.
    if (m_trunkhostWatchStop.load()) {
      if (process >= 0)
        ::close(process);
      return;  // the watch ends; the process may still run
    }
    // Comes after the stop check, so when a stop and the process's end arrive together the stop
    // wins and nothing is reported from here.
    if (process >= 0 && (fds[1].revents & POLLIN) != 0)
      break;
  }
  if (process >= 0)
    ::close(process);
  PlatformOS::IsStartedProgramRunning(pid);  // reaps it
  // The exchange overwrites its first argument when the comparison fails, hence the copy.
  // Comparing and clearing in one step leaves exactly one winner between this thread and a new
  // start that takes the pid in EndStaleTrunkhost.
  pid_t ours = pid;
  if (!m_trunkhostPid.compare_exchange_strong(ours, 0))
    return;  // ended by a new start, which reported what it did
  m_bTrunkhostStarted.store(0);
  FCLOG(2, "[CORE] Trunkhost process ended, pid:" << pid << "; it counts as not started");
  // While the application shuts down the state is still put right above, but the GUI is no longer
  // called.
  if (GetAppState() == APP_EXITING)
    return;
  if (const auto ui = ForwardTarget())
    ui->ReceiveTrunkhostProcessStatus(0);
}

// Prepares the control client and starts the regular poll. The results of Setup and GetVersion are
// only logged; the status shown to the rest of the program changes when their answers are read in
// HandleTrunkhostResult. A refusal on the way returns before the timer starts, so nothing is
// polled.
void CSoftPanel::ConnectToTrunkhost()
{
  FCLOG(4, "[CORE]ConnectToTrunkhost");
  if (m_config->IsTrunkhostLocalDisable()) {
    FCLOG(2, "[CORE]CANCEL ConnectToTrunkhost -> trunkhost locally Disabled");
    return;
  }
  if (m_pTrunkhost == nullptr)
    return;
  // The host goes to the control client as written; one the client would
  // refuse (a blank before or after it, no host at all) connects nothing.
  const std::string host = std::string(m_config->GetNubraListenIP());
  if (const auto fault = SettingTexts::JudgeControlHost(host); fault != SettingTexts::ControlHostFault::None) {
    FCLOG(1,
          "[CORE]ConnectToTrunkhost: control address '" << FCEscapeControls(host) << "' "
                                                        << SettingTexts::ControlHostFaultWords(fault));
    return;
  }
  const int port = m_config->GetNubraListenPort();
  // Checked before the cast to 16 bits, which would otherwise fold a wrong number into a
  // valid-looking one: 65537 would become port 1.
  if (port < 1 || port > 65535) {
    FCLOG(1, "[CORE]ConnectToTrunkhost: bad control port:" << port);
    return;
  }
  m_pTrunkhost->Initialize(host.c_str(), static_cast<uint16_t>(port));
  const int setup = m_pTrunkhost->Setup();
  FCLOG(4, "[CORE] Trunkhost Setup returned:" << setup);
  const int version = m_pTrunkhost->GetVersion();
  FCLOG(4, "[CORE] ICVersion returned:" << version);
  // Started last, so the first round finds a client that has its address and has been set up.
  m_trunkhostPollTimer.RunContinuous(PTimeInterval(m_setup.trunkhostPollMs));
}

void CSoftPanel::DisconnectFromTrunkhost()
{
  FCLOG(4, "[CORE]DisconnectFromTrunkhost");
  if (m_config->IsTrunkhostLocalDisable()) {
    FCLOG(2, "[CORE]CANCEL DisconnectFromTrunkhost -> trunkhost locally Disabled");
    return;
  }
  // The timer's callback takes no lock, so stopping it waits for nothing; a
  // round in progress on the poll's thread handles no further result.
  m_trunkhostPollTimer.Stop();
  // A tick that came just before the timer stopped may have left this set. Cleared, the poll
  // thread wakes, finds nothing due and waits again, unless it had already begun its round.
  m_trunkhostPollDue.store(false);
  // PollTrunkhost remembers this number at the start of a round and compares it before each
  // result. A round that is under way therefore stops at its next result, and what it would have
  // done can't overwrite the disconnected status set below.
  m_trunkhostPollGeneration.fetch_add(1);
  if (m_pTrunkhost != nullptr)
    m_pTrunkhost->StopTaskThread();
  m_eTrunkhostStatus.store(FCGlobals::trunkhoststatus_t(2));
  if (const auto ui = ForwardTarget())
    ui->ReceiveTrunkhostStatus(FCGlobals::trunkhoststatus_t(2), 0, 0);
}

// Asks the trunk host to end itself through the control client and does not end the process. The
// pid stays stored, so the watch can still report the end, and a start made before that finds the
// old process in EndStaleTrunkhost.
void CSoftPanel::StopTrunkhost()
{
  FCLOG(4, "[CORE] StopTrunkhost");
  if (m_bTrunkhostStarted.load() == 0)
    return;
  if (m_pTrunkhost != nullptr) {
    m_pTrunkhost->StopTrunkhost();
    FCLOG(4, "[CORE] ICVersion Stop sent");
  }
  // SOAP errors from now on restart nothing until the user starts it again.
  m_bTrunkhostUserStopped.store(1);
  m_bTrunkhostStarted.store(0);
}

// Makes or reuses the channel's record, then sends the request. The connection id comes later
// through OnReceiveChannelConnectionId. The return is non-zero when the request was handed to the
// client and 0 otherwise, also when a connection exists already; ConnectPort therefore ignores it
// and judges by UpdateChannel.
int CSoftPanel::CreateChannelConnection(uint32_t channelId, PString loginName, PString loginPassword,
                                        PString loginServer, int loginPort, PString mediaServer, int mediaPort)
{
  FCLOG(4,
        "[CORE] CreateChannelConnection: channelId" << channelId << ",loginName:" << loginName << ",loginServerAddress:"
                                                    << loginServer << ",loginServerPort:" << loginPort);
  int replaced = -1;  // the connection id of a record being destroyed that this creation replaces
  const int step = m_channelConnections.With("CreateChannelConnection", [&](ChannelConnectionList::Records& records) {
    CChannelConnection* record = ChannelConnectionList::Find(records, channelId);
    if (record != nullptr && record->destroying) {
      // Its requests would reach a connection that is going away, and its
      // end would leave them waiting for good: a new record and connection
      // take its place. The old connection's later reports name a
      // connection id no record has.
      replaced = record->connectionId;
      records.erase(channelId);
      // The erase has freed the record, so the pointer may not be used again. Null also leads into
      // the branch below that makes a new one.
      record = nullptr;
    }
    if (record == nullptr)
      record =
          &records.emplace(channelId, CChannelConnection(channelId, loginServer, loginPort, mediaServer, mediaPort))
               .first->second;
    else if (record->step != CChannelConnection::CONN_STEP_IDLE)
      return record->step;
    // Set before the request goes out. From here a second creation is skipped, port and conference
    // requests are kept as tasks, and FailChannelCreation, which acts on this step alone, can undo
    // it.
    record->step = CChannelConnection::CONN_STEP_INITIALIZING;
    // Kept to ask again when the answer does not come.
    record->loginServer = loginServer;
    record->loginPort = loginPort;
    record->mediaServer = mediaServer;
    record->mediaPort = mediaPort;
    record->loginName = loginName;
    record->loginPassword = loginPassword;
    record->creationUnanswered = false;
    return 0;
  });
  // The lambda returns 0 for "go on" and otherwise the step of the existing record, so this test
  // relies on the steps other than idle being non-zero.
  if (step != 0) {
    FCLOG(4,
          "[CORE] CreateChannelConnection: ChannelConnection Step :"
              << step << "Trying to create a connection already created, skipping...");
    return 0;
  }
  if (replaced != -1)
    FCLOG(4,
          "[CORE] CreateChannelConnection: the connection of channel "
              << channelId << " (conId " << replaced << ") is being destroyed: a new one replaces it");
  // The trunk host passes the credentials on to the log-in server as they
  // are: they must be UTF-8 text.
  std::string refusal =
      FCUtf8Refusal("its log-in name (loginName of the server's port configuration)", std::string(loginName));
  // The password is looked at once the name has passed, so the user gets one reason at a time, the
  // name's first.
  if (refusal.empty())
    refusal =
        FCUtf8Refusal("its password (loginPassword of the server's port configuration)", std::string(loginPassword));
  if (!refusal.empty()) {
    // The record is already marked as being created, so it has to be put back before returning.
    // Otherwise it would stay in that step with no answer to come, and later requests would queue
    // behind it.
    FailChannelCreation(channelId, refusal.c_str());
    ReportErrorToUI(
        29, 1, PString("The connection of channel " + std::to_string(channelId) + " was not made: " + refusal + "."));
    return 0;
  }
  if (m_pTrunkhost == nullptr) {
    FailChannelCreation(channelId, "no control client");
    return 0;
  }
  // The channel id travels with the request and comes back as m_second, in the answer as well as
  // in a SOAP error, which is how HandleTrunkhostResult finds the record again. The request is
  // sent outside the list's With call.
  const int result = m_pTrunkhost->CreateConnection(static_cast<int>(channelId), loginName, loginPassword, loginServer,
                                                    loginPort, mediaServer, mediaPort);
  if (result == 0)
    FailChannelCreation(channelId, "request refused");
  return result;
}

// Undoes a creation that has not got its id. A record in another step is left as it is, so a late
// failure can't take away a connection that was made meanwhile. It is used for a refusal before
// sending, for one by the client and for one by the trunk host.
void CSoftPanel::FailChannelCreation(uint32_t channelId, const char* reason)
{
  // Back to idle so a later request creates it again; what waited is reported.
  std::vector<CChannelConnectionTask> tasks =
      m_channelConnections.With("FailChannelCreation", [&](ChannelConnectionList::Records& records) {
        std::vector<CChannelConnectionTask> waiting;
        if (CChannelConnection* record = ChannelConnectionList::Find(records, channelId)) {
          if (record->step == CChannelConnection::CONN_STEP_INITIALIZING) {
            // Nothing stays requested: the trunk host has no connection to
            // report on, and a later request creates it again.
            record->step = CChannelConnection::CONN_STEP_IDLE;
            record->inputRequested = 0;
            record->outputRequested = 0;
            ForgetCreation(*record);
            // The waiting requests are moved out, so the record keeps none for a later creation
            // and the GUI can be told about them after the With call has ended.
            waiting.swap(record->tasks);
          }
        }
        return waiting;
      });
  FCLOG(1,
        "[CORE] ERROR: creating the connection of channel " << channelId << " failed (" << reason << "), "
                                                            << tasks.size() << " request(s) dropped");
  const auto ui = ForwardTarget();
  if (ui == nullptr)
    return;
  // Port updates are reported with status 0, because the GUI may be showing those ports as
  // connecting. A waiting conference request has no port to put back and is dropped with just the
  // count in the log.
  for (const CChannelConnectionTask& task : tasks)
    if (task.kind == CChannelConnectionTask::ConTaskType_Update)
      ui->SetPortStatus(task.direction, task.portIndex, ICPort_Status(0), channelId);
}

// The counterpart of FailChannelCreation for an answer that did not come. The record stays in its
// creating step with its tasks and credentials, and only the mark is set. A record that has its id
// by now, or is gone, is left alone.
void CSoftPanel::AwaitUnansweredCreation(uint32_t channelId)
{
  const bool waiting =
      m_channelConnections.With("AwaitUnansweredCreation", [&](ChannelConnectionList::Records& records) {
        CChannelConnection* record = ChannelConnectionList::Find(records, channelId);
        if (record == nullptr || record->step != CChannelConnection::CONN_STEP_INITIALIZING)
          return false;
        record->creationUnanswered = true;
        return true;
      });
  if (waiting)
    FCLOG(2,
          "[CORE] the trunk host's answer to the creation of channel "
              << channelId << "'s connection did not come: it may have made it, so its requests wait and the next "
              << "poll asks again (a duplicate is answered with the connection made)");
}

// Runs at the start of each poll round. It first copies what it needs out of the records and sends
// afterwards, because AwaitUnansweredCreation uses the list again. The client pointer is not
// tested here: PollTrunkhost has done that.
void CSoftPanel::AskUnansweredCreationsAgain()
{
  struct Creation {
    uint32_t channelId;
    PString loginName, loginPassword, loginServer, mediaServer;
    int loginPort, mediaPort;
  };
  std::vector<Creation> again =
      m_channelConnections.With("AskUnansweredCreationsAgain", [](ChannelConnectionList::Records& records) {
        std::vector<Creation> found;
        for (auto& entry : records) {
          CChannelConnection& record = entry.second;
          if (!record.creationUnanswered || record.step != CChannelConnection::CONN_STEP_INITIALIZING)
            continue;
          // Taken off before asking, so the same creation isn't sent again each round while its
          // answer is on the way. If that answer fails to come too, HandleSoapError sets the mark
          // once more.
          record.creationUnanswered = false;
          found.push_back({record.channelId, record.loginName, record.loginPassword, record.loginServer,
                           record.mediaServer, record.loginPort, record.mediaPort});
        }
        return found;
      });
  for (const Creation& c : again) {
    FCLOG(4, "[CORE] asking the trunk host again for the connection of channel " << c.channelId);
    if (m_pTrunkhost->CreateConnection(static_cast<int>(c.channelId), c.loginName, c.loginPassword, c.loginServer,
                                       c.loginPort, c.mediaServer, c.mediaPort) != 0)
      continue;
    // Not queued (the client's list is full): the next poll tries again.
    AwaitUnansweredCreation(c.channelId);
  }
}

// Carries out what waited for the connection id. The record must already be in its initialized
// step: UpdateChannel and UpdateTrunkhostConference would otherwise put each task straight back
// into the list that has just been emptied.
void CSoftPanel::ProcessTask(uint32_t channelId)
{
  FCLOG(8, "[CHANNEL_CX]ProcessTask");
  for (const CChannelConnectionTask& task : m_channelConnections.TakeTasks(channelId)) {
    // Read again for each task, since the record can be deleted or replaced between two of them. A
    // task whose channel is no longer ready is dropped here.
    const bool ready = GetTrunkhostConnectionStep(channelId) == CChannelConnection::CONN_STEP_INITIALIZED;
    if (task.kind == CChannelConnectionTask::ConTaskType_Update) {
      FCLOG(8, "[CHANNEL_CX]ProcessTask -> ConTaskType_Update found");
      if (ready) {
        FCLOG(8, "[CHANNEL_CX]ProcessTask -> Sending Update Channel, channelID:" << channelId);
        UpdateChannel(channelId, task.interfaceIndex, task.attach, task.portIndex, task.direction, task.volume);
      }
    } else {
      FCLOG(8, "[CHANNEL_CX]ProcessTask -> ConTaskType_JoinConf found");
      if (ready) {
        FCLOG(8, "[CHANNEL_CX]ProcessTask -> Sending UpdateTrunkhostConference, channelID:" << channelId);
        // A conference task has no interface; UpdateTrunkhostConference stored its permissions in
        // interfaceIndex, and here they are handed back as such.
        UpdateTrunkhostConference(channelId, task.conferenceId, task.interfaceIndex);
      }
    }
  }
}

// Attaches or detaches a port. The outcome depends on the record's step: sent at once when there
// is a connection id, kept as a task while the creation is running, refused otherwise. It returns
// 1 for sent or kept and 0 for refused, which ConnectPort turns into the port status it shows.
int CSoftPanel::UpdateChannel(uint32_t channelId, int interfaceIndex, int attach, int portIndex, int direction,
                              int volume)
{
  FCLOG(4, "[CORE] UpdateChannel, channelId:" << channelId);
  struct Outcome {
    // Stays -1 when the channel has no record, which the code after the With call tells apart from
    // real steps.
    int step = -1;
    int conId = -1;
    int inputs = 0;
    int outputs = 0;
    bool destroying = false;
  };
  const Outcome outcome = m_channelConnections.With("UpdateChannel", [&](ChannelConnectionList::Records& records) {
    Outcome o;
    CChannelConnection* record = ChannelConnectionList::Find(records, channelId);
    if (record == nullptr)
      return o;
    o.step = record->step;
    o.conId = record->connectionId;
    // A port attached to a connection that is being destroyed would never
    // be connected: the attach needs a new connection, which a creation
    // makes (ConnectPort asks for one first).
    if (record->destroying && attach != 0) {
      // Returns before the requested flags change, so the refused attach leaves no request behind
      // that would keep the dying connection's record. A detach passes this test and is handled
      // normally.
      o.destroying = true;
      return o;
    }
    // A request refused for the record's step is not requested: nothing
    // would ever carry it out.
    if (record->step == CChannelConnection::CONN_STEP_INITIALIZING ||
        record->step == CChannelConnection::CONN_STEP_INITIALIZED) {
      // Direction 1 is the input, 2 the output and 3 both: an attach with direction 3 sets both
      // flags to 1, a detach with direction 1 clears the input's. OnRcvChannelConnectionStatus
      // uses them to tell a port that is still connecting from a connection no one wants.
      if (direction == 1 || direction == 3)
        record->inputRequested = attach != 0 ? 1 : 0;
      if (direction == 2 || direction == 3)
        record->outputRequested = attach != 0 ? 1 : 0;
    }
    o.inputs = record->inputsConnected;
    o.outputs = record->outputsConnected;
    if (record->step == CChannelConnection::CONN_STEP_INITIALIZING) {
      // Queued in the same With call that read the step. If the two were separate, the id could
      // arrive in between, ProcessTask would take an empty list, and this request would wait with
      // nothing left to carry it out.
      CChannelConnectionTask task;
      task.kind = CChannelConnectionTask::ConTaskType_Update;
      task.interfaceIndex = interfaceIndex;
      task.attach = attach;
      task.portIndex = portIndex;
      task.direction = direction;
      task.volume = volume;
      record->tasks.push_back(task);
    }
    return o;
  });
  if (outcome.step < 0) {
    FCLOG(1, "[CORE] ERROR: Trying to update a channel that is not created in the Trunkhost");
    // No record means no port of this channel can be connected, so input and output are both shown
    // with status 0.
    if (const auto ui = ForwardTarget()) {
      ui->UpdatePortFromChannelStatus(channelId, 1, ICPort_Status(0), 1);
      ui->UpdatePortFromChannelStatus(channelId, 2, ICPort_Status(0), 1);
    }
    return 0;
  }
  if (outcome.destroying) {
    FCLOG(1,
          "[CORE] ERROR: UI request UpdateChannel to attach a port of channel "
              << channelId << " whose connection (conId " << outcome.conId
              << ") is being destroyed; a connect of the port makes a new one");
    return 0;
  }
  if (outcome.step == CChannelConnection::CONN_STEP_INITIALIZED) {
    FCLOG(4, "UpdateChannel, nbrOfInput Connected:" << outcome.inputs << ", nbrOutput Connected:" << outcome.outputs);
    FCLOG(4,
          "++++++++++++++++\n----------Send UpdateChannel immediatly for channel:"
              << channelId << ",interface:" << interfaceIndex << ",bAttach:" << attach);
    // Sent after the With call, with the id copied inside it. The transaction number is the one
    // from the trunk host's latest status answer.
    if (m_pTrunkhost != nullptr)
      m_pTrunkhost->UpdateChannel(m_iTrunkhostTransactNbr.load(), outcome.conId, interfaceIndex, attach, portIndex,
                                  direction, volume);
    return 1;
  }
  if (outcome.step == CChannelConnection::CONN_STEP_INITIALIZING) {
    FCLOG(4,
          "[CORE] Channel Initializing: adding UpdateChannel in the TaskList, waiting for channel to be "
          "initialized");
    return 1;
  }
  FCLOG(1,
        "[CORE] ERROR: UI request UpdateChannel for a channel in a bad status, channelId:" << channelId << ",connStep:"
                                                                                           << outcome.step);
  return 0;
}

// Turns a record that is being created into a usable one and then lets the waiting tasks go. The
// id and the step change together, so a reader that sees the initialized step also finds the id.
void CSoftPanel::OnReceiveChannelConnectionId(uint32_t channelId, int connectionId)
{
  if (connectionId < 0) {
    FCLOG(1, "[CORE] ERROR: connectionId <0, createConnection Failed on the Trunkhost for channelID:" << channelId);
    FailChannelCreation(channelId, "negative connection id");
    return;
  }
  const int step =
      m_channelConnections.With("OnReceiveChannelConnectionId", [&](ChannelConnectionList::Records& records) {
        CChannelConnection* record = ChannelConnectionList::Find(records, channelId);
        if (record == nullptr)
          return -1;
        const int old = record->step;
        if (old == CChannelConnection::CONN_STEP_INITIALIZED || old == CChannelConnection::CONN_STEP_INITIALIZING) {
          record->connectionId = connectionId;
          record->step = CChannelConnection::CONN_STEP_INITIALIZED;
          ForgetCreation(*record);
        }
        return old;
      });
  if (step < 0) {
    FCLOG(1, "[CORE] ERROR: Trying to Set conId on a channel that is not existing");
    return;
  }
  // A repeated answer replaces the stored id and still goes on to ProcessTask, which has nothing
  // to do when no task waits.
  if (step == CChannelConnection::CONN_STEP_INITIALIZED) {
    FCLOG(2, "[CORE] Warning, setting a conId on a channel already initialized...");
  } else if (step != CChannelConnection::CONN_STEP_INITIALIZING) {
    // The creation was given up in the meantime and its requests were reported as failed, so this
    // id is not stored and no task runs.
    FCLOG(2,
          "[CORE] Warning: Receiving ChannelConnectionId:" << connectionId << ", for ChannelId:" << channelId
                                                           << "but status is not Initializing, status=" << step);
    return;
  } else {
    FCLOG(4, "[CORE] Receiving ChannelConnectionId:" << connectionId << " for channel " << channelId);
  }
  ProcessTask(channelId);
}

// Handles the steps as UpdateChannel does: sent at once, kept as a task, or refused with 0. When
// it is sent, the return is the client's own result, so unlike there a request the client did not
// accept shows up as 0.
int CSoftPanel::UpdateTrunkhostConference(uint32_t channelId, uint64_t conferenceId, int permissions)
{
  FCLOG(4, "[CORE] CSoftPanel::UpdateTrunkhostConference, channelId:" << channelId << ",confId:" << conferenceId);
  int conId = -1;
  const int step = m_channelConnections.With("UpdateTrunkhostConference", [&](ChannelConnectionList::Records& records) {
    CChannelConnection* record = ChannelConnectionList::Find(records, channelId);
    if (record == nullptr)
      return -1;
    conId = record->connectionId;
    if (record->step == CChannelConnection::CONN_STEP_INITIALIZING) {
      CChannelConnectionTask task;
      task.kind = CChannelConnectionTask::ConTaskType_JoinConf;
      task.interfaceIndex = permissions;
      task.conferenceId = conferenceId;
      record->tasks.push_back(task);
    }
    return record->step;
  });
  if (step == CChannelConnection::CONN_STEP_INITIALIZED) {
    FCLOG(4, "[CORE] Send UpdateTrunkhostConference immediately for channel:" << channelId);
    return m_pTrunkhost != nullptr ? m_pTrunkhost->UpdateConference(conId, conferenceId, permissions) : 0;
  }
  if (step == CChannelConnection::CONN_STEP_INITIALIZING) {
    FCLOG(4,
          "[CORE] Channel Initializing: adding UpdateTrunkhostConference in the TaskList, waiting for channel to "
          "be initialized");
    return 1;
  }
  if (step < 0) {
    FCLOG(1, "[CORE] ERROR: Trying to UpdateTrunkhostConference on a channel that is not created in the Trunkhost");
    return 0;
  }
  FCLOG(2,
        "[CORE] WARNING: UI request UpdateTrunkhostConference for a channel in a bad status, channelId:"
            << channelId << ",connStep:" << step);
  return 0;
}

int CSoftPanel::GetConIdFromChannelId(uint32_t channelId)
{
  return m_channelConnections.With("GetConIdFromChannelId", [&](ChannelConnectionList::Records& records) {
    CChannelConnection* record = ChannelConnectionList::Find(records, channelId);
    return record != nullptr ? record->connectionId : -1;
  });
}

int CSoftPanel::GetChannelIdFromConId(int connectionId)
{
  return m_channelConnections.With("GetChannelIdFromConId", [&](ChannelConnectionList::Records& records) {
    CChannelConnection* record = ChannelConnectionList::FindByConnection(records, connectionId);
    return record != nullptr ? static_cast<int>(record->channelId) : -1;
  });
}

int CSoftPanel::GetTrunkhostConnectionStep(uint32_t channelId)
{
  return m_channelConnections.With("GetTrunkhostConnectionStep", [&](ChannelConnectionList::Records& records) {
    CChannelConnection* record = ChannelConnectionList::Find(records, channelId);
    return record != nullptr ? record->step : 0;
  });
}

// A channel without a record gives 13, one of the three values that OnRcvChannelConnectionStatus
// treats as a connection that is gone, so callers need no separate case for it.
Trunkhost_ConnectionStatus CSoftPanel::GetChannelConnectionStatus(uint32_t channelId)
{
  return m_channelConnections.With("GetChannelConnectionStatus", [&](ChannelConnectionList::Records& records) {
    CChannelConnection* record = ChannelConnectionList::Find(records, channelId);
    return static_cast<Trunkhost_ConnectionStatus>(record != nullptr ? record->status : 13);
  });
}

// Selection 0 counts all records, 1 those with status 7, 2 the failed ones (4 or 10), and 3 those
// with the given status; another selection counts nothing. For the statuses 7, 4, 10, 7 the
// results are 4, 2 and 2, and selection 3 with status 4 gives 1.
int CSoftPanel::GetChannelCount(ChannelSelection selection, Trunkhost_ConnectionStatus status)
{
  return m_channelConnections.With("GetChannelCount", [&](ChannelConnectionList::Records& records) {
    int count = 0;
    for (const auto& entry : records) {
      const int s = entry.second.status;
      if (selection == 0 || (selection == 1 && s == 7) || (selection == 2 && (s == 4 || s == 10)) ||
          (selection == 3 && s == static_cast<int>(status)))
        ++count;
    }
    return count;
  });
}

// Sends the request and leaves the record in place. The record goes later, when the trunk host
// reports the connection cleared and no port of it is requested any more.
int CSoftPanel::DestroyTrunkhostConnection(uint32_t channelId)
{
  const int conId = GetConIdFromChannelId(channelId);
  if (conId < 0 || m_pTrunkhost == nullptr)
    return 0;
  return m_pTrunkhost->DestroyConnection(conId);
}

// Detaches what is connected and keeps the connection itself. With both requests cleared, the next
// status that shows no port connected makes OnRcvChannelConnectionStatus destroy it. Returns 1
// when at least one detach was sent.
int CSoftPanel::DisconnectChannelConnections(uint32_t channelId)
{
  return m_channelConnections.With("DisconnectChannelConnections", [&](ChannelConnectionList::Records& records) {
    CChannelConnection* record = ChannelConnectionList::Find(records, channelId);
    if (record == nullptr)
      return 0;
    record->inputRequested = 0;
    record->outputRequested = 0;
    int sent = 0;
    if (m_pTrunkhost == nullptr)
      return 0;
    // The device and port come from the last status report, so what is detached is what the trunk
    // host says is connected, whatever the configuration holds now. A direction reported as
    // unconnected is skipped.
    if (record->inputsConnected > 0) {
      m_pTrunkhost->UpdateChannel(m_iTrunkhostTransactNbr.load(), record->connectionId, record->inputDeviceId, 0,
                                  record->inputPort, 1, 50);
      sent = 1;
    }
    if (record->outputsConnected > 0) {
      m_pTrunkhost->UpdateChannel(m_iTrunkhostTransactNbr.load(), record->connectionId, record->outputDeviceId, 0,
                                  record->outputPort, 2, 50);
      sent = 1;
    }
    return sent;
  });
}

int CSoftPanel::CloseAllChannelConnections()
{
  FCLOG(4, "[CORE] CloseAllChannelConnections, locking");
  m_channelConnections.With("CloseAllChannelConnections", [](ChannelConnectionList::Records& records) {
    // Cleared before the connections are destroyed. A record that still had a request would
    // survive the "cleared" report, and its port would be shown as connecting again.
    for (auto& entry : records) {
      entry.second.inputRequested = 0;
      entry.second.outputRequested = 0;
    }
    return 0;
  });
  return m_pTrunkhost != nullptr ? m_pTrunkhost->DestroyAllConnections() : 0;
}

int CSoftPanel::RequestTrunkhostConnectionList()
{
  return m_pTrunkhost != nullptr ? m_pTrunkhost->GetAllConnectionStatus() : 0;
}

// Gives the addresses for a new connection. A port text that can't be used becomes 0 and is not
// reported here; ConnectPort checks for the 0 and refuses to connect.
void CSoftPanel::ServerAddresses(PString& loginHost, int& loginPort, PString& mediaHost, int& mediaPort) const
{
  auto port = [](const PString& text) {
    const std::string digits = std::string(text);
    // Digits alone, and five at most, so stoi can neither throw nor overflow. "5060" gives 5060;
    // "70000" passes this test but fails the range below and gives 0; " 5060" and an empty text
    // give 0 at once.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
      return 0;
    const int value = std::stoi(digits);
    return value >= 1 && value <= 65535 ? value : 0;
  };
  loginHost = m_config->GetLoginServerHost();
  loginPort = port(m_config->GetLoginServerPort());
  mediaHost = m_config->GetMediaServerHost();
  mediaPort = port(m_config->GetMediaServerPort());
  // Host and port are replaced as a pair, so the media host is not combined with the log-in port
  // or the other way round, even if the configured media port was a good number.
  if (!m_config->IsMediaIpEnabled() || mediaHost.IsEmpty()) {
    mediaHost = loginHost;
    mediaPort = loginPort;
  }
}

void CSoftPanel::OnReceiveAllConnectionStatus(const CSoftpanelResult& result)
{
  FCLOG(4, "OnReceiveAllConnectionStatus");
  const auto& all = static_cast<const CTrunkhostAllConnectionStatusResult&>(result);
  PString loginHost, mediaHost;
  int loginPort = 0, mediaPort = 0;
  ServerAddresses(loginHost, loginPort, mediaHost, mediaPort);
  int n = 0;
  for (const auto& status : all.m_statuses) {
    const int channel = GetChannelIdFromConId(status.conId);
    FCLOG(8,
          "Loop in list of connections: #"
              << n++ << " ConnectionStatusInfo: ConId=" << status.conId << ",Status:" << status.status
              << ",NbrInputConnected:" << status.inputsConnected << ",NbrOutputConnected:" << status.outputsConnected
              << ",nChannelId" << channel);
    const uint32_t channelId = static_cast<uint32_t>(channel);
    const bool adopted =
        m_channelConnections.With("OnReceiveAllConnectionStatus", [&](ChannelConnectionList::Records& records) {
          // A channel that has a record is left as it is: its counts and status are kept up to
          // date by the single status answers, and its requested flags belong to the user.
          if (ChannelConnectionList::Find(records, channelId) != nullptr)
            return false;
          CChannelConnection record(channelId, loginHost, loginPort, mediaHost, mediaPort);
          // What is connected counts as requested. With zeros here the next status would show the
          // ports as being disconnected, and a later one without ports would destroy a connection
          // the user did not ask to end.
          record.inputRequested = status.inputsConnected;
          record.outputRequested = status.outputsConnected;
          record.connectionId = status.conId;
          record.step = CChannelConnection::CONN_STEP_INITIALIZED;
          records.emplace(channelId, std::move(record));
          return true;
        });
    if (!adopted) {
      FCLOG(8, "Connection already in our list");
      continue;
    }
    FCLOG(4, "Channel Not Found on Sonvera Side, adding it");
    FCLOG(4, "Requesting the Connection Status for this Added Connection, with ConId:" << status.conId);
    // The list brings just the counts. The single status also brings the device and port of each
    // direction, which DisconnectChannelConnections needs.
    if (m_pTrunkhost != nullptr)
      m_pTrunkhost->GetConnectionStatus(status.conId);
  }
}

// Works in two stages: inside the With call the report is compared with what the user requested,
// the record is updated and one action chosen; after it, that action is carried out towards the
// client and the GUI, using the copied values alone.
void CSoftPanel::OnRcvChannelConnectionStatus(const CSoftpanelResult& result)
{
  const auto& r = static_cast<const CConnectionStatusResult&>(result);
  if (r.m_inputsConnected > 1 || r.m_outputsConnected > 1)
    FCLOG(2, "[CORE] WARNING: nbrOfInputConnected or nbrOfOutputConnected > 1, this is not supported in this version");
  FCLOG(8,
        "[CORE] connection status conId:" << r.m_conId << ",status:" << r.m_status << ",inputs:" << r.m_inputsConnected
                                          << "," << r.m_inputDeviceId << "," << r.m_inputPort
                                          << ",outputs:" << r.m_outputsConnected << "," << r.m_outputDeviceId << ","
                                          << r.m_outputPort);
  const uint32_t channelId = static_cast<uint32_t>(GetChannelIdFromConId(r.m_conId));
  // Held from the decision to the last GUI call, and held by ConnectPort in the same way, so a
  // status decided earlier can't reach the GUI after a newer one. It is taken before the list is
  // used, and it is recursive, so a GUI call that leads back into ConnectPort on this thread
  // doesn't block.
  TsaLockGuard<TsaRecursiveMutex> reports(m_portReportLock);
  enum Action { NotFound, Cleared, Failed, Destroy, Connecting, InCall };
  struct Outcome {
    Action action = NotFound;
    int inputRequested = 0;
    int outputRequested = 0;
    bool countsChanged = false;
    bool deleted = false;
  };
  const Outcome o =
      m_channelConnections.With("OnRcvChannelConnectionStatus", [&](ChannelConnectionList::Records& records) {
        Outcome out;
        CChannelConnection* record = ChannelConnectionList::Find(records, channelId);
        if (record == nullptr)
          return out;
        // Copied first, since the record may be erased below and the GUI is told afterwards what
        // had been requested.
        out.inputRequested = record->inputRequested;
        out.outputRequested = record->outputRequested;
        auto store = [&] {
          // Compared before the new counts overwrite the old ones; after that the difference could
          // no longer be seen.
          out.countsChanged =
              record->inputsConnected != r.m_inputsConnected || record->outputsConnected != r.m_outputsConnected;
          record->status = r.m_status;
          record->inputsConnected = r.m_inputsConnected;
          record->inputDeviceId = r.m_inputDeviceId;
          record->inputPort = r.m_inputPort;
          record->outputsConnected = r.m_outputsConnected;
          record->outputDeviceId = r.m_outputDeviceId;
          record->outputPort = r.m_outputPort;
        };
        if (r.m_status == 0 || r.m_status == 9 || r.m_status == 13) {
          out.action = Cleared;
          // The record of a cleared connection goes when neither direction is requested. With a
          // request still open it stays, and the GUI is shown that direction as connecting.
          if (record->inputRequested == 0 && record->outputRequested == 0) {
            records.erase(channelId);
            out.deleted = true;
          }
        } else if (r.m_status == 4 || r.m_status == 10) {
          out.action = Failed;
          store();
        } else {
          store();
          // No port is connected, so the requests decide. With none the connection has no use and
          // is destroyed; with the input requested, for example, it is kept and the input shown as
          // connecting, which is the normal state between creation and the first attached port.
          if (r.m_inputsConnected == 0 && r.m_outputsConnected == 0)
            out.action = (record->inputRequested == 0 && record->outputRequested == 0) ? Destroy : Connecting;
          else
            out.action = InCall;
          // Kept until the trunk host reports the connection cleared, and
          // replaced by a creation asked for before that.
          if (out.action == Destroy)
            record->destroying = true;
        }
        return out;
      });
  const auto ui = ForwardTarget();
  auto show = [&](int direction, int status, int flag) {
    if (ui != nullptr)
      ui->UpdatePortFromChannelStatus(channelId, direction, ICPort_Status(status), flag);
  };
  // Cases that end in a break go on to the clean-up of the GUI's channel list at the end. Those
  // that return skip it: a channel that is connecting or in a call is in use, and one without a
  // record is just shown as unconnected.
  switch (o.action) {
    case NotFound:
      FCLOG(4,
            "[CORE] Warning: Receiving update a channel Connection that is not created in the Trunkhost, may be a "
            "message requesting Status that was in the queue");
      show(1, 0, 0);
      show(2, 0, 0);
      return;
    case Cleared:
      FCLOG(4,
            "[CORE] connectionStatus==ConnectionStatus_CallCleared) || (connectionStatus==ConnectionStatus_NotExisting"
                << " in:" << o.inputRequested << " out:" << o.outputRequested);
      if (o.deleted) {
        FCLOG(4, "[CORE] Deleting Channel");
        // The record that held this id is gone, so this is the last moment at which the connection
        // can be named to the trunk host.
        if (m_pTrunkhost != nullptr)
          m_pTrunkhost->DestroyConnection(r.m_conId);
      }
      show(1, o.inputRequested != 0 ? 2 : 0, 1);
      show(2, o.outputRequested != 0 ? 2 : 0, 1);
      break;
    case Failed:
      FCLOG(2, "[CORE] Channel AuthenticationFailed or CallSetupFailed");
      show(1, 0, 1);
      show(2, 0, 1);
      break;
    case Destroy:
      FCLOG(4,
            "[CORE]Status is InCall, but No Port Connected, and no reques from user, Destroying Connection with id:"
                << r.m_conId);
      if (m_pTrunkhost != nullptr)
        m_pTrunkhost->DestroyConnection(r.m_conId);
      show(1, 0, 1);
      show(2, 0, 1);
      break;
    case Connecting:
      FCLOG(4,
            "[CORE]Status is InCall, but No Port Connected, but Input or Output Requested:"
                << ", Updating UI To COnnecting, nbrInputRequested=" << o.inputRequested
                << ",nbrOutputRequested=" << o.outputRequested);
      // A direction that was not requested gets no report here, so its display stays as it is.
      if (o.inputRequested != 0)
        show(1, 2, 1);
      if (o.outputRequested != 0)
        show(2, 2, 1);
      return;
    case InCall: {
      FCLOG(8, "[CORE] Channel inCall");
      // Joined again when the number of connected ports has changed. Statuses are asked for in
      // each poll round, so without this test the conferences would be joined again every time.
      if (o.countsChanged && ui != nullptr)
        ui->JoinChannelConferences(channelId);
      // Connected and requested agree in status 1 (both) and 0 (neither). They differ while a
      // change is under way: 2 for requested but not yet connected, 3 for connected but no longer
      // requested. With the input connected after a detach request and no output, the input shows
      // 3 and the output 0.
      auto port = [&](int direction, int connected, int requested) {
        if (connected >= 1)
          show(direction, requested != 0 ? 1 : 3, requested != 0 ? 0 : 1);
        else
          show(direction, requested != 0 ? 2 : 0, requested != 0 ? 1 : 0);
      };
      port(1, r.m_inputsConnected, o.inputRequested);
      port(2, r.m_outputsConnected, o.outputRequested);
      return;
    }
  }
  // The connection has ended or failed. If the GUI no longer has the channel among the available
  // ones, its configuration entry goes too; until now it may have been kept because of the
  // connection.
  if (ui != nullptr && !ui->HasAvailableChannel(channelId))
    ui->OnDeleteChannelFromConfiguration(GetIVRCallToken(), channelId);
}

void CSoftPanel::ReceiveEnableInterface(int enable)
{
  m_interfaceEnabled.store(enable);
  // No port has the key -1, so from here auto-connect is no longer held back for the port the user
  // changed last.
  m_autoConnectPort.store(-1);
  const auto ui = ForwardTarget();
  if (enable == 0) {
    if (ui != nullptr)
      ui->OnCloseAllChannelConnections();
    FCLOG(4, "ReceiveEnableInterface -> m_lChannelConnections.Create()");
    // Deleted after the GUI has been told to close the connections, so that whatever it asks of
    // the core for those channels still finds their records.
    DeleteAllChannelConnections();
  }
  if (ui != nullptr)
    ui->ReceiveEnableInterface(enable);
}

// The GUI supplies the port's channel and credentials, and this method turns the request into a
// creation followed by an attach, or into a detach. The status shown at the end is provisional: 2
// or 3 while the trunk host works on it, until its reports bring the final one.
void CSoftPanel::ConnectPort(int connect, int interfaceIndex, int direction, int portIndex)
{
  FCLOG(4,
        "[CORE] ConnetPort Requested:" << interfaceIndex << ",direction:" << direction << ",portIndex:" << portIndex);
  const auto ui = ForwardTarget();
  if (ui == nullptr)
    return;
  std::unique_ptr<CPortConfigurationItem> port(
      ui->GetPortConfigurationData(GetServerDataToken(), direction, portIndex));
  if (port == nullptr) {
    FCLOG(1, "[CORE] ConnectPort: no configuration for the port");
    return;
  }
  const uint32_t channelId = port->GetChannelId();
  const PString loginName = port->GetLoginName();
  const PString password = port->GetPassword();
  // The configuration item belongs to this method. What is needed from it has been copied, so it
  // is released before the lock is taken and the calls below begin.
  port.reset();
  // Without this lock a status from the poll thread could reach the GUI between the request and
  // the SetPortStatus at the end, and the older "connecting" would then overwrite it.
  TsaLockGuard<TsaRecursiveMutex> reports(m_portReportLock);
  int status = 0;
  if (connect != 0) {
    PString loginHost, mediaHost;
    int loginPort = 0, mediaPort = 0;
    ServerAddresses(loginHost, loginPort, mediaHost, mediaPort);
    if (loginPort == 0 || mediaPort == 0) {
      FCLOG(1, "[CORE] ERROR: ConnectPort: the log-in or media server port is not a number from 1 to 65535");
      ui->SetPortStatus(direction, portIndex, ICPort_Status(0), channelId);
      return;
    }
    // Comes before the attach, because UpdateChannel needs a record. For a new channel the attach
    // is then kept until the id arrives; with a connection in place the creation is skipped and
    // the attach goes out at once. If the creation failed, the record is idle, UpdateChannel
    // returns 0 and the port shows 0.
    CreateChannelConnection(channelId, loginName, password, loginHost, loginPort, mediaHost, mediaPort);
    status = UpdateChannel(channelId, interfaceIndex, 1, portIndex, direction, 50) != 0 ? 2 : 0;
  } else {
    status = UpdateChannel(channelId, interfaceIndex, 0, portIndex, direction, 50) != 0 ? 3 : 0;
  }
  if (status == 0)
    FCLOG(1,
          "[CORE] ERROR: UpdateChannel failed for channelId=" << channelId << ",loginName=" << loginName
                                                              << ",InterfaceIdx:" << interfaceIndex);
  ui->SetPortStatus(direction, portIndex, ICPort_Status(status), channelId);
}

// Passes an answer from the server on to the GUI and keeps nothing of it. When there is no GUI to
// forward to, the answer is dropped, as in the receivers that follow.
void CSoftPanel::ReceiveChannelStatus(const PString& token, uint32_t channelId, int status, uint64_t ivpAddress,
                                      uint32_t masterId, PString masterDName, int nbrInput, int nbrOutput, int seq,
                                      int total)
{
  FCLOG(4, "[CORE] ReceiveChannelStatus");
  if (const auto ui = ForwardTarget())
    ui->ReceiveChannelStatusUpdate(token, channelId, status, ivpAddress, masterId, masterDName, nbrInput, nbrOutput,
                                   seq, total);
}

void CSoftPanel::ReceiveAvailableChannel(const PString& token, int msgCode, uint32_t channelId, PString displayName,
                                         int status, uint32_t masterId, PString masterDName, PString extraParam,
                                         int seq, int total)
{
  FCLOG(4, "[CORE] ReceiveAvailableChannel");
  if (const auto ui = ForwardTarget())
    ui->ReceiveAvailableChannel(token, msgCode, channelId, displayName, status, masterId, masterDName, extraParam, seq,
                                total);
}

void CSoftPanel::ReceiveObservedChannel(const PString& token, int msgCode, uint32_t channelId, PString displayName,
                                        PString keyName, FCGlobals::permission_t permission, int status,
                                        uint64_t ivpAddress, uint32_t masterId, PString masterDName, int nbrInput,
                                        int nbrOutput, int seq, int total)
{
  FCLOG(4, "[CORE] ReceiveObservedChannel");
  if (const auto ui = ForwardTarget())
    ui->ReceiveChannelContact(token, msgCode, channelId, displayName, keyName, permission, status, ivpAddress, masterId,
                              masterDName, nbrInput, nbrOutput, seq, total);
}

void CSoftPanel::ReceiveChannelConf(const PString& token, int operation, uint32_t channelId, uint64_t conferenceId,
                                    PString name, FCGlobals::permission_t permission, int seq, int total)
{
  FCLOG(4, "[CORE] ReceiveChannelConf");
  if (const auto ui = ForwardTarget())
    ui->ReceiveChannelConference(token, operation, channelId, conferenceId, name, permission, seq, total);
}

void CSoftPanel::ReceiveChannelConfigurationDeleted(const PString& token, int port, int direction)
{
  FCLOG(4, "[CORE] ReceiveChannelConfigurationDeleted: Port=" << port << ",Direction=" << direction);
  if (const auto ui = ForwardTarget())
    ui->ReceiveChannelConfigurationDeleted(token, port, direction);
}

// Forwards the port's configuration and, if the port is marked for it, connects it. The GUI comes
// first because ConnectPort asks it for this same configuration.
void CSoftPanel::ReceiveChannelConfiguration(const PString& token, int msgCode, uint32_t channelId, PString loginName,
                                             PString password, PString displayName, PString text, int direction,
                                             int portIndex, int autoConnect, int seq, int total)
{
  FCLOG(4, "[CORE] ReceiveChannelConfiguration");
  if (const auto ui = ForwardTarget())
    ui->ReceiveChannelConfiguration(token, msgCode, channelId, loginName, password, displayName, text, direction,
                                    portIndex, autoConnect, seq, total);
  if (autoConnect == 0 || m_loginFlag.load() != 0)
    return;
  // One number for a port: the direction in the upper 16 bits, the index in the lower ones.
  // Direction 2 with port 3 gives 131072 + 3 = 131075. SetPortAutoConnect builds its key in the
  // same way, and the two must stay alike for the comparison below.
  const int key =
      static_cast<int>((static_cast<uint32_t>(direction) << 16) | (static_cast<uint32_t>(portIndex) & 0xFFFF));
  if (key == m_autoConnectPort.load())
    return;
  if (m_bAllInterfacesReceived.load() == 0) {
    // The interface to connect isn't known yet. The wish is remembered without its port: when the
    // last interface has arrived, StoreInterfaceInfo has the GUI connect all ports that are marked
    // for it.
    m_bAutoConnectRequested.store(1);
    return;
  }
  const int index = GetCurrentInterfaceIdx(direction);
  FCLOG(4, "[CORE]  trying autoConnect Interface:" << index << ",Port:" << portIndex);
  if (index == -1) {
    FCLOG(2, "[CORE] Can't autoconnect Interface: Invalid Interface Index=" << index);
    return;
  }
  ConnectPort(1, index, direction, portIndex);
}

void CSoftPanel::GetAvailableChannels()
{
  FCLOG(4, "[CORE] GetAvailableChannels");
  // Without a data endpoint the request is dropped, as in the other channel requests to the server
  // below. They all use the core's own data token.
  if (CDataEndPoint* data = m_media->GetDataEndpoint())
    data->GetAvailableChannels(GetServerDataToken());
}

void CSoftPanel::GetChannelContacts()
{
  FCLOG(4, "[CORE] GetChannelContacts");
  if (CDataEndPoint* data = m_media->GetDataEndpoint())
    data->GetChannelContacts(GetServerDataToken());
}

void CSoftPanel::GetChannelConfigurations()
{
  FCLOG(4, "[CORE] GetChannelConfigurations");
  if (CDataEndPoint* data = m_media->GetDataEndpoint())
    data->GetChannelConfigurations(GetServerDataToken());
}

void CSoftPanel::GetChannelConferences(uint32_t channelId)
{
  FCLOG(4, "[CORE] GetChannelConferences, channelId:" << channelId);
  if (CDataEndPoint* data = m_media->GetDataEndpoint())
    data->GetChannelConferences(GetServerDataToken(), channelId);
}

// The token passed in is ignored; the server is addressed with the core's current data token, as
// in the deletion below.
void CSoftPanel::AddChannelToConfiguration(const PString& /*token*/, uint32_t channelId, int port, int direction,
                                           int flag, const PString& text)
{
  FCLOG(4, "[CORE] AddChannelToConfiguration");
  if (CDataEndPoint* data = m_media->GetDataEndpoint())
    data->AddChannel2Configuration(GetServerDataToken(), channelId, port, direction, flag, text);
}

void CSoftPanel::DeleteChannelFromConfiguration(const PString& /*token*/, uint32_t channelId, int port, int direction,
                                                const PString& text)
{
  FCLOG(4, "[CORE] DeleteChannelFromConfiguration");
  if (CDataEndPoint* data = m_media->GetDataEndpoint())
    data->DeleteChannelFromConfiguration(GetServerDataToken(), channelId, port, direction, text);
}

void CSoftPanel::SetPortAutoConnect(const PString& token, int direction, int port, bool autoConnect)
{
  SetPortAutoConnect(token, direction, port, autoConnect, 0);
}

void CSoftPanel::SetPortAutoConnect(const PString& token, int direction, int port, bool autoConnect, uint32_t channelId)
{
  FCLOG(4, "[CORE] SetPortAutoConnect, direction:" << direction << ",port:" << port << ",autoConnect:" << autoConnect);
  // The port the user changed is not connected when its configuration returns.
  m_autoConnectPort.store(
      static_cast<int>((static_cast<uint32_t>(direction) << 16) | (static_cast<uint32_t>(port) & 0xFFFF)));
  // Without a channel there is no configuration entry to rewrite, so the call ends after noting
  // the port. The overload without a channel id uses exactly that.
  if (channelId == 0)
    return;
  // The flag is changed by removing the entry and adding it again with the new value. The order
  // can't be turned round: the deletion would then take away the entry just added.
  DeleteChannelFromConfiguration(token, channelId, port, direction, PString());
  AddChannelToConfiguration(token, channelId, port, direction, autoConnect ? 1 : 0, PString());
}

void CSoftPanel::ConnectAllPort(int first, int interfaceIndex, int direction, int onlyAutoConnect)
{
  if (const auto ui = ForwardTarget())
    ui->OnConnectAllPort(first, interfaceIndex, direction, onlyAutoConnect);
}

// The caller owns the returned object and must delete it. It is not null for an unknown interface
// either: a default-constructed one comes back and a warning is logged.
CInterfaceInfo* CSoftPanel::GetInterfaceInfo(uint32_t interfaceIndex)
{
  auto info = std::make_unique<CInterfaceInfo>();
  if (!m_interfaces.Get(interfaceIndex, *info))
    FCLOG(2, "[CORE] WARNING: Trying to CInterfaceInfo for an Interface not listed:" << interfaceIndex);
  FCLOG(8, "[CORE] input nbr of interface " << info->m_nbrInputs);
  return info.release();
}

// Finds the interface by the label the user last selected: direction 1 takes the input device's
// label, any other value the output's. A negative result means the device is not among the
// interfaces received, and callers must not connect with it.
int CSoftPanel::GetCurrentInterfaceIdx(int direction)
{
  FCLOG(8, "[CORE] GetCurrentInterfaceIdx, direction:" << direction);
  const PString label = direction == 1 ? m_config->GetTrunkhostLastSelectedInputDevice()
                                       : m_config->GetTrunkhostLastSelectedOutputDevice();
  const int index = m_interfaces.Find(direction, label);
  if (index >= 0)
    FCLOG(8, "[CORE] Device Found, at Intex:" << index);
  return index;
}

void CSoftPanel::StoreInterfaceInfo(const CSoftpanelResult& result)
{
  const auto& r = static_cast<const CInterfaceInfoResult&>(result);
  FCLOG(4, "[CORE] OnClientUpdate Result: is a InterfaceInfo message");
  FCLOG(4,
        "[CORE] OnClientUpdate InterfaceIdx:" << r.m_interfaceIndex << ", isValid:" << r.m_valid << ",hostApiName:"
                                              << r.m_hostApiName << ", deviceLabel:" << r.m_deviceLabel
                                              << ", inputNbr:" << r.m_inputCount << ", outputNbr:" << r.m_outputCount);
  // The index is stored as an unsigned number, in which -1 would turn into 4294967295.
  if (r.m_interfaceIndex < 0) {
    FCLOG(2, "[CORE] interface answer with a negative index dropped");
    return;
  }
  m_interfaces.Store(CInterfaceInfo(static_cast<uint32_t>(r.m_interfaceIndex), r.m_valid, r.m_hostApiName,
                                    r.m_deviceLabel, r.m_inputCount, r.m_outputCount));
  const auto ui = ForwardTarget();
  if (ui != nullptr)
    ui->ReceiveInterfaceInfo(r.m_interfaceIndex, r.m_valid, r.m_hostApiName, r.m_deviceLabel, r.m_inputCount,
                             r.m_outputCount);
  // HandleTrunkhostStatus asks for the interfaces from 0 upwards, so the answer with the highest
  // index is taken as the end of the list: with three interfaces that is index 2. Earlier answers
  // are stored and shown but start nothing.
  if (r.m_interfaceIndex != m_iInterfaceCount.load() - 1)
    return;
  m_bAllInterfacesReceived.store(1);
  if (m_bAutoConnectRequested.load() == 0) {
    FCLOG(4, "[CORE] All Interface Received, Autoconnect Not Requested");
    return;
  }
  FCLOG(4, "[CORE] All Interface Received, Autoconnect Requested");
  // Output and input are looked up separately, so a missing device on one side doesn't keep the
  // other from being connected.
  const int output = GetCurrentInterfaceIdx(2);
  if (output == -1)
    FCLOG(1, "[CORE] Error: All Interface Received, trying AutoConnect Ouput, Failed because InterfaceIdx not found");
  else if (ui != nullptr)
    ui->OnConnectAllPort(1, output, 2, 1);
  const int input = GetCurrentInterfaceIdx(1);
  if (input == -1)
    FCLOG(1, "[CORE] Error: All Interface Received, trying AutoConnect Input, Failed because InterfaceIdx not found");
  else if (ui != nullptr)
    ui->OnConnectAllPort(1, input, 1, 1);
  // Used up even if a device was not found, so the next refresh of the interfaces doesn't connect
  // ports again unasked.
  m_bAutoConnectRequested.store(0);
}

int CSoftPanel::RefreshInterfaceInfo(int interfaceIndex)
{
  return m_pTrunkhost != nullptr ? m_pTrunkhost->GetInterfaceInformation(m_iTrunkhostTransactNbr.load(), interfaceIndex)
                                 : 0;
}

void CSoftPanel::OnTrunkhostUpdate(FCTimer& /*timer*/, INT /*extra*/)
{
  // Set before the signal, so the thread it wakes finds the mark. Ticks that arrive during a long
  // round set the same mark and lead to one more round, not to one for each tick.
  m_trunkhostPollDue.store(true);
  m_trunkhostPollWake.Signal();
}

void* CSoftPanel::TrunkhostPollEntry(void* core)
{
  static_cast<CSoftPanel*>(core)->TrunkhostPollMain();
  return nullptr;
}

// The poll thread's loop. A wake-up has two meanings: the run flag, tested first, ends the thread,
// and the due mark asks for a round. A wake-up with neither, as after a disconnect, just waits
// again.
void CSoftPanel::TrunkhostPollMain()
{
  for (;;) {
    m_trunkhostPollWake.Wait();
    if (!m_trunkhostPollRun.load())
      break;
    if (m_trunkhostPollDue.exchange(false))
      PollTrunkhost();
  }
}

void CSoftPanel::StopTrunkhostPoll()
{
  // The order is needed: no new ticks, then the run flag, then the signal that makes the waiting
  // thread read it, then the wait for its end. Signalled before the flag was cleared, the thread
  // could go back to sleep and the wait would not return. It must not be called on the poll
  // thread.
  m_trunkhostPollTimer.Stop();
  m_trunkhostPollRun.store(false);
  m_trunkhostPollWake.Signal();
  m_trunkhostPollThread.Wait();
  // The poll's restart may have started a watch until now.
  StopTrunkhostWatch();
}

void CSoftPanel::PollTrunkhost()
{
  FCLOG(16, "[CORE] --OnTrunkhostUpdate--");
  if (m_pTrunkhost == nullptr)
    return;
  // Taken before the first request, so a disconnect at any moment of this round is noticed at the
  // next result.
  const unsigned generation = m_trunkhostPollGeneration.load();
  PlatformOS::ReapStartedPrograms();
  // These three steps hand requests to the client; the loop below then handles whatever results
  // are ready, including those of earlier rounds, until none is left. An answer that isn't there
  // yet is picked up in a later round.
  m_pTrunkhost->GetStatus();
  AskUnansweredCreationsAgain();
  RequestChannelConnectionStatuses();
  while (std::unique_ptr<CSoftpanelResult> result = m_pTrunkhost->GetNextNubraResult()) {
    if (GetAppState() == APP_EXITING) {
      FCLOG(4, "[CORE] OnClientUpdate Reading NUBRA Msg Queue, but APP_EXITING -> abort and leave the loop");
      return;
    }
    if (m_trunkhostPollGeneration.load() != generation) {
      FCLOG(8, "[CORE] OnClientUpdate disconnected from the trunk host -> leave the loop");
      return;
    }
    HandleTrunkhostResult(*result);
  }
}

// Runs on the poll thread and sends each result to its handler by kind. The casts rely on the kind
// matching the result's class. SOAP errors and unknown kinds return early, so they don't reach the
// reset of the error count at the end.
void CSoftPanel::HandleTrunkhostResult(const CSoftpanelResult& result)
{
  switch (result.m_kind) {
    case ResultType_Nubra_Initialized:
      FCLOG(4, "[CORE] OnClientUpdate Result: Nubra Initialized successfully");
      m_eTrunkhostStatus.store(FCGlobals::trunkhoststatus_t(0));
      break;
    case ResultType_Nubra_GetVersion:
      m_eTrunkhostStatus.store(FCGlobals::trunkhoststatus_t(0));
      FCLOG(4, "[CORE] OnClientUpdate ->versionName:" << static_cast<const CVersionResult&>(result).m_versionName);
      break;
    case ResultType_Nubra_GetStatus:
      HandleTrunkhostStatus(static_cast<const CStatusResult&>(result));
      break;
    case ResultType_Nubra_TrunkhostStopped:
      FCLOG(4, "[CORE] OnClientUpdate Result: Nubra Trunkhost Stopped");
      m_bTrunkhostStarted.store(0);
      if (const auto ui = ForwardTarget())
        ui->ReceiveTrunkhostProcessStatus(0);
      break;
    case ResultType_Nubra_GetInterfaceInformation:
      StoreInterfaceInfo(result);
      break;
    case ResultType_Nubra_CreateConnection:
      FCLOG(4, "[CORE] OnClientUpdate Result: ResultType_Nubra_CreateConnection");
      // In this answer m_second is the channel the creation was asked for and m_code the new
      // connection id, negative when the trunk host could not make it.
      OnReceiveChannelConnectionId(static_cast<uint32_t>(result.m_second), result.m_code);
      break;
    case ResultType_Nubra_GetConnectionStatus:
      OnRcvChannelConnectionStatus(result);
      break;
    case ResultType_Nubra_GetLastAudioDeviceSelection:
      FCLOG(4, "[CORE] OnClientUpdate Result: LastAudioDeviceSelection - obsolete !!!");
      break;
    case ResultType_Nubra_SoapError:
      HandleSoapError(result);
      return;
    case ResultType_Nubra_GetAllConnectionStatus:
      FCLOG(4, "[CORE] OnClientUpdate Result: ResultType_Nubra_GetAllConnectionStatus");
      FCLOG(4,
            "[CORE]Number of COnnections:" << static_cast<const CTrunkhostAllConnectionStatusResult&>(result).m_count);
      OnReceiveAllConnectionStatus(result);
      break;
    default:
      FCLOG(4, "[CORE] OnClientUpdate Result: Unknown !!! kind:" << result.m_kind);
      return;
  }
  // A good result ends a run of SOAP errors, whoever started the trunk host.
  m_iSoapErrorCount.store(0);
}

void CSoftPanel::HandleTrunkhostStatus(const CStatusResult& result)
{
  FCLOG(4,
        "[CORE] OnClientUpdate status:" << result.m_status << ",transactNbr:" << result.m_transactNbr
                                        << ", InterfaceNbr:" << result.m_interfaceCount
                                        << ",newInt:" << result.m_newInterface);
  m_iTrunkhostTransactNbr.store(result.m_transactNbr);
  // Stored before the interfaces are asked for, since StoreInterfaceInfo recognises the last
  // answer by this count.
  m_iInterfaceCount.store(result.m_interfaceCount);
  const auto ui = ForwardTarget();
  // With status 1 each interface is asked for anew and the open port requests are cleared; with
  // any other value only the numbers and the status are passed on.
  if (result.m_status == 1) {
    for (int i = 0; i < result.m_interfaceCount; ++i)
      m_pTrunkhost->GetInterfaceInformation(result.m_transactNbr, i);
    m_eTrunkhostStatus.store(FCGlobals::trunkhoststatus_t(1));
    if (ui != nullptr)
      ui->ReceiveTrunkhostStatus(FCGlobals::trunkhoststatus_t(1), result.m_interfaceCount, result.m_newInterface);
    ClearChannelConnectionRequests();
  } else {
    m_eTrunkhostStatus.store(FCGlobals::trunkhoststatus_t(0));
    if (ui != nullptr)
      ui->ReceiveTrunkhostStatus(FCGlobals::trunkhoststatus_t(0), result.m_interfaceCount, result.m_newInterface);
  }
}

// Shows the error, settles the creation it belongs to, if any, and then applies the restart rule.
// A run starts with the first error and is ended by any good result, so a restart needs errors
// that go on longer than soapRestartMs without one.
void CSoftPanel::HandleSoapError(const CSoftpanelResult& result)
{
  m_eTrunkhostStatus.store(FCGlobals::trunkhoststatus_t(4));
  if (const auto ui = ForwardTarget())
    ui->ReceiveTrunkhostStatus(FCGlobals::trunkhoststatus_t(4), 0, 0);
  FCLOG(4, "[CORE] OnClientUpdate Result: ResultType_Nubra_SoapError:" << result.m_code);
  // A failed creation names its channel: refused, it must not stay half
  // created; unanswered, it may have been made, and is asked for again.
  if (result.m_second != 0) {
    // Not each SOAP error result need be of the class that knows whether an answer came. One that
    // isn't gives null here and is treated as a refusal.
    const auto* error = dynamic_cast<const CSoapErrorResult*>(&result);
    if (error != nullptr && error->m_unanswered)
      AwaitUnansweredCreation(static_cast<uint32_t>(result.m_second));
    else
      FailChannelCreation(static_cast<uint32_t>(result.m_second), "SOAP error");
  }
  const int64_t now = NowMs();
  if (m_iSoapErrorCount.load() == 0) {
    m_iSoapErrorCount.store(1);
    m_tFirstSoapError.store(now);
    return;
  }
  m_iSoapErrorCount.fetch_add(1);
  // The limit itself doesn't count as passed. With soapRestartMs at 10000 and the first error at
  // 5000, an error at 15000 still returns here and one at 15001 goes on. The test runs when an
  // error arrives, so time alone restarts nothing.
  if (m_tFirstSoapError.load() + static_cast<int64_t>(m_setup.soapRestartMs) >= now)
    return;
  if (m_bTrunkhostUserStopped.load() != 0) {
    FCLOG(8, "[CORE] OnClientUpdate SOAP errors after the user's stop: no restart");
    return;
  }
  FCLOG(2,
        "[CORE] OnClientUpdate Continously received SOAP errors !! Starting new Trunkhost, since old one probably "
        "dead");
  m_iSoapErrorCount.store(0);
  // The queued requests and results belong to the old process, and so do the connection ids in the
  // records; a new trunk host would not know them. All are dropped before it is started.
  m_pTrunkhost->ClearTasks();
  m_pTrunkhost->ClearResults();
  DeleteAllChannelConnections();
  // Needed for the restart to happen: with the flag still set, StartTrunkhost would only check the
  // old process and report it.
  m_bTrunkhostStarted.store(0);
  StartTrunkhost();
}

void CSoftPanel::RequestChannelConnectionStatuses()
{
  // Those with a connection id: one being created has none yet, and one
  // whose creation failed has none to ask about.
  std::vector<int> ids = m_channelConnections.With("OnTrunkhostUpdate", [](ChannelConnectionList::Records& records) {
    std::vector<int> past;
    for (const auto& entry : records)
      if (entry.second.step == CChannelConnection::CONN_STEP_INITIALIZED)
        past.push_back(entry.second.connectionId);
    return past;
  });
  // Asked after the With call, from the copied ids. A record deleted in the meantime does no harm:
  // its answer finds no channel and ends in the "not found" case.
  for (int conId : ids)
    m_pTrunkhost->GetConnectionStatus(conId);
}

// Changes the requested flags alone and leaves the connections as they are. At the next status, a
// connection with no port connected is then destroyed, and a connected port is shown with status
// 3.
void CSoftPanel::ClearChannelConnectionRequests()
{
  m_channelConnections.With("OnTrunkhostUpdate", [](ChannelConnectionList::Records& records) {
    for (auto& entry : records) {
      entry.second.inputRequested = 0;
      entry.second.outputRequested = 0;
    }
    return 0;
  });
}

// Removes the records together with the tasks waiting in them and sends nothing to the trunk host
// or the GUI. A caller that wants the connections ended must ask for that first.
void CSoftPanel::DeleteAllChannelConnections()
{
  m_channelConnections.With("DeleteAllChannelConnections", [](ChannelConnectionList::Records& records) {
    records.clear();
    return 0;
  });
}
