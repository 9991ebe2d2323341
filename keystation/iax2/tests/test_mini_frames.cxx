// Mini frames: layout, redundancy blocks, the size limit, parsing of damaged
// frames, and lost-frame recovery (fixed cases and random loss).
#include "wireTestDoubles.h"

#include <iax2/iax2Encryption.h>
#include <iax2/iax2MiniFrame.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <vector>

namespace {

// Fills n bytes with a pattern fixed by the seed: seed 1 gives 32, 39, 46 and so on, modulo 256.
// Two different seeds differ at every position, because 31 is odd, so a test that mixes up two
// buffers of the same size fails at the first byte. A size of 0 gives an empty array.
PBYTEArray Media(size_t n, uint8_t seed)
{
  PBYTEArray a{static_cast<PINDEX>(n)};
  for (size_t i = 0; i < n; ++i)
    a[PINDEX(i)] = uint8_t(seed * 31 + i * 7 + 1);
  return a;
}

// Copies into a vector so that whole buffers can be compared and printed by one EXPECT_EQ.
std::vector<uint8_t> Bytes(const PBYTEArray& a)
{
  const BYTE* p = a;
  return std::vector<uint8_t>(p, p + a.GetSize());
}

// A received copy of a sent mini frame.
std::unique_ptr<XambIAX2MiniFrame> Receive(const XambIAX2MiniFrame& sent)
{
  // The generic frame is freed on return while the built one is handed to the caller, so the two
  // must be separate objects. A frame of another type makes the cast, and so the result, null.
  std::unique_ptr<XambIAX2Frame> generic(ReceivedFrame(FrameBytes(sent)));
  XambIAX2Frame* built = generic->BuildAppropriateFrameType();
  return std::unique_ptr<XambIAX2MiniFrame>(dynamic_cast<XambIAX2MiniFrame*>(built));
}

// A null media pointer becomes an empty vector, which lets a frame without media be compared like
// any other.
std::vector<uint8_t> MediaOf(const XambIAX2MiniFrame& f)
{
  const BYTE* p = f.GetMediaDataPointer();
  return p == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(p, p + f.GetMediaDataSize());
}

}  // namespace

TEST(Iax2MiniFrames, LayoutWithoutAndWithRedundancy)
{
  FakeProcessor processor;
  // The builder takes the counter from the processor and moves it on: this frame carries 9 and the
  // next audio frame 10.
  processor.audioCounter = 9;
  const PBYTEArray media = Media(20, 1);
  // The timestamp is wider than its field. Only the low 16 bits are sent, so 0x12345 appears as
  // 0x23, 0x45.
  XambIAX2MiniFrame plain(&processor, media, true, 0x12345, nullptr, nullptr, 0);
  std::vector<uint8_t> b = FrameBytes(plain);
  // 7 header bytes and 20 of media. The length field says 22 because it also counts the two
  // timestamp bytes.
  ASSERT_EQ(b.size(), 27u);
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 7), (std::vector<uint8_t>{0, 12, 9, 0x00, 22, 0x23, 0x45}));
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 7, b.end()), Bytes(media));
  EXPECT_EQ(plain.GetBuffer()->GetHeaderSize(), 7);

  PBYTEArray h0 = Media(20, 2), h1 = Media(20, 3), h2 = Media(20, 4), h3 = Media(20, 5);
  const PBYTEArray* history[] = {&h0, &h1, &h2, &h3};
  const WORD stamps[] = {0x10, 0x0F, 0x0E, 0x0D};
  XambIAX2MiniFrame redundant(&processor, media, true, 0x11, history, stamps, 4);
  b = FrameBytes(redundant);
  // 27 bytes as before, then two blocks of 25: 3 for the packed lengths, 2 for the timestamp XOR
  // and 20 of data.
  ASSERT_EQ(b.size(), 77u);
  EXPECT_EQ(b[2], 10);
  // The high nibble is the number of blocks, the low nibble the top four bits of the media length,
  // which are 0 for 22.
  EXPECT_EQ(b[3], 0x20);
  // block 1: entries 0 and 1; block 2: entries 1 and 3
  const struct {
    size_t offset;
    const PBYTEArray* a;
    const PBYTEArray* c;
    WORD ts;
  } blocks[] = {{27, &h0, &h1, 0x10 ^ 0x0F}, {52, &h1, &h3, 0x0F ^ 0x0D}};
  for (auto blk : blocks) {
    // Two 12-bit lengths share three bytes. For 22 and 22, which is 0x016 each, they are 0x01,
    // 0x60, 0x16.
    EXPECT_EQ(b[blk.offset], 22 >> 4);
    EXPECT_EQ(b[blk.offset + 1], ((22 & 0x0F) << 4) | 0);
    EXPECT_EQ(b[blk.offset + 2], 22);
    EXPECT_EQ((b[blk.offset + 3] << 8) | b[blk.offset + 4], blk.ts);
    for (int i = 0; i < 20; ++i)
      EXPECT_EQ(b[blk.offset + 5 + i], (*blk.a)[i] ^ (*blk.c)[i]);
  }
  auto received = Receive(redundant);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->GetRedundancyCount(), 2);
  EXPECT_EQ(received->GetFrameCounter(), 10);
  EXPECT_EQ(received->GetMiniLength(), 22);
  EXPECT_EQ(received->GetRedundancyFirstLength(2), 22);
  EXPECT_EQ(received->GetRedundancySecondLength(2), 22);
  // Blocks are numbered from 1, so 0 is as invalid as a number past the count.
  EXPECT_EQ(received->GetRedundancyBlock(3), nullptr);
  EXPECT_EQ(received->GetRedundancyBlock(0), nullptr);
  EXPECT_EQ(MediaOf(*received), Bytes(media));

  // video: zero marker, call number, the audio layout two bytes later
  XambIAX2MiniFrame video(&processor, media, false, 7, nullptr, nullptr, 0);
  b = FrameBytes(video);
  ASSERT_EQ(b.size(), 29u);
  // The counter byte, the fifth, is 0 here although the audio counter has already moved past 9:
  // video frames do not draw on it.
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 9), (std::vector<uint8_t>{0, 0, 0, 12, 0, 0x00, 22, 0, 7}));
  auto videoBack = Receive(video);
  ASSERT_TRUE(videoBack);
  EXPECT_TRUE(videoBack->IsVideo());
  EXPECT_EQ(MediaOf(*videoBack), Bytes(media));
}

