#include <message/frameCipher.h>
#include <message/wireBytes.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>

namespace framewire {

namespace {

const uint8_t kZeroIv[kAesBlock] = {};

// The cipher implementation, fetched once: an implicit fetch on every
// initialisation costs more than encrypting a frame.
const EVP_CIPHER* Aes128Cbc()
{
  static const EVP_CIPHER* cipher = [] {
    const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    return fetched != nullptr ? fetched : EVP_aes_128_cbc();
  }();
  return cipher;
}

EVP_CIPHER_CTX* NewKeyed(const uint8_t key[kAesKeyLength], int encrypt)
{
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr)
    return nullptr;
  if (EVP_CipherInit_ex(ctx, Aes128Cbc(), nullptr, key, kZeroIv, encrypt) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

class Zeros final : public PadSource {
 public:
  bool Fill(uint8_t* pad, size_t n) override
  {
    std::memset(pad, 0, n);
    return true;
  }
};

}  // namespace

HexKeyResult HexKeyToBytes(std::string_view text, uint8_t* out, size_t capacity, size_t& count, char* badChar)
{
  count = 0;
  if (out != nullptr && capacity > 0)
    std::memset(out, 0, capacity);
  if (text.empty() || (text.size() % 2) != 0)
    return HexKeyResult::emptyOrOdd;
  if (out == nullptr || text.size() / 2 > capacity)
    return HexKeyResult::tooLong;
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
      OPENSSL_cleanse(out, capacity);
      return HexKeyResult::badDigit;
    }
    if ((i % 2) == 0)
      out[i / 2] = static_cast<uint8_t>(digit << 4);
    else
      out[i / 2] |= static_cast<uint8_t>(digit);
  }
  count = text.size() / 2;
  return HexKeyResult::ok;
}

PadSource& ZeroPad()
{
  static Zeros zeros;
  return zeros;
}

FrameCipher::~FrameCipher()
{
  Clear();
}

void FrameCipher::Clear()
{
  // Freeing a context cleanses its key schedule.
  EVP_CIPHER_CTX_free(m_encrypt);
  EVP_CIPHER_CTX_free(m_decrypt);
  m_encrypt = nullptr;
  m_decrypt = nullptr;
  // the chaining values are cipher text of the old key: no secret, cleared all the same
  std::memset(m_encryptChain, 0, sizeof(m_encryptChain));
  std::memset(m_decryptChain, 0, sizeof(m_decryptChain));
}

bool FrameCipher::SetKey(const uint8_t key[kAesKeyLength])
{
  Clear();
  if (key == nullptr)
    return false;
  m_encrypt = NewKeyed(key, 1);
  m_decrypt = NewKeyed(key, 0);
  if (!IsKeyed()) {
    Clear();
    return false;
  }
  return true;
}

// Every frame is CBC with a zero IV. Resetting a context's IV costs more
// than encrypting a frame in OpenSSL 3, so a context chains on from the last
// cipher block it handled instead, and the first block is corrected with that
// value: encrypting, the first plain block is XORed with it beforehand;
// decrypting, the first clear block is XORed with it afterwards. The bytes are
// those of a fresh zero IV.
bool FrameCipher::Cbc(bool encrypt, const uint8_t* in, uint8_t* out, size_t len)
{
  EVP_CIPHER_CTX* ctx = encrypt ? m_encrypt : m_decrypt;
  if (ctx == nullptr || in == nullptr || out == nullptr || len < kMinCipherText || (len % kAesBlock) != 0 ||
      len > size_t(INT_MAX) - kAesBlock)
    return false;
  uint8_t* chain = encrypt ? m_encryptChain : m_decryptChain;
  bool ok = true;
  int outLen = 0;
  if (encrypt) {
    uint8_t first[kAesBlock];
    for (size_t i = 0; i < kAesBlock; ++i)
      first[i] = in[i] ^ chain[i];
    if (in == out) {
      std::memcpy(out, first, kAesBlock);
      ok = EVP_CipherUpdate(ctx, out, &outLen, out, static_cast<int>(len)) == 1 && outLen == static_cast<int>(len);
    } else {
      int rest = 0;
      ok = EVP_CipherUpdate(ctx, out, &outLen, first, static_cast<int>(kAesBlock)) == 1 &&
          EVP_CipherUpdate(ctx, out + kAesBlock, &rest, in + kAesBlock, static_cast<int>(len - kAesBlock)) == 1 &&
          outLen + rest == static_cast<int>(len);
    }
    if (ok)
      std::memcpy(chain, out + len - kAesBlock, kAesBlock);
  } else {
    uint8_t last[kAesBlock];
    std::memcpy(last, in + len - kAesBlock, kAesBlock);
    ok = EVP_CipherUpdate(ctx, out, &outLen, in, static_cast<int>(len)) == 1 && outLen == static_cast<int>(len);
    if (ok) {
      for (size_t i = 0; i < kAesBlock; ++i)
        out[i] ^= chain[i];
      std::memcpy(chain, last, kAesBlock);
    }
  }
  if (!ok) {
    // the context's chaining value is unknown now: back to a zero IV
    EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, kZeroIv, -1);
    std::memset(chain, 0, kAesBlock);
  }
  return ok;
}

