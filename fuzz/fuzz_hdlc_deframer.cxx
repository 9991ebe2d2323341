// fuzz-link: ks_hdlc ks_hdlcframe ks_interface panelmodel basekit ptlib
// The receiving side of the panel data link: the input is a byte stream cut
// into reads (the first byte picks the read sizes); frames are found,
// unstuffed, checked, and handed to a processor whose framer answers them
// (its writes go nowhere).
#include <hdlc/hdlcdeframer.h>
#include <hdlc/hdlcframer.h>
#include <hdlc/hdlcprocessor.h>

#include <interface/datachannel.h>
#include <interface/packetizer.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

struct Discard : CPacketizer {
  int Send(const BYTE*, int length) override { return length; }
  int Recv(BYTE*, int) override { return -1; }
};

struct Deliver : CHdlcDeframer::Sink {
  explicit Deliver(CHdlcProcessor& p) : processor(p) {}
  void OnDeframed(const uint8_t* bytes, size_t length) override
  {
    auto frame = std::make_unique<CHdlcFrame>(bytes, PINDEX(length));
    frame->Print(7);
    if (frame->CheckFCS()) {
      volatile unsigned sink = frame->GetFunction() + frame->GetSendSequence() + frame->GetAckSequence();
      const BYTE* payload = frame->GetPayload();
      for (PINDEX i = 0; i < frame->GetPayloadSize(); ++i)
        sink = sink + payload[i];
      (void)sink;
    }
    processor.OnReceiveFrame(std::move(frame));
  }
  void OnLostSynchronisation() override {}
  void OnFrameTooLong() override {}
  CHdlcProcessor& processor;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 1)
    return 0;
  static Discard packetizer;
  static CDataChannel channel;  // delivers nowhere
  CHdlcFramer framer(packetizer, &channel);
  CHdlcProcessor processor(packetizer, framer, &channel);
  Deliver deliver(processor);
  CHdlcDeframer deframer;
  const size_t step = 1 + data[0];
  for (size_t pos = 1; pos < size; pos += step)
    deframer.Feed(data + pos, std::min(step, size - pos), deliver);
  return 0;
}
