/*
 * Lets tests drive a panel core without real media or servers and see what it does. Calls to the
 * recording endpoint and media engine become text lines, which a test picks out or waits for by
 * prefix. CoreRig builds a core on temporary settings and can take it through log-in to an
 * established server call. Two local servers play the other side of a log-in, one answering SOAP
 * requests and one sending scripted bytes over TCP; their threads share requests and answers with
 * the test under a lock.
 */
#include "coreTestSupport.h"

#include <keystation/panel/sclientLogin.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

namespace coretest {

namespace {
// Builds "name(a,b)": the counter is 0 for the first argument, so a comma precedes only the later
// ones. Line("SetDial", "t", 5) gives "SetDial(t,5)", no arguments give "name()", and a bool
// prints as 1 or 0.
template <class... Args>
std::string Line(const char* name, const Args&... args)
{
  std::ostringstream out;
  out << name << "(";
  int n = 0;
  ((out << (n++ ? "," : "") << args), ...);
  out << ")";
  return out.str();
}

std::string S(const PString& text)
{
  return std::string(text);
}
}  // namespace

// Compares only the start of each line, so "GetContact" finds both GetContacts and
// GetContactGroups, while "GetContacts(" finds just the first. A prefix may run on into the
// arguments to narrow the search.
std::vector<std::string> Recorder::Named(const std::string& prefix) const
{
  std::vector<std::string> out;
  for (const std::string& line : Lines())
    if (line.compare(0, prefix.size(), prefix) == 0)
      out.push_back(line);
  return out;
}

// Counts the lines already recorded too, so a test that wants new ones must raise the count or
// clear the log. The lines are looked at before the clock, so a count already reached succeeds
// even with 0 ms. The steady clock keeps the limit unaffected by changes of the system time.
bool Recorder::WaitForNamed(const std::string& prefix, size_t count, int ms) const
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (Named(prefix).size() < count) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// ---- data endpoint

void RecordingDataEndpoint::SetFieldUpdate(const PString& token, int key, int region, int value,
                                           const PString& parameters)
{
  log.Add(Line("SetFieldUpdate", S(token), key, region, value, S(parameters)));
}
void RecordingDataEndpoint::SetConfUpdate(const PString& token, uint64_t conferenceId, uint32_t state)
{
  log.Add(Line("SetConfUpdate", S(token), conferenceId, state));
}
void RecordingDataEndpoint::SetStartDial(const PString& token)
{
  log.Add(Line("SetStartDial", S(token)));
}
void RecordingDataEndpoint::SetStopDial(const PString& token)
{
  log.Add(Line("SetStopDial", S(token)));
}
void RecordingDataEndpoint::SetDial(const PString& token, int digit)
{
  log.Add(Line("SetDial", S(token), digit));
}
void RecordingDataEndpoint::DialExtension(const PString& token, const PString& extension)
{
  log.Add(Line("DialExtension", S(token), S(extension)));
}
void RecordingDataEndpoint::SetPanelReset(const PString& token, int reset)
{
  log.Add(Line("SetPanelReset", S(token), reset));
}
void RecordingDataEndpoint::RequestConfList(const PString& token)
{
  log.Add(Line("RequestConfList", S(token)));
}
void RecordingDataEndpoint::GetContactGroups(const PString& token)
{
  log.Add(Line("GetContactGroups", S(token)));
}
void RecordingDataEndpoint::GetContacts(const PString& token)
{
  log.Add(Line("GetContacts", S(token)));
}
void RecordingDataEndpoint::SetStatus(const PString& token, FCGlobals::clienttype_t clientType, uint32_t status,
                                      uint32_t inputs, uint32_t outputs)
{
  // The cast puts the client type into the line as a number.
  log.Add(Line("SetStatus", S(token), int(clientType), status, inputs, outputs));
}
void RecordingDataEndpoint::SetICMode(const PString& token, int mode)
{
  log.Add(Line("SetICMode", S(token), mode));
}
void RecordingDataEndpoint::SetIFBMode(const PString& token, FCGlobals::ifbmode_t mode)
{
  log.Add(Line("SetIFBMode", S(token), int(mode)));
}
void RecordingDataEndpoint::GetAltCredentials(const PString& token)
{
  log.Add(Line("GetAltCredentials", S(token)));
}
void RecordingDataEndpoint::SendInvite(const PString& token, int command, const PString& sourceUser,
                                       uint64_t conferenceId, uint64_t destination)
{
  log.Add(Line("SendInvite", S(token), command, S(sourceUser), conferenceId, destination));
}
void RecordingDataEndpoint::SendChatMsg(const PString& token, uint64_t contactId, const PString& userName,
                                        const PString& text, uint64_t destination)
{
  // Recorded before the callback, so the callback can already find the message in the log.
  log.Add(Line("SendChatMsg", S(token), contactId, S(userName), S(text), destination));
  if (onChatSent)
    onChatSent();
}

void RecordingDataEndpoint::AddChannel2Configuration(const PString& token, uint32_t channelId, int portIndex,
                                                     int direction, int autoConnect, const PString& extraParameter)
{
  log.Add(Line("AddChannel2Configuration", S(token), channelId, portIndex, direction, autoConnect, S(extraParameter)));
}

void RecordingDataEndpoint::DeleteChannelFromConfiguration(const PString& token, uint32_t channelId, int port,
                                                           int direction, const PString& extraParameter)
{
  log.Add(Line("DeleteChannelFromConfiguration", S(token), channelId, port, direction, S(extraParameter)));
}

// ---- media engine

bool RecordingMedia::SetLocalGain(const PString& token, int gain, bool input)
{
  log.Add(Line("SetLocalGain", S(token), gain, input));
  return true;
}

int RecordingMedia::SetLocalMute(const PString& token, bool mute, bool input)
{
  // Stored before the line is added, so a test that has waited for the line finds the thread of
  // that call here.
  muteThread = std::this_thread::get_id();
  log.Add(Line("SetLocalMute", S(token), mute, input));
  return 1;
}

void RecordingMedia::StartLoopBackCall(const PString& record, const PString& play)
{
  log.Add(Line("StartLoopBackCall", S(record), S(play)));
}

// Logs the attempt first, so a refused call shows up as well. callInfo must not be null, since its
// fields go into the line. A refusal is an empty token and leaves no live call behind.
PString RecordingMedia::InitAndStart(const PString& userName, const PString& mediaKey, uint32_t userId,
                                     uint32_t srcCallId, CallInfo* callInfo)
{
  log.Add(Line("InitAndStart", S(userName), S(mediaKey), userId, srcCallId, callInfo->kind, callInfo->networkTimeout));
  if (refuseCalls.load())
    return PString();
  // The counter rises before use and is shared with MakeCall: if the first call starts here and
  // the second there, they are "call-1" and "call-2", so a token names one call across both
  // methods.
  const std::string token = "call-" + std::to_string(++m_calls);
  TsaLockGuard<TsaMutex> lock(m_lock);
  m_live.push_back(token);
  return token;
}

PString RecordingMedia::MakeCall(const PString& host, unsigned port, const PString& callString, CallInfo* callInfo)
{
  log.Add(Line("MakeCall", S(host), port, S(callString), callInfo->kind, callInfo->networkTimeout));
  if (refuseCalls.load())
    return PString();
  const std::string token = "call-" + std::to_string(++m_calls);
  TsaLockGuard<TsaMutex> lock(m_lock);
  m_live.push_back(token);
  return token;
}

void RecordingMedia::SetUserId(const PString& token, uint64_t id)
{
  log.Add(Line("SetUserId", S(token), id));
}

// Knows only calls that were given a token; a refused one was never added to m_live.
bool RecordingMedia::HasCall(const PString& token)
{
  TsaLockGuard<TsaMutex> lock(m_lock);
  for (const std::string& live : m_live)
    if (live == S(token))
      return true;
  return false;
}

int RecordingMedia::SetAudioDetection(const PString& token, bool on)
{
  log.Add(Line("SetAudioDetection", S(token), on));
  return 1;
}

// ---- devices

void TestDeviceLister::Set(const std::vector<std::string>& players, const std::vector<std::string>& recorders)
{
  // Both lists change under one lock, so a reader never gets a half-filled list.
  TsaLockGuard<TsaMutex> lock(m_lock);
  m_players = PStringArray();
  m_recorders = PStringArray();
  for (const std::string& name : players)
    m_players.AppendString(name);
  for (const std::string& name : recorders)
    m_recorders.AppendString(name);
}

PStringArray TestDeviceLister::GetPlayerDeviceNames()
{
  TsaLockGuard<TsaMutex> lock(m_lock);
  return m_players;
}

PStringArray TestDeviceLister::GetRecorderDeviceNames()
{
  TsaLockGuard<TsaMutex> lock(m_lock);
  return m_recorders;
}

// ---- the core

CoreRig::CoreRig(const std::function<void(CSoftPanelSetup&)>& adjust) : media(std::make_shared<RecordingMedia>())
{
  testsupport::TempFolder::Write(dir.File("advanced.ini"), "");
  store = std::make_unique<PConfig>(PString(dir.File("softpanel.ini")), PString("Settings"));
  config = std::make_unique<PelmarinConfig>();
  config->SetConfig(store.get());
  config->SetProgramFolder(dir.Path() + "/");
  config->SetSoundDeviceLister(&devices);
  config->CreateUserDataFolders();
  CSoftPanelSetup setup;
  setup.config = config.get();
  setup.media = media;
  setup.installPanelCore = false;
  setup.startScheduler = false;
  setup.deletion = PThread::NoAutoDeleteThread;
  // No client is made, and the matching destroy hook therefore has nothing to free.
  setup.makeTrunkhost = [] { return nullptr; };
  setup.destroyTrunkhost = [](TrunkhostIF*) {};
  // One hour, so that a periodic device check does not fall into a test; tests change the lists
  // through the lister.
  setup.devicePollMs = 3600000;
  // Runs after the defaults are set and before the core is built, so a test can override each of
  // them.
  if (adjust)
    adjust(setup);
  core = std::make_unique<CSoftPanel>(setup);
  core->SetCallClearedPause(0);
  ui = std::make_unique<RecordingUIManager>(*core);
  ui->Create(PANEL_MODE_UITXT);
  core->AttachUIManager(ui.get());
  // This state is not kept in the rig, so the destructor has to set it back for the next test.
  SetAppState(APP_RUNNING);
}

// The UI manager is detached before the core is deleted, and is released only when the core can no
// longer call it. The lister is withdrawn from the configuration after that.
CoreRig::~CoreRig()
{
  core->AttachUIManager(nullptr);
  core.reset();
  ui->Release();
  ui.reset();
  config->SetSoundDeviceLister(nullptr);
  SetAppState(APP_STARTING);
}

// Returns the token of the established call. linkFirst picks which event reaches the core first,
// the data link or the established call, so tests can cover both orders. With the link first its
// token comes from the media engine; otherwise the core is asked for it once the call is
// established.
PString CoreRig::EstablishServerCall(bool linkFirst)
{
  // A log-in whose request finds no server (a closed port): the log-in
  // timer and state are those of a log-in under way; the answer then comes
  // as the log-in client would deliver it.
  config->SetUserName("ann");
  config->SetLoginServer("127.0.0.1:1");
  core->ServerLoginClient().SetCaFile(dir.File("none.pem"));
  core->Login2IVR("ann", "secret-pw", 0);
  // The failed attempt must have reported and its thread must have ended before the answer below
  // is delivered, or the late failure could arrive on top of it.
  Gui().WaitFor("OnReceiveLoginResult", 1, std::chrono::seconds(20));
  core->ServerLoginClient().JoinThread();
  // Drops the failed result, so that a later wait for OnReceiveLoginResult does not count it.
  Gui().Clear();
  core->OnSClientLoginResult(130, "OK", "00112233445566778899aabbccddeeff", 5, 9);
  const PString token = core->GetIVRCallToken();
  if (linkFirst)
    core->SetConnected(media->GetIax2ConnectionToken(token));
  core->SetCallEstablished(token, "pc:*", "iax2:media");
  if (!linkFirst)
    core->SetConnected(core->GetServerDataToken());
  return token;
}

// ---- log-in server

ScriptedLoginServer::ScriptedLoginServer()
    : CQorpLS([] {
        // The base class needs its settings at construction, so a lambda changes a copy of the
        // defaults in the initialiser.
        SoapServerSettings settings = DefaultSettings();
        settings.acceptTimeoutMs = 200;
        return settings;
      }())
{}

// Held requests are let go first, or a handler could sit out its 20 seconds while the server
// stops. Serving ends here, while the lock and lists the handler uses still exist.
ScriptedLoginServer::~ScriptedLoginServer()
{
  Release();
  StopServing();
}

void ScriptedLoginServer::Hold()
{
  TsaLockGuard<TsaMutex> lock(m_lock);
  m_held = true;
}

// Wakes all waiters, because held handlers and WaitForRequests share one condition variable.
void ScriptedLoginServer::Release()
{
  {
    TsaLockGuard<TsaMutex> lock(m_lock);
    m_held = false;
  }
  m_changed.notify_all();
}

// Counts requests since construction, not since the last call: to wait for a second request, pass
// 2. False means 20 seconds went by.
bool ScriptedLoginServer::WaitForRequests(size_t count)
{
  TsaUniqueLock<TsaMutex> lock(m_lock);
  return m_changed.wait_for(lock, std::chrono::seconds(20),
                            [&]() TSA_REQUIRES(m_lock) { return m_digests.size() >= count; });
}

// Port 0 lets the system choose a free port, so parallel test runs do not collide. Returns the
// port chosen, or 0 when the server did not start.
int ScriptedLoginServer::StartLocal(const std::string& keyFile)
{
  return Start("127.0.0.1", 0, keyFile.c_str(), testsupport::TestCertificates::PassPhrase()) != 0 ? GetPort() : 0;
}

void ScriptedLoginServer::SetAnswer(const Answer& answer)
{
  TsaLockGuard<TsaMutex> lock(m_lock);
  m_answer = answer;
}

std::vector<std::string> ScriptedLoginServer::Digests()
{
  TsaLockGuard<TsaMutex> lock(m_lock);
  return m_digests;
}

std::vector<std::string> ScriptedLoginServer::Users()
{
  TsaLockGuard<TsaMutex> lock(m_lock);
  return m_users;
}

std::vector<int> ScriptedLoginServer::CallNumbers()
{
  TsaLockGuard<TsaMutex> lock(m_lock);
  return m_callNumbers;
}

// Records the request, waits while held, then answers from the script. The three lists grow
// together, so the same index in Users, Digests and CallNumbers belongs to one request; a null
// string is stored as an empty one to keep them in step.
int ScriptedLoginServer::AuthenticateDrovetUser(char* username, char* digest, char*, char*, int srcCallId,
                                                ns__qorpl_authresponse_t* response)
{
  Answer answer;
  {
    TsaUniqueLock<TsaMutex> lock(m_lock);
    m_users.push_back(username != nullptr ? username : "");
    m_digests.push_back(digest != nullptr ? digest : "");
    m_callNumbers.push_back(srcCallId);
    // Announced before the hold, so a test can see that the request has arrived while its answer
    // is still held back.
    m_changed.notify_all();
    // Waiting frees the lock, so SetAnswer and Release can get in. After 20 seconds the answer
    // goes out even if still held.
    m_changed.wait_for(lock, std::chrono::seconds(20), [&]() TSA_REQUIRES(m_lock) { return !m_held; });
    // Read after the wait, so an answer set during the hold is the one sent.
    answer = m_answer;
  }
  // A fault ends the request before any field of the response is filled.
  if (answer.faultStatus != 0)
    return answer.faultStatus;
  response->userStatus = AnswerString(answer.userStatus.c_str());
  response->userId = answer.userId;
  response->drovetVersionStatus = AnswerString(answer.versionStatus.c_str());
  response->drovetVersionName = AnswerString(answer.versionName.c_str());
  response->drovetVersionUrl = AnswerString(answer.versionUrl.c_str());
  response->routerIvpAddress = AnswerString("0000000100000002");
  // An unset key is passed on as a null pointer, so a test can leave the field out.
  response->routerInitialKey = answer.routerInitialKey ? AnswerString(answer.routerInitialKey->c_str()) : nullptr;
  return 0;
}

// ---- matrix responder

MatrixLoginResponder::MatrixLoginResponder()
{
  m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof address;
  // The port is still 0 here, so bind takes a free one and getsockname reads it back into address.
  // A failure in any step leaves no thread running; the destructor copes with that and closes the
  // socket if there is one.
  if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(m_listen, 8) != 0 || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &len) != 0)
    return;
  m_port = ntohs(address.sin_port);
  m_thread = std::thread([this] { Run(); });
}