bool FrameCipher::EncryptFrame(const uint8_t* in, size_t size, size_t prefix, uint8_t* out, size_t capacity,
                               size_t& outSize, PadSource& pad)
{
  outSize = 0;
  if (in == nullptr || out == nullptr || in == out || size <= prefix)
    return false;
  const size_t n = size - prefix;
  const size_t padSize = CipherPadSize(n);
  const size_t total = prefix + padSize + n;
  if (total > capacity || total < size)
    return false;
  // The clear prefix, then the padding (its byte 15 holds padSize - 16) and
  // the body.
  WireWriter w(out, capacity);
  uint8_t* body = nullptr;
  if (!w.WriteBytes(in, prefix) || (body = w.Reserve(padSize)) == nullptr || !pad.Fill(body, padSize))
    return false;
  WireWriter padCount(body, padSize, 15);
  if (!padCount.WriteU8(static_cast<uint8_t>(padSize - 16)) || !w.WriteBytes(in + prefix, n))
    return false;
  if (!Cbc(true, body, body, padSize + n)) {
    OPENSSL_cleanse(out, total);
    return false;
  }
  outSize = total;
  return true;
}

bool FrameCipher::DecryptFrame(const uint8_t* in, size_t size, size_t prefix, uint8_t* out, size_t capacity,
                               size_t& outSize)
{
  outSize = 0;
  if (in == nullptr || out == nullptr || in == out || size <= prefix || size > capacity)
    return false;
  const size_t m = size - prefix;
  if (m < kMinCipherText || (m % kAesBlock) != 0)
    return false;
  uint8_t* body = out + prefix;
  if (!Cbc(false, in + prefix, body, m))
    return false;
  // Byte 15 of the padding says how long it is: 16 to 31 bytes, always below
  // m (at least 32).
  WireReader padding(body, m);
  uint8_t padCount = 0;
  if (!padding.Skip(15) || !padding.ReadU8(padCount))
    return false;
  const size_t padSize = 16 + (padCount & 0x0F);
  std::memcpy(out, in, prefix);
  std::memmove(body, body + padSize, m - padSize);
  outSize = prefix + m - padSize;
  return true;
}

bool AesCbc(bool encrypt, const uint8_t key[kAesKeyLength], const uint8_t* in, uint8_t* out, size_t len)
{
  FrameCipher cipher;
  return cipher.SetKey(key) && cipher.Cbc(encrypt, in, out, len);
}

bool EncryptFrameBytes(const uint8_t key[kAesKeyLength], const uint8_t* in, size_t size, size_t prefix, uint8_t* out,
                       size_t capacity, size_t& outSize, PadSource& pad)
{
  outSize = 0;
  FrameCipher cipher;
  return cipher.SetKey(key) && cipher.EncryptFrame(in, size, prefix, out, capacity, outSize, pad);
}

bool DecryptFrameBytes(const uint8_t key[kAesKeyLength], const uint8_t* in, size_t size, size_t prefix, uint8_t* out,
                       size_t capacity, size_t& outSize)
{
  outSize = 0;
  FrameCipher cipher;
  return cipher.SetKey(key) && cipher.DecryptFrame(in, size, prefix, out, capacity, outSize);
}

}  // namespace framewire
