// Doubles and a fixture for the trunk host's presence items. Each member
// gets a real data connection in a real IVP data endpoint; the connection
// records the frames it is asked to send, and its IVP call is a stand-in
// without an engine that records the volumes set on it. The scheduler runs
// on the test thread with a clock the test moves.
#pragma once

#include <trunkhost/presence/host/trunkhostParticipant.h>
#include <trunkhost/presence/host/trunkhostParticipantConfLink.h>
#include <trunkhost/presence/host/trunkhostPresence.h>

#include <trunkhost/ivp/ivpConnection.h>
#include <trunkhost/ivp/data/ivpDataConnection.h>
#include <trunkhost/ivp/data/ivpDataEndpoint.h>
#include <trunkhost/message/dataFrameBuilder.h>

#include <basekit/fcScheduler.h>
#include <basekit/fcTimer.h>
#include <message/wireBytes.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hostpresence {

// One SetVolumeForIncomingUser call, the 64-bit ids put back together.
struct VolumeSetting {
  uint64_t source;
  uint64_t conference;
  int16_t volume;
  bool operator==(const VolumeSetting&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const VolumeSetting& s)
{
  return out << "{source " << s.source << ", conference " << s.conference << ", volume " << s.volume << "}";
}

// An IVP call without an engine or manager: records the volumes set on it.
class VolumeRecordingCall : public IVPConnection {
 public:
  VolumeRecordingCall() : IVPConnection(nullptr, nullptr) {}
  void SetVolumeForIncomingUser(uint32_t talkerHigh, uint32_t talkerLow, uint32_t conferenceHigh,
                                uint32_t conferenceLow, int16_t volume) override
  {
    settings.push_back(
        {(uint64_t(talkerHigh) << 32) | talkerLow, (uint64_t(conferenceHigh) << 32) | conferenceLow, volume});
  }
  // The volume the call applies to each (source, conference) now: the last
  // setting, absent once removed.
  std::map<std::pair<uint64_t, uint64_t>, int16_t> Heard() const
  {
    std::map<std::pair<uint64_t, uint64_t>, int16_t> heard;
    for (const VolumeSetting& s : settings) {
      if (s.volume < 0)
        heard.erase({s.source, s.conference});
      else
        heard[{s.source, s.conference}] = s.volume;
    }
    return heard;
  }
  // The volume applied to the source in the conference now, if any.
  std::optional<int16_t> HeardAt(uint64_t source, uint64_t conference) const
  {
    const auto heard = Heard();
    const auto found = heard.find({source, conference});
    return found != heard.end() ? std::optional<int16_t>(found->second) : std::nullopt;
  }
  std::vector<VolumeSetting> settings;
};

// A data connection that records the frames it is asked to send and
// answers with the frame's size, or with a chosen result.
class RecordingDataConnection : public trunkhost::IvpDataConnection {
 public:
  using IvpDataConnection::IvpDataConnection;
  int Send(const uint8_t* data, int size) override
  {
    if (sendResult)
      return *sendResult;
    frames.emplace_back(data, data + size);
    return size;
  }
  std::optional<int> sendResult;
  std::vector<std::vector<uint8_t>> frames;
};

// A sent frame read back: the addresses, the message header and the fields
// of the layouts the links send.
struct SentMessage {
  uint64_t destination = 0;
  uint64_t source = 0;
  size_t messageSize = 0;
  uint16_t id = 0;
  uint8_t sequence = 0;
  uint8_t total = 0;
  uint64_t conference = 0;
  std::optional<uint32_t> value;  // absent for the 12-byte layout
};

inline SentMessage ReadSent(const std::vector<uint8_t>& frame)
{
  SentMessage m;
  WireReader r(frame.data(), frame.size());
  bool ok = r.ReadU64(m.destination) && r.ReadU64(m.source);
  m.messageSize = r.remaining();
  ok = ok && r.ReadU16(m.id) && r.ReadU8(m.sequence) && r.ReadU8(m.total) && r.ReadU64(m.conference);
  uint32_t value = 0;
  if (ok && r.remaining() >= 4 && r.ReadU32(value))
    m.value = value;
  EXPECT_TRUE(ok) << "a frame of " << frame.size() << " bytes";
  return m;
}

// The scheduler's clock, moved by the tests.
inline std::atomic<uint64_t>& ClockMicroseconds()
{
  static std::atomic<uint64_t> now{7000000000ull};
  return now;
}
inline uint64_t TestClock()
{
  return ClockMicroseconds().load();
}

// A participant that finds its data connection in the test's endpoint, the
// way the IVP manager's look-up does.
class EndpointParticipant : public CTrunkhostParticipant {
  PCLASSINFO(EndpointParticipant, CTrunkhostParticipant);