TEST(Iax2MiniFrames, BlockCountsAndUnevenEntries)
{
  FakeProcessor processor;
  std::vector<PBYTEArray> store;
  for (int i = 0; i < 40; ++i)
    store.push_back(Media(4, uint8_t(i)));
  std::vector<const PBYTEArray*> history;
  for (auto& a : store)
    history.push_back(&a);
  // Block j needs entry 2j-1, so 40 entries could feed 20 blocks, but the count has only four bits
  // and stops at 15. The frame stays near 146 bytes, so the size limit plays no part.
  XambIAX2MiniFrame many(&processor, Media(4, 9), true, 1, history.data(), nullptr, 40);
  EXPECT_EQ(FrameBytes(many)[3] >> 4, 15);

  PBYTEArray ten = Media(10, 1), fourteen = Media(14, 2);
  const PBYTEArray* pair[] = {&ten, &fourteen};
  XambIAX2MiniFrame uneven(&processor, Media(3, 0), true, 1, pair, nullptr, 2);
  auto back = Receive(uneven);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->GetRedundancyFirstLength(1), 12);
  EXPECT_EQ(back->GetRedundancySecondLength(1), 16);
  // The returned pointer is at the block's timestamp XOR, not at its data, hence the offset of 2
  // below. The block's lengths count those two bytes too: 12 for ten and 16 for fourteen.
  const BYTE* block = back->GetRedundancyBlock(1);
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(block[2 + i], ten[i] ^ fourteen[i]);
  // Past the end of the shorter entry nothing is left to XOR with, so the tail of the longer one
  // is sent as it is.
  for (int i = 10; i < 14; ++i)
    EXPECT_EQ(block[2 + i], fourteen[i]);
  EXPECT_EQ(back->GetSize(), 7 + 3 + 5 + 14);

  // One missing entry empties the whole block: both lengths become 2 and no data follows, not even
  // that of the entry that exists. The block still takes up its 5 bytes, so its number stays in
  // use.
  const PBYTEArray* missing[] = {&ten, nullptr};
  XambIAX2MiniFrame withNull(&processor, Media(3, 0), true, 1, missing, nullptr, 2);
  auto nullBack = Receive(withNull);
  EXPECT_EQ(nullBack->GetSize(), 7 + 3 + 5);
  EXPECT_EQ(nullBack->GetRedundancyFirstLength(1), 2);
  EXPECT_EQ(nullBack->GetRedundancySecondLength(1), 2);
}

TEST(Iax2MiniFrames, FramesThatWouldOutgrowTheBufferDropBlocks)
{
  FakeProcessor processor;
  EncryptionInfo info;
  ASSERT_TRUE(info.SetKeyFromHexString("000102030405060708090a0b0c0d0e0f"));
  // linear PCM at 16 kHz, 20 ms: 640 bytes per frame
  struct {
    // Each row follows from the limit of 1474 bytes, a 7-byte header and 5 bytes per block on top
    // of its data. For 100 bytes of media, 107 + 13 * 105 = 1472 fits and a 14th block would not.
    // For 20 bytes the history runs out first: 30 entries feed 15 blocks, and the frame is only
    // 402 bytes.
    size_t media;
    int history;
    int blocks;
  } cases[] = {{640, 2, 1}, {640, 4, 1}, {640, 10, 1}, {320, 10, 3}, {100, 30, 13}, {20, 30, 15}, {1460, 2, 0}};
  for (auto c : cases) {
    std::vector<PBYTEArray> store;
    std::vector<const PBYTEArray*> history;
    for (int i = 0; i < c.history; ++i)
      store.push_back(Media(c.media, uint8_t(i)));
    for (auto& a : store)
      history.push_back(&a);
    XambIAX2MiniFrame frame(&processor, Media(c.media, 99), true, 1, history.data(), nullptr, c.history);
    ASSERT_TRUE(frame.IsBuildOk()) << c.media;
    EXPECT_EQ(frame.GetRedundancyCount(), c.blocks) << c.media << "/" << c.history;
    EXPECT_LE(frame.GetSize(), XambIAX2MiniFrame::MaxPlainFrameSize(true));
    auto back = Receive(frame);
    ASSERT_TRUE(back);
    // The highest block the frame announces must be complete in the received copy, which shows
    // that the count was lowered together with the data.
    if (c.blocks > 0) {
      EXPECT_NE(back->GetRedundancyBlock(c.blocks), nullptr);
    }
    EXPECT_TRUE(frame.EncryptContents(&info)) << c.media;  // still fits once encrypted
  }
  // 1480 + 7 bytes exceed the limit even without blocks, so there is nothing left to drop and the
  // build is refused. The size must still stay within the 1500-byte buffer.
  XambIAX2MiniFrame tooBig(&processor, Media(1480, 1), true, 1, nullptr, nullptr, 0);
  EXPECT_FALSE(tooBig.IsBuildOk());
  EXPECT_LE(tooBig.GetSize(), 1500);
  // The socket is really open, on a port the system picks, so that a failure to send is not just
  // the result of a closed socket.
  PUDPSocket socket;
  ASSERT_TRUE(socket.Listen(PIPSocket::Address::GetLoopback(), 0, 0));
  EXPECT_FALSE(tooBig.TransmitPacket(socket));
}

