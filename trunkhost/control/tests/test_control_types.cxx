/*
 * Exercises the control types directly, building them from literal arguments. The route list tests
 * follow ownership through a counter of live routes, which is reset for each case. The device info
 * test destroys its original before reading the copies, so shared text would show up. The event
 * tests compare type numbers, subclasses and mapped values with fixed expectations, and the last
 * one covers posts that are turned down.
 */
#include <trunkhost/control/trunkhostAudioDeviceInfo.h>
#include <trunkhost/control/trunkhostAudioRoute.h>
#include <trunkhost/control/trunkhostEvent.h>
#include <trunkhost/control/trunkhostFcEvents.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>

namespace {

// A route that counts its own destruction, so a test sees which list state
// deletes and which hands over.
std::atomic<int> g_routesAlive{0};
class CountedRoute : public TrunkhostAudioRoute {
 public:
  explicit CountedRoute(int32_t port)
  {
    portIdx = port;
    ++g_routesAlive;
  }
  ~CountedRoute() override { --g_routesAlive; }
};

TEST(TrunkhostAudioRouteList, IndexOutOfRangeChangesNothing)
{
  std::unique_ptr<TrunkhostAudioRouteList> list(TrunkhostAudioRouteList::Create());
  list->Append(TrunkhostAudioRoute::Create(1, 2, 3, true, 100));
  list->Append(TrunkhostAudioRoute::Create(1, 2, 4, false, 0));
  // With two routes the valid indexes are 0 and 1, so 2 is the first one past the end.
  for (int index : {-1, 2, 100, -100}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(list->GetAt(index), nullptr);
    EXPECT_EQ(list->RemoveAt(index), nullptr);
    EXPECT_EQ(list->GetSize(), 2);
  }
  // This has to be an ASSERT, because the next line dereferences the result.
  ASSERT_NE(list->GetAt(1), nullptr);
  EXPECT_EQ(list->GetAt(1)->portIdx, 4);
}

TEST(TrunkhostAudioRouteList, DeleteStateDecidesWhoOwnsRemovedRoutes)
{
  // With deletion allowed, RemoveAt(0) destroys one of three routes, leaving 2, and the list's
  // destructor takes the rest, leaving 0. With deletion disallowed nothing is destroyed: 3 stay
  // alive after the removal, and after the list is gone the 2 still listed plus the 1 handed over
  // remain.
  struct Case {
    bool disallow;
    int aliveAfterRemove;  // of three routes, after one RemoveAt(0)
    int aliveAfterDestroy;
  } cases[] = {{false, 2, 0}, {true, 3, 2 + 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disallow);
    g_routesAlive = 0;
    // These owners are declared outside the inner block so that they outlive the list. They free
    // the surviving routes at the end of each pass, after the count has been checked, which is why
    // the final count is 0 again.
    std::unique_ptr<TrunkhostAudioRoute> handedOver;
    std::unique_ptr<TrunkhostAudioRoute> stillListed[3];
    {
      std::unique_ptr<TrunkhostAudioRouteList> list(TrunkhostAudioRouteList::Create());
      EXPECT_TRUE(list->IsEmpty());
      for (int32_t port = 0; port < 3; ++port)
        list->Append(new CountedRoute(port));
      if (c.disallow)
        list->DisallowDeleteObjects();
      TrunkhostAudioRoute* removed = list->RemoveAt(0);
      EXPECT_EQ(removed != nullptr, c.disallow);
      // In the deleting case removed is null and this reset has no effect.
      handedOver.reset(removed);
      if (removed != nullptr) {
        EXPECT_EQ(removed->portIdx, 0);
      }
      EXPECT_EQ(list->GetSize(), 2);
      EXPECT_EQ(g_routesAlive, c.aliveAfterRemove);
      // A list that may not delete leaves its routes to the test, so the remaining two are adopted
      // here. GetAt does not unlink them, so the size stays 2 during the loop. Doing this in the
      // deleting case would free them twice.
      if (c.disallow) {
        for (int i = 0; i < list->GetSize(); ++i)
          stillListed[i].reset(list->GetAt(i));
      }
    }
    EXPECT_EQ(g_routesAlive, c.aliveAfterDestroy);
  }
  EXPECT_EQ(g_routesAlive, 0);
}

TEST(TrunkhostAudioRoute, CopyCarriesAllFields)
{
  // Each integer field gets a different value, so a mix-up between two of them in the copy would
  // fail a check.
  std::unique_ptr<TrunkhostAudioRoute> route(TrunkhostAudioRoute::Create(7, -1, 12, true, 100));
  std::unique_ptr<TrunkhostAudioRoute> copy(TrunkhostAudioRoute::Create(*route));
  EXPECT_EQ(copy->transactNbr, 7);
  EXPECT_EQ(copy->devIdx, -1);
  EXPECT_EQ(copy->portIdx, 12);
  EXPECT_TRUE(copy->isPlayback);
  EXPECT_EQ(copy->level, 100);
}

TEST(TrunkhostAudioDeviceInfo, CopiesAreIndependent)
{
  // A default-made object has index -1 and null texts; copying it shows that null is passed on as
  // null and not turned into an empty string.
  TrunkhostAudioDeviceInfo none;
  EXPECT_EQ(none.index, -1);
  TrunkhostAudioDeviceInfo noneCopy(none);
  EXPECT_EQ(noneCopy.hostApiName, nullptr);
  EXPECT_EQ(noneCopy.deviceLabel, nullptr);
  EXPECT_EQ(noneCopy.maxInputChannels, 0);

  // Held by pointer so that reset() below can destroy it while both copies live on. If a copy
  // merely pointed at the original's text, the comparisons would read freed memory.
  auto original = std::make_unique<TrunkhostAudioDeviceInfo>(3, "ALSA", "Desk", 2, 8);
  TrunkhostAudioDeviceInfo copy(*original);
  TrunkhostAudioDeviceInfo assigned;
  assigned = *original;
  original.reset();
  for (const TrunkhostAudioDeviceInfo* info : {&copy, &assigned}) {
    EXPECT_EQ(info->index, 3);
    EXPECT_STREQ(info->hostApiName, "ALSA");
    EXPECT_STREQ(info->deviceLabel, "Desk");
    EXPECT_EQ(info->maxOutputChannels, 8);
  }
  // Assigning null texts over "Desk" and "ALSA" must free the old buffers and leave null, without
  // touching the separate buffers of copy.
  assigned = none;
  EXPECT_EQ(assigned.hostApiName, nullptr);
  EXPECT_STREQ(copy.deviceLabel, "Desk");
}

TEST(TrunkhostEvent, ModificationValuesOutsideTheThreeBecomeUnknown)
{
  // Values 0, 1 and 2 pass through unchanged, and everything else tried becomes -1, including 3,
  // just above the range, and the smallest 32-bit integer.
  struct Case {
    int32_t received;
    int32_t mapped;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, -1}, {7, -1}, {-1, -1}, {INT32_MIN, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.received);
    THNewContactGroupItem group(4, c.received, 9, "Crew", 1, 3);
    // The null text argument must come out as an empty string, as checked below.
    THNewContactItem contact(4, c.received, 10, 9, nullptr, 1, 3);
    EXPECT_EQ(group.modification, c.mapped);
    EXPECT_EQ(contact.modification, c.mapped);
    EXPECT_EQ(contact.text, "");
  }
}

