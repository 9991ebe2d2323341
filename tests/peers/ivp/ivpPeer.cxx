/*
 * Runs a far end that answers IVP calls, echoes their audio and serves each call's data link with
 * a script of its own. Start installs a manager as the process-wide instance and runs its
 * scheduler on a thread of the peer; connections, audio and data links are driven from there. A
 * connected call is first recorded together with its script, and only then is the data endpoint
 * told, which looks the script up by call number to greet and answer. The call records are shared
 * with the callers' threads under one mutex, while handlers and preparation run outside it. Stop
 * needs the scheduler still running to end the calls, and joins the thread before the manager
 * goes.
 */
#include <peers/ivpPeer.h>

#include <peers/peerKeys.h>

#include <trunkhost/ivp/ivpAudioProcessorAction.h>
#include <trunkhost/ivp/ivpConnection.h>
#include <trunkhost/ivp/data/ivpDataConnection.h>
#include <trunkhost/ivp/data/ivpDataEndpoint.h>
#include <trunkhost/ivp/ivpManager.h>

#include <trunkhost/ivpmedia/ivpMediaAudioDriver.h>
#include <trunkhost/ivpmedia/ivpMediaDirectAp.h>

#include <trunkhost/ivpProcessor.h>

#include <message/kxMessages.h>
#include <xamb/xambProtocol.h>

#include <basekit/fcLogger.h>
#include <basekit/fcScheduler.h>

#include <testsupport/waitFor.h>

#include <algorithm>
#include <atomic>
#include <chrono>

using namespace xamb;

namespace peers {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kEchoFrameMs = 20;
// Behind by more than this, the echo starts again from now.
constexpr int kEchoCatchUpMs = 200;

// A device that plays back what the call receives: each read of the output
// size hands out one frame's worth of the mixed audio once its time has
// come, and the action sends it straight back.
class EchoDriver : public IVPMediaAudioDriver {
 public:
  // Stopping here, not only in the base, means that virtual calls made by Stop still reach this
  // class's overrides.
  ~EchoDriver() override { Stop(); }
  bool OpenInputDevice() override { return true; }
  bool OpenOutputDevice() override { return true; }
  int32_t GetSamplingRate(int32_t codecRate) override { return codecRate; }
  // The result is a size in bytes, or -1 when there is no incoming format yet or the next frame is
  // not due.
  int32_t GetOutputBufferSize() override
  {
    ivpmedia_direct_ap* ap = GetAudioProcessor();
    ivpmedia_audio_config* incoming = ap != nullptr ? ap->incoming.load() : nullptr;
    // Leaving before m_next is touched makes the pacing start with the first read that finds a
    // usable format.
    if (incoming == nullptr || incoming->bytes_per_ms <= 0)
      return -1;
    const Clock::time_point now = Clock::now();
    // A default time means that no frame has been handed out. With m_next at 1000 ms, a read at
    // 1150 is 150 behind and catches up, one frame per read; a read at 1250 is 250 behind, so the
    // pacing starts again at 1250 and the gap is skipped.
    if (m_next == Clock::time_point() || now - m_next > std::chrono::milliseconds(kEchoCatchUpMs))
      m_next = now;
    if (now < m_next)
      return -1;
    // The step is taken from the planned time, not from now, so late reads do not slow the echo: a
    // frame due at 100 ms and read at 107 leaves the next one due at 120.
    m_next += std::chrono::milliseconds(kEchoFrameMs);
    // For 16-bit mono audio at 16000 Hz, 32 bytes per ms give 32 * 20 = 640 bytes.
    return incoming->bytes_per_ms * kEchoFrameMs;
  }

 private:
  // When the next frame is due.
  Clock::time_point m_next;
};

class EchoAction : public IVPAudioProcessorAction {
 public:
  using IVPAudioProcessorAction::IVPAudioProcessorAction;
  IVPMediaAudioDriver* CreateAudioDriver() override { return new EchoDriver(); }
};

// The echo is put together through overrides: the connection creates an EchoAction, which creates
// an EchoDriver, so the pacing state is not shared between calls.
class EchoConnection : public IVPConnection {
 public:
  EchoConnection(IVPManager* manager, IVPProcessorAction* action) : IVPConnection(manager, action)
  {
    SetLoopBackMode(1);
  }
  IVPAudioProcessorAction* CreateAudioProcessor(uint8_t ownDriver) override { return new EchoAction(this, ownDriver); }
};

// The server's frames on one call's link.
class CallLink : public FrameSink {
 public:
  CallLink(trunkhost::CDataEndPoint& endpoint, uint16_t token) : m_endpoint(endpoint), m_token(token) {}
  int SendFrame(const BYTE* bytes, int length) override
  {
    // The endpoint's result is narrowed to what FrameSink promises: anything above zero counts as
    // the whole length, zero and negative results as refused.
    return m_endpoint.Send(m_token, bytes, length) > 0 ? length : -1;
  }

