// The MD5 text of two strings and the media-key shape: RFC 1321's test
// suite cut at every kind of place, bytes the texts would end at, a digest
// that cannot be computed.
#include <basekit/fcDigest.h>

#include <testsupport/refusedDigests.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

struct Rfc1321Case {
  std::string text;
  const char* hex;
};

// RFC 1321, appendix A.5.
const Rfc1321Case kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

uint8_t HexValue(char c)
{
  return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
}

}  // namespace

TEST(Md5Hex, TheRfcSuiteCutAnywhereGivesTheSameLowercaseText)
{
  for (const Rfc1321Case& c : kRfc1321) {
    const std::string_view text(c.text);
    // Every cut: all in the first part, all in the second, and between.
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      SCOPED_TRACE("'" + c.text + "' cut at " + std::to_string(cut));
      std::array<uint8_t, 16> bytes{};
      const std::optional<std::string> hex = FCMd5Hex(text.substr(0, cut), text.substr(cut), &bytes);
      ASSERT_TRUE(hex.has_value());
      EXPECT_EQ(*hex, c.hex);
      for (size_t i = 0; i < 16; ++i)
        EXPECT_EQ(bytes[i], (HexValue(c.hex[2 * i]) << 4) | HexValue(c.hex[2 * i + 1])) << "byte " << i;
    }
  }
}

TEST(Md5Hex, EveryByteCountsNoTerminatorIsAddedAndNothingSeparatesTheParts)
{
  using namespace std::string_literals;
  // A NUL inside a part is data; the parts join without a separator.
  EXPECT_EQ(*FCMd5Hex("a\0"s, "b"), *FCMd5Hex("a", "\0b"s));
  EXPECT_NE(*FCMd5Hex("a\0"s, "b"), *FCMd5Hex("a", "b"));
  EXPECT_EQ(*FCMd5Hex("a", "bc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_NE(*FCMd5Hex("a", "bc\0"s), "900150983cd24fb0d6963f7d28e17f72");
  // High bytes are taken as they are (a salt or password in UTF-8).
  EXPECT_EQ(*FCMd5Hex("\xC3", "\xA9"), *FCMd5Hex("\xC3\xA9", ""));
}

TEST(Md5Hex, ADigestThatCannotBeComputedIsNoTextAndNoBytes)
{
  std::array<uint8_t, 16> bytes;
  bytes.fill(0xA5);
  {
    testsupport::RefusedDigests refused;
    ASSERT_TRUE(refused.Active());
    EXPECT_FALSE(FCMd5Hex("7qtrelbnz", "secret", &bytes).has_value());
    EXPECT_FALSE(FCMd5Hex("", "").has_value());
  }
  for (uint8_t b : bytes)
    EXPECT_EQ(b, 0);
  // Restored: the same call works again.
  EXPECT_EQ(FCMd5Hex("", "abc").value_or(""), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(MediaKeyShape, ThirtyTwoHexadecimalDigitsInEitherCase)
{
  using namespace std::string_literals;
  struct Case {
    std::string text;
    bool key;
  };
  const Case cases[] = {
      {"0123456789abcdef0123456789ABCDEF", true},
      {"d41d8cd98f00b204e9800998ecf8427e", true},
      {"", false},
      {"0123456789abcdef0123456789abcde", false},  // 31
      {"0123456789abcdef0123456789abcdef0", false},  // 33
      {"0123456789abcdef0123456789abcdeg", false},
      {"0123456789abcdef 123456789abcdef", false},
      {"0x23456789abcdef0123456789abcdef", false},
      {"0123456789abcdef\0"s
       "123456789abcdef",
       false},
      {"0123456789abcdef\xB2"s
       "123456789abcdef",
       false},
      {"-123456789abcdef0123456789abcdef", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FCIsMediaKey(c.text), c.key) << "'" << c.text << "' (" << c.text.size() << " bytes)";
}
