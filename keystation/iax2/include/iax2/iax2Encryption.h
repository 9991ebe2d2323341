// The AES-128 key of one call. The key bytes are set once, before other
// threads see the record, and only read afterwards; every encryption or
// decryption makes its own OpenSSL context, so threads share a record freely.
#pragma once

#include <ptlib/array.h>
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
};
