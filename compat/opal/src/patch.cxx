/*
 * Carries media frames from one source stream to a list of sinks on a thread of its own. Main
 * reads a frame, WriteToSinks runs the filters on it, and each Sink passes it on as it is or
 * through one or two transcoders. The sink and filter lists are guarded by inUse, while changing
 * the links between streams and patch also needs OpalPatchLinkMutex, locked first. An empty sink
 * list is what tells the thread to stop.
 */
#include <opal/patch.h>

#include <opal/mediastrm.h>

#include "opal_internal.h"

#include <algorithm>
#include <ostream>

OpalMediaPatch::OpalMediaPatch(OpalMediaStream& src)
    : PThread(65536, NoAutoDeleteThread, NormalPriority, "Media Patch:%x"), source(src)
{
  // The thread does not run yet: PThread creates it suspended and Start resumes it.
  source.SetPatch(this);
}

OpalMediaPatch::~OpalMediaPatch()
{
  Close();
  WaitForTermination();
}

void OpalMediaPatch::PrintOn(std::ostream& strm) const
{
  strm << "Patch " << source.GetMediaFormat();
  PWaitAndSignal m(inUse);
  for (const auto& sink : sinks) {
    strm << " -> " << sink->stream->GetMediaFormat();
    // With two codecs the format in brackets is the intermediate one, not the sink's.
    if (sink->primaryCodec != nullptr)
      strm << " (" << sink->primaryCodec->GetOutputFormat()
           << (sink->secondaryCodec != nullptr ? " via transcoders)" : " via transcoder)");
  }
}

void OpalMediaPatch::Start()
{
  if (source.RequiresPatchThread() && IsSuspended())
    Resume();
}

void OpalMediaPatch::Close()
{
  {
    PWaitAndSignal link(OpalPatchLinkMutex());
    PWaitAndSignal m(inUse);
    // A stream that now points to another patch keeps that link.
    for (const auto& sink : sinks)
      if (sink->stream->mediaPatch == this)
        sink->stream->mediaPatch = nullptr;
    // With no sinks left, WriteToSinks returns 0 and Main leaves its loop.
    sinks.clear();
    if (source.mediaPatch == this)
      source.mediaPatch = nullptr;
  }
  // Waits with both locks released, because Main needs inUse to finish its current frame. The
  // patch thread itself skips the wait, as it cannot wait for its own end.
  if (PThread::Current() != this)
    WaitForTermination();
}

bool OpalMediaPatch::AddSink(OpalMediaStream* stream)
{
  if (stream == nullptr || !stream->IsSink())
    return false;
  // Built before locking: if no transcoder is found, the patch and the stream stay unchanged and
  // the unique_ptr frees any codec already made.
  auto sink = std::make_unique<Sink>(*this, stream);
  if (!sink->CreateTranscoders(source.GetMediaFormat())) {
    PTRACE(2, "Patch\tNo transcoder from " << source.GetMediaFormat() << " to " << stream->GetMediaFormat());
    return false;
  }
  PWaitAndSignal link(OpalPatchLinkMutex());
  PWaitAndSignal m(inUse);
  stream->mediaPatch = this;
  sinks.push_back(std::move(sink));
  return true;
}

void OpalMediaPatch::RemoveSink(OpalMediaStream* stream)
{
  PWaitAndSignal link(OpalPatchLinkMutex());
  // A write in progress holds inUse, so the sink and its codecs are not destroyed under it.
  PWaitAndSignal m(inUse);
  auto it = std::find_if(sinks.begin(), sinks.end(),
                         [stream](const std::unique_ptr<Sink>& s) { return s->stream == stream; });
  if (it != sinks.end())
    sinks.erase(it);
  if (stream->mediaPatch == this)
    stream->mediaPatch = nullptr;
}

PINDEX OpalMediaPatch::GetSinkCount() const
{
  PWaitAndSignal m(inUse);
  return static_cast<PINDEX>(sinks.size());
}

void OpalMediaPatch::AddFilter(const PNotifier& filter, const OpalMediaFormat& stage)
{
  PWaitAndSignal m(inUse);
  // One notifier may be added for several stages, but only once for each stage.
  for (const auto& f : filters)
    if (f.notifier.Compare(filter) == EqualTo && f.stage == stage)
      return;
  filters.emplace_back(filter, stage);
}

bool OpalMediaPatch::RemoveFilter(const PNotifier& filter, const OpalMediaFormat& stage)
{
  PWaitAndSignal m(inUse);
  for (auto it = filters.begin(); it != filters.end(); ++it) {
    if (it->notifier.Compare(filter) == EqualTo && it->stage == stage) {
      filters.erase(it);
      return true;
    }
  }
  return false;
}

// Filters run in the order they were added and may change the frame in place. One without a valid
// stage sees the source frame and also the output of each transcoder. The list is being walked
// here, so a filter must not add or remove filters.
void OpalMediaPatch::FilterFrame(RTP_DataFrame& frame, const OpalMediaFormat& mediaFormat)
{
  PWaitAndSignal m(inUse);
  for (const auto& f : filters)
    if (!f.stage.IsValid() || f.stage == mediaFormat)
      f.notifier(frame, reinterpret_cast<INT>(this));
}

