/*
 * Turns a hex key text into bytes; the caller's vector is filled only on success, and bytes of a
 * failed conversion are wiped.
 */
#include <iax2/iax2Cipher.h>

#include <openssl/crypto.h>

namespace iax2wire {

bool KeyFromHexString(const std::string& text, std::vector<uint8_t>& key, char* badChar)
{
  key.clear();
  std::vector<uint8_t> bytes(text.size() / 2, 0);
  size_t count = 0;
  if (framewire::HexKeyToBytes(text, bytes.data(), bytes.size(), count, badChar) != framewire::HexKeyResult::ok) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return false;
  }
  key.swap(bytes);
  return true;
}

}  // namespace iax2wire
