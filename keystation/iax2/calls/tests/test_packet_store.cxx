// The jitter buffer's packet store: timestamp extension across wraps and late
// frames, sorted insertion, too-late counting, overruns and reuse.
#include <iax2/calls/iax2PacketStore.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using Overrun = XambIAX2PacketStore::Overrun;

// The jitter range runs from 10 to maxJitter, and one step of the 16-bit stamp is worth 20, so
// stamp 3 is stored as 60. The value of maxJitter also decides how many packets fit: 10 gives room
// for three.
XambIAX2JitterConfig Config(unsigned maxJitter)
{
  XambIAX2JitterConfig c = XambIAX2JitterConfig::Make(10, maxJitter, 20, 1);
  // Two overruns in a row each cost the oldest packet; the third in a row empties the store.
  c.overrunsBeforeReset = 2;
  return c;
}

// One row is a whole life of a store: stamps go in, then contents and counters are compared. The
// counters are totals over all inserts, while `last` covers the final insert alone. `repeats`
// stands at the end with a default so that rows without a repeat can leave it out.
struct StoreCase {
  const char* name;
  unsigned maxJitter;
  std::vector<unsigned> stamps16;  // inserted in this order, arrival tick = index
  std::vector<int64_t> stored;  // extended stamps, oldest first
  std::vector<int64_t> arrivals;  // their arrival ticks
  uint32_t tooLate, overruns;
  Overrun last;  // what the last insert had to do
  uint32_t repeats = 0;
};

