// The panel data endpoint: protocol choice and the reports to the core.
#include <keystation/panel/panelDataEndPoint.h>

#include <keystation/panel/softPanel.h>

#include <marvenor/marvenordataconnection.h>
#include <mediaengine/callInfo.h>
#include <mediaengine/pelmarinPcssConnection.h>
#include <xamb/connection/xambdataconnection.h>

#include <iax2/calls/iax2Connection.h>

#include <basekit/fcLogger.h>
#include <opal/call.h>

// Calls one method of the core if there is one, and otherwise does nothing, in which case the
// arguments are not evaluated either. What Core() returns is held in core_ for the whole call, so
// the object tested is the one used. The do/while(0) makes the macro a single statement, so it
// stays correct under an if without braces. It drops any return value, so a method that needs one
// must call Core() itself.
#define PDATAEP_FORWARD(operation, ...) \
  do {                                  \
    if (const auto core_ = Core())      \
      core_->operation(__VA_ARGS__);    \
  } while (0)

CPanelDataEndPoint::CPanelDataEndPoint(CSoftPanel* core) : m_core(core)
{
  FCLOG(8, "[PDataEP]CTOR");
}

CPanelDataEndPoint::~CPanelDataEndPoint()
{
  FCLOG(8, "[PDataEP]~CPanelDataEndPoint::");
}

// A core given explicitly wins. Otherwise the installed one is used, if it really is a CSoftPanel:
// dynamic_cast gives null for another kind of core, and then there is nothing to report to. The
// second initializer reads m_report, so the class must declare m_report before m_core, because
// members are initialized in order of declaration.
CPanelDataEndPoint::CoreReport::CoreReport(CSoftPanel* given)
    : m_report(IPanelCore::Current()),
      m_core(given != nullptr           ? given
                 : m_report.Installed() ? dynamic_cast<CSoftPanel*>(&*m_report)
                                        : nullptr)
{}

// Chooses the data connection for a call in two steps: finds the call's kind here, then lets
// CreateConnectionOfKind make the matching object. Null means the call gets no data connection, so
// callers must expect it.
CDataConnection* CPanelDataEndPoint::CreateConnection(const PString& token, OpalConnection* call)
{
  FCLOG(8, "[PDataEP]CreateConnection(): UIId=" << 3);
  // Has to come first, since GetCall is reached through this pointer.
  if (call == nullptr)
    return nullptr;
  // The IAX2 connection does not keep the call's kind: the PC-sound
  // connection of the same call does.
  OpalCall& owner = call->GetCall();
  // Looks through the connections of the call for the PC-sound one. The cast gives null for other
  // types, so with an IAX2 connection at index 0 and the PC-sound one at index 1, the first is
  // passed over and the second supplies the kind.
  for (PINDEX i = 0; i < owner.GetConnectionCount(); ++i) {
    PSafePtr<CPelmarinPcssConnection> pcss = PSafePtrCast<CPelmarinPcssConnection>(owner.GetConnection(i));
    // The first PC-sound connection settles it: if its kind has no data connection, the null is
    // returned and the search does not go on.
    if (pcss != nullptr)
      return CreateConnectionOfKind(pcss->GetCallInfo().kind, token, call);
  }
  FCLOG(2, "[PDataEP]CreateConnection(): no PC-sound connection in the call, no data connection");
  return nullptr;
}

// Maps a call kind to its protocol class. Both classes are built on the IAX2 connection, so any
// other type of connection yields null before the kind is looked at.
CDataConnection* CPanelDataEndPoint::CreateConnectionOfKind(int kind, const PString& token, OpalConnection* call)
{
  auto* iax2 = dynamic_cast<XambIAX2Connection*>(call);
  if (iax2 == nullptr)
    return nullptr;
  // A new kind needs a case here, or it ends in the default with a log line and null. The object
  // comes from a plain new and this method keeps no pointer to it.
  switch (kind) {
    case kMatrixCall:
      return new CMarvenorDataConnection(*this, token, *iax2);
    case kServerCall:
      return new CXambDataConnection(*this, token, *iax2);
    default:
      FCLOG(2, "[PDataEP]CreateConnection(): call kind " << kind << " has no data connection");
      return nullptr;
  }
}

