// Puts the received audio mini frames of one IAX2 call back in order.
//
// The reintegrator keeps the last 40 frames by their 8-bit frame counter
// (window[0] the newest counter, window[k] the frame k counts older), counts
// gaps, late frames and recoveries, rebuilds lost frames from the
// redundancy blocks that later frames carry, and hands back the frames to
// deliver. Every counter value is delivered at most once: a frame that
// arrives after its rebuilt copy replaces that copy without being delivered
// again (unless deliverReplaced is set).
//
// Used by the call's audio processor on the thread that writes it (the IAX2
// endpoint's receiver thread) only; no lock.
#pragma once

#include <iax2/iax2MiniFrame.h>

#include <ptlib/object.h>

#include <memory>

class PelmarinFrameReintegrator : public PObject {
  PCLASSINFO(PelmarinFrameReintegrator, PObject);

 public:
  static constexpr int windowSize = 40;

  PelmarinFrameReintegrator();
  ~PelmarinFrameReintegrator() override;
  PelmarinFrameReintegrator(const PelmarinFrameReintegrator&) = delete;
  PelmarinFrameReintegrator& operator=(const PelmarinFrameReintegrator&) = delete;

  // Takes the frame. out (outSize >= 40 entries, all null on entry) gets
  // the frames to deliver at their window slots: higher slots hold older
  // counters. They stay the reintegrator's, lent until the next call.
  // False when out is too small or the frame carries no counter.
  bool Reintegrate(std::unique_ptr<XambIAX2MiniFrame> frame, XambIAX2MiniFrame** out, int outSize);
  void SetParameters(bool deliverReplaced);

  // Frames missing from the counter sequence (before recovery).
  int GetGaps() const { return gaps; }
  int GetLateFrames() const { return lateFrames; }
  int GetRecoveryRuns() const { return recoveryRuns; }
  int GetRecoveredTotal() const { return recoveredTotal; }
  int GetLastRecovered() const { return lastRecovered; }
  int GetHeldCount() const { return heldCount; }

 private:
  void ClearWindow();

  bool deliverReplaced = false;
  bool isNew = false;
  bool first = true;
  int lastCounter = 0;
  int currentCounter = 0;
  int delta = 0;
  int lastRecovered = 0;
  XambIAX2MiniFrame* window[windowSize] = {};  // owned
  int heldCount = 0;
  int lateFrames = 0;
  int gaps = 0;
  int recoveryRuns = 0;
  int recoveredTotal = 0;
};