namespace {

// The audio frame a sender must put on the wire, written out byte by byte:
// header, media, then block j (1-based) pairing history entries j-1 and 2j-1
// (lengths, timestamp XOR, media XORed over the common length, then the tail
// of the longer entry; nothing but the lengths for a missing entry).
std::vector<uint8_t> ModelAudioFrame(uint8_t counter, WORD ts, const PBYTEArray& media,
                                     const std::vector<const PBYTEArray*>& history, const std::vector<WORD>& stamps,
                                     int blocks)
{
  // The two timestamp bytes count as part of the media length.
  const unsigned length = unsigned(media.GetSize()) + 2;
  // The call number 12 is written in as a constant, so the model only suits frames built with a
  // FakeProcessor that uses that number.
  std::vector<uint8_t> f = {
      0, 12, counter, uint8_t((blocks << 4) | (length >> 8)), uint8_t(length), uint8_t(ts >> 8), uint8_t(ts)};
  const std::vector<uint8_t> m = Bytes(media);
  f.insert(f.end(), m.begin(), m.end());
  for (int j = 1; j <= blocks; ++j) {
    const PBYTEArray* a = history[size_t(j - 1)];
    // The caller must pass at least 2 * blocks entries and as many stamps, since neither index is
    // checked. Two blocks reach entry 3.
    const PBYTEArray* b = history[size_t(2 * j - 1)];
    // Both sides are emptied when either entry is null, so a block never carries the plain media
    // of one entry alone.
    const std::vector<uint8_t> x = a && b ? Bytes(*a) : std::vector<uint8_t>();
    const std::vector<uint8_t> y = a && b ? Bytes(*b) : std::vector<uint8_t>();
    const unsigned lenA = unsigned(x.size()) + 2, lenB = unsigned(y.size()) + 2;
    // The timestamp XOR is written even for an empty block, so a null entry still needs its stamp.
    const WORD tsXor = WORD(stamps[size_t(j - 1)] ^ stamps[size_t(2 * j - 1)]);
    // Entries of 17 and 8 bytes give lengths 19 and 10, packed as 0x01, 0x30, 0x0A.
    f.push_back(uint8_t(lenA >> 4));
    f.push_back(uint8_t(((lenA & 0x0F) << 4) | (lenB >> 8)));
    f.push_back(uint8_t(lenB));
    f.push_back(uint8_t(tsXor >> 8));
    f.push_back(uint8_t(tsXor));
    // Treating bytes past an end as 0 gives the XOR over the common part and the bare tail of the
    // longer entry in one loop.
    for (size_t i = 0; i < std::max(x.size(), y.size()); ++i)
      f.push_back(uint8_t((i < x.size() ? x[i] : 0) ^ (i < y.size() ? y[i] : 0)));
  }
  return f;
}

}  // namespace

