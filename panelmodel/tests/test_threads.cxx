// Threads: error reports on the UI message thread, re-entrant callbacks,
// concurrent pushes against GUI requests, several UI API objects.
#include "pm_fixture.h"

#include <gtest/gtest.h>

#include <panelmodel/messageprocessor.h>
#include <ptlib/tsamutex.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
const auto kDeadlockGuard = 20s;  // only a guard against a hang, never a speed check
const FCGlobals::permission_t kThreadsTalkListen = static_cast<FCGlobals::permission_t>(2);

}  // namespace

// Two threads send 50 reports each, with the thread's number as the id and a running index as the
// second value, so each call names its sender and place. Order is checked per sender only; how the
// two streams interleave is left open.
TEST(PanelModelThreads, ErrorReportsFromTwoThreadsArriveInOrderOnTheMessageThread)
{
  // Declared before api, and so destroyed after it, because the hook refers to both the lock and
  // the set.
  TsaMutex lock;
  std::set<std::thread::id> deliveringThreads;
  TestUIApi api;
  ASSERT_EQ(api.Create(0), 1);
  api.Gui().SetHook([&](const std::string& name) {
    if (name != "OnReceiveErrorMessage")
      return;
    TsaLockGuard guard(lock);
    deliveringThreads.insert(std::this_thread::get_id());
  });
  int perThread = 50;
  auto report = [&api, perThread](int thread) {
    for (int i = 0; i < perThread; ++i)
      api.ReportErrorToUI(static_cast<FCStandardErrorId>(thread), i, PString("t" + std::to_string(thread)));
  };
  std::thread a(report, 1);
  std::thread b(report, 2);
  // The ids are read before the joins: a joined std::thread returns the empty id, and the
  // comparisons at the end would then pass without proving anything.
  const auto reporterA = a.get_id();
  const auto reporterB = b.get_id();
  a.join();
  b.join();
  ASSERT_TRUE(api.Gui().WaitFor("OnReceiveErrorMessage", 2 * perThread, kDeadlockGuard));
  // Indexed directly by sender number 1 or 2; slot 0 stays unused.
  int next[3] = {0, 0, 0};
  for (const std::string& call : api.Gui().CallsNamed("OnReceiveErrorMessage")) {
    // Takes the single digit right after the opening parenthesis: "OnReceiveErrorMessage(2,7,t2)"
    // gives '2' - '0' = 2. An id of two digits would break this.
    const int thread = call[std::string("OnReceiveErrorMessage(").size()] - '0';
    // Has to be an ASSERT, since the value indexes next[] in the lines below.
    ASSERT_TRUE(thread == 1 || thread == 2) << call;
    EXPECT_EQ(call,
              "OnReceiveErrorMessage(" + std::to_string(thread) + "," + std::to_string(next[thread]) + ",t" +
                  std::to_string(thread) + ")");
    ++next[thread];
  }
  EXPECT_EQ(next[1], perThread);
  EXPECT_EQ(next[2], perThread);
  TsaLockGuard guard(lock);
  // An ASSERT again, because begin() is dereferenced below and an empty set has no first element.
  ASSERT_EQ(deliveringThreads.size(), 1u);
  EXPECT_NE(*deliveringThreads.begin(), reporterA);
  EXPECT_NE(*deliveringThreads.begin(), reporterB);
  EXPECT_NE(*deliveringThreads.begin(), std::this_thread::get_id());
}

// The report is made while no GUI exists, so it has to be kept until Create binds one and then
// arrive with its id, number and text unchanged.
TEST(PanelModelThreads, ReportQueuedBeforeCreateIsDeliveredAfterwards)
{
  TestUIApi api;
  api.ReportErrorToUI(static_cast<FCStandardErrorId>(9), 10, "Login timeout");
  ASSERT_EQ(api.Create(0), 1);
  ASSERT_TRUE(api.Gui().WaitFor("OnReceiveErrorMessage", 1, kDeadlockGuard));
  EXPECT_EQ(api.Gui().CallsNamed("OnReceiveErrorMessage"),
            std::vector<std::string>{"OnReceiveErrorMessage(9,10,Login timeout)"});
}

