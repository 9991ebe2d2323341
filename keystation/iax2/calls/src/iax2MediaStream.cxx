/*
 * Connects OPAL media streams to an IAX2 connection, for audio and for panel data. Audio reads
 * come out of a jitter buffer registered with the connection as its sink, and audio writes go
 * straight to the connection. Data reads take frames from the connection's processor, wait on
 * dataQueued when there is none, and keep what does not fit in pending. The data stream's
 * connection pointer is guarded by connectionMutex and can be detached; the audio stream holds a
 * reference, so its connection must outlive it.
 */
#include <iax2/calls/iax2MediaStream.h>

#include <iax2/calls/iax2Connection.h>
#include <iax2/calls/iax2ConnectionProcessor.h>
#include <iax2/calls/iax2CallsLog.h>

#include <ptlib/thread.h>
#include <ptlib/timer.h>

#include <algorithm>
#include <cstring>

// Returns the reason a read must be refused, or null when it may go on. length is zeroed first, so
// a refused read reports no bytes.
const char* SourceReadRefusal(const OpalMediaStream& stream, PINDEX& length)
{
  length = 0;
  if (stream.IsSink())
    return "Tried to read from sink media stream";
  if (!stream.IsOpen())
    return "Stream has been closed, so exit now";
  return nullptr;
}

// ------------------------------------------------------------ audio

OpalXambIAX2MediaStream::OpalXambIAX2MediaStream(const OpalMediaFormat& mediaFormat, unsigned sessionID, bool isSource,
                                                 unsigned minJ, unsigned maxJ, XambIAX2Connection& conn)
    : OpalMediaStream(mediaFormat, sessionID, isSource),
      connection(conn),
      minJitter(minJ),
      maxJitter(maxJ),
      dataSizeMultiplier(1)
{
  IAXLOG(16, "OpalXambIAX2MediaStream\tCREATE an opal iax media audio stream ");
  if (isSource) {
    const unsigned rate = mediaFormat.GetClockRate();
    // GetFrameTime counts clock units, so it is divided by the units per millisecond: 160 units at
    // 8000 Hz are 160 / 8 = 20 ms. A rate below 1000 would make that divisor zero and gives 0
    // instead.
    const unsigned frameTime = rate >= 1000 ? mediaFormat.GetFrameTime() / (rate / 1000) : 0;
    const long perPacket = mediaFormat.GetOptionInteger(OpalAudioFormat::TxFramesPerPacketOption(), 1);
    jitterBuffer =
        std::make_unique<XambIAX2JitterBuffer>(&connection, minJitter, maxJitter, frameTime, unsigned(perPacket));
    // The stream takes real time: a read with nothing to play waits for
    // the next packet (until it is half a packet late), whether or not the
    // sink blocks.
    const unsigned packetTime = frameTime * unsigned(std::max(perPacket, 1L));
    // Two 20 ms frames to a packet give a wait of 40 ms; a frame time of 0 falls back to 20.
    jitterBuffer->SetEmptyReadWait(packetTime > 0 ? packetTime : 20);
  }
}

OpalXambIAX2MediaStream::~OpalXambIAX2MediaStream()
{
  IAXLOG(16, "Media\tDESTROY an modified opal iax media audio stream ");
  // The buffer's destructor calls RemoveAudioSink on the connection, so the connection must still
  // be alive here.
  jitterBuffer.reset();
  IAXLOG(16, "BufIAX2MediaStream::Destructor - done");
}

bool OpalXambIAX2MediaStream::Open()
{
  // The buffer opens first, so a failure there leaves the base stream unopened. Only a source has
  // a buffer, and the IsSource test keeps a sink from using the null pointer.
  if (IsSource() && !jitterBuffer->Open())
    return false;
  if (!IsOpen() && !OpalMediaStream::Open())
    return false;
  IAXLOG(16, "Media\tOpalXambIAX2MediaStream set to " << GetMediaFormat() << " is now open");
  return true;
}

bool OpalXambIAX2MediaStream::Start()
{
  IAXLOG(8, "Media\tOpalMediaStream is a " << (IsSource() ? "source" : "sink"));
  return OpalMediaStream::Start();
}