// Every entry length around the 8-byte steps of the XOR, either entry the
// longer one, a missing entry, and 0 to 2 blocks; the frame survives an
// encryption round trip byte for byte.
TEST(Iax2MiniFrames, RedundancyBlocksMatchTheModelThroughEncryption)
{
  FakeProcessor processor;
  EncryptionInfo key;
  ASSERT_TRUE(key.SetKeyFromHexString("2b7e151628aed2a6abf7158809cf4f3c"));
  const int missing = -1;
  struct Case {
    std::vector<int> entries;  // history sizes, newest first; -1 for a missing entry
    int blocks;
  };
  // The expected count is half the number of entries, rounded down, because block j cannot be
  // built without entry 2j-1: 3 entries give one block and 5 give two. A missing entry does not
  // lower the count.
  const Case cases[] = {
      {{}, 0},
      {{160}, 0},
      {{160, 160}, 1},
      {{160, 160, 160}, 1},
      {{160, 160, 160, 160}, 2},  // a G.722 frame with its usual two blocks
      {{160, 160, 160, 160, 160}, 2},
      {{0, 0}, 1},
      {{0, 9}, 1},
      {{17, 8}, 1},
      {{7, 16, 3, 15}, 2},
      {{8, 24, 1, 33}, 2},
      {{31, 23, 40, 1}, 2},
      {{5, missing}, 1},
      {{missing, 5, 6, 7}, 2},
      {{6, 7, 5, missing}, 2},
  };
  uint8_t counter = 0;
  for (const Case& c : cases) {
    // A missing entry gets an empty array here, so that the indexes of store and entries stay the
    // same.
    std::vector<PBYTEArray> store;
    for (size_t i = 0; i < c.entries.size(); ++i)
      store.push_back(Media(size_t(std::max(c.entries[i], 0)), uint8_t(40 + i)));
    // Pointers are taken only once store is full, because a later push_back could move its
    // elements and leave them dangling.
    std::vector<const PBYTEArray*> history;
    std::vector<WORD> stamps;
    for (size_t i = 0; i < c.entries.size(); ++i) {
      history.push_back(c.entries[i] == missing ? nullptr : &store[i]);
      // Newest first, each entry 20 older than the one before, and the first 20 older than the
      // frame itself.
      stamps.push_back(WORD(0x1234 - 20 * (i + 1)));
    }
    const PBYTEArray media = Media(160, 7);
    processor.audioCounter = counter;
    // The stamp 0x11234 has a bit above the 16-bit field, and the model expects 0x1234.
    XambIAX2MiniFrame frame(&processor, media, true, 0x11234, history.data(), stamps.data(), int(history.size()));
    ASSERT_TRUE(frame.IsBuildOk());
    // Encryption changes the frame in place, so the plain bytes are kept first for the comparison
    // after decryption.
    const std::vector<uint8_t> plain = FrameBytes(frame);
    EXPECT_EQ(plain, ModelAudioFrame(counter++, 0x1234, media, history, stamps, c.blocks))
        << "entries " << c.entries.size() << " first " << (c.entries.empty() ? 0 : c.entries[0]);

    ASSERT_TRUE(frame.EncryptContents(&key));
    EXPECT_NE(FrameBytes(frame), plain);
    std::unique_ptr<XambIAX2Frame> wire(ReceivedFrame(FrameBytes(frame)));
    std::unique_ptr<XambIAX2Frame> built(wire->DecryptAndBuildFrame(&key));
    auto* back = dynamic_cast<XambIAX2MiniFrame*>(built.get());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(FrameBytes(*back), plain);
    EXPECT_EQ(back->GetRedundancyCount(), c.blocks);
    EXPECT_EQ(MediaOf(*back), Bytes(media));
  }
}

// A frame may grow to 1474 bytes (audio) or 1476 (video), the most that
// still fits a buffer once encrypted: blocks that would pass that are left
// out from the highest number down, and media alone past it refuse the frame.
TEST(Iax2MiniFrames, SizeLimitLeavesOutTheHighestBlocksFirst)
{
  FakeProcessor processor;
  EncryptionInfo key;
  ASSERT_TRUE(key.SetKeyFromHexString("2b7e151628aed2a6abf7158809cf4f3c"));
  std::vector<PBYTEArray> store;
  for (int i = 0; i < 4; ++i)
    store.push_back(Media(160, uint8_t(60 + i)));  // each block: 5 + 160 bytes
  // Four entries allow two blocks at most, so a lower count below can only come from the size
  // limit.
  const std::vector<const PBYTEArray*> history = {&store[0], &store[1], &store[2], &store[3]};
  const std::vector<WORD> stamps = {80, 60, 40, 20};
  struct Case {
    bool audio;
    size_t media;
    bool built;
    int blocks;
    PINDEX size;
  };
  // With two blocks, 7 + 1137 + 2 * 165 = 1474 just fits. One byte more drops block 2 and leaves 7
  // + 1138 + 165 = 1310. The same happens to block 1 between 1302 and 1303, and at 1468 the media
  // alone is too long. Video has two more header bytes and a limit two higher, so it changes over
  // at the same media sizes.
  const Case cases[] = {
      {true, 1137, true, 2, 1474},  {true, 1138, true, 1, 1310},  {true, 1302, true, 1, 1474},
      {true, 1303, true, 0, 1310},  {true, 1467, true, 0, 1474},  {true, 1468, false, 0, 0},
      {false, 1137, true, 2, 1476}, {false, 1138, true, 1, 1312}, {false, 1302, true, 1, 1476},
      {false, 1303, true, 0, 1312}, {false, 1467, true, 0, 1476}, {false, 1468, false, 0, 0},
  };
  uint8_t counter = 0;
  for (const Case& c : cases) {
    const PBYTEArray media = Media(c.media, 3);
    // The counter is set afresh for each case, so it does not matter whether a refused or a video
    // frame moved the processor's own one.
    processor.audioCounter = counter;
    XambIAX2MiniFrame frame(&processor, media, c.audio, 100, history.data(), stamps.data(), 4);
    EXPECT_EQ(frame.IsBuildOk(), c.built) << c.media;
    if (!c.built) {
      ++counter;
      continue;
    }
    EXPECT_EQ(frame.GetSize(), c.size) << c.media;
    EXPECT_EQ(frame.GetRedundancyCount(), c.blocks) << c.media;
    // The model writes only the 7-byte audio header. Video frames are checked by size, block count
    // and the encryption round trip.
    if (c.audio) {
      EXPECT_EQ(FrameBytes(frame), ModelAudioFrame(counter++, 100, media, history, stamps, c.blocks)) << c.media;
    }
    const std::vector<uint8_t> plain = FrameBytes(frame);
    ASSERT_TRUE(frame.EncryptContents(&key)) << c.media;
    EXPECT_LE(frame.GetSize(), 1500);
    std::unique_ptr<XambIAX2Frame> wire(ReceivedFrame(FrameBytes(frame)));
    std::unique_ptr<XambIAX2Frame> back(wire->DecryptAndBuildFrame(&key));
    ASSERT_TRUE(back) << c.media;
    EXPECT_EQ(FrameBytes(*back), plain) << c.media;
  }
}

