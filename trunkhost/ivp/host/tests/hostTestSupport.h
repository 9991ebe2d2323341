// Doubles and fixtures for the trunk host IVP manager: settings in a real ini
// file, a data connection and a presence registry that record what they are
// asked, a command interface that records the client events, a record of
// the posted events, and a silent UDP port to which calls can be placed and
// stay in set-up.
#pragma once

#include <trunkhost/datacom/trunkhostIvpDataEndpoint.h>
#include <trunkhost/ivp/host/trunkhostIvpManager.h>
#include <trunkhost/presence/host/trunkhostPresence.h>
#include <trunkhost/task/trunkhostTask.h>

#include <trunkhost/control/trunkhostEvent.h>
#include <trunkhost/control/trunkhostFcEvents.h>
#include <trunkhost/trunkhostConfig.h>

#include <message/ivpAddress.h>
#include <message/kxMessage.h>

#include <basekit/fcEvent.h>

#include <ptlib/config.h>
#include <ptlib/tsamutex.h>

#include <testsupport/recordingCommandIF.h>
#include <testsupport/soapPeers.h>
#include <testsupport/waitFor.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace hosttest {

using testsupport::WaitFor;

/// A thread-safe list of recorded lines.
class Record {
 public:
  void Add(const std::string& line)
  {
    // The lock is held to the end of the method, so lines added from several threads come out
    // whole and in one order.
    TsaLockGuard hold(m_lock);
    m_lines.push_back(line);
  }
  std::vector<std::string> Lines() const
  {
    // The caller gets a copy made under the lock and can walk through it while other threads go on
    // adding lines.
    TsaLockGuard hold(m_lock);
    return m_lines;
  }
  void Clear()
  {
    // Lines added by another thread after this point stay in the list, so a test that clears must
    // first wait for the work it wants to forget.
    TsaLockGuard hold(m_lock);
    m_lines.clear();
  }

 private:
  // Mutable, because the const method Lines() has to take the lock as well.
  mutable TsaMutex m_lock;
  std::vector<std::string> m_lines TSA_GUARDED_BY(m_lock);
};

template <typename... T>
std::string Line(const char* name, const T&... values)
{
  // Builds the text that tests compare with: Line("Dial", 5) gives "Dial(5)", two values are
  // joined as "SetVolumeChanged(1,80)", and a call without values gives "GetContacts()".
  std::ostringstream text;
  text << name << "(";
  // Empty before the first value and a comma from then on, so there is no comma at the start or
  // the end. With no values the fold below does not use it, hence the attribute.
  [[maybe_unused]] const char* separator = "";
  ((text << separator << values, separator = ","), ...);
  text << ")";
  return text.str();
}

/// The process's settings from an ini text, in a temporary folder; the
/// settings are detached again when it goes.
class HostSettings {
 public:
  // The settings are written and attached by the time the constructor ends, so this object has to
  // be made before the code that reads them. Even an empty text yields a file, with the port line
  // from Write.
  explicit HostSettings(const std::string& ini = "") { Write(ini); }
  // Detaching comes before the members are destroyed; otherwise the shared settings would point to
  // a PConfig that is gone. The members then go in reverse order, the PConfig before its folder.
  ~HostSettings() { TrunkhostConfig::Instance().Attach(nullptr); }
  /// Replaces the settings (a fresh file read from then on).
  void Write(const std::string& ini)
  {
    // Replacing m_file below deletes the old PConfig, so the settings must let go of it first.
    TrunkhostConfig::Instance().Attach(nullptr);
    // The counter gives each call its own file, trunkhost-1.ini, then trunkhost-2.ini, so nothing
    // of an earlier text can show through.
    const std::string path = m_dir.File("trunkhost-" + std::to_string(++m_generation) + ".ini");
    // An ephemeral listen port unless the text names one.
    const bool port = ini.find("ivpBaseListenPort") != std::string::npos;
    // The added section goes in front of the caller's text. Port 0 lets the system pick a free
    // one, so tests don't collide on a fixed port. Any mention of the key in the text, even in a
    // comment, turns this off.
    testsupport::TempFolder::Write(path, (port ? "" : "[Connection]\nivpBaseListenPort=0\n") + ini);
    m_file = std::make_unique<PConfig>(PString(path.c_str()), PString("Settings"));
    // The settings get a plain pointer, and ownership stays with m_file.
    TrunkhostConfig::Instance().Attach(m_file.get());
  }

