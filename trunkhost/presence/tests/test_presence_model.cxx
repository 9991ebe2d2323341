// Random sequences of log-ins, log-outs, status changes, joins, leaves,
// conference links, servers going on- and offline, collector passes and
// group changes, run against the registry and against a plain model of
// what it should hold. After every step both agree, every result matches
// and the relations the items keep hold.
#include "presenceTestDoubles.h"

#include <basekit/fcScheduler.h>

#include <map>
#include <random>
#include <set>
#include <tuple>

using namespace presencetest;

namespace {

// Clears the low 16 bits, which turns a participant address into that of its router:
// 0x0001000100000003 becomes 0x0001000100000000.
constexpr uint64_t kRouterMask = ~uint64_t{0xffff};
// Few routers and few IPs make collisions frequent. A step picks the two independently, so servers
// with different IPs can be registered at one address at the same time.
const uint64_t kRouters[] = {0x0001000100000000ull, 0x0001000200000000ull, 0x0001000300000000ull};
const char* const kIps[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};

// Items refer to each other by id, never by pointer, and each cascade is a plain loop over the
// containers. Each operation returns what the registry's counterpart has to return, and the test
// calls both with the same arguments.
struct Model {
  struct Server {
    uint64_t id;
    std::string ip;
    uint64_t address;
    // Decides between servers at the same address, where the one registered first is found.
    uint64_t seq;  // registration order
    // A removed server stays in the list, with its participants, until Collect.
    bool removed = false;
    uint64_t group = 0;
  };
  struct Participant {
    uint64_t id;
    std::string name;
    uint32_t status;
    // May name a removed server, as participants are not moved when theirs goes offline.
    uint64_t server;  // id, 0 for none
  };

  // Used up by each server that goes online and by each log-in that needs a dummy server. The
  // registry has to count in step, or the ids in Compare drift apart.
  uint64_t nextServerId = 1;
  uint64_t seq = 0;
  std::vector<Server> servers;  // registered and removed
  // The address is the key, but the ids are unique as well: Login deletes an earlier participant
  // with the same id.
  std::map<uint64_t, Participant> participants;  // by address
  std::map<uint64_t, std::string> conferences;
  std::map<std::pair<uint64_t, uint64_t>, uint32_t> memberships;  // (participant, conference)
  // Ordered pairs, so (1, 2) and (2, 1) are two links, and (1, 1) is possible.
  std::set<std::pair<uint64_t, uint64_t>> confLinks;
  std::map<uint64_t, std::string> groups;

  // Several live servers can share an address, and the lowest seq wins. The pointer is good only
  // until the vector changes.
  Server* LiveServerByAddress(uint64_t address)
  {
    Server* found = nullptr;
    for (Server& s : servers) {
      if (!s.removed && s.address == address && (found == nullptr || s.seq < found->seq))
        found = &s;
    }
    return found;
  }
  // The first match is enough: ids are unique, and Online removes the live server with the same IP
  // before adding another. Dummy servers share the empty IP, which is never asked for.
  Server* LiveServer(std::function<bool(const Server&)> pred)
  {
    for (Server& s : servers) {
      if (!s.removed && pred(s))
        return &s;
    }
    return nullptr;
  }
  uint64_t AddServer(const std::string& ip, uint64_t address, uint64_t id)
  {
    servers.push_back({id, ip, address, seq++});
    return id;
  }
  // A search through the whole map, as the key is the address. With the ids kept unique there is
  // at most one hit.
  std::map<uint64_t, Participant>::iterator ById(uint64_t id)
  {
    for (auto it = participants.begin(); it != participants.end(); ++it) {
      if (it->second.id == id)
        return it;
    }
    return participants.end();
  }
  void DeleteParticipant(uint64_t address)
  {
    // Memberships are keyed by id, so the id is fetched before the participant is erased.
    // Conferences that lose their last member here stay, unlike in Modify.
    const uint64_t id = participants.at(address).id;
    for (auto it = memberships.begin(); it != memberships.end();)
      it = it->first.first == id ? memberships.erase(it) : std::next(it);
    participants.erase(address);
  }
  void DeleteConference(uint64_t id)
  {
    // The conference may be at either end of a link, so both are tested; memberships name it in
    // the second place only.
    for (auto it = confLinks.begin(); it != confLinks.end();)
      it = it->first == id || it->second == id ? confLinks.erase(it) : std::next(it);
    for (auto it = memberships.begin(); it != memberships.end();)
      it = it->first.second == id ? memberships.erase(it) : std::next(it);
    conferences.erase(id);
  }
  bool HasMembers(uint64_t conference) const
  {
    for (const auto& m : memberships) {
      if (m.first.second == conference)
        return true;
    }
    return false;
  }

