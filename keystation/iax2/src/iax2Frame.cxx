/*
 * Carries frames between the network and the call code in pooled buffers. A received datagram is
 * first classified from its clear call-number words, then decrypted if needed, and its buffer is
 * moved into a full or mini frame that parses the rest. An outgoing full frame gets its header
 * first and its body after it; a body that does not fit clears buildOk, and the frame is then
 * refused at transmission. Sending arms a timer whose callback only leaves a flag, and
 * ProcessTimeout later turns that flag into a resend or an expiry. bufferLock covers taking over,
 * dumping and transforming the bytes in place.
 */
#include <iax2/iax2Frame.h>
#include <iax2/iax2Encryption.h>
#include <iax2/iax2MiniFrame.h>
#include <iax2/iax2Cipher.h>

#include "iax2Log.h"
#include "iax2Strings.h"

#include <basekit/fcThrowable.h>

#include <ptlib/timer.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <sstream>

namespace {

std::atomic<int> frameIdCounter{0};
// Frames dropped as too short, undecryptable or badly formed, counted over the whole process and
// raised from any thread through CountMalformed().
std::atomic<uint64_t> malformedCount{0};

IVPDataBufferManager& Pool()
{
  return IVPDataBufferManager::Instance();
}

// Dump of a frame's bytes that masks credentials. A clear full frame is
// recognised by its bytes (F bit, bytes 4-5 repeating 0-1), so the dump is
// safe whatever class the frame object has at that moment.
std::string SafeDumpBytes(std::span<const uint8_t> bytes)
{
  if (bytes.empty())
    return std::string();
  WireReader r(bytes);
  iax2wire::FullHeader h;
  // badFrameType still means that the source word was found repeated, so such a frame is treated
  // as clear text and goes through the masking below. The other failures mean there is no readable
  // header, and the bytes are dumped as they are.
  const iax2wire::HeaderResult header = iax2wire::ReadFullHeader(r, h);
  if (header != iax2wire::HeaderResult::ok && header != iax2wire::HeaderResult::badFrameType)
    return iax2wire::HexDump(bytes.data(), bytes.size(), iax2wire::kBufferCapacity);  // mini frame or cipher text

  std::string text = iax2wire::HexDump(bytes.data(), iax2wire::kFullHeaderSize);
  const std::span<const uint8_t> body = r.unread();
  if (body.empty())
    return text;
  // A text body is replaced by its size: 20 bytes print as "20 body bytes not shown".
  if (h.frameType == iax2wire::textType) {
    text.append(" <").append(std::to_string(body.size())).append(" body bytes not shown>");
    return text;
  }
  if (h.frameType != iax2wire::iax2ProtocolType) {
    text.append(" ").append(iax2wire::HexDump(body.data(), body.size(), iax2wire::kBufferCapacity));
    return text;
  }
  // Walks the elements as type, length and value. Every pass consumes at least the type byte, so
  // the loop ends on damaged input too.
  while (r.remaining() > 0) {
    uint8_t ieType = 0, ieLength = 0;
    if (!r.ReadU8(ieType))
      break;
    text.append(" ").append(iax2wire::HexDump(&ieType, 1));
    if (!r.ReadU8(ieLength))
      break;
    text.append(" ").append(iax2wire::HexDump(&ieLength, 1));
    std::span<const uint8_t> value;
    // A length that runs past the end is cut to what is left: with length 16 and 5 bytes
    // remaining, those 5 are viewed. A truncated secret is therefore still recognised by its type
    // and masked.
    if (!r.View(value, std::min<size_t>(ieLength, r.remaining())) || value.empty())
      continue;
    if (XambIAX2IeDescriptor::IsSecret(ieType))
      text.append(" **");
    else
      text.append(" ").append(iax2wire::HexDump(value.data(), value.size(), iax2wire::kBufferCapacity));
  }
  return text;
}

}  // namespace

// ====================================================================== frame

int XambIAX2Frame::NextFrameId()
{
  // The increment returns the new value, so the first id is 1, and frames built at the same time
  // on different threads get different ids.
  return ++frameIdCounter;
}

void XambIAX2Frame::CountMalformed()
{
  ++malformedCount;
}

uint64_t XambIAX2Frame::GetMalformedCount()
{
  return malformedCount.load();
}

XambIAX2Frame::XambIAX2Frame(XambIAX2FrameEndpoint* ep) : endpoint(ep), data(Pool().GetBuffer()), frameId(NextFrameId())
{
  // The frame counts as empty until a datagram is read into it or a header is written.
  data->SetSize(0);
}

XambIAX2Frame::XambIAX2Frame(XambIAX2Frame* srcFrame)
    : endpoint(srcFrame->endpoint),
      data(nullptr),
      remote(srcFrame->remote),
      frameType(srcFrame->frameType),
      isFullFrame(srcFrame->isFullFrame),
      isVideo(srcFrame->isVideo),
      isAudio(srcFrame->isAudio),
      timeStamp(srcFrame->timeStamp),
      frameId(srcFrame->frameId),
      canRetransmit(srcFrame->canRetransmit),
      connectionToken(srcFrame->connectionToken),
      ordinalToken(srcFrame->ordinalToken),
      presetTimeStamp(srcFrame->presetTimeStamp),
      creationTime(srcFrame->creationTime)
{
  // The buffer is moved, not copied, so just one of the two frames gives it back to the pool. The
  // lock keeps the move from happening while another thread dumps or transforms the source's
  // bytes. The source lives on without a buffer, and its owner still has to destroy it.
  PWaitAndSignal lock(srcFrame->bufferLock);
  data = srcFrame->data;
  srcFrame->data = nullptr;
  srcFrame->connectionToken = PString();
}

XambIAX2Frame::~XambIAX2Frame()
{
  // The owner destroys a frame: no other thread can be using its buffer.
  if (data != nullptr) {
    Pool().FreeBuffer(data);
    data = nullptr;
  }
}

PINDEX XambIAX2Frame::GetSize() const
{
  return data != nullptr ? data->GetSize() : 0;
}

const BYTE* XambIAX2Frame::GetDataPointer() const
{
  return data != nullptr ? data->GetStorage() : nullptr;
}

WireReader XambIAX2Frame::Reader() const
{
  // Without a buffer the reader is an empty one, so callers find nothing to read instead of
  // needing their own null check.
  return data != nullptr ? WireReader(data->GetStorage(), static_cast<size_t>(data->GetSize())) : WireReader();
}

WireWriter XambIAX2Frame::Writer(size_t position, size_t limit)
{
  // The limit is an end offset in the buffer, capped at its capacity. Passing GetSize() as the
  // limit confines a writer to bytes the frame already has, which is how the header patches below
  // use it.
  if (data == nullptr)
    return WireWriter(nullptr, 0, position);
  return WireWriter(data->GetStorage(), std::min(limit, static_cast<size_t>(IVPData::Capacity)), position);
}

