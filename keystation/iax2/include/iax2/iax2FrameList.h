// A locked list of frames: frames to send, frames waiting for an answer,
// frames read and not yet handed on. Removing a frame hands it to the caller;
// the list deletes the frames it still holds when it is destroyed.
#pragma once

#include <iax2/iax2Frame.h>

#include <ptlib/lists.h>
#include <ptlib/mutex.h>

class XambIAX2FrameList : public PList<XambIAX2Frame> {
  PCLASSINFO(XambIAX2FrameList, PList<XambIAX2Frame>);

 public:
  XambIAX2FrameList();
  ~XambIAX2FrameList() override;
  XambIAX2FrameList(const XambIAX2FrameList&) = delete;
  XambIAX2FrameList& operator=(const XambIAX2FrameList&) = delete;

  /// Appends; a null frame is ignored.
  void AddNewFrame(XambIAX2Frame* frame);
  /// The first frame, removed from the list, or null.
  XambIAX2Frame* RemoveFirstFrame();
  /// Moves every frame of the other list, in order, to the end of this one.
  void GrabContents(XambIAX2FrameList& other);
  /// Marks dead the sent frame that a received full frame answers. Its
  /// timer is stopped after the list lock is released, the frame taken off
  /// the list meanwhile (it comes back marked, at the end).
  void DeleteMatchingSendFrame(XambIAX2FullFrame* reply);
  /// Applies recorded retransmission timeouts, moves the frames due for
  /// resending to resend and deletes the dead ones. Frames whose tries ran
  /// out have their call cleared through the endpoint first, after this
  /// list's lock is released.
  void GetResendFramesDeleteOldFrames(XambIAX2FrameList& resend);
  /// Number of frames, read under the lock.
  PINDEX GetEntries() const;

  /// Whether a sent protocol subclass is answered by a received one.
  static bool IsAnswerTo(int sentSubclass, int receivedSubclass);

 protected:
  mutable PMutex mutex;
};
