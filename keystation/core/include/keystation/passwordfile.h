// The encrypted password file of the panel: byte layout and AES-128-CBC coding.
//
// File: N (unsigned 16-bit, little-endian), then N bytes of cipher text; bytes
// after 2 + N are ignored. The plain text is a padded record: 15 zero bytes,
// one byte p = (16 - L mod 16) mod 16, p zero bytes, then the L password bytes.
// It is encrypted with AES-128 in CBC mode, all-zero initial vector, no padding.
//
// The format carries no integrity check: a file changed on disk is refused only
// when its record no longer has the shape above.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

class CPasswordFile {
 public:
  static constexpr size_t KeyLength = 16;
  static constexpr size_t BlockLength = 16;
  static constexpr size_t MinCipherLength = 32;
  static constexpr size_t MaxCipherLength = 65520;  // largest multiple of 16 in 16 bits
  static constexpr size_t MaxPasswordLength = MaxCipherLength - BlockLength;

  // Builds the padded record of a password and encrypts it. Empty when the
  // password is empty or too long, or the key is not KeyLength bytes.
  static std::vector<uint8_t> EncryptContents2(const std::string& password, const std::string& key);

  // Decrypts a cipher text and checks the record. On success data holds the
  // password bytes; on failure reason (if given) says why and data is cleared.
  static bool DecryptContents(std::vector<uint8_t>& data, const std::string& key, std::string* reason = nullptr);

  // The whole file for a password: length field and cipher text; empty on failure.
  static std::vector<uint8_t> Encode(const std::string& password, const std::string& key);

  // The parts of a file image: the length its field declares (0 when the
  // file is too short to hold the field) and the cipher text.
  struct Record {
    size_t declaredLength = 0;
    std::span<const uint8_t> cipher;
  };
  // Splits a file image. False (reason says why) when the field or the
  // declared cipher text is missing or the record is empty.
  static bool ReadRecord(std::span<const uint8_t> file, Record& record, std::string* reason = nullptr);

  // Decrypts a record's cipher text. nullopt when it is malformed (reason says why).
  static std::optional<std::string> DecodeRecord(std::span<const uint8_t> cipher, const std::string& key,
                                                 std::string* reason = nullptr);

  // Reads a whole file image. nullopt when it is malformed (reason says why).
  static std::optional<std::string> Decode(const std::vector<uint8_t>& file, const std::string& key,
                                           std::string* reason = nullptr);
};
