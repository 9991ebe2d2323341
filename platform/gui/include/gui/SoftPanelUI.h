// CSoftPanelUI: the text-mode GUI for people.
//
// Every callback prints one readable line, and only when what it shows has
// changed (a key, a port, the microphone, the trunk host's status); every
// number it shows carries its meaning in words (gui/PanelWords.h). Launch
// reads commands from the input (one per line) and turns them into
// CPanelUI requests; "help" lists them. Launch returns on "quit", at the end
// of the input, or when AX_OnClose arrives (a close from outside, such as a
// stop signal; one that came before Launch is taken as it starts), each
// after what waits is finished as at "quit". Each command
// stamps the process's last input time (the user's idle time). Once
// authenticated, the GUI asks for the preferences, the contact groups and
// the contacts from a thread of its own, never from the callback.
//
// The server session as the panel sees it decides what a command may do:
// a log-in is refused while one runs or a session is open, the commands
// that need a session are refused without one, and nothing is sent for a
// refused command. A refused or timed-out log-in is logged off by the GUI
// itself, so no log-in timer runs out later. The core places the server
// call when the log-in's result comes, whatever was asked meanwhile: a
// log-out (or "quit") typed while that result is due is kept, and the call
// the result places is logged off with the token the result carries; the
// session ends ("logged out") only with the reported end of each call
// logged off, and no log-in is sent before it. The matrix call lives on the server session's credentials: every
// end of the session (a log-out, a refused or timed-out log-in, the server
// call ended by the far end) ends a matrix call that is up first, and the
// session's end follows once that call has ended (a call the core has
// forgotten is waited for too, since its end's report is on its way).
// "quit" finishes what waits, within a bound, and shows it before "bye". The core reports a matrix call's end some
// seconds after it and without the call's token, so the panel asks the
// core which matrix call it holds: before a matrix log-out (there may be
// nothing to end), when an end is reported (a newer call stays up), and
// when the wait for an end runs out. While a matrix log-out is under way a
// matrix log-in is refused, and while this panel's matrix log-in is under
// way a second one is refused and a log-out is asked for once it is
// accepted. A matrix call that ends by itself after the
// server changed the stored matrix settings is logged in again, once per
// "mlogin". When the server call
// ends, the panel forgets its copies of the keys, contacts and invitations,
// as the model does, and a key the model deletes (a private conference
// left, a public one whose permission became "no access") leaves the list.
// A port command is refused while no trunk host would take it: without a
// connection to one, while its status is "disconnected" or "not
// answering", or from this panel's stop until a trunk host answers again.
// A port of an interface that the trunk host's status announced but whose
// line has not come yet is refused saying so. A connect that the trunk host
// did not carry out says so, and the end of the server session or of the
// trunk host names the port connections it ended when it happens; a port
// first reported as not connected was never connected and shows nothing,
// and a port's report that comes from the polls of a trunk host that has
// ended is not shown. A trunk host start typed during this
// panel's stop waits, within a bound, for the stopped process's end, which
// the start would otherwise end by force; once the bound has passed it goes
// on, says that the stopping trunk host is ended by force and names the
// port connections that end with it. A stop typed while a start waits
// withdraws that start; a stop typed during the stop says it is under way.
// A trunk host the core starts again because it did not answer is told
// with the address the panel polled and the settings that name it. A log-off
// of the server call whose end is not reported within a bound ends the
// session as far as the panel is concerned, and says so. The end of the
// server session ends the wait for a matrix log-in's result. Every text
// from outside (the server's, the core's, the settings') is printed through
// softpanel's Clean.
//
// Threads and state: the text panel's state lives per subject, each in a
// record owned by the GUI thread (the thread that runs Launch, or that
// calls HandleCommand when no Launch runs): the server session
// (gui/SoftPanelSession.h), the matrix call (gui/SoftPanelMatrix.h) and the
// trunk host (gui/SoftPanelTrunkhost.h). What each subject waits for is one
// value of its own enumeration, changed only by that subject's Set
// function, and each deadline sits beside the wait it bounds; Launch wakes
// for the earliest. Each subject's record, its Set function, its commands
// and its reports' handling have a source file of their own
// (SoftPanelSession.cxx, SoftPanelMatrix.cxx, SoftPanelTrunkhost.cxx). The
// Set functions and every command check that they run on the GUI thread,
// in every build, and end the program when not. No lock guards the
// records; only that thread reads or writes them. The core's reports come
// on its own threads, sometimes while the model holds its list locks, and
// sometimes inside a request the GUI thread is making. A report that
// changes a subject's state is posted to the GUI thread as an event (a
// queue under m_eventLock, and an eventfd that wakes Launch); that thread
// handles the events in the order they were posted: while Launch waits,
// and before and after each command. No event handles others: what a
// request made by a handler reports is handled after that handler. So each
// command's refusal or wait reads one state, and each report changes it in
// one place. A report that only shows something prints its line on the
// calling thread, under the output lock only, and never calls a request
// while holding a lock. The tables of what was shown last (keys, ports,
// contacts, invitations) are written by reports on any thread under
// m_stateLock, never held across a request. Once Launch has ended ("bye",
// the end of the input, a close), reports print nothing. Each line is
// written at once with one write call, so nothing is left in a buffer when
// output is a pipe.
#pragma once

