/*
 * Turns a password into the bytes of the password file and back. Encode builds a padded record,
 * encrypts it and puts a 16-bit little-endian length in front; Decode reverses this through
 * ReadRecord and DecodeRecord, which can also be called separately when the declared length is
 * needed. The plain record is one block of zeros whose last byte holds the padding count, then
 * that many zeros, then the password. Failures come back as an empty vector, false or nullopt,
 * with a reason text on the decoding side if the caller passed a place for it.
 */
#include <keystation/passwordfile.h>

#include <message/wireBytes.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

namespace {

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// AES-128-CBC over whole blocks, zero initial vector, padding off.
bool RunCipher(bool encrypt, const std::string& key, const uint8_t* in, size_t length, std::vector<uint8_t>& out)
{
  out.clear();
  // EVP gets only a pointer to the key and reads 16 bytes from it, so a shorter key has to be
  // stopped here.
  if (key.size() != CPasswordFile::KeyLength || length == 0 || length % CPasswordFile::BlockLength != 0)
    return false;
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx)
    return false;
  const uint8_t iv[CPasswordFile::BlockLength] = {};
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, reinterpret_cast<const uint8_t*>(key.data()), iv,
                        encrypt ? 1 : 0) != 1)
    return false;
  // The record is padded already; OpenSSL's own padding would add a block and break the
  // equal-length check at the end.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // One spare block gives EVP room while it works; the vector is cut to the real size afterwards.
  out.resize(length + CPasswordFile::BlockLength);
  int produced = 0, last = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &produced, in, static_cast<int>(length)) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + produced, &last) != 1) {
    // A failed decryption may have left some plaintext in the buffer.
    OPENSSL_cleanse(out.data(), out.size());
    out.clear();
    return false;
  }
  out.resize(static_cast<size_t>(produced + last));
  return out.size() == length;
}

void SetReason(std::string* reason, const char* text)
{
  if (reason != nullptr)
    *reason = text;
}

}  // namespace

std::vector<uint8_t> CPasswordFile::EncryptContents2(const std::string& password, const std::string& key)
{
  std::vector<uint8_t> cipher;
  const size_t length = password.size();
  if (length == 0 || length > MaxPasswordLength)
    return cipher;
  // The outer modulo turns 16 into 0 when the length is already a multiple. A 5-byte password gets
  // pad 11 and a record of 16 + 11 + 5 = 32 bytes; a 16-byte one gets pad 0 and also 32.
  const size_t pad = (BlockLength - length % BlockLength) % BlockLength;
  std::vector<uint8_t> record(BlockLength + pad + length, 0);
  record[BlockLength - 1] = static_cast<uint8_t>(pad);
  std::copy(password.begin(), password.end(), record.begin() + static_cast<std::ptrdiff_t>(BlockLength + pad));
  RunCipher(true, key, record.data(), record.size(), cipher);
  OPENSSL_cleanse(record.data(), record.size());
  return cipher;
}

// Works in place: data holds ciphertext on entry, the password on success and nothing on failure.
bool CPasswordFile::DecryptContents(std::vector<uint8_t>& data, const std::string& key, std::string* reason)
{
  const size_t n = data.size();
  if (n < MinCipherLength || n > MaxCipherLength || n % BlockLength != 0) {
    SetReason(reason, "record length is not a multiple of 16 between 32 and 65520");
    data.clear();
    return false;
  }
  std::vector<uint8_t> plain;
  if (!RunCipher(false, key, data.data(), n, plain)) {
    SetReason(reason, key.size() != KeyLength ? "key is not 16 bytes" : "decryption failed");
    data.clear();
    return false;
  }
  data.clear();
  bool ok = true;
  const size_t pad = plain[BlockLength - 1];
  // Encryption never writes a count above 15, so a larger one means a wrong key or damaged data.
  // The check also bounds the loop below: at most 31 prefix bytes are read from a record of at
  // least 32.
  if (pad >= BlockLength) {
    SetReason(reason, "padding count out of range");
    ok = false;
  }
  for (size_t i = 0; ok && i < BlockLength + pad; ++i) {
    // The count byte is the one prefix byte that may be non-zero; a wrong key is very likely to
    // show up in the others.
    if (i != BlockLength - 1 && plain[i] != 0) {
      SetReason(reason, "non-zero bytes in the record prefix");
      ok = false;
    }
  }
  if (ok)
    data.assign(plain.begin() + static_cast<std::ptrdiff_t>(BlockLength + pad), plain.end());
  OPENSSL_cleanse(plain.data(), plain.size());
  return ok;
}

std::vector<uint8_t> CPasswordFile::Encode(const std::string& password, const std::string& key)
{
  std::vector<uint8_t> cipher = EncryptContents2(password, key);
  std::vector<uint8_t> file;
  if (cipher.empty())
    return file;
  file.resize(2 + cipher.size());
  WireWriter w(file.data(), file.size());
  if (!(w.WriteU16LE(static_cast<uint16_t>(cipher.size())) && w.WriteBytes(cipher.data(), cipher.size())))
    file.clear();
  return file;
}

bool CPasswordFile::ReadRecord(std::span<const uint8_t> file, Record& record, std::string* reason)
{
  record = Record();
  WireReader r(file);
  uint16_t length = 0;
  if (!r.ReadU16LE(length)) {
    SetReason(reason, "file shorter than its length field");
    return false;
  }
  // Set before the body is checked, so the caller learns the declared length even when the record
  // is cut short.
  record.declaredLength = length;
  if (length == 0) {
    SetReason(reason, "empty record");
    return false;
  }
  if (!r.View(record.cipher, length)) {  // bytes after the record are ignored
    SetReason(reason, "file shorter than its record");
    return false;
  }
  return true;
}

std::optional<std::string> CPasswordFile::DecodeRecord(std::span<const uint8_t> cipher, const std::string& key,
                                                       std::string* reason)
{
  // DecryptContents overwrites its input, so it gets a private copy, which is wiped once the
  // password has been taken out.
  std::vector<uint8_t> data(cipher.begin(), cipher.end());
  if (!DecryptContents(data, key, reason))
    return std::nullopt;
  std::string password(data.begin(), data.end());
  OPENSSL_cleanse(data.data(), data.size());
  return password;
}

std::optional<std::string> CPasswordFile::Decode(const std::vector<uint8_t>& file, const std::string& key,
                                                 std::string* reason)
{
  Record record;
  if (!ReadRecord(file, record, reason))
    return std::nullopt;
  return DecodeRecord(record.cipher, key, reason);
}