bool XambIAX2Frame::Commit(const WireWriter& writer)
{
  // The writer's position becomes the frame size, so this suits only a writer that ended at the
  // end of the frame. Code that patches a byte inside the header must not call it: after setting
  // the R bit at byte 2 it would cut the frame to 3 bytes.
  if (data == nullptr || !writer.ok())
    return false;
  data->SetSize(static_cast<PINDEX>(writer.position()));
  return true;
}

void XambIAX2Frame::LogBytesRead(const WireReader& reader, size_t from) const
{
  // A failed header read can leave the reader before the starting offset; the subtraction below
  // would then wrap around.
  if (from > reader.position())
    return;
  const std::span<const uint8_t> bytes(reader.data() + from, reader.position() - from);
  for (size_t i = 0; i < bytes.size(); ++i)
    IAX2_LOG(64, "Read byte at " << (from + i) << " of 0x" << std::hex << unsigned(bytes[i]) << std::dec);
}

PINDEX XambIAX2Frame::GetClearPrefixLength() const
{
  // These are the bytes ProcessNetworkPacket reads before decryption: both call-number words of a
  // full frame, the source word of an audio frame, the zero word and source word of a video frame.
  // The flags must therefore be set before a received frame is decrypted.
  if (isFullFrame)
    return 4;
  return isAudio ? 2 : 4;
}

bool XambIAX2Frame::ReadNetworkPacket(PUDPSocket& socket)
{
  if (data == nullptr) {
    IAX2_LOG(2, "XambIAX2Frame::ReadNetworkPacket(): Data was NULL!");
    return false;
  }
  PIPSocket::Address addr;
  uint16_t port = 0;
  if (!socket.ReadFrom(data->GetStorage(), IVPData::Capacity, addr, port)) {
    IAX2_LOG(2,
             "XambIAX2Frame::ReadNetworkPacket -- Failed in reading from socket! "
                 << "remoteAddr: " << addr << ", port: " << port);
    return false;
  }
  // The sender is recorded before the size is judged, so it is known for a datagram that is then
  // refused.
  remote.SetRemoteAddress(addr);
  remote.SetRemotePort(port);
  int count = socket.GetLastReadCount();
  if (count < 0)
    count = 0;
  if (count > IVPData::Capacity)
    count = IVPData::Capacity;
  data->SetSize(count);
  // Four bytes are the least a full or video frame needs for its two 16-bit words.
  if (count > 3) {
    IAX2_LOG(64, "Successfully read a " << count << " byte frame from the network. " << frameId);
    return true;
  }
  IAX2_LOG(2, "Read a very very small packet from the network - < 4 bytes");
  CountMalformed();
  return false;
}

bool XambIAX2Frame::SetNetworkPacket(const BYTE* bytes, PINDEX size, const PIPSocket::Address& addr, WORD port)
{
  if (data == nullptr || (bytes == nullptr && size > 0) || size < 0)
    return false;
  // A longer packet is cut to the buffer's capacity. With 3 bytes or fewer the data and the sender
  // are still stored, but the result is false.
  const PINDEX n = size > IVPData::Capacity ? IVPData::Capacity : size;
  if (n > 0)
    std::memcpy(data->GetStorage(), bytes, static_cast<size_t>(n));
  data->SetSize(n);
  remote.SetRemoteAddress(addr);
  remote.SetRemotePort(port);
  return n > 3;
}

bool XambIAX2Frame::ProcessNetworkPacket()
{
  if (data == nullptr) {
    IAX2_LOG(2, "XambIAX2Frame::ProcessNetworkPacket(): Data was NULL!");
    return false;
  }
  const bool trace = IAX2_LOG_ON(64);
  IAX2_LOG_IF(trace, 64, "Process Network Packet of " << GetSize() << " bytes");
  // The first word decides the kind. 0x8005 is a full frame from call 5, 0x0005 an audio frame
  // from call 5, and 0x0000 followed by 0x0005 a video frame from call 5. Only clear bytes are
  // read, so this works on encrypted frames as well; the typed frame reads the rest later.
  WireReader r = Reader();
  // A short datagram is a logged drop.
  auto readWord = [this, &r, trace](WORD& word, const char* what) {
    const size_t from = r.position();
    if (r.ReadU16(word)) {
      if (trace)
        LogBytesRead(r, from);
      return true;
    }
    IAX2_LOG(8, "XambIAX2Frame::ProcessNetworkPacket(): " << what << " of " << GetSize() << " bytes is too short");
    CountMalformed();
    return false;
  };
  WORD word0 = 0;
  if (!readWord(word0, "datagram"))
    return false;
  remote.SetSourceCallNumber(word0 & 0x7FFF);
  IAX2_LOG_IF(trace, 64, "Source call number is " << (word0 & 0x7FFF));
  // A zero word means that the source number follows in the next word, so the token has to wait
  // until that one is read.
  if (word0 != 0)
    StoreOrdinalToken();

  if ((word0 & 0x8000) != 0) {
    isFullFrame = true;
    data->SetHeaderSize(static_cast<PINDEX>(iax2wire::kFullHeaderSize));
    WORD word1 = 0;
    if (!readWord(word1, "full frame"))
      return false;
    remote.SetDestCallNumber(word1 & 0x7FFF);
    IAX2_LOG_IF(trace, 64, "Dest call number is " << word1);
    IAX2_LOG_IF(trace, 64, "Have a full frame of (as yet) unknown type ");
    return true;
  }

  if (word0 == 0) {
    IAX2_LOG_IF(trace, 64, "Have a mini video frame");
    isVideo = true;
    data->SetHeaderSize(static_cast<PINDEX>(iax2wire::kVideoMiniHeaderSize));
    WORD word1 = 0;
    if (!readWord(word1, "video mini frame"))
      return false;
    // Replaces the 0 stored from the first word; the token is made afterwards because it contains
    // the source number.
    remote.SetSourceCallNumber(word1 & 0x7FFF);
    StoreOrdinalToken();
    return true;
  }

  isAudio = true;
  data->SetHeaderSize(static_cast<PINDEX>(iax2wire::kAudioMiniHeaderSize));
  IAX2_LOG_IF(trace, 64, "Have a mini audio frame");
  return true;
}

