// The HDLC link's window, queue, timers and time-outs, with the values the
// trunk host runs with; tests shorten them.
#pragma once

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
};

}  // namespace trunkhost
