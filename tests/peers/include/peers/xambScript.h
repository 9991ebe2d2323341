// The scripted server of the data protocol, apart from any data path: its
// script, the builders of the messages the server sends, the recording of
// every frame it receives and its standard answers. It works over a small
// send interface (FrameSink), so the same script faces the panel over an
// IAX2 data link (XambServer) and the trunk host over whatever carries its
// frames.
//
// Once the link is up it authenticates the far end (11000) and lists the
// partitions; then it answers joins, role, conference, participant,
// contact, group, status, preference, password, credential, channel and
// push-to-talk requests, and echoes conference states (9505). A test
// replaces the answer to any request id with OnRequest, and pushes whatever
// else the server sends with Send.
//
// Threads: Receive and LinkUp run on the thread that delivers the frames;
// the script, the handlers and the recording are guarded by one lock, which
// is never held while a handler runs or a frame is sent.
#pragma once

#include <message/kxMessages.h>
#include <xamb/xambProtocol.h>

#include <ptlib/tsamutex.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace peers {

// ---- messages the senders' own classes do not build
PBYTEArray Msg2x8(WORD id, uint64_t first, uint64_t second, BYTE seq = 1, BYTE total = 1);
PBYTEArray Msg8_4_4(WORD id, uint64_t value64, uint32_t first, uint32_t second, BYTE seq = 1, BYTE total = 1);
// Five 64-bit values (a conference link item, 9702).
PBYTEArray Msg5x8(WORD id, uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e, BYTE seq = 1, BYTE total = 1);
// A message with the given sequence and total in its header.
PBYTEArray InList(const CKxMessage& message, int seq, int total);
// The data frame around a message: bytes 0-7 first, bytes 8-15 second.
PBYTEArray Frame(const PBYTEArray& message, uint64_t first, uint64_t second);
// Bytes as two lowercase hexadecimal digits each, separated by blanks.
std::string Hex(const BYTE* bytes, size_t length);
inline std::string Hex(const PBYTEArray& bytes)
{
  return Hex(static_cast<const BYTE*>(bytes), size_t(bytes.GetSize()));
}

// One frame the far end sent, as the server received it.
struct PanelRequest {
  std::vector<BYTE> frame;
  uint64_t source = 0;  // bytes 0-7
  uint64_t destination = 0;  // bytes 8-15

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
  struct UserParticipant {
    uint64_t conferenceId = 0;
    uint32_t state = 0;
    uint32_t participantId = 0;
  };

  uint64_t userId = 0;
  uint64_t panelAddress = 0;
  std::vector<Entry> partitions;  // 2002: id, name, description
  std::vector<Entry> roles;  // 3002: id, name, description
  std::vector<Entry> conferences;  // 9002: id, description text, permission word
  // Sent after the conferences with this id: 9620 to a panel, 8100 to the
  // trunk host.
  WORD userParticipantId = xamb::CMD_CONF_USER_PARTICIPANTS_LIST_2_0;
  std::vector<UserParticipant> userParticipants;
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

// Where the server's frames go.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  /// The length handed on, or -1 when refused.
  virtual int SendFrame(const BYTE* bytes, int length) = 0;
};

class XambScript {
 public:
  using Handler = std::function<void(XambScript& server, FrameSink& link, const PanelRequest& request)>;

  XambScript();

  void SetScript(const LoginScript& script);
  LoginScript GetScript();
  /// Without answering the server only records (no greeting either).
  void SetAnswering(bool answering) { m_answering = answering; }
  bool IsAnswering() const { return m_answering.load(); }
  /// Replaces the answer to requests with this id.
  void OnRequest(WORD id, Handler handler);

  /// One message on a link, from the server (or from another user, for
  /// invitations and chat) to the far end's address.
  bool Send(FrameSink& link, const PBYTEArray& message, uint64_t source = xamb::kServerAddress);

  /// A frame the far end sent: recorded, then answered by its handler or
  /// the standard answer.
  void Receive(FrameSink& link, const BYTE* bytes, int length);
  /// The link came up: the greeting (authentication, partitions).
  void LinkUp(FrameSink& link);

  std::vector<PanelRequest> Requests();
  std::vector<WORD> RequestIds();
  size_t RequestCount();
  bool WaitForRequests(size_t count, int ms = 10000);
  /// Waits for a request with this id; the last one with it, or none.
  bool WaitForRequest(WORD id, PanelRequest* request = nullptr, int ms = 10000);
  void ClearRequests();

  /// The standard answer to a request.
  void Answer(FrameSink& link, const PanelRequest& request);

 private:
  template <class Make>
  void SendList(FrameSink& link, size_t count, WORD none, Make&& make);
  void SendEntries(FrameSink& link, WORD id, WORD none, const std::vector<LoginScript::Entry>& entries);
  void SendTexts(FrameSink& link, WORD id, WORD none, const std::vector<std::string>& texts);

  std::atomic<bool> m_answering{true};
  TsaMutex m_mutex;
  LoginScript m_script TSA_GUARDED_BY(m_mutex);
  std::map<WORD, Handler> m_handlers TSA_GUARDED_BY(m_mutex);
  std::vector<PanelRequest> m_requests TSA_GUARDED_BY(m_mutex);
};

}  // namespace peers
