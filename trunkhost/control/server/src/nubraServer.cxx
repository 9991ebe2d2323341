/*
 * Turns the operations of a SOAP service into calls on a command interface and fills the answers
 * from what those calls return. StartFromSettings reads the settings and hands tokens and file
 * transfer to the base class before it starts listening; the base then calls the operations here.
 * An operation clears its answer first, so a path that leaves early answers zeros. Failures travel
 * in two ways: as a code inside the answer, or as a negative return, which the client receives as
 * a fault. The highest connection id seen and the status sequence are kept between requests.
 */
#include <trunkhost/control/server/nubraServer.h>

#include <trunkhost/control/trunkhostCommandIF.h>
#include <trunkhost/trunkhostConfig.h>

#include <basekit/fcGlobals.h>
#include <basekit/fcLogText.h>
#include <basekit/fcLogger.h>
#include <basekit/fcUtf8.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Route directions of the command interface.
constexpr int kRouteCapture = 0;
constexpr int kRoutePlayback = 1;

// Connection types as CreateConnection hands them to the command interface. The channel type is
// also the fallback when the request names no type or an unknown one.
constexpr int kTypeUser = 1;
constexpr int kTypeChannel = 2;

// Command splits its numbers here: 999 still goes to the base class, 1000 is the first to reach
// the command interface.
constexpr int kFirstManagerCommand = 1000;

// SetConfiguration's failure codes of its own (the others come from the
// checks of the command interface).
constexpr int kNoCodec = -10;
// Set last in SetConfiguration, so it replaces the code of an earlier failed check.
constexpr int kNotStored = -5;
// Set first in SetConfiguration, so a later failed check replaces it.
constexpr int kNameRefused = -11;
constexpr int kShutdownCycles = 5;

// The base hands every operation its zeroed record; clearing again keeps
// each answer independent of what the base did.
template <class Record>
void Clear(Record* record)
{
  *record = Record{};
}

// True for a text holding a control character other than tab (U+0001 to
// U+001F).
bool HoldsControl(const char* text)
{
  // The cast matters where char is signed: the bytes of a UTF-8 text from 0x80 up would be
  // negative, so below 0x20, and a name such as "Jörg" would be taken for one with control
  // characters.
  for (const char* p = text; *p != '\0'; ++p)
    if (static_cast<unsigned char>(*p) < 0x20 && *p != '\t')
      return true;
  return false;
}

// Lets Split walk an absent text as an empty one, as an operation may get a null pointer for an
// element the request left out.
const char* Text(const char* text)
{
  return text != nullptr ? text : "";
}

// The pieces between the separators, empty pieces dropped.
std::vector<std::string> Split(const char* text, char separator)
{
  // The end of the text is handled like a separator, so the last piece needs no separator after
  // it. ";;a;b" gives "a" and "b"; a null or empty text gives no pieces.
  std::vector<std::string> pieces;
  std::string piece;
  for (const char* p = Text(text);; ++p) {
    if (*p == separator || *p == '\0') {
      if (!piece.empty())
        pieces.push_back(piece);
      piece.clear();
      // Tested after the piece is stored: leaving the loop earlier would lose the last piece.
      if (*p == '\0')
        break;
    } else {
      piece += *p;
    }
  }
  return pieces;
}

// A port from the request: a value outside 0..65535 becomes 0 rather than
// another port.
uint16_t PortOf(int port, const char* what)
{
  // A plain cast would wrap instead: 65537 would become port 1, and -1 would become 65535.
  if (port >= 0 && port <= 0xFFFF)
    return static_cast<uint16_t>(port);
  FCLOG(4, "NUBRAServer: " << what << " " << port << " out of range, using 0");
  return 0;
}

// A decimal number in the whole text; false for anything else.
bool ParseInt(const std::string& text, int& value)
{
  // strtol reports no error for an empty text and returns 0, so that case has to be refused
  // beforehand.
  if (text.empty())
    return false;
  // strtol sets errno on overflow but does not reset it on success, so an old value would make a
  // good number look bad.
  errno = 0;
  char* end = nullptr;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  // The range is compared because long can be wider than int: 99999999999 fits a 64-bit long
  // without an error. "12x" fails since the scan stops at the x. On failure the caller's value is
  // left as it was.
  if (errno != 0 || end == nullptr || *end != '\0' || parsed < INT32_MIN || parsed > INT32_MAX)
    return false;
  value = static_cast<int>(parsed);
  return true;
}