bool XambIAX2Frame::TransmitPacket(PUDPSocket& socket)
{
  if (!buildOk) {
    IAX2_LOG(2, "XambIAX2Frame::TransmitPacket(): frame " << frameId << " was not built, not sent");
    return false;
  }
  // The endpoint is asked only if the frame needs a call and callCheckedLive is not set yet. A
  // frame without an endpoint is sent without this check.
  if (NeedsLiveCall() && !callCheckedLive && endpoint != nullptr && !endpoint->ConnectionForFrameIsAlive(*this)) {
    IAX2_LOG(16, "Connection not found, call has been terminated. " << frameId);
    return false;
  }
  if (data == nullptr) {
    IAX2_LOG(2, "XambIAX2Frame::TransmitPacket(): Data was NULL!");
    return false;
  }
  return socket.WriteTo(data->GetStorage(), data->GetSize(), remote.RemoteAddress(),
                        static_cast<uint16_t>(remote.RemotePort()));
}

DWORD XambIAX2Frame::SetFrameTimeStamp(const PTimeInterval& callStartTick)
{
  // A preset of 0 or less counts as not set, and the time since the start of the call is used.
  if (presetTimeStamp > 0)
    timeStamp = static_cast<DWORD>(presetTimeStamp);
  else
    CalcTimeStamp(callStartTick);
  return timeStamp;
}

DWORD XambIAX2Frame::CalcTimeStamp(const PTimeInterval& startTick)
{
  const PInt64 ms = (PTimer::Tick() - startTick).GetMilliSeconds();
  // Only the low 32 bits are kept, so the timestamp starts again from 0 after 4294967296 ms, a
  // little under 50 days.
  timeStamp = static_cast<DWORD>(static_cast<uint64_t>(ms) & 0xFFFFFFFFu);
  IAX2_LOG(64, "Calculate timestamp as " << timeStamp);
  return timeStamp;
}

void XambIAX2Frame::SetTimeStampHighWord(DWORD value)
{
  // Joins the upper half of the given value to the frame's own lower half: 0x00001234 with
  // 0x0005FFFF gives 0x00051234.
  timeStamp = (timeStamp & 0xFFFFu) | (value & 0xFFFF0000u);
}

XambIAX2Frame* XambIAX2Frame::BuildAppropriateFrameType()
{
  XambIAX2Frame* result;
  // Either constructor takes this frame's buffer, so this frame is empty afterwards even when null
  // is returned. The caller owns the result and still owns this frame.
  if (isFullFrame)
    result = new XambIAX2FullFrame(this);
  else
    result = new XambIAX2MiniFrame(this);
  // Here the typed frame parses what the first pass left unread. If it refuses, deleting it also
  // returns the buffer to the pool.
  if (result->ProcessNetworkPacket())
    return result;
  delete result;
  return nullptr;
}

PString XambIAX2Frame::GetConnectionToken()
{
  // The text is built once and kept; a later change of the remote does not alter a token that is
  // already set.
  if (connectionToken.IsEmpty()) {
    std::ostringstream s;
    s << "iax2:" << remote.RemoteAddress().AsString() << ":" << remote.RemotePort() << "-" << remote.SourceCallNumber();
    connectionToken = PString(s.str());
  }
  return connectionToken;
}

void XambIAX2Frame::StoreOrdinalToken()
{
  // The token is a copy made from the remote, so it must be stored again whenever the source call
  // number or address changes.
  ordinalToken = remote.GetOrdinalToken();
  IAX2_LOG(64, "This frame belongs to connection \"" << ordinalToken << "\"");
}

void XambIAX2Frame::PrintOn(std::ostream& strm) const
{
  strm << frameId << " " << GetSize() << " bytes in frame" << std::endl << SafeHexDump();
}

PString XambIAX2Frame::SafeHexDump() const
{
  // Takes bufferLock itself. DecryptBytes can run with that lock already held and therefore calls
  // SafeDumpBytes directly.
  PWaitAndSignal lock(bufferLock);
  if (data == nullptr)
    return PString();
  return PString(SafeDumpBytes(Reader().unread()));
}

// ---------------------------------------------------------------- encryption

bool XambIAX2Frame::EncryptInto(const EncryptionInfo* info, IVPData* buffer) const
{
  size_t outSize = 0;
  // The result goes to another buffer and this frame keeps its plain bytes. The target's size is
  // changed only on success.
  if (buffer == nullptr || !EncryptBytes(info, buffer->GetStorage(), IVPData::Capacity, outSize))
    return false;
  buffer->SetSize(static_cast<PINDEX>(outSize));
  return true;
}

bool XambIAX2Frame::DecryptInto(const EncryptionInfo* info, IVPData* buffer) const
{
  size_t outSize = 0;
  if (buffer == nullptr || !DecryptBytes(info, buffer->GetStorage(), IVPData::Capacity, outSize))
    return false;
  buffer->SetSize(static_cast<PINDEX>(outSize));
  return true;
}

bool XambIAX2Frame::EncryptBytes(const EncryptionInfo* info, uint8_t* out, size_t capacity, size_t& outSize) const
{
  outSize = 0;
  if (info == nullptr || out == nullptr || data == nullptr || info->GetKeyBytes() == nullptr)
    return false;
  return info->EncryptFrame(data->GetStorage(), static_cast<size_t>(data->GetSize()),
                            static_cast<size_t>(GetClearPrefixLength()), out, capacity, outSize);
}

bool XambIAX2Frame::DecryptBytes(const EncryptionInfo* info, uint8_t* out, size_t capacity, size_t& outSize) const
{
  outSize = 0;
  if (info == nullptr || out == nullptr || data == nullptr || info->GetKeyBytes() == nullptr)
    return false;
  const PINDEX prefix = GetClearPrefixLength();
  const PINDEX size = data->GetSize();
  // A frame that ends with its clear prefix, such as a full frame of 4 bytes, holds nothing to
  // decrypt.
  if (prefix >= size)
    return false;
  const BYTE* in = data->GetStorage();
  const bool trace = IAX2_LOG_ON(64);
  IAX2_LOG_IF(trace, 64, "DATA Raw is " << SafeDumpBytes(Reader().unread()));
  IAX2_LOG(32, "Decryption\tEncoded data size is " << (size - prefix));
  size_t plainSize = 0;
  if (!info->DecryptFrame(in, static_cast<size_t>(size), static_cast<size_t>(prefix), out, capacity, plainSize))
    return false;
  WireReader plain(out, plainSize);
  IAX2_LOG_IF(trace, 64, "Entire frame unencrypted is " << SafeDumpBytes(plain.unread()));
  // Only full frames repeat their source word, so mini frames skip this comparison.
  if (isFullFrame) {
    // The clear source word must come back repeated at bytes 4-5.
    WireReader sent = Reader();
    uint16_t received = 0, decrypted = 0;
    if (!(sent.ReadU16(received) && plain.Skip(4) && plain.ReadU16(decrypted)))
      return false;
    if (received != decrypted) {
      IAX2_LOG(8, "Decryption\tInvalid Frame SRC(" << received << " != " << decrypted << ")");
      return false;
    }
  }
  // Set last, so a frame that fails the source check reports 0 bytes even though the output
  // already holds decrypted data.
  outSize = plainSize;
  return true;
}

