/*
 * Answers the Nubra SOAP operations from a script, so a client can be tested against a server
 * whose replies, failures and delays are set by the test. Each operation first calls Begin, which
 * logs the call, may hold it, and hands back a private copy of the scripted answers with a status.
 * When Begin returns false the operation is not served here and goes to the CNubraS base class.
 * The tests' threads and the serving threads share the script, the log and the stall state under
 * m_lock, and m_changed wakes whoever waits on them.
 */
#include <testsupport/scriptedNubraServer.h>

#include <type_traits>
#include <utility>

namespace testsupport {

namespace {

// Building a std::string from a null pointer is undefined, so an absent text is logged as
// "(null)", which also keeps it apart from an empty one.
std::string Arg(const char* text)
{
  return text != nullptr ? std::string(text) : std::string("(null)");
}

// The restriction to arithmetic types matters for overload choice: without it a plain char* would
// match this template better than the const char* version above and fail in std::to_string.
template <class Number, class = std::enable_if_t<std::is_arithmetic_v<Number>>>
std::string Arg(Number value)
{
  return std::to_string(value);
}

// These names and those in kOthers must match the strings the operations pass to Begin letter for
// letter; a name that differs would leave its operation unserved.
const char* const kServedByDefault[] = {"GetVersion",        "GetStatus",
                                        "CreateConnection",  "CreateConnectionNoAuth",
                                        "DestroyConnection", "GetAllConnectionStatus",
                                        "UpdateConference",  "GetConferenceStatus",
                                        "GetStatistics",     "SetConfiguration",
                                        "SetAudioGains",     "GetGlobalConfiguration",
                                        "GetAllConnections"};
const char* const kOthers[] = {"GetInterfaceInformation",    "UpdateChannel", "DestroyAllConnections",
                               "GetConnectionStatus",        "IdentifyPort",  "StopTrunkhost",
                               "GetLastAudioDeviceSelection"};

}  // namespace

// Changes the accept timeout alone; the rest of the settings keep their defaults.
SoapServerSettings ScriptedNubraServer::QuickSettings()
{
  SoapServerSettings settings;
  settings.acceptTimeoutMs = 200;
  return settings;
}

ScriptedNubraServer::ScriptedNubraServer(const SoapServerSettings& settings) : CNubraS(settings)
{
  TsaLockGuard guard(m_lock);
  m_served.insert(std::begin(kServedByDefault), std::end(kServedByDefault));
}

// The overrides and m_lock belong to this class, so serving has to end here, before the base
// destructor runs. Held calls are let go first, as Wait could otherwise sit on a call that is
// itself waiting in Begin.
ScriptedNubraServer::~ScriptedNubraServer()
{
  {
    TsaLockGuard guard(m_lock);
    m_closing = true;
  }
  m_changed.notify_all();
  Stop();
  Wait();
}

// Listens on the loopback interface. Port 0 makes the system pick a free port, so several servers
// can run side by side; the result is the port chosen, or 0 if the start failed.
int ScriptedNubraServer::StartLocal()
{
  return Start("127.0.0.1", 0, nullptr, nullptr) != 0 ? GetPort() : 0;
}

// The change runs with m_lock held, so a call sees either all of it or none. Keep it short, since
// calls entering Begin wait for it meanwhile.
void ScriptedNubraServer::Script(const std::function<void(Answers&)>& change)
{
  TsaLockGuard guard(m_lock);
  change(m_answers);
}

void ScriptedNubraServer::SetStatus(const std::string& operation, int status)
{
  TsaLockGuard guard(m_lock);
  m_statuses[operation] = status;
  // Setting a status also serves the operation, since a status is looked up only for served ones.
  // Setting it back to 0 leaves the operation served.
  m_served.insert(operation);
}

void ScriptedNubraServer::Serve(const std::string& operation)
{
  TsaLockGuard guard(m_lock);
  m_served.insert(operation);
}

// Adds to the set filled by the constructor; together the two lists cover every operation
// overridden below.
void ScriptedNubraServer::ServeAll()
{
  TsaLockGuard guard(m_lock);
  m_served.insert(std::begin(kOthers), std::end(kOthers));
}

// An empty name stalls all served operations. Stalling one that is not served has no effect,
// because Begin returns before it looks at the stalls.
void ScriptedNubraServer::Stall(const std::string& operation)
{
  TsaLockGuard guard(m_lock);
  if (operation.empty())
    m_stallAll = true;
  else
    m_stalled.insert(operation);
}

bool ScriptedNubraServer::WaitHeld(int ms)
{
  TsaUniqueLock lock(m_lock);
  // Returns at once if a call is already held, and false if none is held when the time is up. A
  // held call leaves the count only when its own thread runs again, so right after Release this
  // can still see the old call.
  return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [this]() TSA_NO_ANALYSIS { return m_held > 0; });
}

