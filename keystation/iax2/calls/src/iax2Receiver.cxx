/*
 * Reads datagrams from one UDP socket on its own thread and passes each parsed frame to the
 * endpoint on that same thread. Main repeats ReadNetworkSocket, pauses after a socket error and
 * gives up after too many in a row. The destructor stops the loop and waits for the thread, so the
 * socket and endpoint must outlive this object.
 */
#include <iax2/calls/iax2Receiver.h>

#include <iax2/calls/iax2CallsLog.h>

#include <basekit/fcThrowable.h>

#include <atomic>

namespace {
// Shared by all receivers, and atomic because it can be set while their threads run.
std::atomic<int64_t> failurePauseMs{20};
// Ten failures in a row are each followed by a pause; the eleventh ends the thread.
constexpr int maxFailures = 10;
}  // namespace

void XambIAX2Receiver::SetFailurePause(const PTimeInterval& pause)
{
  failurePauseMs = pause.GetMilliSeconds();
}

XambIAX2Receiver::XambIAX2Receiver(XambIAX2ProcessorHost& ep, PUDPSocket& sock)
    : PThread(1000, NoAutoDeleteThread, HighestPriority, "XambIAX2Receiver"),
      endpoint(ep),
      socket(sock),
      keepGoing(true),
      failures(0)
{
  IAXLOG(32, "XambIAX2Receiver(): Listen on socket '" << socket << "'");
}

XambIAX2Receiver::~XambIAX2Receiver()
{
  IAXLOG(8, "Stopping receiver thread");
  // Cleared before the wake-up datagram goes out, or the thread could consume it, still see true
  // and block in the next read.
  keepGoing = false;

  // Wake the blocked read with an empty datagram to ourselves. A socket
  // bound to every address is reached through loopback.
  PIPSocket::Address local;
  WORD port = 0;
  if (socket.GetLocalAddress(local, port)) {
    if (local.IsAny())
      local = PIPSocket::Address::GetLoopback();
    BYTE nothing = 0;
    socket.WriteTo(&nothing, 0, local, port);
  }

  if (WaitForTermination(PTimeInterval(1000))) {
    IAXLOG(32, "IAX Rx\tHas Terminated just FINE");
  } else {
    IAXLOG(8, "IAX Rx\tERROR Did not terminate");
    // Waits without limit after the logged timeout, because the thread still uses this object's
    // members.
    WaitForTermination();
  }
  IAXLOG(32, "IAX Rx\tDestructor finished");
}

void XambIAX2Receiver::Main()
{
  SetThreadName("XambIAX2Receiver");
  SetPriority(HighestPriority);

  while (keepGoing) {
    if (ReadNetworkSocket()) {
      IAXLOG(32, "IAX Rx\tHave successfully read a packet from the network");
      failures = 0;
      continue;
    }
    // A read that fails during shutdown is neither counted nor logged as a failure here.
    if (!keepGoing)
      break;
    const std::string errorText = socket.GetErrorText(PUDPSocket::LastReadError);
    // A reset clears the failure count, so resets alone never end the thread, but the pause below
    // still applies.
    if (errorText == "Connection reset") {
      failures = 0;
    } else if (failures >= maxFailures) {
      IAXLOG(8, "IAX Rx\tNetwork socket has closed down, so exit");
      break;
    } else {
      ++failures;
      IAXLOG(8, "XambIAX2Receiver:: ReadNetworkSocket failed " << failures << " times ...sleep 20ms...then next try");
    }
    PThread::Sleep(PTimeInterval(failurePauseMs.load()));
  }
  IAXLOG(8, "End of receiver thread ");
}

bool XambIAX2Receiver::ReadNetworkSocket()
{
  auto frame = std::make_unique<XambIAX2Frame>(&endpoint);
  IAXLOG(32,
         "IAX Rx\tWait for packet on socket.with port " << socket.GetPort() << " FrameID-->" << frame->GetFrameId());
  const bool read = frame->ReadNetworkPacket(socket);
  // Stamped after the blocking read, so the time is that of arrival and not of the start of the
  // wait.
  frame->SetCreationTime(PTime());

  if (!read) {
    // False is returned for socket errors alone. The destructor's empty datagram takes the other
    // way out, and Main then sees keepGoing cleared.
    if (socket.GetErrorNumber(PUDPSocket::LastReadError) != 0) {
      IAXLOG(8,
             "XambIAX2Receiver::ReadNetworkSocket -- FAILED reading network packet from socket for FrameID-->"
                 << frame->GetFrameId()
                 << "\n\tafter read Socket Error Text: " << socket.GetErrorText(PUDPSocket::LastReadError)
                 << "\n\tafter read Socket Error Code:" << socket.GetErrorNumber(PUDPSocket::LastReadError));
      return false;
    }
    // Read, but shorter than 4 bytes: dropped, not a socket failure.
    return true;
  }

  IAXLOG(32,
         "IAX Rx\tHave read a frame from the network socket fro FrameID-->" << frame->GetFrameId() << "\n"
                                                                            << frame->SafeHexDump());
  if (!frame->ProcessNetworkPacket()) {
    IAXLOG(8, "IAX Rx\tFailed to interpret header for " << frame->GetFrameId());
    return true;
  }
  // While held, parsed frames are counted and freed instead of reaching the endpoint.
  if (held) {
    ++heldDrops;
    return true;
  }
  // Handed on as it is, on this thread: no list between reading and routing.
  endpoint.IncomingEthernetFrame(std::move(frame));
  return true;
}