 private:
  testsupport::TempFolder m_dir;
  std::unique_ptr<PConfig> m_file;
  int m_generation = 0;
};

/// A data connection that records the server-protocol requests it is asked
/// to send.
class RecordingDataConnection : public trunkhost::CDataConnection {
 public:
  // The record is kept by reference and must outlive the connection.
  RecordingDataConnection(trunkhost::CDataEndPoint* endpoint, uint16_t token, Record& record)
      : CDataConnection(endpoint, token), m_record(record)
  {}
  // Each override writes its line and does not call the base class, so no request leaves the
  // process. The line drops the leading "On" from the method's name.
  void OnSetPTT(int state) override { m_record.Add(Line("SetPTT", state)); }
  void OnSelectPartition(uint32_t id) override { m_record.Add(Line("SelectPartition", id)); }
  void OnSelectRole(uint32_t id) override { m_record.Add(Line("SelectRole", id)); }
  void OnRequestConfList() override { m_record.Add(Line("RequestConfList")); }
  void OnSetConfUpdate(uint64_t conference, uint32_t state) override
  {
    m_record.Add(Line("SetConfUpdate", conference, state));
  }
  void OnGetContactGroups() override { m_record.Add(Line("GetContactGroups")); }
  void OnGetContacts() override { m_record.Add(Line("GetContacts")); }
  void OnSetStatus(int type, int status, int inputs, int outputs) override
  {
    m_record.Add(Line("SetStatus", type, status, inputs, outputs));
  }
  // The text is recorded whole, so a test can check the exact request, for example
  // "SetClientMaster(7,type=1;dname=Desk;)".
  void OnSetClientMaster(uint32_t id, const PString& text) override { m_record.Add(Line("SetClientMaster", id, text)); }
  void OnSendInvite(int kind, const PString& source, uint64_t conference, uint64_t invitee) override
  {
    m_record.Add(Line("SendInvite", kind, source, conference, invitee));
  }
  void OnSendChatMsg(uint64_t contact, const PString& user, const PString& text, uint64_t addressee) override
  {
    m_record.Add(Line("SendChatMsg", contact, user, text, addressee));
  }
  void OnSetICMode(int mode) override { m_record.Add(Line("SetICMode", mode)); }
  // The enum is cast to int, so the line holds its number.
  void OnivpModifyContactGroups(uint32_t group, const PString& name, ModifType kind) override
  {
    m_record.Add(Line("ModifyContactGroups", group, name, int(kind)));
  }
  // Both overloads write the name ModifyContact. A test tells them apart by their values: this one
  // writes two, the text and the kind.
  void OnModifyContact(const PString& text, ModifType kind) override
  {
    m_record.Add(Line("ModifyContact", text, int(kind)));
  }
  // The form for an existing user writes three values: user, group and kind.
  void OnModifyContact(uint32_t user, uint32_t group, ModifType kind) override
  {
    m_record.Add(Line("ModifyContact", user, group, int(kind)));
  }
  void OnGetChannelContacts() override { m_record.Add(Line("GetChannelContacts")); }
  void SetStartDial() override { m_record.Add(Line("SetStartDial")); }
  void SetStopDial() override { m_record.Add(Line("SetStopDial")); }
  void Dial(int digit) override { m_record.Add(Line("Dial", digit)); }
  void RequestVolume(int line) override { m_record.Add(Line("RequestVolume", line)); }
  void SetVolumeChanged(int line, int volume) override { m_record.Add(Line("SetVolumeChanged", line, volume)); }
  void SetPanelReset(int value) override { m_record.Add(Line("SetPanelReset", value)); }

 private:
  // The connection does not own the record, so a test can still read the lines after the
  // connection is gone.
  Record& m_record;
};

/// The trunk host registry, recording what the manager asks of it instead
/// of doing it. Lookups find nothing; unlinking succeeds.
class RecordingPresence : public CTrunkhostPresence {
 public:
  // One record may be shared with a RecordingDataConnection. Requests and registry calls then
  // stand in one list, and a test can check their order across both.
  explicit RecordingPresence(Record& record) : m_record(record) {}

