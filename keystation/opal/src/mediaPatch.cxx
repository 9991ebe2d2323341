#include <mediaengine/mediaPatch.h>

#include <codecs/ivpPayloadHeader.h>

#include <basekit/fcLogger.h>

#include <opal/mediastrm.h>

namespace {
constexpr int64_t kSlowReadMicroseconds = 50000;
constexpr int64_t kSlowFilterMicroseconds = 10000;
constexpr int64_t kSlowWriteMicroseconds = 50000;
constexpr int kIdlePollMilliseconds = 20;
}  // namespace

XambOpalMediaPatch::XambOpalMediaPatch(OpalMediaStream& source)
    : OpalMediaPatch(source), timer(std::make_unique<CMediaTimer>())
{
  FCLOG(8, "MediaPatch: Created >" << *this);
}

XambOpalMediaPatch::~XambOpalMediaPatch()
{
  FCLOG(8, "MediaPatch: destroyed >" << *this);
  // The thread runs this class's Main: it ends before anything of this
  // class goes.
  Close();
  WaitForTermination();
  timer.reset();
}

void XambOpalMediaPatch::SetIdle(bool value)
{
  idle = value;
}

void XambOpalMediaPatch::RemoveSink(OpalMediaStream* stream)
{
  OpalMediaPatch::RemoveSink(stream);
  sinkRemoved.Signal();
}

void XambOpalMediaPatch::RunIdle()
{
  while (GetSinkCount() != 0)
    sinkRemoved.Wait(PTimeInterval(kIdlePollMilliseconds));
}

void XambOpalMediaPatch::Main()
{
  FCLOG(8, "MediaPatch: Thread started >" << *this);
  SetPriority(HighestPriority);
  if (idle) {
    RunIdle();
    return;
  }

  Lock();
  if (!source.IsSynchronous()) {
    for (const auto& sink : sinks) {
      if (sink->stream->IsSynchronous()) {
        source.EnableJitterBuffer();
        break;
      }
    }
  }
  Unlock();

  // One frame, with room for the header a filter puts in front, serves the
  // whole run.
  const OpalMediaFormat sourceFormat = source.GetMediaFormat();
  RTP_DataFrame frame(source.GetDataSize() + kIvpPayloadHeaderSize);
  int64_t t0 = timer->GetMicroseconds();
  while (source.ReadPacket(frame)) {
    const int64_t t1 = timer->GetMicroseconds();
    if (t1 - t0 > kSlowReadMicroseconds)
      FCLOG(16, "MediaPatch: ReadPacket Too Slow" << (t1 - t0));

    PINDEX sinkCount = 0;
    bool written;
    int64_t t2, t3;
    Lock();
    FilterFrame(frame, sourceFormat);
    t2 = timer->GetMicroseconds();
    written = WriteFrameToSinks(frame, sinkCount);
    t3 = timer->GetMicroseconds();
    Unlock();
    if (t2 - t1 > kSlowFilterMicroseconds)
      FCLOG(16, "MediaPatch: FilterFrame Too Slow" << (t2 - t1));
    if (t3 - t2 > kSlowWriteMicroseconds)
      FCLOG(16, "MediaPatch: WriteFrame Too Slow" << (t3 - t2));

    frame.SetPayloadSize(source.GetDataSize() + kIvpPayloadHeaderSize);
    if (!written)
      PThread::Sleep(PTimeInterval(1));
    if (sinkCount == 0) {
      FCLOG(8, "MediaPatch: sinks len == 0 exiting ");
      break;
    }
    t0 = timer->GetMicroseconds();
  }
  FCLOG(8, "MediaPatch: Thread ended for " << *this);
}
