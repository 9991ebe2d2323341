#include <iax2/calls/iax2Transmit.h>

#include <iax2/calls/iax2CallsLog.h>

#include <vector>

namespace {
constexpr int garbageBatch = 501;
constexpr int garbageReportThreshold = 100;
}  // namespace

XambIAX2Transmit::XambIAX2Transmit(XambIAX2FrameEndpoint& ep, PUDPSocket& sock)
    : PThread(1000, NoAutoDeleteThread, HighestPriority, "XambIAX2Transmit"),
      endpoint(ep),
      socket(sock),
      keepGoing(true),
      garbageThread(nullptr)
{
  ackingFrames.AllowDeleteObjects(false);
  sendNowFrames.AllowDeleteObjects(false);
  garbageFrames.AllowDeleteObjects(false);
  IAXLOG(128, "Successfully constructed");
}

XambIAX2Transmit::~XambIAX2Transmit()
{
  Stop();
  IAXLOG(16, "Destructor finished");
}

void XambIAX2Transmit::Stop()
{
  keepGoing = false;
  activate.Signal();
  if (WaitForTermination(PTimeInterval(1000))) {
    IAXLOG(2, "Has Terminated just FINE");
  } else {
    IAXLOG(2, "ERROR Did not terminate");
    WaitForTermination();
  }

  garbageStop.Signal();
  if (garbageThread != nullptr) {
    garbageThread->WaitForTermination();
    delete garbageThread;
    garbageThread = nullptr;
  }
  // Whatever is left on the lists goes with the transmitter. A frame
  // waiting for its acknowledgement still has its retry timer running;
  // stop it (waiting for a running callback) before the frame's destructor
  // starts taking the object apart, holding no sending lock.
  std::vector<XambIAX2Frame*> left;
  {
    TsaLockGuard lock(sendingMutex);
    for (XambIAX2FrameList* list : {&ackingFrames, &sendNowFrames, &garbageFrames})
      for (XambIAX2Frame* frame = list->RemoveFirstFrame(); frame != nullptr; frame = list->RemoveFirstFrame())
        left.push_back(frame);
  }
  for (XambIAX2Frame* frame : left) {
    if (frame->IsFullFrame())
      static_cast<XambIAX2FullFrame*>(frame)->MarkDeleteNow();
    delete frame;
  }
}

void XambIAX2Transmit::SendFrame(std::unique_ptr<XambIAX2Frame> frame)
{
  if (frame == nullptr)
    return;
  IAXLOG(32, "Process request to send frame " << frame->GetFrameId());
  if (!frame->IsFullFrame()) {
    frame->TransmitPacket(socket);
    return;
  }
  {
    TsaLockGuard lock(sendingMutex);
    if (keepGoing && sendNowFrames.GetEntries() == 0 &&
        !static_cast<XambIAX2FullFrame*>(frame.get())->DeleteFrameNow()) {
      TransmitAndFile(frame.release());
      return;
    }
    if (keepGoing)
      sendNowFrames.AddNewFrame(frame.release());
  }
  if (frame != nullptr) {
    // Stopped: the lists were emptied for the last time, nothing would take
    // the frame off them again. Deleted holding no sending lock.
    IAXLOG(16, "Transmitter stopped, frame " << frame->GetFrameId() << " dropped");
    static_cast<XambIAX2FullFrame*>(frame.get())->MarkDeleteNow();
    return;
  }
  IAXLOG(32, "Transmit, sendNowFrames has " << sendNowFrames.GetEntries() << " entries");
  activate.Signal();
}

void XambIAX2Transmit::PurgeMatchingFullFrames(XambIAX2Frame* frame)
{
  if (frame == nullptr || !frame->IsFullFrame())
    return;
  IAXLOG(32, "Purge frames matching  received " << frame->GetFrameId());
  // A frame being written now is on the acking list before an answer to it
  // is looked for: the sending lock is taken once, to wait for the write.
  // It is not held while looking: marking a frame answered stops its timer
  // (waiting for a running timer callback), and a sender may hold locks of
  // its own that such a callback takes.
  {
    TsaLockGuard written(sendingMutex);
  }
  ackingFrames.DeleteMatchingSendFrame(static_cast<XambIAX2FullFrame*>(frame));
}

void XambIAX2Transmit::Main()
{
  IAXLOG(2, "XambIAX2Transmit:: Thread Started.");
  SetThreadName("XambIAX2Transmit");
  SetPriority(HighestPriority);

  IAXLOG(8, "XambIAX2Transmit:: Starting Garbage Collector Thread...");
  garbageThread =
      PThread::Create(PCREATE_NOTIFIER(GarbageMain), 0, NoAutoDeleteThread, LowPriority, "IVPGarbage", 10000);

  while (keepGoing) {
    // A frame whose tries run out while its timer callback is still
    // running is left for a later pass; a periodic pass makes sure it
    // comes, even when nothing else wakes the thread.
    activate.Wait(PTimeInterval(100));
    ReportLists();
    ProcessAckingList();
    ProcessSendList();
  }
  IAXLOG(2, "XambIAX2Transmit:: Thread Stopped.");
}

