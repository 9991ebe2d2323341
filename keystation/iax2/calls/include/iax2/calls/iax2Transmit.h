// The transmitter: the one thread that sends full frames on the endpoint's
// socket and keeps each frame that must be acknowledged until its answer
// arrives or its tries are spent; a low-priority collector deletes frames
// that are finished with.
#pragma once

#include <iax2/iax2Frame.h>
#include <iax2/iax2FrameList.h>

#include <ptlib/sockets.h>
#include <ptlib/syncpoint.h>
#include <ptlib/thread.h>

#include <atomic>
#include <memory>

class XambIAX2Transmit : public PThread {
  PCLASSINFO(XambIAX2Transmit, PThread);

 public:
  // The thread starts with Resume, called by the owner once construction
  // is done, so a half-built object never runs.
  XambIAX2Transmit(XambIAX2FrameEndpoint& endpoint, PUDPSocket& socket);
  ~XambIAX2Transmit() override;

  // Stops and joins the sending thread and the collector, then drops every
  // frame left, stopping its retry timer first, so no timer callback calls
  // the endpoint afterwards. The destructor calls it; later calls do nothing.
  void Stop();

  // Full frames go through the sending thread (the frame lists own them
  // from here on); mini frames are written at once on the caller's thread.
  void SendFrame(std::unique_ptr<XambIAX2Frame> frame);
  // Drops the sent frames that a received full frame acknowledges or
  // answers. The received frame stays with the caller.
  void PurgeMatchingFullFrames(XambIAX2Frame* frame);
  // Wakes the sending thread (a frame's retransmission timer expired).
  void Activate() { activate.Signal(); }

  void Main() override;
  PDECLARE_NOTIFIER(PThread, XambIAX2Transmit, GarbageMain);

  // For tests and reports.
  PINDEX GetAckingFramesCount() { return ackingFrames.GetEntries(); }
  PINDEX GetSendNowFramesCount() { return sendNowFrames.GetEntries(); }
  PINDEX GetGarbageFramesCount() { return garbageFrames.GetEntries(); }
  // Runs one collection pass on the caller's thread; answers how many were deleted.
  int GarbageCollection();

 protected:
  void ReportLists();
  void ProcessAckingList();
  void ProcessSendList();

  XambIAX2FrameEndpoint& endpoint;
  PUDPSocket& socket;
  PSyncPoint activate;
  XambIAX2FrameList ackingFrames;
  XambIAX2FrameList sendNowFrames;
  XambIAX2FrameList garbageFrames;
  std::atomic<bool> keepGoing;
  PThread* garbageThread;
  PSyncPoint garbageStop;
};
