/*
 * Keeps the latest frames in a window where slot 0 is the newest counter and slot k the one k
 * earlier, and tries to rebuild lost ones from those held. The window owns its frames; out only
 * lends them to the caller.
 */
#include <mediaengine/frameReintegrator.h>

PelmarinFrameReintegrator::PelmarinFrameReintegrator() = default;

PelmarinFrameReintegrator::~PelmarinFrameReintegrator()
{
  ClearWindow();
}

void PelmarinFrameReintegrator::SetParameters(bool deliver)
{
  deliverReplaced = deliver;
}

void PelmarinFrameReintegrator::ClearWindow()
{
  for (XambIAX2MiniFrame*& slot : window) {
    delete slot;
    slot = nullptr;
  }
  heldCount = 0;
}

bool PelmarinFrameReintegrator::Reintegrate(std::unique_ptr<XambIAX2MiniFrame> frame, XambIAX2MiniFrame** out,
                                            int outSize)
{
  if (out == nullptr || outSize < windowSize || frame == nullptr)
    return false;
  const int c = frame->GetFrameCounter();
  if (c < 0 || c >= 256)
    return false;  // too short to carry a counter; the frame goes with the unique_ptr

  currentCounter = c;
  isNew = true;
  // Counters wrap at 256: from 254 to 1 the difference is -253, which becomes 3 steps forward.
  delta = c - lastCounter;
  if (delta > 127)
    delta -= 256;
  else if (delta < -127)
    delta += 256;

  int slot = -1;
  if (first) {
    ClearWindow();
    window[0] = frame.release();
    heldCount = 1;
    lastCounter = c;
    first = false;
    slot = 0;
  } else if (delta > 0) {
    if (delta >= windowSize) {
      ClearWindow();
    } else {
      // Goes from the oldest slot down, so a frame never lands on one not yet moved.
      for (int k = windowSize - 1; k >= 0; --k) {
        if (window[k] == nullptr)
          continue;
        if (k + delta >= windowSize) {
          delete window[k];
          --heldCount;
        } else {
          window[k + delta] = window[k];
        }
        window[k] = nullptr;
      }
    }
    window[0] = frame.release();
    ++heldCount;
    lastCounter = c;
    // A jump from 10 to 13 counts two gaps; a late frame that fills an empty slot takes one back.
    if (delta > 1)
      gaps += delta - 1;
    slot = 0;
  } else if (delta < 0) {
    ++lateFrames;
    const int d = -delta;
    if (d < windowSize) {
      if (window[d] != nullptr) {
        // A rebuilt copy or a duplicate: the new frame takes its place and
        // is not delivered again.
        delete window[d];
        isNew = false;
      } else {
        ++heldCount;
        --gaps;
      }
      window[d] = frame.release();
      slot = d;
    }
  }
  // delta == 0: a duplicate; it goes with the unique_ptr.

  if (slot < 0)
    return true;
  // A full window has nothing to rebuild, so recovery is skipped.
  if (heldCount < windowSize) {
    const int n = XambIAX2MiniFrame::RecoverLostFrame(window, windowSize, out, windowSize - heldCount, slot);
    heldCount += n;
    recoveredTotal += n;
    ++recoveryRuns;
    lastRecovered = n;
  }
  out[slot] = (isNew || deliverReplaced) ? window[slot] : nullptr;
  return true;
}