// Damage does not stop a frame from being built. The accessors have to report what is unusable: a
// media length that runs past the end reads as 0, and an incomplete block as null.
TEST(Iax2MiniFrames, DamagedFramesYieldNoMediaOrBlocks)
{
  struct Case {
    std::vector<uint8_t> bytes;
    int miniLength;
    bool block1;
  };
  // In the first row length 3 means one media byte, 0xAA. The block lengths 0, 0x20, 0x03 unpack
  // to 2 and 3, so two timestamp bytes and one data byte must follow, and they do. The second row
  // lacks that last byte. In the final row the block lengths are 0, too small to cover even the
  // timestamp.
  const Case cases[] = {
      {{0, 5, 1, 0x10, 3, 0, 1, 0xAA, 0, 0x20, 0x03, 0, 0, 1}, 3, true},  // one block of 3 bytes media
      {{0, 5, 1, 0x10, 3, 0, 1, 0xAA, 0, 0x20, 0x03, 0, 0}, 3, false},  // block cut short
      {{0, 5, 1, 0x10, 3, 0, 1, 0xAA, 0, 0x20}, 3, false},  // lengths cut short
      {{0, 5, 1, 0x00, 0xFF, 0, 1, 0xAA}, 0, false},  // L past the end
      {{0, 5, 1, 0x1F, 0xFF, 0, 1, 0xAA}, 0, false},
      {{0, 5, 1, 0xF0, 2, 0, 1}, 2, false},  // 15 blocks announced, none there
      {{0, 5, 1, 0x10, 2, 0, 1, 0, 0, 0}, 2, false},  // block without lengths
  };
  for (const Case& c : cases) {
    std::unique_ptr<XambIAX2Frame> g(ReceivedFrame(c.bytes));
    std::unique_ptr<XambIAX2Frame> built(g->BuildAppropriateFrameType());
    auto* mini = dynamic_cast<XambIAX2MiniFrame*>(built.get());
    ASSERT_NE(mini, nullptr);
    EXPECT_EQ(mini->GetMiniLength(), c.miniLength) << c.bytes.size();
    EXPECT_EQ(mini->GetRedundancyBlock(1) != nullptr, c.block1) << c.bytes.size();
    // The count field holds 15 at most, so block 16 cannot exist whatever the frame says.
    EXPECT_EQ(mini->GetRedundancyBlock(16), nullptr);
  }
}

// ---------------------------------------------------------------- recovery