// This report arrives without a token, so the token is asked of the core. That needs a return
// value, which is why the forwarding macro is not used.
void CPanelDataEndPoint::OnMatriceReset()
{
  FCLOG(8, "[PDataEP]OnMatriceReset()");
  const auto core = Core();
  if (!core)
    return;
  const PString token = core->GetQntDataToken();
  // With no token there is no connection to name, so the reset is dropped.
  if (!token.IsEmpty())
    SetPanelReset(token, 0);
}

// Only logged; nothing is reported to the core.
void CPanelDataEndPoint::OnPanelTypeRequest()
{
  FCLOG(8, "[PDataEP]OnPanelTypeRequest()");
}

void CPanelDataEndPoint::OnDialStopped(const PString& token)
{
  FCLOG(8, "[PDataEP]OnDialStopped()");
  PDATAEP_FORWARD(SetDialStopped, token);
}

void CPanelDataEndPoint::OnDialStarted(const PString& token)
{
  FCLOG(8, "[PDataEP]OnDialStarted()");
  PDATAEP_FORWARD(SetDialStarted, token);
}

void CPanelDataEndPoint::OnVolume(const PString& token, int line, int volume)
{
  FCLOG(8, "[PDataEP]OnVolume( token:" << token << ", audioLine:" << line << ", volume:" << volume);
  PDATAEP_FORWARD(SetVolume, token, line, volume);
}

// Ends in the same SetPanelReset as OnMatriceReset, but takes the token from the connection, so
// the core need not be asked for it.
void CPanelDataEndPoint::OnReset(CDataConnection& connection)
{
  FCLOG(8, "[PDataEP]OnReset()");
  SetPanelReset(connection.GetToken(), 0);
}

void CPanelDataEndPoint::OnConnected(const PString& token)
{
  FCLOG(8, "[PDataEP]OnConnected()");
  PDATAEP_FORWARD(SetConnected, token);
}

// The loss of the data connection reaches the core as a hang-up of the current call, not as a mere
// change of state.
void CPanelDataEndPoint::OnDisconnected(const PString& token)
{
  FCLOG(8, "[PDataEP]OnDisconnected()");
  PDATAEP_FORWARD(HangupCurrentCall, token);
}

// Only logged, like the panel type request; the page is not passed on.
void CPanelDataEndPoint::OnSetCurrentPage(int page, int /*unused*/)
{
  FCLOG(8, "[PDataEP]OnSetCurrentPage(): page number = " << page);
}

// Several reports come in two forms with one name: a short one with just a code, and a long one
// with an item's data. The number of arguments picks the form, here and again in the core, so both
// must keep their parameter lists distinct.
void CPanelDataEndPoint::OnReceivePartition(const PString& token, int code)
{
  PDATAEP_FORWARD(ReceivePartition, token, code);
}

// seq and total are handed on as received. This class does not collect or count items, so putting
// a series together is left to the receiver.
void CPanelDataEndPoint::OnReceivePartition(const PString& token, uint32_t id, const PString& name,
                                            const PString& description, int seq, int total)
{
  FCLOG(8, "[PDataEP]OnReceivePartition( token:" << token);
  PDATAEP_FORWARD(ReceivePartition, token, id, name, description, seq, total);
}

void CPanelDataEndPoint::OnReceiveRole(const PString& token, int code)
{
  PDATAEP_FORWARD(ReceiveRole, token, code);
}

void CPanelDataEndPoint::OnReceiveRole(const PString& token, uint32_t id, const PString& name,
                                       const PString& description, int seq, int total)
{
  FCLOG(8, "[PDataEP]OnReceiveRole() id:" << id << ", name:" << name);
  PDATAEP_FORWARD(ReceiveRole, token, id, name, description, seq, total);
}

