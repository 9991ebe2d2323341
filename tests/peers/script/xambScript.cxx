/*
 * Plays the server's side of the panel's message exchange. Receive records each frame from the
 * panel, then passes it to the handler set for its message id or, without one and while answering
 * is on, to Answer, which replies from a LoginScript. LinkUp speaks first, before any request has
 * come. Replies are built as header and body, given their two addresses by Frame and sent through
 * the FrameSink of the call. Script, handlers and recorded requests share m_mutex, which is
 * released before a handler runs or a frame is sent, so a handler may call back into this object.
 */
#include <peers/xambScript.h>

#include <testsupport/waitFor.h>

#include <message/ivpDataFrame.h>
#include <message/wireBytes.h>
#include <xamb/xambTexts.h>
#include <ptlib/tsamutex.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

using namespace xamb;

namespace peers {

// ------------------------------------------------------------ builders

namespace {

// The header and body of a message; a body that does not fit its size is a
// mistake in the script and stops the test program.
PBYTEArray Built(WORD id, BYTE seq, BYTE total, size_t bodySize, const std::function<bool(WireWriter&)>& body)
{
  // The 4 is the header: a two-byte id, then one byte each for sequence and total. A 16-byte body
  // thus makes a 20-byte message.
  PBYTEArray bytes(PINDEX(4 + bodySize));
  WireWriter w(bytes.GetPointer(), size_t(bytes.GetSize()));
  // The chain stops at the first write that fails. It catches a body larger than bodySize, not a
  // smaller one, so the size passed must be the sum of the fields written.
  if (!(w.WriteU16(id) && w.WriteU8(seq) && w.WriteU8(total) && body(w))) {
    std::fprintf(stderr, "fake server: message %u does not fit %zu bytes\n", unsigned(id), bodySize);
    std::abort();
  }
  return bytes;
}

}  // namespace

PBYTEArray Msg2x8(WORD id, uint64_t first, uint64_t second, BYTE seq, BYTE total)
{
  return Built(id, seq, total, 16, [&](WireWriter& w) { return w.WriteU64(first) && w.WriteU64(second); });
}

PBYTEArray Msg8_4_4(WORD id, uint64_t value64, uint32_t first, uint32_t second, BYTE seq, BYTE total)
{
  // 8 + 4 + 4 bytes fill the same 16-byte body as two 8-byte values.
  return Built(id, seq, total, 16,
               [&](WireWriter& w) { return w.WriteU64(value64) && w.WriteU32(first) && w.WriteU32(second); });
}

PBYTEArray Msg5x8(WORD id, uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e, BYTE seq, BYTE total)
{
  return Built(id, seq, total, 40, [&](WireWriter& w) {
    return w.WriteU64(a) && w.WriteU64(b) && w.WriteU64(c) && w.WriteU64(d) && w.WriteU64(e);
  });
}

PBYTEArray InList(const CKxMessage& message, int seq, int total)
{
  PBYTEArray bytes = message.GetData();
  // Overwrites the sequence and total where Built puts them, at offsets 2 and 3. The sequence
  // counts from 1, so the last of three carries 3 and 3. Data too short for a header is returned
  // unchanged.
  if (bytes.GetSize() >= CKxMessage::HeaderSize) {
    bytes[2] = BYTE(seq);
    bytes[3] = BYTE(total);
  }
  return bytes;
}

PBYTEArray Frame(const PBYTEArray& message, uint64_t first, uint64_t second)
{
  // The two addresses lie back to back at the start of the frame. XambScript::Send passes the
  // sender as the first and the panel as the second.
  IVP_DataFrame frame(message);
  frame.WriteAddressAt(0, IVPAddress(first));
  frame.WriteAddressAt(IVP_DataFrame::AddressSize, IVPAddress(second));
  return frame;
}

std::string Hex(const BYTE* bytes, size_t length)
{
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    // Room for the separator, two digits and the terminating null. The first byte has no
    // separator, so 0x0a and 0xff give "0a ff".
    char two[4];
    std::snprintf(two, sizeof(two), "%s%02x", i == 0 ? "" : " ", unsigned(bytes[i]));
    out += two;
  }
  return out;
}

// ------------------------------------------------------------ requests

WORD PanelRequest::Id() const
{
  return Message().GetId();
}