namespace {

// The sender's stream: frame n carries blocks pairing n-i and n-2i, its
// history holding up to twice the protection level.
struct Stream {
  Stream(int level, unsigned seed) : processor(nullptr, 5, 6), rng(seed)
  {
    // The random loss test relies on this number when it picks its newest frame, so the two must
    // change together.
    const int total = 64;
    for (int n = 0; n < total; ++n) {
      // Sizes from 1 to 50 make most pairs uneven, so a rebuilt frame must also get its length
      // right.
      media.push_back(Media(1 + rng() % 50, uint8_t(n)));
      stamps.push_back(WORD(1000 + 20 * n));
      // The pointers go into media and hold only until its next push_back, so they are collected
      // anew for each frame, after the frame's own media has been added.
      std::vector<const PBYTEArray*> history;
      std::vector<WORD> historyStamps;
      // The first frames have fewer predecessors and so fewer blocks. At level 2, frame 3 has
      // three entries and therefore one block, and from frame 4 on there are two.
      for (int k = 1; k <= std::min(n, 2 * level); ++k) {
        history.push_back(&media[size_t(n - k)]);
        historyStamps.push_back(stamps[size_t(n - k)]);
      }
      // Frame 55 carries 255 and frame 56 carries 0.
      processor.audioCounter = BYTE(n + 200);  // wraps through 255 on the way
      sent.emplace_back(new XambIAX2MiniFrame(&processor, media[size_t(n)], true, stamps[size_t(n)], history.data(),
                                              historyStamps.data(), int(history.size())));
    }
  }
  // The processor is declared before the frames built with it, so it is constructed first and
  // destroyed after them.
  FakeProcessor processor;
  std::mt19937 rng;
  std::vector<PBYTEArray> media;
  std::vector<WORD> stamps;
  std::vector<std::unique_ptr<XambIAX2MiniFrame>> sent;
};

// Which slots recovery rebuilds, by the same pass table, on presence flags only.
std::set<int> ModelRecovery(std::vector<bool> present, std::vector<int> blocks, int index, int maxRebuilt)
{
  // Slot 0 is the newest frame and higher slots are older. Block i of the frame in slot s
  // therefore covers slots s + i and s + 2i, and every pass below is this rule solved for a
  // different unknown.
  const int count = int(present.size());
  std::set<int> rebuilt;
  if (count < 3 || index < 0 || index >= count || !present[size_t(index)])
    return rebuilt;
  // Zero or less means no real limit, since at most count - 1 slots can be lost when the one at
  // index is present.
  if (maxRebuilt <= 0)
    maxRebuilt = count - 1;
  const int a = blocks[size_t(index)];
  if (a < 1)
    return rebuilt;
  auto full = [&] { return int(rebuilt.size()) >= maxRebuilt; };
  // Block i of source yields the lost slot if the other slot it covers, known, is there. The
  // caller has to pass a known and lost pair that really belongs to that block.
  auto rebuild = [&](int source, int i, int known, int lost) {
    if (full() || !present[size_t(source)] || i > blocks[size_t(source)] || !present[size_t(known)] ||
        present[size_t(lost)])
      return;
    // The slot now counts as present and can help to rebuild another. Its block count becomes 0,
    // because a rebuilt frame has media but no blocks, so it can never be a source.
    present[size_t(lost)] = true;
    blocks[size_t(lost)] = 0;
    rebuilt.insert(lost);
  };
  // True only for a frame that arrived with as many blocks as the one at index. A rebuilt slot has
  // 0 and a is at least 1, so it never matches.
  auto same = [&](int s) { return present[size_t(s)] && blocks[size_t(s)] == a; };
  // Uses two neighbouring frames, b and b + 1, with a blocks each. Even c takes block c / 2 of b,
  // odd c the same block of b + 1. For c = 5 that is block 2 of b + 1, which covers b + 3 and b +
  // 5. Going upwards lets a slot rebuilt early serve a later step: slot b + 2, gained at c = 2, is
  // the known half at c = 4.
  auto pair = [&](int b) {
    for (int c = 2; c < 2 * a + 2 && b + c < count && !full(); ++c)
      if (!present[size_t(b + c)] && present[size_t(b + (c + 1) / 2)])
        rebuild(b + c % 2, c / 2, b + (c + 1) / 2, b + c);
  };
  // Looks for newer slots, with the frame at index as the known half: block i of slot index - 2i
  // covers index - i and index.
  auto pass2 = [&] {
    for (int i = 1; i <= a && index - 2 * i >= 0 && !full(); ++i)
      if (!present[size_t(index - i)] && present[size_t(index - 2 * i)] && blocks[size_t(index - 2 * i)] >= i)
        rebuild(index - 2 * i, i, index, index - i);
  };
  // Again index is the known half, but the lost slot is older: block 2 of slot index - 2 covers
  // index and index + 2.
  auto pass4 = [&] {
    for (int i = 2; i <= a && index - i >= 0 && index + i < count && !full(); ++i)
      if (!present[size_t(index + i)] && present[size_t(index - i)] && blocks[size_t(index - i)] >= i)
        rebuild(index - i, i, index, index + i);
  };
  // Uses the blocks of the frame at index itself to get the older slot of a pair from the newer
  // one. Going upwards, index + 2 gained at i = 1 can give index + 4 at i = 2.
  auto pass8 = [&] {
    for (int i = 1; i <= a && index + 2 * i < count && !full(); ++i)
      if (!present[size_t(index + 2 * i)] && present[size_t(index + i)])
        rebuild(index, i, index + i, index + 2 * i);
  };
  // The reverse of the previous pass: the newer slot of a pair comes from the older one, so it
  // runs downwards. With index + 4 present, i = 2 gives index + 2, and i = 1 then gives index + 1.
  // The starting value keeps index + 2i inside the window.
  auto pass16 = [&] {
    for (int i = std::min(a, (count - index - 1) / 2); i >= 1 && !full(); --i)
      if (!present[size_t(index + i)] && present[size_t(index + 2 * i)])
        rebuild(index, i, index + 2 * i, index + i);
  };
  // At slot 0 there are no newer frames to draw on, so only passes that look at older slots run.
  // The order of passes matters whenever maxRebuilt cuts the work short, since it decides which
  // slots are filled.
  if (index == 0) {
    if (same(1))
      pair(0);
    else {
      pass8();
      pass16();
    }
  } else if (index < count - 1) {
    if (same(index + 1)) {
      pair(index);
      pass2();
    } else if (same(index - 1)) {
      pair(index - 1);
      pass2();
    } else {
      pass2();
      pass4();
      pass8();
      pass16();
    }
  } else {
    // The last slot has no older ones behind it, so what can be gained here lies on the newer
    // side.
    pass2();
    pass4();
  }
  return rebuilt;
}

// The frames that arrived belong to owned, and frames is the plain pointer array that recovery
// takes. Recovery also writes the frames it rebuilds into that array, and those are not in owned:
// the caller must free them through the rebuilt array.
struct Window {
  std::vector<std::unique_ptr<XambIAX2MiniFrame>> owned;
  std::vector<XambIAX2MiniFrame*> frames;
};

// frames[k] = received copy of sent frame newest - k, or null when lost.
Window MakeWindow(const Stream& s, int newest, const std::vector<bool>& present)
{
  // The newest number must be at least present.size() - 1, or the index into sent would wrap below
  // zero.
  Window w;
  for (size_t k = 0; k < present.size(); ++k) {
    w.owned.push_back(present[k] ? Receive(*s.sent[size_t(newest) - k]) : nullptr);
    w.frames.push_back(w.owned.back().get());
  }
  return w;
}

}  // namespace