// Expected stamps are the unwrapped 16-bit stamp times 20. Stamp 100 after 5000 is taken as 65536
// + 100, which gives 1312720, whereas 65535 after 0 stays on the earlier side of the wrap at
// 1310700. Being too late only counts: with maxJitter 40, stamp 2 after 6 is 80 behind and is
// still stored.
TEST(PacketStore, InsertsByExtendedTimestamp)
{
  const StoreCase cases[] = {
      {"in order", 200, {1, 2, 3}, {20, 40, 60}, {0, 1, 2}, 0, 0, Overrun::none},
      {"late frame goes first, extension stays",
       200,
       {5, 6, 2, 7},
       {40, 100, 120, 140},
       {2, 0, 1, 3},
       0,
       0,
       Overrun::none},
      {"late by more than maxJitter counts", 40, {5, 6, 2}, {40, 100, 120}, {2, 0, 1}, 1, 0, Overrun::none},
      // A stamp already stored is a repeat, dropped wherever the stored one sits.
      {"repeat of the newest", 200, {1, 3, 3, 2}, {20, 40, 60}, {0, 3, 1}, 0, 0, Overrun::none, 1},
      {"repeat of the oldest", 200, {1, 2, 1}, {20, 40}, {0, 1}, 0, 0, Overrun::none, 1},
      {"repeat of a middle packet", 200, {1, 2, 3, 2}, {20, 40, 60}, {0, 1, 2}, 0, 0, Overrun::none, 1},
      {"repeat of the only packet", 200, {1, 1}, {20}, {0}, 0, 0, Overrun::none, 1},
      {"repeat across a wrap",
       200,
       {65534, 65535, 0, 65535},
       {1310680, 1310700, 1310720},
       {0, 1, 2},
       0,
       0,
       Overrun::none,
       1},
      {"a repeat makes no room", 10, {1, 2, 3, 3}, {20, 40, 60}, {0, 1, 2}, 0, 0, Overrun::none, 1},
      {"wrap from 65535 to 0 is one step", 200, {65535, 0}, {1310700, 1310720}, {0, 1}, 0, 0, Overrun::none},
      {"late frame from before a wrap",
       200,
       {65534, 0, 65535},
       {1310680, 1310700, 1310720},
       {0, 2, 1},
       0,
       0,
       Overrun::none},
      {"a long step back is a wrap", 200, {5000, 100}, {100000, 1312720}, {0, 1}, 0, 0, Overrun::none},
      {"overrun drops the oldest", 10, {1, 2, 3, 4}, {40, 60, 80}, {1, 2, 3}, 0, 1, Overrun::droppedOldest},
      {"overruns beyond the run empty the store", 10, {1, 2, 3, 4, 5, 6}, {120}, {5}, 0, 3, Overrun::emptied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store for each row, since the extension and the counters carry over from one insert
    // to the next.
    XambIAX2PacketStore store(Config(c.maxJitter));
    const uint8_t media[2] = {1, 2};
    Overrun last = Overrun::none;
    // The index serves as arrival tick, so the ticks tell equal stamps apart: for 1, 3, 3, 2 the
    // stored 60 has tick 1, which shows that the first copy stays and the second is dropped.
    for (size_t i = 0; i < c.stamps16.size(); ++i)
      last = store.Insert(media, c.stamps16[i], int64_t(i), false);
    // Must come before the loop below, which empties the store to get at the arrival ticks.
    EXPECT_EQ(store.Timestamps(), c.stored);
    std::vector<int64_t> arrivals;
    while (!store.Empty())
      arrivals.push_back(store.PopOldest()->arrivalTick);
    EXPECT_EQ(arrivals, c.arrivals);
    // Taking packets out leaves the totals as they were, so they can be read after the drain.
    EXPECT_EQ(store.TooLate(), c.tooLate);
    EXPECT_EQ(store.OverrunsTotal(), c.overruns);
    EXPECT_EQ(last, c.last);
    EXPECT_EQ(store.Repeats(), c.repeats);
  }
}

// Stamps 4 and 5 overrun a store of three. The read and the insert that then fits break that run,
// so 7 and 8 count as its first and second overruns again and only 9 empties the store. Had the
// run gone on, 7 would have emptied it.
TEST(PacketStore, RunOfOverrunsRestartsAfterARead)
{
  XambIAX2PacketStore store(Config(10));  // three packets
  ASSERT_EQ(store.MaxPackets(), 3u);
  const uint8_t media[1] = {0};
  for (unsigned n = 1; n <= 5; ++n)
    store.Insert(media, n, 0, false);  // two overruns in a row
  store.Recycle(store.PopOldest());
  EXPECT_EQ(store.Insert(media, 6, 0, false), Overrun::none);
  EXPECT_EQ(store.Insert(media, 7, 0, false), Overrun::droppedOldest);
  EXPECT_EQ(store.Insert(media, 8, 0, false), Overrun::droppedOldest);
  EXPECT_EQ(store.Insert(media, 9, 0, false), Overrun::emptied);
  // The insert that empties the store still stores its own packet, here stamp 9.
  EXPECT_EQ(store.Packets(), 1u);
}

// Follows one packet object through cut, pop, put-back, recycling and reuse, with a payload limit
// of 4 bytes against 6 bytes offered.
TEST(PacketStore, PayloadIsCutAndPacketsAreReused)
{
  XambIAX2JitterConfig config = Config(200);
  config.maxPayload = 4;
  XambIAX2PacketStore store(config);
  const uint8_t media[6] = {1, 2, 3, 4, 5, 6};
  store.Insert(media, 1, 0, true);
  store.Insert(std::span<const uint8_t>(media, 2), 2, 0, false);
  // The stored payloads are 4 and 2 bytes: 4 bytes need one packet, 5 need both, and a request
  // beyond the total is answered with the number of packets there are.
  EXPECT_EQ(store.PacketsToFill(4), 1);
  EXPECT_EQ(store.PacketsToFill(5), 2);
  EXPECT_EQ(store.PacketsToFill(100), 2);

  auto first = store.PopOldest();
  EXPECT_EQ(first->payload, (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_TRUE(first->startOfSpurt);
  // Keeps the address only, for the comparison below; ownership moves back to the store on the
  // next line.
  const XambIAX2StoredPacket* reused = first.get();
  store.PushOldest(std::move(first));
  EXPECT_EQ(store.Timestamps(), (std::vector<int64_t>{20, 40}));
  store.Recycle(store.PopOldest());
  store.Insert(std::span<const uint8_t>(media + 4, 2), 3, 0, false);
  EXPECT_EQ(&store.Newest(), reused);
  // The reused packet held four bytes before, so this also shows that nothing of the old payload
  // is left behind the two new ones.
  EXPECT_EQ(store.Newest().payload, (std::vector<uint8_t>{5, 6}));
  store.Clear();
  EXPECT_TRUE(store.Empty());
  EXPECT_EQ(store.PopOldest(), nullptr);
  EXPECT_EQ(store.PopNewest(), nullptr);
  // The extension goes on after a clear.
  store.Insert(media, 4, 0, false);
  EXPECT_EQ(store.Timestamps(), (std::vector<int64_t>{80}));
}

// The play-out decision takes packets off both ends and puts one back in
// front; whatever it did, a later insert still finds a stored timestamp as a
// repeat and puts a new one in order.
TEST(PacketStore, InsertsInOrderAfterPacketsLeaveEitherEnd)
{
  enum Step { insert, popOldest, popNewest, putBackOldest, clear };
  // A repeat is judged against what is stored now, not against what was once seen: after 3 is
  // taken off the newest end, another 3 goes in as new, while 2, still stored, is refused.
  struct Case {
    const char* name;
    std::vector<std::pair<Step, unsigned>> steps;  // stamp count for inserts
    std::vector<int64_t> stored;
    uint32_t repeats;
  } cases[] = {
      {"the newest taken, then stored again",
       {{insert, 1}, {insert, 2}, {insert, 3}, {popNewest, 0}, {insert, 3}},
       {20, 40, 60},
       0},
      {"the newest taken, a repeat of the one before it",
       {{insert, 1}, {insert, 2}, {insert, 3}, {popNewest, 0}, {insert, 2}, {insert, 4}},
       {20, 40, 80},
       1},
      {"the only packet put back, then its repeat and a later one",
       {{insert, 1}, {popOldest, 0}, {putBackOldest, 0}, {insert, 1}, {insert, 2}},
       {20, 40},
       1},
      {"emptied from the newest end, a late packet",
       {{insert, 2}, {insert, 3}, {popNewest, 0}, {popNewest, 0}, {insert, 1}},
       {20},
       0},
      {"cleared, then an older and a newer packet",
       {{insert, 2}, {insert, 3}, {clear, 0}, {insert, 1}, {insert, 4}},
       {20, 80},
       0},
  };
  const uint8_t media[1] = {7};
  for (const Case& c : cases) {
    XambIAX2PacketStore store(Config(200));
    // Holds the packet between popOldest and putBackOldest. The put-back moves it out, so a case
    // needs a popOldest before each putBackOldest.
    XambIAX2PacketStore::Packet taken;
    for (const auto& [step, stamp] : c.steps) {
      switch (step) {
        case insert:
          store.Insert(media, stamp, 0, false);
          break;
        case popOldest:
          taken = store.PopOldest();
          break;
        case popNewest:
          store.Recycle(store.PopNewest());
          break;
        case putBackOldest:
          store.PushOldest(std::move(taken));
          break;
        case clear:
          store.Clear();
          break;
      }
    }
    EXPECT_EQ(store.Timestamps(), c.stored) << c.name;
    EXPECT_EQ(store.Repeats(), c.repeats) << c.name;
    // A store may end up empty, and then there is no newest packet to ask for.
    if (!store.Empty()) {
      // The newest timestamp has to agree with the packet really at that end, whatever pops,
      // put-backs and clears came before.
      EXPECT_EQ(store.NewestTimestamp(), store.Newest().timestamp) << c.name;
    }
  }
}
}  // namespace