// A device counts when both names hold text and it has at least one channel in either direction,
// so one with 0 inputs and 2 outputs passes. A device the command interface does not know is
// recognised by failing this test.
bool IsValidDevice(const TrunkhostAudioDeviceInfo& device)
{
  return device.hostApiName != nullptr && device.hostApiName[0] != '\0' && device.deviceLabel != nullptr &&
      device.deviceLabel[0] != '\0' && (device.maxInputChannels > 0 || device.maxOutputChannels > 0);
}

// "inputHelper=<in>;outputHelper=<out>", each part only when its text is not
// empty.
std::string HelperText()
{
  // The flag picks the side: true for the input helper, false for the output helper. With "a" and
  // "b" the text is "inputHelper=a;outputHelper=b"; with the output alone it has no leading
  // semicolon.
  const std::string input(TrunkhostConfig::Instance().GetHelperConfiguration(true));
  const std::string output(TrunkhostConfig::Instance().GetHelperConfiguration(false));
  std::string text;
  if (!input.empty())
    text = "inputHelper=" + input;
  if (!input.empty() && !output.empty())
    text += ";";
  if (!output.empty())
    text += "outputHelper=" + output;
  return text;
}

}  // namespace

// The command interface is kept as a pointer and not deleted by the destructor, so it has to
// outlive this object and the serving thread.
NUBRAServer::NUBRAServer(TrunkhostCommandIF* commandInterface, const SoapServerSettings& settings)
    : CNubraS(settings), m_commandInterface(commandInterface)
{
  FCLOG(8, "NUBRAServer::CTOR()");
}

NUBRAServer::~NUBRAServer()
{
  // The serving thread calls this object's operations: it ends before they
  // go.
  Stop();
  // This cannot be left to the base destructor: by then the members of this class are gone and
  // virtual calls no longer reach its overrides.
  Wait();
}

// A refused port ends the start before tokens or file transfer are touched. After that the
// settings are handed over first and Start comes last, so the first request already meets the
// configured tokens and transfer folder.
bool NUBRAServer::StartFromSettings(const std::string& programFolder)
{
  const TrunkhostConfig& config = TrunkhostConfig::Instance();
  std::string refused;
  const int port = config.GetNubraListenPort(&refused);
  // A negative number is the sign of refusal, and the text that was refused comes back in the
  // other variable. Port 0 passes: the system then chooses a free port.
  if (port < 0) {
    FCLOG(2,
          "NUBRAServer: nubraListenPort '" << FCEscapeControls(refused)
                                           << "' is not a port number from 0 to 65535: the interface-control service "
                                              "is not started");
    return false;
  }
  // The temporary string lives until the end of its statement, so the pointer is good for the
  // duration of the call and no longer.
  SetAccessToken(std::string(config.GetNubraAccessToken()).c_str());
  SetConnectionAccessToken(std::string(config.GetNubraConnectionToken()).c_str());

  // Left at its defaults unless transfer is configured and its folder can be used; a failure here
  // does not keep the service from starting.
  SoapFileSettings files;
  if (config.GetNubraFileTransfer() != 0) {
    // Files are served from a subfolder of their own, so the settings file beside it is out of
    // reach of a bare file name. Without a program folder it is "./software", relative to the
    // working directory.
    const std::string folder = (programFolder.empty() ? std::string(".") : programFolder) + "/software";
    // EEXIST is no failure, since the folder is there from the second start on. A new folder is
    // open to its owner alone; the mode does not change an existing one.
    if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) {
      files.enabled = true;
      files.folder = folder;
      FCLOG(4, "NUBRAServer: file transfer on, folder " << FCEscapeControls(folder));
    } else {
      FCLOG(2,
            "NUBRAServer: file transfer stays off, cannot make the folder " << FCEscapeControls(folder) << ": "
                                                                            << std::strerror(errno));
    }
  }
  SetFileTransfer(files);

  const std::string address(config.GetNubraListenAddress());
  // The pass phrase is fetched only with encryption configured. Empty texts become null pointers
  // in the call of Start, and the pass phrase is handed over only together with a key file.
  std::string keyFile;
  std::string passPhrase;
  if (config.GetNubraEncryption() != 0) {
    keyFile = std::string(config.GetNubraKeyFile());
    passPhrase = FCGlobals::GetServerKeyPass();
  }
  const bool started =
      Start(address.empty() ? nullptr : address.c_str(), port, keyFile.empty() ? nullptr : keyFile.c_str(),
            keyFile.empty() ? nullptr : passPhrase.c_str()) != 0;
  // The success line asks GetPort because a configured 0 is not the port in use. The failure line
  // has just the configured number to name.
  if (started)
    FCLOG(4, "NUBRAServer: interface-control service listening on " << FCEscapeControls(address) << ":" << GetPort());
  else
    FCLOG(2, "NUBRAServer: interface-control service could not listen on " << FCEscapeControls(address) << ":" << port);
  return started;
}

