// fuzz-link: ks_hdlc ks_hdlcframe ks_interface panelmodel basekit ptlib
// The panel data link against a scripted peer: the input is a script of
// steps, each one byte that names it and the bytes it takes. The peer sends
// frames of every kind (SABME, UA and other U-frames, RR and other S-frames
// including SREJ, I-frames) with any addresses and sequence numbers, or raw
// bytes; our side sends messages and its own SABME as the framer's thread
// would. Everything the peer sends is stuffed, framed and cut into reads for
// a real deframer, which hands the frames to a real processor and framer, so
// set-up, acknowledgement, in-sequence delivery, reject and resend run on
// the fuzzing thread. The framer's timers are set far out, so nothing runs
// behind the input's back.
#include <hdlc/hdlcdeframer.h>
#include <hdlc/link/hdlcframer.h>
#include <hdlc/link/hdlcprocessor.h>

#include <interface/datachannel.h>
#include <interface/packetizer.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

using namespace hdlc;

namespace {

struct Discard : CPacketizer {
  int Send(const BYTE*, int length) override { return length; }
  int Recv(BYTE*, int) override { return -1; }
};

struct Deliver : CHdlcDeframer::Sink {
  explicit Deliver(CHdlcProcessor& p) : processor(p) {}
  void OnDeframed(const uint8_t* bytes, size_t length) override
  {
    processor.OnReceiveFrame(std::make_unique<CHdlcFrame>(bytes, PINDEX(length)));
  }
  void OnLostSynchronisation() override {}
  void OnFrameTooLong() override {}
  CHdlcProcessor& processor;
};

// Reads the script; past its end every read gives 0.
struct Script {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool More() const { return at < size; }
  uint8_t Byte() { return at < size ? data[at++] : 0; }
  const uint8_t* Bytes(size_t& count)
  {
    count = std::min(count, size - at);
    const uint8_t* bytes = data + at;
    at += count;
    return bytes;
  }
};

HdlcLinkSettings FarTimers()
{
  HdlcLinkSettings settings;
  settings.frameTimeout = PTimeInterval(0, 0, 0, 1);
  settings.idlePoll = PTimeInterval(0, 0, 0, 1);
  settings.recoveryLimit = PTimeInterval(0, 0, 0, 1);
  return settings;
}

struct Link {
  Link() : framer(packetizer, &channel, FarTimers()), processor(packetizer, framer, &channel), deliver(processor) {}

  // The peer's frame, stuffed and cut into reads of the given size.
  void FromPeer(CHdlcFrame& frame, size_t step)
  {
    const BYTE* bytes = nullptr;
    PINDEX length = 0;
    if (!frame.Encode(bytes, length))
      return;
    for (PINDEX pos = 0; pos < length; pos += PINDEX(step))
      deframer.Feed(bytes + pos, std::min(step, size_t(length - pos)), deliver);
  }

  Discard packetizer;
  CDataChannel channel;  // delivers nowhere
  CHdlcFramer framer;
  CHdlcProcessor processor;
  Deliver deliver;
  CHdlcDeframer deframer;
};

const BYTE kUFunctions[] = {FunctionSABME, FunctionUA, 0x43 /* DISC */, 0x0F /* DM */, 0x87 /* FRMR */, 0x03};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  Link link;
  Script script{data, size};
  while (script.More()) {
    const uint8_t step = script.Byte();
    const size_t readSize = 1 + (step >> 4);  // how the peer's bytes are cut into reads
    const uint8_t a = script.Byte();
    const BYTE address = (a & 0x80) != 0 ? AddressResponse : AddressCommand;
    switch (step & 0x07) {
      case 0: {  // a U-frame: SABME, UA or another
        CHdlcFrame frame(KindU, address, kUFunctions[(a & 0x7F) % std::size(kUFunctions)]);
        frame.SetPollFinal((a & 0x40) != 0);
        link.FromPeer(frame, readSize);
        break;
      }
      case 1: {  // an S-frame: RR, SREJ or another function, any N(R)
        const uint8_t b = script.Byte();
        CHdlcFrame frame(KindS, address, BYTE(b & 0x0C));
        frame.SetAckSequence(BYTE(a & 0x7F));
        frame.SetPollFinal((b & 0x01) != 0);
        link.FromPeer(frame, readSize);
        break;
      }
      case 2: {  // an I-frame: any N(S) and N(R), a short information field
        const uint8_t ns = script.Byte();
        size_t count = script.Byte() % 32;
        const uint8_t* information = script.Bytes(count);
        CHdlcFrame frame(address, information, PINDEX(count));
        frame.SetSendSequence(BYTE(ns & 0x7F));
        frame.SetAckSequence(BYTE(a & 0x7F));
        frame.SetPollFinal((ns & 0x80) != 0);
        link.FromPeer(frame, readSize);
        break;
      }
      case 3: {  // raw bytes: damaged frames, lost flags, stray escapes
        size_t count = a;
        const uint8_t* bytes = script.Bytes(count);
        for (size_t pos = 0; pos < count; pos += readSize)
          link.deframer.Feed(bytes + pos, std::min(readSize, count - pos), link.deliver);
        break;
      }
      case 4: {  // our side sends a message, as the framer's thread takes it from the queue
        size_t count = a % 32;
        const uint8_t* message = script.Bytes(count);
        if (link.framer.IsConnected() && !link.framer.IsRecovering() &&
            link.framer.GetUnacknowledgedCount() < PINDEX(CHdlcFramer::Window))
          link.framer.SendFrame(std::make_unique<CHdlcFrame>(AddressCommand, message, PINDEX(count)));
        break;
      }
      case 5: {  // our side starts the link
        auto sabme = std::make_unique<CHdlcFrame>(KindU, AddressCommand, FunctionSABME);
        sabme->SetPollFinal(true);
        link.framer.SendFrame(std::move(sabme));
        break;
      }
      case 6:  // our side's retransmission timer of a frame expires
        link.framer.RetransmitFrame(BYTE(a & 0x7F));
        break;
      default:  // the peer resets the link while frames are out
        link.framer.OnReset();
        break;
    }
  }
  return 0;
}
