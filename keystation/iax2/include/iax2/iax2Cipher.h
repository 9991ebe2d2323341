// AES-128-CBC frame encryption of the IAX2 variant, on plain bytes: the frame
// cipher both programs share (message/frameCipher.h) under the names the
// panel's frame code uses. The panel pads with zero bytes.
//
// Layout of an encrypted frame: the first P bytes stay in clear, then the
// cipher text of [pad bytes of padding | the n body bytes], where
// pad = 16 + ((16 - n mod 16) mod 16) and byte 15 of the padding holds
// pad mod 16. The cipher is AES-128 in CBC mode with an all-zero IV and no
// cipher padding; the one-shot functions key an OpenSSL context of their own
// for every call, so any number of threads may use one key at once.
#pragma once

#include <message/frameCipher.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace iax2wire {

using framewire::AesCbc;
using framewire::CipherPadSize;
using framewire::DecryptFrameBytes;
using framewire::EncryptedFrameSize;
using framewire::EncryptFrameBytes;
using framewire::kAesKeyLength;

/// Key bytes from hexadecimal text (either case). False for empty or odd
/// text, or a character that is not a hexadecimal digit (put in *badChar).
bool KeyFromHexString(const std::string& text, std::vector<uint8_t>& key, char* badChar = nullptr);

}  // namespace iax2wire