// ---- version and device list ---------------------------------------------------

int NUBRAServer::GetVersion(char*, ns__nubra_versionresponse_t* response)
{
  Clear(response);
  // The text belongs to this caller and comes from malloc, hence free and not delete. AnswerString
  // has to run before it is released.
  char* version = m_commandInterface->GetVersion();
  response->versionName = AnswerString(version);
  std::free(version);
  response->majorVersion = m_commandInterface->GetMajorVersion();
  response->minorVersion = m_commandInterface->GetMinorVersion();
  // The names do not pair up by themselves: the type comes from the build version, the number from
  // the patch version.
  response->buildType = m_commandInterface->GetBuildVersion();
  response->buildNumber = m_commandInterface->GetPatchVersion();
  return 0;
}

// Shared by both status operations, which differ in the sequence number alone. The status is -1
// for an error, 1 for a changed list and 0 for an unchanged one; the operation's name is for the
// log lines.
NUBRAServer::DeviceListStatus NUBRAServer::ReadDeviceListStatus(const char* operation)
{
  const TrunkhostAudioDeviceConfigStatus state = m_commandInterface->HasAudioDeviceStatusChanged();
  DeviceListStatus out;
  // An error outranks a change: with both flags set the status is -1.
  out.status = state.errorOccurred ? -1 : (state.statusChanged ? 1 : 0);
  out.transaction = state.transactionNumber;
  const int devices = m_commandInterface->GetNumberOfAudioDevices(state.transactionNumber);
  // A negative count means the number was refused; then the interface count keeps its default and
  // the validity check is skipped, so status and number stay as first reported.
  if (devices >= 0) {
    out.interfaces = devices;
    // The list can be replaced between the calls above. With number 7 counted but no longer valid,
    // the answer is status 1 with transaction 0, which also replaces a -1 set before.
    if (!m_commandInterface->IsTransactionNumberValid(state.transactionNumber)) {
      out.status = 1;
      out.transaction = 0;
    }
  }
  // The number logged is the one the command interface gave, since the answered one may just have
  // been set to 0.
  if (out.transaction <= 0)
    FCLOG(8,
          operation << "(): Failed to retrieve valid Transaction ID(" << state.transactionNumber << "), errorOccurred("
                    << state.errorOccurred << "), statusChanged(" << state.statusChanged << ")");
  FCLOG(32,
        operation << "(): status=" << out.status << " transaction=" << out.transaction
                  << " interfaces=" << out.interfaces);
  return out;
}

int NUBRAServer::GetStatus(char*, ns__nubra_statusresponse_t* response)
{
  Clear(response);
  const DeviceListStatus state = ReadDeviceListStatus("GetStatus");
  response->transaction_nbr = state.transaction;
  response->status = state.status;
  response->interfaceNbr = state.interfaces;
  // The status is sent in two members, so a client reading either of them sees -1, 0 or 1.
  response->newInterface = state.status;
  return 0;
}

int NUBRAServer::GetStatusWithSequence(char*, ns__nubra_statuswithsequenceresponse_t* response)
{
  Clear(response);
  AssertInOperation();
  // Incremented before use, so the first answer carries 1. GetStatus leaves the counter alone,
  // which lets a client notice a lost answer of this operation.
  response->sequence_nbr = ++m_statusSequence;
  const DeviceListStatus state = ReadDeviceListStatus("GetStatusWithSequence");
  response->transaction_nbr = state.transaction;
  response->status = state.status;
  response->interfaceNbr = state.interfaces;
  response->newInterface = state.status;
  return 0;
}

