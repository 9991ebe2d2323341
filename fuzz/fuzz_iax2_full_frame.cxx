// fuzz-link: ks_iax2 ks_message basekit ptlib
// One datagram through the receive path of a full frame: classification,
// header, typed frame, information elements, numbering and reply matching.
#include <iax2/iax2FrameList.h>
#include <iax2/iax2Frame.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>

// Takes the input through a generic frame to a typed one, then runs the code for protocol, text or
// comfort noise frames according to the type found. Input that fails processing or does not build
// a full frame ends early, and every object made here is local to the call.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  std::unique_ptr<XambIAX2Frame> generic(new XambIAX2Frame(static_cast<XambIAX2FrameEndpoint*>(nullptr)));
  generic->SetNetworkPacket(data, static_cast<PINDEX>(size), PIPSocket::Address(192, 0, 2, 5), 4569);
  if (!generic->ProcessNetworkPacket())
    return 0;
  (void)generic->IsEncryptedFullFrame();
  std::unique_ptr<XambIAX2Frame> built(generic->BuildAppropriateFrameType());
  if (!built || !built->IsFullFrame())
    return 0;
  // The cast is unchecked and relies on the IsFullFrame test above; built keeps ownership, so full
  // must not outlive it.
  auto* full = static_cast<XambIAX2FullFrame*>(built.get());
  // Nothing reads this stream; it is there so that the printing code runs over the parsed fields.
  std::ostringstream out;
  out << *full << full->GetSubClassName() << full->GetFrameTypeName();

  XambIAX2SequenceNumbers sequence;
  sequence.AppendNewFrame(*full);

  if (full->GetFrameType() == iax2wire::iax2ProtocolType) {
    XambIAX2FullFrameProtocol protocol(full);
    XambIAX2IeData ieData;
    protocol.CopyDataFromIeListTo(ieData);
    unsigned capability = 0, preferred = 0;
    protocol.GetRemoteCapability(capability, preferred);
    out << ieData << protocol;
    for (PINDEX i = 0; i < protocol.GetIeList().GetSize(); ++i)
      out << *protocol.GetIeList().GetIeAt(i);

    XambIAX2FrameList sent;
    auto* waiting = new XambIAX2FullFrame(static_cast<XambIAX2FrameEndpoint*>(nullptr));
    // With the same remote info as the received frame, the waiting frame is a candidate for the
    // matching below.
    waiting->GetRemoteInfo() = protocol.GetRemoteInfo();
    sent.AddNewFrame(waiting);
    sent.DeleteMatchingSendFrame(&protocol);

    // what was read is written back within the buffer
    protocol.WriteHeader();
    protocol.WriteIeAsBinaryData();
  } else if (full->GetFrameType() == iax2wire::textType) {
    XambIAX2FullFrameData frame(full);
    (void)frame.GetMediaDataSize();
    out << frame;
  } else if (full->GetFrameType() == iax2wire::cngType) {
    XambIAX2FullFrameCng frame(full);
    (void)frame.GetCngSubClass();
  }
  return 0;
}