#include <gui/PanelUIAdapter.h>
#include <gui/SoftPanelMatrix.h>
#include <gui/SoftPanelSession.h>
#include <gui/SoftPanelTrunkhost.h>
#include <ptlib/tsamutex.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

class CSoftPanelUI : public TPanelUIAdapter<CSoftPanelUI> {
 public:
  // Reads commands from inputFd and prints to outputFd (neither is closed).
  // The end of a session waits at most matrixEndWait for the matrix call's
  // end; a trunk host start typed during this panel's stop waits at most
  // trunkhostStopWait for the stopped process's end; "quit" and the end of
  // the input wait at most quitWait for what they finish; a log-off of the
  // server call waits at most serverEndWait for its end; a matrix log-in
  // waits at most matrixResultWait for its result (the core's own matrix
  // log-in timer runs 20 s). stoppedTrunkhostRuns tells whether the trunk
  // host this process started still runs (empty: whether any program it
  // started does, which is the trunk host).
  explicit CSoftPanelUI(int inputFd = 0, int outputFd = 1,
                        std::chrono::milliseconds matrixEndWait = std::chrono::milliseconds(10000),
                        std::chrono::milliseconds trunkhostStopWait = std::chrono::milliseconds(10000),
                        std::chrono::milliseconds quitWait = std::chrono::milliseconds(10000),
                        std::chrono::milliseconds serverEndWait = std::chrono::milliseconds(10000),
                        std::chrono::milliseconds matrixResultWait = std::chrono::milliseconds(25000),
                        std::function<bool()> stoppedTrunkhostRuns = {});
  ~CSoftPanelUI() override;
  CSoftPanelUI(const CSoftPanelUI&) = delete;
  CSoftPanelUI& operator=(const CSoftPanelUI&) = delete;

  int Create(CUIApi* api) override;
  void AX_SetSize(int x, int y) override;
  int Launch(PanelWindowHandle window) override;
  void AX_OnClose() override;

  // Runs one command line; false when it asks to quit.
  bool HandleCommand(const std::string& line);

 private:
  friend class TPanelUIAdapter<CSoftPanelUI>;