int NUBRAServer::GetInterfaceInformation(char*, int transactNbr, int interfaceIndex,
                                         ns__nubra_intinforesponse_t* response)
{
  Clear(response);
  const TrunkhostAudioDeviceInfo device = m_commandInterface->GetAudioDeviceInformation(transactNbr, interfaceIndex);
  // An unusable device still returns 0, so it is no fault: bIsValid stays 0, and the transaction
  // flag tells whether the number was out of date or just the index matched no usable device.
  if (!IsValidDevice(device)) {
    response->isTransactionValid = m_commandInterface->IsTransactionNumberValid(transactNbr) ? 1 : 0;
    return 0;
  }
  response->isTransactionValid = 1;
  response->bIsValid = 1;
  response->hostApiName = AnswerString(device.hostApiName);
  response->deviceLabel = AnswerString(device.deviceLabel);
  response->inputNbr = device.maxInputChannels;
  response->outputNbr = device.maxOutputChannels;
  // The helper text comes from the configuration and not from the device, so it is the same for
  // whichever index is asked.
  response->opt_info_str = AnswerString(HelperText().c_str());
  return 0;
}

// ---- connections ---------------------------------------------------------------

bool NUBRAServer::IsNewConnection(int conId)
{
  AssertInOperation();
  // This relies on new connections getting rising ids. With 2 as the highest so far, a returned 2
  // is an existing connection, while 3 is new and becomes the highest.
  if (conId <= m_highestConnectionId)
    return false;
  m_highestConnectionId = conId;
  return true;
}

int NUBRAServer::CreateConnection(char*, char* loginName, char* loginPassword, char* loginServerAddress,
                                  int loginServerPort, char* mediaServerAddress, int mediaServerPort, char* optInfo,
                                  ns__nubra_createconnectionresponse_t* response)
{
  Clear(response);
  std::string type;
  std::string extraData;
  // A later piece overrides an earlier one with the same key, and unknown keys are skipped. Keys
  // are compared with case, so "connectiontype" has no effect.
  for (const std::string& piece : Split(optInfo, ';')) {
    // Split at the first equals sign, so "extraData=x=y" keeps "x=y" as its value. Without a sign
    // the whole piece is the key and the value is empty.
    const size_t equals = piece.find('=');
    const std::string key = piece.substr(0, equals);
    const std::string value = equals == std::string::npos ? std::string() : piece.substr(equals + 1);
    if (key == "connectionType")
      type = value;
    else if (key == "extraData")
      extraData = value;
  }
  // Compared with case as well: "USER" gives the channel type, just as a missing type does.
  const int connectionType = type == "user" ? kTypeUser : kTypeChannel;
  const int conId = m_commandInterface->CreateConnection(loginName, loginPassword, loginServerAddress,
                                                         PortOf(loginServerPort, "loginServerPort"), mediaServerAddress,
                                                         PortOf(mediaServerPort, "mediaServerPort"), connectionType);
  if (type == "user")
    FCLOG(4, "CreateConnection() created, type=SonveraUser, conId=" << conId);
  else if (type == "channel")
    FCLOG(4, "CreateConnection() created, type=SonveraChannel, conId=" << conId);
  else
    FCLOG(4, "CreateConnection() created, no type specified, setting type=SonveraChannel, conId=" << conId);
  // A duplicate request returns the existing connection, whose data stays.
  if (IsNewConnection(conId))
    m_commandInterface->SetConnectionData(conId, extraData.c_str());
  else
    FCLOG(4, "CreateConnection() existing connection " << conId << " returned, its data is kept");
  response->conId = conId;
  return 0;
}

int NUBRAServer::CreateConnectionNoAuth(char*, char* userName, uint32_t userId, char* mediaServerAddress,
                                        int mediaServerPort, char*, ns__nubra_createconnectionresponse_t* response)
{
  Clear(response);
  response->conId = m_commandInterface->CreateConnectionNoAuth(userName, userId, mediaServerAddress,
                                                               PortOf(mediaServerPort, "mediaServerPort"));
  // The answer is ignored on purpose: the call records the id, so that a later CreateConnection
  // returning the same connection does not set data on it.
  IsNewConnection(response->conId);
  return 0;
}

