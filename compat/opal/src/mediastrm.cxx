/*
 * Moves media as RTP packets into and out of streams and manages each stream's link to its patch.
 * ReadPacket and WritePacket do the packet work and call the virtual ReadData and WriteData, which
 * derived streams fill in with silence or a channel. A source owns its patch and deletes it on
 * Close, while a sink merely unhooks itself. Links are guarded by one process-wide mutex, and the
 * format and channel by mutexes of their own.
 */
#include <opal/mediastrm.h>
#include <opal/patch.h>

#include "opal_internal.h"

#include <cstring>
#include <ostream>

PMutex& OpalPatchLinkMutex()
{
  // One lock for all streams, since a link change involves a stream and a patch together.
  static PMutex mutex;
  return mutex;
}

OpalMediaStream::OpalMediaStream(const OpalMediaFormat& format, unsigned session, bool source)
    : mediaFormat(format), sessionID(session), isSource(source), readStamping(StampingOf(format))
{
  // One packet's worth of data: 8 bytes times 30 frames is 240 for G.711. A format without a frame
  // size falls back to 320 bytes.
  PINDEX size = format.GetFrameSize() * static_cast<PINDEX>(format.GetOptionInteger("Tx Frames Per Packet", 1));
  defaultDataSize = size > 0 ? size : 320;
}

OpalMediaStream::~OpalMediaStream()
{
  // A virtual call in a destructor does not reach derived classes, so a derived stream with its
  // own Close must call it from its own destructor.
  OpalMediaStream::Close();
}

void OpalMediaStream::PrintOn(std::ostream& strm) const
{
  strm << GetClass() << '-' << (isSource ? "Source" : "Sink") << '-' << GetMediaFormat() << " session " << sessionID;
}

OpalMediaFormat OpalMediaStream::GetMediaFormat() const
{
  PWaitAndSignal m(formatMutex);
  return mediaFormat;
}

bool OpalMediaStream::UpdateMediaFormat(const OpalMediaFormat& format)
{
  PWaitAndSignal m(formatMutex);
  mediaFormat = format;
  // Must change together with the format, under the same lock, or packets would carry the old
  // payload type. The data size is left alone.
  readStamping = StampingOf(format);
  return true;
}

// Extracts the values that ReadPacket needs for every packet, which saves looking up format
// options each time. A payload type above MaxPayloadType is replaced by MaxPayloadType.
OpalMediaStream::ReadStamping OpalMediaStream::StampingOf(const OpalMediaFormat& format)
{
  ReadStamping stamping;
  const RTP_DataFrame::PayloadTypes payloadType = format.GetPayloadType();
  stamping.payloadType = payloadType <= RTP_DataFrame::MaxPayloadType ? payloadType : RTP_DataFrame::MaxPayloadType;
  stamping.frameSize = format.GetFrameSize();
  stamping.frameTime = format.GetFrameTime();
  return stamping;
}

bool OpalMediaStream::Open()
{
  isOpen = true;
  return true;
}

bool OpalMediaStream::Start()
{
  if (!isOpen)
    return false;
  // The source drives the patch; starting a sink has no further effect.
  if (isSource) {
    OpalMediaPatch* patch = GetPatch();
    if (patch != nullptr)
      patch->Start();
  }
  return true;
}

bool OpalMediaStream::Close()
{
  // The exchange lets just one caller see true. The unlinking below runs in any case, since a
  // patch may be set on a stream that was never opened.
  bool wasOpen = isOpen.exchange(false);

  if (isSource) {
    // The source owns its patch: stop it and delete it.
    OpalMediaPatch* patch;
    {
      PWaitAndSignal link(OpalPatchLinkMutex());
      patch = mediaPatch;
      // Cleared under the lock so that a second Close finds no patch and cannot delete it again.
      // Stopping and deleting happen after the lock is released, so other streams are not held up
      // meanwhile.
      mediaPatch = nullptr;
    }
    if (patch != nullptr) {
      patch->Close();
      delete patch;
    }
  } else {
    PWaitAndSignal link(OpalPatchLinkMutex());
    if (mediaPatch != nullptr) {
      OpalMediaPatch* patch = mediaPatch;
      mediaPatch = nullptr;
      // The lock is still held, so no source can detach the patch for deletion between reading the
      // pointer and using it.
      patch->RemoveSink(this);
    }
  }
  return wasOpen;
}

