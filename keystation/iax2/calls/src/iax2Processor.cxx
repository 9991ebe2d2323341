/*
 * Runs a thread that calls ProcessLists after each wake-up signal until Terminate, and provides
 * the sending path for full frames. Replies built by the ProcessIaxCmd methods pass through
 * SendProtocolFrame, which writes out their contents, to SendWithSeqIncrease, which numbers and
 * transmits them. The peer's identity and the call token are read and set under a mutex each, and
 * a third keeps numbering and transmission in step.
 */
#include <iax2/calls/iax2Processor.h>

#include <iax2/calls/iax2CallsLog.h>
#include <iax2/calls/iax2Transmit.h>

XambIAX2Processor::XambIAX2Processor(XambIAX2ProcessorHost& ep)
    : PThread(1000, NoAutoDeleteThread, HighestPriority, "IAX2Proc:%08x"),
      endpoint(ep),
      fullFramesSent(0),
      fullFramesReceived(0),
      endThread(0),
      specialPackets(0),
      txStatisticsInterval(100),
      rxStatisticsInterval(100),
      txStatisticsCount(0),
      rxStatisticsCount(0),
      miniAudioCounter(0),
      miniVideoCounter(0)
{
  sequence.ZeroAllValues();
  remote.SetDestCallNumber(0);  // the peer's call number, until its first full frame names it
}

XambIAX2Processor::~XambIAX2Processor()
{
  IAXLOG(16, "XambIAX2Processor DESTRUCTOR");
}

void XambIAX2Processor::PrintOn(std::ostream& strm) const
{
  strm << "XambIAX2Processor - full frames:\n"
       << "  full frames sent " << fullFramesSent.load() << "\n"
       << "  full frames rcvd " << fullFramesReceived.load() << "\n";
}

void XambIAX2Processor::Terminate()
{
  IAXLOG(16, "Processor has been directed to end. So end now.");
  if (IsTerminated())
    IAXLOG(16, "Processor has already ended");
  // The flag is set before the signal: the other way round, the thread could wake, still read zero
  // and wait again. This method does not wait for the thread to finish.
  endThread = 1;
  Activate();
}

void XambIAX2Processor::Main()
{
  IAXLOG(16, "XambIAX2Processor:: Thread Started for call: " << GetCallToken());
  // Read once as the thread starts, so a later change of specialPackets does not rename it.
  if (specialPackets)
    SetThreadName("Special Iax packets");
  else
    SetThreadName("Process " + GetThreadName());
  SetPriority(HighestPriority);

  while (endThread.load() == 0) {
    activate.Wait();
    ProcessLists();
  }
  // One last pass takes what was queued after the previous one. It also runs when Terminate came
  // before the loop was entered.
  ProcessLists();
  IAXLOG(8, "XambIAX2Processor:: Thread Stopped for call: " << GetCallToken());
}

void XambIAX2Processor::Activate()
{
  activate.Signal();
}
void XambIAX2Processor::Wakeup()
{
  activate.Signal();
}

XambIAX2Remote XambIAX2Processor::GetRemote() const
{
  // The copy is made before the lock is released, so callers work on a consistent snapshot and
  // hold no lock.
  PWaitAndSignal lock(remoteMutex);
  return remote;
}

void XambIAX2Processor::SetRemoteAddressAndPort(const PIPSocket::Address& address, int port)
{
  // Both parts change under one lock, so GetRemote never returns a new address with an old port.
  PWaitAndSignal lock(remoteMutex);
  remote.SetRemoteAddress(address);
  remote.SetRemotePort(port);
}

void XambIAX2Processor::SetRemoteDestCallNumber(int number)
{
  PWaitAndSignal lock(remoteMutex);
  remote.SetDestCallNumber(number);
}

void XambIAX2Processor::SetRemoteSourceCallNumber(int number)
{
  PWaitAndSignal lock(remoteMutex);
  remote.SetSourceCallNumber(number);
}

void XambIAX2Processor::LearnDestCallNumber(XambIAX2Frame* frame)
{
  // Keeps the low 15 bits: 0x8009 gives 9.
  const int source = frame->GetRemoteInfo().SourceCallNumber() & 0x7FFF;
  PWaitAndSignal lock(remoteMutex);
  // Test and set share one lock, so the first non-zero number stays and later frames cannot
  // replace it.
  if (remote.DestCallNumber() == 0) {
    IAXLOG(32, "Set Destination call number to " << source);
    remote.SetDestCallNumber(source);
  }
}

