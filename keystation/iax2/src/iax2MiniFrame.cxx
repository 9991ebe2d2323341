/*
 * Builds and reads mini frames, the short media frames of a call, and rebuilds lost ones from
 * redundancy carried by their neighbours. A frame holds a small header, its own media and a number
 * of blocks, each the XOR of two earlier frames. Sending writes the header first and then the
 * body, whose size is checked before any byte of it is written. Receiving checks the header at
 * once and reads the block tables only when they are asked for. RecoverLostFrame combines a block
 * with one of its two frames to get the other, and a rebuilt frame can help to rebuild the next.
 */
#include <iax2/iax2MiniFrame.h>
#include <iax2/iax2Cipher.h>

#include "iax2Log.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// Largest plain frame with a clear prefix of `prefix` bytes whose encrypted
// form still fits a frame buffer.
constexpr size_t PlainLimit(size_t prefix)
{
  // Searches downward from the full buffer for the first size whose encrypted form fits. The loop
  // stops at the prefix, so it ends even if nothing larger fits.
  size_t s = iax2wire::kBufferCapacity;
  while (s > prefix && iax2wire::EncryptedFrameSize(s, prefix) > iax2wire::kBufferCapacity)
    --s;
  return s;
}

// One block's media: a and b XORed over their common length, then the rest
// of the longer one, in a single pass.
void XorBlockMedia(BYTE* out, const BYTE* a, size_t aSize, const BYTE* b, size_t bSize)
{
  // Example: with 20 and 12 bytes the common part is 12. One step of 8 and four single bytes are
  // XORed, then the last 8 bytes of the longer media are copied as they are. This equals an XOR
  // with zeros, and Rebuild relies on it.
  const size_t common = std::min(aSize, bSize);
  size_t i = 0;
  for (; i + 8 <= common; i += 8) {
    // The copies through memcpy allow media at any address; reading a uint64_t directly would need
    // aligned pointers.
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    x ^= y;
    std::memcpy(out + i, &x, 8);
  }
  for (; i < common; ++i)
    out[i] = static_cast<BYTE>(a[i] ^ b[i]);
  if (aSize > common)
    std::memcpy(out + common, a + common, aSize - common);
  else if (bSize > common)
    std::memcpy(out + common, b + common, bSize - common);
}

}  // namespace

PINDEX XambIAX2MiniFrame::MaxPlainFrameSize(bool audio)
{
  // Both limits are worked out at compile time, so the downward search costs nothing per frame.
  // The prefixes are the 2 header bytes of audio and the 4 of video.
  static constexpr PINDEX kAudio = static_cast<PINDEX>(PlainLimit(2));
  static constexpr PINDEX kVideo = static_cast<PINDEX>(PlainLimit(4));
  return audio ? kAudio : kVideo;
}

XambIAX2MiniFrame::XambIAX2MiniFrame(XambIAX2FrameProcessor* processor, const PBYTEArray& media, bool audio, DWORD ts,
                                     const PBYTEArray* const* history, const WORD* historyTimestamps, int historyLength)
    : XambIAX2Frame(processor != nullptr ? processor->GetFrameEndpoint() : nullptr)
{
  // Only the low 16 bits of the timestamp travel in the frame. The media flags must be set before
  // the header is prepared, because WriteHeader picks the layout from them.
  timeStamp = ts & 0xFFFF;
  isAudio = audio;
  isVideo = !audio;
  PrepareMiniHeader(processor);
  BYTE counter = 0;
  if (processor != nullptr)
    counter = audio ? processor->NextAudioFrameCounter() : processor->NextVideoFrameCounter();
  // The header has just been written, so GetSize() is the position where the body starts. A result
  // of 0 means that no body was written, and the frame is flagged as not built.
  if (BuildDataBodyWithRedundancy(GetSize(), media, static_cast<WORD>(timeStamp), counter, history, historyTimestamps,
                                  historyLength) == 0)
    buildOk = false;
}