bool OpalMediaStream::ReadPacket(RTP_DataFrame& packet)
{
  if (!isOpen)
    return false;
  PINDEX size = defaultDataSize;
  // The payload is first made large enough for a full read, then cut to the length received.
  packet.SetPayloadSize(size);
  PINDEX length = 0;
  if (!ReadData(packet.GetPayloadPtr(), size, length))
    return false;
  // A length outside the buffer is treated as a full read.
  if (length < 0 || length > size)
    length = size;
  packet.SetPayloadSize(length);
  ReadStamping stamping;
  {
    PWaitAndSignal m(formatMutex);
    stamping = readStamping;
  }
  packet.SetPayloadType(stamping.payloadType);
  packet.SetTimestamp(timestamp);
  packet.SetMarker(marker);
  packet.SetSequenceNumber(sequenceNumber++);
  // The marker goes out on one packet and is then cleared.
  marker = false;
  // Advanced after stamping, so a packet carries the time of its first frame. 240 bytes of 8-byte
  // frames, 8 ticks each, add 240. Part frames add nothing.
  if (stamping.frameSize > 0)
    timestamp += static_cast<DWORD>(length / stamping.frameSize) * stamping.frameTime;
  return true;
}

bool OpalMediaStream::WritePacket(RTP_DataFrame& packet)
{
  if (!isOpen)
    return false;
  timestamp = packet.GetTimestamp();
  marker = packet.GetMarker();
  PINDEX size = packet.GetPayloadSize();
  // An empty packet is still passed on once, with a null pointer, so WriteData must accept that.
  if (size <= 0) {
    PINDEX written = 0;
    return WriteData(nullptr, 0, written);
  }
  const BYTE* ptr = packet.GetPayloadPtr();
  // Handles partial writes: if a stream takes 160 of 240 bytes, the remaining 80 are offered next.
  while (size > 0) {
    PINDEX written = 0;
    if (!WriteData(ptr, size, written))
      return false;
    if (written <= 0 || written > size)
      break;  // the stream took what it could; never loop on a stream that takes nothing
    ptr += written;
    size -= written;
  }
  return true;
}

bool OpalMediaStream::ReadData(BYTE*, PINDEX, PINDEX& length)
{
  // The base class has no data of its own, so it reports failure and ReadPacket fails with it.
  length = 0;
  return false;
}

bool OpalMediaStream::WriteData(const BYTE*, PINDEX, PINDEX& written)
{
  written = 0;
  return false;
}

bool OpalMediaStream::SetDataSize(PINDEX dataSize)
{
  if (dataSize <= 0)
    return false;
  defaultDataSize = dataSize;
  return true;
}

OpalMediaPatch* OpalMediaStream::GetPatch() const
{
  PWaitAndSignal link(OpalPatchLinkMutex());
  // The pointer is returned without the lock, so it is usable only while the source has not
  // closed.
  return mediaPatch;
}

bool OpalMediaStream::SetPatch(OpalMediaPatch* patch)
{
  PWaitAndSignal link(OpalPatchLinkMutex());
  // Just replaces the link; a patch set earlier is not deleted here.
  mediaPatch = patch;
  return true;
}

void OpalMediaStream::RemovePatch(OpalMediaPatch* patch)
{
  PWaitAndSignal link(OpalPatchLinkMutex());
  // Compared first, so that an old patch going away does not unlink a newer one.
  if (mediaPatch == patch)
    mediaPatch = nullptr;
}

// ---------------------------------------------------------------------------

OpalNullMediaStream::OpalNullMediaStream(const OpalMediaFormat& format, unsigned session, bool source)
    : OpalMediaStream(format, session, source)
{}

bool OpalNullMediaStream::ReadData(BYTE* data, PINDEX size, PINDEX& length)
{
  if (!isOpen || data == nullptr || size < 0)
    return false;
  // Fills the whole buffer and returns at once, so this read does not set the pace of its caller.
  std::memset(data, 0, static_cast<size_t>(size));
  length = size;
  return true;
}

bool OpalNullMediaStream::WriteData(const BYTE*, PINDEX length, PINDEX& written)
{
  if (!isOpen)
    return false;
  // Reports everything as taken, which ends the WritePacket loop after one pass.
  written = length;
  return true;
}

// ---------------------------------------------------------------------------