bool XambIAX2Processor::MatchesRemote(XambIAX2Frame* frame)
{
  if (frame == nullptr)
    return false;
  return GetRemote().Compare(frame->GetRemoteInfo());
}

void XambIAX2Processor::ReportStatistics()
{
  IAXLOG(8,
         "  XambIAX2Processor - full frames\n"
             << "  full frames sent " << fullFramesSent.load() << "\n"
             << "  full frames rcvd " << fullFramesReceived.load() << "\n");
}

void XambIAX2Processor::SetTxStatisticsInterval(unsigned n)
{
  // 0 and 1 are raised to 2, and the count restarts with the new interval.
  txStatisticsInterval = n < 2 ? 2 : n;
  txStatisticsCount = 0;
}

void XambIAX2Processor::SetRxStatisticsInterval(unsigned n)
{
  rxStatisticsInterval = n < 2 ? 2 : n;
  rxStatisticsCount = 0;
}

void XambIAX2Processor::SendProtocolFrame(std::unique_ptr<XambIAX2FullFrameProtocol> frame)
{
  if (frame == nullptr)
    return;
  // A frame that does not fit is dropped here, before it takes a sequence number, so it leaves no
  // gap in the numbering.
  if (!frame->IsBuildOk() || !frame->WriteIeAsBinaryData()) {
    IAXLOG(8, "Processor\tProtocol frame does not fit a frame buffer, not sent " << frame->GetFrameId());
    return;
  }
  SendWithSeqIncrease(std::move(frame));
}

void XambIAX2Processor::SendWithSeqIncrease(std::unique_ptr<XambIAX2Frame> frame)
{
  if (frame == nullptr)
    return;
  // Frames that are not full frames go out without a sequence number, the order lock or being
  // counted.
  if (!frame->IsFullFrame()) {
    TransmitFrameNow(std::move(frame));
    return;
  }
  auto* full = static_cast<XambIAX2FullFrame*>(frame.get());
  IAXLOG(32,
         "Send full frame " << frame->GetClass() << ", " << full->GetSequenceInfo().AsString() << " with seq increase");
  // Held over numbering and transmission together. Otherwise two threads could take numbers 5 and
  // 6 and hand over 6 first.
  PWaitAndSignal order(sendOrderMutex);
  sequence.SequenceForSending(*full);
  ++fullFramesSent;
  TransmitFrameNow(std::move(frame));
}

void XambIAX2Processor::SetCallToken(const PString& token)
{
  PWaitAndSignal lock(callTokenMutex);
  callToken = token;
}

PString XambIAX2Processor::GetCallToken() const
{
  PWaitAndSignal lock(callTokenMutex);
  return callToken;
}

void XambIAX2Processor::ProcessIaxCmdPing(XambIAX2FullFrameProtocol* ping)
{
  IAXLOG(32, "ProcessIaxCmdPing(XambIAX2FullFrameProtocol *src)");
  // The pong is built from the ping and is itself the answer; no separate ACK is sent here.
  SendProtocolFrame(std::make_unique<XambIAX2FullFrameProtocol>(this, iax2wire::cmdPong, ping, true));
}

void XambIAX2Processor::ProcessIaxCmdPong(XambIAX2FullFrameProtocol* pong)
{
  // A pong ends the exchange, so it is only acknowledged; another reply would keep it going.
  SendAckFrame(pong);
  IAXLOG(32, "ProcessIaxCmdPong(XambIAX2FullFrameProtocol *src)");
}

void XambIAX2Processor::ProcessIaxCmdLagRq(XambIAX2FullFrameProtocol* lagrq)
{
  IAXLOG(32, "ProcessIaxCmdLagRq(XambIAX2FullFrameProtocol *src)");
  SendProtocolFrame(std::make_unique<XambIAX2FullFrameProtocol>(this, iax2wire::cmdLagRp, lagrq, true));
}

void XambIAX2Processor::ProcessIaxCmdLagRp(XambIAX2FullFrameProtocol* lagrp)
{
  IAXLOG(32, "ProcessIaxCmdLagRp(XambIAX2FullFrameProtocol *src)");
  SendAckFrame(lagrp);
}