CKxMessage PanelRequest::Message() const
{
  const size_t header = size_t(IVP_DataFrame::HeaderSize);
  // The sizes are unsigned, so a frame shorter than its header would wrap the subtraction to a
  // huge length; it gives an empty message instead.
  return frame.size() >= header ? CKxMessage(frame.data() + header, PINDEX(frame.size() - header))
                                : CKxMessage(PBYTEArray());
}

PString PanelRequest::Text() const
{
  return CKxMsgStr(Message()).Deserialize();
}

// Decodes the body anew on each call, and fits only requests whose body is one number, such as the
// partition or role id that Answer looks up.
uint32_t PanelRequest::Value() const
{
  return CKxMsg1x4(Message()).Deserialize();
}

// The entries refer to each other by number, so change them together: conference 42 appears in
// three lists, contact group 5 is the contact's cgid, and channel 300 has both an available entry
// and a configuration. The passwords contain ':' and '@', which a reader of these texts must not
// take for separators.
LoginScript LoginScript::Standard()
{
  LoginScript s;
  s.userId = 7;
  s.panelAddress = 0x0001000200030004ull;
  s.partitions = {{1, "Main", "Main partition"}};
  s.roles = {{11, "Operator", "Console"}};
  s.conferences = {{42, "name=Studio;keyname=ST;ifb=0;permissions=2;desc=Studio A", "talk"}};
  s.userParticipants = {{42, 3, 8}};
  s.participants = {"confid=42;type=2;participantId=9;displayname=Line 1;status=1"};
  s.contactGroups = {{5, "Crew", "Studio crew"}};
  s.contacts = {"id=8;uname=ann;keyname=ANN;cgid=5;ivp=1:2:3:5;status=4;mode=0"};
  s.availableChannels = {
      {300, "displayName=Line 1;direction=3;status=1;master_id=7;master_dname=op;extraParam=x", "in"}};
  s.channelConfigurations = {
      {300, "loginName=line1;loginPassword=line-Pa55:w0rd;displayName=Line 1;keyname=L1;direction=3;portIndex=0",
       "cfg"}};
  s.preferences = "volume=50;theme=dark";
  s.altHost = "alt.example";
  s.altUser = "alt-user";
  s.altPassword = "alt-Pa55@w0rd";
  return s;
}

// ------------------------------------------------------------ server

XambScript::XambScript() : m_script(LoginScript::Standard()) {}

// An answer already under way keeps the copy it took for its contents, but Send reads the panel
// address afresh for each frame.
void XambScript::SetScript(const LoginScript& script)
{
  TsaLockGuard lock(m_mutex);
  m_script = script;
}

LoginScript XambScript::GetScript()
{
  TsaLockGuard lock(m_mutex);
  return m_script;
}

// Replaces an earlier handler for the same id. The handler takes the place of the scripted reply,
// so it must call Answer itself if that reply is wanted too; an empty handler brings the scripted
// reply back.
void XambScript::OnRequest(WORD id, Handler handler)
{
  TsaLockGuard lock(m_mutex);
  m_handlers[id] = std::move(handler);
}

bool XambScript::Send(FrameSink& link, const PBYTEArray& message, uint64_t source)
{
  // GetScript takes m_mutex, so this is called with the lock not held.
  const PBYTEArray frame = Frame(message, source, GetScript().panelAddress);
  return link.SendFrame(static_cast<const BYTE*>(frame), int(frame.GetSize())) >= 0;
}

std::vector<PanelRequest> XambScript::Requests()
{
  TsaLockGuard lock(m_mutex);
  return m_requests;
}

std::vector<WORD> XambScript::RequestIds()
{
  std::vector<WORD> ids;
  for (const PanelRequest& r : Requests())
    ids.push_back(r.Id());
  return ids;
}

size_t XambScript::RequestCount()
{
  TsaLockGuard lock(m_mutex);
  return m_requests.size();
}

bool XambScript::WaitForRequests(size_t count, int ms)
{
  // Counts everything recorded since the last ClearRequests, so requests that came before the wait
  // count too.
  return testsupport::WaitFor([&] { return RequestCount() >= count; }, ms);
}

bool XambScript::WaitForRequest(WORD id, PanelRequest* request, int ms)
{
  PanelRequest found;
  const bool ok = testsupport::WaitFor(
      [&] {
        const auto all = Requests();
        // Searches from the newest back, so of several requests with this id the latest is
        // returned. One recorded before the wait also matches; call ClearRequests first to wait
        // for a new one.
        auto it = std::find_if(all.rbegin(), all.rend(), [&](const PanelRequest& r) { return r.Id() == id; });
        if (it == all.rend())
          return false;
        found = *it;
        return true;
      },
      ms);
  // On a timeout the caller's request is left as it was; null is accepted when only the arrival
  // matters.
  if (ok && request != nullptr)
    *request = found;
  return ok;
}