namespace {
// Both kinds of channel get the same pointer type: an owned one is deleted with its last
// reference, a borrowed one has an empty deleter and is left to its owner.
std::shared_ptr<PChannel> ShareChannel(PChannel* chan, bool owned)
{
  if (chan == nullptr)
    return nullptr;
  if (owned)
    return std::shared_ptr<PChannel>(chan);
  return std::shared_ptr<PChannel>(chan, [](PChannel*) {});
}
}  // namespace

OpalRawMediaStream::OpalRawMediaStream(const OpalMediaFormat& format, unsigned session, bool source, PChannel* chan,
                                       bool autoDel)
    : OpalMediaStream(format, session, source),
      channel(chan),
      autoDelete(autoDel),
      sharedChannel(ShareChannel(chan, autoDel))
{}

OpalRawMediaStream::~OpalRawMediaStream()
{
  // Called before the channel is dropped, so the patch has stopped reading by then.
  OpalRawMediaStream::Close();
  PWaitAndSignal m(channelMutex);
  sharedChannel.reset();  // deletes an owned channel (no patch uses it any more)
  channel = nullptr;
}

PChannel* OpalRawMediaStream::GetChannel() const
{
  PWaitAndSignal m(channelMutex);
  return channel;
}

std::shared_ptr<PChannel> OpalRawMediaStream::LockChannel() const
{
  PWaitAndSignal m(channelMutex);
  // The caller's reference keeps an owned channel alive through a blocking read or write, even if
  // SetChannel replaces it. The mutex is not held meanwhile.
  return sharedChannel;
}

bool OpalRawMediaStream::ReadData(BYTE* data, PINDEX size, PINDEX& length)
{
  length = 0;
  if (!isOpen || data == nullptr)
    return false;
  std::shared_ptr<PChannel> chan = LockChannel();
  if (chan == nullptr || !chan->Read(data, size))
    return false;
  length = chan->GetLastReadCount();
  return true;
}

bool OpalRawMediaStream::WriteData(const BYTE* data, PINDEX length, PINDEX& written)
{
  written = 0;
  if (!isOpen)
    return false;
  std::shared_ptr<PChannel> chan = LockChannel();
  if (chan == nullptr)
    return false;
  // Accepts the empty write that WritePacket makes for a packet without payload, leaving written
  // at 0.
  if (data == nullptr || length <= 0)
    return true;
  if (!chan->Write(data, length))
    return false;
  written = chan->GetLastWriteCount();
  return true;
}

bool OpalRawMediaStream::Close()
{
  // An owned channel is closed first, so that a read blocked in it ends and
  // the patch reading this stream can stop. A channel the stream does not
  // own (shared with other streams) stays open.
  std::shared_ptr<PChannel> chan;
  {
    PWaitAndSignal m(channelMutex);
    if (autoDelete)
      chan = sharedChannel;
  }
  // Must precede the base Close, which clears isOpen and waits on the patch. The test also avoids
  // closing the channel again on a repeated call.
  if (isOpen && chan != nullptr)
    chan->Close();
  return OpalMediaStream::Close();
}

void OpalRawMediaStream::SetChannel(PChannel* chan, bool autoDel)
{
  std::shared_ptr<PChannel> old;
  {
    PWaitAndSignal m(channelMutex);
    // The same pointer must not be wrapped again: two independent owning pointers would each
    // delete it.
    if (chan == channel) {
      autoDelete = autoDel;
      return;
    }
    // Held outside the locked block, so a channel that dies here is deleted after channelMutex is
    // released.
    old = sharedChannel;
    sharedChannel = ShareChannel(chan, autoDel);
    channel = chan;
    autoDelete = autoDel;
  }
  // old goes here, or after the read or write still using it.
}

OpalFileMediaStream::OpalFileMediaStream(const OpalMediaFormat& format, unsigned session, bool source, PChannel* file,
                                         bool autoDel)
    : OpalRawMediaStream(format, session, source, file, autoDel)
{}

OpalAudioMediaStream::OpalAudioMediaStream(const OpalMediaFormat& format, unsigned session, bool source, PINDEX buffers,
                                           PChannel* chan, bool autoDel)
    : OpalRawMediaStream(format, session, source, chan, autoDel), soundChannelBuffers(buffers)
{}

bool OpalAudioMediaStream::SetDataSize(PINDEX dataSize)
{
  if (!OpalMediaStream::SetDataSize(dataSize))
    return false;
  // The channel's buffers follow the new size, while their number stays as given at construction.
  SetChannelBuffers(dataSize, soundChannelBuffers);
  return true;
}