 private:
  trunkhost::CDataEndPoint& m_endpoint;
  const uint16_t m_token;
};

// The data link of one call. It shares ownership of the script with the call's record, so the
// script outlives whichever of the two goes first. Without a script, received frames are dropped.
class ScriptedConnection : public trunkhost::IvpDataConnection {
 public:
  ScriptedConnection(trunkhost::CDataEndPoint* endpoint, uint16_t token, IVPConnection* call,
                     const trunkhost::HdlcLinkParameters& parameters, std::shared_ptr<XambScript> script)
      : IvpDataConnection(endpoint, token, call, parameters), m_script(std::move(script)), m_link(*endpoint, token)
  {}
  void OnReceive(const uint8_t* data, int size) override
  {
    if (m_script != nullptr)
      m_script->Receive(m_link, data, size);
  }

 private:
  const std::shared_ptr<XambScript> m_script;
  CallLink m_link;
};

// Answers a deferred call once its time has come (IVP thread).
class DelayedAnswer : public FCAction {
 public:
  // The action keeps the call number rather than the connection, because the call may end while
  // the answer is pending. It registers itself, so the creator keeps no pointer to it.
  DelayedAnswer(uint16_t callNumber, int ms)
      : FCAction("PeerAnswer", 0), m_callNumber(callNumber), m_due(Clock::now() + std::chrono::milliseconds(ms))
  {
    Register();
  }
  int IsDue() override { return Clock::now() >= m_due ? 1 : 0; }
  int Run() override
  {
    // A call that ended in the meantime is no longer found, and nothing is answered.
    if (IVPConnection* call = IVPManager::Instance().FindConnectionByCallNumber(m_callNumber)) {
      FCLOG(4, "[PEER][IVP]answering call " << m_callNumber << " late");
      call->AnswerCall(0);
    }
    return 0;
  }

 private:
  const uint16_t m_callNumber;
  const Clock::time_point m_due;
};

// Runs fn once on the IVP thread, then sets the flag it shares with the
// caller (who may have stopped waiting).
class OnceAction : public FCAction {
 public:
  OnceAction(std::function<void()> fn, std::shared_ptr<std::atomic<bool>> done)
      : FCAction("PeerStep", 0), m_fn(std::move(fn)), m_done(std::move(done))
  {
    // Registering comes last, when both members are set, since the IVP thread may pick the action
    // up while another thread is still creating it.
    Register();
  }
  int Run() override
  {
    // The flag follows the step, so a caller that sees it true also sees everything the step
    // wrote.
    m_fn();
    *m_done = true;
    return 0;
  }

 private:
  std::function<void()> m_fn;
  const std::shared_ptr<std::atomic<bool>> m_done;
};

}  // namespace

// ------------------------------------------------------------ manager

class IvpPeer::Manager : public IVPManager {
 public:
  class Endpoint : public trunkhost::IvpDataEndpoint {
   public:
    Endpoint(IvpPeer& owner, const trunkhost::HdlcLinkParameters& parameters)
        : IvpDataEndpoint(parameters), m_owner(owner)
    {}
    // The user data is the IVP connection and the token its call number. The record must already
    // exist here, or the link is created without a script.
    trunkhost::CDataConnection* CreateConnection(uint16_t token, void* userData) override
    {
      auto* call = static_cast<IVPConnection*>(userData);
      return call != nullptr ? new ScriptedConnection(this, token, call, m_parameters, m_owner.ScriptOf(token))
                             : nullptr;
    }
    // Marks the record, then sends the greeting. The local pointer keeps the script alive
    // meanwhile, and the link object lasts only for this call.
    void OnConnected(uint16_t token) override
    {
      m_owner.NoteLinkUp(token);
      if (std::shared_ptr<XambScript> script = m_owner.ScriptOf(token)) {
        CallLink link(*this, token);
        script->LinkUp(link);
      }
    }
    void OnDisconnected(uint16_t token) override { FCLOG(4, "[PEER][IVP]call " << token << ": link down"); }

   private:
    IvpPeer& m_owner;
  };

  Manager(IvpPeer& owner) : m_owner(owner), m_endpoint(owner, owner.m_settings.link) {}

