// fuzz-link: ks_opal ks_codecs ks_iax2 ks_message basekit ptlib
// The receive path of an IAX2 call: arbitrary datagrams parsed as audio mini
// frames (any counter, timestamp, block table and payload, talker ids from
// the payload) go to one audio processor, with mixing reads in between.
// Input: a flags byte (bit 0: matrix call with silence detection), then
// records of an operation byte and, for a frame, a length byte and the
// datagram.
#include <mediaengine/audioProcessor.h>

#include <codecs/linearTranscoder.h>

#include <iax2/iax2MiniFrame.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

class Host : public PelmarinMediaHost {
 public:
  explicit Host(int k) : kind(k) {}
  int GetCallKind() const override { return kind; }
  void OnAudioProcessorCreated(PelmarinAudioProcessor*) override {}
  void OnAudioProcessorDeleted(PelmarinAudioProcessor*) override {}
  void PutSoundPacketToNetwork(std::unique_ptr<PBYTEArray>) override {}
  int kind;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 1)
    return 0;
  static const OpalMediaFormat format = [] {
    OpalMediaFormat f = GetOpalLinear256();
    f.SetOptionInteger(OpalAudioFormat::TxFramesPerPacketOption(), 20);
    return f;
  }();
  Host host(data[0] & 1);
  PelmarinAudioProcessor processor(host, 0, 200, format);
  std::vector<BYTE> buffer(2048);
  size_t pos = 1;
  while (pos < size) {
    const uint8_t op = data[pos++];
    if ((op & 1) != 0) {
      // A read of a packet, a short one or one with no room at all.
      const PINDEX room = (op & 2) != 0 ? 640 : (op & 4) != 0 ? 100 : 0;
      PINDEX length = 0;
      if (!processor.ReadData(buffer.data(), room, length) || length < 0 || length > room)
        __builtin_trap();
      continue;
    }
    if (pos >= size)
      break;
    size_t length = data[pos++] * 4u;
    if (length > size - pos)
      length = size - pos;
    XambIAX2Frame generic(static_cast<XambIAX2FrameEndpoint*>(nullptr));
    generic.SetNetworkPacket(data + pos, static_cast<PINDEX>(length), PIPSocket::Address(10, 0, 0, 1), 4569);
    pos += length;
    if (!generic.ProcessNetworkPacket() || generic.IsFullFrame())
      continue;
    XambIAX2Frame* built = generic.BuildAppropriateFrameType();
    auto* mini = dynamic_cast<XambIAX2MiniFrame*>(built);
    if (mini == nullptr) {
      delete built;
      continue;
    }
    processor.ProcessIncomingAudioFrame(std::unique_ptr<XambIAX2MiniFrame>(mini));
  }
  return 0;
}
