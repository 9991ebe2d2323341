/*
 * Ties the call engine to one socket and keeps the list of live connections. Start opens the
 * socket, hands the engine its callbacks and builds the receiver and transmitter actions;
 * RunScheduler then drives the work. Outgoing calls from MakeCall and incoming ones from the
 * engine's callback both pass through CreateConnection, which a subclass may override. The list is
 * shared between threads under m_listLock, and a connection is taken off it before it is deleted,
 * so holding the lock keeps a listed connection alive.
 */
#include <trunkhost/ivp/ivpManager.h>

#include <trunkhost/ivp/ivpConnection.h>

#include <trunkhost/ivpCallTable.h>
#include <trunkhost/ivpProcessor.h>
#include <trunkhost/ivpTransceiver.h>

#include <basekit/fcDigest.h>
#include <basekit/fcLogger.h>
#include <basekit/fcSock.h>
#include <basekit/fcTimer.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Filled by SetInstance or, failing that, by the first call of Instance; a manager being destroyed
// clears it only if it is still the one stored.
std::atomic<IVPManager*> g_instance{nullptr};

/// The engine-wide codec capability: G.722, PCM, the other linear family,
/// Speex and the reserved family bit 0x4.
constexpr uint16_t kCapability = 0x364;

// The context is the manager that Start registered; the result of OnAnswerCall goes back to the
// engine.
int IncomingCallCallback(ivp_processor* processor, void* context, void* action)
{
  return static_cast<IVPManager*>(context)->OnIncomingCall(processor, static_cast<IVPProcessorAction*>(action));
}

int KeyListCallback(ivp_processor*, void* context, void* list)
{
  for (const std::string& key : static_cast<IVPManager*>(context)->GetKeys())
    ivp_key_list_push(static_cast<ivp_key_list*>(list), key.c_str());
  return 0;
}

}  // namespace

IVPManager::IVPManager() = default;

IVPManager::~IVPManager()
{
  // Connections go first: they reach their calls' processors, which the
  // receiver's call table destroys with it.
  std::vector<IVPConnection*> left;
  {
    // Swapping under the lock lets the deletes run without it. An OnDisconnected for one of these
    // connections then finds an empty list and does not delete it a second time.
    FCMutexLock hold(m_listLock);
    left.swap(m_connections);
  }
  for (IVPConnection* connection : left)
    delete connection;
  if (m_receiver != nullptr) {
    FCScheduler::Instance().RemoveAction(m_receiver);
    delete m_receiver;
  }
  if (m_transmitter != nullptr) {
    FCScheduler::Instance().RemoveAction(m_transmitter);
    delete m_transmitter;
  }
  FCScheduler::Instance().Terminate();
  // The socket goes last because the receiver and transmitter were both built on it.
  if (m_socket != nullptr) {
    m_socket->Close();
    delete m_socket;
  }
  IVPManager* self = this;
  g_instance.compare_exchange_strong(self, nullptr);
}

IVPManager& IVPManager::Instance()
{
  IVPManager* manager = g_instance.load();
  if (manager == nullptr) {
    static IVPManager* plain = new IVPManager();  // lives for the process
    IVPManager* expected = nullptr;
    // If SetInstance or another thread stored a manager in the meantime, the exchange fails and
    // that manager is kept; the reload below picks up whichever won.
    g_instance.compare_exchange_strong(expected, plain);
    manager = g_instance.load();
  }
  return *manager;
}

void IVPManager::SetInstance(IVPManager* manager)
{
  g_instance.store(manager);
}