// Lifts every stall at once, the general one and the named ones. The names stay served, and later
// calls pass without being held.
void ScriptedNubraServer::Release()
{
  {
    TsaLockGuard guard(m_lock);
    m_stalled.clear();
    m_stallAll = false;
  }
  m_changed.notify_all();
}

std::vector<ScriptedNubraServer::Call> ScriptedNubraServer::Calls() const
{
  TsaLockGuard guard(m_lock);
  return m_calls;
}

std::vector<ScriptedNubraServer::Call> ScriptedNubraServer::CallsOf(const std::string& operation) const
{
  std::vector<Call> found;
  // Moves the matching entries out of the copy made by Calls(), so the log itself keeps them.
  for (Call& call : Calls())
    if (call.operation == operation)
      found.push_back(std::move(call));
  return found;
}

void ScriptedNubraServer::ClearCalls()
{
  TsaLockGuard guard(m_lock);
  m_calls.clear();
}

std::string ScriptedNubraServer::LastPassword() const
{
  std::vector<Call> created = CallsOf("CreateConnection");
  // Index 1 is the password because CreateConnection logs the login name first and the password
  // second; keep the two in step. The result is empty when there was no such call, and calls to
  // CreateConnectionNoAuth do not count.
  return created.empty() ? std::string() : created.back().arguments.at(1);
}

void ScriptedNubraServer::SetCurrentFile(const std::string& path)
{
  TsaLockGuard guard(m_lock);
  m_currentFile = path;
}

// Returns false for an operation that is not served, leaving answers and status untouched and the
// log without an entry. On true both are filled in, and the caller writes its response from them.
bool ScriptedNubraServer::Begin(const char* operation, const char* token, std::vector<std::string> arguments,
                                Answers& answers, int& status)
{
  TsaUniqueLock lock(m_lock);
  if (m_served.count(operation) == 0)
    return false;
  ++calls;
  // Logged before any stall, so a test can look up the arguments of a call while it is still held.
  m_calls.push_back({operation, Arg(token), std::move(arguments)});
  if (m_stallAll || m_stalled.count(operation) != 0) {
    ++m_held;
    // Wakes WaitHeld, which waits on the same condition variable for m_held to rise.
    m_changed.notify_all();
    // Waiting gives up the lock, so other calls and the test go on. The condition is checked again
    // on each wake-up: a call whose operation is stalled anew before it wakes stays held. Closing
    // ends the wait whatever the stalls say.
    m_changed.wait(lock,
                   [&]() TSA_NO_ANALYSIS { return m_closing || (!m_stallAll && m_stalled.count(operation) == 0); });
    --m_held;
  }
  // Copied after the hold, so a script or status changed while the call was held still applies to
  // it. The copy lets the operation fill its response without the lock.
  answers = m_answers;
  auto found = m_statuses.find(operation);
  status = found != m_statuses.end() ? found->second : 0;
  return true;
}

