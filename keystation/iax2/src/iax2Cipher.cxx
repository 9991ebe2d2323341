#include <iax2/iax2Cipher.h>

#include <message/wireBytes.h>

#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace iax2wire {

bool KeyFromHexString(const std::string& text, std::vector<uint8_t>& key, char* badChar)
{
  key.clear();
  if (text.empty() || (text.size() % 2) != 0)
    return false;
  std::vector<uint8_t> bytes(text.size() / 2, 0);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else {
      if (badChar != nullptr)
        *badChar = c;
      std::fill(bytes.begin(), bytes.end(), 0);
      return false;
    }
    if ((i % 2) == 0)
      bytes[i / 2] = static_cast<uint8_t>(digit << 4);
    else
      bytes[i / 2] |= static_cast<uint8_t>(digit);
  }
  key.swap(bytes);
  return true;
}

bool AesCbc(bool encrypt, const uint8_t key[kAesKeyLength], const uint8_t* in, uint8_t* out, size_t len)
{
  if (key == nullptr || in == nullptr || out == nullptr || len < 32 || (len % 16) != 0 || len > 0x7FFFFFF0)
    return false;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx)
    return false;
  static const uint8_t kZeroIv[16] = {};
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, kZeroIv, encrypt ? 1 : 0) != 1)
    return false;
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int outLen = 0;
  if (EVP_CipherUpdate(ctx.get(), out, &outLen, in, static_cast<int>(len)) != 1 || outLen != static_cast<int>(len))
    return false;
  int finalLen = 0;
  if (EVP_CipherFinal_ex(ctx.get(), out + outLen, &finalLen) != 1 || finalLen != 0)
    return false;
  return true;
}

bool EncryptFrameBytes(const uint8_t key[kAesKeyLength], const uint8_t* in, size_t size, size_t prefix, uint8_t* out,
                       size_t capacity, size_t& outSize)
{
  outSize = 0;
  if (in == nullptr || out == nullptr || size <= prefix || in == out)
    return false;
  const size_t n = size - prefix;
  const size_t pad = CipherPadSize(n);
  if (prefix + n + pad > capacity)
    return false;
  // The clear prefix, then the padding (its byte 15 holds pad mod 16) and the body.
  WireWriter w(out, capacity);
  if (!(w.WriteBytes(in, prefix) && w.WriteZeros(15) && w.WriteU8(static_cast<uint8_t>(pad % 16)) &&
        w.WriteZeros(pad - 16) && w.WriteBytes(in + prefix, n)))
    return false;
  uint8_t* body = out + prefix;
  if (!AesCbc(true, key, body, body, n + pad)) {
    std::memset(out, 0, w.position());
    return false;
  }
  outSize = w.position();
  return true;
}

bool DecryptFrameBytes(const uint8_t key[kAesKeyLength], const uint8_t* in, size_t size, size_t prefix, uint8_t* out,
                       size_t capacity, size_t& outSize)
{
  outSize = 0;
  if (in == nullptr || out == nullptr || size <= prefix || in == out)
    return false;
  const size_t m = size - prefix;
  if (m < 32 || (m % 16) != 0 || size > capacity)
    return false;
  uint8_t* body = out + prefix;
  if (!AesCbc(false, key, in + prefix, body, m))
    return false;
  // Byte 15 of the padding says how long it is: 16 to 31 bytes, always
  // below m (at least 32).
  WireReader padding(body, m);
  uint8_t padCount = 0;
  if (!(padding.Skip(15) && padding.ReadU8(padCount)))
    return false;
  const size_t pad = 16 + (padCount & 0x0F);
  std::memcpy(out, in, prefix);
  std::memmove(body, body + pad, m - pad);
  outSize = prefix + m - pad;
  return true;
}

}  // namespace iax2wire