bool OpalXambIAX2MediaStream::Close()
{
  IAXLOG(8, "Media\tOpalXambIAX2MediaStream(): Closing Media Stream...");
  bool ok = true;
  if (IsSource() && jitterBuffer)
    ok = jitterBuffer->Close();
  // The base Close stands left of the && so that it runs even when the buffer failed to close.
  ok = OpalMediaStream::Close() && ok;
  IAXLOG(8, "Media\tOpalXambIAX2MediaStream of " << GetMediaFormat() << " is now closed");
  return ok;
}

bool OpalXambIAX2MediaStream::ReadData(BYTE* data, PINDEX size, PINDEX& length)
{
  IAXLOG(64, "Media\tRead data of " << size << " bytes max");
  if (const char* refused = SourceReadRefusal(*this, length)) {
    IAXLOG(IsSink() ? 2 : 16, "Media\t" << refused);
    return false;
  }
  int written = 0;
  const bool ok = jitterBuffer->ReadData(data, int(size), written);
  length = written;
  return ok;
}

bool OpalXambIAX2MediaStream::WriteData(const BYTE* data, PINDEX length, PINDEX& written)
{
  written = 0;
  if (IsSource()) {
    IAXLOG(2, "Media\tTried to write to source media stream");
    return false;
  }
  IAXLOG(64, "Media\tSend data to the network : have " << length << " bytes to send to remote host");
  written = length;
  connection.PutSoundPacketToNetwork(std::make_unique<PBYTEArray>(data, length));
  return true;
}

bool OpalXambIAX2MediaStream::SetDataSize(PINDEX dataSize)
{
  const PINDEX size = dataSize * PINDEX(dataSizeMultiplier);
  IAXLOG(2, "OpalXambIAX2MediaStream: Setting data size to: " << size);
  return OpalMediaStream::SetDataSize(size);
}

// ------------------------------------------------------------ panel data

XambIAX2DataMediaStream::XambIAX2DataMediaStream(const OpalMediaFormat& mediaFormat, unsigned sessionID, bool isSource,
                                                 unsigned, unsigned, XambIAX2Connection& conn)
    : OpalMediaStream(mediaFormat, sessionID, isSource), connection(&conn)
{
  IAXLOG(16, "Media\tCREATE an opal iax media data stream ");
}

XambIAX2DataMediaStream::~XambIAX2DataMediaStream() = default;

// Cuts the stream off from its connection: later writes are refused and a waiting read ends with
// false. The signal comes after the mutex is released, since the woken reader needs that mutex to
// see the change.
void XambIAX2DataMediaStream::DetachConnection()
{
  {
    PWaitAndSignal lock(connectionMutex);
    connection = nullptr;
  }
  dataQueued.Signal();
}

bool XambIAX2DataMediaStream::Open()
{
  if (!OpalMediaStream::Open())
    return false;
  IAXLOG(16, "Media\tXambIAX2DataMediaStream set to " << GetMediaFormat() << " is now open");
  return true;
}

bool XambIAX2DataMediaStream::Start()
{
  IAXLOG(8, "Media\tOpalMediaStream is a " << (IsSource() ? "source" : "sink"));
  return OpalMediaStream::Start();
}

bool XambIAX2DataMediaStream::Close()
{
  // The stream must be closed before the signal: a woken reader checks IsOpen and would go back to
  // waiting if it still looked open.
  const bool ok = OpalMediaStream::Close();
  dataQueued.Signal();
  IAXLOG(16, "Media\tXambIAX2DataMediaStream of " << GetMediaFormat() << " is now closed");
  return ok;
}

bool XambIAX2DataMediaStream::WriteData(const BYTE* data, PINDEX length, PINDEX& written)
{
  written = 0;
  if (IsSource()) {
    IAXLOG(2, "Media\tTried to write to source media stream");
    return false;
  }
  IAXLOG(64, "Media\tSend data to the network : have " << length << " bytes to send to remote host");
  // One write becomes one data frame and is not split, so an oversized one is refused whole. A
  // length of 0 with a non-null pointer passes and queues an empty packet.
  if (data == nullptr || length < 0 || length > XambIAX2FullFrameData::MaxPayloadSize) {
    IAXLOG(2, "Media\tData write of " << length << " bytes does not fit one data frame - refused");
    return false;
  }
  // Held until the packet is queued, so that DetachConnection cannot clear the pointer between the
  // check and the use.
  PWaitAndSignal lock(connectionMutex);
  if (connection == nullptr || connection->GetProcessor() == nullptr)
    return false;
  connection->GetProcessor()->QueueDataPacket(std::make_unique<PBYTEArray>(data, length));
  written = length;
  return true;
}

