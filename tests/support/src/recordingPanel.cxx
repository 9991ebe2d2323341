/*
 * Turns each panel callback into a line of text and keeps the lines in order of arrival, so a test
 * can compare what a data connection reported with what it expected. The callbacks build their
 * text, mostly with Format, and pass it to Note, which appends it to one list under m_mutex. Tests
 * read that list through copies, wait for it to reach a length, or clear it between steps. The
 * endpoint also chooses which kind of data connection is created for a call.
 */
#include <testsupport/recordingPanel.h>
#include <testsupport/waitFor.h>

#include <iax2/calls/iax2Connection.h>
#include <marvenor/marvenordataconnection.h>
#include <xamb/connection/xambdataconnection.h>
#include <ptlib/tsamutex.h>

#include <cstdio>

namespace paneltest {

// Both connection types need the IAX2 side of the call, so a null call or one of another type
// gives no connection: dynamic_cast yields null in either case. The kind is read at each creation,
// so changing m_kind affects later connections and leaves existing ones as they are.
CDataConnection* RecordingPanelEndpoint::CreateConnection(const PString& token, OpalConnection* call)
{
  auto* iax2 = dynamic_cast<XambIAX2Connection*>(call);
  if (iax2 == nullptr)
    return nullptr;
  if (m_kind.load() == MatrixProtocol)
    return new CMarvenorDataConnection(*this, token, *iax2);
  return new CXambDataConnection(*this, token, *iax2);
}

void RecordingPanelEndpoint::Note(const PString& token, const std::string& text)
{
  TsaLockGuard lock(m_mutex);
  // The token is stored beside the text and not inside it, so the same callback on two connections
  // gives equal texts that differ only in their token. Both are held as std::string, independent
  // of the caller's PString.
  m_calls.push_back(Call{std::string(token.View()), text});
}

std::vector<RecordingPanelEndpoint::Call> RecordingPanelEndpoint::Calls()
{
  TsaLockGuard lock(m_mutex);
  return m_calls;
}

std::vector<std::string> RecordingPanelEndpoint::Texts()
{
  std::vector<std::string> texts;
  // Calls() returns a copy that lives until the loop ends, so the lock is not held while the texts
  // are gathered, and callbacks arriving meanwhile do not disturb the loop.
  for (const Call& c : Calls())
    texts.push_back(c.text);
  return texts;
}

size_t RecordingPanelEndpoint::Count()
{
  TsaLockGuard lock(m_mutex);
  return m_calls.size();
}

// The count runs from the last Clear, not from the moment of this call. With 3 calls already
// recorded, waiting for one more means passing 4; passing 1 is met at once. Extra calls also
// satisfy the wait, since the test is "at least n".
bool RecordingPanelEndpoint::WaitForCount(size_t n, int ms)
{
  return testsupport::WaitFor([&] { return Count() >= n; }, ms);
}

// Restarts the count that WaitForCount compares with. A callback still under way on another thread
// can add its entry just after this, so let the link settle before clearing.
void RecordingPanelEndpoint::Clear()
{
  TsaLockGuard lock(m_mutex);
  m_calls.clear();
}

// ------------------------------------------------------------ link events

void RecordingPanelEndpoint::OnConnected(const PString& token)
{
  // Callbacks without arguments besides the token write their text out by hand, with empty
  // brackets.
  Note(token, "OnConnected()");
}

void RecordingPanelEndpoint::OnDisconnected(const PString& token)
{
  Note(token, "OnDisconnected()");
}

// ------------------------------------------------------------ server protocol

void RecordingPanelEndpoint::OnReceivePartition(const PString& token, int code)
{
  // The short form, with a code alone, and the long form below are recorded under the same name,
  // so a test tells them apart by their arguments.
  Note(token, Format("OnReceivePartition", code));
}
void RecordingPanelEndpoint::OnReceivePartition(const PString& token, uint32_t id, const PString& name,
                                                const PString& description, int seq, int total)
{
  // The arguments are recorded in parameter order, and seq and total are noted as they come.
  // Nothing is put together here: a list sent in three parts makes three entries, which matters
  // when choosing n for WaitForCount.
  Note(token, Format("OnReceivePartition", id, name, description, seq, total));
}
void RecordingPanelEndpoint::OnReceiveRole(const PString& token, int code)
{
  Note(token, Format("OnReceiveRole", code));
}
void RecordingPanelEndpoint::OnReceiveRole(const PString& token, uint32_t id, const PString& name,
                                           const PString& description, int seq, int total)
{
  Note(token, Format("OnReceiveRole", id, name, description, seq, total));
}
void RecordingPanelEndpoint::OnReceiveConf(const PString& token, int replyId)
{
  // The short form carries a reply id here, where the neighbouring callbacks carry a code.
  Note(token, Format("OnReceiveConf", replyId));
}
void RecordingPanelEndpoint::OnReceiveConf(const PString& token, uint64_t conferenceId, const PString& name,
                                           const PString& keyName, int ifb, int permission, int seq, int total)
{
  Note(token, Format("OnReceiveConf", conferenceId, name, keyName, ifb, permission, seq, total));
}
void RecordingPanelEndpoint::OnReceiveContactGroup(const PString& token, int code)
{
  Note(token, Format("OnReceiveContactGroup", code));
}
void RecordingPanelEndpoint::OnReceiveContactGroup(const PString& token, int operation, uint32_t groupId,
                                                   const PString& name, int seq, int total)
{
  // The operation comes ahead of the ids, so an expected text starts with it and not with groupId.
  Note(token, Format("OnReceiveContactGroup", operation, groupId, name, seq, total));
}
void RecordingPanelEndpoint::OnReceiveContact(const PString& token, int code)
{
  Note(token, Format("OnReceiveContact", code));
}
void RecordingPanelEndpoint::OnReceiveContact(const PString& token, int operation, uint32_t contactId, uint32_t groupId,
                                              int status, uint64_t address, const PString& entry, int seq, int total)
{
  // Two ids stand side by side, the contact first and its group second; swapping them would still
  // compile, as both are uint32_t.
  Note(token, Format("OnReceiveContact", operation, contactId, groupId, status, address, entry, seq, total));
}
void RecordingPanelEndpoint::OnReceiveConfUpdate(const PString& token, uint64_t conferenceId, uint32_t state)
{
  Note(token, Format("OnReceiveConfUpdate", conferenceId, state));
}
void RecordingPanelEndpoint::OnReceiveDialExtensionResponse(const PString& token, int result)
{
  Note(token, Format("OnReceiveDialExtensionResponse", result));
}
void RecordingPanelEndpoint::OnReceiveContactFound(const PString& token, int contactId, const PString& userName,
                                                   const PString& entry, int seq, int total)
{
  Note(token, Format("OnReceiveContactFound", contactId, userName, entry, seq, total));
}
void RecordingPanelEndpoint::OnReceiveResponse(const PString& token, int code, int result)
{
  // Holds the code first and the result second. Both are int, so the order in the text is the only
  // thing that tells them apart.
  Note(token, Format("OnReceiveResponse", code, result));
}
void RecordingPanelEndpoint::OnReceiveStatusUpdate(const PString& token, uint32_t userId, int status, uint64_t address,
                                                   int talking, int seq, int total)
{
  Note(token, Format("OnReceiveStatusUpdate", userId, status, address, talking, seq, total));
}
void RecordingPanelEndpoint::OnReceiveAuthentication(const PString& token, uint64_t userId, uint64_t address, int seq,
                                                     int total)
{
  Note(token, Format("OnReceiveAuthentication", userId, address, seq, total));
}
void RecordingPanelEndpoint::OnReceiveInvite(const PString& token, int kind, const PString& userName,
                                             uint64_t conferenceId, uint64_t address, int seq, int total)
{
  // The kind leads the text, which keeps different invites apart although they share one callback.
  // The conference id comes before the address, and both are 64 bits wide.
  Note(token, Format("OnReceiveInvite", kind, userName, conferenceId, address, seq, total));
}
void RecordingPanelEndpoint::OnReceiveChatMsg(const PString& token, uint32_t contactId, const PString& userName,
                                              const PString& text, uint64_t address, int seq, int total)
{
  Note(token, Format("OnReceiveChatMsg", contactId, userName, text, address, seq, total));
}
void RecordingPanelEndpoint::OnReceivePreferences(const PString& token, const PString& preferences)
{
  // The preferences are recorded as one string, without being parsed, so a test compares the whole
  // of it.
  Note(token, Format("OnReceivePreferences", preferences));
}
void RecordingPanelEndpoint::OnReceiveForceDisconnect(const PString& token, const PString& reason,
                                                      const PString& parameter)
{
  Note(token, Format("OnReceiveForceDisconnect", reason, parameter));
}
void RecordingPanelEndpoint::OnReceiveConfParticipant(const PString& token, int type, uint64_t conferenceId,
                                                      uint64_t participantId, int state, const PString& displayName,
                                                      int seq, int total)
{
  Note(token, Format("OnReceiveConfParticipant", type, conferenceId, participantId, state, displayName, seq, total));
}
void RecordingPanelEndpoint::OnReceiveChangePw(const PString& token, CDataConnection::ResponseResult result)
{
  // The enum is recorded by its number, so expected texts depend on the numeric values of
  // ResponseResult and change if its members are reordered.
  Note(token, Format("OnReceiveChangePw", int(result)));
}
void RecordingPanelEndpoint::OnReceiveContactICMode(const PString& token, uint32_t contactId, int mode, int seq,
                                                    int total)
{
  // The text has the same shape as that of OnReceiveContactIFBMode below; only the callback name
  // separates the two.
  Note(token, Format("OnReceiveContactICMode", contactId, mode, seq, total));
}
void RecordingPanelEndpoint::OnReceiveContactIFBMode(const PString& token, uint32_t contactId, int mode, int seq,
                                                     int total)
{
  Note(token, Format("OnReceiveContactIFBMode", contactId, mode, seq, total));
}
void RecordingPanelEndpoint::OnReceiveAltCredentials(const PString& token, int replyId, const PString& host,
                                                     const PString& userName, const PString& password,
                                                     const PString& remaining, int seq, int total)
{
  // The four strings follow each other in parameter order, so two of them exchanged by a decoder
  // show up as a changed text.
  Note(token, Format("OnReceiveAltCredentials", replyId, host, userName, password, remaining, seq, total));
}
void RecordingPanelEndpoint::OnReceiveChannelStatusUpdate(const PString& token, uint32_t id, int status,
                                                          uint64_t address, uint32_t masterId,
                                                          const PString& masterName, int inputs, int outputs, int seq,
                                                          int total)
{
  // The id and status of the channel come first and those of its master after the address,
  // followed by the port counts.
  Note(token,
       Format("OnReceiveChannelStatusUpdate", id, status, address, masterId, masterName, inputs, outputs, seq, total));
}
void RecordingPanelEndpoint::OnReceiveAvailableChannel(const PString& token, int messageId, uint32_t channelId,
                                                       const PString& displayName, int status, uint32_t masterId,
                                                       const PString& masterName, const PString& extra, int seq,
                                                       int total)
{
  Note(token,
       Format("OnReceiveAvailableChannel", messageId, channelId, displayName, status, masterId, masterName, extra, seq,
              total));
}
void RecordingPanelEndpoint::OnReceiveChannelContact(const PString& token, int messageId, uint32_t channelId,
                                                     const PString& displayName, const PString& keyName,
                                                     FCGlobals::permission_t permission, int status, uint64_t address,
                                                     uint32_t masterId, const PString& masterName, int inputs,
                                                     int outputs, int seq, int total)
{
  // As with the other enums, permission is recorded as its number, between the key name and the
  // status.
  Note(token,
       Format("OnReceiveChannelContact", messageId, channelId, displayName, keyName, int(permission), status, address,
              masterId, masterName, inputs, outputs, seq, total));
}
void RecordingPanelEndpoint::OnReceiveChannelConfiguration(const PString& token, int messageId, uint32_t channelId,
                                                           const PString& loginName, const PString& loginPassword,
                                                           const PString& displayName, const PString& keyName,
                                                           int direction, int portIndex, int autoConnect, int seq,
                                                           int total)
{
  // The texts come in the order login name, login password, display name, key name; direction
  // precedes portIndex, the reverse of OnReceiveChannelConfigurationDeleted.
  Note(token,
       Format("OnReceiveChannelConfiguration", messageId, channelId, loginName, loginPassword, displayName, keyName,
              direction, portIndex, autoConnect, seq, total));
}
void RecordingPanelEndpoint::OnReceiveChannelConference(const PString& token, int messageId, uint32_t channelId,
                                                        uint64_t conferenceId, const PString& displayName,
                                                        FCGlobals::permission_t permission, int seq, int total)
{
  Note(token,
       Format("OnReceiveChannelConference", messageId, channelId, conferenceId, displayName, int(permission), seq,
              total));
}
void RecordingPanelEndpoint::OnReceiveChannelConfigurationDeleted(const PString& token, int port, int direction)
{
  // Here the port comes before the direction.
  Note(token, Format("OnReceiveChannelConfigurationDeleted", port, direction));
}

// ------------------------------------------------------------ matrix protocol

void RecordingPanelEndpoint::OnMatriceReset()
{
  // This callback and the others without a token go through the Note form that takes the text
  // alone.
  Note("OnMatriceReset()");
}
void RecordingPanelEndpoint::OnPanelTypeRequest()
{
  Note("OnPanelTypeRequest()");
}
void RecordingPanelEndpoint::OnDialStopped(const PString& token)
{
  Note(token, "OnDialStopped()");
}
void RecordingPanelEndpoint::OnDialStarted(const PString& token)
{
  Note(token, "OnDialStarted()");
}
void RecordingPanelEndpoint::OnQntHandleNetworkConfigurationData(const QntNetworkConfigurationData* d)
{
  // The structure is read field by field during the call and no pointer to it is kept. It must not
  // be null, as d is dereferenced without a test.
  Note(Format("OnQntHandleNetworkConfigurationData", d->channel, d->min_jb, d->max_jb, d->codec, d->fec_level,
              d->silencesuppr, d->noisefilter, d->echocancel, d->reserved));
}
void RecordingPanelEndpoint::OnQntHandleTextDataUnicode(int key, char16_t const* text, unsigned char length)
{
  // The characters as four hexadecimal digits each: what the panel model takes.
  std::string units;
  // The length counts 16-bit units, not bytes or whole characters: a character outside the basic
  // plane takes two units and shows as two groups. The text "Hi" becomes "0048 0069", and a length
  // of 0 gives an empty string without touching text.
  for (unsigned i = 0; i < length; ++i) {
    char unit[8];
    // The separator goes before each unit except the first. The longest piece is a blank, four
    // digits and the closing zero, 6 bytes, which fits the buffer of 8.
    std::snprintf(unit, sizeof(unit), "%s%04x", i == 0 ? "" : " ", unsigned(text[i]));
    units += unit;
  }
  Note(Format("OnQntHandleTextDataUnicode", key, unsigned(length), units));
}
void RecordingPanelEndpoint::OnQntHandleIndicationData(BYTE key, BYTE page, BYTE region, BYTE rateId, BYTE indication,
                                                       BYTE value)
{
  Note(Format("OnQntHandleIndicationData", key, page, region, rateId, indication, value));
}
void RecordingPanelEndpoint::OnQntHandleMultiPotPos(BYTE first, BYTE second, BYTE third, BYTE fourth,
                                                    const BYTE* positions)
{
  // The panel core reads the third position.
  Note(Format("OnQntHandleMultiPotPos", first, second, third, fourth,
              positions == nullptr ? std::string("null") : std::to_string(positions[2])));
}

}  // namespace paneltest
