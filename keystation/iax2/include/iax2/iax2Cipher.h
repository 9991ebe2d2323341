// AES-128-CBC frame encryption of the IAX2 variant, on plain bytes.
//
// Layout of an encrypted frame: the first P bytes stay in clear, then the
// cipher text of [pad bytes of padding | the n body bytes], where
// pad = 16 + ((16 - n mod 16) mod 16) and byte 15 of the padding holds
// pad mod 16. The cipher is AES-128 in CBC mode with an all-zero IV and no
// cipher padding, through OpenSSL's EVP interface with a context of its own
// for every operation, so any number of threads may use one key at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace iax2wire {

constexpr size_t kAesKeyLength = 16;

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

/// Key bytes from hexadecimal text (either case). False for empty or odd
/// text, or a character that is not a hexadecimal digit (put in *badChar).
bool KeyFromHexString(const std::string& text, std::vector<uint8_t>& key, char* badChar = nullptr);

/// CBC with a zero IV over len bytes; len must be a multiple of 16 and at
/// least 32. in and out may be the same buffer.
bool AesCbc(bool encrypt, const uint8_t key[kAesKeyLength], const uint8_t* in, uint8_t* out, size_t len);

/// Encrypts a frame of size bytes into out (capacity bytes); the frame must
/// have a body (size > prefix). outSize gets the encrypted size.
bool EncryptFrameBytes(const uint8_t key[kAesKeyLength], const uint8_t* in, size_t size, size_t prefix, uint8_t* out,
                       size_t capacity, size_t& outSize);

/// Decrypts a received frame into out. Fails when the cipher text after the
/// prefix is not a multiple of 16 or shorter than 32 bytes.
bool DecryptFrameBytes(const uint8_t key[kAesKeyLength], const uint8_t* in, size_t size, size_t prefix, uint8_t* out,
                       size_t capacity, size_t& outSize);

}  // namespace iax2wire