bool XambIAX2Frame::TransformContentsLocked(const EncryptionInfo* info, Transform transform)
{
  // The caller must hold bufferLock. EncryptBytes and DecryptBytes have the same signature, so one
  // routine serves both directions.
  if (data == nullptr)
    return false;
  // The transform writes beside the frame, so a failure leaves the frame as
  // it was; the result then replaces the bytes in the frame's own buffer.
  uint8_t result[IVPData::Capacity];
  size_t size = 0;
  // The size is set before the bytes are copied: if SetSize refuses, the frame's contents have not
  // been touched.
  if (!(this->*transform)(info, result, sizeof(result), size) || !data->SetSize(static_cast<PINDEX>(size)))
    return false;
  std::memcpy(data->GetStorage(), result, size);
  return true;
}

bool XambIAX2Frame::EncryptContents(const EncryptionInfo* info)
{
  PWaitAndSignal lock(bufferLock);
  return TransformContentsLocked(info, &XambIAX2Frame::EncryptBytes);
}

bool XambIAX2Frame::DecryptInPlace(const EncryptionInfo* info)
{
  PWaitAndSignal lock(bufferLock);
  if (data == nullptr)
    return false;
  // The frame is still whole when this fails; it is only logged and counted as malformed, and the
  // caller decides its fate.
  if (TransformContentsLocked(info, &XambIAX2Frame::DecryptBytes))
    return true;
  IAX2_LOG(8, "Decryption\tframe " << frameId << " of " << data->GetSize() << " bytes dropped");
  CountMalformed();
  return false;
}

XambIAX2Frame* XambIAX2Frame::DecryptAndBuildFrame(const EncryptionInfo* info)
{
  // A null info means the frame is not encrypted and is built as it stands. After a failed
  // decryption this frame still has its buffer; after a failed build it does not.
  if (info != nullptr && !DecryptInPlace(info))
    return nullptr;
  return BuildAppropriateFrameType();
}

bool XambIAX2Frame::IsEncryptedFullFrame() const
{
  const PINDEX size = GetSize();
  if (size < static_cast<PINDEX>(iax2wire::kFullHeaderSize)) {
    IAX2_LOG(64, "XambIAX2Frame::IsEncryptedFullFrame() - too short, size=" << size);
    return false;
  }
  WireReader r = Reader();
  uint16_t source = 0, repeated = 0;
  // Bytes 0-1 are sent clear while their copy at bytes 4-5 lies in the encrypted part. 0x8005 in
  // both places means clear text; 0x8005 followed by some other value means the frame is
  // encrypted.
  if (!(r.ReadU16(source) && r.Skip(2) && r.ReadU16(repeated)))
    return false;
  if ((source & 0x8000) == 0) {
    IAX2_LOG(64, "XambIAX2Frame::IsEncryptedFullFrame() - FF flag NOT set");
    return false;
  }
  return source != repeated;
}

EncryptionInfo* XambIAX2Frame::FindMatchingEncryptionKey(const PStringArray& candidates) const
{
  // One object serves for every candidate because setting a key wipes the one before. The first
  // key that fits is returned and belongs to the caller.
  std::unique_ptr<EncryptionInfo> info(new EncryptionInfo());
  WireReader sent = Reader();
  uint16_t received = 0;
  if (!sent.ReadU16(received))
    return nullptr;
  for (PINDEX i = 0; i < candidates.GetSize(); ++i) {
    // A text that is not hex or has the wrong length is passed over and does not end the search.
    if (!info->SetKeyFromHexString(candidates[i]))
      continue;
    IVPData* buffer = Pool().GetBuffer();
    // For a frame already marked as full, this compares the source words too. The test below also
    // demands a whole header, and it covers a frame that has not been classified yet.
    bool match = DecryptInto(info.get(), buffer);
    if (match) {
      // A right key gives a clear header: F bit, and the received source word at bytes 4-5.
      WireReader plain(buffer->GetStorage(), static_cast<size_t>(buffer->GetSize()));
      uint16_t source = 0, repeated = 0;
      match = plain.remaining() >= iax2wire::kFullHeaderSize && plain.ReadU16(source) && plain.Skip(2) &&
          plain.ReadU16(repeated) && (source & 0x8000) != 0 && repeated == received;
    }
    // Returned before the result is looked at, so neither way out of the loop keeps a pool buffer.
    Pool().FreeBuffer(buffer);
    if (match)
      return info.release();
  }
  return nullptr;
}

// ================================================================= full frame

std::atomic<int> XambIAX2FullFrame::retryBudget{20};
// The minimum is the first delay of frames initialised from now on. The maximum is read at each
// timeout, so a change also reaches frames already waiting.
std::atomic<PInt64> XambIAX2FullFrame::minRetryDelayMs{500};
std::atomic<PInt64> XambIAX2FullFrame::maxRetryDelayMs{2000};

void XambIAX2FullFrame::SetNetworkTimeout(int seconds)
{
  // One try for every 2000 ms: 30 seconds give 15 tries and 5 give 2. One second would give 0 and
  // is raised to 1. The product is formed in 64 bits so that a large number of seconds cannot
  // overflow.
  int tries = static_cast<int>(static_cast<PInt64>(seconds) * 1000 / 2000);
  retryBudget = tries > 0 ? tries : 1;
}

void XambIAX2FullFrame::SetRetryDelays(const PTimeInterval& minimum, const PTimeInterval& maximum)
{
  // The minimum is stored first because the maximum is compared with it. Two zero delays end up as
  // 1 ms each, so the maximum is not below the minimum.
  minRetryDelayMs = minimum.GetMilliSeconds() > 0 ? minimum.GetMilliSeconds() : 1;
  maxRetryDelayMs = maximum.GetMilliSeconds() > minRetryDelayMs ? maximum.GetMilliSeconds() : minRetryDelayMs.load();
}

void XambIAX2FullFrame::InitialiseFullFrame()
{
  // Each full-frame constructor runs this before setting its own values, so whatever a constructor
  // sets earlier is lost. That includes canRetransmit as copied by the base class.
  subClass = 0;
  retryDelay = PTimeInterval(minRetryDelayMs.load());
  retries = retryBudget.load();
  sequence.ZeroAllValues();
  canRetransmit = true;
  callMustBeActive = true;
  isFullFrame = true;
  sendFrameNow = deleteFrameNow = packetResent = isAckFrame = false;
  inTimeoutHandler = false;
  timedOut = false;
  callClearPending = false;
  // The notifier holds a plain pointer to this frame, which is why the destructor has to stop the
  // timer first.
  transmissionTimer.SetNotifier(
      PNotifier([this](PObject& timer, INT value) { OnTransmissionTimeout(static_cast<FCTimer&>(timer), value); }));
}