void XambIAX2Transmit::ReportLists()
{
  IAXLOG(32, "XambIAX2Transmit\tSend now frames is: ");
  IAXLOG(32, "XambIAX2Transmit\tAckingFrames is:");
}

void XambIAX2Transmit::ProcessAckingList()
{
  IAXLOG(32, "TASK 1 of 2: ackingFrameList");
  XambIAX2FrameList resend;
  resend.AllowDeleteObjects(false);
  ackingFrames.GetResendFramesDeleteOldFrames(resend);
  sendNowFrames.GrabContents(resend);
}

void XambIAX2Transmit::ProcessSendList()
{
  IAXLOG(32, "TASK 2 of 2: ProcessSendList");
  IAXLOG(32, "SendList has " << sendNowFrames.GetEntries() << " elements");
  for (;;) {
    XambIAX2FullFrame* expired = nullptr;
    {
      TsaLockGuard lock(sendingMutex);
      XambIAX2Frame* frame = sendNowFrames.RemoveFirstFrame();
      if (frame == nullptr) {
        IAXLOG(32, "XambIAX2Transmit has emptied the sendNowFrames list, so finish (for now)");
        return;
      }
      IAXLOG(32, "XambIAX2Transmit\tProcess (or send) frame " << frame->GetFrameId());
      XambIAX2FullFrame* full = frame->IsFullFrame() ? static_cast<XambIAX2FullFrame*>(frame) : nullptr;
      if (full == nullptr || !full->DeleteFrameNow()) {
        TransmitAndFile(frame);
        continue;
      }
      expired = full;
    }
    IAXLOG(8, "This frame has timed out, so do not transmit" << expired->GetFrameId());
    // Its tries ran out: clear the call now, holding no list or sending lock.
    if (expired->NeedsCallClearing())
      expired->ClearCallAfterExpiry();
    garbageFrames.AddNewFrame(expired);
  }
}

void XambIAX2Transmit::TransmitAndFile(XambIAX2Frame* frame)
{
  XambIAX2FullFrame* full = frame->IsFullFrame() ? static_cast<XambIAX2FullFrame*>(frame) : nullptr;
  if (!frame->TransmitPacket(socket))
    IAXLOG(16, "Delete  " << frame->GetFrameId() << " as transmit failed.");

  if (full == nullptr) {
    IAXLOG(32, "Delete this frame as it is a mini frame, and continue" << frame->GetFrameId());
    garbageFrames.AddNewFrame(frame);
  } else if (full->IsAckFrame()) {
    IAXLOG(32, "Delete this frame as it is an ack frame, and continue" << frame->GetFrameId());
    garbageFrames.AddNewFrame(frame);
  } else if (full->CanRetransmitFrame()) {
    IAXLOG(32, "XambIAX2Transmit::TransmitAndFile(): Put " << frame->GetFrameId() << " onto acking list");
    ackingFrames.AddNewFrame(frame);
    IAXLOG(16, "XambIAX2Transmit::TransmitAndFile(): Acking frames has " << ackingFrames.GetEntries() << " elements");
  } else {
    IAXLOG(32, "Delete this frame now as it does not need to be retransmitted." << frame->GetFrameId());
    garbageFrames.AddNewFrame(frame);
  }
}

void XambIAX2Transmit::GarbageMain(PThread&, INT)
{
  IAXLOG(8, "XambIAX2Transmit::GarbageMain(): Started...");
  while (!garbageStop.Wait(PTimeInterval(100)))
    GarbageCollection();
}

int XambIAX2Transmit::GarbageCollection()
{
  const PINDEX size = garbageFrames.GetEntries();
  if (size == 0)
    return 0;
  if (size > garbageReportThreshold)
    IAXLOG(16, "XambIAX2Transmit::GarbageCollection(DEBUG):  size = " << size << " frames from list...");
  int deleted = 0;
  while (deleted < garbageBatch) {
    XambIAX2Frame* frame = garbageFrames.RemoveFirstFrame();
    if (frame == nullptr)
      break;
    delete frame;
    ++deleted;
  }
  if (deleted > garbageReportThreshold)
    IAXLOG(16, "XambIAX2Transmit::GarbageCollection(DEBUG): Deleted " << deleted << " frames");
  return deleted;
}