// Returns the number of sinks, not of successful writes, so a failing sink does not end the
// thread. FilterFrame locks inUse again on the same thread, which needs a recursive mutex.
PINDEX OpalMediaPatch::WriteToSinks(RTP_DataFrame& frame, const OpalMediaFormat& sourceFormat)
{
  PWaitAndSignal m(inUse);
  FilterFrame(frame, sourceFormat);
  PINDEX count = 0;
  WriteFrameToSinks(frame, count);
  return count;
}

bool OpalMediaPatch::WriteFrameToSinks(RTP_DataFrame& frame, PINDEX& sinkCount)
{
  bool allWritten = true;
  for (const auto& sink : sinks) {
    if (!sink->WriteFrame(frame)) {
      allWritten = false;
      // Counted per sink: a frame that two sinks refuse adds 2. Only a sink's first failure is
      // traced.
      ++droppedFrames;
      if (sink->failedWrites++ == 0)
        PTRACE(2, "Patch\tWrite to " << *sink->stream << " failed, frame dropped");
    }
  }
  sinkCount = static_cast<PINDEX>(sinks.size());
  return allWritten;
}

void OpalMediaPatch::Main()
{
  PTRACE(4, "Patch\tThread started for " << *this);

  // True if the source or a sink present at thread start is synchronous; the loop then needs no
  // sleep of its own.
  bool pacedByDevice = source.IsSynchronous();
  {
    PWaitAndSignal m(inUse);
    for (const auto& sink : sinks)
      if (sink->stream->IsSynchronous())
        pacedByDevice = true;
    if (!source.IsSynchronous() && pacedByDevice)
      source.EnableJitterBuffer();
  }

  // One frame and one copy of the format serve the whole run.
  const OpalMediaFormat sourceFormat = source.GetMediaFormat();
  RTP_DataFrame frame(source.GetDataSize());
  while (source.ReadPacket(frame)) {
    PINDEX payload = frame.GetPayloadSize();
    if (WriteToSinks(frame, sourceFormat) == 0)
      break;
    // The read may have left a smaller payload size, so the full room is restored for the next
    // one.
    frame.SetPayloadSize(source.GetDataSize());
    // Neither side takes real time and nothing came: do not spin.
    if (!pacedByDevice && payload == 0)
      PThread::Sleep(PTimeInterval(5));
  }

  PTRACE(4, "Patch\tThread ended for " << *this);
}

// ---------------------------------------------------------------------------

OpalMediaPatch::Sink::Sink(OpalMediaPatch& p, OpalMediaStream* s) : patch(p), stream(s) {}

OpalMediaPatch::Sink::~Sink()
{
  delete primaryCodec;
  delete secondaryCodec;
}

// Tries no codec, then one, then two. If only the first of two can be made, it stays in
// primaryCodec for the destructor to delete.
bool OpalMediaPatch::Sink::CreateTranscoders(const OpalMediaFormat& sourceFormat)
{
  OpalMediaFormat sinkFormat = stream->GetMediaFormat();
  if (sourceFormat == sinkFormat)
    return true;
  primaryCodec = OpalTranscoder::Create(sourceFormat, sinkFormat);
  if (primaryCodec != nullptr)
    return true;
  OpalMediaFormat intermediate;
  if (!OpalTranscoder::FindIntermediateFormat(sourceFormat, sinkFormat, intermediate))
    return false;
  primaryCodec = OpalTranscoder::Create(sourceFormat, intermediate);
  secondaryCodec = OpalTranscoder::Create(intermediate, sinkFormat);
  return primaryCodec != nullptr && secondaryCodec != nullptr;
}

// Stops at the first failed conversion or write, so later frames of the same batch are not sent.
// The two frame lists are members and are reused from call to call.
bool OpalMediaPatch::Sink::WriteFrame(RTP_DataFrame& sourceFrame)
{
  if (primaryCodec == nullptr)
    return stream->WritePacket(sourceFrame);

  if (!primaryCodec->ConvertFrames(sourceFrame, intermediateFrames))
    return false;
  for (PINDEX i = 0; i < intermediateFrames.GetSize(); ++i) {
    RTP_DataFrame& interFrame = intermediateFrames[i];
    patch.FilterFrame(interFrame, primaryCodec->GetOutputFormat());
    if (secondaryCodec == nullptr) {
      if (!stream->WritePacket(interFrame))
        return false;
      continue;
    }
    if (!secondaryCodec->ConvertFrames(interFrame, finalFrames))
      return false;
    for (PINDEX j = 0; j < finalFrames.GetSize(); ++j) {
      patch.FilterFrame(finalFrames[j], secondaryCodec->GetOutputFormat());
      if (!stream->WritePacket(finalFrames[j]))
        return false;
    }
  }
  return true;
}