XambIAX2FullFrame::XambIAX2FullFrame(XambIAX2FrameEndpoint* ep) : XambIAX2Frame(ep)
{
  InitialiseFullFrame();
}

XambIAX2FullFrame::XambIAX2FullFrame(XambIAX2Frame* srcFrame) : XambIAX2Frame(srcFrame)
{
  IAX2_LOG(64, "START Constructor for a full frame");
  InitialiseFullFrame();
  frameId = NextFrameId();
  IAX2_LOG(64, "END Constructor for a full frame");
}

XambIAX2FullFrame::XambIAX2FullFrame(XambIAX2FullFrame* srcFrame) : XambIAX2Frame(static_cast<XambIAX2Frame*>(srcFrame))
{
  // Brings over the send state after the defaults were set. The timer is not carried over: the new
  // frame has its own, idle until TransmitPacket arms it. A pending timeout or call clearing of
  // the source is not copied either.
  InitialiseFullFrame();
  subClass = srcFrame->subClass;
  sequence.CopyContents(srcFrame->sequence);
  retryDelay = srcFrame->retryDelay;
  retries = srcFrame->retries;
  sendFrameNow = srcFrame->sendFrameNow;
  deleteFrameNow = srcFrame->deleteFrameNow;
  packetResent = srcFrame->packetResent;
  callMustBeActive = srcFrame->callMustBeActive;
  isAckFrame = srcFrame->isAckFrame;
  canRetransmit = srcFrame->canRetransmit;
}

XambIAX2FullFrame::~XambIAX2FullFrame()
{
  // Waits for a running callback of this frame's timer to return.
  transmissionTimer.Stop();
  deleteFrameNow = true;
}

void XambIAX2FullFrame::PrintOn(std::ostream& strm) const
{
  strm << frameId << " ++  " << GetFrameTypeName() << " -- " << GetSubClassName() << " \"" << ordinalToken << "\""
       << std::endl
       << remote << std::endl
       << SafeHexDump();
}

bool XambIAX2FullFrame::ProcessNetworkPacket()
{
  IAX2_LOG(32, "ProcessNetworkPacket - read the frame header");
  const PINDEX size = GetSize();
  if (size < static_cast<PINDEX>(iax2wire::kFullHeaderSize)) {
    IAX2_LOG(8,
             "XambIAX2FullFrame::ProcessNetworkPacket - undersized incoming full frame of " << size << " bytes read");
    CountMalformed();
    return false;
  }
  WireReader r = Reader();
  iax2wire::FullHeader h;
  const iax2wire::HeaderResult result = iax2wire::ReadFullHeader(r, h);
  // Starts at byte 4 because the first pass over the datagram has already logged the two
  // call-number words.
  LogBytesRead(r, 4);
  if (result == iax2wire::HeaderResult::sourceMismatch) {
    IAX2_LOG(16, "Repeated Src Call Number (+ FF flag) does NOT match - maybe decryption FAILED!?!");
    CountMalformed();
    return false;
  }
  IAX2_LOG(32, "Remote timestamp is " << h.timestamp << " milliseconds");
  // Timestamp and sequence numbers are taken before the frame type is judged; ReadFullHeader has
  // filled them in by then, so they are available for a frame with a bad type too.
  timeStamp = h.timestamp;
  sequence.SetInAndOutSeqNo(h.inSeqNo, h.outSeqNo);
  IAX2_LOG(32, "Sequence is " << sequence.AsString());
  if (result == iax2wire::HeaderResult::badFrameType) {
    IAX2_LOG(32, "Incoming packet has invalid frame type of " << unsigned(h.frameType));
    CountMalformed();
    return false;
  }
  if (result != iax2wire::HeaderResult::ok) {
    CountMalformed();
    return false;
  }
  frameType = h.frameType;
  // Both flags now follow the frame type, so a full frame that carries neither voice nor video has
  // both cleared.
  isAudio = frameType == iax2wire::voiceType;
  isVideo = frameType == iax2wire::videoType;
  subClass = h.subclass;
  IAX2_LOG(32, "Process network frame");
  IAX2_LOG(32, "subClass is " << subClass);
  IAX2_LOG(32, "frameType is " << frameType);
  isAckFrame = frameType == iax2wire::iax2ProtocolType && subClass == iax2wire::cmdAck;
  return true;
}

bool XambIAX2FullFrame::WriteHeader()
{
  if (data == nullptr)
    return false;
  // Cuts the frame back to its 14 header bytes, so the header must be written before any body.
  // Later changes are patched into the bytes by the Modify methods and MarkAsResent, which leave
  // the body in place.
  data->SetSize(static_cast<PINDEX>(iax2wire::kFullHeaderSize));
  data->SetHeaderSize(static_cast<PINDEX>(iax2wire::kFullHeaderSize));
  iax2wire::FullHeader h;
  // Call numbers have 15 bits; the top bit of each word is used for the F and R flags.
  h.sourceCall = static_cast<uint16_t>(remote.SourceCallNumber() & 0x7FFF);
  h.destCall = static_cast<uint16_t>(remote.DestCallNumber() & 0x7FFF);
  h.retransmitted = packetResent;
  h.timestamp = timeStamp;
  h.outSeqNo = static_cast<uint8_t>(sequence.OutSeqNo());
  h.inSeqNo = static_cast<uint8_t>(sequence.InSeqNo());
  h.frameType = static_cast<uint8_t>(GetFullFrameType());
  h.subclass = subClass;
  IAX2_LOG(64, "Write a source call number of " << h.sourceCall);
  IAX2_LOG(64, "Write a dest call number of " << h.destCall);
  IAX2_LOG(64, "Write a timestamp of " << h.timestamp);
  IAX2_LOG(64, "Write in seq no " << unsigned(h.inSeqNo) << " and out seq no of " << unsigned(h.outSeqNo));
  IAX2_LOG(64, "FrameType is " << unsigned(h.frameType));
  IAX2_LOG(64, "Compressed sub class is " << unsigned(iax2wire::CompressSubClass(subClass)) << " from " << subClass);
  WireWriter w = Writer(0);
  return iax2wire::WriteFullHeader(w, h) && Commit(w);
}

void XambIAX2FullFrame::PrepareHeader(XambIAX2FrameProcessor* processor)
{
  if (processor == nullptr)
    return;
  // A processor without a call has no start time, so the timestamp then counts from tick 0.
  SetFrameTimeStamp(processor->IsCallProcessor() ? processor->GetCallStartTick() : PTimeInterval(0));
  // The remote must be in place before WriteHeader copies the call numbers from it. Setting the
  // token from the processor keeps GetConnectionToken from composing one out of the address.
  remote = processor->GetRemoteInfo();
  ordinalToken = remote.GetOrdinalToken();
  connectionToken = processor->GetCallToken();
  IAX2_LOG(32, "source timestamp is " << timeStamp);
  frameType = GetFullFrameType();
  WriteHeader();
}