XambIAX2MiniFrame::XambIAX2MiniFrame(XambIAX2FrameEndpoint* ep, const PBYTEArray& media, bool audio, BYTE counter,
                                     DWORD ts)
    : XambIAX2Frame(ep)
{
  timeStamp = ts & 0xFFFF;
  isAudio = audio;
  isVideo = !audio;
  WriteHeader();
  // Takes the counter from the caller and passes no history, so the frame has no redundancy
  // blocks. Recovery builds its frames this way.
  if (BuildDataBodyWithRedundancy(GetSize(), media, static_cast<WORD>(timeStamp), counter, nullptr, nullptr, 0) == 0)
    buildOk = false;
}

XambIAX2MiniFrame::XambIAX2MiniFrame(XambIAX2Frame* srcFrame) : XambIAX2Frame(srcFrame)
{
  // The copy gets a frame id of its own, so the log can tell it from its source.
  frameId = NextFrameId();
}

void XambIAX2MiniFrame::PrepareMiniHeader(XambIAX2FrameProcessor* processor)
{
  if (processor != nullptr) {
    // The remote must be copied before WriteHeader runs, because the header takes the source call
    // number from it.
    remote = processor->GetRemoteInfo();
    ordinalToken = remote.GetOrdinalToken();
    connectionToken = processor->GetCallToken();
  }
  WriteHeader();
}

bool XambIAX2MiniFrame::WriteHeader()
{
  if (data == nullptr)
    return false;
  data->SetSize(0);
  data->SetHeaderSize(static_cast<PINDEX>(isAudio ? iax2wire::kAudioMiniHeaderSize : iax2wire::kVideoMiniHeaderSize));
  // A video frame starts with a zero word.
  const WORD source = static_cast<WORD>(remote.SourceCallNumber() & 0x7FFF);
  // The call number is cut to 15 bits because the top bit of this word marks a full frame in IAX2.
  // Audio writes 2 bytes and video 4, and the body is appended after them.
  WireWriter w = Writer(0);
  return (isAudio || w.WriteU16(0)) && w.WriteU16(source) && Commit(w);
}

bool XambIAX2MiniFrame::ReadMiniHeader(MiniHeader& h, WireReader& rest) const
{
  // After Base() come source (2 bytes), counter (1), block count and length (2) and timestamp (2),
  // 7 in all. On success the reader is left at the first media byte.
  rest = Reader();
  uint8_t lengthHigh = 0, lengthLow = 0;
  if (!(rest.Skip(static_cast<size_t>(Base())) && rest.ReadU16(h.source) && rest.ReadU8(h.counter) &&
        rest.ReadU8(lengthHigh) && rest.ReadU8(lengthLow) && rest.ReadU16(h.timeStamp)))
    return false;
  // The top 4 bits of the pair are the block count and the other 12 the length. The bytes 20 A2
  // give 2 blocks and length 162, which is 2 timestamp bytes and 160 of media.
  h.blocks = lengthHigh >> 4;
  h.length = static_cast<uint16_t>(((lengthHigh & 0x0F) << 8) | lengthLow);
  return true;
}

bool XambIAX2MiniFrame::ProcessNetworkPacket()
{
  // Only the header is checked here. Whether the media and the blocks fit the packet is found out
  // later by GetMiniLength and ParseTables.
  const PINDEX need = static_cast<PINDEX>(isVideo ? iax2wire::kVideoMiniHeaderSize : iax2wire::kAudioMiniHeaderSize);
  if (data == nullptr || GetSize() < need) {
    IAX2_LOG(8, "XambIAX2MiniFrame::ProcessNetworkPacket(): mini frame of " << GetSize() << " bytes is too short");
    CountMalformed();
    return false;
  }
  MiniHeader h;
  WireReader rest;
  if (!ReadMiniHeader(h, rest))
    return false;
  timeStamp = h.timeStamp;
  IAX2_LOG(64, "Mini frame, header processed.  frame is audio" << (isAudio ? " TRUE " : " FALSE "));
  return true;
}