  // The address is written as the number from GetValue(). The true result tells the caller that
  // the login worked, though no participant is kept and later lookups still find none.
  PBoolean LoginParticipant(const IVPAddress& address, uint64_t id, const PString& name) override
  {
    m_record.Add(Line("LoginParticipant", address.GetValue(), id, name));
    return true;
  }
  PBoolean LogoutParticipant(const IVPAddress& address) override
  {
    m_record.Add(Line("LogoutParticipant", address.GetValue()));
    return true;
  }
  PBoolean ModifyParticipantStatus(const IVPAddress& address, int status) override
  {
    m_record.Add(Line("ModifyParticipantStatus", address.GetValue(), status));
    return true;
  }
  // The status is written as the number received, so for a status update the permission can be
  // compared directly.
  PBoolean ModifyConference(uint64_t participant, uint64_t conference, int status) override
  {
    m_record.Add(Line("ModifyConference", participant, conference, status));
    return true;
  }
  void SetParticipantConfVolume(uint64_t participant, uint64_t conference, uint16_t volume) override
  {
    m_record.Add(Line("SetParticipantConfVolume", participant, conference, volume));
  }
  void MuteParticipantConf(uint64_t participant, uint64_t conference) override
  {
    m_record.Add(Line("MuteParticipantConf", participant, conference));
  }
  void UnmuteParticipantConf(uint64_t participant, uint64_t conference) override
  {
    m_record.Add(Line("UnmuteParticipantConf", participant, conference));
  }
  PBoolean IncomingCallFromParticipant(uint64_t participant, uint64_t conference, int callSet) override
  {
    m_record.Add(Line("IncomingCallFromParticipant", participant, conference, callSet));
    return true;
  }
  PBoolean IncomingRMKFromParticipant(uint64_t participant, uint64_t conference) override
  {
    m_record.Add(Line("IncomingRMKFromParticipant", participant, conference));
    return true;
  }
  PBoolean ConfigureConference(uint64_t conference, const PString& name) override
  {
    m_record.Add(Line("ConfigureConference", conference, name));
    return true;
  }
  PBoolean LinkConferences(uint64_t a, uint64_t b) override
  {
    m_record.Add(Line("LinkConferences", a, b));
    return true;
  }
  // The true result matters: OnReceiveConferenceLinkUpdate posts its ConferenceLinkRemoved event
  // on it. Linking doesn't have its result checked there.
  PBoolean UnlinkConferences(uint64_t a, uint64_t b) override
  {
    m_record.Add(Line("UnlinkConferences", a, b));
    return true;
  }
  PBoolean ServerOnline(const PString& ip, IVPAddress* address, const PString& name, uint32_t id) override
  {
    // A null address is written as 0, and empty texts leave nothing between the commas. A status
    // update for address 65541 has router 65536 and gives "ServerOnline(,65536,,0)".
    m_record.Add(Line("ServerOnline", ip, address != nullptr ? address->GetValue() : 0, name, id));
    return true;
  }
  PBoolean ServerOffline(const PString& ip) override
  {
    m_record.Add(Line("ServerOffline", ip));
    return true;
  }
  // With no server ever found, the manager announces the router on each authentication and status
  // update, so a test must expect a ServerOnline line every time, even for the same address.
  CIvpServer* GetServerByAddress(const IVPAddress&) override { return nullptr; }
  // The manager skips SetName when this is null, so the names it would set on a participant leave
  // no line.
  CIvpParticipant* GetParticipant(uint64_t) override { return nullptr; }
  // A dim level is set on the link object, so with none returned it leaves no trace here; the
  // LinkConferences line is all that shows.
  CIvpConfConfLink* GetConfConfLink(uint64_t, uint64_t) override { return nullptr; }

