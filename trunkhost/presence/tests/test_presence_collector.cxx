// The registry's collector action: how it registers, that it suspends
// itself after each run, and that a registry destroyed while servers wait
// for collection on a running scheduler thread is never touched by a pass
// (AddressSanitizer and ThreadSanitizer watch this one).
#include "presenceTestDoubles.h"

#include <basekit/fcScheduler.h>

#include <algorithm>
#include <memory>
#include <thread>

using namespace presencetest;

namespace {

// Compares addresses and never follows the pointer, so it can also be asked about an action that
// has been destroyed, as the first test does after deleting the registry.
bool Registered(const FCAction* action)
{
  const auto low = FCScheduler::Instance().GetLowPriorityActions();
  const auto high = FCScheduler::Instance().GetHighPriorityActions();
  return std::count(low.begin(), low.end(), action) + std::count(high.begin(), high.end(), action) > 0;
}

using PresenceCollector = PresenceFixture;

TEST_F(PresenceCollector, RegistersLowAndLastAndSuspendsAfterEachRun)
{
  CIVPPresence::GarbageCollector* collector = presence->Collector();
  ASSERT_NE(collector, nullptr);
  EXPECT_EQ(collector->GetActionName(), "PresenceGC");
  EXPECT_EQ(collector->GetPriority(), FCAction::LowPriority);
  EXPECT_EQ(collector->GetExecutionSequence(), -1);
  EXPECT_NE(collector->IsAutoDeleting(), 0);
  EXPECT_NE(collector->IsDue(), 0);
  EXPECT_TRUE(collector->IsSuspended());  // nothing to collect yet

  // After a pass the action shows up in the scheduler's list, at the end as its sequence of -1
  // asks. With no server waiting it stays suspended.
  FCScheduler::Instance().RunOnce();
  const auto low = FCScheduler::Instance().GetLowPriorityActions();
  ASSERT_FALSE(low.empty());
  EXPECT_EQ(low.back(), collector);
  EXPECT_TRUE(collector->IsSuspended());

  // Going offline puts the server among those waiting and wakes the collector; the next pass
  // deletes it and suspends the action again. The server has no participants and no group, so its
  // own deletion is the whole journal.
  IVPAddress address(0x10000);
  ASSERT_TRUE(presence->ServerOnline("10.0.0.1", &address, "r", 0));
  ASSERT_TRUE(presence->ServerOffline("10.0.0.1"));
  EXPECT_FALSE(collector->IsSuspended());
  FCScheduler::Instance().RunOnce();
  EXPECT_TRUE(collector->IsSuspended());
  EXPECT_EQ(Journaled(), std::vector<std::string>{"S1.Deleted"});

  // The registry takes its collector out of the scheduler.
  delete presence;
  presence = nullptr;
  EXPECT_FALSE(Registered(collector));
  FCScheduler::Instance().RunOnce();
  // Gives the fixture a live registry again in place of the deleted one.
  presence = new TestPresence;
}

TEST_F(PresenceCollector, MakingARegistryAgainReplacesTheFirst)
{
  Journaled();
  ASSERT_TRUE(presence->LoginParticipant(IVPAddress(0x0001000000000001ull), 1, "u1"));
  CIVPPresence* first = presence;
  // No delete is written here: constructing the second registry destroys the first, so the old
  // pointer may only be compared afterwards, not used.
  presence = new TestPresence;  // deletes the first with its items
  EXPECT_EQ(CIVPPresence::Instance(), presence);
  EXPECT_NE(presence, first);
  const auto journal = Journaled();
  // A count of exactly one rules out both an item left behind and one deleted twice.
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "P1.Deleted"), 1);
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "S1.Deleted"), 1);

  delete presence;
  // The counter runs on across tests, so only its difference is checked.
  const unsigned asserted = PAssertFailureCount();
  EXPECT_EQ(CIVPPresence::Instance(), nullptr);  // asserted and null
  EXPECT_EQ(PAssertFailureCount(), asserted + 1);
  presence = new TestPresence;
}

TEST(PresenceCollectorThread, RegistriesDestroyedWithServersWaitingAreNeverTouchedByAPass)
{
  // This test has no fixture, so it empties the shared journal itself before counting.
  FCLogger::Instance(0).SetLevel(0u);
  Journal::Get().Take();
  FCScheduler& scheduler = FCScheduler::Instance();
  // A short interval gives many passes, which makes it likely that some meet a registry being
  // destroyed.
  scheduler.SetSchedulerIntervalInMs(1);
  scheduler.Restart();
  std::thread thread([&scheduler] { scheduler.Run(); });

  long participants = 0;
  for (int round = 0; round < 40; ++round) {
    auto presence = std::make_unique<TestPresence>();
    // Each round makes 20 participants with ids 101 to 105 up to 401 to 405. The ids have to
    // differ, since a second log-in with the same id would delete the earlier participant.
    for (uint64_t router = 1; router <= 4; ++router) {
      IVPAddress address(router << 32);
      ASSERT_TRUE(presence->ServerOnline(PString("10.0.0." + std::to_string(router)), &address, "r", 0));
      for (uint64_t i = 1; i <= 5; ++i) {
        const uint64_t id = router * 100 + i;
        ASSERT_TRUE(presence->LoginParticipant(IVPAddress((router << 32) + i), id, "u"));
        // Odd i joins conference 11 and even i conference 10, so both span all four servers.
        ASSERT_TRUE(presence->ModifyConference(id, 10 + (i % 2), 3));
        ++participants;
      }
    }
    ASSERT_TRUE(presence->LinkConferences(10, 11));
    // Three of four servers go offline. The destructor then meets 15 participants behind waiting
    // servers, unless a pass took them first, and 5 behind a registered one.
    for (uint64_t router = 1; router <= 3; ++router)
      ASSERT_TRUE(presence->ServerOffline(PString("10.0.0." + std::to_string(router))));
    // Every other round the scheduler thread may start collecting first.
    if (round % 2 != 0)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    presence.reset();
  }

  // The journal is read only after the join, when the scheduler thread can no longer add to it.
  scheduler.Terminate();
  thread.join();
  const auto journal = Journal::Get().Take();
  // Matches entries such as P101.Deleted. The length test comes first because size() - 8 would
  // wrap around for a shorter string.
  const long deleted = std::count_if(journal.begin(), journal.end(), [](const std::string& e) {
    return e.size() > 8 && e[0] == 'P' && e.compare(e.size() - 8, 8, ".Deleted") == 0;
  });
  // 40 rounds of 20 make 800, whether the pass or the destructor deleted them. Fewer would mean a
  // leak, more a double deletion.
  EXPECT_EQ(deleted, participants);
}

}  // namespace