TEST(PanelModelThreads, SlowGuiDelaysDeliveryButNeverTheReporter)
{
  std::promise<void> entered;
  std::promise<void> release;
  // A shared_future can be copied, so the hook holds its own. Once release is set, the wait
  // returns at once for each of the remaining reports too.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  TestUIApi api;
  ASSERT_EQ(api.Create(0), 1);
  api.Gui().SetHook([&entered, &first, released](const std::string& name) {
    if (name != "OnReceiveErrorMessage")
      return;
    // The hook runs for five reports, but a promise can be set only once; a second set_value would
    // throw on the message thread. exchange lets just the first call through.
    if (first.exchange(false))
      entered.set_value();
    released.wait();
  });
  api.ReportErrorToUI(static_cast<FCStandardErrorId>(1), 1, "first");
  ASSERT_EQ(entered.get_future().wait_for(kDeadlockGuard), std::future_status::ready);
  // The GUI is stuck in the first report; more reports still return at once.
  for (int i = 2; i <= 5; ++i)
    api.ReportErrorToUI(static_cast<FCStandardErrorId>(i), i, "more");
  // Still zero although the GUI has been entered: a call is counted only after its hook returns,
  // and the first hook is still waiting.
  EXPECT_EQ(api.Gui().CountNamed("OnReceiveErrorMessage"), 0u);
  release.set_value();
  ASSERT_TRUE(api.Gui().WaitFor("OnReceiveErrorMessage", 5, kDeadlockGuard));
}

TEST(PanelModelThreads, CallbackThatReentersTheModelDoesNotDeadlock)
{
  TestUIApi api;
  ASSERT_EQ(api.Create(0), 1);
  std::atomic<int> reentered{0};
  api.Gui().SetHook([&api, &reentered](const std::string& name) {
    if (name != "OnUpdateWidget" && name != "OnCreateKey" && name != "OnReceiveInvite")
      return;
    // Requests from inside a callback, on the pushing thread, while the model
    // holds its list locks. Contact requests only where the conference locks
    // are not held (the contact lock comes first).
    api.GetStatusOnConference(100);
    api.HasConferenceAccess(100, CON_STATUS_TALK);
    // The caller owns the returned copy and deletes it; a null result is harmless to delete.
    delete api.GetConferenceData(100);
    api.GetIFBConferences();
    if (name == "OnReceiveInvite") {
      api.GetContactData(5);
      api.FindContactIdFromAddress(0x55);
    }
    // A non-null list comes back locked and has to be unlocked with the same mode. Null is taken
    // to mean that no lock is held, so there is nothing to undo.
    FCSearchList* list = api.GetParticipantListWithLock("hook", 100, CONF_MODE_PUBLIC);
    if (list != nullptr)
      api.UnlockConfList("hook", CONF_MODE_PUBLIC);
    // Counted at the end, so the number stands for callbacks whose requests have all returned, not
    // merely for callbacks entered.
    ++reentered;
  });
  // The pushes run on a thread of their own so that the test thread can time out and report a
  // deadlock instead of being caught in it.
  auto done = std::async(std::launch::async, [&api] {
    // The contact goes in first so that the hook's lookups of contact 5 and address 0x55, made
    // during the invite at the end, have an entry to work on.
    api.ReceiveContact("t", MODIF_ADD, 5, 1, 4, 0x55, "uname=a", 0, 0);
    api.ReceiveConf(100, "a", "a", 0, kThreadsTalkListen, 0, 0);
    api.ReceiveConfUpdate4Drovet("t", 100, CON_STATUS_TALK);
    api.ReceiveConfParticipant(CONF_PARTICIPANT_LIST, 100, 9, CON_STATUS_TALK, "b", 1, 1);
    api.ReceiveConfUpdate4Drovet("t", 200, CON_STATUS_TALK);
    api.autoAnswerMode = 1;
    api.ReceiveInvite("t", INVITE_INITIATE, "a", 300, 0x55, 0, 0);
  });
  ASSERT_EQ(done.wait_for(kDeadlockGuard), std::future_status::ready) << "deadlock";
  EXPECT_GE(reentered.load(), 5);
}

