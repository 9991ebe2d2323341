// fuzz-link: ks_config
// The password file reader and the archive line decoding take bytes from disk.
#include <keystation/historyfiles.h>
#include <keystation/passwordfile.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::vector<uint8_t> file(data, data + size);
  std::string reason;
  std::optional<std::string> password = CPasswordFile::Decode(file, "9071305928463150", &reason);
  if (password && password->size() + 18 > size)
    __builtin_trap();  // a password never outgrows its record
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string escaped = CHistoryFiles::EscapeLineBreaks(text);
  if (escaped.find_first_of("\r\n") != std::string::npos)
    __builtin_trap();
  // Texts that do not already hold the two separator characters come back unchanged.
  const bool holdsSeparators =
      text.find("\xE2\x80\xA8") != std::string::npos || text.find("\xE2\x80\xA9") != std::string::npos;
  if (!holdsSeparators && CHistoryFiles::UnescapeLineBreaks(escaped) != text)
    __builtin_trap();
  (void)CHistoryFiles::IsChatFileOf(text, "anna");
  (void)CHistoryFiles::EncodeNamePart(text);
  return 0;
}