  // The events the text GUI prints or keeps.
  CKeyItem* Handle(panelevent::OnCreateKey, uint64_t confId, PString name, PString shortName,
                   FCGlobals::permission_t permission, int mode, int isIFB);
  void Handle(panelevent::OnUpdateVolume, PString const& token, int key, int volume);
  void Handle(panelevent::OnUpdateWidget, CKeyItem* key);
  void Handle(panelevent::OnRcvUpdateConf, uint64_t confId, int value);
  void Handle(panelevent::OnClearedCall, PString const& token, int reason);
  void Handle(panelevent::OnDialStopped, PString const& token);
  void Handle(panelevent::OnDialStarted, PString const& token);
  void Handle(panelevent::OnConnected, PString const& token);
  void Handle(panelevent::OnDisconnecting, PString const& token);
  void Handle(panelevent::OnMatriceReset, PString const& token);
  void Handle(panelevent::OnReceiveConf, PString const& token, int count);
  void Handle(panelevent::OnReceiveConf, PString const& token, uint64_t confId, PString name, int isIFB,
              FCGlobals::permission_t permission, int index, int count);
  void Handle(panelevent::OnReceiveConfParticipant, PString const& token, ConfParticipantType type, uint64_t confId,
              uint64_t participantId, int status, PString name, int seq, int total);
  void Handle(panelevent::OnReceiveDialExtensionResponse, PString const& token, int result);
  void Handle(panelevent::OnReceiveContactGroup, PString const& token, int count);
  void Handle(panelevent::OnReceiveContactGroup, PString const& token, int modifType, uint32_t groupId, PString name,
              int a, int b);
  void Handle(panelevent::OnReceiveContact, PString const& token, int count);
  void Handle(panelevent::OnReceiveContact, PString const& token, int modifType, uint32_t contactId, uint32_t groupId,
              int connectionStatus, uint64_t address, PString params, int a, int b);
  void Handle(panelevent::OnReceiveResponse, PString const& token, int a, int b);
  void Handle(panelevent::OnReceiveStatusUpdate, PString const& token, uint32_t contactId, int status, uint64_t address,
              int talking, int a, int b);
  void Handle(panelevent::OnReceiveContactICMode, PString const& token, uint32_t contactId, int mode, int a, int b);
  void Handle(panelevent::OnReceiveAuthentication, PString const& token, PString const& text, uint64_t userId,
              uint64_t value, int a, int b);
  void Handle(panelevent::OnReceiveInvite, PString const& token, int command, PString caller, uint64_t confId,
              uint64_t callerAddress, int a, int b);
  void Handle(panelevent::OnReceiveChatMsg, PString const& token, uint32_t contactId, PString from, PString text,
              uint64_t address, int a, int b);
  void Handle(panelevent::OnReceiveUnknownConfStatus, PString const& token, uint64_t confId, uint32_t status);
  void Handle(panelevent::OnAudioDeviceIssue, int code);
  void Handle(panelevent::OnReceiveErrorMessage, FCStandardErrorId id, int code, PString text);
  void Handle(panelevent::OnContactTalking, uint64_t participantId);
  void Handle(panelevent::OnReceivePreferences, PString const& token, PString preferences);
  void Handle(panelevent::OnReceiveChangePw, PString const& token, DataResponseResult result);
  void Handle(panelevent::OnReceiveAltCredentials, PString const& token, int command, PString address, PString userName,
              PString extra, int a, int b);
  void Handle(panelevent::OnQntHandleTextDataUnicode, int key, PString text);
  void Handle(panelevent::OnQntHandleTextDataUnicode, int key, char16_t const* text, unsigned char length);
  void Handle(panelevent::OnQntHandleIndicationData, unsigned char key, unsigned char page, unsigned char region,
              unsigned char fourth, unsigned char fifth, unsigned char value);
  void Handle(panelevent::OnUnlatchQntButtons);
  void Handle(panelevent::OnReceiveIvrListener, int count);
  void Handle(panelevent::OnReceiveQntListener, int count);
  void Handle(panelevent::OnReceiveChannelStatusUpdate, PString const& token, uint32_t channelId, int status,
              uint64_t ivpAddress, int a, int b);
  void Handle(panelevent::OnReceiveAvailableChannel, PString const& token, int msgCode, uint32_t channelId,
              PString const& displayName, int status, PString const& extraParam, int a, int b);
  void Handle(panelevent::OnReceiveChannelContact, PString const& token, int kind, uint32_t channelId,
              PString const& displayName, PString const& keyName, FCGlobals::permission_t permission, int status,
              uint64_t ivpAddress, uint32_t masterId, PString masterDName, int nbrInput, int nbrOutput, int a, int b);
  void Handle(panelevent::OnReceiveChannelConfiguration, PString const& token, int msgCode, uint32_t channelId,
              PString const& loginName, PString const& password, PString const& displayName, PString const& text,
              int direction, int portIndex, int autoConnect, int a, int b);
  void Handle(panelevent::OnReceiveChannelConference, PString const& token, int operation, uint32_t channelId,
              uint64_t confId, PString name, FCGlobals::permission_t permission, int a, int b);
  void Handle(panelevent::OnReceiveChannelConfigurationDeleted, PString const& token, int portIndex, int direction);
  void Handle(panelevent::OnReceiveTrunkhostStatus, FCGlobals::trunkhoststatus_t status, int a, int b);
  void Handle(panelevent::OnReceiveTrunkhostProcessStatus, int status);
  void Handle(panelevent::OnReceiveInterfaceInfo, int index, int valid, PString const& hostApi, PString const& label,
              int inputs, int outputs);
  void Handle(panelevent::OnReceiveEnableInterface, int enable);
  void Handle(panelevent::OnAudioDetectionNotify, bool present);
  void Handle(panelevent::OnNewVersionAvailable, bool available);
  void Handle(panelevent::OnReceiveLoginResult, int kind, int result, PString text, int detail);
  void Handle(panelevent::OnSetPortStatus, int direction, int portIndex, ICPort_Status status, uint32_t channelId);
  void Handle(panelevent::OnAnybodyTalking, int talking);
  // The events it leaves out.
  CKeyItem* Handle(panelevent::OnCreateKey, int, PString, FCGlobals::permission_t) { return nullptr; }
  void Handle(panelevent::OnStopDial, PString const&) {}
  void Handle(panelevent::OnPanelTypeRequest, PString const&) {}
  void Handle(panelevent::OnReceiveConfUpdate, PString const&, uint64_t, uint32_t) {}
  void Handle(panelevent::OnReceiveContactFound, PString const&, int, PString, PString, int, int) {}
  void Handle(panelevent::OnContactListening, uint64_t) {}