// The short form for conferences. The int is a reply id, not a conference id, which is 64 bits
// wide in the long form.
void CPanelDataEndPoint::OnReceiveConf(const PString& token, int replyId)
{
  PDATAEP_FORWARD(ReceiveConf, token, replyId);
}

void CPanelDataEndPoint::OnReceiveConf(const PString& token, uint64_t conferenceId, const PString& name,
                                       const PString& keyName, int ifb, int permission, int seq, int total)
{
  FCLOG(8,
        "[PDataEP]OnReceiveConf( " << conferenceId << ", '" << name << "', '" << keyName
                                   << "', permissions:" << permission);
  PDATAEP_FORWARD(ReceiveConf, token, conferenceId, name, keyName, ifb, permission, seq, total);
}

void CPanelDataEndPoint::OnReceiveContactGroup(const PString& token, int code)
{
  PDATAEP_FORWARD(ReceiveContactGroup, token, code);
}

void CPanelDataEndPoint::OnReceiveContactGroup(const PString& token, int operation, uint32_t groupId,
                                               const PString& name, int seq, int total)
{
  PDATAEP_FORWARD(ReceiveContactGroup, token, operation, groupId, name, seq, total);
}

void CPanelDataEndPoint::OnReceiveContact(const PString& token, int code)
{
  PDATAEP_FORWARD(ReceiveContact, token, code);
}

// contactId and groupId are neighbours of the same type, so swapping them would compile without
// complaint. The order here must follow the core's method.
void CPanelDataEndPoint::OnReceiveContact(const PString& token, int operation, uint32_t contactId, uint32_t groupId,
                                          int status, uint64_t address, const PString& entry, int seq, int total)
{
  PDATAEP_FORWARD(ReceiveContact, token, operation, contactId, groupId, status, address, entry, seq, total);
}

// The unsigned state is handed on as an int. Values up to 2147483647 keep their meaning; a larger
// one, such as 4294967295, would arrive as -1 on the usual platforms.
void CPanelDataEndPoint::OnReceiveConfUpdate(const PString& token, uint64_t conferenceId, uint32_t state)
{
  PDATAEP_FORWARD(ReceiveConfUpdate, token, conferenceId, static_cast<int>(state));
}

void CPanelDataEndPoint::OnReceiveDialExtensionResponse(const PString& token, int result)
{
  PDATAEP_FORWARD(ReceiveDialExtensionResponse, token, result);
}

void CPanelDataEndPoint::OnReceiveContactFound(const PString& token, int contactId, const PString& userName,
                                               const PString& entry, int seq, int total)
{
  PDATAEP_FORWARD(ReceiveContactFound, token, contactId, userName, entry, seq, total);
}

// The core's method for this has a name outside the Receive pattern, so a search for
// ReceiveResponse will not find it.
void CPanelDataEndPoint::OnReceiveResponse(const PString& token, int code, int result)
{
  PDATAEP_FORWARD(ivpResponse, token, code, result);
}

void CPanelDataEndPoint::OnReceiveStatusUpdate(const PString& token, uint32_t userId, int status, uint64_t address,
                                               int talking, int seq, int total)
{
  // The log calls the value contactId while the parameter is userId; it is the same number.
  FCLOG(8, "[PDataEP]OnReceiveStatusUpdate(): contactId:" << userId << ", contactIVPAddress:" << address);
  PDATAEP_FORWARD(ReceiveStatusUpdate, token, userId, status, address, talking, seq, total);
}

// The order changes on the way: this method gets the user id first, the core gets the address
// first. Both are 64-bit numbers, so the compiler would not notice if the two were put back in the
// order of the parameters.
void CPanelDataEndPoint::OnReceiveAuthentication(const PString& token, uint64_t userId, uint64_t address, int seq,
                                                 int total)
{
  PDATAEP_FORWARD(ReceiveAuthentication, token, address, userId, seq, total);
}