  IVPConnection* CreateConnection(IVPProcessorAction* action) override { return new EchoConnection(this, action); }
  // Returns 1 when the answer is left to a DelayedAnswer, and 0 when the call is not held back.
  int OnAnswerCall(IVPConnection* connection) override
  {
    const int delay = m_answerDelayMs.load();
    if (delay <= 0 || connection == nullptr)
      return 0;
    FCLOG(4, "[PEER][IVP]call " << connection->GetCallNumber() << ": answer in " << delay << " ms");
    new DelayedAnswer(connection->GetCallNumber(), delay);
    return 1;
  }
  void OnConnected(IVPConnection* connection) override
  {
    IVPManager::OnConnected(connection);
    FCLOG(4,
          "[PEER][IVP]call " << connection->GetCallNumber() << " from call " << connection->GetRemoteCallNumber()
                             << " connected");
    // The record has to come before OnEstablished, because the endpoint asks for the call's script
    // when it creates the data connection and when the link comes up.
    m_owner.NoteCall(connection, true, false);
    m_endpoint.OnEstablished(connection);
  }
  void OnDisconnected(IVPConnection* connection) override
  {
    FCLOG(4, "[PEER][IVP]call " << connection->GetCallNumber() << " ended");
    // The link is released while the record is still live, so the script can be found until then;
    // after NoteCall marks the call ended, ScriptOf no longer returns it.
    m_endpoint.OnReleased(connection);
    m_owner.NoteCall(connection, false, true);
    IVPManager::OnDisconnected(connection);
  }
  /// The no-log-in key only: the built-in candidate key is never accepted.
  std::vector<std::string> GetKeys() override
  {
    // An unset key gives an empty list, not a list holding an empty key.
    if (m_owner.m_settings.noLoginKey.empty())
      return {};
    return {m_owner.m_settings.noLoginKey};
  }

  /// The media key of the caller's call number, then GetKeys.
  static int CandidateKeys(ivp_processor* processor, void* context, void* list)
  {
    // The context is the manager pointer that Start registers with the callback.
    auto* self = static_cast<Manager*>(context);
    auto* keys = static_cast<ivp_key_list*>(list);
    const uint16_t caller = ivp_processor_get_remote_callno(processor);
    // The key depends on the caller's number: for caller 4711 it is the MD5 of the secret followed
    // by "4711". Without a caller number or a secret no media key is offered.
    if (caller != 0 && !self->m_owner.m_settings.secret.empty())
      ivp_key_list_push(keys, CallKey(self->m_owner.m_settings.secret, caller).c_str());
    for (const std::string& key : self->GetKeys())
      ivp_key_list_push(keys, key.c_str());
    return 0;
  }

  trunkhost::CDataEndPoint& DataEndpoint() { return m_endpoint; }
  // Written from the callers' threads and read on the IVP thread when a call is to be answered; an
  // answer already pending keeps its due time.
  std::atomic<int> m_answerDelayMs{0};

 private:
  IvpPeer& m_owner;
  Endpoint m_endpoint;
};

// ------------------------------------------------------------ peer

IvpPeer::IvpPeer(IvpPeerSettings settings) : m_settings(std::move(settings)) {}

IvpPeer::~IvpPeer()
{
  // The thread has to be joined before its member is destroyed, as destroying a joinable
  // std::thread terminates the program.
  Stop();
}

// The standard user without partitions, so a request for them gets the "none" reply.
LoginScript IvpPeer::Script()
{
  LoginScript script = LoginScript::Standard();
  script.partitions.clear();
  script.userParticipantId = 8100;
  return script;
}

// Sends five messages. The first three come from the server's address; the chat message and the
// invitation carry the contact's address as source, since they stand for another user.
void IvpPeer::PushNews(XambScript& script, FrameSink& link)
{
  const std::string conference = std::to_string(kConferenceId);
  const std::string contact = std::to_string(kContactId);
  script.Send(link,
              CKxMsgStr(CMD_UPDATE_CONF_PARTICIPANT,
                        PString("confid=" + conference + ";type=2;participantId=9;displayname=Line 1;status=2"))
                  .GetData());
  script.Send(link,
              CKxMsgStr(21011, PString("confid=" + conference + ";participantId=" + contact + ";status=1")).GetData());
  script.Send(
      link,
      CKxMsgStr(CMD_USER_STATUS_UPDATE, PString("type=1;id=" + contact + ";status=1;ivp=1:2:3:5;talking=0")).GetData());
  script.Send(link,
              CKxMsgStr(CMD_CHAT_MESSAGE, PString("cid=" + contact + ";uname=ann;TxtMessage=" + std::string(kWelcome)))
                  .GetData(),
              kContactAddress);
  script.Send(link, CKxMsgStr(CMD_CONF_INVITE, PString("uname=ann;cid=" + conference)).GetData(), kContactAddress);
}