void XambScript::ClearRequests()
{
  TsaLockGuard lock(m_mutex);
  m_requests.clear();
}

void XambScript::Receive(FrameSink& link, const BYTE* bytes, int length)
{
  PanelRequest request;
  // A negative length counts as zero, and the empty frame is still recorded.
  request.frame.assign(bytes, bytes + std::max(length, 0));
  const IVP_DataFrame frame(bytes, PINDEX(std::max(length, 0)));
  request.source = frame.GetSourceAddress().GetValue();
  request.destination = frame.GetDestinationAddress().GetValue();
  Handler handler;
  {
    // The request is recorded before it is answered, so a test that sees the reply's effect finds
    // the request in the list. The handler is copied out because it runs after the lock is
    // released, when OnRequest may already be replacing it.
    TsaLockGuard lock(m_mutex);
    m_requests.push_back(request);
    auto it = m_handlers.find(request.Id());
    if (it != m_handlers.end())
      handler = it->second;
  }
  // A handler runs even while answering is off; that switch silences only the scripted replies
  // here and in LinkUp.
  if (handler)
    handler(*this, link, request);
  else if (m_answering.load())
    Answer(link, request);
}

void XambScript::LinkUp(FrameSink& link)
{
  if (!m_answering.load())
    return;
  const LoginScript script = GetScript();
  // The user id and panel address go out first, then the partitions, which the panel has not asked
  // for.
  Send(link, Msg2x8(CMD_AUTHENTICATED, script.userId, script.panelAddress));
  SendEntries(link, CMD_PARTITION_LIST, CMD_GET_PARTITIONS_NONE, script.partitions);
}

// Sends make(0), make(1) and so on, each stamped with its place and the total, or the single
// message none for an empty list.
template <class Make>
void XambScript::SendList(FrameSink& link, size_t count, WORD none, Make&& make)
{
  if (count == 0) {
    Send(link, CKxMessage(none).GetData());
    return;
  }
  // The total is one byte in the header, where 256 would become 0. A list of 300 therefore goes
  // out as 1 to 255 of 255, without its last 45 entries.
  const int total = int(std::min<size_t>(count, 255));
  for (int i = 0; i < total; ++i)
    Send(link, InList(make(size_t(i)), i + 1, total));
}

void XambScript::SendEntries(FrameSink& link, WORD id, WORD none, const std::vector<LoginScript::Entry>& entries)
{
  SendList(link, entries.size(), none, [&](size_t i) {
    return CKxMsgComponent(id, entries[i].id, PString(entries[i].name), PString(entries[i].value));
  });
}

void XambScript::SendTexts(FrameSink& link, WORD id, WORD none, const std::vector<std::string>& texts)
{
  SendList(link, texts.size(), none, [&](size_t i) { return CKxMsgStr(id, PString(texts[i])); });
}

