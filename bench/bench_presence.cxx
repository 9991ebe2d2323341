// bench-link: th_presence
// A conference join followed by a leave (ModifyConference with status 3,
// then 0) in a registry of 1,000 participants behind 10 routers, spread
// over 100 conferences, with the log off, with levels up to 8 on (the lines
// are formatted and handed to a logger that is not started), and with level
// 16 too, which builds the inventory text after every join and leave. Baseline: the
// same membership change on a std::set of (participant, conference) pairs.
// Goal: each join or leave under 30 us (1% of the 3 ms pass) with the
// inventory off.
#include <trunkhost/presence/ivpPresence.h>

#include <basekit/fcLogger.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <set>
#include <utility>

namespace {

// Supplies small entity classes for the presence registry, plain fields behind its virtual getters
// and setters, and times membership changes on them. The registry gets its entities through the
// factory overrides of its subclass here, and MakeRegistry fills it by logging participants in and
// joining each to a home conference. The timed loop then sends the participants in turn to a
// second conference and takes them out again, so every iteration starts from the same contents.
// The set baseline walks the same ids and conferences, and both report through one helper, which
// keeps their figures comparable.
class Participant : public CIvpParticipant {
 public:
  Participant(uint64_t id, const IVPAddress& address, CIvpServer* server, uint32_t status)
      : m_id(id), m_address(address), m_server(server), m_status(status)
  {}
  uint64_t GetId() const override { return m_id; }
  IVPAddress GetIVPAddress() const override { return m_address; }
  CIvpServer* GetServer() const override { return m_server; }
  void SetServer(CIvpServer* server) override { m_server = server; }
  uint32_t GetStatus() const override { return m_status; }
  const PString& GetName() const override { return m_name; }
  PBoolean SetName(const PString& name) override
  {
    m_name = name;
    return true;
  }
  PBoolean SetStatusValue(uint32_t status) override
  {
    m_status = status;
    return true;
  }
  PBoolean SetIVPAddress(const IVPAddress& address) override
  {
    m_address = address;
    return true;
  }

 private:
  uint64_t m_id;
  IVPAddress m_address;
  // Held but not owned: SetServer only swaps the pointer and this class never deletes it.
  CIvpServer* m_server;
  uint32_t m_status;
  PString m_name;
};

class Conference : public CIvpConference {
 public:
  Conference(uint64_t id, const PString& name) : m_id(id), m_name(name) {}
  PString GetName() const override { return m_name; }
  uint64_t GetId() const override { return m_id; }
  uint32_t IsPersistent() const override { return 0; }
  void SetPersistent(uint32_t) override {}
  void OnConfigurationUpdated() override {}
  void SetName(const PString& name) override { m_name = name; }

 private:
  uint64_t m_id;
  PString m_name;
};

class Link : public CIvpParticipantConfLink {
 public:
  using CIvpParticipantConfLink::CIvpParticipantConfLink;
  uint32_t GetStatus() const override { return m_status; }
  uint32_t GetCall() const override { return m_call; }
  uint32_t IsMuted() const override { return m_muted; }
  // The comma operator stores the value and then yields true. Returning the assignment itself
  // would turn a stored 0 into false, as if the setter had failed.
  PBoolean SetCallValue(uint32_t call) override { return m_call = call, true; }
  PBoolean SetStatusValue(uint32_t status) override { return m_status = status, true; }
  uint16_t GetVolume() const override { return m_volume; }
  PBoolean SetVolumeValue(uint16_t volume) override { return m_volume = volume, true; }
  PBoolean SetMuted(uint32_t muted) override { return m_muted = muted, true; }

 private:
  uint32_t m_status = 0, m_call = 0, m_muted = 0;
  uint16_t m_volume = 10000;
};

class Server : public CIvpServer {
 public:
  Server(uint64_t id, const PString& ip, const IVPAddress& address) : m_id(id), m_ip(ip), m_address(address) {}
  PString GetName() const override { return PString(); }
  uint64_t GetId() const override { return m_id; }
  PString GetIPAddress() const override { return m_ip; }
  uint16_t GetPort() const override { return 6001; }
  IVPAddress GetIVPAddress() const override { return m_address; }
  void SetIVPAddress(const IVPAddress& address) override { m_address = address; }
  uint32_t IsMarked() const override { return 0; }