int NUBRAServer::UpdateChannel(char*, int transactNbr, int conId, int interfaceIndex, int bAttach, int portIndex,
                               int direction, int, char*, ns__nubra_updatechannelresponse_t* response)
{
  Clear(response);
  // Both unsupported directions leave before the transaction number is looked at, so the answer
  // says 0 for its validity even when the number is good.
  if (direction == 0) {
    FCLOG(4, "UpdateChannel() ERROR: 'DIRECTION_NONE', unsupported, skipping");
    return 0;
  }
  if (direction == 3) {
    FCLOG(4, "UpdateChannel() WARNING: 'DIRECTION_DUPLEX', unsupported, skipping");
    return 0;
  }
  // 2 is the one value that means playback; 1 and unknown values such as 7 or -4 are treated as
  // capture.
  const int route = direction == 2 ? kRoutePlayback : kRouteCapture;
  if (!m_commandInterface->IsTransactionNumberValid(transactNbr)) {
    FCLOG(4, "UpdateChannel() ERROR: Invalid TransactionId");
    return 0;
  }
  response->isTransactionValid = 1;
  const bool done = bAttach != 0
      ? m_commandInterface->AttachConnectionToAudioDevice(transactNbr, conId, interfaceIndex, portIndex, route)
      : m_commandInterface->DetachConnectionFromAudioDevice(transactNbr, conId, interfaceIndex, portIndex, route);
  // Here 1 means success, whereas UpdateConference answers 0 for success in a member of the same
  // name.
  response->response = done ? 1 : 0;
  return 0;
}

int NUBRAServer::DestroyConnection(char*, int conId, int* result)
{
  // A connection that could not be destroyed is reported as -1 in the result, not as a fault: the
  // operation itself returns 0.
  Clear(result);
  *result = m_commandInterface->DestroyConnection(conId) ? 0 : -1;
  return 0;
}

int NUBRAServer::DestroyAllConnections(char*, int* result)
{
  Clear(result);
  m_commandInterface->DestroyAllConnections();
  return 0;
}

NUBRAServer::RouteSummary NUBRAServer::SummariseRoutes(int conId)
{
  // Counts the routes in each direction, but device and port are those of the last route seen.
  // Inputs on device 1 port 0 and then device 2 port 5 give 2 inputs, device 2, port 5. Without a
  // route the defaults stay.
  RouteSummary summary;
  // The list is handed over to the caller, and the pointer frees it on each way out.
  const std::unique_ptr<TrunkhostAudioRouteList> routes(m_commandInterface->GetConnectionAudioRouteList(0, conId));
  if (routes == nullptr)
    return summary;
  for (int i = 0; i < routes->GetSize(); ++i) {
    const TrunkhostAudioRoute* route = routes->GetAt(i);
    if (route == nullptr)
      continue;
    if (route->isPlayback) {
      ++summary.outputs;
      summary.outputDevice = route->devIdx;
      summary.outputPort = route->portIdx;
    } else {
      ++summary.inputs;
      summary.inputDevice = route->devIdx;
      summary.inputPort = route->portIdx;
    }
  }
  return summary;
}

int NUBRAServer::GetConnectionStatus(char*, int conId, ns__nubra_connectionstatusresponse_t* response)
{
  Clear(response);
  response->nConnectionStatus = m_commandInterface->GetConnectionStatus(conId);
  const RouteSummary routes = SummariseRoutes(conId);
  response->nbrOfInputConnected = routes.inputs;
  response->inputDeviceId = routes.inputDevice;
  response->inputPort = routes.inputPort;
  response->nbrOfOutputConnected = routes.outputs;
  response->outputDeviceId = routes.outputDevice;
  response->outputPort = routes.outputPort;

  // Holds up to two parts, such as "extraData=abc;lastActionError=err". The semicolon is added
  // only when the first part is there.
  std::string options;
  const std::string data = m_commandInterface->GetConnectionData(conId);
  if (!data.empty())
    options = "extraData=" + data;
  const std::string error = m_commandInterface->GetConnectionLastActionError(conId);
  if (!error.empty())
    options += (options.empty() ? "" : ";") + std::string("lastActionError=") + error;
  // With nothing to say the pointer stays null, and the element is left out of the answer instead
  // of being sent empty.
  if (!options.empty())
    response->opt_info_str = AnswerString(options.c_str());
  FCLOG(8,
        "GetConnectionStatus(): conId=" << conId << " status=" << response->nConnectionStatus
                                        << " inputs=" << routes.inputs << " inputDevice=" << routes.inputDevice
                                        << " inputPort=" << routes.inputPort << " outputs=" << routes.outputs
                                        << " outputDevice=" << routes.outputDevice << " outputPort="
                                        << routes.outputPort << " options=" << FCEscapeControls(options));
  return 0;
}