TEST(TrunkhostEvent, TypesAndBaseMembers)
{
  THReceivedInvite invite(6, 0x1122334455667788ULL, "ops", 2, 0xABCDULL);
  EXPECT_EQ(invite.type, 3);
  EXPECT_EQ(invite.connectionId, 6);
  EXPECT_EQ(invite.conferenceId, invite.inviteConferenceId);
  EXPECT_EQ(invite.senderName, "ops");

  std::unique_ptr<TrunkhostEvent> events[] = {
      std::make_unique<THPresenceServerOnLine>(1, 2u),
      std::make_unique<THDataConnectionReady>(1),
      std::make_unique<THContactStatusUpdate>(1, 2u, 3, 4ULL),
      std::make_unique<THNewConferenceItem>(1, 2ULL, "n", "k", 3, 1, 1),
      std::make_unique<THConfStatusUpdate>(1, 2ULL, 2),
      std::make_unique<THConfParticipantUpdate>(1, 2ULL, 0, 3ULL, 1),
      std::make_unique<THReceivedChatMsg>(1, 2u, nullptr, "hi", 5ULL),
  };
  // Each entry is the expected type of the event at the same position above. Type 3 is not listed
  // because the invite has already covered it.
  const int32_t types[] = {0, 1, 2, 5, 8, 9, 10};
  for (size_t i = 0; i < std::size(events); ++i)
    EXPECT_EQ(events[i]->type, types[i]);
}

TEST(TrunkhostFcEvents, PermissionSubclasses)
{
  // The subclasses do not follow the numeric order of the permissions: 3 gives 6, while 0 gives 9.
  // Numbers outside 0 to 3 give -1.
  struct Case {
    int32_t permission;
    int subclass;
  } cases[] = {{3, 6}, {1, 7}, {2, 8}, {0, 9}, {5, -1}, {-1, -1}};
  for (const Case& c : cases)
    EXPECT_EQ(TrunkhostEventCode::SubclassForPermission(c.permission), c.subclass) << c.permission;
}

TEST(TrunkhostFcEvents, ConstructorsPlaceTheCodes)
{
  CNewConnectionEvent created(0, 3, 0, 17u, "alice");
  EXPECT_EQ(created.GetClass(), 3);
  EXPECT_EQ(created.GetSubClass(), 0);
  EXPECT_EQ(created.GetValue(), 0);
  EXPECT_FALSE(created.IsStatic());
  EXPECT_EQ(created.connectionId, 17u);

  CConferenceConfigEvent config(5, 3, 5, 0x10ULL, 0x20ULL, 2);
  EXPECT_EQ(config.GetId(), 5);
  EXPECT_EQ(config.GetSubClass(), 5);
  // The two 64-bit ids differ, so exchanging them in the constructor would be noticed.
  EXPECT_EQ(config.conferenceId, 0x10ULL);
  EXPECT_EQ(config.secondId, 0x20ULL);
  EXPECT_EQ(config.permission, 2);

  // No class or subclass is passed here; the constructor itself supplies 3 and 13.
  CParticipantEvent participant(8, 0x99ULL, 4);
  EXPECT_EQ(participant.GetClass(), 3);
  EXPECT_EQ(participant.GetSubClass(), 13);
  EXPECT_EQ(participant.GetValue(), 0);
}

TEST(TrunkhostFcEvents, RefusedPostIsDeleted)
{
  // No event class is registered for class 3, so the post is refused; the
  // event must be freed (ASan reports a leak otherwise).
  EXPECT_FALSE(TrunkhostPostEvent(new CConferenceEvent(1, 3, 6, 2ULL, 3ULL)));
  // Null is turned down before the event manager is reached, and there is nothing to delete.
  EXPECT_FALSE(TrunkhostPostEvent(nullptr));
}

}  // namespace