// An unset text becomes a null pointer in the response, while an empty one stays a string. The
// characters belong to the operation's local Answers, which ends with the operation, so the
// response gets what AnswerString returns and not that pointer.
char* ScriptedNubraServer::Text(const std::optional<std::string>& text)
{
  return text.has_value() ? AnswerString(text->c_str()) : nullptr;
}

int ScriptedNubraServer::GetVersion(char* accessToken, ns__nubra_versionresponse_t* response)
{
  Answers a;
  int status = 0;
  if (!Begin("GetVersion", accessToken, {}, a, status))
    return CNubraS::GetVersion(accessToken, response);
  response->versionName = Text(a.versionName);
  response->majorVersion = a.majorVersion;
  response->minorVersion = a.minorVersion;
  response->buildType = 1;
  response->buildNumber = 1;
  response->opt_info_str = Text(a.versionInfo);
  // The response is filled in even when the scripted status is not 0; the same holds for the
  // operations below.
  return status;
}

int ScriptedNubraServer::GetStatus(char* accessToken, ns__nubra_statusresponse_t* response)
{
  Answers a;
  int status = 0;
  if (!Begin("GetStatus", accessToken, {}, a, status))
    return CNubraS::GetStatus(accessToken, response);
  response->transaction_nbr = a.transactionNbr;
  response->status = a.status;
  response->interfaceNbr = a.interfaceNbr;
  response->newInterface = a.newInterface;
  return status;
}

int ScriptedNubraServer::GetInterfaceInformation(char* accessToken, int transactNbr, int interfaceIndex,
                                                 ns__nubra_intinforesponse_t* response)
{
  Answers a;
  int status = 0;
  // The numbers are logged as decimal text, in parameter order and without the access token, which
  // Begin takes separately.
  if (!Begin("GetInterfaceInformation", accessToken, {Arg(transactNbr), Arg(interfaceIndex)}, a, status))
    return CNubraS::GetInterfaceInformation(accessToken, transactNbr, interfaceIndex, response);
  response->isTransactionValid = a.transactionValid;
  response->bIsValid = a.interfaceValid;
  response->hostApiName = Text(a.hostApiName);
  response->deviceLabel = Text(a.deviceLabel);
  response->inputNbr = a.inputNbr;
  response->outputNbr = a.outputNbr;
  return status;
}

int ScriptedNubraServer::CreateConnection(char* accessToken, char* loginName, char* loginPassword,
                                          char* loginServerAddress, int loginServerPort, char* mediaServerAddress,
                                          int mediaServerPort, char* optInfo,
                                          ns__nubra_createconnectionresponse_t* response)
{
  Answers a;
  int status = 0;
  if (!Begin("CreateConnection", accessToken,
             {Arg(loginName), Arg(loginPassword), Arg(loginServerAddress), Arg(loginServerPort),
              Arg(mediaServerAddress), Arg(mediaServerPort), Arg(optInfo)},
             a, status))
    return CNubraS::CreateConnection(accessToken, loginName, loginPassword, loginServerAddress, loginServerPort,
                                     mediaServerAddress, mediaServerPort, optInfo, response);
  // Without a scripted id, the sum of the two ports is returned, so the answer shows that both
  // arrived: 5000 and 6000 give 11000.
  response->conId = a.conId.value_or(loginServerPort + mediaServerPort);
  response->opt_info_str = AnswerString(loginName);
  return status;
}

int ScriptedNubraServer::CreateConnectionNoAuth(char* accessToken, char* userName, uint32_t userId,
                                                char* mediaServerAddress, int mediaServerPort, char* optInfo,
                                                ns__nubra_createconnectionresponse_t* response)
{
  Answers a;
  int status = 0;
  if (!Begin("CreateConnectionNoAuth", accessToken,
             {Arg(userName), Arg(userId), Arg(mediaServerAddress), Arg(mediaServerPort), Arg(optInfo)}, a, status))
    return CNubraS::CreateConnectionNoAuth(accessToken, userName, userId, mediaServerAddress, mediaServerPort, optInfo,
                                           response);
  // There is no login port to add up here, so the id falls back to a fixed 77.
  response->conId = a.conId.value_or(77);
  return status;
}