// Fills data from pending first, then from at most one received frame. Running out of idle time
// gives true with length 0; a refused read or a released connection gives false.
bool XambIAX2DataMediaStream::ReadData(BYTE* data, PINDEX size, PINDEX& length)
{
  IAXLOG(64, "Media\tRead data of " << size << " bytes max");
  if (const char* refused = SourceReadRefusal(*this, length)) {
    IAXLOG(IsSink() ? 2 : 16, "Media\t" << refused);
    return false;
  }
  if (data == nullptr || size <= 0)
    return true;

  const PINDEX pendingSize = pending.GetSize();
  if (pendingSize > 0) {
    const BYTE* p = static_cast<const BYTE*>(pending);
    // With 300 bytes pending and a read of 160, 160 are returned and 140 stay for the next read;
    // no frame is fetched.
    if (pendingSize > size) {
      std::memcpy(data, p, size_t(size));
      pending = PBYTEArray(p + size, pendingSize - size);
      IAXLOG(64, "Media\tPending size was " << pendingSize << " and read size was " << size);
      length = size;
      return true;
    }
    std::memcpy(data, p, size_t(pendingSize));
    length = pendingSize;
    pending.SetSize(0);
    IAXLOG(64, "Media\tPick up " << pendingSize << " from the pending data in our quest to reead " << size);
  }

  auto nextPacket = [this]() -> std::unique_ptr<XambIAX2FullFrameData> {
    PWaitAndSignal lock(connectionMutex);
    if (connection == nullptr || connection->GetProcessor() == nullptr)
      return nullptr;
    return connection->GetProcessor()->GetReceivedDataPacket();
  };
  auto released = [this]() {
    PWaitAndSignal lock(connectionMutex);
    return connection == nullptr || connection->GetPhase() >= OpalConnection::ReleasedPhase;
  };

  std::unique_ptr<XambIAX2FullFrameData> packet = nextPacket();
  if (packet == nullptr && length > 0) {
    IAXLOG(32, "Finished getting media data. Send " << length);
    return true;
  }
  if (packet == nullptr) {
    // Waits for the connection to signal a queued frame (or the stream's
    // close), at most the idle read time in all.
    const PInt64 deadline = PTimer::Tick().GetMilliSeconds() + idleReadMs.load();
    // A wake-up does not prove that a frame is there, as Close and DetachConnection signal too.
    // Each pass therefore checks the state again and waits only for the time left before the
    // deadline.
    while (packet == nullptr) {
      if (released()) {
        IAXLOG(8, "Media\tExit now from opal media stream");
        return false;
      }
      const PInt64 left = deadline - PTimer::Tick().GetMilliSeconds();
      if (left > 0)
        dataQueued.Wait(PTimeInterval(left));
      packet = nextPacket();
      if (packet == nullptr && (!IsOpen() || PTimer::Tick().GetMilliSeconds() >= deadline)) {
        IAXLOG(16, "Media\tNo data frame came within the idle read time");
        return true;
      }
    }
    IAXLOG(64, "Media\tNow we have data to process " << packet->GetFrameId());
  }

  const PINDEX mediaSize = packet->GetMediaDataSize();
  const BYTE* media = packet->GetMediaDataPointer();
  IAXLOG(64, "Media\tThis frame has " << mediaSize << " bytes of media");
  if (media != nullptr && mediaSize > 0) {
    const PINDEX room = size - length;
    if (mediaSize <= room) {
      std::memcpy(data + length, media, size_t(mediaSize));
      length += mediaSize;
      IAXLOG(64, "Media\t have written to supplied data array & exit");
    } else {
      // pending is empty by this point, so no older bytes are overwritten. With 100 bytes already
      // copied, a read of 160 and a frame of 90, 60 go out and 30 are kept.
      std::memcpy(data + length, media, size_t(room));
      pending = PBYTEArray(media + room, mediaSize - room);
      length = size;
      IAXLOG(32, "Media\tOk, we have to save some to pending... ");
    }
  }
  return true;
}
