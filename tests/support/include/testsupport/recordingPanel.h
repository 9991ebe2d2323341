// The panel side of a data call for the protocol tests: a data endpoint
// that makes, for each call, the data connection of the protocol the test
// chose (as the application chooses it by the call's kind: 0 the server,
// 1 the matrix controller) and records every callback it receives, in
// order, as "Name(arg,arg,...)" with the token apart.
#pragma once

#include <iax2/data/iax2DataEndpoint.h>
#include <testsupport/callFormat.h>
#include <ptlib/tsamutex.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace paneltest {

using testsupport::Format;

// Stands in for the panel in a data call. The endpoint's callbacks come in as overrides, each
// named call becomes one entry in m_calls, and the test reads the entries back through Calls,
// Texts, Count or WaitForCount. Callbacks and test may be on different threads, so the list is
// shared under m_mutex, while the protocol choice is a separate atomic that needs no lock. The
// order of use matters: SetKind comes before the connection is made, then the call runs, then the
// test waits for a count before it looks at entries.
class RecordingPanelEndpoint : public Iax2DataEndpoint {
 public:
  enum Kind { ServerProtocol = 0, MatrixProtocol = 1 };

  explicit RecordingPanelEndpoint(const HdlcLinkSettings& settings = HdlcLinkSettings()) : Iax2DataEndpoint(settings) {}

  // The protocol of the connections made from now on.
  void SetKind(Kind kind) { m_kind = kind; }
  // The kind takes effect here, once per connection, so changing it later leaves existing
  // connections as they are. Without a SetKind call a test gets the server protocol.
  CDataConnection* CreateConnection(const PString& token, OpalConnection* call) override;

  // The token stays out of the text so that a test can write down the expected text without
  // knowing the token of the call.
  struct Call {
    std::string token;  // the token the callback received ("-" for callbacks without one)
    std::string text;
  };
  // Returns a copy, so a test can walk through it while further callbacks are being recorded; a
  // reference would be read outside m_mutex.
  std::vector<Call> Calls();
  // The texts alone, in order.
  std::vector<std::string> Texts();
  // A snapshot that may be out of date once it returns; to wait for a callback use WaitForCount.
  size_t Count();
  // Check the result before indexing into Calls(): on false the entries waited for may not be
  // there.
  bool WaitForCount(size_t n, int ms = 10000);
  // A callback still on its way when this is called is recorded afterwards, so let the call settle
  // first.
  void Clear();

  // ---- link events
  void OnConnected(const PString& token) override;
  // Override on these callbacks turns a changed base signature into a compile error; without it
  // the callback would silently go unrecorded.
  void OnDisconnected(const PString& token) override;

