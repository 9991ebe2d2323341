// fuzz-link: th_core ks_message basekit ptlib
// The configuration strings that reach the trunk host over SOAP: the input is
// applied as a configuration string to a store over a real ini file, read
// back as a "section:key" address, and redacted for logging. Secrets never
// come back through a read, and redaction is stable.
#include <trunkhost/trunkhostConfig.h>

#include <ptlib/config.h>

#include "fuzzTempFolder.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace {

struct Rig {
  Rig() : file(std::make_unique<PConfig>(PString(Folder().File("trunkhost.ini").c_str()), PString("Settings")))
  {
    TrunkhostConfig::Instance().Attach(file.get());
  }
  static const FuzzTempFolder& Folder()
  {
    static const FuzzTempFolder folder("fuzz_trunkhost_config");
    return folder;
  }
  std::unique_ptr<PConfig> file;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static Rig* rig = new Rig;
  TrunkhostConfig& config = TrunkhostConfig::Instance();
  const std::string text(reinterpret_cast<const char*>(data), size);

  config.ApplyConfigurationString(text.c_str());
  std::string value;
  config.ReadConfigurationValue(text.c_str(), value);

  const std::string redacted = TrunkhostConfig::RedactConfigurationString(text);
  if (TrunkhostConfig::RedactConfigurationString(redacted) != redacted)
    __builtin_trap();

  // Whatever the input wrote, a secret is not read back.
  const PStringArray sections = rig->file->GetSections();
  for (PINDEX s = 0; s < sections.GetSize(); ++s) {
    const PStringArray keys = rig->file->GetKeys(sections[s]);
    for (PINDEX k = 0; k < keys.GetSize(); ++k) {
      const std::string section(sections[s]), key(keys[k]);
      if (TrunkhostConfig::IsSecretKey(section, key) &&
          config.ReadConfigurationValue((section + ":" + key).c_str(), value))
        __builtin_trap();
    }
  }
  for (PINDEX s = 0; s < sections.GetSize(); ++s)
    rig->file->DeleteSection(sections[s]);
  return 0;
}
