/*
 * Carries one direction of a call's audio between OPAL and the IAX2 side. A source stream owns a
 * processor that supplies PCM to ReadData, while a sink stream has none and hands each written
 * block to the host as a packet. Close and DetachConnection end this traffic, the latter for good.
 */
#include <mediaengine/pelmarinMediaStream.h>

#include <iax2/calls/iax2MediaStream.h>

#include <ptlib/trace.h>

PelmarinMediaStream::PelmarinMediaStream(const OpalMediaFormat& codecFormat, unsigned mediaType, bool source,
                                         uint32_t minJ, uint32_t maxJ, PelmarinMediaHost& host)
    : OpalMediaStream(source ? GetCodecPcmFormat(codecFormat) : codecFormat, mediaType, source),
      connection(&host),
      minJitter(minJ),
      maxJitter(maxJ)
{
  PTRACE(2, "PelmarinMediaStream\tCREATE an opal iax media audio stream ");
  if (source) {
    // Only a source gets a processor. Its packet count must be stored before SetDataSize, which
    // multiplies by it.
    processor = std::make_unique<PelmarinAudioProcessor>(host, minJitter, maxJitter, codecFormat);
    framesPerPacket = processor->GetFramesPerPacket();
    SetDataSize(processor->GetFrameSize());
  }
}

PelmarinMediaStream::~PelmarinMediaStream()
{
  PTRACE(3, "PelmarinMediaStream\tDESTROY an modified opal iax media audio stream ");
  // The patch reading the source ends before its processor goes.
  Close();
  processor.reset();
  PTRACE(3, "PelmarinMediaStream::Destructor - done");
}

bool PelmarinMediaStream::SetDataSize(PINDEX dataSize)
{
  // The argument is the size of one frame: 640 bytes with 2 frames per packet gives 1280. A
  // product of zero or less never reaches the base class.
  const PINDEX size = dataSize * framesPerPacket;
  PTRACE(1, "PelmarinMediaStream: Setting data size to: " << size);
  return size > 0 && OpalMediaStream::SetDataSize(size);
}

bool PelmarinMediaStream::Open()
{
  const bool ready = processor == nullptr || processor->Open();
  if (IsOpen())
    return ready;
  const bool opened = ready && OpalMediaStream::Open();
  PTRACE(3, "PelmarinMediaStream\tPelmarinMediaStream set to " << GetMediaFormat() << " is now open");
  return opened;
}

bool PelmarinMediaStream::Start()
{
  PTRACE(2, "PelmarinMediaStream\tOpalMediaStream is a " << (IsSource() ? "source" : "sink"));
  return OpalMediaStream::Start();
}

bool PelmarinMediaStream::Close()
{
  // A Close that arrives while another is running returns true at once, before the stream is
  // necessarily closed. The flag is dropped at the end so that a reopened stream can close again.
  if (closing.exchange(true))
    return true;
  if (processor != nullptr)
    processor->Close();  // a read in progress ends at once
  OpalMediaStream::Close();
  PTRACE(3, "PelmarinMediaStream\tPelmarinMediaStream of " << GetMediaFormat() << " is now closed");
  closing = false;
  return true;
}

bool PelmarinMediaStream::ReadData(BYTE* data, PINDEX size, PINDEX& length)
{
  PTRACE(6, "PelmarinMediaStream\tRead data of " << size << " bytes max");
  if (const char* refused = SourceReadRefusal(*this, length)) {
    PTRACE(IsSink() ? 1 : 3, "PelmarinMediaStream\t" << refused);
    return false;
  }
  return processor->ReadData(data, size, length);
}

bool PelmarinMediaStream::WriteData(const BYTE* data, PINDEX length, PINDEX& written)
{
  written = 0;
  if (IsSource()) {
    PTRACE(1, "PelmarinMediaStream\tTried to write to source media stream");
    return false;
  }
  PTRACE(6, "PelmarinMediaStream\tSend data to the network : have " << length << " bytes to send to remote host");
  auto packet = std::make_unique<PBYTEArray>(data, length);
  // The pointer is read once, so the one tested is the one used even if DetachConnection clears
  // the member meanwhile. A detached stream reports 0 bytes written.
  PelmarinMediaHost* host = connection.load();
  if (host == nullptr)
    return false;
  written = length;
  host->PutSoundPacketToNetwork(std::move(packet));
  return true;
}

void PelmarinMediaStream::DetachConnection()
{
  // Closing first ends a read in progress before its processor is destroyed.
  Close();
  processor.reset();
  connection = nullptr;
}