// Four pushers and one GUI thread work on the same few ids to make their locks collide. Nothing is
// checked about the data while they run, only that all finish, that the reports arrive and that
// clearing the call empties the lists.
TEST(PanelModelThreads, ConcurrentPushesAgainstGuiRequests)
{
  TestUIApi api;
  ASSERT_EQ(api.Create(0), 1);
  api.ReceiveAuthentication("t", "me", 7, 0, 0, 0);
  std::atomic<bool> running{true};
  std::atomic<size_t> reports{0};
  // A constant with a constant initialiser, so the lambdas can use it without capturing it.
  const int rounds = 150;
  std::vector<std::thread> pushers;
  for (int t = 0; t < 4; ++t) {
    pushers.emplace_back([&api, &reports, t] {
      for (int i = 0; i < rounds; ++i) {
        const uint64_t conf = 100 + (i % 5);
        // Adding t shifts the threads against each other: at i = 0 they take cases 0, 1, 2 and 3,
        // so different kinds of push overlap. Over 150 rounds each thread runs every case 25
        // times.
        switch ((i + t) % 6) {
          case 0:
            api.ReceiveConf(conf, "c", "c", i % 2, kThreadsTalkListen, i, rounds);
            break;
          case 1:
            api.ReceiveConfUpdate4Drovet("t", conf, static_cast<uint32_t>(i % 4));
            break;
          case 2:
            // In this case i has the same parity as t, so threads 0 and 2 use conferences 100 to
            // 104 while threads 1 and 3 use 1100 to 1104, which no other push here names.
            api.ReceiveConfParticipant(CONF_PARTICIPANT_LIST, conf + (i % 2) * 1000, 10 + t,
                                       static_cast<ConferenceStatus>(i % 6), "p", i % 3, 2);
            break;
          case 3:
            api.ReceiveContact("t", i % 3, 5 + t, 1, i % 6, 0x50 + t, "uname=a;talking=1", 0, 0);
            api.ReceiveStatusUpdate("t", 5 + t, i % 6, 0x50 + t, 1, 0, 0);
            break;
          case 4:
            // "remove" is passed only when i is a multiple of 7, for example at i = 28 in thread
            // 0, so channels are mostly pushed with an empty string there.
            api.ReceiveAvailableChannel("t", 1, 20 + t, (i % 2) ? "A" : "B", i % 5, 0, "", (i % 7) ? "" : "remove", 0,
                                        0);
            api.ReceiveChannelConference("t", i % 2, 20 + t, conf, "c", kThreadsTalkListen, 0, 0);
            break;
          case 5:
            api.ReceiveChannelContact("t", 22012, 30 + t, "C", "K", static_cast<FCGlobals::permission_t>(i % 3), i % 6,
                                      0, 0, "", 1, 1, 0, 0);
            api.ReceiveChannelConfiguration("t", 1, 20 + t, "l", "p", "A", "", 1 + (i % 2), t, 0, 0, 0);
            api.UpdatePortFromChannelStatus(20 + t, 1, static_cast<ICPort_Status>(i % 4), 0);
            api.ReportErrorToUI(static_cast<FCStandardErrorId>(t), i, "e");
            ++reports;
            break;
        }
      }
    });
  }
  // The ids asked for are among those being pushed: contact 6, participants 11 and 12, channels 21
  // and 22 and channel contact 31 all belong to pushers 1 or 2.
  std::thread gui([&api, &running] {
    while (running) {
      delete api.GetConferenceData(101);
      api.GetStatusOnConference(102);
      api.GetStatusOfParticipant(103, 11);
      delete api.GetParticipantData(104, 12);
      api.GetIFBConferences();
      api.GetContactData(6);
      api.GetContactGroupList();
      delete api.GetAvailableChannel("", 0);
      delete api.GetFirstAvailableChannel("");
      delete api.GetChannelContactData(31);
      delete api.GetPortConfigurationData("", 1, 0);
      api.GetChannelIndex(21);
      api.IsAnybodyTalking();
      api.JoinChannelConferences(22);
      FCSearchList* list = api.GetParticipantListWithLock("gui", 100, CONF_MODE_PUBLIC);
      if (list != nullptr) {
        list->GetSize();
        api.UnlockConfList("gui", CONF_MODE_PUBLIC);
      }
      // Asked for only after the conference list is unlocked. Taking it inside that block would
      // reverse the lock order, in which the contact lock comes first.
      FCSearchList* contacts = api.GetContactListWithLock("gui");
      contacts->GetSize();
      api.UnlockContactList("gui");
    }
  });
  // std::thread::join has no time limit, so a helper does the joining and the test thread waits on
  // its future instead.
  auto finished = std::async(std::launch::async, [&pushers] {
    for (auto& p : pushers)
      p.join();
  });
  // The outcome is kept and asserted only after gui has been stopped and joined: leaving the test
  // with a joinable std::thread would end the process.
  const bool ok = finished.wait_for(kDeadlockGuard) == std::future_status::ready;
  running = false;
  gui.join();
  ASSERT_TRUE(ok) << "deadlock";
  // Every report reaches this GUI: none is left queued for a later test's.
  ASSERT_TRUE(api.Gui().WaitFor("OnReceiveErrorMessage", reports.load(), kDeadlockGuard));
  // Called once all pushers are done, so nothing can refill the seven lists before their sizes are
  // read.
  api.SetCallCleared("IVR", 0);
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(api.ListSize(i), 0);
}