int NUBRAServer::GetAllConnectionStatus(char*, ns__nubra_arrayconnectionstatusresponse_t* response)
{
  Clear(response);
  std::string list;
  // Count and list come from the same call but are checked against each other below, because the
  // count sizes the answer's array and the ids fill it.
  const int count = m_commandInterface->GetAllConnection(list);
  if (count == 0)
    return 0;
  const std::vector<std::string> pieces = Split(list.c_str(), ';');
  std::vector<int> ids;
  for (const std::string& piece : pieces) {
    int id = 0;
    // Stopping at the first piece that is no number leaves fewer ids than pieces, which the
    // comparison below turns into a failure.
    if (!ParseInt(piece, id))
      break;
    ids.push_back(id);
  }
  // The sign is tested before the cast, which would make a huge size of a negative count. "5;;7"
  // passes with count 2, as the empty piece is dropped, and fails with 3.
  if (count < 0 || ids.size() != pieces.size() || ids.size() != static_cast<size_t>(count)) {
    FCLOG(8, "GetAllConnectionStatus() ConnectionList does not match ConnectionCount");
    return -1;
  }
  response->item = AnswerArray<ns__nubra_shortconnectionstatusresponse_t>(count);
  if (response->item == nullptr)
    return -1;
  // Set only once the array exists, so a failed allocation does not leave a size without items
  // behind it.
  response->__size = count;
  for (int i = 0; i < count; ++i) {
    ns__nubra_shortconnectionstatusresponse_t& item = response->item[i];
    item.conId = ids[static_cast<size_t>(i)];
    item.nConnectionStatus = m_commandInterface->GetConnectionStatus(item.conId);
    const RouteSummary routes = SummariseRoutes(item.conId);
    item.nbrOfInputConnected = routes.inputs;
    item.nbrOfOutputConnected = routes.outputs;
  }
  return 0;
}

// ---- conferences, ports, statistics ------------------------------------------------

int NUBRAServer::UpdateConference(char*, int conId, uint64_t conferenceId, int permissions, char*,
                                  ns__nubra_updateconferenceresponse_t* response)
{
  Clear(response);
  response->response = m_commandInterface->UpdateConference(conId, conferenceId, permissions) ? 0 : -1;
  return 0;
}

int NUBRAServer::IdentifyPort(char*, int transactNbr, int interfaceIndex, int portIndex, int direction, int option,
                              ns__nubra_identifyportresponse_t* response)
{
  // Nothing is identified: the request is logged and the cleared answer goes out, with its
  // transaction flag at 0.
  Clear(response);
  FCLOG(4,
        "IdentifyPort() - NOT SUPPORTED !! - transactNbr=" << transactNbr << " interfaceIndex=" << interfaceIndex
                                                           << " portIndex=" << portIndex << " direction=" << direction
                                                           << " option=" << option);
  return 0;
}

int NUBRAServer::GetConferenceStatus(char*, int conId, uint64_t conferenceId,
                                     ns__nubra_conferencestatusresponse_t* response)
{
  Clear(response);
  response->confstatus = m_commandInterface->GetConferenceStatus(conId, conferenceId);
  return 0;
}

int NUBRAServer::StopTrunkhost(char*, int* result)
{
  Clear(result);
  *result = m_commandInterface->ShutDownApplication(kShutdownCycles) ? 0 : 1;
  // Returned whether the shutdown was accepted (result 0) or refused (result 1). It is not
  // negative, so the client still gets a normal answer.
  return 1;
}

int NUBRAServer::GetStatistics(char*, int conId, ns__nubra_statisticresponse_t* response)
{
  Clear(response);
  const TrunkhostConnectionStatistics stats = m_commandInterface->GetStatistics(conId);
  response->stats_time_interval_ms = stats.statsTimeIntervalInMs;
  response->cnt_packets_incoming = stats.packetsIncoming;
  response->cnt_packets_outgoing = stats.packetsOutgoing;
  response->cnt_packets_disordered = stats.packetsDisordered;
  response->cnt_packets_too_late = stats.packetsTooLate;
  response->cnt_packets_missing = stats.packetsMissing;
  response->cnt_packets_recovered = stats.packetsRecovered;
  response->cnt_packets_dropped = stats.packetsDropped;
  response->val_avg_jitter = stats.avgJitter;
  response->val_max_jitter = stats.maxJitter;
  response->time_avg_buffer_content = stats.timeAvgBufferContent;
  response->time_max_buffer_content = stats.timeMaxBufferContent;
  response->inactive_count = stats.inactiveCount;
  return 0;
}

