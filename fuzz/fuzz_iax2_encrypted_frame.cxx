// fuzz-link: ks_iax2 ks_message basekit ptlib
// Encrypted frames. The input is a plain frame, encrypted here with a known
// key first, so the fuzzer reaches the parser behind the decryption check;
// the raw input is also offered to decryption as it stands.
#include <iax2/iax2Cipher.h>
#include <iax2/iax2Encryption.h>
#include <iax2/iax2Frame.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <vector>

namespace {

const char* const kKey = "2b7e151628aed2a6abf7158809cf4f3c";

void Receive(const uint8_t* bytes, size_t size, const EncryptionInfo& info, const PStringArray& candidates)
{
  std::unique_ptr<XambIAX2Frame> generic(new XambIAX2Frame(static_cast<XambIAX2FrameEndpoint*>(nullptr)));
  generic->SetNetworkPacket(bytes, static_cast<PINDEX>(size), PIPSocket::Address(192, 0, 2, 5), 4569);
  if (!generic->ProcessNetworkPacket())
    return;
  if (generic->IsEncryptedFullFrame()) {
    std::unique_ptr<EncryptionInfo> found(generic->FindMatchingEncryptionKey(candidates));
    (void)found;
  }
  std::unique_ptr<XambIAX2Frame> built(generic->DecryptAndBuildFrame(&info));
  if (!built)
    return;
  std::ostringstream out;
  out << *built;
  if (built->IsFullFrame()) {
    auto* full = static_cast<XambIAX2FullFrame*>(built.get());
    if (full->GetFrameType() == iax2wire::iax2ProtocolType) {
      XambIAX2FullFrameProtocol protocol(full);
      XambIAX2IeData ieData;
      protocol.CopyDataFromIeListTo(ieData);
      out << ieData;
      // and out again
      protocol.EncryptContents(&info);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static EncryptionInfo* info = [] {
    auto* i = new EncryptionInfo();
    i->SetKeyFromHexString(PString(kKey));
    return i;
  }();
  static PStringArray* candidates = [] {
    auto* c = new PStringArray();
    c->AppendString(PString("000102030405060708090a0b0c0d0e0f"));
    c->AppendString(PString(kKey));
    return c;
  }();
  if (size == 0 || size > 1500)
    return 0;
  const size_t prefix = (data[0] & 0x80) != 0 ? 4 : ((size > 1 && data[0] == 0 && data[1] == 0) ? 4 : 2);
  std::vector<uint8_t> encrypted(1500);
  size_t encryptedSize = 0;
  if (iax2wire::EncryptFrameBytes(info->GetKeyBytes(), data, size, prefix, encrypted.data(), encrypted.size(),
                                  encryptedSize))
    Receive(encrypted.data(), encryptedSize, *info, *candidates);
  Receive(data, size, *info, *candidates);
  return 0;
}