TEST(Iax2MiniFrames, RecoveryCasesOfThePart)
{
  Stream s(2, 7);
  const int newest = 40;

  // window of 8, R at 0 with 2 blocks, 1 and 2 lost, 3 and 4 present
  std::vector<bool> present = {true, false, false, true, true, true, true, true};
  // Slot 1 is lost, so no neighbouring pair is available and the blocks of slot 0 must do. Its
  // block 2 gives slot 2 from slot 4, then its block 1 gives slot 1 from slot 2. The second step
  // works only after the first.
  Window w = MakeWindow(s, newest, present);
  std::vector<XambIAX2MiniFrame*> rebuilt(8, nullptr);
  EXPECT_EQ(XambIAX2MiniFrame::RecoverLostFrame(w.frames.data(), 8, rebuilt.data(), 0, 0), 2);
  for (int slot : {1, 2}) {
    ASSERT_NE(rebuilt[size_t(slot)], nullptr);
    EXPECT_EQ(MediaOf(*rebuilt[size_t(slot)]), Bytes(s.media[size_t(newest - slot)]));
    EXPECT_EQ(rebuilt[size_t(slot)]->GetMiniTimeStamp(), s.stamps[size_t(newest - slot)]);
    // one slot older than R: counter C - 1 (modulo 256)
    EXPECT_EQ(rebuilt[size_t(slot)]->GetFrameCounter(), (newest + 200 - slot) & 0xFF);
  }
  // Rebuilt frames belong to the caller. The array keeps its old pointers, which matters for the
  // null check further down.
  std::unique_ptr<XambIAX2MiniFrame> keep1(rebuilt[1]), keep2(rebuilt[2]);

  // a window of 2, an index outside the window, a missing R: nothing
  Window small = MakeWindow(s, newest, {true, false});
  EXPECT_EQ(XambIAX2MiniFrame::RecoverLostFrame(small.frames.data(), 2, rebuilt.data(), 0, 0), 0);
  // A fresh window is needed, because the first call filled the lost slots of the old one.
  Window w2 = MakeWindow(s, newest, present);
  EXPECT_EQ(XambIAX2MiniFrame::RecoverLostFrame(w2.frames.data(), 8, rebuilt.data(), 0, 8), 0);
  EXPECT_EQ(XambIAX2MiniFrame::RecoverLostFrame(w2.frames.data(), 8, rebuilt.data(), 0, -1), 0);
  EXPECT_EQ(XambIAX2MiniFrame::RecoverLostFrame(w2.frames.data(), 8, rebuilt.data(), 0, 1), 0);
  EXPECT_EQ(XambIAX2MiniFrame::RecoverLostFrame(w2.frames.data(), 8, nullptr, 0, 0), 0);

  // maxRebuilt 1: one frame, at its slot
  EXPECT_EQ(XambIAX2MiniFrame::RecoverLostFrame(w2.frames.data(), 8, rebuilt.data(), 1, 0), 1);
  // Slot 2 is the one rebuilt, because the downward pass reaches it before slot 1.
  ASSERT_NE(rebuilt[2], nullptr);
  // This slot held a pointer from the first call, so null here also shows that recovery clears old
  // entries in the array.
  EXPECT_EQ(rebuilt[1], nullptr);
  std::unique_ptr<XambIAX2MiniFrame> keep3(rebuilt[2]);

  // a frame rebuilt one slot newer than R gets C + 1 (R in the middle, pass 2)
  std::vector<bool> middle = {true, true, false, true, true, true};
  // With index 3 the frame in slot 1 is the source: its block 1 covers slots 2 and 3, and slot 3
  // is known.
  Window w3 = MakeWindow(s, newest, middle);
  std::vector<XambIAX2MiniFrame*> rebuilt3(6, nullptr);
  EXPECT_EQ(XambIAX2MiniFrame::RecoverLostFrame(w3.frames.data(), 6, rebuilt3.data(), 0, 3), 1);
  ASSERT_NE(rebuilt3[2], nullptr);
  EXPECT_EQ(rebuilt3[2]->GetFrameCounter(), (newest + 200 - 2) & 0xFF);
  EXPECT_EQ(MediaOf(*rebuilt3[2]), Bytes(s.media[size_t(newest - 2)]));
  std::unique_ptr<XambIAX2MiniFrame> keep4(rebuilt3[2]);
}