void XambIAX2MiniFrame::PrintOn(std::ostream& strm) const
{
  strm << "XambIAX2MiniFrame of " << (isAudio ? "audio" : "video") << " " << frameId << " \"" << ordinalToken << "\""
       << std::endl;
  XambIAX2Frame::PrintOn(strm);
}

PINDEX XambIAX2MiniFrame::BuildDataBodyWithRedundancy(PINDEX position, const PBYTEArray& media, WORD ts, BYTE counter,
                                                      const PBYTEArray* const* history, const WORD* historyTimestamps,
                                                      int historyLength)
{
  const bool trace = IAX2_LOG_ON(64);
  IAX2_LOG_IF(trace, 64, "XambIAX2Frame::BuildDataBodyWithRedundancy - entered");
  if (data == nullptr || position < 0)
    return 0;
  // The cached block tables describe the old content and would give wrong offsets after the
  // rewrite.
  parsed = false;
  const PINDEX mediaSize = media.GetSize();
  // Block j combines entries j and 2j + 1, so each block needs two more entries of history. With 5
  // entries there are 2 blocks, from entries 0 and 1 and from entries 1 and 3, before the
  // MaxBlocks cap.
  int blocks = (history != nullptr && historyLength > 0) ? std::min(historyLength / 2, MaxBlocks) : 0;
  const PINDEX limit = MaxPlainFrameSize(isAudio);

  // Sizes first: the frame must fit its buffer with room for encryption.
  PINDEX total = position + 5 + mediaSize;
  // The length field has 12 bits and includes the 2 timestamp bytes, so at most 4093 media bytes
  // can be described. The 5 in the total stands for counter, length and timestamp.
  if (mediaSize + 2 > 0x0FFF || total > limit) {
    IAX2_LOG(2,
             "XambIAX2Frame::BuildDataBodyWithRedundancy - " << mediaSize << " media bytes do not fit a frame, frame "
                                                             << frameId << " refused");
    return 0;
  }
  // The entries of each block, looked up once: both present, or neither used.
  struct Entries {
    const BYTE* a = nullptr;
    const BYTE* b = nullptr;
    size_t k = 0;
    size_t l = 0;
    bool both = false;
  } entries[MaxBlocks];
  int fitting = 0;
  for (int j = 0; j < blocks; ++j) {
    Entries& e = entries[j];
    // If either entry is missing, the block is still sent with both media lengths at 0. It costs 5
    // bytes but keeps the numbers of the later blocks, from which the receiver works out the
    // distances.
    if (history[j] != nullptr && history[2 * j + 1] != nullptr) {
      e = {static_cast<const BYTE*>(*history[j]), static_cast<const BYTE*>(*history[2 * j + 1]),
           static_cast<size_t>(history[j]->GetSize()), static_cast<size_t>(history[2 * j + 1]->GetSize()), true};
    }
    const PINDEX block = static_cast<PINDEX>(5 + std::max(e.k, e.l));
    // Stops at the first block that does not fit, even if a later one would. A gap would shift the
    // block numbers.
    if (total + block > limit)
      break;
    total += block;
    ++fitting;
  }
  if (fitting < blocks)
    IAX2_LOG(8,
             "XambIAX2Frame::BuildDataBodyWithRedundancy - "
                 << (blocks - fitting) << " redundancy blocks left out, they do not fit the frame " << frameId);
  blocks = fitting;

  // The writer ends at the same limit the sizes were checked against, so a miscount makes a write
  // fail rather than use the room kept for encryption.
  WireWriter w = Writer(static_cast<size_t>(position), static_cast<size_t>(limit));
  const unsigned length = static_cast<unsigned>(mediaSize + 2);
  bool ok = w.WriteU8(counter) && w.WriteU8(static_cast<uint8_t>(((length >> 8) & 0x0F) | (blocks << 4))) &&
      w.WriteU8(static_cast<uint8_t>(length & 0xFF)) && w.WriteU16(ts) &&
      w.WriteBytes(static_cast<const BYTE*>(media), static_cast<size_t>(mediaSize));
  for (int j = 0; ok && j < blocks; ++j) {
    const Entries& e = entries[j];
    // As in the main header, both lengths include 2 timestamp bytes. The block therefore takes 3
    // length bytes plus the longer side, which is 5 plus the longer media.
    const unsigned lenA = static_cast<unsigned>(e.k + 2);
    const unsigned lenB = static_cast<unsigned>(e.l + 2);
    const WORD tsA = historyTimestamps != nullptr ? historyTimestamps[j] : 0;
    const WORD tsB = historyTimestamps != nullptr ? historyTimestamps[2 * j + 1] : 0;
    const WORD tsXor = static_cast<WORD>(tsA ^ tsB);
    // 12-bit lengths A and B, the timestamps XORed, then the media XORed.
    BYTE* block = w.Reserve(5 + std::max(e.k, e.l));
    ok = block != nullptr;
    if (!ok)
      break;
    // Two 12-bit lengths share three bytes. With both at 162 (0x0A2) the bytes are 0A 20 A2, and
    // ParseTables takes them apart in the same way.
    block[0] = static_cast<BYTE>(lenA >> 4);
    block[1] = static_cast<BYTE>(((lenA & 0x0F) << 4) | ((lenB >> 8) & 0x0F));
    block[2] = static_cast<BYTE>(lenB & 0xFF);
    block[3] = static_cast<BYTE>(tsXor >> 8);
    block[4] = static_cast<BYTE>(tsXor & 0xFF);
    if (e.both)
      XorBlockMedia(block + 5, e.a, e.k, e.b, e.l);
  }
  if (!ok || !Commit(w))
    return 0;
  const PINDEX bodySize = static_cast<PINDEX>(w.position()) - position;
  IAX2_LOG_IF(trace, 64, "XambIAX2Frame::BuildDataBodyWithRedundancy - leaving, bodySize: " << bodySize);
  return bodySize;
}