// All UI objects share one message thread, which delivers to the GUI bound last. The test follows
// that binding from first to second to third, then to nobody, and back to first.
TEST(PanelModelThreads, SeveralUIApiObjectsInOneProcess)
{
  TestUIApi first;
  ASSERT_EQ(first.Create(0), 1);
  {
    TestUIApi second;
    ASSERT_EQ(second.Create(0), 1);  // the message thread now delivers to the second GUI
    second.ReportErrorToUI(static_cast<FCStandardErrorId>(1), 1, "to second");
    ASSERT_TRUE(second.Gui().WaitFor("OnReceiveErrorMessage", 1, kDeadlockGuard));
    EXPECT_EQ(first.Gui().CountNamed("OnReceiveErrorMessage"), 0u);
    // Releasing the first GUI must not unbind the second.
    TestUIApi third;
    ASSERT_EQ(third.Create(0), 1);
    // Releasing the bound GUI does not hand the binding back to second, although its GUI still
    // exists. That is why the next report, made through second, ends up at first's new GUI.
    third.Release();  // third was bound last: unbound now
    second.ReportErrorToUI(static_cast<FCStandardErrorId>(2), 2, "nobody");
    // second is destroyed here while nothing is bound to it.
  }
  // Reports made with nobody bound wait (never reaching a deleted GUI) and go
  // to the next GUI that is bound, in order.
  first.ReportErrorToUI(static_cast<FCStandardErrorId>(3), 3, "waiting");
  ASSERT_EQ(first.Create(0), 1);  // a new GUI object, bound in place of the second's
  first.ReportErrorToUI(static_cast<FCStandardErrorId>(4), 4, "to first");
  // Three reports are due: 2 and 3, which waited, and then 4. Report 1 was already delivered to
  // second and must not show up again.
  ASSERT_TRUE(first.Gui().WaitFor("OnReceiveErrorMessage", 3, kDeadlockGuard));
  EXPECT_EQ(first.Gui().CallsNamed("OnReceiveErrorMessage"),
            (std::vector<std::string>{"OnReceiveErrorMessage(2,2,nobody)", "OnReceiveErrorMessage(3,3,waiting)",
                                      "OnReceiveErrorMessage(4,4,to first)"}));
}

// Release races with a thread that is still reporting, and 20 rounds vary the timing. How many
// reports get through is a matter of chance, so no count is checked.
TEST(PanelModelThreads, ReleaseWhileReportsAreDeliveredNeverCallsTheDeletedGui)
{
  for (int round = 0; round < 20; ++round) {
    TestUIApi api;
    ASSERT_EQ(api.Create(0), 1);
    std::thread reporter([&api] {
      for (int i = 0; i < 20; ++i)
        api.ReportErrorToUI(static_cast<FCStandardErrorId>(1), i, "r");
    });
    api.Release();  // a call into the deleted GUI would be caught by the address sanitizer
    reporter.join();
  }
  EXPECT_EQ(&MessageProcessor::Instance(), &MessageProcessor::Instance());
}