bool XambIAX2FullFrame::TransmitPacket(PUDPSocket& socket)
{
  IAX2_LOG(64, "Send network packet on " << frameId << " " << ordinalToken);
  if (!buildOk) {
    IAX2_LOG(2, "XambIAX2FullFrame::TransmitPacket(): frame " << frameId << " was not built, not sent");
    // Marked only: the sender may hold locks, and stopping a timer waits for
    // the timer thread. This frame's timer never started.
    deleteFrameNow = true;
    return false;
  }
  // ProcessTimeout has set this flag for a resend; the R bit is added to the bytes already built.
  if (packetResent)
    MarkAsResent();
  if (deleteFrameNow) {
    IAX2_LOG(32, "Delete frame now flag is up on. " << frameId);
    return false;
  }
  // These answers are sent once: without canRetransmit no timer is armed, so no timeout can ask
  // for a resend.
  if (IsProtocol(iax2wire::cmdAck) || IsProtocol(iax2wire::cmdLagRp) || IsProtocol(iax2wire::cmdPong))
    canRetransmit = false;
  if (canRetransmit) {
    IAX2_LOG(64, "Start timer running for " << frameId << ordinalToken);
    // Cleared before the timer is armed, so a timeout left from an earlier send is not counted
    // against this one. The timer runs whatever the call check and the socket write below return.
    timedOut = false;
    transmissionTimer = retryDelay;
  }
  sendFrameNow = false;
  deleteFrameNow = false;

  if (NeedsLiveCall() && endpoint != nullptr && !endpoint->ConnectionForFrameIsAlive(*this)) {
    IAX2_LOG(16, "Connection not found, call has been terminated. " << frameId);
    if (IsLagRqFrame()) {
      // A lag request is resent without limit; once its call is gone nothing
      // answers it, so it is dropped instead of circulating for ever. Marked
      // only (see above): its timer stops when the transmitter deletes it.
      deleteFrameNow = true;
      IAX2_LOG(16, "Lag request " << frameId << " of an ended call dropped");
      endpoint->WakeTransmitter();  // its next pass deletes the frame
    }
    return false;
  }
  if (data == nullptr) {
    IAX2_LOG(2, "XambIAX2Frame::TransmitPacket(): Data was NULL!");
    return false;
  }
  return socket.WriteTo(data->GetStorage(), data->GetSize(), remote.RemoteAddress(),
                        static_cast<uint16_t>(remote.RemotePort()));
}

void XambIAX2FullFrame::OnTransmissionTimeout(FCTimer& /*timer*/, INT /*value*/)
{
  // Runs on the scheduler's thread while the timer pass lock is held: only
  // record the timeout and wake the transmitter, which does the rest on its
  // own thread (ProcessTimeout, ClearCallAfterExpiry).
  inTimeoutHandler = true;
  IAX2_LOG(16,
           "XambIAX2FullFrame::OnTransmissionTimeout(): Has had a timeout "
               << frameId << " " << ordinalToken << " (" << GetFrameTypeName() << ":" << GetSubClassName() << ")");
  // Set before the wake-up, so the pass it triggers finds the flag.
  timedOut = true;
  if (endpoint != nullptr)
    endpoint->WakeTransmitter();
  inTimeoutHandler = false;
}

XambIAX2TimeoutResult XambIAX2FullFrame::ProcessTimeout()
{
  // The exchange takes the flag, so one timeout is handled once even if several passes look at the
  // frame.
  if (!timedOut.exchange(false) || deleteFrameNow)
    return XambIAX2TimeoutResult::none;
  // The delay grows fourfold up to the maximum. With the defaults the first wait is 500 ms and
  // each later one is 2000 ms.
  PTimeInterval next = retryDelay * 4;
  if (next.GetMilliSeconds() > maxRetryDelayMs.load())
    next = PTimeInterval(maxRetryDelayMs.load());
  retryDelay = next;
  packetResent = true;
  // A lag request does not touch the counter. For other frames a budget of 20 allows 20 resends,
  // and the 21st timeout expires the frame; with the default delays that is 500 + 20 * 2000 =
  // 40500 ms after the first send.
  if (IsLagRqFrame() || --retries >= 0) {
    sendFrameNow = true;
    IAX2_LOG(16, "XambIAX2FullFrame::OnTransmissionTimeout(): Mark as Send now " << frameId << " " << ordinalToken);
    return XambIAX2TimeoutResult::resend;
  }
  // Only marks the frame and the call. The call itself is cleared when ClearCallAfterExpiry is
  // called.
  deleteFrameNow = true;
  callClearPending = true;
  IAX2_LOG(
      16,
      "XambIAX2FullFrame::OnTransmissionTimeout(): Mark as delete now " << frameId << " and Release " << ordinalToken);
  return XambIAX2TimeoutResult::expired;
}

void XambIAX2FullFrame::ClearCallAfterExpiry()
{
  if (!callClearPending)
    return;
  // Reset before the endpoint is called, so one expiry clears the call once.
  callClearPending = false;
  if (endpoint != nullptr)
    endpoint->ClearCallOfExpiredFrame(ordinalToken, GetConnectionToken());
}

void XambIAX2FullFrame::ModifyFrameHeaderSequenceNumbers(int inSeqNo, int outSeqNo)
{
  // Bytes 10-11 of the header; a frame without a whole header keeps its bytes.
  WireWriter w = Writer(10, static_cast<size_t>(GetSize()));
  // The out number comes first in the header, the reverse of the parameter order. There is no
  // Commit, since that would end the frame after byte 11.
  if (!(w.WriteU8(static_cast<uint8_t>(outSeqNo)) && w.WriteU8(static_cast<uint8_t>(inSeqNo))))
    IAX2_LOG(64, "Frame " << frameId << " has no sequence bytes to change");
  sequence.SetInAndOutSeqNo(inSeqNo, outSeqNo);
}

void XambIAX2FullFrame::ModifyFrameTimeStamp(DWORD newTimeStamp)
{
  // The member changes along with the bytes, so a later WriteHeader writes the same timestamp.
  timeStamp = newTimeStamp;
  WireWriter w = Writer(6, static_cast<size_t>(GetSize()));  // bytes 6-9
  if (!w.WriteU32(newTimeStamp))
    IAX2_LOG(64, "Frame " << frameId << " has no timestamp bytes to change");
}

void XambIAX2FullFrame::MarkDeleteNow()
{
  // TransmitPacket arms the timer only when canRetransmit is set, so other frames have nothing to
  // stop. Stop() waits for a running callback; code that holds locks sets deleteFrameNow directly,
  // as TransmitPacket does.
  if (canRetransmit)
    transmissionTimer.Stop();
  deleteFrameNow = true;
}