int XambIAX2MiniFrame::GetFrameCounter() const
{
  MiniHeader h;
  WireReader rest;
  // The failure value 0xFFFF lies outside the range of the one-byte counter, so it cannot be
  // mistaken for a real one.
  return ReadMiniHeader(h, rest) ? h.counter : 0xFFFF;
}

int XambIAX2MiniFrame::GetRedundancyCount() const
{
  MiniHeader h;
  WireReader rest;
  // This is the count the header states. Whether those blocks are all present is known only after
  // ParseTables.
  return ReadMiniHeader(h, rest) ? h.blocks : 0;
}

int XambIAX2MiniFrame::GetMiniLength() const
{
  // Tables that were read successfully have already proved the length. If they failed, the header
  // is checked again below, so the frame's own media stays usable although its blocks are cut
  // short.
  if (parsed && tablesValid)
    return blockLengths[0];
  MiniHeader h;
  WireReader rest;
  if (!ReadMiniHeader(h, rest))
    return 0;
  // L counts the timestamp, which the header has read already, and the media.
  return h.length > rest.remaining() + 2 ? 0 : h.length;
}

WORD XambIAX2MiniFrame::GetMiniTimeStamp() const
{
  MiniHeader h;
  WireReader rest;
  return ReadMiniHeader(h, rest) ? h.timeStamp : 0;
}

const BYTE* XambIAX2MiniFrame::GetTimeStampPointer() const
{
  // A length below 2 has no room for a timestamp, and 0 is also the result for a header that
  // cannot be read, so both give null.
  return GetMiniLength() < 2 ? nullptr : data->GetStorage() + 5 + Base();
}

PINDEX XambIAX2MiniFrame::GetMediaDataSize() const
{
  const int length = GetMiniLength();
  return length < 2 ? 0 : length - 2;
}

