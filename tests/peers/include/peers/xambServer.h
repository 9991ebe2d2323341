// A scripted fake of the server at the far end of the panel's data channel,
// for tests and the demo to log a panel in against.
//
// It records every frame the panel sends and answers the panel's requests
// from a LoginScript: once the link is up it authenticates the panel
// (11000) and lists the partitions; then it answers joins, role,
// conference, participant, contact, group, status, preference, password,
// credential and channel requests, and echoes conference states (9505).
// A test replaces the answer to any request id with OnRequest, and pushes
// whatever else the server sends (invitations, chat, status, a forced
// disconnection) with Send.
//
// A panel under test places its call to an AnsweringSide<XambServer>
// (loopbackCall.h) on loopback, with iax2test::CallString(side.Port(),
// iax2test::kKey); LoopbackCall joins it to a recording panel for the
// protocol's own tests.
//
// Built from the project's data endpoint and message classes, plus builders
// for the messages the panel never builds (CKxMsg2x8, CKxMsg8_4_4), list
// entries with their sequence and total, and its own dispatcher for the
// panel's requests.
#pragma once

#include <peers/peerEndpoint.h>

#include <message/kxMessages.h>
#include <xamb/xambProtocol.h>
#include <ptlib/tsamutex.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace peers {

// ---- messages the panel's classes do not build
PBYTEArray Msg2x8(WORD id, uint64_t first, uint64_t second, BYTE seq = 1, BYTE total = 1);
PBYTEArray Msg8_4_4(WORD id, uint64_t value64, uint32_t first, uint32_t second, BYTE seq = 1, BYTE total = 1);
// A message with the given sequence and total in its header.
PBYTEArray InList(const CKxMessage& message, int seq, int total);
// The IVP data frame around a message.
PBYTEArray Frame(const PBYTEArray& message, uint64_t source, uint64_t destination);
// Bytes as two lowercase hexadecimal digits each, separated by blanks.
std::string Hex(const BYTE* bytes, size_t length);
inline std::string Hex(const PBYTEArray& bytes)
{
  return Hex(static_cast<const BYTE*>(bytes), size_t(bytes.GetSize()));
}

// One frame the panel sent, as the server received it.
struct PanelRequest {
  std::vector<BYTE> frame;
  uint64_t source = 0;
  uint64_t destination = 0;

  WORD Id() const;
  CKxMessage Message() const;
  /// The body read as a text message (empty when it is none).
  PString Text() const;
  /// The body read as one 32-bit value (0 when it is none).
  uint32_t Value() const;
  std::string Hex() const { return peers::Hex(frame.data(), frame.size()); }
};

// What the server answers during a log-in. Lists left empty are answered
// by their "none" reply.
struct LoginScript {
  struct Entry {  // a list entry of the component layout
    uint32_t id = 0;
    std::string name;
    std::string value;
  };
  struct UserParticipant {  // 9620
    uint64_t conferenceId = 0;
    uint32_t state = 0;
    uint32_t participantId = 0;
  };

  uint64_t userId = 0;
  uint64_t panelAddress = 0;
  std::vector<Entry> partitions;  // 2002: id, name, description
  std::vector<Entry> roles;  // 3002: id, name, description
  std::vector<Entry> conferences;  // 9002: id, description text, permission word
  std::vector<UserParticipant> userParticipants;  // 9620, after the conferences
  std::vector<std::string> participants;  // 9625 texts, after the user participants
  std::vector<Entry> contactGroups;  // 6002: id, name, description
  std::vector<std::string> contacts;  // 7002 texts
  std::vector<Entry> availableChannels;  // 22002: id, channel text, description
  std::vector<Entry> channelConfigurations;  // 22022: id, channel text, description
  std::string preferences;  // 14002
  std::string altHost, altUser, altPassword;  // 1055; 1057 without a user

  // A small user with one of everything.
  static LoginScript Standard();
};

class XambServer : public PeerEndpoint {
 public:
  using Handler = std::function<void(XambServer& server, CDataConnection& link, const PanelRequest& request)>;

  explicit XambServer(const HdlcLinkSettings& settings = HdlcLinkSettings());

  void SetScript(const LoginScript& script);
  LoginScript GetScript();
  /// Without answering the server only records (no greeting either).
  void SetAnswering(bool answering) { m_answering = answering; }
  /// Replaces the answer to requests with this id.
  void OnRequest(WORD id, Handler handler);

  /// One message to the panel, from the server (or from another panel, for
  /// invitations and chat) to the panel's address.
  bool Send(const PBYTEArray& message, uint64_t source = xamb::kServerAddress);
  /// A message on a given link (inside a handler).
  bool Send(CDataConnection& link, const PBYTEArray& message, uint64_t source = xamb::kServerAddress);

  std::vector<PanelRequest> Requests();
  std::vector<WORD> RequestIds();
  size_t RequestCount();
  bool WaitForRequests(size_t count, int ms = 10000);
  /// Waits for a request with this id; the last one with it, or none.
  bool WaitForRequest(WORD id, PanelRequest* request = nullptr, int ms = 10000);
  void ClearRequests();

  /// The standard answer to a request.
  void Answer(CDataConnection& link, const PanelRequest& request);

 protected:
  void OnPeerReceive(CDataConnection& connection, const BYTE* bytes, int length) override;
  void OnLinkUp(CDataConnection& connection) override;

 private:
  template <class Make>
  void SendList(CDataConnection& link, size_t count, WORD none, Make&& make);
  void SendEntries(CDataConnection& link, WORD id, WORD none, const std::vector<LoginScript::Entry>& entries);
  void SendTexts(CDataConnection& link, WORD id, WORD none, const std::vector<std::string>& texts);

  std::atomic<bool> m_answering{true};
  TsaMutex m_mutex;
  LoginScript m_script TSA_GUARDED_BY(m_mutex);
  std::map<WORD, Handler> m_handlers TSA_GUARDED_BY(m_mutex);
  std::vector<PanelRequest> m_requests TSA_GUARDED_BY(m_mutex);
};

}  // namespace peers