void XambScript::Answer(FrameSink& link, const PanelRequest& request)
{
  const LoginScript script = GetScript();
  auto contains = [&](const std::vector<LoginScript::Entry>& list, uint32_t id) {
    return std::any_of(list.begin(), list.end(), [&](const LoginScript::Entry& e) { return e.id == id; });
  };
  switch (request.Id()) {
    case CMD_JOIN_PARTITION:
      Send(link,
           CKxMessage(contains(script.partitions, request.Value()) ? CMD_JOIN_PARTITION_OK : CMD_JOIN_PARTITION_FAILED)
               .GetData());
      break;
    case CMD_GET_ROLES:
      SendEntries(link, CMD_ROLE_LIST, CMD_GET_ROLES_NONE, script.roles);
      break;
    case CMD_JOIN_ROLE:
      Send(link,
           CKxMessage(contains(script.roles, request.Value()) ? CMD_JOIN_ROLE_OK : CMD_JOIN_ROLE_FAILED).GetData());
      break;
    case CMD_GET_CONFS:
      SendEntries(link, CMD_CONF_LIST, CMD_GET_CONFS_NONE, script.conferences);
      // The participants follow the conference list in the same answer, and are left out when
      // there are no conferences. Each of the two lists has its own numbering from 1.
      if (!script.conferences.empty()) {
        const auto& users = script.userParticipants;
        for (size_t i = 0; i < users.size(); ++i)
          Send(link,
               Msg8_4_4(script.userParticipantId, users[i].conferenceId, users[i].state, users[i].participantId,
                        BYTE(i + 1), BYTE(users.size())));
        for (size_t i = 0; i < script.participants.size(); ++i)
          Send(link,
               InList(CKxMsgStr(CMD_CONF_PARTICIPANT_LIST, PString(script.participants[i])), int(i + 1),
                      int(script.participants.size())));
      }
      break;
    case CMD_UPDATE_CONF_STATUS: {
      // The echo carries the state the server applied: the one asked for.
      uint64_t conference = 0;
      uint32_t state = 0;
      // A body that cannot be read as a conference and a state is refused, with zeros in both
      // fields.
      if (CKxMsg8_4(request.Message()).Deserialize(conference, state))
        Send(link, CKxMsg8_4(CMD_UPDATE_CONF_STATUS_OK, conference, state).GetData());
      else
        Send(link, CKxMsg8_4(CMD_UPDATE_CONF_STATUS_FAILED, 0, 0).GetData());
      break;
    }
    case CMD_GET_CONTACT_GROUPS:
      SendEntries(link, CMD_CONTACT_GROUP_LIST, CMD_GET_CONTACT_GROUPS_NONE, script.contactGroups);
      break;
    case CMD_GET_CONTACT_LIST:
      SendTexts(link, CMD_CONTACT_LIST, CMD_GET_CONTACTS_NONE, script.contacts);
      break;
    // Finds nothing whatever the script's contacts are; a test that needs hits sets a handler.
    case CMD_FIND_CONTACTS:
      Send(link, CKxMessage(CMD_FIND_CONTACTS_NONE).GetData());
      break;
    case CMD_SET_USER_STATUS:
      Send(link, CKxMessage(CMD_UPDATE_USER_STATUS_OK).GetData());
      break;
    case CMD_GET_ALTCREDENTIALS:
      // An empty altUser is how a script makes the server refuse the alternative credentials.
      if (script.altUser.empty())
        Send(link, CKxMessage(CMD_GET_ALTCREDENTIALS_NO_AUTH).GetData());
      else
        Send(link,
             CKxMsgStr(
                 CMD_GET_ALTCREDENTIALS_OK,
                 PString("hostname=" + script.altHost + ";uname=" + script.altUser + ";passwd=" + script.altPassword))
                 .GetData());
      break;
    // Accepted without reading the request, and the script keeps its own passwords.
    case CMD_CHANGE_PASSWORD:
      Send(link, CKxMessage(CMD_CHANGE_PASSWORD_OK).GetData());
      break;
    case CMD_DIAL_EXTENSION:
      Send(link, CKxMessage(CMD_DIAL_EXTENSION_OK).GetData());
      break;
    case CMD_GET_PREFERENCES:
      Send(link, CKxMsgStr(CMD_PREFERENCES, PString(script.preferences)).GetData());
      break;
    case CMD_GET_AVAILABLE_CHANNELS:
      SendEntries(link, CMD_AVAILABLE_CHANNEL_LIST, CMD_GET_AVAILABLE_CHANNELS_NONE, script.availableChannels);
      break;
    case CMD_GET_CHANNEL_CONTACTS:
      Send(link, CKxMessage(CMD_GET_CHANNEL_CONTACTS_NONE).GetData());
      break;
    case CMD_GET_CHANNEL_CONFIGURATIONS:
      SendEntries(link, CMD_CHANNEL_CONFIGURATION_LIST, CMD_GET_CHANNEL_CONFIGURATIONS_NONE,
                  script.channelConfigurations);
      break;
    case CMD_GET_CHANNEL_CONFERENCES:
      Send(link, CKxMessage(CMD_GET_CHANNEL_CONFERENCES_NONE).GetData());
      break;
    case CMD_DEL_CHANNEL_FROM_CONFIGURATION: {
      // Held in a local so that the view taken of it stays valid while the keys are read. The
      // reply returns the request's port and direction.
      const PString text = request.Text();
      const xambtext::KeyValueText keys(text.View());
      Send(link,
           CKxMsg2x4(CMD_DEL_CHANNEL_FROM_CONFIGURATION_OK, keys.Unsigned("port"), keys.Unsigned("direction"))
               .GetData());
      break;
    }
    case 20000:  // push-to-talk: granted
      Send(link, CKxMessage(20005).GetData());
      break;
    default:
      break;  // recorded only
  }
}

}  // namespace peers