TEST(Iax2MiniFrames, RandomLossIsRecoveredByteExactWithoutInventions)
{
  std::mt19937 rng(12345);
  int totalRebuilt = 0;
  for (int level = 1; level <= 5; ++level) {
    Stream s(level, unsigned(level));
    for (int trial = 0; trial < 150; ++trial) {
      const int count = 3 + int(rng() % 14);
      // The newest number is at least count, so the oldest slot is still frame 1 or later, and it
      // stays below the 64 frames of the stream.
      const int newest = count + int(rng() % (64 - count));
      std::vector<bool> present(static_cast<size_t>(count));
      const int lossPercent = 10 + int(rng() % 50);
      for (auto&& p : present)
        p = int(rng() % 100) >= lossPercent;
      const int index = int(rng() % unsigned(count));
      // Recovery does nothing when the frame at index is itself missing, so that slot is forced to
      // be present.
      present[size_t(index)] = true;
      const int maxRebuilt = int(rng() % 4);  // 0 means count - 1

      // Counts are filled in for lost slots too. That does no harm, since the model checks
      // presence before it uses a count.
      std::vector<int> blocks(static_cast<size_t>(count));
      for (int k = 0; k < count; ++k)
        blocks[size_t(k)] = s.sent[size_t(newest - k)]->GetRedundancyCount();
      const std::set<int> expected = ModelRecovery(present, blocks, index, maxRebuilt);

      Window w = MakeWindow(s, newest, present);
      std::vector<XambIAX2MiniFrame*> rebuilt(static_cast<size_t>(count), nullptr);
      const int n = XambIAX2MiniFrame::RecoverLostFrame(w.frames.data(), count, rebuilt.data(), maxRebuilt, index);
      ASSERT_EQ(n, int(expected.size())) << "level " << level << " trial " << trial;
      int found = 0;
      for (int k = 0; k < count; ++k) {
        // Takes ownership at once, so each rebuilt frame is freed at the end of its turn even when
        // an assertion leaves the test.
        std::unique_ptr<XambIAX2MiniFrame> r(rebuilt[size_t(k)]);
        if (!r)
          continue;
        ++found;
        ASSERT_FALSE(present[size_t(k)]) << "a frame that arrived was rebuilt";
        ASSERT_TRUE(expected.count(k)) << "slot " << k;
        const int number = newest - k;
        EXPECT_EQ(MediaOf(*r), Bytes(s.media[size_t(number)])) << "slot " << k;
        EXPECT_EQ(r->GetMiniTimeStamp(), s.stamps[size_t(number)]);
        EXPECT_EQ(r->GetFrameCounter(), (number + 200) & 0xFF);
        EXPECT_EQ(r->GetRedundancyCount(), 0);
        // Recovery must put the same object into the window, since later steps of the same call
        // use it as a known frame.
        EXPECT_EQ(w.frames[size_t(k)], r.get());
      }
      EXPECT_EQ(found, n);
      totalRebuilt += n;
    }
  }
  EXPECT_GT(totalRebuilt, 200);  // the trials really exercise recovery
}

// A stream at 0, 1 and 2 blocks, every frame encrypted on the way: a lost frame comes back byte for byte only where blocks carry it.
TEST(Iax2MiniFrames, EncryptedStreamRecoversWhatItsBlocksCarry)
{
  EncryptionInfo key;
  ASSERT_TRUE(key.SetKeyFromHexString("2b7e151628aed2a6abf7158809cf4f3c"));
  for (int level = 0; level <= 2; ++level) {
    // The same seed at each level gives the same media, so only the number of blocks differs
    // between the runs.
    Stream s(level, 99);
    const int newest = 20;
    // slots 2 and 4 lost: the frame just arrived (slot 0) carries slot 2 in
    // its first block (with slot 1), and slot 4 in its second (with slot 2)
    const std::vector<bool> present = {true, true, false, true, false, true};
    Window w;
    for (size_t k = 0; k < present.size(); ++k) {
      std::unique_ptr<XambIAX2MiniFrame> received;
      if (present[k]) {
        // A copy is encrypted because the stream's frames are const here and are still needed for
        // comparison.
        const XambIAX2MiniFrame& original = *s.sent[size_t(newest) - k];
        std::unique_ptr<XambIAX2Frame> copy(ReceivedFrame(FrameBytes(original)));
        ASSERT_TRUE(copy->EncryptContents(&key));
        std::unique_ptr<XambIAX2Frame> wire(ReceivedFrame(FrameBytes(*copy)));
        received.reset(dynamic_cast<XambIAX2MiniFrame*>(wire->DecryptAndBuildFrame(&key)));
        ASSERT_TRUE(received);
        ASSERT_EQ(FrameBytes(*received), FrameBytes(original));
      }
      w.owned.push_back(std::move(received));
      w.frames.push_back(w.owned.back().get());
    }
    std::vector<XambIAX2MiniFrame*> rebuilt(present.size(), nullptr);
    const int n = XambIAX2MiniFrame::RecoverLostFrame(w.frames.data(), int(present.size()), rebuilt.data(), 0, 0);
    // The count equals the level. Without blocks nothing comes back. At level 1, block 1 of slot 0
    // gives slot 2 from slot 1. At level 2, block 2 of slot 0 then gives slot 4 from the rebuilt
    // slot 2.
    EXPECT_EQ(n, level) << "level " << level;
    for (size_t k = 0; k < rebuilt.size(); ++k) {
      std::unique_ptr<XambIAX2MiniFrame> r(rebuilt[k]);
      if (r) {
        EXPECT_EQ(MediaOf(*r), Bytes(s.media[size_t(newest) - k])) << "level " << level << " slot " << k;
      }
    }
  }
}