// On failure m_socket stays null and no callback is installed, so the caller can set another port
// and call Start again.
bool IVPManager::Start(IVPMediaAudioDriverManager* audioDriverManager)
{
  m_audioDriverManager = audioDriverManager;
  FCScheduler::Instance().Init();
  FCScheduler::Instance().SetSchedulerIntervalInMs(8);
  FCTimerThread::Instance().Init();

  auto socket = std::make_unique<FCSock>();
  if (socket->Open(1) == 0)
    return false;
  if (socket->Listen(m_port, m_listenAddress) == 0) {
    FCLOG(4, "IVPManager: Failed to listen for incoming connections on " << m_port);
    socket->Close();
    return false;
  }
  if (m_port == 0) {
    // an ephemeral port: keep the one the system chose
    sockaddr_in bound{};
    socklen_t length = sizeof(bound);
    if (::getsockname(socket->GetHandle(), reinterpret_cast<sockaddr*>(&bound), &length) == 0)
      m_port = ntohs(bound.sin_port);
  }
  FCLOG(2, "IVPManager: Listening for incoming connections on " << m_port);
  const int flags = ::fcntl(socket->GetHandle(), F_GETFL, 0);
  // Failure here is only logged: Start carries on with the socket in its existing mode.
  if (flags < 0 || ::fcntl(socket->GetHandle(), F_SETFL, flags | O_NONBLOCK) != 0)
    FCLOG(2, "IVPManager: fcntl F_SETFL ERROR: Failed to set socket in NON-blocking mode");
  // From here the manager owns the socket, and its destructor closes and deletes it.
  m_socket = socket.release();

  ivp_processor_set_callback(nullptr, IVP_CALLBACK_INCOMING_CALL, {&IncomingCallCallback, this});
  ivp_processor_set_callback(nullptr, IVP_CALLBACK_KEY_LIST, {&KeyListCallback, this});
  ivp_processor_set_capability(kCapability);
  m_receiver = new IVPReceiverAction(this, m_socket);
  m_transmitter = new IVPTransmitterAction(this, m_socket);
  return true;
}

bool IVPManager::RunScheduler()
{
  FCScheduler::Instance().Run();
  return true;
}

void IVPManager::SuspendNetwork()
{
  if (m_receiver != nullptr)
    m_receiver->Suspend();
  if (m_transmitter != nullptr)
    m_transmitter->Suspend();
}

IVPConnection* IVPManager::CreateConnection(IVPProcessorAction* action)
{
  return new IVPConnection(this, action);
}

// The returned pointer stays owned by the manager, which deletes it in OnDisconnected once the
// call ends.
IVPConnection* IVPManager::MakeCall(const IVPConnectionParameters& parameters, int callno)
{
  IVPProcessorAction* action = new IVPProcessorAction(nullptr, callno);
  IVPConnection* connection = CreateConnection(action);
  if (connection == nullptr || connection->Connecting(parameters))
    return connection;
  // A refused placement (a host that does not resolve, an unusable key)
  // leaves no call behind: the connection leaves the list and goes, and the
  // idle processor ends its action by itself.
  FCLOG(4, "IVPManager::MakeCall: the call was refused, callno = " << connection->GetCallNumber());
  // Unlisting comes before the delete so that no other thread can find the dying connection
  // through the list.
  Unlist(connection);
  delete connection;
  return nullptr;
}

int IVPManager::OnAnswerCall(IVPConnection*)
{
  return 0;
}

int IVPManager::OnIncomingCall(ivp_processor*, IVPProcessorAction* action)
{
  IVPConnection* connection = CreateConnection(action);
  return OnAnswerCall(connection);
}

bool IVPManager::HangUpAllConnections()
{
  // The loop's iterators rely on HangUp leaving the list unchanged; the removal has to come later,
  // through OnDisconnected.
  FCMutexLock hold(m_listLock);
  for (auto it = m_connections.rbegin(); it != m_connections.rend(); ++it)
    (*it)->HangUp();
  return true;
}

bool IVPManager::HangUpConnectionByKey(uint64_t remoteKey)
{
  FCMutexLock hold(m_listLock);
  // The lookup takes m_listLock again on the same thread, so the mutex must be recursive. Holding
  // it across both steps stops the connection from being deleted between lookup and hang-up.
  IVPConnection* connection = FindConnectionByRemoteKey(remoteKey);
  if (connection == nullptr)
    return false;
  connection->HangUp();
  return true;
}

