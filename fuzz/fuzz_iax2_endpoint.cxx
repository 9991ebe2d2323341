// fuzz-link: ks_testsupport_iax2
//
// Whole datagrams fed synchronously to an IAX2 endpoint's receive path (as
// the receiver thread hands them over) while a call in clear is up, so that
// frames reach the call's processor instead of being dropped at the door.
// Once the call is up both sides' receivers are held and both local sources
// are quiet: nothing reaches the endpoint but the input, so the coverage of
// a run comes from its input and runs repeat. A call that ends (a reply the
// input made goes unacknowledged until it expires) is set up again with the
// receivers released.
// The first input byte chooses how the datagram is addressed:
//   0: as it is;
//   1: given the call's numbers (source = the peer's call, destination = ours).
#include <testsupport/iax2Loopback.h>

#include <cstddef>
#include <cstdint>

using namespace iax2test;

namespace {

struct Rig {
  Rig()
  {
    SchedulerThread::EnsureRunning();
    XambIAX2FullFrame::SetRetryDelays(PTimeInterval(500), PTimeInterval(1000));
    XambIAX2FullFrame::SetNetworkTimeout(10);
    LocalStream::SetQuiet(true);
    for (CallSide* side : {&caller, &callee})
      side->iax->SetNoResponseTime(PTimeInterval(0, 0, 10));
    callee.iax->SetEncryptionRequired(false);
    caller.Start();
    callee.Start();
    // Everything the rig uses comes up now, so that it is torn down
    // after the rig at exit.
    Call();
  }

  // Makes sure a call is up; answers the callee's connection.
  PSafePtr<XambIAX2Connection> Call()
  {
    auto connection = callee.Connection();
    if (connection != nullptr && connection->GetPhase() < OpalConnection::ReleasingPhase)
      return connection;
    Hold(false);
    caller.manager.ClearAllCalls();
    callee.manager.ClearAllCalls();
    caller.manager.WaitForAllCallsCleared(PTimeInterval(2000));
    callee.manager.WaitForAllCallsCleared(PTimeInterval(2000));
    PString token;
    caller.manager.SetUpCall("pc:*", CallString(callee.Port(), kKey, false), token);
    WaitFor([&] { return caller.Established() && callee.Established(); }, 3000);
    Hold(true);
    return callee.Connection();
  }

  void Hold(bool held)
  {
    caller.iax->HoldNetworkReceive(held);
    callee.iax->HoldNetworkReceive(held);
  }

  CallSide caller, callee;
};

Rig& TheRig()
{
  static Rig rig;
  return rig;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 1 || size > 1501)
    return 0;
  Rig& rig = TheRig();
  auto connection = rig.Call();
  std::vector<uint8_t> datagram(data + 1, data + size);
  if (data[0] == 1 && connection != nullptr && datagram.size() >= 4) {
    const XambIAX2Remote remote = connection->GetProcessor()->GetRemote();
    const int peer = remote.DestCallNumber() & 0x7FFF;
    const int ours = remote.SourceCallNumber() & 0x7FFF;
    const bool full = (datagram[0] & 0x80) != 0;
    datagram[0] = uint8_t((datagram[0] & 0x80) | (peer >> 8));
    datagram[1] = uint8_t(peer);
    if (full) {
      datagram[2] = uint8_t((datagram[2] & 0x80) | (ours >> 8));
      datagram[3] = uint8_t(ours);
    }
  }
  connection = PSafePtr<XambIAX2Connection>();

  auto frame = std::make_unique<XambIAX2Frame>(rig.callee.iax);
  frame->SetNetworkPacket(datagram.data(), PINDEX(datagram.size()), PIPSocket::Address::GetLoopback(),
                          rig.caller.Port());
  if (datagram.size() < 4 || !frame->ProcessNetworkPacket())
    return 0;
  rig.callee.iax->IncomingEthernetFrame(std::move(frame));
  return 0;
}