  struct Invitation {
    PString token;
    uint64_t address = 0;
  };
  // A conference key as last shown.
  struct KeyLine {
    std::string name;
    int state = 0;
    int permission = 0;
    bool ifb = false;
    bool operator==(const KeyLine&) const = default;
  };

  // Runs one command line, between the events before and after it.
  bool RunCommand(const std::string& line);
  // Ends the program unless the caller runs on the GUI thread: the thread
  // running Launch while it runs (any thread that calls HandleCommand while
  // none runs is the GUI thread). Checked in every build.
  void GuiThreadOnly(const char* where) const;

  // Each subject has, beside its Set function: Due, the deadline of its
  // present wait (nothing for a wait without one); Overdue, what runs once
  // that deadline has passed; AtQuit, what "quit" (or the end of the input)
  // does with its wait: it asks for what finishes it or drops it, says so,
  // and answers whether the panel waits for it before it ends (outOfTime:
  // that wait has run out, and what still waits is done now). Each is a
  // switch over every wait, so a new wait cannot be left out.
  using DueTime = std::optional<std::chrono::steady_clock::time_point>;

  // The server session (SoftPanelSession.cxx).
  // The only change of the session's wait; what each wait starts with.
  void SetSession(softpanel::SessionWait next);
  DueTime SessionDue() const;
  void SessionOverdue();
  bool SessionAtQuit(bool outOfTime);
  void LogIn(std::istream& in);
  void LogOut();
  // Whether the command may run in the present session; prints why not.
  bool SessionAllows(const std::string& command);
  void ServerLoginResult(int result, const PString& token, int detail);
  void ServerCallEnded();
  void Authenticated();
  // Ends the server session: the matrix call first, then the server call,
  // unless a newer attempt came or the session ended meanwhile.
  void EndServerSession(uint32_t attempt);
  // Asks the core to log off the server call named by token; its end is
  // awaited.
  void LogOffServer(const PString& token);
  // Ends the log-in attempt or the session for a reason the core reported,
  // unless it is ending already; a log-in whose result is still due is
  // ended once the result is in.
  void LogOffFor(const std::string& why);
  // The server call's end was not reported in time.
  void ServerEndOverdue();
  // The session ended: the panel's copies of the model go.
  void ForgetSession();
  // Joins the previous account requests' thread, starts a new one.
  void RequestAccount();

