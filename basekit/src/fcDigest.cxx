/*
 * Computes the MD5 digest of two texts taken as one, without joining them in memory, and answers
 * it as 32 lowercase hex digits. A separate check tells whether a text has the form of such a
 * digest, with hex digits of either case.
 */
#include <basekit/fcDigest.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

namespace {

struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

bool IsHexDigit(char c)
{
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::optional<std::string> FCMd5Hex(std::string_view first, std::string_view second, std::array<uint8_t, 16>* bytes)
{
  std::array<uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  bool ok = false;
  {
    // Freeing the context wipes the digest state.
    std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    ok = context != nullptr && EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) == 1 &&
        EVP_DigestUpdate(context.get(), first.data(), first.size()) == 1 &&
        EVP_DigestUpdate(context.get(), second.data(), second.size()) == 1 &&
        EVP_DigestFinal_ex(context.get(), digest.data(), &length) == 1 && length == 16;
  }
  std::optional<std::string> text;
  // On any failed step the text stays absent and the caller's bytes are set to zero, so no partial
  // digest gets out. A byte 0xAF is written as "af".
  if (ok) {
    static const char kHex[] = "0123456789abcdef";
    text.emplace(32, '0');
    for (size_t i = 0; i < 16; ++i) {
      (*text)[2 * i] = kHex[digest[i] >> 4];
      (*text)[2 * i + 1] = kHex[digest[i] & 0x0F];
    }
  }
  if (bytes != nullptr) {
    for (size_t i = 0; i < 16; ++i)
      (*bytes)[i] = ok ? digest[i] : 0;
  }
  // OPENSSL_cleanse is used because a plain memset before return may be optimised away.
  OPENSSL_cleanse(digest.data(), digest.size());
  return text;
}

bool FCIsMediaKey(std::string_view text)
{
  if (text.size() != 32)
    return false;
  for (char c : text) {
    if (!IsHexDigit(c))
      return false;
  }
  return true;
}