int ScriptedNubraServer::UpdateChannel(char* accessToken, int transactNbr, int conId, int interfaceIndex, int bAttach,
                                       int portIndex, int direction, int volume, char* optInfo,
                                       ns__nubra_updatechannelresponse_t* response)
{
  Answers a;
  int status = 0;
  if (!Begin("UpdateChannel", accessToken,
             {Arg(transactNbr), Arg(conId), Arg(interfaceIndex), Arg(bAttach), Arg(portIndex), Arg(direction),
              Arg(volume), Arg(optInfo)},
             a, status))
    return CNubraS::UpdateChannel(accessToken, transactNbr, conId, interfaceIndex, bAttach, portIndex, direction,
                                  volume, optInfo, response);
  response->isTransactionValid = a.transactionValid;
  // Sends the volume back, so a client can match the response to its request.
  response->response = volume;
  return status;
}

int ScriptedNubraServer::DestroyConnection(char* accessToken, int conId, int* result)
{
  Answers a;
  int status = 0;
  if (!Begin("DestroyConnection", accessToken, {Arg(conId)}, a, status))
    return CNubraS::DestroyConnection(accessToken, conId, result);
  *result = conId * 2;
  return status;
}

int ScriptedNubraServer::DestroyAllConnections(char* accessToken, int* result)
{
  Answers a;
  int status = 0;
  if (!Begin("DestroyAllConnections", accessToken, {}, a, status))
    return CNubraS::DestroyAllConnections(accessToken, result);
  *result = a.destroyAllResult;
  return status;
}

int ScriptedNubraServer::GetConnectionStatus(char* accessToken, int conId,
                                             ns__nubra_connectionstatusresponse_t* response)
{
  Answers a;
  int status = 0;
  if (!Begin("GetConnectionStatus", accessToken, {Arg(conId)}, a, status))
    return CNubraS::GetConnectionStatus(accessToken, conId, response);
  response->nConnectionStatus = a.connectionStatus;
  response->nbrOfInputConnected = a.inputsConnected;
  response->inputDeviceId = a.inputDeviceId;
  response->inputPort = a.inputPort;
  response->nbrOfOutputConnected = a.outputsConnected;
  response->outputDeviceId = a.outputDeviceId;
  response->outputPort = a.outputPort;
  return status;
}

int ScriptedNubraServer::GetAllConnectionStatus(char* accessToken, ns__nubra_arrayconnectionstatusresponse_t* response)
{
  Answers a;
  int status = 0;
  if (!Begin("GetAllConnectionStatus", accessToken, {}, a, status))
    return CNubraS::GetAllConnectionStatus(accessToken, response);
  response->item = AnswerArray<ns__nubra_shortconnectionstatusresponse_t>(a.connections);
  // The size follows the array and not the script, so a null array gives 0 and the loop below
  // never touches it.
  response->__size = response->item != nullptr ? a.connections : 0;
  for (int i = 0; i < response->__size; ++i) {
    // The entries are made from their index, so their order can be checked. With 3 connections the
    // ids are 100, 101 and 102, the inputs 0, 1 and 2, and the outputs 0, 2 and 4.
    response->item[i].conId = 100 + i;
    response->item[i].nConnectionStatus = 3;
    response->item[i].nbrOfInputConnected = i;
    response->item[i].nbrOfOutputConnected = 2 * i;
  }
  return status;
}

