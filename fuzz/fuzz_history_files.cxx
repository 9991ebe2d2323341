// fuzz-link: ks_config
// The chat and call history files as they lie on disk: the input is a file,
// read back line by line; every line written again reads back as itself.
#include <keystation/historyfiles.h>

#include <unistd.h>

#include "fuzzTempFolder.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static const FuzzTempFolder folder("fuzz_history");
  const std::string path = folder.File(CHistoryFiles::ChatFileName("anna", "12"));
  WriteFuzzFile(path, data, size);
  const std::vector<std::string> lines = CHistoryFiles::ReadLines(path);
  if (lines.size() > size)
    __builtin_trap();

  const std::string again = folder.File("again");
  ::unlink(again.c_str());
  for (const std::string& line : lines)
    if (!CHistoryFiles::AppendLine(again, line))
      __builtin_trap();
  const std::vector<std::string> reread = CHistoryFiles::ReadLines(again);
  if (reread != lines)
    __builtin_trap();
  return 0;
}