  // --- the operations, with the registry's results
  long Login(uint64_t address, uint64_t id, const std::string& name)
  {
    // An address in use counts as success and changes nothing, even if the id or name differs.
    if (participants.count(address))
      return 1;
    const uint64_t router = address & kRouterMask;
    Server* server = LiveServerByAddress(router);
    // The server is settled before an earlier participant with this id is deleted. A router
    // without a live server gets a dummy with an empty IP, which also happens when its last server
    // has gone offline.
    uint64_t serverId = server != nullptr ? server->id : AddServer("", router, nextServerId++);
    auto existing = ById(id);
    // The same id at another address means the participant has moved. The old one goes with its
    // memberships, and the new one starts without any.
    if (existing != participants.end())
      DeleteParticipant(existing->first);
    participants[address] = {id, name, 2, serverId};
    return 1;
  }
  long Status(uint64_t address, int status)
  {
    if (!participants.count(address))
      return 0;
    // Status 1 deletes the participant; other values are stored as they are, including 0, 4 and 7,
    // which have no such freedom in Modify.
    if (status == 1)
      DeleteParticipant(address);
    else
      participants[address].status = static_cast<uint32_t>(status);
    return 1;
  }
  long Modify(uint64_t pid, uint64_t cid, int status)
  {
    auto p = ById(pid);
    // An unknown participant fails first, before a conference can be created for it.
    if (p == participants.end())
      return 0;
    if (status == 0) {
      if (!conferences.count(cid))
        return 0;
      // Leaving succeeds even for a participant that was not a member, and the conference is then
      // deleted if it has no members. One made only by Link can disappear this way, along with its
      // links.
      memberships.erase({pid, cid});
      if (!HasMembers(cid))
        DeleteConference(cid);
      return 1;
    }
    // Rejected before the conference is created, so status 4 or 7 leaves no trace.
    if (status != 1 && status != 2 && status != 3 && status != 10 && status != 11)
      return 0;
    // emplace keeps the name of an existing conference; only a new one is named after the
    // participant, such as private-n3. Joining again just overwrites the status.
    conferences.emplace(cid, "private-" + p->second.name);
    memberships[{pid, cid}] = static_cast<uint32_t>(status);
    return 1;
  }
  long Link(uint64_t a, uint64_t b)
  {
    // Missing conferences are created without a name. Linking a pair again, or a conference with
    // itself, succeeds too.
    conferences.emplace(a, "");
    conferences.emplace(b, "");
    confLinks.insert({a, b});
    return 1;
  }
  long Unlink(uint64_t a, uint64_t b)
  {
    if (!conferences.count(a) || !conferences.count(b))
      return 0;
    return confLinks.erase({a, b}) != 0 ? 1 : 0;
  }
  long Online(const std::string& ip, uint64_t address)
  {
    // A server that comes online again always gets a new id and no group. The old one with this IP
    // is only marked, and its participants stay with it until both are collected.
    const uint64_t id = nextServerId++;
    if (Server* old = LiveServer([&](const Server& s) { return s.ip == ip; }))
      old->removed = true;
    AddServer(ip, address, id);
    return 1;
  }
  long Offline(const std::string& ip)
  {
    // An unknown IP is no failure: the result is 1 either way.
    if (Server* s = LiveServer([&](const Server& x) { return x.ip == ip; }))
      s->removed = true;
    return 1;
  }
  void Collect()
  {
    for (auto it = servers.begin(); it != servers.end();) {
      if (!it->removed) {
        ++it;
        continue;
      }
      for (auto p = participants.begin(); p != participants.end();) {
        const uint64_t address = p->first;
        const bool behind = p->second.server == it->id;
        // The iterator moves on before the deletion, because erasing from a map invalidates the
        // iterator of the erased entry. For the same reason the address was copied first.
        ++p;
        if (behind)
          DeleteParticipant(address);
      }
      it = servers.erase(it);
    }
  }
  long AddGroup(uint64_t id, const std::string& name)
  {
    // Adding an existing id only renames the group; its servers stay.
    groups[id] = name;
    return 1;
  }
  long JoinGroup(uint64_t group, uint64_t server)
  {
    // Only live servers can join or leave, so the id of a removed one fails just like one never
    // given out.
    Server* s = LiveServer([&](const Server& x) { return x.id == server; });
    if (!groups.count(group) || s == nullptr)
      return 0;
    // A server has at most one group, so joining another one takes it out of the first without a
    // separate step.
    s->group = group;
    return 1;
  }
  long LeaveGroup(uint64_t group, uint64_t server)
  {
    Server* s = LiveServer([&](const Server& x) { return x.id == server; });
    if (!groups.count(group) || s == nullptr)
      return 0;
    // Leaving a group the server is not in changes nothing and still returns 1.
    if (s->group == group)
      s->group = 0;
    return 1;
  }
  long DeleteGroup(uint64_t group)
  {
    if (!groups.count(group))
      return 0;
    // Goes over removed servers as well, so none keeps the id of a deleted group.
    for (Server& s : servers) {
      if (s.group == group)
        s.group = 0;
    }
    groups.erase(group);
    return 1;
  }
};

// What the registry holds, in the model's terms; empty when they agree.
std::string Compare(const TestPresence& r, Model& m)
{
  // The registry is copied into the model's own types, which makes the containers comparable. The
  // text returned names the first kind of item that differs.
  std::map<uint64_t, Model::Participant> participants;
  for (const auto& p : r.Participants())
    participants[p.GetIVPAddress().GetValue()] = {p.GetId(), std::string(p.GetName()), p.GetStatus(),
                                                  p.GetServer() != nullptr ? p.GetServer()->GetId() : 0};
  // The registry's own size is compared too: two participants at one address would fall together
  // in the map and go unnoticed.
  if (participants.size() != m.participants.size() || size_t(r.Participants().GetSize()) != participants.size())
    return "participant count";
  for (const auto& [address, p] : m.participants) {
    auto it = participants.find(address);
    if (it == participants.end() ||
        std::tie(it->second.id, it->second.name, it->second.status, it->second.server) !=
            std::tie(p.id, p.name, p.status, p.server))
      return "participant at " + std::string(IVPAddress(address).AsString());
  }
  std::map<uint64_t, std::string> conferences;
  for (const auto& c : r.Conferences())
    conferences[c.GetId()] = std::string(c.GetName());
  if (conferences != m.conferences)
    return "conferences";
  std::map<std::pair<uint64_t, uint64_t>, uint32_t> memberships;
  for (const auto& l : r.ParticipantConfLinks())
    memberships[{l.GetParticipant()->GetId(), l.GetConference()->GetId()}] = l.GetStatus();
  // The same precaution for links: a pair held twice by the registry shows only in its size.
  if (memberships != m.memberships || memberships.size() != size_t(r.ParticipantConfLinks().GetSize()))
    return "memberships";
  std::set<std::pair<uint64_t, uint64_t>> confLinks;
  for (const auto& l : r.ConfConfLinks())
    confLinks.insert({l.GetConferenceA()->GetId(), l.GetConferenceB()->GetId()});
  if (confLinks != m.confLinks || confLinks.size() != size_t(r.ConfConfLinks().GetSize()))
    return "conference links";
  std::map<uint64_t, std::string> groups;
  for (const auto& g : r.ServerGroups())
    groups[g.GetId()] = std::string(g.GetName());
  if (groups != m.groups)
    return "groups";

  // Registered servers in the registry's order: by address, then registration.
  std::vector<const Model::Server*> live;
  std::set<uint64_t> removed;
  for (const Model::Server& s : m.servers) {
    if (s.removed)
      removed.insert(s.id);
    else
      live.push_back(&s);
  }
  // Servers at the same address keep their order of registration, which the registry's iteration
  // has to show as well.
  std::sort(live.begin(), live.end(), [](const Model::Server* a, const Model::Server* b) {
    return std::tie(a->address, a->seq) < std::tie(b->address, b->seq);
  });
  // Has to come before the loop, which reads live[i++] without a bounds check.
  if (size_t(r.Servers().GetSize()) != live.size())
    return "server count";
  size_t i = 0;
  for (const auto& s : r.Servers()) {
    const Model::Server& expected = *live[i++];
    // 0 stands for no group, which works because the group ids in the test start at 1.
    const uint64_t group = s.GetServerGroup() != nullptr ? s.GetServerGroup()->GetId() : 0;
    if (s.GetId() != expected.id || std::string(s.GetIPAddress()) != expected.ip ||
        s.GetIVPAddress().GetValue() != expected.address || group != expected.group)
      return "server " + std::to_string(expected.id);
  }
  std::set<uint64_t> garbage;
  // The order of the waiting servers is not compared, only which ids they have.
  for (const auto& s : r.Garbage())
    garbage.insert(s.GetId());
  if (garbage != removed)
    return "servers waiting for collection";
  return std::string();
}

class PresenceModel : public PresenceFixture, public ::testing::WithParamInterface<unsigned> {};

TEST_P(PresenceModel, RandomStepsAgreeWithTheModel)
{
  // The generator starts from the test parameter, so a run can be repeated with the seed that
  // failed.
  std::mt19937 rng(GetParam());
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Three routers with three addresses each make 9 addresses for 8 participant ids, so log-ins
  // often meet an address in use or an id that is elsewhere.
  auto address = [&] { return kRouters[pick(3)] + 1 + static_cast<uint64_t>(pick(3)); };
  auto participant = [&] { return static_cast<uint64_t>(1 + pick(8)); };
  auto conference = [&] { return static_cast<uint64_t>(1 + pick(6)); };
  // Gives 1 to nextServerId, thus also ids of removed servers and one not handed out yet. With
  // nextServerId at 5, the ids 1 to 4 exist or existed and 5 must fail.
  auto serverId = [&](const Model& m) { return static_cast<uint64_t>(1 + pick(static_cast<int>(m.nextServerId))); };
  // 4 and 7 are refused as a conference status but accepted as a participant's own.
  const int statuses[] = {0, 1, 2, 3, 4, 7, 10, 11};
  Model model;
  FCScheduler::Instance().RunOnce();

  for (int step = 0; step < 600; ++step) {
    long got = 0, expected = 0;
    std::string what;
    // Log-ins have two of the 14 cases and conference changes three, so relations build up faster
    // than single steps take them away.
    switch (pick(14)) {
      case 0:
      case 1: {
        const uint64_t a = address(), id = participant();
        const std::string name = "n" + std::to_string(id);
        what = "log-in " + std::to_string(id);
        got = presence->LoginParticipant(IVPAddress(a), id, PString(name));
        expected = model.Login(a, id, name);
        break;
      }
      case 2: {
        const uint64_t a = address();
        // Going offline is made more likely than the other values: 1/4 directly plus 3/4 times 1/8
        // from the table gives 11/32.
        const int status = pick(4) == 0 ? 1 : statuses[pick(8)];
        what = "status " + std::to_string(status);
        got = presence->ModifyParticipantStatus(IVPAddress(a), status);
        expected = model.Status(a, status);
        break;
      }
      case 3:
      case 4:
      case 5: {
        const uint64_t p = participant(), c = conference();
        const int status = statuses[pick(8)];
        what = "conference " + std::to_string(c) + " status " + std::to_string(status);
        got = presence->ModifyConference(p, c, status);
        expected = model.Modify(p, c, status);
        break;
      }
      case 6: {
        const uint64_t a = conference(), b = conference();
        what = "link";
        got = presence->LinkConferences(a, b);
        expected = model.Link(a, b);
        break;
      }
      case 7: {
        const uint64_t a = conference(), b = conference();
        what = "unlink";
        got = presence->UnlinkConferences(a, b);
        expected = model.Unlink(a, b);
        break;
      }
      case 8: {
        const int ip = pick(3);
        // Drawn apart from the IP, so a server can come back at another router or share one with a
        // live server.
        const uint64_t router = kRouters[pick(3)];
        IVPAddress registered(router);
        what = "server online";
        got = presence->ServerOnline(kIps[ip], &registered, "r", 0);
        expected = model.Online(kIps[ip], router);
        break;
      }
      case 9: {
        const int ip = pick(3);
        what = "server offline";
        got = presence->ServerOffline(kIps[ip]);
        expected = model.Offline(kIps[ip]);
        break;
      }
      case 10:
        what = "collector pass";
        // The pass runs on this thread, so both sides collect within the same step. Between such
        // steps the removed servers pile up.
        FCScheduler::Instance().RunOnce();
        model.Collect();
        break;
      case 11: {
        const uint64_t g = 1 + static_cast<uint64_t>(pick(3));
        // A random name, so adding an existing group shows whether it is renamed.
        const std::string name = "g" + std::to_string(pick(100));
        what = "add group";
        // The comparison turns the pointer into 1 or 0, to match the result of the model.
        got = presence->AddServerGroup(g, PString(name)) != nullptr;
        expected = model.AddGroup(g, name);
        break;
      }
      case 12: {
        // Groups are added with ids 1 to 3 only, so 4 is never there and tests the failure.
        const uint64_t g = 1 + static_cast<uint64_t>(pick(4)), s = serverId(model);
        const bool join = pick(2) == 0;
        what = join ? "join group" : "leave group";
        got = join ? presence->JoinServerGroup(g, s) : presence->LeaveServerGroup(g, s);
        expected = join ? model.JoinGroup(g, s) : model.LeaveGroup(g, s);
        break;
      }
      case 13: {
        const uint64_t g = 1 + static_cast<uint64_t>(pick(4));
        what = "delete group";
        got = presence->DeleteServerGroup(g);
        expected = model.DeleteGroup(g);
        break;
      }
    }
    // Placed after the switch, where the description is known, and in force for all checks of this
    // step.
    SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
    // The first difference ends the run, since later steps on diverged states would say nothing.
    ASSERT_EQ(got, expected);
    ASSERT_EQ(Compare(*presence, model), "");
    // Compare sees ids and counts; this checks the relations between the registry's items
    // themselves.
    ASSERT_EQ(CheckInvariants(*presence), "");
    // Each router is looked up after every step. This tests the choice among servers that share an
    // address, and that a removed one is no longer found.
    for (uint64_t router : kRouters) {
      const Model::Server* s = model.LiveServerByAddress(router);
      CIvpServer* found = presence->GetServerByAddress(IVPAddress(router));
      ASSERT_EQ(found != nullptr ? found->GetId() : 0, s != nullptr ? s->id : 0);
    }
  }
}

// Four seeds of 600 steps give 2400 steps, each seed on a registry of its own.
INSTANTIATE_TEST_SUITE_P(Seeds, PresenceModel, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
