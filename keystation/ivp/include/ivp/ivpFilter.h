// The IVP filter of a capture media patch: puts the IVP payload header with
// the panel's own user id and its audio level in front of every captured
// PCM frame (ReceivedPacket), or takes it off again (SentPacket). The
// patch's filter list holds the two notifiers.
//
// The level in a header is a weighted mean over the last three frames
// (oldest 1, middle 2, newest 3, divided by 6) of GetLevel; an empty frame
// (muted or judged silent earlier in the chain) stays empty and adds a 0 to
// that history.
//
// Threads: ReceivedPacket and SentPacket run on the one patch thread that
// calls the filter list; SetUserId may run on any thread. The user id is
// one atomic value, so a header carries the id from before a change or the
// new one, never a mix of the two.
#pragma once

#include <ivp/ivpFrameManip.h>

#include <ptlib/notifier.h>

#include <atomic>
#include <cstdint>

class XambIVPFilter : public PObject {
  PCLASSINFO(XambIVPFilter, PObject);

 public:
  XambIVPFilter();
  ~XambIVPFilter() override;

  // The level of a payload of byteCount bytes.
  virtual int GetLevel(const BYTE* payload, PINDEX byteCount) = 0;

  // Notifier entry points: (frame, a value the filter ignores).
  PDECLARE_NOTIFIER(RTP_DataFrame, XambIVPFilter, ReceivedPacket);
  PDECLARE_NOTIFIER(RTP_DataFrame, XambIVPFilter, SentPacket);

  const PNotifier& GetReceivedNotifier() const { return receivedNotifier; }
  const PNotifier& GetSentNotifier() const { return sentNotifier; }

  // The user id put into later headers (0 until set).
  void SetUserId(uint64_t id) { userId.store(id, std::memory_order_relaxed); }
  uint64_t GetUserId() const { return userId.load(std::memory_order_relaxed); }

 private:
  PNotifier receivedNotifier;
  PNotifier sentNotifier;
  XambIvpFrameManip manip;
  std::atomic<uint64_t> userId{0};
  uint32_t levels[3] = {0, 0, 0};
  int levelIndex = 0;
};

// The mean of the absolute values of the byteCount / 2 16-bit samples (host
// byte order); 0 for a payload without a whole sample.
int MeanAbsoluteSample(const BYTE* samples, PINDEX byteCount);

// The IVP filter of 16-bit PCM: the level is the mean absolute sample value.
class XambPCM16IVPFilter : public XambIVPFilter {
  PCLASSINFO(XambPCM16IVPFilter, XambIVPFilter);

 public:
  // The mean of the absolute values of the byteCount / 2 samples (host byte
  // order); 0 for a payload without a whole sample.
  int GetLevel(const BYTE* payload, PINDEX byteCount) override;
};
