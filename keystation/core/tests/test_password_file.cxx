/*
 * Checks CPasswordFile::Encode and Decode against files built independently of them. A file is a
 * two-byte length, low byte first, followed by the encrypted record. Record lays out the plain
 * bytes, EncryptRecord encrypts them through OpenSSL and WithLength adds the length, so a test can
 * break one chosen byte before encryption.
 */
#include <keystation/passwordfile.h>

#include "testutil.h"

#include <openssl/evp.h>

#include <cstdio>

namespace {

// Its 16 characters are used directly as the 16 key bytes of AES-128.
const std::string DefaultKey = "9071305928463150";

// Encrypts an arbitrary record the way the file format does (AES-128-CBC, zero IV, no padding).
std::vector<uint8_t> EncryptRecord(const std::vector<uint8_t>& record, const std::string& key)
{
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const uint8_t iv[16] = {};
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const uint8_t*>(key.data()), iv);
  // With padding off OpenSSL accepts whole 16-byte blocks only, and Record delivers those.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  // OpenSSL may ask for up to a block more than the input; the resize below cuts the buffer to
  // what was written.
  std::vector<uint8_t> out(record.size() + 16);
  int n = 0, last = 0;
  EVP_EncryptUpdate(ctx, out.data(), &n, record.data(), static_cast<int>(record.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &last);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + last));
  return out;
}

std::vector<uint8_t> Record(const std::string& password)
{
  // The outer remainder turns 16 into 0 when the password already fills whole blocks. "abc" gives
  // 13, so the record is 16 + 13 + 3 = 32 bytes.
  size_t pad = (16 - password.size() % 16) % 16;
  // The zero fill covers the prefix and the padding; byte 15, the last of the prefix, then takes
  // the padding count.
  std::vector<uint8_t> record(16 + pad, 0);
  record[15] = static_cast<uint8_t>(pad);
  record.insert(record.end(), password.begin(), password.end());
  return record;
}

// The ciphertext must be shorter than 65536 bytes to fit the two length bytes. A length of 48 is
// stored as 0x30, 0x00.
std::vector<uint8_t> WithLength(const std::vector<uint8_t>& cipher)
{
  std::vector<uint8_t> file(2 + cipher.size());
  file[0] = static_cast<uint8_t>(cipher.size() & 0xff);
  file[1] = static_cast<uint8_t>(cipher.size() >> 8);
  std::copy(cipher.begin(), cipher.end(), file.begin() + 2);
  return file;
}

TEST(PasswordFileTest, RoundTripAndFileSizes)
{
  // 17 characters need 15 bytes of padding: 16 + 15 + 17 = 48. 65504 is the longest password, as
  // its record of 65520 bytes is the last multiple of 16 that two bytes can express.
  const struct {
    size_t length;
    size_t fileSize;
  } cases[] = {{1, 2 + 32}, {15, 2 + 32}, {16, 2 + 32}, {17, 2 + 48}, {100, 2 + 128}, {65504, 2 + 65520}};
  for (const auto& c : cases) {
    std::string password(c.length, 'x');
    for (size_t i = 0; i < password.size(); ++i)
      password[i] = static_cast<char>('!' + i % 90);
    std::vector<uint8_t> file = CPasswordFile::Encode(password, DefaultKey);
    ASSERT_EQ(file.size(), c.fileSize) << c.length;
    EXPECT_EQ(file[0] | (file[1] << 8), static_cast<int>(c.fileSize - 2));
    std::optional<std::string> back = CPasswordFile::Decode(file, DefaultKey);
    ASSERT_TRUE(back.has_value()) << c.length;
    EXPECT_EQ(*back, password);
  }
  EXPECT_TRUE(CPasswordFile::Encode("", DefaultKey).empty());
  // One character more would need a record of 65536 bytes, so Encode returns an empty file.
  EXPECT_TRUE(CPasswordFile::Encode(std::string(65505, 'x'), DefaultKey).empty());
  EXPECT_TRUE(CPasswordFile::Encode("secret", "short key").empty());
}