// The thread is joined before the socket is closed, because Run still polls and accepts on it. An
// idle Run sees the flag within about 50 ms.
MatrixLoginResponder::~MatrixLoginResponder()
{
  m_running = false;
  if (m_thread.joinable())
    m_thread.join();
  if (m_listen >= 0)
    ::close(m_listen);
}

// Applies to connections whose request is read after this call, and to each later one until the
// script is replaced.
void MatrixLoginResponder::Script(std::vector<std::string> pieces, bool hold)
{
  TsaLockGuard<TsaMutex> lock(m_lock);
  m_pieces = std::move(pieces);
  m_hold = hold;
}

std::vector<std::string> MatrixLoginResponder::Requests()
{
  TsaLockGuard<TsaMutex> lock(m_lock);
  return m_requests;
}

// Serves one client at a time: reads a request, records it, sends the pieces, then closes or holds
// the connection.
void MatrixLoginResponder::Run()
{
  while (m_running.load()) {
    pollfd p{m_listen, POLLIN, 0};
    if (::poll(&p, 1, 50) != 1)
      continue;
    const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    std::string request;
    char buffer[64];
    // TCP may deliver the request in parts, so it is gathered up to 56 bytes: after 20 bytes the
    // next read asks for at most 36. Two seconds of silence or a closed connection ends the
    // reading, and what has come so far is still recorded.
    while (request.size() < 56) {
      pollfd r{fd, POLLIN, 0};
      if (::poll(&r, 1, 2000) != 1)
        break;
      const ssize_t n = ::recv(fd, buffer, std::min<size_t>(sizeof buffer, 56 - request.size()), 0);
      if (n <= 0)
        break;
      request.append(buffer, static_cast<size_t>(n));
    }
    std::vector<std::string> pieces;
    bool hold = false;
    {
      // The request is stored before anything is sent, so a client that has its reply can already
      // be checked against Requests. The script is copied so that the lock is not held while
      // sending.
      TsaLockGuard<TsaMutex> lock(m_lock);
      m_requests.push_back(request);
      pieces = m_pieces;
      hold = m_hold;
    }
    for (const std::string& piece : pieces) {
      ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
      // The pause makes it likely that the client reads the pieces separately, which exercises its
      // handling of a split reply.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Held: silent until the client gives up and closes.
    while (hold && m_running.load()) {
      // Bytes arriving during a hold are thrown away. The short poll lets the destructor end a
      // hold whose client stays connected.
      pollfd r{fd, POLLIN, 0};
      if (::poll(&r, 1, 50) == 1 && ::recv(fd, buffer, sizeof buffer, 0) <= 0)
        break;
    }
    ::close(fd);
  }
}

// Lays out address1 in bytes 2 to 5, port1 in 6 and 7, address2 in 8 to 11 and port2 in 12 and 13,
// with the high byte of a port first: 4569 is 0x11D9 and becomes 0x11, 0xD9.
std::string MatrixReply(const uint8_t address1[4], uint16_t port1, const uint8_t address2[4], uint16_t port2,
                        size_t size)
{
  std::string reply(56, '\0');
  reply[0] = 0x01;
  reply[1] = 56;
  for (int i = 0; i < 4; ++i) {
    reply[2 + i] = static_cast<char>(address1[i]);
    reply[8 + i] = static_cast<char>(address2[i]);
  }
  reply[6] = static_cast<char>(port1 >> 8);
  reply[7] = static_cast<char>(port1 & 0xFF);
  reply[12] = static_cast<char>(port2 >> 8);
  reply[13] = static_cast<char>(port2 & 0xFF);
  // A size below 56 cuts the reply short and a larger one pads it with zero bytes; byte 1 stays 56
  // unless it is cut off too.
  reply.resize(size);
  return reply;
}

}  // namespace coretest