const BYTE* XambIAX2MiniFrame::GetMediaDataPointer() const
{
  // A length of 2 is a timestamp without media, so at least 3 is needed for a pointer.
  return GetMiniLength() < 3 ? nullptr : data->GetStorage() + iax2wire::kAudioMiniHeaderSize + Base();
}

bool XambIAX2MiniFrame::ParseTables() const
{
  if (parsed)
    return tablesValid;
  // Set before the work starts, so a failed parse is remembered too and not repeated on each call.
  parsed = true;
  tablesValid = false;
  tableBlocks = 0;
  MiniHeader h;
  WireReader r;
  // The reader already stands behind the timestamp, so skipping the length less 2 lands on the
  // first block.
  if (!ReadMiniHeader(h, r) || h.length < 2 || !r.Skip(h.length - 2u))
    return false;
  blockOffsets[0] = 5 + Base();
  blockLengths[0] = h.length;
  // Each block: 12-bit lengths A and B, then max(A, B) bytes (timestamp XOR and media XOR).
  for (int i = 1; i <= h.blocks; ++i) {
    uint8_t b0 = 0, b1 = 0, b2 = 0;
    if (!(r.ReadU8(b0) && r.ReadU8(b1) && r.ReadU8(b2)))
      return false;
    const int lenA = (b0 << 4) | (b1 >> 4);
    const int lenB = ((b1 & 0x0F) << 8) | b2;
    const int longest = std::max(lenA, lenB);
    // A block with both lengths 0 has no data and gets offset -1, which GetRedundancyBlock turns
    // into null. Entry 0 of the lengths is the frame's own; block i uses entries 2i - 1 and 2i.
    blockOffsets[i] = longest == 0 ? -1 : static_cast<int>(r.position());
    blockLengths[2 * i - 1] = longest == 0 ? 0 : lenA;
    blockLengths[2 * i] = longest == 0 ? 0 : lenB;
    if (!r.Skip(static_cast<size_t>(longest)))
      return false;
  }
  // The count is published only after every block has been found inside the packet, so the
  // accessors do not offer part of a damaged table.
  tableBlocks = h.blocks;
  tablesValid = true;
  return true;
}

const BYTE* XambIAX2MiniFrame::GetRedundancyBlock(int i) const
{
  if (i < 1 || !ParseTables() || i > tableBlocks || blockOffsets[i] < 0)
    return nullptr;
  // The pointer refers to the XORed timestamps; the XORed media follows 2 bytes later.
  return data->GetStorage() + blockOffsets[i];
}

int XambIAX2MiniFrame::GetRedundancyFirstLength(int i) const
{
  if (i < 1 || !ParseTables() || i > tableBlocks)
    return 0;
  return blockLengths[2 * i - 1];
}

int XambIAX2MiniFrame::GetRedundancySecondLength(int i) const
{
  if (i < 1 || !ParseTables() || i > tableBlocks)
    return 0;
  return blockLengths[2 * i];
}

// ------------------------------------------------------------------ recovery

namespace {

// Works on an array of slots in which a higher index means an older frame. Block i of the frame in
// slot s combines slots s + i (side A) and s + 2i (side B). Rebuilt frames are entered in both
// arrays, so later steps can use them and the caller can tell which ones are new. Nothing here
// deletes them.
struct Recovery {
  XambIAX2MiniFrame** frames;
  int count;
  XambIAX2MiniFrame** rebuilt;
  int maxRebuilt;
  int done = 0;
  BYTE* work;

  bool Full() const { return done >= maxRebuilt; }

