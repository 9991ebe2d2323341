/*
 * Decides on each read whether stored packets may play yet, which to drop, and how large the
 * current playout delay is. Read first asks MayPlay, then moves packets from the store's old end
 * to the output, while the estimator observes each one and supplies the target delay. Lag behind
 * the newest packet makes the delay grow or old packets go; a lower target makes the newest ones
 * go. currentJitter, prebuffering and firstWriteDone carry over between reads.
 */
#include <iax2/calls/iax2PlayoutDecision.h>

#include <iax2/calls/iax2CallsLog.h>

#include <algorithm>

XambIAX2PlayoutDecision::XambIAX2PlayoutDecision(const XambIAX2JitterConfig& c) : config(c), currentJitter(c.minJitter)
{}

int XambIAX2PlayoutDecision::Read(XambIAX2PacketStore& store, XambIAX2DelayEstimator& estimator, std::span<uint8_t> out,
                                  int64_t now)
{
  // A read that may not play yet gets a full block of zeros but returns 0, so the caller can tell
  // it from audio.
  if (!MayPlay(store, estimator, now)) {
    std::fill(out.begin(), out.end(), uint8_t(0));
    return 0;
  }
  const int length = int(out.size());
  const int framesNeeded = store.PacketsToFill(length);
  const int64_t newestStamp = store.NewestTimestamp();
  int written = 0;
  int played = 0;
  while (!store.Empty() && written + store.Oldest().Length() <= length) {
    XambIAX2PacketStore::Packet packet = store.PopOldest();
    if (packet->startOfSpurt)
      estimator.ForgetReference();
    estimator.Observe(packet->timestamp, packet->arrivalTick, currentJitter, now);

    // Lag is measured against the newest stamp at the start of the read. With a delay of 60, a
    // packet stamped 900 behind a newest of 1000 lags by 100 and is too old. Only the first packet
    // of a read can be replaced for this.
    if (newestStamp - packet->timestamp > int64_t(currentJitter)) {
      estimator.RestartSettling(now);
      estimator.ForgetReference();
      if (played == 0)
        packet = DropTooOld(store, estimator, std::move(packet), newestStamp, framesNeeded);
    } else {
      estimator.LowerIfSettled(now);
      if (estimator.Target() < currentJitter && !store.Empty())
        ReduceToTarget(store, estimator, packet->timestamp, framesNeeded - played);
    }

    // A later packet taken in place of a dropped one may not fit the room
    // left: it goes back to the front for the next read.
    if (written + packet->Length() > length) {
      store.PushOldest(std::move(packet));
      break;
    }
    std::copy(packet->payload.begin(), packet->payload.end(), out.begin() + written);
    written += packet->Length();
    store.Recycle(std::move(packet));
    ++played;
    firstWriteDone = true;
  }
  return written;
}

bool XambIAX2PlayoutDecision::MayPlay(const XambIAX2PacketStore& store, XambIAX2DelayEstimator& estimator, int64_t now)
{
  if (store.Empty()) {
    // Running empty starts a new prebuffering phase, and the delay can take the target value at
    // once because no packet has to be dropped for it.
    prebuffering = true;
    currentJitter = estimator.Target();
    return false;
  }
  const XambIAX2StoredPacket& oldest = store.Oldest();
  const int64_t span = store.NewestTimestamp() - oldest.timestamp;
  // The delay shrinks without dropping anything when the store spans less than it: delay 100,
  // target 40 and span 60 give 60.
  if (estimator.Target() < currentJitter && span < int64_t(currentJitter))
    currentJitter = uint32_t(std::max<int64_t>(span, estimator.Target()));

  const bool young = now - oldest.arrivalTick < int64_t(currentJitter / 2);
  if (prebuffering) {
    estimator.ForgetReference();
    // A full store ends prebuffering early, since the next insert would overrun it.
    if (young && store.Packets() < store.MaxPackets()) {
      IAXLOG(8,
             "-----------------------------------------"
                 << " prebuffering\noldest stamp: " << oldest.timestamp
                 << "\nnewest stamp: " << store.Newest().timestamp << "\nnbr of packets: " << store.Packets());
      return false;
    }
    prebuffering = false;
  }
  if (oldest.startOfSpurt && young) {
    estimator.ForgetReference();
    return false;
  }
  return true;
}

XambIAX2PacketStore::Packet XambIAX2PlayoutDecision::DropTooOld(XambIAX2PacketStore& store,
                                                                XambIAX2DelayEstimator& estimator,
                                                                XambIAX2PacketStore::Packet packet, int64_t newestStamp,
                                                                int framesNeeded)
{
  // Until audio has played, the store is cut to the current delay; after
  // that only to the largest, and the delay grows to what is left.
  const bool started = firstWriteDone;
  const int64_t limit = started ? int64_t(config.maxJitter) : int64_t(currentJitter);
  // The packet in hand counts towards framesNeeded, so dropping stops while enough frames remain
  // to fill this read.
  while (!store.Empty() && newestStamp - packet->timestamp > limit && int(store.Packets()) >= framesNeeded) {
    if (started) {
      currentJitter = config.maxJitter;
      IAXLOG(8,
             "------------------------ buffersize exceeded max jitter time"
                 << "\n                        - trashing oldest frame\n"
                 << "current time stamp: " << packet->timestamp << "\noldest stamp: " << store.Oldest().timestamp
                 << "\tnewest stamp: " << newestStamp << "\nnbr of packets: " << store.Packets());
    } else {
      IAXLOG(8,
             "------------------------ buffersize exceeded current jitter time"
                 << "\n                         not done first write - trashing current frame\n"
                 << "current time stamp: " << packet->timestamp << "\noldest stamp: " << store.Oldest().timestamp
                 << "\tnewest stamp: " << newestStamp << "\nnbr of packets: " << store.Packets());
    }
    store.Recycle(std::move(packet));
    packet = store.PopOldest();
  }
  // Once audio has played, the delay follows the lag that is left: a lag of 100 within a largest
  // delay of 200 drops nothing and raises a delay of 60 to 100. The target is raised with it, or
  // the next read would start reducing again.
  if (started) {
    if (newestStamp - packet->timestamp > int64_t(currentJitter))
      currentJitter = uint32_t(std::min<int64_t>(newestStamp - packet->timestamp, UINT32_MAX));
    estimator.SetTarget(currentJitter);
  }
  return packet;
}

void XambIAX2PlayoutDecision::ReduceToTarget(XambIAX2PacketStore& store, XambIAX2DelayEstimator& estimator,
                                             int64_t stamp, int framesNeeded)
{
  // With a target of 40, a playing stamp of 900 and packets every 20 up to 1000, the packets at
  // 1000, 980 and 960 go and 940 stays, provided enough frames remain for the read.
  while (!store.Empty() && store.NewestTimestamp() - stamp > int64_t(estimator.Target()) &&
         int(store.Packets()) >= framesNeeded) {
    IAXLOG(8,
           "------------------------ doing immediate jitter reduction"
               << "\n                    - trashing newest frame\n"
               << "current time stamp: " << stamp << "\noldest stamp: " << store.Oldest().timestamp
               << "\tnewest stamp: " << store.Newest().timestamp << "\nnbr of packets: " << store.Packets());
    store.Recycle(store.PopNewest());
    estimator.ForgetReference();
  }
  currentJitter = estimator.Target();
}