void XambIAX2FullFrame::MarkAsResent()
{
  IAX2_LOG(64, "Marking " << frameId << " as resent");
  // The R bit is the top bit of byte 2.
  WireReader r = Reader();
  uint8_t destHigh = 0;
  WireWriter w = Writer(2, static_cast<size_t>(GetSize()));
  // The byte also holds the upper bits of the destination call number, so it is read first and
  // only its top bit is added: 0x12 becomes 0x92. Doing this again changes nothing.
  if (!(r.Skip(2) && r.ReadU8(destHigh) && w.WriteU8(static_cast<uint8_t>(destHigh | 0x80))))
    IAX2_LOG(64, "Frame " << frameId << " has no R bit to set");
}

PString XambIAX2FullFrame::GetFrameTypeName() const
{
  return PString(iax2wire::FrameTypeName(frameType));
}

PString XambIAX2FullFrame::GetSubClassName() const
{
  return PString(iax2wire::SubClassName(frameType, subClass));
}

PINDEX XambIAX2FullFrame::GetMediaDataSize() const
{
  const PINDEX size = GetSize();
  // A frame with only a header, or less, has no media, and the size does not go negative.
  return size > static_cast<PINDEX>(iax2wire::kFullHeaderSize) ? size - static_cast<PINDEX>(iax2wire::kFullHeaderSize)
                                                               : 0;
}

const BYTE* XambIAX2FullFrame::GetMediaDataPointer() const
{
  // The size test also covers a frame without a buffer, because GetSize() is then 0.
  return GetMediaDataSize() > 0 ? data->GetStorage() + iax2wire::kFullHeaderSize : nullptr;
}

bool XambIAX2FullFrame::AppendBody(const BYTE* bytes, PINDEX n)
{
  if (n < 0 || (bytes == nullptr && n > 0))
    return false;
  // Writes from the current end of the frame, so the header must already be there. The limit is
  // MaxPlainFrameSize, not the buffer's capacity. If the bytes do not fit, Commit is not reached
  // and the frame keeps its size.
  WireWriter w = Writer(static_cast<size_t>(GetSize()), static_cast<size_t>(MaxPlainFrameSize));
  return w.WriteBytes(bytes, static_cast<size_t>(n)) && Commit(w);
}

// ================================================================ typed frames

XambIAX2FullFrameDtmf::XambIAX2FullFrameDtmf(XambIAX2FrameProcessor* processor, char digit)
    : XambIAX2FullFrame(processor != nullptr ? processor->GetFrameEndpoint() : nullptr)
{
  // The cast matters because toupper is undefined for negative char values. The subclass is set
  // before PrepareHeader, which writes it into the header: 'a' is sent as 'A', 65.
  subClass = std::toupper(static_cast<unsigned char>(digit));
  PrepareHeader(processor);
}

XambIAX2FullFrameSessionControl::XambIAX2FullFrameSessionControl(XambIAX2FrameProcessor* processor, int subclass)
    : XambIAX2FullFrame(processor != nullptr ? processor->GetFrameEndpoint() : nullptr)
{
  // Has to come before PrepareHeader, which copies the subclass into the header bytes.
  subClass = subclass;
  isAckFrame = false;
  callMustBeActive = true;
  PrepareHeader(processor);
}

XambIAX2FullFrameProtocol::XambIAX2FullFrameProtocol(XambIAX2FullFrame* srcFrame) : XambIAX2FullFrame(srcFrame)
{
  // The base copy has taken over the buffer by now, so the elements are read from this frame's own
  // bytes.
  ReadInformationElements();
  IAX2_LOG(16, "Contstruct a fullframeprotocol from a Full Frame" << frameId);
}

XambIAX2FullFrameProtocol::XambIAX2FullFrameProtocol(XambIAX2FrameProcessor* processor, int subclass,
                                                     bool connectionNotRequired)
    : XambIAX2FullFrame(processor != nullptr ? processor->GetFrameEndpoint() : nullptr)
{
  subClass = subclass;
  // Only the header is written here. Elements are added to ieElements afterwards and reach the
  // frame through WriteIeAsBinaryData.
  isAckFrame = subclass == iax2wire::cmdAck;
  callMustBeActive = !connectionNotRequired;
  IAX2_LOG(16, "Contstruct a fullframeprotocol from a processor subclass value and connection required " << frameId);
  PrepareHeader(processor);
}

XambIAX2FullFrameProtocol::XambIAX2FullFrameProtocol(XambIAX2FrameProcessor* processor, int subclass,
                                                     XambIAX2FullFrame* repliedFrame, bool connectionNotRequired)
    : XambIAX2FullFrame(processor != nullptr ? processor->GetFrameEndpoint() : nullptr)
{
  subClass = subclass;
  isAckFrame = subclass == iax2wire::cmdAck;
  if (repliedFrame != nullptr) {
    // A reply repeats the timestamp of the frame it answers. PrepareHeader would work out a new
    // one, so this constructor fills in the remote, the tokens and the frame type itself and then
    // calls WriteHeader.
    timeStamp = repliedFrame->GetTimeStamp();
    // Only an ACK takes its sequence numbers from the frame it answers; other replies keep the
    // zeros set at initialisation until they are numbered for sending.
    if (isAckFrame)
      sequence.SetAckSequenceInfo(repliedFrame->GetSequenceInfo());
  }
  if (processor != nullptr) {
    remote = processor->GetRemoteInfo();
    ordinalToken = remote.GetOrdinalToken();
    connectionToken = processor->GetCallToken();
  }
  frameType = iax2wire::iax2ProtocolType;
  callMustBeActive = !connectionNotRequired;
  WriteHeader();
  IAX2_LOG(16, "Contstruct a fullframeprotocol from a  processor, subclass value and a connection required" << frameId);
}

bool XambIAX2FullFrameProtocol::WriteIeAsBinaryData()
{
  const PINDEX need = ieElements.GetBinaryDataSize();
  // The total is checked before the first byte is written, so a frame that is too small is refused
  // whole and not sent with part of its elements. Clearing buildOk makes TransmitPacket reject it.
  if (data == nullptr || need > MaxPlainFrameSize - GetSize()) {
    IAX2_LOG(2,
             "XambIAX2FullFrameProtocol::WriteIeAsBinaryData(): "
                 << need << " bytes of elements do not fit the frame, frame " << frameId << " refused");
    buildOk = false;
    return false;
  }
  IAX2_LOG(64, "Write the IE data (" << ieElements.GetSize() << " elements) as binary data to frame");
  // Starts at the current end of the frame, so a second call would append the elements again.
  WireWriter w = Writer(static_cast<size_t>(GetSize()));
  for (PINDEX i = 0; i < ieElements.GetSize(); ++i) {
    IAX2_LOG(64, "Append to outgoing frame " << ieElements[i]);
    if (!ieElements[i].WriteElement(w))
      break;
  }
  // If an element failed to write, Commit refuses and the frame keeps the size it had.
  return Commit(w);
}

