// fuzz-link: ptlib
// The ini reader: the input is a settings file. Every section and key it
// understands is read in each form; each key the file report names as
// written more than once reads as the value it reports, from the first of
// its lines, which hold it (blanks and tabs around it aside); one change
// rewrites the file, after which everything read before reads the same.
#include <ptlib/config.h>

#include <unistd.h>

#include "fuzzTempFolder.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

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

// The lines of the file as it stands, its byte-order mark left out.
std::vector<std::string> Lines(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line))
    lines.push_back(line);
  if (!lines.empty() && lines[0].rfind("\xEF\xBB\xBF", 0) == 0)
    lines[0].erase(0, 3);
  return lines;
}

void CheckReport(const PConfig& config, const std::string& path)
{
  const PConfig::FileReport report = config.GetFileReport();
  if (!report.readError.empty() || !report.removedCopies.empty())
    __builtin_trap();
  const std::vector<std::string> lines = Lines(path);
  for (const PConfig::RepeatedKey& repeated : report.repeatedKeys) {
    if (repeated.lines.size() < 2 || !std::is_sorted(repeated.lines.begin(), repeated.lines.end()))
      __builtin_trap();
    // The getters answer the value reported (names a PString can carry).
    const std::string& key = repeated.key;
    if ((repeated.section + key).find('\0') == std::string::npos &&
        std::string(config.GetString(PString(repeated.section), PString(key), "(none)")) !=
            std::string(PString(repeated.value)))
      __builtin_trap();
    // Each line named holds the key, in any case, and "=", with nothing but
    // blanks and tabs before, between and around them.
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    if (key.empty() || blank(key.front()) || blank(key.back()))
      __builtin_trap();
    for (const unsigned number : repeated.lines) {
      if (number == 0 || number > lines.size())
        __builtin_trap();
      const std::string& line = lines[number - 1];
      size_t at = 0;
      while (at < line.size() && blank(line[at]))
        ++at;
      if (line.size() - at <= key.size() ||
          !std::equal(key.begin(), key.end(), line.begin() + static_cast<std::ptrdiff_t>(at), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          }))
        __builtin_trap();
      at += key.size();
      while (at < line.size() && blank(line[at]))
        ++at;
      if (at >= line.size() || line[at] != '=')
        __builtin_trap();
    }
  }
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
    CheckReport(config, path);
    config.SetString("FuzzAdded", "key", "value");
    CheckReport(config, path);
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