int ScriptedNubraServer::UpdateConference(char* accessToken, int conId, uint64_t conferenceId, int permissions,
                                          char* optInfo, ns__nubra_updateconferenceresponse_t* response)
{
  Answers a;
  int status = 0;
  if (!Begin("UpdateConference", accessToken, {Arg(conId), Arg(conferenceId), Arg(permissions), Arg(optInfo)}, a,
             status))
    return CNubraS::UpdateConference(accessToken, conId, conferenceId, permissions, optInfo, response);
  // Built from two arguments: id 100 with permissions 3 gives 103. The conference id goes back as
  // decimal text, which keeps all 64 bits.
  response->response = conId + permissions;
  response->opt_info_str = AnswerString(std::to_string(conferenceId).c_str());
  return status;
}

int ScriptedNubraServer::IdentifyPort(char* accessToken, int transactNbr, int interfaceIndex, int portIndex,
                                      int direction, int option, ns__nubra_identifyportresponse_t* response)
{
  Answers a;
  int status = 0;
  if (!Begin("IdentifyPort", accessToken,
             {Arg(transactNbr), Arg(interfaceIndex), Arg(portIndex), Arg(direction), Arg(option)}, a, status))
    return CNubraS::IdentifyPort(accessToken, transactNbr, interfaceIndex, portIndex, direction, option, response);
  response->isTransactionValid = a.transactionValid;
  // Returns the port index, so calls for different ports get different answers.
  response->responsestatus = portIndex;
  return status;
}

int ScriptedNubraServer::GetConferenceStatus(char* accessToken, int conId, uint64_t conferenceId,
                                             ns__nubra_conferencestatusresponse_t* response)
{
  Answers a;
  int status = 0;
  if (!Begin("GetConferenceStatus", accessToken, {Arg(conId), Arg(conferenceId)}, a, status))
    return CNubraS::GetConferenceStatus(accessToken, conId, conferenceId, response);
  // The upper 32 bits come back as a number, which shows whether the id was cut on the way. For
  // 0x500000007 the status is 5 and the text below is "21474836487".
  response->confstatus = static_cast<int>(conferenceId >> 32);
  response->opt_info_str = AnswerString(std::to_string(conferenceId).c_str());
  return status;
}

int ScriptedNubraServer::StopTrunkhost(char* accessToken, int* result)
{
  Answers a;
  int status = 0;
  if (!Begin("StopTrunkhost", accessToken, {}, a, status))
    return CNubraS::StopTrunkhost(accessToken, result);
  *result = a.stopResult;
  return status;
}

int ScriptedNubraServer::GetStatistics(char* accessToken, int conId, ns__nubra_statisticresponse_t* response)
{
  Answers a;
  int status = 0;
  if (!Begin("GetStatistics", accessToken, {Arg(conId)}, a, status))
    return CNubraS::GetStatistics(accessToken, conId, response);
  // The largest 32-bit unsigned value; a reader that treats the field as signed would see -1.
  response->stats_time_interval_ms = 0xFFFFFFFFu;
  response->cnt_packets_incoming = static_cast<uint32_t>(conId);
  response->inactive_count = 13;
  return status;
}

int ScriptedNubraServer::GetLastAudioDeviceSelection(char* accessToken, int transactNbr,
                                                     ns__nubra_lastaudiodevresponse_t* response)
{
  Answers a;
  int status = 0;
  if (!Begin("GetLastAudioDeviceSelection", accessToken, {Arg(transactNbr)}, a, status))
    return CNubraS::GetLastAudioDeviceSelection(accessToken, transactNbr, response);
  // Two separate flags, so a script can pair a valid transaction with devices that are not valid.
  response->isTransactionValid = a.transactionValid;
  response->isDevicesValid = a.devicesValid;
  response->inputInterfaceIndex = a.inputInterfaceIndex;
  response->inputHostApiName = Text(a.inputHostApiName);
  response->inputDeviceLabel = Text(a.inputDeviceLabel);
  response->inputNbrPorts = a.inputNbrPorts;
  response->outputInterfaceIndex = a.outputInterfaceIndex;
  response->outputHostApiName = Text(a.outputHostApiName);
  response->outputDeviceLabel = Text(a.outputDeviceLabel);
  response->outputNbrPorts = a.outputNbrPorts;
  response->opt_info_str = Text(a.audioDeviceInfo);
  return status;
}