 private:
  uint64_t m_id;
  PString m_ip;
  IVPAddress m_address;
};

class Presence : public CIVPPresence {
 public:
  // Must be called here and not left to the base destructor: by then virtual calls no longer reach
  // the factory overrides of this class.
  ~Presence() override { StopCollector(); }
  // Only the address carries information; the id is 0 and the IP text is empty.
  CIvpServer* NewServerKey(const IVPAddress& address) override { return new Server(0, PString(), address); }
  CIvpServer* NewServer(uint64_t id, const PString& ip, const IVPAddress& address, const PString&) override
  {
    return new Server(id, ip, address);
  }
  CIvpConference* NewConference(uint64_t id, const PString& name) override { return new Conference(id, name); }
  CIvpParticipant* NewParticipant(uint64_t id, const IVPAddress& address, CIvpServer* server, uint32_t status) override
  {
    return new Participant(id, address, server, status);
  }
  CIvpParticipantConfLink* NewParticipantConfLink(CIvpParticipant* p, CIvpConference* c) override
  {
    return new Link(p, c);
  }
  // No links between conferences and no server groups are built for this benchmark, so both
  // factories return null. A scenario that needs either must first add a class for it.
  CIvpConfConfLink* NewConfConfLink(CIvpConference*, CIvpConference*) override { return nullptr; }
  CIvpServerGroup* NewServerGroup(uint64_t) override { return nullptr; }
};

constexpr int kParticipants = 1000;
constexpr int kConferences = 100;

// Participant i gets id i + 1, router 1 + i % 10 in the upper 32 bits of its address, and
// conference 1 + i % 100. As 10 divides 100, the ten members of a conference share a router: i =
// 7, 107 and so on to 907 all land on router 8 and in conference 8.
std::unique_ptr<Presence> MakeRegistry()
{
  auto presence = std::make_unique<Presence>();
  for (int i = 0; i < kParticipants; ++i) {
    const uint64_t router = static_cast<uint64_t>(1 + i % 10) << 32;
    const uint64_t id = static_cast<uint64_t>(i + 1);
    presence->LoginParticipant(IVPAddress(router + 1 + static_cast<uint64_t>(i)), id, "user");
    presence->ModifyConference(id, static_cast<uint64_t>(1 + i % kConferences), 3);
  }
  return presence;
}

// An iteration is two operations, a join and a leave. The inverted rate gives seconds per
// operation: 1,000 iterations in 20 ms are 2,000 operations, so per_op is 10 us.
void CountOperations(benchmark::State& state)
{
  state.SetItemsProcessed(2 * state.iterations());
  state.counters["per_op"] = benchmark::Counter(static_cast<double>(2 * state.iterations()),
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Log mask: 0 nothing, 0x0f up to level 8, 0x1f with level 16 (the inventory).
void BM_JoinAndLeave(benchmark::State& state)
{
  FCLogger& logger = FCLogger::Instance(0);
  logger.SetLevel(0u);
  auto presence = MakeRegistry();
  // Raised only once the registry is filled, so the logins and first joins are not logged. It
  // drops to 0 again before the registry is destroyed on return.
  logger.SetLevel(static_cast<unsigned>(state.range(0)));
  uint64_t participant = 0;
  for (auto _ : state) {
    participant = participant % kParticipants + 1;
    // Each participant sits in conference participant % 100; it visits the next one.
    const uint64_t conference = 1 + participant % kConferences;
    // This is a membership the participant does not hold yet: number 1 sits in conference 1 and
    // visits 2, number 100 sits in 100 and visits 1. The leave below restores the state, so
    // conferences do not grow with the iteration count.
    benchmark::DoNotOptimize(presence->ModifyConference(participant, conference, 3));
    benchmark::DoNotOptimize(presence->ModifyConference(participant, conference, 0));
  }
  logger.SetLevel(0u);
  CountOperations(state);
}
BENCHMARK(BM_JoinAndLeave)->ArgName("logmask")->Arg(0)->Arg(0x0f)->Arg(0x1f)->Unit(benchmark::kMicrosecond);

void BM_BareMembershipBaseline(benchmark::State& state)
{
  std::set<std::pair<uint64_t, uint64_t>> memberships;
  for (int i = 0; i < kParticipants; ++i)
    memberships.insert({static_cast<uint64_t>(i + 1), static_cast<uint64_t>(1 + i % kConferences)});
  uint64_t participant = 0;
  for (auto _ : state) {
    participant = participant % kParticipants + 1;
    const uint64_t conference = 1 + participant % kConferences;
    // The pair is new here too, so each insert adds a node and each erase removes it; the set goes
    // from 1,000 to 1,001 entries and back.
    benchmark::DoNotOptimize(memberships.insert({participant, conference}));
    benchmark::DoNotOptimize(memberships.erase({participant, conference}));
  }
  CountOperations(state);
}
BENCHMARK(BM_BareMembershipBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