  // The matrix call (SoftPanelMatrix.cxx).
  // The only change of the matrix call's wait; what each wait starts with.
  void SetMatrix(softpanel::MatrixWait next);
  DueTime MatrixDue() const;
  void MatrixOverdue();
  bool MatrixAtQuit(bool outOfTime);
  // The server session ends: a matrix log-in's result is no longer awaited
  // (one that still comes is taken as it comes).
  void EndMatrixLogInWait();
  void MatrixCommand(const std::string& command, std::istream& in);
  void MatrixLoginResult(int result, const std::string& settings);
  void MatrixCallEnded();
  // Ends the matrix call the core holds, saying told, and runs then once it
  // has ended (or once m_matrixEndWait has passed without its end); runs
  // then at once when the core holds no matrix call and none is up. A
  // matrix call the panel counts as up that the core has forgotten is
  // waited for without a log-off: its end's report is on its way. While a
  // matrix log-out is under way, then runs after what waits for it.
  void EndMatrixThen(std::function<void()> then, const std::string& told);
  // Runs the work that waited for the matrix call's end, if any; the wait
  // for that end is over.
  void RunAfterMatrix();
  // The wait for the matrix call's end ran out.
  void MatrixEndOverdue();
  void MatrixResultOverdue();
  // The token of the matrix call the core holds; empty when it holds none.
  PString HeldMatrixCall();
  // Asks for a matrix log-in and prints what the core answered.
  void MatrixLogIn();
  // The matrix settings the server may change, as the ini holds them.
  std::string MatrixSettings();
  // After a matrix call ended that no one asked to end: logs in to the
  // matrix again when the server changed the matrix settings during the
  // call (once per "mlogin").
  void LogInAgainIfMatrixSettingsChanged();

  // The trunk host and its ports (SoftPanelTrunkhost.cxx).
  // The only change of the trunk host's wait; what each wait starts with.
  void SetTrunkhost(softpanel::TrunkhostWait next);
  DueTime TrunkhostDue() const;
  void TrunkhostOverdue();
  bool TrunkhostAtQuit(bool outOfTime);
  void Trunkhost(std::istream& in);
  void TrunkhostStartCommand();
  void TrunkhostStopCommand();
  void TrunkhostConnectCommand();
  void Port(const std::string& command, std::istream& in);
  void TrunkhostStatus(int status, int interfaceCount);
  void TrunkhostProcessStatus(int status);
  // Asks the core for a start; what it reports is handled afterwards.
  void StartTrunkhostNow();
  // What the start reported has been handled: a start no report answered
  // takes the core's word.
  void StartReported();
  // Ends the wait for a start's report (StartReported, RestartReported) by
  // whether the process runs; false when no such wait was on.
  bool EndStartReportWait(bool running);
  // The stopping trunk host did not end before the waiting start's bound.
  void StoppedTrunkhostOverdue();
  // Whether the port can be connected or disconnected: the interface is
  // listed and valid, the port lies below its count for the direction and
  // carries a channel. Prints what is missing.
  bool PortUsable(uint64_t interfaceIndex, int direction, uint64_t port);
  // Whether a port request would reach a trunk host: this panel holds a
  // connection to it, its last status is neither "disconnected" nor "not
  // answering", and it has answered since this panel stopped it. Prints
  // why not.
  bool TrunkhostTakesPortRequests();
  // The ports whose connections something else ended (named by why, e.g.
  // "the log-out ends"): one line naming them as they were (connections,
  // connects under way, disconnects under way), and each counts as not
  // connected from now on.
  void EndPortConnections(const std::string& why);
  void PrintInterfaces();

  // The other commands (SoftPanelCommands.cxx).
  // The conference id the command's argument names; prints the usage when
  // it names none.
  std::optional<uint64_t> ConfIdArgument(const std::string& command, std::istream& in);
  void Conference(const std::string& command, std::istream& in);
  void AnswerInvitation(const std::string& command, std::istream& in);
  void Chat(std::istream& in);
  void SetUserStatus(std::istream& in);
  void PrintContacts();
  void PrintKeys();
  void PrintDevices();
  // Drops a key the model deleted from the list, saying why; false when the
  // list does not hold it.
  bool DropKey(uint64_t confId, const std::string& why);

  // Events: each runs on the GUI thread, in the order posted.
  // Posts an event and wakes Launch.
  void Post(std::function<void()> event);
  // Handles the events posted so far, and those they post.
  void HandleEvents();
  // Handles events until done() holds or the deadline has passed; false
  // when it has passed.
  bool WaitFor(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline);
  // Runs the work whose deadline has passed (each subject's Due and
  // Overdue), and says how long Launch may wait for input until the next
  // one (-1: none).
  int RunDueWork();
  // What "quit", the end of the input and AX_OnClose finish before the panel ends: each
  // subject's AtQuit, with what they wait for within m_quitWait.
  void FinishBeforeTheEnd();