  // Rebuilds frames[lostSlot] from block i of frames[sourceSlot] and the known
  // frame k, which fills side A (nearer) or side B (farther) of the block.
  void Rebuild(int sourceSlot, int i, XambIAX2MiniFrame* known, bool knownOnSideA, int lostSlot)
  {
    if (Full())
      return;
    const XambIAX2MiniFrame* source = frames[sourceSlot];
    const BYTE* block = source->GetRedundancyBlock(i);
    const int lenA = source->GetRedundancyFirstLength(i);
    const int lenB = source->GetRedundancySecondLength(i);
    if (block == nullptr || lenA < 2 || lenB < 2)
      return;
    const int knownSide = knownOnSideA ? lenA : lenB;
    const int lostSide = knownOnSideA ? lenB : lenA;
    // The known frame must have exactly the length the block recorded for its side. A mismatch
    // means it is not the frame that was mixed in, and the result would be noise.
    if (known->GetMiniLength() != knownSide)
      return;
    // The block holds max(A, B) bytes: the timestamps XORed, then the media XORed.
    WireReader r(block, static_cast<size_t>(std::max(lenA, lenB)));
    // Example: known length 102 and lost length 162 give 100 and 160 media bytes. The first 100
    // are XORed with the known media, and the last 60 are taken from the block unchanged.
    const int lostLength = lostSide - 2;
    const int knownLength = knownSide - 2;
    uint16_t timeStampXor = 0;
    std::span<const uint8_t> blockMedia;
    if (!(r.ReadU16(timeStampXor) && r.View(blockMedia, static_cast<size_t>(lostLength))))
      return;
    // XORing the known timestamp out of the pair leaves the lost one, just as with the media.
    const WORD timeStamp = static_cast<WORD>(known->GetMiniTimeStamp() ^ timeStampXor);
    const BYTE* knownMedia = known->GetMediaDataPointer();
    for (size_t j = 0; j < blockMedia.size(); ++j)
      work[j] = (int(j) < knownLength && knownMedia != nullptr) ? static_cast<BYTE>(blockMedia[j] ^ knownMedia[j])
                                                                : blockMedia[j];
    // Counters fall by one per older slot and wrap at 256. A source with counter 1 in slot 0 gives
    // a lost frame in slot 3 the counter 254.
    const int sourceCounter = source->GetFrameCounter() & 0xFF;
    const BYTE counter = static_cast<BYTE>((sourceCounter - (lostSlot - sourceSlot)) & 0xFF);
    XambIAX2MiniFrame* frame = new XambIAX2MiniFrame(source->GetEndpoint(), PBYTEArray(work, lostLength),
                                                     source->IsAudio(), counter, timeStamp);
    frame->GetRemoteInfo() = source->GetRemoteInfo();
    frame->StoreOrdinalToken();
    frames[lostSlot] = frame;
    rebuilt[lostSlot] = frame;
    ++done;
  }

  void PairPass(int base, int a)
  {
    // Uses two neighbouring frames as sources: even c takes the one at base, odd c the one at base
    // + 1. With two blocks, slot 2 comes from slot 1, slot 3 from 2, slot 4 from 2 and slot 5 from
    // 3. The known slot is always nearer than the lost one, so going upwards lets a rebuilt frame
    // serve the next step.
    for (int c = 2; c < 2 * a + 2 && base + c < count && !Full(); ++c) {
      XambIAX2MiniFrame* known = frames[base + (c + 1) / 2];
      if (frames[base + c] == nullptr && known != nullptr)
        Rebuild(base + (c % 2), c / 2, known, true, base + c);
    }
  }

  void Pass2(int index, int a)
  {
    // Here the frame at index is the older side of a block in a newer frame, and the lost one lies
    // halfway between. For i = 1, slot index - 2 and this frame give slot index - 1.
    for (int i = 1; i <= a && index - 2 * i >= 0 && !Full(); ++i) {
      XambIAX2MiniFrame* source = frames[index - 2 * i];
      if (frames[index - i] == nullptr && source != nullptr && source->GetRedundancyCount() >= i)
        Rebuild(index - 2 * i, i, frames[index], false, index - i);
    }
  }

