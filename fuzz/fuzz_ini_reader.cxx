// fuzz-link: ptlib
// The ini reader: the input is a settings file. Every section and key it
// understands is read in each form; one change rewrites the file, after
// which everything read before reads the same.
#include <ptlib/config.h>

#include <unistd.h>

#include "fuzzTempFolder.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace {

using Contents = std::map<std::string, std::map<std::string, std::string>>;

Contents ReadAll(PConfig& config)
{
  Contents contents;
  const PStringArray sections = config.GetSections();
  for (PINDEX s = 0; s < sections.GetSize(); ++s) {
    const PStringArray keys = config.GetKeys(sections[s]);
    for (PINDEX k = 0; k < keys.GetSize(); ++k) {
      (void)config.GetInteger(sections[s], keys[k], 1);
      (void)config.GetInt64(sections[s], keys[k], 1);
      (void)config.GetReal(sections[s], keys[k], 1.5);
      (void)config.GetBoolean(sections[s], keys[k], true);
      contents[std::string(sections[s])][std::string(keys[k])] =
          std::string(config.GetString(sections[s], keys[k], "(none)"));
    }
  }
  return contents;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static const FuzzTempFolder folder("fuzz_ini");
  const std::string path = folder.File("settings.ini");
  ::unlink(path.c_str());
  WriteFuzzFile(path, data, size);
  Contents before, after;
  {
    PConfig config(PString(path.c_str()), PString("Options"));
    before = ReadAll(config);
    config.SetString("FuzzAdded", "key", "value");
  }
  {
    PConfig config(PString(path.c_str()), PString("Options"));
    after = ReadAll(config);
  }
  if (PConfig(PString(path.c_str()), PString("Options")).GetString("FuzzAdded", "key", "") != "value")
    __builtin_trap();
  for (Contents* contents : {&before, &after})
    std::erase_if(*contents, [](const auto& section) { return PString(section.first.c_str()) *= "FuzzAdded"; });
  if (before != after)
    __builtin_trap();
  return 0;
}