bool XambIAX2FullFrameProtocol::ReadInformationElements()
{
  ieElements.RemoveAll();
  const PINDEX size = GetSize();
  // The smallest element is a type and a length byte. A frame with only a header therefore returns
  // false with an empty list, without counting as malformed.
  if (size < static_cast<PINDEX>(iax2wire::kFullHeaderSize) + 2)
    return false;
  WireReader r = Reader();
  bool lastValid = false;
  if (!r.Skip(iax2wire::kFullHeaderSize))
    return false;
  while (r.remaining() >= 2) {
    uint8_t type = 0, length = 0;
    const uint8_t* value = nullptr;
    if (!(r.ReadU8(type) && r.ReadU8(length)))
      break;
    // An element may not claim more bytes than are left. Reading stops there, and the elements
    // found earlier stay in the list.
    if (length > r.remaining() || !r.View(value, length)) {
      IAX2_LOG(16, "Unread bytes is " << r.remaining() << " This length is " << unsigned(length));
      CountMalformed();
      return false;
    }
    XambIAX2Ie* ie = XambIAX2Ie::CreateFromWire(type, length, value);
    lastValid = ie != nullptr && ie->IsValid();
    // A valid element goes into the list and any other is deleted here; reading then goes on with
    // the next one.
    if (lastValid)
      ieElements.Append(ie);
    else
      delete ie;
  }
  // True only if the last element was valid and nothing is left over. A 14-byte header followed by
  // type, length 3 and 3 value bytes can pass; one stray byte after them makes the result false.
  return lastValid && r.remaining() == 0;
}

void XambIAX2FullFrameProtocol::GetRemoteCapability(unsigned int& capability, unsigned int& preferred) const
{
  // 0 stands for "not offered". If an element occurs more than once, the last one counts.
  capability = 0;
  preferred = 0;
  for (PINDEX i = 0; i < ieElements.GetSize(); ++i) {
    const XambIAX2Ie& ie = ieElements[i];
    if (!ie.IsValid()) {
      IAX2_LOG(16, "Invalid data in IE. ");
      continue;
    }
    if (const auto* cap = dynamic_cast<const XambIAX2IeCapability*>(&ie)) {
      capability = cap->ReadData();
      IAX2_LOG(16, "XambIAX2FullFrameProtocol\tCapability codecs are " << capability);
    } else if (const auto* fmt = dynamic_cast<const XambIAX2IeFormat*>(&ie)) {
      preferred = fmt->ReadData();
      IAX2_LOG(16, "XambIAX2FullFrameProtocol\tPreferred codec is " << preferred);
    }
  }
}

void XambIAX2FullFrameProtocol::CopyDataFromIeListTo(XambIAX2IeData& ieData) const
{
  for (PINDEX i = 0; i < ieElements.GetSize(); ++i) {
    const XambIAX2Ie& ie = ieElements[i];
    // Elements are stored in list order, and invalid ones are skipped without ending the copy.
    if (ie.IsValid())
      ie.StoreValueIn(&ieData);
    else
      IAX2_LOG(16, "Invalid data in IE. " << ie);
  }
}

PString XambIAX2FullFrameProtocol::GetCodecName(uint32_t bit)
{
  return PString(iax2wire::GetCodecName(bit));
}

PString XambIAX2FullFrameProtocol::GetOpalNameOfCodec(uint32_t bit)
{
  return PString(iax2wire::GetOpalNameOfCodec(bit));
}

uint32_t XambIAX2FullFrameProtocol::GetCodecBitValue(const PString& formatName)
{
  const uint32_t bit = iax2wire::GetCodecBitValue(iax2str::ToStd(formatName));
  // A result of 0 means that no known codec name occurs in the text.
  if (bit != 0)
    IAX2_LOG(64, "Codec supported " << formatName);
  else
    IAX2_LOG(64, "Codec " << formatName << " is not supported in XambIAX2");
  return bit;
}

PString XambIAX2FullFrameProtocol::GetCodecNameString(WORD value)
{
  // The parameter has 16 bits, so only codec bits 0 to 15 can be named this way.
  return GetCodecName(value);
}

XambIAX2FullFrameText::XambIAX2FullFrameText(XambIAX2FrameProcessor* processor, const PString& text)
    : XambIAX2FullFrame(processor != nullptr ? processor->GetFrameEndpoint() : nullptr), internalText(text)
{
  // The header comes first because AppendBody continues at the end of it. The subclass stays 0
  // from the initialisation, which marks plain text.
  PrepareHeader(processor);
  if (!AppendBody(iax2str::Bytes(text), static_cast<PINDEX>(iax2str::Length(text)))) {
    // The constructor cannot return a failure, so the flag carries it to TransmitPacket, which
    // then refuses the frame.
    buildOk = false;
    IAX2_LOG(2,
             "XambIAX2FullFrameText: text of " << iax2str::Length(text) << " bytes does not fit a frame, frame "
                                               << frameId << " refused");
  }
  IAX2_LOG(16, "Construct a full frame text" << frameId << " for text " << iax2str::Length(text) << " bytes");
}

XambIAX2FullFrameData::XambIAX2FullFrameData(XambIAX2FullFrame* srcFrame) : XambIAX2FullFrame(srcFrame)
{
  // Overrides the value copied from the source frame, so a data frame does not arm the resend
  // timer.
  canRetransmit = false;
  IAX2_LOG(64, "Construct a full frame data from a Frame" << frameId);
}

XambIAX2FullFrameData::XambIAX2FullFrameData(XambIAX2FrameProcessor* processor, const PBYTEArray& rawData,
                                             DWORD timeStampValue)
    : XambIAX2FullFrame(processor != nullptr ? processor->GetFrameEndpoint() : nullptr)
{
  canRetransmit = false;
  subClass = iax2wire::textSubclassData;
  // Must be set before PrepareHeader, which picks the timestamp. A value of 0 means none was
  // given, and the time since the start of the call is used.
  presetTimeStamp = static_cast<int>(timeStampValue);
  PrepareHeader(processor);
  if (!AppendBody(static_cast<const BYTE*>(rawData), rawData.GetSize())) {
    buildOk = false;
    IAX2_LOG(2,
             "XambIAX2FullFrameData: " << rawData.GetSize() << " bytes of data do not fit a frame, frame " << frameId
                                       << " refused");
  }
  IAX2_LOG(64, "Construct a full frame data from a processor and rawData " << frameId);
}

XambIAX2FullFrameData::~XambIAX2FullFrameData()
{
  IAX2_LOG(64, "Destroy this XambIAX2FullFrameData" << frameId);
}