bool IVPManager::HangUpConnection(IVPConnection* connection)
{
  FCMutexLock hold(m_listLock);
  // The pointer is only compared, not followed, until it is found in the list, so one whose
  // connection has already gone just yields false.
  if (std::find(m_connections.begin(), m_connections.end(), connection) == m_connections.end())
    return false;
  connection->HangUp();
  return true;
}

void IVPManager::OnConnected(IVPConnection* connection)
{
  FCLOG(8, "IVPManager::OnConnected: Connection " << *connection);
}

void IVPManager::OnDisconnected(IVPConnection* connection)
{
  FCLOG(8, "IVPManager::OnDisconnected: Connection " << *connection);
  if (Unlist(connection))
    delete connection;
}

// Only one caller gets true for a listed connection, and that caller takes over the duty to delete
// it.
bool IVPManager::Unlist(IVPConnection* connection)
{
  FCMutexLock hold(m_listLock);
  auto it = std::find(m_connections.begin(), m_connections.end(), connection);
  if (it == m_connections.end())
    return false;
  m_connections.erase(it);
  return true;
}

std::vector<std::string> IVPManager::GetKeys()
{
  return {m_candidateKey};
}

uint16_t IVPManager::AllocateCallNumber()
{
  return ivp_processor_table_draw();
}

void IVPManager::AddConnection(IVPConnection* connection)
{
  FCMutexLock hold(m_listLock);
  m_connections.push_back(connection);
}

// Key 0 stands for no address and matches nothing. The lock ends with this method, so a caller on
// another thread should hold m_listLock itself, as WithConnection does, while using the result.
IVPConnection* IVPManager::FindConnectionByRemoteKey(uint64_t remoteKey)
{
  if (remoteKey == 0)
    return nullptr;
  FCMutexLock hold(m_listLock);
  for (IVPConnection* connection : m_connections)
    if (connection->GetRemoteAddressKey() == remoteKey)
      return connection;
  return nullptr;
}

IVPConnection* IVPManager::FindConnectionByCallNumber(uint16_t callno)
{
  if (callno == 0)
    return nullptr;
  FCMutexLock hold(m_listLock);
  for (IVPConnection* connection : m_connections)
    if (connection->GetCallNumber() == callno)
      return connection;
  return nullptr;
}

// Calls fn under the list lock, with null when no connection matches, so fn must check its
// argument and should not wait for a thread that needs the list.
void IVPManager::WithConnection(uint64_t remoteKey, const std::function<void(IVPConnection*)>& fn)
{
  FCMutexLock hold(m_listLock);
  fn(FindConnectionByRemoteKey(remoteKey));
}

size_t IVPManager::GetConnectionCount()
{
  FCMutexLock hold(m_listLock);
  return m_connections.size();
}

PString IVPManager::MakeKey(const PString& a, const PString& b)
{
  // The digest runs over both parts joined, with no separator: "ab" with "c" and "a" with "bc"
  // both hash "abc" and give the same key.
  std::optional<std::string> key = FCMd5Hex(std::string_view(static_cast<const char*>(a), size_t(a.GetLength())),
                                            std::string_view(static_cast<const char*>(b), size_t(b.GetLength())));
  if (!key)
    return PString();
  const PString text(key->c_str());
  // Overwrites the working copy of the key once the result has been built from it.
  std::fill(key->begin(), key->end(), '\0');
  return text;
}

// Keeps the key and call number instead of a pointer, since the connection may be gone by the time
// the action runs.
HangupAction::HangupAction(uint64_t remoteKey, uint16_t callno)
    : FCAction("HangUp", 0, LowPriority, -1, 1), m_remoteKey(remoteKey), m_callno(callno)
{
  // registered once fully built: made on any thread
  Register();
}

int HangupAction::Run()
{
  IVPManager& manager = IVPManager::Instance();
  manager.WithConnection(m_remoteKey, [&](IVPConnection* connection) {
    // The call number counts only when the key is 0. A nonzero key such as 12345 with no match
    // hangs up nothing, even if the number would fit a call.
    if (connection == nullptr && m_remoteKey == 0)
      connection = manager.FindConnectionByCallNumber(m_callno);
    if (connection != nullptr)
      connection->LocalDisconnect();
  });
  return 0;
}
