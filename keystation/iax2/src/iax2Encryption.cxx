/*
 * Keeps one media key and two ciphers made from it, one for sending and one for receiving, each
 * with its own mutex so that the directions do not wait for each other. A hex text is converted
 * and handed to SetKey, which only stores the bytes; a cipher is keyed when it is first used.
 * Since a keyed cipher is not keyed again, changing the key has to clear both ciphers, which
 * WipeKey does.
 */
#include <iax2/iax2Encryption.h>
#include <iax2/iax2Cipher.h>

#include "iax2Log.h"
#include "iax2Strings.h"

#include <openssl/crypto.h>

#include <vector>

EncryptionInfo::EncryptionInfo() : keyLength(static_cast<int>(iax2wire::kAesKeyLength)) {}

EncryptionInfo::~EncryptionInfo()
{
  WipeKey();
}

void EncryptionInfo::ClearCiphers()
{
  {
    // This lock ends with the inner block, so the two mutexes are taken one after the other and
    // never held together here.
    PWaitAndSignal lock(sendMutex);
    sendCipher.Clear();
  }
  PWaitAndSignal lock(receiveMutex);
  receiveCipher.Clear();
}

bool EncryptionInfo::Keyed(framewire::FrameCipher& cipher, const BYTE* keyBytes)
{
  // Without key bytes the answer is false even for a keyed cipher. IsKeyed() spares the key setup
  // on later frames.
  return keyBytes != nullptr && (cipher.IsKeyed() || cipher.SetKey(keyBytes));
}

void EncryptionInfo::WipeKey()
{
  // The ciphers go first because they were set up from this key. The bytes are overwritten before
  // the size drops to 0, as shrinking an array need not erase its memory.
  ClearCiphers();
  if (key.GetSize() > 0)
    OPENSSL_cleanse(key.GetPointer(), static_cast<size_t>(key.GetSize()));
  key.SetSize(0);
}

PBYTEArray* EncryptionInfo::ConvertKeyFromHexString(const PString& text)
{
  std::vector<uint8_t> bytes;
  char bad = 0;
  // Any length of text is accepted here; SetKey checks the length. The caller owns the returned
  // array.
  if (!iax2wire::KeyFromHexString(iax2str::ToStd(text), bytes, &bad)) {
    if (bad != 0)
      IAX2_LOG(32, "EncryptionInfo::ConvertKeyFromHexString() - Unknown character \"" << bad << "\" in hex string!");
    return nullptr;
  }
  PBYTEArray* result = new PBYTEArray(bytes.data(), static_cast<PINDEX>(bytes.size()));
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return result;
}

bool EncryptionInfo::SetKeyFromHexString(const PString& text)
{
  PBYTEArray* bytes = ConvertKeyFromHexString(text);
  if (bytes == nullptr)
    return false;
  const bool ok = SetKey(bytes);
  // The temporary copy is wiped whether or not SetKey accepted it.
  if (bytes->GetSize() > 0)
    OPENSSL_cleanse(bytes->GetPointer(), static_cast<size_t>(bytes->GetSize()));
  delete bytes;
  return ok;
}

PString EncryptionInfo::GetKeyAsHexString() const
{
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  const BYTE* p = static_cast<const BYTE*>(key);
  for (PINDEX i = 0; i < key.GetSize(); ++i) {
    text.push_back(kHex[p[i] >> 4]);
    text.push_back(kHex[p[i] & 0x0F]);
  }
  return PString(text);
}

bool EncryptionInfo::SetDecryptKey(const PBYTEArray* bytes)
{
  return bytes != nullptr && bytes->GetSize() == keyLength;
}

bool EncryptionInfo::SetKey(const PBYTEArray* bytes)
{
  // The old key goes before the new one is checked, so a refused key leaves none set.
  WipeKey();
  if (bytes == nullptr || bytes->GetSize() != keyLength)
    return false;
  if (!SetDecryptKey(bytes))
    return false;
  key = *bytes;
  return true;
}

const BYTE* EncryptionInfo::GetKeyBytes() const
{
  // Null unless a whole key is stored, which makes this the test for "has a key".
  return key.GetSize() == keyLength ? static_cast<const BYTE*>(key) : nullptr;
}

bool EncryptionInfo::Encrypt(const BYTE* plain, BYTE* cipher, PINDEX length) const
{
  PWaitAndSignal lock(sendMutex);
  // Checking the length first keeps a negative value from becoming a huge size_t in the cast.
  return length > 0 && Keyed(sendCipher, GetKeyBytes()) &&
      sendCipher.Cbc(true, plain, cipher, static_cast<size_t>(length));
}

bool EncryptionInfo::Decrypt(const BYTE* cipher, BYTE* plain, PINDEX length) const
{
  PWaitAndSignal lock(receiveMutex);
  return length > 0 && Keyed(receiveCipher, GetKeyBytes()) &&
      receiveCipher.Cbc(false, cipher, plain, static_cast<size_t>(length));
}

bool EncryptionInfo::EncryptFrame(const uint8_t* in, size_t size, size_t prefix, uint8_t* out, size_t capacity,
                                  size_t& outSize) const
{
  // Cleared before the key check, so a call without a key reports 0 bytes.
  outSize = 0;
  PWaitAndSignal lock(sendMutex);
  return Keyed(sendCipher, GetKeyBytes()) &&
      sendCipher.EncryptFrame(in, size, prefix, out, capacity, outSize, framewire::ZeroPad());
}

bool EncryptionInfo::DecryptFrame(const uint8_t* in, size_t size, size_t prefix, uint8_t* out, size_t capacity,
                                  size_t& outSize) const
{
  outSize = 0;
  PWaitAndSignal lock(receiveMutex);
  return Keyed(receiveCipher, GetKeyBytes()) && receiveCipher.DecryptFrame(in, size, prefix, out, capacity, outSize);
}

void EncryptionInfo::PrintOn(std::ostream& strm) const
{
  strm << "EncryptionInfo key " << (key.GetSize() > 0 ? "set" : "not set");
}