TEST(PanelModelThreads, ReleaseWaitsForACallIntoTheGuiInProgress)
{
  TestUIApi api;
  ASSERT_EQ(api.Create(0), 1);
  // The counter belongs to the class, not to this GUI, so the test compares against its value
  // before Release.
  const int destroyedBefore = CRecordingPanelUI::Destroyed();
  std::promise<void> entered;
  std::atomic<bool> diedDuringCall{false};
  api.Gui().SetHook([&](const std::string& name) {
    if (name != "OnConnected")
      return;
    // Fetched before entered is signalled: from then on Release may be running, and the hook
    // should not need to go through api.Gui() any more.
    CRecordingPanelUI& gui = api.Gui();
    entered.set_value();
    // Pushes probes until one is refused: Release has then closed the GUI to
    // new calls while this one is still in progress.
    for (;;) {
      if (CRecordingPanelUI::Destroyed() != destroyedBefore)
        break;
      // An accepted probe re-enters this hook, returns at the name check and is recorded, so the
      // count rises from 0 to 1, then 2. An unchanged count means that the push was refused.
      const size_t probes = gui.CountNamed("OnDialStarted");
      api.SetDialStarted("probe");
      if (gui.CountNamed("OnDialStarted") == probes)
        break;
      std::this_thread::yield();
    }
    diedDuringCall = CRecordingPanelUI::Destroyed() != destroyedBefore;
  });
  // Needs its own thread, because the hook does not return until Release has begun on the test
  // thread.
  std::thread pusher([&api] { api.SetConnected("srv"); });
  // Without this wait Release could close the GUI before OnConnected gets in, and there would be
  // no call in progress to wait for.
  ASSERT_EQ(entered.get_future().wait_for(kDeadlockGuard), std::future_status::ready);
  EXPECT_EQ(api.Release(), 1);
  pusher.join();
  EXPECT_FALSE(diedDuringCall.load());
  EXPECT_EQ(CRecordingPanelUI::Destroyed(), destroyedBefore + 1);
  api.SetConnected("srv");  // no GUI now: dropped
}

TEST(PanelModelThreads, ErrorReportInProgressDoesNotHoldUpBindingAnotherGui)
{
  TestUIApi first;
  ASSERT_EQ(first.Create(0), 1);
  std::promise<void> entered;
  std::promise<void> bound;
  std::shared_future<void> secondBound = bound.get_future().share();
  first.Gui().SetHook([&entered, secondBound](const std::string& name) {
    if (name != "OnReceiveErrorMessage")
      return;
    // Set without a guard because just one report reaches this GUI; the second goes to the other
    // one.
    entered.set_value();
    // The GUI waits for another GUI to be created (a longer guard than the
    // test's, so a lock held across this call shows as a failure, not a hang).
    secondBound.wait_for(2 * kDeadlockGuard);
  });
  first.ReportErrorToUI(static_cast<FCStandardErrorId>(1), 1, "slow");
  ASSERT_EQ(entered.get_future().wait_for(kDeadlockGuard), std::future_status::ready);
  TestUIApi second;
  auto created = std::async(std::launch::async, [&second] { return second.Create(0); });
  const bool done = created.wait_for(kDeadlockGuard) == std::future_status::ready;
  // Set before the assertion, so that even on failure the stuck delivery ends and both the pending
  // Create and the clean-up can finish.
  bound.set_value();
  ASSERT_TRUE(done) << "binding waited for a delivery to another GUI";
  EXPECT_EQ(created.get(), 1);
  second.ReportErrorToUI(static_cast<FCStandardErrorId>(2), 2, "to second");
  ASSERT_TRUE(second.Gui().WaitFor("OnReceiveErrorMessage", 1, kDeadlockGuard));
  EXPECT_EQ(first.Release(), 1);  // waits for its delivery, then deletes
}

TEST(PanelModelThreads, FirstUseOfTheMessageThreadFromTwoThreadsAtOnce)
{
  // Each test runs in a process of its own, so this is the first use.
  std::atomic<int> go{0};
  MessageProcessor* seen[2] = {nullptr, nullptr};
  TestUIApi api;
  auto first = [&](int i) {
    // A start gate: each thread adds one and spins until both have arrived, so that the two calls
    // to Instance() come as close together as possible.
    ++go;
    while (go.load() < 2)
      std::this_thread::yield();
    // Each thread writes only its own slot and the slots are read after both joins, so no lock is
    // needed.
    seen[i] = &MessageProcessor::Instance();
    api.ReportErrorToUI(static_cast<FCStandardErrorId>(i + 1), i, "early");
  };
  std::thread a(first, 0);
  std::thread b(first, 1);
  a.join();
  b.join();
  EXPECT_EQ(seen[0], seen[1]);
  ASSERT_EQ(api.Create(0), 1);
  // Only the number is checked, as either thread may have queued its report first.
  ASSERT_TRUE(api.Gui().WaitFor("OnReceiveErrorMessage", 2, kDeadlockGuard));
}
