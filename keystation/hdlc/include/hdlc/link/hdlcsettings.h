// Timers of one HDLC link. Both ends of a link normally use the defaults;
// tests shorten them.
#pragma once

#include <ptlib/ptime.h>

struct HdlcLinkSettings {
  /// Retransmission timer of every I-frame and U command; also paces the
  /// link set-up (a SABME is resent each time it expires).
  PTimeInterval frameTimeout = PTimeInterval(500);
  /// An RR poll goes out after this long without any transmission.
  PTimeInterval idlePoll = PTimeInterval(1000);
  /// Longest a recovery (retransmitting unacknowledged frames) may last
  /// before the link is given up.
  PTimeInterval recoveryLimit = PTimeInterval(0, 50);
};