TEST(PasswordFileTest, ReadsFileMadeByTheOpensslCommand)
{
  TempFolder dir;
  const std::string password = "pa;ss wörd 17 chars";
  WriteBytes(dir.path + "/record", Record(password));
  std::string keyHex;
  char hex[3];
  // The unsigned type keeps a byte above 0x7f from being sign-extended and printed with more than
  // two digits.
  for (unsigned char c : DefaultKey) {
    std::snprintf(hex, sizeof(hex), "%02x", c);
    keyHex += hex;
  }
  const std::string command = "openssl enc -aes-128-cbc -nopad -K " + keyHex +
      " -iv 00000000000000000000000000000000 -in " + dir.path + "/record -out " + dir.path + "/cipher";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  // The command writes bare ciphertext, so the length is added here.
  std::vector<uint8_t> file = WithLength(ReadBytes(dir.path + "/cipher"));
  std::optional<std::string> back = CPasswordFile::Decode(file, DefaultKey);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, password);
  // And what we write is what the command makes.
  EXPECT_EQ(CPasswordFile::Encode(password, DefaultKey), file);
}

TEST(PasswordFileTest, OldTailAfterTheRecordIsIgnored)
{
  // The earlier writer did not cut the file: a shorter password left the old bytes behind.
  std::vector<uint8_t> file = CPasswordFile::Encode(std::string(40, 'L'), DefaultKey);
  // The new file has 34 bytes and the old one 66, so 32 old bytes remain behind the new record.
  std::vector<uint8_t> shorter = CPasswordFile::Encode("short", DefaultKey);
  std::copy(shorter.begin(), shorter.end(), file.begin());
  ASSERT_GT(file.size(), shorter.size());
  EXPECT_EQ(CPasswordFile::Decode(file, DefaultKey), std::optional<std::string>("short"));
}

TEST(PasswordFileTest, MalformedFilesReadAsNoPassword)
{
  // Each of these records has one wrong byte and is encrypted afterwards, so it decrypts cleanly
  // and must be refused for its content. Valid padding counts are 0 to 15.
  std::vector<uint8_t> badPad = Record("abc");
  badPad[15] = 16;
  std::vector<uint8_t> dirtyPrefix = Record("abc");
  dirtyPrefix[3] = 1;
  std::vector<uint8_t> dirtyPadding = Record("abc");  // p = 13
  dirtyPadding[20] = 7;
  // The stored length still says 32, but just 18 bytes follow it.
  std::vector<uint8_t> truncated = CPasswordFile::Encode("abc", DefaultKey);
  truncated.resize(20);
  // Length 16 leaves room for the prefix but no password, and 40 is not a multiple of 16.
  const struct {
    const char* name;
    std::vector<uint8_t> file;
  } cases[] = {
      {"empty file", {}},
      {"one byte", {0x20}},
      {"length 0", {0, 0, 1, 2, 3}},
      {"length 16", WithLength(std::vector<uint8_t>(16, 0x55))},
      {"length 40", WithLength(std::vector<uint8_t>(40, 0x55))},
      {"shorter than its length", truncated},
      {"padding count 16", WithLength(EncryptRecord(badPad, DefaultKey))},
      {"non-zero prefix", WithLength(EncryptRecord(dirtyPrefix, DefaultKey))},
      {"non-zero padding", WithLength(EncryptRecord(dirtyPadding, DefaultKey))},
      {"other key", CPasswordFile::Encode("abc", "0000000000000000")},
  };
  for (const auto& c : cases) {
    std::string reason;
    EXPECT_FALSE(CPasswordFile::Decode(c.file, DefaultKey, &reason).has_value()) << c.name;
    EXPECT_FALSE(reason.empty()) << c.name;
  }
}

}  // namespace