int NUBRAServer::GetLastAudioDeviceSelection(char*, int, ns__nubra_lastaudiodevresponse_t* response)
{
  Clear(response);
  // The request's transaction number is not looked at, so this is 1 for whatever number was sent.
  response->isTransactionValid = 1;
  const TrunkhostAudioDeviceInfo input = m_commandInterface->GetLastInputDevice();
  const TrunkhostAudioDeviceInfo output = m_commandInterface->GetLastOutputDevice();
  const bool inputValid = IsValidDevice(input);
  const bool outputValid = IsValidDevice(output);
  // One usable side is enough. The block of the other side is skipped, which leaves its index and
  // port count at 0 and its names absent.
  response->isDevicesValid = inputValid || outputValid ? 1 : 0;
  if (inputValid) {
    response->inputInterfaceIndex = input.index;
    response->inputHostApiName = AnswerString(input.hostApiName);
    response->inputDeviceLabel = AnswerString(input.deviceLabel);
    response->inputNbrPorts = input.maxInputChannels;
  }
  if (outputValid) {
    response->outputInterfaceIndex = output.index;
    response->outputHostApiName = AnswerString(output.hostApiName);
    response->outputDeviceLabel = AnswerString(output.deviceLabel);
    response->outputNbrPorts = output.maxOutputChannels;
  }
  return 0;
}

// ---- settings and commands ------------------------------------------------------------

int NUBRAServer::SetConfiguration(char*, char* masterDisplayName, uint32_t masterId, unsigned short encryptionMode,
                                  unsigned short frameDurationMs, unsigned short minJitterMs,
                                  unsigned short expectedJitterMs, unsigned short maxJitterBufferMs,
                                  unsigned short jitterReduceWaitingPeriod, int jitterDeleteOnReduce,
                                  unsigned short codecFamily, unsigned short samplingRateHz,
                                  unsigned short redundancyLevel, unsigned short silenceSuppression,
                                  int autoGainControl, int noiseFiltering, int echoCancellation, int* result)
{
  // The checks below do not stop the operation: a bad value is replaced or left out and the rest
  // is applied. Each failed check overwrites the result, so the client sees the last one: a
  // refused name (-11) together with encryption mode 2 gives -3.
  Clear(result);
  // A name the settings file cannot hold as a line of text is refused: one
  // holding a line end, or another control character (which could be
  // stored, but no XML text carries it, so it could never be read back).
  // The name held before stays, the id applies.
  const char* name = masterDisplayName;
  if (name != nullptr && HoldsControl(name)) {
    *result = kNameRefused;
    FCLOG(2,
          "SetConfiguration() master-display-name '"
              << FCEscapeControls(name) << "' holds "
              << (std::strpbrk(name, "\r\n") != nullptr ? "a line end" : "a control character")
              << ": refused, the name held before stays");
    // A null name passes the id alone to the command interface.
    name = nullptr;
  }
  m_commandInterface->SetMasterUserCredentials(name, masterId);

  // Mode 0 switches encryption off. An unknown mode such as 2 keeps it on and reports -3.
  int encryption = 1;
  if (encryptionMode == 0)
    encryption = 0;
  else if (encryptionMode != 1)
    *result = -3;
  int protection = redundancyLevel;
  if (redundancyLevel > 3) {
    protection = 0;
    *result = -4;
  }
  // Codec family, sampling rate and frame duration are judged together, by
  // the media path's rules; a set calls cannot use leaves the three values
  // in force as they are.
  // A family outside the four is replaced by 64.
  int codec = codecFamily;
  int rate = samplingRateHz;
  int duration = frameDurationMs;
  if (codecFamily != 32 && codecFamily != 64 && codecFamily != 256 && codecFamily != 512) {
    codec = 64;
    *result = kNoCodec;
  }
  // Asked with the replaced family: a request for 100 is checked as 64. A refusal here overwrites
  // the code set for the unknown family.
  const int format = m_commandInterface->CheckConnectionFormat(codec, samplingRateHz, frameDurationMs);
  if (format != 0) {
    *result = format;
    // Overwrites the three variables with the values in force, so the call below sets them again
    // unchanged while still applying encryption and protection.
    m_commandInterface->GetConnectionFormat(codec, rate, duration);
    FCLOG(2,
          "SetConfiguration() codec=" << codecFamily << " samplingRate=" << samplingRateHz << " frameDuration="
                                      << frameDurationMs << " not usable (" << format << "), keeping codec=" << codec
                                      << " samplingRate=" << rate << " frameDuration=" << duration);
  }
  m_commandInterface->SetConnectionParameters(encryption, protection, codec, rate, duration);
  int silence = silenceSuppression;
  if (silenceSuppression > 3) {
    silence = 0;
    *result = -6;
  }
  // The switches are read differently: a nonzero delete-on-reduce counts as on, but gain control,
  // noise filtering and echo cancellation need a value above 0, so -1 is off.
  m_commandInterface->SetAudioProcessingParameters(minJitterMs, expectedJitterMs, maxJitterBufferMs,
                                                   jitterReduceWaitingPeriod, jitterDeleteOnReduce != 0, silence, false,
                                                   autoGainControl > 0, noiseFiltering > 0, echoCancellation > 0);
  // Asked after the three setting calls, so that it can speak for what they tried to store.
  const std::string notStored = m_commandInterface->SettingsNotStored();
  if (!notStored.empty()) {
    *result = kNotStored;
    FCLOG(2, "SetConfiguration() nothing stored: " << notStored);
  }
  // Runs after a failed check or a failed store too, since the accepted values have been set by
  // then.
  m_commandInterface->ReconnectAllConnections(true);
  return 0;
}