 public:
  EndpointParticipant(trunkhost::CDataEndPoint& endpoint, uint64_t id, const IVPAddress& address, CIvpServer* server,
                      uint32_t status)
      : CTrunkhostParticipant(id, address, server, status), m_endpoint(endpoint)
  {}

 protected:
  PSafePtr<trunkhost::IvpDataConnection> LookUpDataConnection(uint16_t token) const override
  {
    return PSafePtrCast<trunkhost::IvpDataConnection>(m_endpoint.GetConnectionWithLock(token, PSafeReference));
  }

 private:
  trunkhost::CDataEndPoint& m_endpoint;
};

// The trunk host's registry with participants of the test's endpoint and
// factories that can be told to fail.
class TestHostPresence : public CTrunkhostPresence {
  PCLASSINFO(TestHostPresence, CTrunkhostPresence);

 public:
  explicit TestHostPresence(trunkhost::CDataEndPoint& endpoint) : m_endpoint(endpoint) {}

  CIvpParticipant* NewParticipant(uint64_t id, const IVPAddress& address, CIvpServer* server, uint32_t status) override
  {
    return new EndpointParticipant(m_endpoint, id, address, server, status);
  }
  CIvpConference* NewConference(uint64_t id, const PString& name) override
  {
    return failConferences ? nullptr : CTrunkhostPresence::NewConference(id, name);
  }
  CIvpParticipantConfLink* NewParticipantConfLink(CIvpParticipant* participant, CIvpConference* conference) override
  {
    return failLinks ? nullptr : CTrunkhostPresence::NewParticipantConfLink(participant, conference);
  }

  bool failConferences = false;
  bool failLinks = false;

 private:
  trunkhost::CDataEndPoint& m_endpoint;
};

// One logged-in participant with its call and data connection.
struct Member {
  uint64_t id = 0;
  IVPAddress address;
  uint16_t token = 0;
  VolumeRecordingCall* call = nullptr;
  RecordingDataConnection* data = nullptr;
};

class HostPresenceFixture : public ::testing::Test {
 protected:
  HostPresenceFixture()
  {
    FCClock::SetSource(&TestClock);
    // Back in the scheduler, whatever an earlier test in this process did.
    FCTimerThread::Instance().Restart();
    Tick();
    presence = new TestHostPresence(endpoint);
  }
  ~HostPresenceFixture() override
  {
    delete presence;
    FCClock::SetSource(nullptr);
  }

  static void Tick() { FCScheduler::Instance().RunOnce(); }
  // Moves the clock a millisecond at a time, running the scheduler after
  // each step: a timer fires on the first pass after its expiry.
  static void RunFor(int ms)
  {
    for (int i = 0; i < ms; ++i) {
      ClockMicroseconds().fetch_add(1000);
      Tick();
    }
  }

  // Logs the participant in behind its router (the address with the low 16
  // bits cleared) and gives it a call and a data connection under token.
  Member& Join(uint64_t id, uint64_t address, uint16_t token)
  {
    Member m;
    m.id = id;
    m.address = IVPAddress(address);
    m.token = token;
    calls.push_back(std::make_unique<VolumeRecordingCall>());
    m.call = calls.back().get();
    m.data = new RecordingDataConnection(&endpoint, token, m.call);
    EXPECT_TRUE(endpoint.AddConnection(m.data));
    EXPECT_TRUE(presence->LoginParticipant(m.address, id, PString("u" + std::to_string(id))));
    presence->SetParticipantDataToken(id, token);
    members.push_back(m);
    return members.back();
  }

  CTrunkhostParticipantConfLink* Link(uint64_t participant, uint64_t conference)
  {
    return dynamic_cast<CTrunkhostParticipantConfLink*>(presence->GetParticipantConfLink(participant, conference));
  }

  static std::vector<SentMessage> Sent(const Member& m)
  {
    std::vector<SentMessage> sent;
    for (const auto& frame : m.data->frames)
      sent.push_back(ReadSent(frame));
    return sent;
  }
  static std::vector<SentMessage> TakeSent(Member& m)
  {
    std::vector<SentMessage> sent = Sent(m);
    m.data->frames.clear();
    return sent;
  }

  // Destroyed last to first: the calls outlive the endpoint's connections,
  // which outlive the registry's participants.
  std::vector<std::unique_ptr<VolumeRecordingCall>> calls;
  trunkhost::IvpDataEndpoint endpoint;
  std::deque<Member> members;
  TestHostPresence* presence = nullptr;
};

}  // namespace hostpresence