int ScriptedNubraServer::SetConfiguration(char* accessToken, char* masterDisplayName, uint32_t masterId,
                                          unsigned short encryptionMode, unsigned short frameDurationMs,
                                          unsigned short minJitterMs, unsigned short expectedJitterMs,
                                          unsigned short maxJitterBufferMs, unsigned short jitterReduceWaitingPeriod,
                                          int jitterDeleteOnReduce, unsigned short codecFamily,
                                          unsigned short samplingRateHz, unsigned short redundancyLevel,
                                          unsigned short silenceSuppression, int autoGainControl, int noiseFiltering,
                                          int echoCancellation, int* result)
{
  Answers a;
  int status = 0;
  if (!Begin("SetConfiguration", accessToken,
             {Arg(masterDisplayName), Arg(masterId), Arg(encryptionMode), Arg(frameDurationMs), Arg(minJitterMs),
              Arg(expectedJitterMs), Arg(maxJitterBufferMs), Arg(jitterReduceWaitingPeriod), Arg(jitterDeleteOnReduce),
              Arg(codecFamily), Arg(samplingRateHz), Arg(redundancyLevel), Arg(silenceSuppression),
              Arg(autoGainControl), Arg(noiseFiltering), Arg(echoCancellation)},
             a, status))
    return CNubraS::SetConfiguration(accessToken, masterDisplayName, masterId, encryptionMode, frameDurationMs,
                                     minJitterMs, expectedJitterMs, maxJitterBufferMs, jitterReduceWaitingPeriod,
                                     jitterDeleteOnReduce, codecFamily, samplingRateHz, redundancyLevel,
                                     silenceSuppression, autoGainControl, noiseFiltering, echoCancellation, result);
  *result = codecFamily + samplingRateHz + echoCancellation;
  return status;
}

int ScriptedNubraServer::SetAudioGains(char* accessToken, int conId, short inputGainDb, short outputGainDb, int* result)
{
  Answers a;
  int status = 0;
  if (!Begin("SetAudioGains", accessToken, {Arg(conId), Arg(inputGainDb), Arg(outputGainDb)}, a, status))
    return CNubraS::SetAudioGains(accessToken, conId, inputGainDb, outputGainDb, result);
  *result = inputGainDb * 1000 + outputGainDb;
  return status;
}

int ScriptedNubraServer::GetGlobalConfiguration(char* accessToken, char* key, char** resultValue)
{
  Answers a;
  int status = 0;
  if (!Begin("GetGlobalConfiguration", accessToken, {Arg(key)}, a, status))
    return CNubraS::GetGlobalConfiguration(accessToken, key, resultValue);
  *resultValue = AnswerString(("value of " + Arg(key)).c_str());
  return status;
}

int ScriptedNubraServer::GetAllConnections(char* accessToken, char** listOfConnections)
{
  Answers a;
  int status = 0;
  if (!Begin("GetAllConnections", accessToken, {}, a, status))
    return CNubraS::GetAllConnections(accessToken, listOfConnections);
  *listOfConnections = AnswerString(std::string(a.listSize, 'c').c_str());
  return status;
}

PString ScriptedNubraServer::GetCurrentSoftwareFile()
{
  TsaLockGuard guard(m_lock);
  // The returned PString is built before the guard is released, so SetCurrentFile cannot change
  // the path halfway through.
  return m_currentFile;
}

PString ScriptedNubraServer::GetCurrentSoftwareVersionName()
{
  // A fixed value that does not follow the versionName in the script, so no lock is needed.
  return PString("2.7.1.1");
}

}  // namespace testsupport