int NUBRAServer::KillSelf(char*, int* result)
{
  // The result has to be set beforehand, as nothing after the next call is reached.
  Clear(result);
  m_commandInterface->KillSelf();
  return 0;  // not reached: the manager ends the process
}

int NUBRAServer::SetAudioGains(char*, int conId, short inputGainDb, short outputGainDb, int* result)
{
  Clear(result);
  m_commandInterface->SetAudioGains(conId, inputGainDb, outputGainDb);
  return 0;
}

int NUBRAServer::SetGlobalConfiguration(char*, char* configStr, int* result)
{
  Clear(result);
  if (!m_commandInterface->SetGlobalConfiguration(configStr))
    *result = -1;
  return 0;
}

int NUBRAServer::GetGlobalConfiguration(char*, char* key, char** resultValue)
{
  Clear(resultValue);
  std::string value;
  m_commandInterface->GetGlobalConfiguration(key, value);
  // A value stored one byte per character (by an earlier build, or by hand
  // in another encoding) is no UTF-8 text: it is not sent.
  const std::string refusal = FCUtf8Refusal("the value of " + std::string(key != nullptr ? key : ""), value);
  // Answered as a fault, which keeps an unreadable value apart from an empty one: that is sent as
  // an empty text.
  if (!refusal.empty()) {
    FCLOG(2, "GetGlobalConfiguration() " << FCEscapeControls(refusal) << ", not sent");
    return -1;
  }
  *resultValue = AnswerString(value.c_str());
  return 0;
}

int NUBRAServer::GetAllConnections(char*, char** listOfConnections)
{
  Clear(listOfConnections);
  std::string list;
  // The returned count is not used: the list goes out as the command interface wrote it, without
  // the comparison GetAllConnectionStatus makes.
  m_commandInterface->GetAllConnection(list);
  *listOfConnections = AnswerString(list.c_str());
  return 0;
}

int NUBRAServer::Command(char* accessToken, int command, char* param, int* result)
{
  Clear(result);
  if (command < kFirstManagerCommand) {
    FCLOG(16, "Command(" << command << ") invoking super class");
    return CNubraS::Command(accessToken, command, param, result);
  }
  FCLOG(16, "Command(" << command << ") invoking TrunkhostManager Command ");
  // A missing parameter or one that is no number becomes 0, so "x" with command 2000 runs as
  // Command(2000, 0).
  int data = 0;
  if (param != nullptr && !ParseInt(param, data))
    data = 0;
  *result = m_commandInterface->Command(command, data);
  // The result doubles as the return value: 3 reaches the client as result 3, while -1 becomes a
  // fault.
  return *result;
}

// ---- software files ---------------------------------------------------------------------

PString NUBRAServer::GetCurrentSoftwareFile()
{
  // An empty path means there is nothing to serve: no file is named, transfer is off, or the name
  // is not a bare one.
  const std::string name = m_commandInterface->GetCurrentSoftwareFile();
  if (name.empty() || !m_files.Enabled())
    return PString();
  // Has to come before the path is built: "../image.mvb" would otherwise lead out of the transfer
  // folder.
  if (!SoapFileNameIsSafe(name.c_str())) {
    FCLOG(2, "GetCurrentSoftwareFile(): currentFilename is not a bare file name, not served");
    return PString();
  }
  return PString(m_files.FolderPath(name));
}

int NUBRAServer::GetCurrentSoftwareSize()
{
  return m_commandInterface->GetCurrentSoftwareSize();
}

PString NUBRAServer::GetCurrentSoftwareVersionName()
{
  return PString(m_commandInterface->GetCurrentSoftwareVersionName());
}