void CPanelDataEndPoint::OnReceiveInvite(const PString& token, int kind, const PString& userName, uint64_t conferenceId,
                                         uint64_t address, int seq, int total)
{
  PDATAEP_FORWARD(ReceiveInvite, token, kind, userName, conferenceId, address, seq, total);
}

void CPanelDataEndPoint::OnReceiveChatMsg(const PString& token, uint32_t contactId, const PString& userName,
                                          const PString& text, uint64_t address, int seq, int total)
{
  // Not logged, so the message text does not reach the log from here.
  PDATAEP_FORWARD(ReceiveChatMsg, token, contactId, userName, text, address, seq, total);
}

void CPanelDataEndPoint::OnReceivePreferences(const PString& token, const PString& preferences)
{
  PDATAEP_FORWARD(ReceivePreferences, token, preferences);
}

void CPanelDataEndPoint::OnReceiveForceDisconnect(const PString& token, const PString& reason, const PString& parameter)
{
  PDATAEP_FORWARD(ReceiveForceDisconnect, token, reason, parameter);
}

void CPanelDataEndPoint::OnReceiveConfParticipant(const PString& token, int type, uint64_t conferenceId,
                                                  uint64_t participantId, int state, const PString& displayName,
                                                  int seq, int total)
{
  PDATAEP_FORWARD(ReceiveConfParticipant, token, type, conferenceId, participantId, state, displayName, seq, total);
}

void CPanelDataEndPoint::OnReceiveChangePw(const PString& token, CDataConnection::ResponseResult result)
{
  PDATAEP_FORWARD(ReceiveChangePw, token, result);
}

// Twin of OnReceiveContactIFBMode, with the same parameters. Only the core method called tells the
// two modes apart, so a mix-up would compile.
void CPanelDataEndPoint::OnReceiveContactICMode(const PString& token, uint32_t contactId, int mode, int seq, int total)
{
  PDATAEP_FORWARD(ReceiveContactICMode, token, contactId, mode, seq, total);
}

void CPanelDataEndPoint::OnReceiveContactIFBMode(const PString& token, uint32_t contactId, int mode, int seq, int total)
{
  PDATAEP_FORWARD(ReceiveContactIFBMode, token, contactId, mode, seq, total);
}

// Carries a password and is therefore a place where a log line in the style of the methods above
// would write it out.
void CPanelDataEndPoint::OnReceiveAltCredentials(const PString& token, int replyId, const PString& host,
                                                 const PString& userName, const PString& password,
                                                 const PString& remaining, int seq, int total)
{
  PDATAEP_FORWARD(ReceiveAltCredentials, token, replyId, host, userName, password, remaining, seq, total);
}

void CPanelDataEndPoint::OnReceiveChannelStatusUpdate(const PString& token, uint32_t id, int status, uint64_t address,
                                                      uint32_t masterId, const PString& masterName, int inputs,
                                                      int outputs, int seq, int total)
{
  PDATAEP_FORWARD(ReceiveChannelStatus, token, id, status, address, masterId, masterName, inputs, outputs, seq, total);
}

// The form without a master. It fills in master id 0 and an empty name, so the core sees one shape
// of report for both forms. The core cannot tell this form from a long one that carries those same
// values.
void CPanelDataEndPoint::OnReceiveAvailableChannel(const PString& token, int messageId, uint32_t channelId,
                                                   const PString& displayName, int status, const PString& extra,
                                                   int seq, int total)
{
  PDATAEP_FORWARD(ReceiveAvailableChannel, token, messageId, channelId, displayName, status, 0u, PString(), extra, seq,
                  total);
}

