// The AES-128 key of one call. The key bytes are set once, before other
// threads see the record, and only read afterwards. The record keeps one
// keyed OpenSSL context pair for sending and one for receiving, keyed on
// first use and reused frame after frame (each frame still starts from a
// zero IV); each pair has its own lock, so threads share a record freely.
// Setting a new key or destroying the record frees the contexts, which
// wipes their key schedules.
#pragma once

#include <message/frameCipher.h>

#include <ptlib/array.h>
#include <ptlib/mutex.h>
#include <ptlib/object.h>
#include <ptlib/pstring.h>

class EncryptionInfo : public PObject {
  PCLASSINFO(EncryptionInfo, PObject);

 public:
  EncryptionInfo();
  ~EncryptionInfo() override;
  EncryptionInfo(const EncryptionInfo&) = delete;
  EncryptionInfo& operator=(const EncryptionInfo&) = delete;

  /// Key bytes from hexadecimal text, or null (odd or empty text, or a
  /// character that is not a hexadecimal digit). The caller owns the result.
  static PBYTEArray* ConvertKeyFromHexString(const PString& text);

  virtual bool SetKeyFromHexString(const PString& text);
  /// Two hexadecimal digits per byte; empty when no key is set.
  virtual PString GetKeyAsHexString() const;
  virtual bool SetKey(const PBYTEArray* bytes);
  /// CBC with a zero IV over length bytes (a multiple of 16, at least 32).
  virtual bool Encrypt(const BYTE* plain, BYTE* cipher, PINDEX length) const;
  virtual bool Decrypt(const BYTE* cipher, BYTE* plain, PINDEX length) const;

  /// A whole frame with a clear prefix, in the layout of iax2Cipher.h
  /// (zero pad bytes), through the sending or the receiving context.
  bool EncryptFrame(const uint8_t* in, size_t size, size_t prefix, uint8_t* out, size_t capacity,
                    size_t& outSize) const;
  bool DecryptFrame(const uint8_t* in, size_t size, size_t prefix, uint8_t* out, size_t capacity,
                    size_t& outSize) const;

  /// Checks a decryption key (16 bytes); the key itself is kept by SetKey.
  bool SetDecryptKey(const PBYTEArray* bytes);

  /// The 16 key bytes, or null when no key is set.
  const BYTE* GetKeyBytes() const;
  PINDEX GetKeyLength() const { return keyLength; }

  /// Never shows the key.
  void PrintOn(std::ostream& strm) const override;

 protected:
  void WipeKey();

  int keyLength;
  PBYTEArray key;

 private:
  // A context pair keyed with the current key, or false when there is none.
  static bool Keyed(framewire::FrameCipher& cipher, const BYTE* key);
  void ClearCiphers();

  mutable PMutex sendMutex;
  mutable framewire::FrameCipher sendCipher TSA_GUARDED_BY(sendMutex);
  mutable PMutex receiveMutex;
  mutable framewire::FrameCipher receiveCipher TSA_GUARDED_BY(receiveMutex);
};
