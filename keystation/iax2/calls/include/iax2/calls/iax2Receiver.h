// The receiver: reads the endpoint's UDP socket, turns each datagram into a
// frame whose header can be read, stamps its arrival time and hands it,
// owned, straight to the endpoint on this thread (which routes it to its
// call's processor; received audio reaches the call's audio sink on this
// thread too). It stops itself when the socket keeps failing.
#pragma once

#include <iax2/calls/iax2CallHost.h>

#include <ptlib/sockets.h>
#include <ptlib/thread.h>

#include <atomic>

class XambIAX2Receiver : public PThread {
  PCLASSINFO(XambIAX2Receiver, PThread);

 public:
  // The thread starts with Resume, called by the owner once construction
  // is done, so a half-built object never runs.
  XambIAX2Receiver(XambIAX2ProcessorHost& endpoint, PUDPSocket& socket);
  ~XambIAX2Receiver() override;

  void Main() override;

  // Pause after a failed read; 20 ms unless a test shortens it.
  static void SetFailurePause(const PTimeInterval& pause);

  // While held, datagrams read from the socket are dropped unread: a test
  // or fuzz target that hands frames to the endpoint itself keeps the
  // network from reaching it behind its back.
  void SetHeld(bool on) { held = on; }
  bool IsHeld() const { return held.load(); }
  // Frames dropped because the receiver was held.
  unsigned GetHeldDrops() const { return heldDrops.load(); }

 protected:
  // Reads one datagram and hands its frame on; false on a socket failure.
  bool ReadNetworkSocket();

  XambIAX2ProcessorHost& endpoint;
  PUDPSocket& socket;
  std::atomic<bool> keepGoing;
  std::atomic<bool> held{false};
  std::atomic<unsigned> heldDrops{0};
  int32_t failures;
};
