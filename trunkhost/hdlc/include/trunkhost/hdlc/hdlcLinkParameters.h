// The HDLC link's window, queue, timers and time-outs, with the values the
// trunk host runs with; tests shorten them.
#pragma once

#include <trunkhost/dataLinkTimes.h>

namespace trunkhost {

struct HdlcLinkParameters {
  /// Sent I-frames not yet acknowledged, at most.
  unsigned window = 32;
  /// A message is queued while the queue holds at most this many frames.
  unsigned queueLimit = 1000;
  /// Above this many queued frames each Send logs a warning.
  unsigned queueWarning = 32;
  /// Retransmission timer of each sent I-frame and U command.
  unsigned frameTimeoutMs = 500;
  /// Quiet sending time after which a keep-alive RR command goes out.
  unsigned keepAliveMs = 10000;
  /// Receiving silence after which a link that is up is declared lost.
  unsigned inactivityMs = 10000;
  /// Unanswered SABME commands after which a link that never came up is
  /// given up (about a minute at the frame timer).
  unsigned setupAttempts = 121;
  /// Framer period while the link is being set up and while recovering.
  unsigned setupPeriodMs = 250;
  unsigned recoveryPeriodMs = 8;

  /// The link as it runs over a call once its time-outs are set (the trunk
  /// host sets them right after the link opens): inactivity at the network
  /// time-out, keep-alive at the keep-alive time. A far end of the trunk
  /// host's calls starts its links with these.
  static HdlcLinkParameters OfCall()
  {
    HdlcLinkParameters p;
    p.inactivityMs = kDataLinkNetworkTimeoutSeconds * 1000u;
    p.keepAliveMs = kDataLinkKeepAliveSeconds * 1000u;
    return p;
  }
};

}  // namespace trunkhost