bool IvpPeer::Start()
{
  // Starting a running peer changes nothing and counts as success.
  if (m_manager != nullptr)
    return true;
  m_manager = std::make_unique<Manager>(*this);
  m_manager->m_answerDelayMs = m_settings.answerDelayMs;
  m_manager->SetPort(m_settings.port);
  m_manager->SetListenAddress(m_settings.listenAddress);
  IVPManager::SetInstance(m_manager.get());
  // An earlier Stop has terminated the shared scheduler, so it is restarted before it gets work
  // again.
  FCScheduler::Instance().Restart();
  if (!m_manager->Start(nullptr)) {
    // The instance is cleared before the manager is destroyed, so that it does not point to a dead
    // object.
    IVPManager::SetInstance(nullptr);
    m_manager.reset();
    return false;
  }
  // Registered before the scheduler thread starts, so the keys are in place when it begins to
  // process calls.
  ivp_processor_set_callback(nullptr, IVP_CALLBACK_KEY_LIST, {&Manager::CandidateKeys, m_manager.get()});
  FCScheduler::Instance().SetSchedulerIntervalInMs(1);
  // The thread works on a plain pointer and does not touch m_manager; this holds because Stop
  // joins it before resetting the manager.
  Manager* manager = m_manager.get();
  m_ivp = std::thread([manager] { manager->RunScheduler(); });
  return true;
}

void IvpPeer::Stop()
{
  if (m_manager == nullptr)
    return;
  // Hanging up needs the scheduler thread, so the wait comes before Terminate. After 10 seconds
  // stopping goes on regardless, with a log line.
  m_manager->HangUpAllConnections();
  if (!testsupport::WaitFor([&] { return m_manager->GetConnectionCount() == 0; }, 10000))
    FCLOG(2, "[PEER][IVP]calls still up when stopping");
  // Two passes: the ended calls' media are collected.
  for (int pass = 0; pass < 2; ++pass) {
    // Each pass needs a fresh flag; a shared one would already be true in the second. The empty
    // step only shows that the IVP thread has got round to it.
    auto done = std::make_shared<std::atomic<bool>>(false);
    new OnceAction([] {}, done);
    testsupport::WaitFor([&] { return done->load(); }, 5000);
  }
  // Order matters: Terminate lets RunScheduler return, join waits for that, and only then may the
  // instance and the manager go.
  FCScheduler::Instance().Terminate();
  m_ivp.join();
  IVPManager::SetInstance(nullptr);
  m_manager.reset();
}

uint16_t IvpPeer::Port() const
{
  // Asks the manager for the port in use; 0 when the peer is not running.
  return m_manager != nullptr ? m_manager->GetPort() : 0;
}

void IvpPeer::OnNewCall(std::function<void(XambScript&)> prepare)
{
  TsaLockGuard hold(m_mutex);
  // Applies to calls recorded from now on, as NoteCall copies the function when it creates a
  // record.
  m_prepare = std::move(prepare);
}

// Has an effect only while the peer runs; Start takes the delay from the settings again.
void IvpPeer::SetAnswerDelay(int ms)
{
  if (m_manager != nullptr)
    m_manager->m_answerDelayMs = ms;
}

std::vector<IvpPeer::Call> IvpPeer::Calls()
{
  TsaLockGuard hold(m_mutex);
  // The records are copied, but their script pointers lead to the live scripts.
  return m_calls;
}

// Counts records, which exist only for calls that connected; OpenCalls asks the manager for its
// own connection count instead.
size_t IvpPeer::LiveCalls()
{
  TsaLockGuard hold(m_mutex);
  return size_t(std::count_if(m_calls.begin(), m_calls.end(), [](const Call& c) { return !c.ended; }));
}

size_t IvpPeer::OpenCalls()
{
  return m_manager != nullptr ? m_manager->GetConnectionCount() : 0;
}

bool IvpPeer::WaitForCalls(const std::function<bool(const std::vector<Call>&)>& fn, int ms)
{
  // The condition gets a fresh copy on each try and runs without the lock, so it may call the
  // peer's other methods.
  return testsupport::WaitFor([&] { return fn(Calls()); }, ms);
}

// Fails when the call has no live record. A source of 0 stands for the server's address.
bool IvpPeer::Push(uint16_t callNumber, const PBYTEArray& message, uint64_t source)
{
  std::shared_ptr<XambScript> script = ScriptOf(callNumber);
  if (script == nullptr || m_manager == nullptr)
    return false;
  CallLink link(m_manager->DataEndpoint(), callNumber);
  return script->Send(link, message, source != 0 ? source : kServerAddress);
}