  // ---- server protocol
  void OnReceivePartition(const PString& token, int code) override;
  // Both overloads are overridden because declaring just one would hide the other from calls
  // through this class. The number of arguments tells them apart: five after the token here, one
  // in the form with a code.
  void OnReceivePartition(const PString& token, uint32_t id, const PString& name, const PString& description, int seq,
                          int total) override;
  void OnReceiveRole(const PString& token, int code) override;
  void OnReceiveRole(const PString& token, uint32_t id, const PString& name, const PString& description, int seq,
                     int total) override;
  void OnReceiveConf(const PString& token, int replyId) override;
  // Conference ids are 64 bits wide, unlike the 32-bit partition and role ids; narrowing one would
  // turn 4294967297 into 1.
  void OnReceiveConf(const PString& token, uint64_t conferenceId, const PString& name, const PString& keyName, int ifb,
                     int permission, int seq, int total) override;
  void OnReceiveContactGroup(const PString& token, int code) override;
  void OnReceiveContactGroup(const PString& token, int operation, uint32_t groupId, const PString& name, int seq,
                             int total) override;
  void OnReceiveContact(const PString& token, int code) override;
  void OnReceiveContact(const PString& token, int operation, uint32_t contactId, uint32_t groupId, int status,
                        uint64_t address, const PString& entry, int seq, int total) override;
  void OnReceiveConfUpdate(const PString& token, uint64_t conferenceId, uint32_t state) override;
  void OnReceiveDialExtensionResponse(const PString& token, int result) override;
  // contactId is a signed int here but uint32_t in OnReceiveContact, so an id of 4294967295 there
  // corresponds to -1 here.
  void OnReceiveContactFound(const PString& token, int contactId, const PString& userName, const PString& entry,
                             int seq, int total) override;
  void OnReceiveResponse(const PString& token, int code, int result) override;
  void OnReceiveStatusUpdate(const PString& token, uint32_t userId, int status, uint64_t address, int talking, int seq,
                             int total) override;
  // userId has 64 bits here and 32 in OnReceiveStatusUpdate.
  void OnReceiveAuthentication(const PString& token, uint64_t userId, uint64_t address, int seq, int total) override;
  void OnReceiveInvite(const PString& token, int kind, const PString& userName, uint64_t conferenceId, uint64_t address,
                       int seq, int total) override;
  void OnReceiveChatMsg(const PString& token, uint32_t contactId, const PString& userName, const PString& text,
                        uint64_t address, int seq, int total) override;
  void OnReceivePreferences(const PString& token, const PString& preferences) override;
  void OnReceiveForceDisconnect(const PString& token, const PString& reason, const PString& parameter) override;
  void OnReceiveConfParticipant(const PString& token, int type, uint64_t conferenceId, uint64_t participantId,
                                int state, const PString& displayName, int seq, int total) override;
  void OnReceiveChangePw(const PString& token, CDataConnection::ResponseResult result) override;
  void OnReceiveContactICMode(const PString& token, uint32_t contactId, int mode, int seq, int total) override;
  void OnReceiveContactIFBMode(const PString& token, uint32_t contactId, int mode, int seq, int total) override;
  void OnReceiveAltCredentials(const PString& token, int replyId, const PString& host, const PString& userName,
                               const PString& password, const PString& remaining, int seq, int total) override;
  void OnReceiveChannelStatusUpdate(const PString& token, uint32_t id, int status, uint64_t address, uint32_t masterId,
                                    const PString& masterName, int inputs, int outputs, int seq, int total) override;
  void OnReceiveAvailableChannel(const PString& token, int messageId, uint32_t channelId, const PString& displayName,
                                 int status, uint32_t masterId, const PString& masterName, const PString& extra,
                                 int seq, int total) override;
  void OnReceiveChannelContact(const PString& token, int messageId, uint32_t channelId, const PString& displayName,
                               const PString& keyName, FCGlobals::permission_t permission, int status, uint64_t address,
                               uint32_t masterId, const PString& masterName, int inputs, int outputs, int seq,
                               int total) override;
  void OnReceiveChannelConfiguration(const PString& token, int messageId, uint32_t channelId, const PString& loginName,
                                     const PString& loginPassword, const PString& displayName, const PString& keyName,
                                     int direction, int portIndex, int autoConnect, int seq, int total) override;
  void OnReceiveChannelConference(const PString& token, int messageId, uint32_t channelId, uint64_t conferenceId,
                                  const PString& displayName, FCGlobals::permission_t permission, int seq,
                                  int total) override;
  // Port comes before direction, the reverse of OnReceiveChannelConfiguration: port 3 with
  // direction 1 is 3,1 here and 1,3 there.
  void OnReceiveChannelConfigurationDeleted(const PString& token, int port, int direction) override;

  // ---- matrix protocol (no token)
  void OnMatriceReset() override;
  void OnPanelTypeRequest() override;
  // Unlike the other matrix callbacks, this one and OnDialStarted do have a token parameter.
  void OnDialStopped(const PString& token) override;
  void OnDialStarted(const PString& token) override;
  // Call holds strings only, so whatever is to be recorded from data must become text before the
  // callback returns.
  void OnQntHandleNetworkConfigurationData(const QntNetworkConfigurationData* data) override;
  void OnQntHandleTextDataUnicode(int key, char16_t const* text, unsigned char length) override;
  // BYTE is an unsigned character type: an ostream writes the value 65 as the letter A unless it
  // is widened to an integer first.
  void OnQntHandleIndicationData(BYTE key, BYTE page, BYTE region, BYTE rateId, BYTE indication, BYTE value) override;
  // positions is a bare pointer and carries no length of its own.
  void OnQntHandleMultiPotPos(BYTE first, BYTE second, BYTE third, BYTE fourth, const BYTE* positions) override;

 private:
  // The form without a token forwards here with "-", so callbacks of both sorts share one sequence
  // and their relative order is kept.
  void Note(const PString& token, const std::string& text);
  void Note(const std::string& text) { Note(PString("-"), text); }

  // Atomic so that a test can switch the protocol while another thread is making a connection,
  // without taking m_mutex.
  std::atomic<Kind> m_kind{ServerProtocol};
  // Not mutable, which is why readers such as Calls and Count are not const.
  TsaMutex m_mutex;
  std::vector<Call> m_calls TSA_GUARDED_BY(m_mutex);
};

}  // namespace paneltest