// The form with a master: ten parameters against eight, which is what separates the overloads.
void CPanelDataEndPoint::OnReceiveAvailableChannel(const PString& token, int messageId, uint32_t channelId,
                                                   const PString& displayName, int status, uint32_t masterId,
                                                   const PString& masterName, const PString& extra, int seq, int total)
{
  PDATAEP_FORWARD(ReceiveAvailableChannel, token, messageId, channelId, displayName, status, masterId, masterName,
                  extra, seq, total);
}

// Reaches the core as an observed channel, a different method from the one for available channels,
// although the first parameters are alike.
void CPanelDataEndPoint::OnReceiveChannelContact(const PString& token, int messageId, uint32_t channelId,
                                                 const PString& displayName, const PString& keyName,
                                                 FCGlobals::permission_t permission, int status, uint64_t address,
                                                 uint32_t masterId, const PString& masterName, int inputs, int outputs,
                                                 int seq, int total)
{
  PDATAEP_FORWARD(ReceiveObservedChannel, token, messageId, channelId, displayName, keyName, permission, status,
                  address, masterId, masterName, inputs, outputs, seq, total);
}

// Carries the channel's login password, so the same care with logging applies as for the
// alternative credentials. Direction comes before the port index here.
void CPanelDataEndPoint::OnReceiveChannelConfiguration(const PString& token, int messageId, uint32_t channelId,
                                                       const PString& loginName, const PString& loginPassword,
                                                       const PString& displayName, const PString& keyName,
                                                       int direction, int portIndex, int autoConnect, int seq,
                                                       int total)
{
  PDATAEP_FORWARD(ReceiveChannelConfiguration, token, messageId, channelId, loginName, loginPassword, displayName,
                  keyName, direction, portIndex, autoConnect, seq, total);
}

void CPanelDataEndPoint::OnReceiveChannelConference(const PString& token, int messageId, uint32_t channelId,
                                                    uint64_t conferenceId, const PString& displayName,
                                                    FCGlobals::permission_t permission, int seq, int total)
{
  PDATAEP_FORWARD(ReceiveChannelConf, token, messageId, channelId, conferenceId, displayName, permission, seq, total);
}

// Port comes before direction, the reverse of OnReceiveChannelConfiguration. Both are ints, so a
// swap would go unnoticed by the compiler.
void CPanelDataEndPoint::OnReceiveChannelConfigurationDeleted(const PString& token, int port, int direction)
{
  PDATAEP_FORWARD(ReceiveChannelConfigurationDeleted, token, port, direction);
}

// The pointer is handed on as it is, neither copied nor tested for null here.
void CPanelDataEndPoint::OnQntHandleNetworkConfigurationData(const QntNetworkConfigurationData* data)
{
  PDATAEP_FORWARD(QntHandleNetworkConfigurationData, data);
}

void CPanelDataEndPoint::OnQntHandleTextDataUnicode(int key, const PString& text)
{
  PDATAEP_FORWARD(QntHandleTextDataUnicode, key, text);
}

// The raw form of the text report: the text comes as a pointer with its length, which as an
// unsigned char can be 255 at most. The PString form above carries its own length.
void CPanelDataEndPoint::OnQntHandleTextDataUnicode(int key, char16_t const* text, unsigned char length)
{
  PDATAEP_FORWARD(QntHandleTextDataUnicode, key, text, length);
}

// Six values of the same type, told apart only by position, so the order has to match the core's
// method exactly.
void CPanelDataEndPoint::OnQntHandleIndicationData(BYTE key, BYTE page, BYTE region, BYTE rateId, BYTE indication,
                                                   BYTE value)
{
  PDATAEP_FORWARD(QntHandleIndicationData, key, page, region, rateId, indication, value);
}

// The positions come as a bare pointer with no parameter named as their length, and are passed on
// without being read here.
void CPanelDataEndPoint::OnQntHandleMultiPotPos(BYTE first, BYTE second, BYTE third, BYTE fourth, const BYTE* positions)
{
  PDATAEP_FORWARD(QntHandleMultiPotPos, first, second, third, fourth, positions);
}