  // Writes one line (a newline is added) under the output lock: a
  // command's line, a report's line (dropped once Launch has ended), or the
  // last line of Launch (after it, reports print nothing).
  enum class Line { Command, Report, Last };
  void Write(const std::string& line, Line kind);
  void Print(const std::string& line);
  // A report's line: printed unless Launch has ended.
  void Tell(const std::string& line);
  void PrintHelp();

  const int m_inputFd;
  const int m_outputFd;
  int m_wakeFd;  // eventfd that ends a running Launch
  int m_eventFd;  // eventfd that wakes Launch for posted events

  // The server session, the matrix call and the trunk host as this panel
  // sees them; only the GUI thread reads or writes these.
  softpanel::SessionState m_server;
  softpanel::MatrixState m_matrix;
  softpanel::TrunkhostState m_trunkhost;
  bool m_quitting = false;  // "quit" or the end of the input came
  const std::chrono::milliseconds m_matrixEndWait;
  const std::chrono::milliseconds m_trunkhostStopWait;
  const std::chrono::milliseconds m_quitWait;
  const std::chrono::milliseconds m_serverEndWait;
  const std::chrono::milliseconds m_matrixResultWait;
  const std::function<bool()> m_stoppedTrunkhostRuns;
  // The thread running Launch, while it runs.
  std::atomic<std::thread::id> m_launchThread{};

  // Reports print nothing once Launch has ended.
  std::atomic<bool> m_ended{false};
  std::atomic<int> m_lastTalking{0};
  std::atomic<int> m_lastAudioPresent{-1};
  // The sound-device notice last printed: one call's sound channels each
  // report the same notice; a new call's set-up or a call's end forgets it.
  std::atomic<int> m_lastDeviceIssue{-1};
  TsaMutex m_outputLock;  // held only while one line is written, and to end the output
  TsaMutex m_stateLock;  // guards the tables below; never held across a request
  std::set<uint32_t> m_contactIds TSA_GUARDED_BY(m_stateLock);  // contacts announced by the contact callbacks
  // What the core puts in a chat message beside the text, so a chat the data
  // link cannot carry is refused before it is sent: this panel's IVP address
  // from the authentication, and the display name from the "dname"
  // preference (kept across sessions, as the core keeps it).
  uint64_t m_ownAddress TSA_GUARDED_BY(m_stateLock) = 0;
  std::string m_displayName TSA_GUARDED_BY(m_stateLock);
  std::map<uint64_t, Invitation> m_invitations TSA_GUARDED_BY(m_stateLock);  // open invitations by conference id
  std::map<uint64_t, KeyLine> m_keys TSA_GUARDED_BY(m_stateLock);  // conference keys by conference id
  std::map<uint32_t, std::string> m_portLines TSA_GUARDED_BY(m_stateLock);  // port state last shown, by port key
  std::map<uint32_t, int> m_channelStatus TSA_GUARDED_BY(m_stateLock);  // channel status last shown
  // A port as the trunk host's reports left it, kept across sessions (its
  // connection outlives a server call the far end ended): its status and
  // channel, and whether a connect was asked for and has not reached
  // "connected" yet.
  struct PortState {
    int status = 0;
    uint32_t channel = 0;
    bool connectAsked = false;
  };
  std::map<uint32_t, PortState> m_ports TSA_GUARDED_BY(m_stateLock);  // by port key
  // The core reported the trunk host's process ended, and no start since:
  // its connections ended with it, so a port's report other than "not
  // connected" comes from that trunk host's last polls and is not shown,
  // until a trunk host runs again or this panel asks for a port.
  bool m_trunkhostEnded TSA_GUARDED_BY(m_stateLock) = false;
  TsaMutex m_eventLock;
  std::deque<std::function<void()>> m_events TSA_GUARDED_BY(m_eventLock);
  TsaMutex m_accountLock;  // guards the account requests' thread
  std::thread m_accountThread TSA_GUARDED_BY(m_accountLock);
};
