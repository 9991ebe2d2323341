// fuzz-link: ks_iax2 ks_message basekit ptlib
// Mini frames with redundancy: the input is split into up to 16 datagrams
// (a length byte before each) that form a receive window, newest first;
// each is parsed and recovery runs around a chosen frame.
#include <iax2/iax2MiniFrame.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 3)
    return 0;
  const int index = data[0] & 0x0F;
  const int maxRebuilt = data[1] & 0x07;
  size_t pos = 2;
  std::vector<std::unique_ptr<XambIAX2MiniFrame>> owned;
  std::vector<XambIAX2MiniFrame*> window;
  while (pos < size && window.size() < 16) {
    size_t length = data[pos++];
    if (length > size - pos)
      length = size - pos;
    std::unique_ptr<XambIAX2MiniFrame> mini;
    if (length > 0) {
      XambIAX2Frame generic(static_cast<XambIAX2FrameEndpoint*>(nullptr));
      generic.SetNetworkPacket(data + pos, static_cast<PINDEX>(length), PIPSocket::Address(10, 0, 0, 1), 4569);
      if (generic.ProcessNetworkPacket() && !generic.IsFullFrame()) {
        XambIAX2Frame* built = generic.BuildAppropriateFrameType();
        mini.reset(dynamic_cast<XambIAX2MiniFrame*>(built));
        if (built != nullptr && !mini)
          delete built;
      }
    }
    pos += length;
    if (mini) {
      (void)mini->GetFrameCounter();
      (void)mini->GetMediaDataSize();
      (void)mini->GetMediaDataPointer();
      for (int i = 0; i <= 16; ++i) {
        (void)mini->GetRedundancyBlock(i);
        (void)mini->GetRedundancyFirstLength(i);
        (void)mini->GetRedundancySecondLength(i);
      }
    }
    window.push_back(mini.get());
    owned.push_back(std::move(mini));
  }
  std::vector<XambIAX2MiniFrame*> rebuilt(window.size(), nullptr);
  XambIAX2MiniFrame::RecoverLostFrame(window.data(), static_cast<int>(window.size()), rebuilt.data(), maxRebuilt,
                                      index);
  for (XambIAX2MiniFrame* r : rebuilt)
    delete r;
  return 0;
}