  void SetParticipantDataToken(uint64_t participant, uint16_t token) override
  {
    m_record.Add(Line("SetParticipantDataToken", participant, token));
  }
  void RequestConferenceCall(uint64_t participant, uint64_t conference, int32_t on) override
  {
    m_record.Add(Line("RequestConferenceCall", participant, conference, on));
  }
  void RMKConferenceParticipants(uint64_t participant, uint64_t conference) override
  {
    m_record.Add(Line("RMKConferenceParticipants", participant, conference));
  }
  // The message is recorded by its ID alone, so a change in its content would not show in the
  // line.
  void DeliverUnknownMessage(uint64_t participant, CKxMessage& message) override
  {
    m_record.Add(Line("DeliverUnknownMessage", participant, message.GetId()));
  }

 private:
  Record& m_record;
};

/// The client events handed to the command interface, one line each.
class EventSink : public testsupport::RecordingCommandIF {
 public:
  void OnEvent(TrunkhostEvent* event) override
  {
    // The description has to be made before the delete below, as it reads the event's fields. The
    // sink takes ownership, so whoever passes an event in must not use it afterwards.
    m_events.Add(Describe(*event));
    delete event;
  }
  std::vector<std::string> Events() const { return m_events.Lines(); }
  void Clear() { m_events.Clear(); }

  // Static, so an event can be described without a sink. The types are tried from the top and the
  // first match wins: a type derived from another one in this list would have to stand before it.
  static std::string Describe(const TrunkhostEvent& event)
  {
    if (auto* e = dynamic_cast<const THNewContactGroupItem*>(&event))
      return Line("ContactGroup", e->connectionId, e->modification, e->groupId, e->name, e->seq, e->total);
    if (auto* e = dynamic_cast<const THNewContactItem*>(&event))
      return Line("Contact", e->connectionId, e->modification, e->contactId, e->groupId, e->text, e->seq, e->total);
    if (auto* e = dynamic_cast<const THNewConferenceItem*>(&event))
      return Line("Conference", e->connectionId, e->conferenceId, e->name, e->keyName, e->permission, e->seq, e->total);
    if (auto* e = dynamic_cast<const THConfStatusUpdate*>(&event))
      return Line("ConfStatus", e->connectionId, e->conferenceId, e->permission);
    // The values follow the order written here, not necessarily that of the fields in the event,
    // so expected lines must be built from these calls.
    if (auto* e = dynamic_cast<const THConfParticipantUpdate*>(&event))
      return Line("ConfParticipant", e->connectionId, e->conferenceId, e->kind, e->participantId, e->status);
    if (auto* e = dynamic_cast<const THContactStatusUpdate*>(&event))
      return Line("ContactStatus", e->connectionId, e->userId, e->status, e->ivpAddress);
    if (auto* e = dynamic_cast<const THReceivedInvite*>(&event))
      return Line("Invite", e->connectionId, e->conferenceId, e->senderName, e->command, e->senderAddress);
    if (auto* e = dynamic_cast<const THReceivedChatMsg*>(&event))
      return Line("Chat", e->connectionId, e->senderId, e->senderName, e->text, e->senderAddress);
    if (auto* e = dynamic_cast<const THPresenceServerOnLine*>(&event))
      return Line("ServerOnLine", e->connectionId, e->userId);
    if (auto* e = dynamic_cast<const THDataConnectionReady*>(&event))
      return Line("DataReady", e->connectionId);
    // A type that isn't listed above still leaves a line, with its type number, so an unexpected
    // event shows up in a comparison instead of vanishing.
    return Line("Event", event.type);
  }

 private:
  hosttest::Record m_events;
};

/// The events posted for one task id (class 3) and the server event
/// (class 5), as "class/subclass/value" in the order delivered.
class PostedEvents {
 public:
  explicit PostedEvents(int taskId) : m_taskId(taskId)
  {
    // The event manager is given this object's address, so the object must stay where it is until
    // the destructor has run. Events posted before this line are not part of the record.
    fcEventManager::Instance().RegisterEvent(taskId, TrunkhostEventCode::ClassConnection, &Handler, this);
    // The server event has its own fixed ID, so it needs a second registration. It ends up in the
    // same list and counts towards WaitForCount.
    fcEventManager::Instance().RegisterEvent(TrunkhostEventCode::kUpdateServerUpId, TrunkhostEventCode::ClassServer,
                                             &Handler, this);
  }
  ~PostedEvents()
  {
    // Both registrations are undone with the same ID, class and handler they were made with. One
    // left behind would call Handler with the address of an object that is gone.
    fcEventManager::Instance().DeregisterEvent(m_taskId, TrunkhostEventCode::ClassConnection, &Handler);
    fcEventManager::Instance().DeregisterEvent(TrunkhostEventCode::kUpdateServerUpId, TrunkhostEventCode::ClassServer,
                                               &Handler);
  }
  // A copy would not be registered, yet its destructor would remove the registration of the
  // original.
  PostedEvents(const PostedEvents&) = delete;
  PostedEvents& operator=(const PostedEvents&) = delete;

