// fuzz-link: ks_marvenor ks_testsupport_iax2
// The matrix data protocol's receive path: the input is one record as the
// data link delivers it, in a buffer of exactly its size, dispatched by the
// panel's matrix connection to callbacks that read what the panel core
// reads: the third pot position, the key text's n characters, the network
// configuration.
#include <testsupport/detachedIax2Connection.h>

#include <iax2/data/iax2DataEndpoint.h>
#include <marvenor/marvenordataconnection.h>

#include <cstddef>
#include <cstdint>

namespace {

volatile size_t g_sink = 0;

class ReadingEndpoint : public Iax2DataEndpoint {
 public:
  void OnQntHandleMultiPotPos(BYTE a, BYTE b, BYTE c, BYTE d, const BYTE* positions) override
  {
    g_sink = g_sink + a + b + c + d + (positions != nullptr ? positions[2] : 0);
  }
  void OnQntHandleTextDataUnicode(int key, char16_t const* text, unsigned char length) override
  {
    for (unsigned i = 0; i < length; ++i)
      g_sink = g_sink + text[i];
    g_sink = g_sink + size_t(key);
  }
  void OnQntHandleIndicationData(BYTE key, BYTE page, BYTE region, BYTE rate, BYTE indication, BYTE value) override
  {
    g_sink = g_sink + key + page + region + rate + indication + value;
  }
  void OnQntHandleNetworkConfigurationData(const QntNetworkConfigurationData* d) override
  {
    g_sink = g_sink + d->channel + d->min_jb + d->max_jb + d->codec + d->echocancel + d->reserved;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static auto* panel = new iax2test::DetachedDataConnection<ReadingEndpoint, CMarvenorDataConnection>;
  panel->Receive(data, size);
  return 0;
}
