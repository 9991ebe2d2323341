// XOR redundancy and the receive window: fixed loss patterns and a lossy
// relay on loopback.
#include <trunkhost/ivpmedia/ivpMediaRedundancy.h>

#include <gtest/gtest.h>

#include <testsupport/udpRelay.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <vector>

namespace {

// The primary part of sent frame i: header bytes 5-16 (media sequence i in
// bytes 5-6) and a payload whose length varies from frame to frame.
std::vector<uint8_t> Primary(int i)
{
  // Lengths run from 12 to 72 bytes: frame 0 has 12, frame 1 has 49, frame 2 has 25. Neighbours
  // therefore differ, and a rebuilt frame must also recover its own length.
  std::vector<uint8_t> p(size_t(12 + (i * 37) % 61));
  p[0] = uint8_t(i >> 8);
  p[1] = uint8_t(i);
  for (size_t j = 2; j < p.size(); ++j)
    p[j] = uint8_t(i * 31 + j * 7);
  return p;
}

// Builds the five-byte prefix as the encoder expects it. Byte 2 is the counter, which the encoder
// fills in; the high half of byte 3 is the number of redundancy sections; its low half and byte 4
// hold the 12-bit primary length. A length of 2000 is 0x7D0, stored as 0x07 and 0xD0.
ivp_frame* MiniFrame(const std::vector<uint8_t>& primary)
{
  ivp_frame* f = new_ivp_frame(1);
  f->data[0] = 0x00;
  f->data[1] = 0x2A;
  f->data[2] = 0;
  f->data[3] = uint8_t((primary.size() >> 8) & 0x0F);
  f->data[4] = uint8_t(primary.size());
  std::memcpy(f->data + 5, primary.data(), primary.size());
  f->length = int32_t(5 + primary.size());
  f->media_length = f->length;
  f->data_offset = IVP_MINI_HEADER_SIZE;
  f->read_offset = 0;
  return f;
}

// A received copy of the bytes, as the receiver makes it.
ivp_frame* ReceivedFrame(const std::vector<uint8_t>& bytes)
{
  ivp_frame* f = new_ivp_frame(2);
  std::memcpy(f->data, bytes.data(), bytes.size());
  f->length = int32_t(bytes.size());
  f->media_length = f->length;
  f->data_offset = IVP_MINI_HEADER_SIZE;
  f->read_offset = 0;
  return f;
}

// Sends n frames through an encoder; the wire bytes of each.
std::vector<std::vector<uint8_t>> Send(int layers, int n)
{
  ivpmedia_redundancy* encoder = ivpmedia_redundancy_create(layers);
  std::vector<std::vector<uint8_t>> wire;
  for (int i = 0; i < n; ++i) {
    ivp_frame* f = MiniFrame(Primary(i));
    // Section k holds the XOR of the primary parts k and 2k steps back, so it needs i >= 2k. With
    // three layers, frame 4 carries two sections, (3, 2) and (2, 0), and frame 6 is the first with
    // all three.
    EXPECT_EQ(ivpmedia_redundancy_add(encoder, f), std::min(layers, i / 2)) << i;
    // Copied after the add, which stamps the counter and lengthens the frame by its sections.
    wire.emplace_back(f->data, f->data + f->length);
    destroy_ivp_frame(f, 501);
  }
  ivpmedia_redundancy_destroy(encoder);
  return wire;
}

struct Outcome {
  std::vector<int> delivered;  // frame numbers, in delivery order
  ivpmedia_recovery_statistics stats{};
};

// Delivers the frames of `order` into a window; every frame handed out must
// be its sent frame's primary part, byte for byte.
Outcome Receive(int layers, const std::vector<std::vector<uint8_t>>& wire, const std::vector<int>& order)
{
  // The window grows with the layers: 12 for one, 18 for two, 24 for three.
  ivpmedia_recovery* window = ivpmedia_recovery_create((layers * 3 + 3) * 2);
  Outcome out;
  for (int i : order) {
    ivp_frame* f = ReceivedFrame(wire[size_t(i)]);
    // A positive result means that the window has taken the frame over; otherwise it still belongs
    // to the caller, who must free it.
    if (ivpmedia_recovery_put(window, f) <= 0)
      destroy_ivp_frame(f, 502);
    // One arrival can release several frames, its own and those rebuilt with its help, so the
    // window is emptied after every put.
    while (ivp_frame* got = ivpmedia_recovery_get(window)) {
      // The frame is identified by its media sequence, not by the counter in byte 2, which repeats
      // after 256 frames.
      const int n = (got->data[5] << 8) | got->data[6];
      const std::vector<uint8_t> primary = Primary(n);
      const int length = ((got->data[3] & 0x0F) << 8) | got->data[4];
      EXPECT_EQ(length, int(primary.size())) << n;
      EXPECT_GE(got->length, int32_t(5 + primary.size()));
      EXPECT_EQ(got->data[2], uint8_t(n + 1)) << "counter of " << n;
      // The copy is bounded by the frame's own length, because the length check above does not
      // stop the test when it fails.
      EXPECT_EQ(std::vector<uint8_t>(got->data + 5, got->data + 5 + std::min<size_t>(primary.size(), got->length - 5)),
                primary)
          << "frame " << n;
      out.delivered.push_back(n);
      destroy_ivp_frame(got, 503);
    }
  }
  ivpmedia_recovery_get_statistics(window, &out.stats, false);
  ivpmedia_recovery_destroy(window);
  return out;
}

// Half open: `to` itself is not included. `skip` holds the lost frames.
std::vector<int> Range(int from, int to, std::set<int> skip = {})
{
  std::vector<int> v;
  for (int i = from; i < to; ++i)
    if (skip.count(i) == 0)
      v.push_back(i);
  return v;
}

std::vector<int> Join(std::vector<int> a, const std::vector<int>& b)
{
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Recovery works backwards through a gap. With one layer and 5 and 6 lost, frame 8 carries (7, 6)
// and gives back 6, which then opens the section (6, 5) of frame 7. With 5, 6 and 7 lost, frame 9
// gives 7 and frame 8 gives 6, but 5 was paired only in the lost frames 6 and 7, so it stays
// missing.
TEST(IvpMediaRecovery, FixedLossPatterns)
{
  const struct {
    const char* name;
    int layers;
    std::vector<int> order;
    std::set<int> missing;  // never handed out
    // A frame that arrives after it was rebuilt counts as late and is not handed out again: in the
    // reordered pair, 6 brings back 5 through (5, 4), then the real 5 comes. A late frame that has
    // also fallen out of the window counts in both late and tooLate.
    uint32_t late, tooLate, lost, rebuilt;
  } cases[] = {
      {"no loss", 1, Range(0, 20), {}, 0, 0, 0, 0},
      {"single loss", 1, Range(0, 20, {5}), {}, 0, 0, 1, 1},
      {"two single losses", 1, Range(0, 20, {5, 9}), {}, 0, 0, 2, 2},
      {"run of two", 1, Range(0, 20, {5, 6}), {}, 0, 0, 2, 2},
      {"run of three, one layer", 1, Range(0, 20, {5, 6, 7}), {5}, 0, 0, 3, 2},
      {"run of four, two layers", 2, Range(0, 30, {10, 11, 12, 13}), {}, 0, 0, 4, 4},
      {"run of six, three layers", 3, Range(0, 40, {10, 11, 12, 13, 14, 15}), {}, 0, 0, 6, 6},
      {"first frame lost", 1, Range(1, 20), {}, 0, 0, 0, 1},
      {"duplicate of the newest", 1, Join(Range(0, 6), Range(5, 20)), {}, 0, 0, 0, 0},
      {"duplicate of an older one", 1, Join(Join(Range(0, 8), {5}), Range(8, 20)), {}, 1, 0, 0, 0},
      {"reordered pair", 1, Join(Join(Range(0, 5), {6, 5}), Range(7, 20)), {}, 1, 0, 1, 1},
      {"too late", 1, Join(Range(0, 20, {3}), {3}), {}, 1, 1, 1, 1},
      {"last frame lost", 1, Range(0, 19), {}, 0, 0, 0, 0},
      {"jump of 200 steps reads as 56 older", 1, Join(Join(Range(0, 10), {210}), Range(10, 20)), {}, 1, 1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Frames are encoded only up to the highest one delivered, so the jump case really sends
    // number 210, with all frames before it encoded as well.
    const int n = *std::max_element(c.order.begin(), c.order.end()) + 1;
    const Outcome out = Receive(c.layers, Send(c.layers, n), c.order);
    // Frame 210 is left out: the one-byte counter makes 200 steps ahead of the frame due look like
    // 200 - 256 = -56, so it is dropped as too late.
    std::set<int> want;
    for (int i : c.order)
      if (i < 200)
        want.insert(i);
    // Below the highest arrival, every frame not listed as missing has to come out, whether it
    // arrived or was rebuilt.
    for (int i = 0; i < *std::max_element(want.begin(), want.end()); ++i)
      if (c.missing.count(i) == 0)
        want.insert(i);
    // Sorting ignores the delivery order but keeps duplicates, so a frame handed out twice still
    // fails the comparison.
    std::vector<int> sorted = out.delivered;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, std::vector<int>(want.begin(), want.end())) << "each frame handed out once";
    EXPECT_EQ(out.stats.late, c.late);
    EXPECT_EQ(out.stats.too_late, c.tooLate);
    EXPECT_EQ(out.stats.lost, c.lost);
    EXPECT_EQ(out.stats.rebuilt, c.rebuilt);
  }
}

TEST(IvpMediaRecovery, EncoderEdges)
{
  EXPECT_EQ(ivpmedia_redundancy_create(0), nullptr);
  // The section count has only four bits in the prefix, so 16 could not be written there.
  EXPECT_EQ(ivpmedia_redundancy_create(16), nullptr);
  EXPECT_EQ(ivpmedia_recovery_create(2), nullptr);
  EXPECT_EQ(ivpmedia_recovery_create(IVPMEDIA_MAX_WINDOW + 1), nullptr);
  ivpmedia_redundancy* encoder = ivpmedia_redundancy_create(1);
  EXPECT_EQ(ivpmedia_redundancy_add(encoder, nullptr), -100);
  ivp_frame* bad = MiniFrame(Primary(0));
  // The prefix now claims 255 bytes where 12 follow.
  bad->data[4] = 0xFF;  // primary part beyond the frame
  EXPECT_EQ(ivpmedia_redundancy_add(encoder, bad), -1);
  destroy_ivp_frame(bad, 501);

  // Sections that would pass the capacity: the frame goes without them.
  std::vector<uint8_t> big(2000, 0x55);
  // The first two frames have no complete pair behind them, so they pass with no section and only
  // fill the encoder's history.
  for (int i = 0; i < 2; ++i) {
    ivp_frame* f = MiniFrame(big);
    EXPECT_EQ(ivpmedia_redundancy_add(encoder, f), 0);
    destroy_ivp_frame(f, 501);
  }
  ivp_frame* f = MiniFrame(big);
  // The section would add 3 + 2000 bytes to a frame of 2005. The refusal leaves length and section
  // count as they were, so the frame can still be sent.
  EXPECT_EQ(ivpmedia_redundancy_add(encoder, f), -10);
  EXPECT_EQ(f->length, 2005);
  EXPECT_EQ(f->data[3] >> 4, 0);
  destroy_ivp_frame(f, 501);
  ivpmedia_redundancy_destroy(encoder);

  // Payloads of different lengths: XOR over the shorter, the rest copied.
  encoder = ivpmedia_redundancy_create(1);
  const std::vector<uint8_t> p0(20, 0x0F), p1(30, 0xF0);
  for (const auto& p : {p0, p1}) {
    ivp_frame* g = MiniFrame(p);
    ivpmedia_redundancy_add(encoder, g);
    destroy_ivp_frame(g, 501);
  }
  // This third frame carries the XOR of the two before it: 0x0F ^ 0xF0 = 0xFF over the first 20
  // bytes, then the last 10 bytes of the longer payload unchanged.
  ivp_frame* g = MiniFrame(std::vector<uint8_t>(12, 1));
  ASSERT_EQ(ivpmedia_redundancy_add(encoder, g), 1);
  const uint8_t* s = g->data + 5 + 12;
  // A section opens with two 12-bit lengths in three bytes: 30 and 20 are 0x01E and 0x014, stored
  // as 01 E0 14. The receiver needs both, since the XOR bytes alone do not tell how long the
  // rebuilt part is.
  EXPECT_EQ((s[0] << 4) | (s[1] >> 4), 30) << "A: one step back";
  EXPECT_EQ(((s[1] & 0x0F) << 8) | s[2], 20) << "B: two steps back";
  EXPECT_EQ(s[3], 0xFF);
  EXPECT_EQ(s[3 + 19], 0xFF);
  EXPECT_EQ(s[3 + 20], 0xF0);
  EXPECT_EQ(g->length, 5 + 12 + 3 + 30);
  EXPECT_EQ(g->data[2], 3) << "the encoder's counter, from 1";
  destroy_ivp_frame(g, 501);
  ivpmedia_redundancy_destroy(encoder);
}

TEST(IvpMediaRecovery, FitDropsSectionsFromTheEnd)
{
  const std::vector<std::vector<uint8_t>> wire = Send(3, 10);
  ivp_frame* f = ReceivedFrame(wire[9]);
  ASSERT_EQ(f->data[3] >> 4, 3);
  const int32_t full = f->length;
  EXPECT_EQ(ivpmedia_redundancy_fit(f, full), 3);
  // One byte too many costs a whole section, as a partial one is of no use to the receiver.
  EXPECT_EQ(ivpmedia_redundancy_fit(f, full - 1), 2);
  EXPECT_EQ(f->data[3] >> 4, 2);
  EXPECT_LE(f->length, full - 1);
  // The primary part is never cut: it takes 5 + 40 = 45 bytes here, so a result of 0 does not mean
  // that the frame fits the limit.
  EXPECT_EQ(ivpmedia_redundancy_fit(f, 10), 0);
  EXPECT_EQ(f->length, int32_t(5 + Primary(9).size()));
  f->data[4] = 0xFF;
  EXPECT_EQ(ivpmedia_redundancy_fit(f, 10), -1);
  destroy_ivp_frame(f, 501);
}

TEST(IvpMediaRecovery, MalformedCarriersRebuildNothing)
{
  const std::vector<std::vector<uint8_t>> wire = Send(1, 8);
  // Frame 6 carries (5, 4); cut its section short, and frame 5 is lost.
  std::vector<uint8_t> cut = wire[6];
  // The section's XOR part is 38 bytes long, the larger of 14 and 38 for frames 5 and 4, but only
  // 34 remain.
  cut.resize(cut.size() - 4);
  std::vector<std::vector<uint8_t>> damaged = wire;
  damaged[6] = cut;
  // Frame 7 carries (6, 5), the only other way to rebuild 5, so its section has to be unusable
  // too.
  damaged[7][3] = uint8_t(0xF0 | (damaged[7][3] & 0x0F));  // 15 sections claimed
  const Outcome out = Receive(1, damaged, {0, 1, 2, 3, 4, 6, 7});
  EXPECT_EQ(out.stats.rebuilt, 0u);
  EXPECT_EQ(std::count(out.delivered.begin(), out.delivered.end(), 5), 0);
  ivpmedia_recovery* window = ivpmedia_recovery_create(6);
  ivp_frame* tiny = ReceivedFrame({1, 2, 3});
  EXPECT_EQ(ivpmedia_recovery_put(window, tiny), -1);
  destroy_ivp_frame(tiny, 501);
  ivpmedia_recovery_destroy(window);
}

TEST(IvpMediaRecovery, PrefixAndSectionsAreReadOnlyWithinTheFrame)
{
  const std::vector<std::vector<uint8_t>> wire = Send(3, 10);
  // The window reads bytes 0-4 of every frame put into it.
  struct PutCase {
    size_t length;
    int32_t result;
  };
  // Frame 0 names a primary part of 12 bytes, yet its bare prefix is accepted: put asks only for
  // the five bytes it reads itself.
  for (const PutCase c : {PutCase{4, -1}, PutCase{5, 1}}) {
    SCOPED_TRACE(c.length);
    ivpmedia_recovery* window = ivpmedia_recovery_create(6);
    ivp_frame* f = ReceivedFrame(std::vector<uint8_t>(wire[0].begin(), wire[0].begin() + long(c.length)));
    EXPECT_EQ(ivpmedia_recovery_put(window, f), c.result);
    if (c.result <= 0)
      destroy_ivp_frame(f, 501);
    ivpmedia_recovery_destroy(window);
  }
  // Frame 9 carries three sections; the last (k = 3) pairs frames 6 and 3.
  const size_t last = 3 + std::max(Primary(6).size(), Primary(3).size());
  struct FitCase {
    const char* what;
    size_t cut;  // bytes taken off the end
    int32_t result;
  };
  const FitCase cases[] = {
      {"every section whole", 0, 3},
      {"last section one byte short", 1, -1},
      {"last section's header one byte short", last - 2, -1},
      {"last section missing", last, -1},
  };
  for (const FitCase& c : cases) {
    SCOPED_TRACE(c.what);
    ivp_frame* f = ReceivedFrame(std::vector<uint8_t>(wire[9].begin(), wire[9].end() - long(c.cut)));
    // The limit is the frame's present length, so nothing needs dropping; the error comes from
    // walking the sections and finding that they run past the end.
    EXPECT_EQ(ivpmedia_redundancy_fit(f, f->length), c.result);
    destroy_ivp_frame(f, 501);
  }
}

// 10% random loss on a loopback relay (fixed seed), two layers.
TEST(IvpMediaRecovery, RandomLossThroughARelay)
{
  constexpr int kFrames = 2000;
  const std::vector<std::vector<uint8_t>> wire = Send(2, kFrames);
  const int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which is then read back for the relay.
  ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len);
  // Ends the blocking read after the last frame once nothing has come for 200 ms.
  timeval tv{0, 200000};
  ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  testsupport::UdpRelay relay(ntohs(addr.sin_port));
  relay.SetLoss(0.10, 0, 0);  // the relay draws from a fixed seed
  sockaddr_in to = addr;
  to.sin_port = htons(relay.Port());

  ivpmedia_recovery* window = ivpmedia_recovery_create((2 * 3 + 3) * 2);
  std::set<int> delivered;
  int arrived = 0;
  for (int i = 0; i < kFrames; ++i) {
    ::sendto(tx, wire[size_t(i)].data(), wire[size_t(i)].size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    // Paced like a 20 ms stream, only faster, so that no socket buffer of the
    // relay overflows; read what has come in so far.
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    uint8_t buf[IVP_FRAME_CAPACITY];
    for (;;) {
      // While sending, only what is already there is read, so the pace holds; after the last frame
      // the read waits for packets still in the relay.
      const ssize_t n = ::recv(rx, buf, sizeof(buf), i + 1 < kFrames ? MSG_DONTWAIT : 0);
      if (n <= 0)
        break;
      ++arrived;
      ivp_frame* f = ReceivedFrame(std::vector<uint8_t>(buf, buf + n));
      if (ivpmedia_recovery_put(window, f) <= 0)
        destroy_ivp_frame(f, 502);
      while (ivp_frame* got = ivpmedia_recovery_get(window)) {
        // A set, so that a frame handed out twice cannot raise the share. The 2000 numbers fit the
        // 16-bit media sequence without repeating.
        delivered.insert((got->data[5] << 8) | got->data[6]);
        destroy_ivp_frame(got, 503);
      }
    }
  }
  ivpmedia_recovery_statistics stats{};
  ivpmedia_recovery_get_statistics(window, &stats, true);
  ivpmedia_recovery_destroy(window);
  ::close(rx);
  ::close(tx);
  const double share = 100.0 * double(delivered.size()) / kFrames;
  std::printf("random loss 10%%, two layers: %d of %d arrived, %zu delivered or rebuilt (%.2f%%), rebuilt %u\n",
              arrived, kFrames, delivered.size(), share, stats.rebuilt);
  // Guards the next check: if the relay dropped nothing, the share would be met without any
  // recovery. At 10% loss about 1800 frames arrive, and fewer than 1900 are required.
  EXPECT_LT(arrived, kFrames * 95 / 100) << "the relay drops";
  EXPECT_GE(share, 99.0);
}

}  // namespace