  std::vector<std::string> Seen() const { return m_seen.Lines(); }
  /// Waits (bounded) until count events arrived.
  bool WaitForCount(size_t count) const
  {
    // The count covers all events since construction, and the list can't be cleared: after two
    // events, a test that waits for one more must ask for 3. More events than asked for also
    // satisfy it.
    return WaitFor([&] { return m_seen.Lines().size() >= count; });
  }

 private:
  static void Handler(void* self, fcEvent& event)
  {
    // The event manager takes a plain function, so the object comes back as self. An event of
    // class 3 with subclass 8 and value 0 is written as "3/8/0".
    static_cast<PostedEvents*>(self)->m_seen.Add(std::to_string(event.GetClass()) + "/" +
                                                 std::to_string(event.GetSubClass()) + "/" +
                                                 std::to_string(event.GetValue()));
  }
  // Kept for the destructor, which needs the ID again to deregister.
  int m_taskId;
  Record m_seen;
};

/// A UDP port on 127.0.0.1 that takes datagrams and never answers: a call
/// placed to it stays in set-up.
class SilentPort {
 public:
  SilentPort()
  {
    // Nothing in this class reads from the socket: having it bound is enough for a sender to get
    // neither an answer nor a port-unreachable error.
    m_socket = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The zeroed address leaves the port at 0, so the system picks a free one when binding.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (m_socket >= 0 && ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
      socklen_t length = sizeof(address);
      // The chosen port is known only after the bind and has to be asked for. If any step fails,
      // Port() stays 0, which a test should check before placing a call.
      if (::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        m_port = ntohs(address.sin_port);
    }
  }
  /// Binds the given port on every address (0 when it is taken).
  explicit SilentPort(uint16_t port)
  {
    m_socket = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Bound on every address, the socket occupies the port for the whole host, so a test can also
    // use it to have a port already taken.
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    // When the bind fails, the socket stays open without a port until the destructor closes it,
    // and Port() reports 0.
    if (m_socket >= 0 && ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
      m_port = port;
  }
  ~SilentPort()
  {
    // A failed socket() leaves -1, which must not be closed.
    if (m_socket >= 0)
      ::close(m_socket);
  }
  // Two copies would hold the same descriptor and close it twice, the second time perhaps hitting
  // one opened since by other code.
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  uint16_t Port() const { return m_port; }

 private:
  int m_socket = -1;
  uint16_t m_port = 0;
};

/// A task as the command operations leave it ready for its call.
inline std::unique_ptr<TrunkhostTask> ReadyTask(int32_t type, const char* userName, uint16_t mediaPort,
                                                const char* mediaServer = "127.0.0.1")
{
  auto task = std::make_unique<TrunkhostTask>();
  task->SetConnectionType(type);
  task->SetUserName(userName);
  // A fixed ID that tests can look for: the manager logs the participant in under the task's user
  // ID, so 4242 appears in lines such as LoginParticipant.
  task->SetUserId(4242);
  task->SetMediaServerAddress(mediaServer);
  // Usually the port of a SilentPort, so that the call has somewhere to go and gets no answer.
  task->SetMediaServerPort(mediaPort);
  task->SetMediaKey("0123456789ABCDEF0123456789ABCDEF");
  // The task is left waiting for call set-up and not in progress, so the manager drops contacts
  // and contact groups for it until a test moves the status on.
  task->SetTaskStatus(TaskStatus_ToDoCallSetup, TrunkhostTask::kNoResult);
  // The caller owns the task. It isn't known to any manager yet, so a token won't lead to it
  // before it has been handed over.
  return task;
}

}  // namespace hosttest
