// AES-128-CBC frame encryption shared by both programs, on plain bytes.
//
// An encrypted frame keeps its first `prefix` bytes in clear; then follows
// the cipher text of [pad bytes | the n body bytes], where
// pad = 16 + ((16 - n mod 16) mod 16) (16 to 31 bytes) and byte 15 of the
// padding holds pad - 16. CBC runs with an all-zero IV and no cipher padding.
// The other pad bytes come from a PadSource: zeros for the panel, random
// bytes for the trunk host.
//
// FrameCipher is a keyed pair of OpenSSL contexts reused frame after frame:
// keying a context costs far more than one frame. A FrameCipher serves one
// thread at a time; callers keep one per thread (or per call and thread). The
// one-shot functions key a context per call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct evp_cipher_ctx_st;

namespace framewire {

constexpr size_t kAesKeyLength = 16;
constexpr size_t kAesBlock = 16;
/// The shortest cipher text a frame can have: one block of padding and one
/// block holding (part of) the body.
constexpr size_t kMinCipherText = 32;

/// Padding for a body of n bytes: 16 to 31.
constexpr size_t CipherPadSize(size_t n)
{
  return 16 + ((16 - n % 16) % 16);
}
/// Size of the encrypted form of a frame of size bytes with a clear prefix.
constexpr size_t EncryptedFrameSize(size_t size, size_t prefix)
{
  return size <= prefix ? prefix + 16 : size + CipherPadSize(size - prefix);
}

enum class HexKeyResult { ok, emptyOrOdd, tooLong, badDigit };

/// Key bytes from hexadecimal text, two digits a byte, high nibble first,
/// either case. The output (capacity bytes) is cleared first and again on
/// failure; count gets the bytes written. A character that is not a
/// hexadecimal digit is put in *badChar.
HexKeyResult HexKeyToBytes(std::string_view text, uint8_t* out, size_t capacity, size_t& count,
                           char* badChar = nullptr);

/// Source of the pad bytes of one frame (all but byte 15, which the cipher
/// sets afterwards). Fill writes exactly n bytes, or answers false when it
/// has none to give (the frame is then not encrypted).
class PadSource {
 public:
  virtual bool Fill(uint8_t* pad, size_t n) = 0;

 protected:
  ~PadSource() = default;
};

/// Zero pad bytes.
PadSource& ZeroPad();

class FrameCipher {
 public:
  FrameCipher() = default;
  ~FrameCipher();
  FrameCipher(const FrameCipher&) = delete;
  FrameCipher& operator=(const FrameCipher&) = delete;

  /// Keys both directions; false (and unkeyed) when OpenSSL fails.
  bool SetKey(const uint8_t key[kAesKeyLength]);
  /// Frees the contexts; OpenSSL wipes the key schedules.
  void Clear();
  bool IsKeyed() const { return m_encrypt != nullptr && m_decrypt != nullptr; }

  /// CBC with a zero IV over len bytes (a multiple of 16, at least 32).
  /// in and out may be the same buffer.
  bool Cbc(bool encrypt, const uint8_t* in, uint8_t* out, size_t len);

  /// Encrypts a frame of size bytes into out (capacity bytes, not in); the
  /// frame must have a body (size > prefix). outSize gets the encrypted size.
  bool EncryptFrame(const uint8_t* in, size_t size, size_t prefix, uint8_t* out, size_t capacity, size_t& outSize,
                    PadSource& pad);
  /// Decrypts a received frame into out (not in). Fails when the cipher
  /// text after the prefix is not a whole number of blocks of at least 32
  /// bytes, or out is too small.
  bool DecryptFrame(const uint8_t* in, size_t size, size_t prefix, uint8_t* out, size_t capacity, size_t& outSize);

 private:
  evp_cipher_ctx_st* m_encrypt = nullptr;
  evp_cipher_ctx_st* m_decrypt = nullptr;
  // the last cipher block each context handled: where its CBC chain stands
  uint8_t m_encryptChain[kAesBlock] = {};
  uint8_t m_decryptChain[kAesBlock] = {};
};

/// One-shot forms: a context keyed for this call only.
bool AesCbc(bool encrypt, const uint8_t key[kAesKeyLength], const uint8_t* in, uint8_t* out, size_t len);
bool EncryptFrameBytes(const uint8_t key[kAesKeyLength], const uint8_t* in, size_t size, size_t prefix, uint8_t* out,
                       size_t capacity, size_t& outSize, PadSource& pad = ZeroPad());
bool DecryptFrameBytes(const uint8_t key[kAesKeyLength], const uint8_t* in, size_t size, size_t prefix, uint8_t* out,
                       size_t capacity, size_t& outSize);

}  // namespace framewire
