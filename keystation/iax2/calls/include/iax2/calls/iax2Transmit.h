// The transmitter: sends full frames on the endpoint's socket and keeps each
// frame that must be acknowledged until its answer arrives or its tries are
// spent; a low-priority collector deletes frames that are finished with.
//
// A full frame with nothing waiting before it on the send list is written
// and filed at once on the caller's thread; otherwise it joins the list,
// which the transmitter's thread works through (resends and expiries
// included). The sending mutex is held from looking at the list to filing
// the frame written, on either thread, so frames leave in the order they
// were handed over. Nothing waits for the timer thread (stopping a frame's
// retry timer, deleting a frame) under the sending mutex: a sender may hold
// locks of its own that a timer callback takes.
#pragma once

#include <iax2/iax2Frame.h>
#include <iax2/iax2FrameList.h>

#include <ptlib/sockets.h>
#include <ptlib/syncpoint.h>
#include <ptlib/thread.h>
#include <ptlib/tsamutex.h>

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

  // Full frames are written at once or through the send list (see above;
  // the frame lists own them from here on); mini frames are written at once
  // on the caller's thread.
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
  // Writes a full frame that is not expired and files it: on the acking
  // list while it waits for its answer, else with the garbage.
  void TransmitAndFile(XambIAX2Frame* frame) TSA_REQUIRES(sendingMutex);

  XambIAX2FrameEndpoint& endpoint;
  PUDPSocket& socket;
  PSyncPoint activate;
  TsaMutex sendingMutex;
  XambIAX2FrameList ackingFrames;
  XambIAX2FrameList sendNowFrames;
  XambIAX2FrameList garbageFrames;
  std::atomic<bool> keepGoing;
  PThread* garbageThread;
  PSyncPoint garbageStop;
};