void IvpPeer::HangUpAll()
{
  if (m_manager != nullptr)
    m_manager->HangUpAllConnections();
}

// Places the call on the IVP thread and waits up to 5 seconds for its number; 0 means there is
// none to report. Called on the IVP thread itself it would block the very step it waits for.
uint16_t IvpPeer::CallOut(const std::string& host, uint16_t port, const std::string& key, bool encrypted)
{
  if (m_manager == nullptr)
    return 0;
  // Both results are shared with the step, which may still run after the wait here has given up.
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto callNumber = std::make_shared<std::atomic<uint16_t>>(0);
  Manager* manager = m_manager.get();
  new OnceAction(
      [manager, callNumber, host, port, key, encrypted] {
        IVPConnectionParameters p;
        p.userId = 1;
        p.userName = "ivppeer";
        p.remoteHost = host;
        p.remotePort = port;
        p.encryption = encrypted ? 1 : 0;
        p.key = key;
        p.callingName = "IVP peer";
        p.format = 0x40;
        p.samplingRate = 16000;
        p.provisioning[2] = 20;
        const uint16_t number = manager->AllocateCallNumber();
        // The number is published only when the call was made; otherwise it stays 0.
        if (manager->MakeCall(p, number) != nullptr)
          *callNumber = number;
      },
      done);
  if (!testsupport::WaitFor([&] { return done->load(); }, 5000))
    return 0;
  return callNumber->load();
}

void IvpPeer::NoteCall(IVPConnection* connection, bool connected, bool ended)
{
  const uint16_t callNumber = connection->GetCallNumber();
  std::function<void(XambScript&)> prepare;
  std::shared_ptr<XambScript> script;
  {
    TsaLockGuard hold(m_mutex);
    // Ended records stay in the list and a call number can come up again, so the search runs from
    // the newest and skips ended ones.
    auto it = std::find_if(m_calls.rbegin(), m_calls.rend(),
                           [&](const Call& c) { return c.callNumber == callNumber && !c.ended; });
    if (it != m_calls.rend()) {
      // The flags only ever turn on: the end of a call passes connected as false, yet the record
      // stays marked as connected.
      it->connected = it->connected || connected;
      it->ended = it->ended || ended;
      return;
    }
    if (ended)
      return;  // a call that never connected leaves no record
    Call call;
    call.callNumber = callNumber;
    call.remoteCallNumber = connection->GetRemoteCallNumber();
    call.userName = static_cast<const char*>(connection->GetUserName());
    call.connected = connected;
    call.script = std::make_shared<XambScript>();
    call.script->SetScript(Script());
    // The script and the preparation are taken out under the lock and used after it, because a
    // preparation that calls Calls() would otherwise block on m_mutex.
    script = call.script;
    prepare = m_prepare;
    m_calls.push_back(call);
  }
  if (m_settings.pushAfterStatus) {
    // One flag per call, shared by all copies of the handler. The first status request finds it
    // false and gets the answer followed by the news; later ones get only the answer.
    auto pushed = std::make_shared<std::atomic<bool>>(false);
    script->OnRequest(CMD_SET_USER_STATUS, [pushed](XambScript& server, FrameSink& link, const PanelRequest& request) {
      server.Answer(link, request);
      if (!pushed->exchange(true))
        PushNews(server, link);
    });
  }
  // Runs last, so it can replace the status handler too, and before the endpoint hears of the
  // call, so its changes are in place for the greeting.
  if (prepare)
    prepare(*script);
}

void IvpPeer::NoteLinkUp(uint16_t callNumber)
{
  FCLOG(4, "[PEER][IVP]call " << callNumber << ": link up");
  TsaLockGuard hold(m_mutex);
  // Newest first, as in NoteCall; without a live record nothing is marked.
  for (auto it = m_calls.rbegin(); it != m_calls.rend(); ++it)
    if (it->callNumber == callNumber && !it->ended) {
      it->linkUp = true;
      return;
    }
}

// With an ended and a live record for call 7, the live one's script is returned. The caller shares
// ownership, so the script stays valid after the lock is released.
std::shared_ptr<XambScript> IvpPeer::ScriptOf(uint16_t callNumber)
{
  TsaLockGuard hold(m_mutex);
  for (auto it = m_calls.rbegin(); it != m_calls.rend(); ++it)
    if (it->callNumber == callNumber && !it->ended)
      return it->script;
  return nullptr;
}

}  // namespace peers