  void Pass4(int index, int a)
  {
    // Here the frame at index is the nearer side of a newer frame's block, which yields the older
    // side. For i = 2, slot index - 2 gives slot index + 2.
    for (int i = 2; i <= a && index - i >= 0 && index + i < count && !Full(); ++i) {
      XambIAX2MiniFrame* source = frames[index - i];
      if (frames[index + i] == nullptr && source != nullptr && source->GetRedundancyCount() >= i)
        Rebuild(index - i, i, frames[index], true, index + i);
    }
  }

  void Pass8(int index, int a)
  {
    // Goes upwards so that results feed later steps: i = 1 can rebuild slot index + 2, which i = 2
    // then needs for slot index + 4.
    for (int i = 1; i <= a && index + 2 * i < count && !Full(); ++i)
      if (frames[index + 2 * i] == nullptr && frames[index + i] != nullptr)
        Rebuild(index, i, frames[index + i], true, index + 2 * i);
  }

  void Pass16(int index, int a)
  {
    // Goes downwards for the opposite reason: i = 2 can rebuild slot index + 2 from index + 4, and
    // i = 1 then uses it for slot index + 1. The start value keeps index + 2i inside the array.
    for (int i = std::min(a, (count - index - 1) / 2); i >= 1 && !Full(); --i)
      if (frames[index + i] == nullptr && frames[index + 2 * i] != nullptr)
        Rebuild(index, i, frames[index + 2 * i], false, index + i);
  }
};

}  // namespace

int XambIAX2MiniFrame::RecoverLostFrame(XambIAX2MiniFrame** frames, int count, XambIAX2MiniFrame** rebuilt,
                                        int maxRebuilt, int index)
{
  if (rebuilt == nullptr)
    return 0;
  // Cleared before the other checks, so the caller can read the array even when nothing could be
  // done.
  for (int i = 0; i < count; ++i)
    rebuilt[i] = nullptr;
  // A rebuild needs three slots: the frame with the block and the two frames mixed in it.
  if (count < 3 || frames == nullptr || index < 0 || index >= count || frames[index] == nullptr)
    return 0;
  // Zero or less means no particular limit. As the frame at index is present, at most count - 1
  // slots can be empty.
  if (maxRebuilt <= 0)
    maxRebuilt = count - 1;
  const int a = frames[index]->GetRedundancyCount();
  if (a < 1)
    return 0;

  IVPDataBufferManager& pool = IVPDataBufferManager::Instance();
  // Scratch space for the media of one frame at a time, shared by all rebuilds of this call. From
  // here on every path must reach FreeBuffer.
  IVPData* workBuffer = pool.GetBuffer();
  Recovery r{frames, count, rebuilt, maxRebuilt, 0, workBuffer->GetStorage()};
  // PairPass uses one block count for both of its sources, so the neighbour must be present and
  // carry exactly as many blocks.
  auto sameBlocks = [&](int slot) { return frames[slot] != nullptr && frames[slot]->GetRedundancyCount() == a; };

  // Slot 0 has no newer frames, so only older slots can be rebuilt from it.
  if (index == 0) {
    if (sameBlocks(1))
      r.PairPass(0, a);
    else {
      r.Pass8(index, a);
      r.Pass16(index, a);
    }
  } else if (index < count - 1) {
    // A matching neighbour on the older side is preferred, then one on the newer side, where the
    // pair starts one slot earlier. Without either, the single-source passes are tried in turn.
    if (sameBlocks(index + 1)) {
      r.PairPass(index, a);
      r.Pass2(index, a);
    } else if (sameBlocks(index - 1)) {
      r.PairPass(index - 1, a);
      r.Pass2(index, a);
    } else {
      r.Pass2(index, a);
      r.Pass4(index, a);
      r.Pass8(index, a);
      r.Pass16(index, a);
    }
  } else {
    r.Pass2(index, a);
    r.Pass4(index, a);
  }
  pool.FreeBuffer(workBuffer);
  return r.done;
}
