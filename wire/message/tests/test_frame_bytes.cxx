// The frame bytes both programs share: raw full-frame header, one information
// element, hexadecimal keys and the AES frame cipher with its reused contexts.
#include <message/frameCipher.h>
#include <message/frameWire.h>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

using namespace framewire;

namespace {

// Key for all the cipher tests; HexKeyTexts also expects its valid texts to parse to these bytes.
const uint8_t kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                          0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

// CBC decryption with a zero IV by OpenSSL alone, as a reference.
std::vector<uint8_t> ReferenceDecrypt(const uint8_t* in, size_t len)
{
  // One block more than the input, since EVP_DecryptUpdate may need that much room; the resize at
  // the end trims it to the bytes produced.
  std::vector<uint8_t> out(len + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const uint8_t iv[16] = {};
  int n = 0, f = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kKey, iv);
  // With OpenSSL's own padding off, every decrypted byte comes back, including the pad at the
  // front of a frame that the tests inspect. The input must then be whole blocks.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_DecryptUpdate(ctx, out.data(), &n, in, int(len));
  EVP_DecryptFinal_ex(ctx, out.data() + n, &f);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(size_t(n + f));
  return out;
}

// Pad source that hands out consecutive byte values and goes on counting from one call to the
// next, so a test can work out from next which bytes a frame received.
class Counting final : public PadSource {
 public:
  bool Fill(uint8_t* pad, size_t n) override
  {
    for (size_t i = 0; i < n; ++i)
      pad[i] = next++;
    return true;
  }
  uint8_t next = 0x40;
};

}  // namespace

TEST(FrameWire, RawHeaderKeepsEveryByteAsItStands)
{
  RawFullHeader h;
  h.source = 0x8005;
  h.destination = 0x8007;  // retransmission flag set
  h.sourceCopy = 0x1234;  // no check: the raw pair carries what it is given
  h.timestamp = 0xA1B2C3D4;
  h.outSeqNo = 9;
  h.inSeqNo = 10;
  h.frameType = 6;
  h.subclass = 0x85;
  uint8_t bytes[14];
  WireWriter w(bytes, sizeof(bytes));
  ASSERT_TRUE(WriteRawFullHeader(w, h));
  // Fields of more than one byte are big-endian and stand in declaration order without gaps: 2 + 2
  // + 2 + 4 + 1 + 1 + 1 + 1 = 14 bytes.
  const uint8_t expected[14] = {0x80, 0x05, 0x80, 0x07, 0x12, 0x34, 0xA1, 0xB2, 0xC3, 0xD4, 9, 10, 6, 0x85};
  EXPECT_EQ(0, std::memcmp(bytes, expected, 14));
  RawFullHeader back;
  WireReader r(bytes, 14);
  ASSERT_TRUE(ReadRawFullHeader(r, back));
  EXPECT_EQ(back.sourceCopy, 0x1234);
  EXPECT_EQ(back.subclass, 0x85);
  EXPECT_EQ(back.timestamp, 0xA1B2C3D4u);
  // One byte less than the header needs, so reading and writing must both refuse.
  WireReader shortReader(bytes, 13);
  EXPECT_FALSE(ReadRawFullHeader(shortReader, back));
  WireWriter shortWriter(bytes, 13);
  EXPECT_FALSE(WriteRawFullHeader(shortWriter, h));
}

TEST(FrameWire, OneInformationElement)
{
  uint8_t bytes[300] = {};
  WireWriter w(bytes, sizeof(bytes));
  const uint8_t rate[2] = {0x80, 0x3E};
  ASSERT_TRUE(WriteIe(w, 41, rate, 2));
  ASSERT_TRUE(WriteIe(w, 25, nullptr, 0));
  // Each element is its id, a length byte and the data; the second has length 0 and ends right
  // there.
  const uint8_t expected[] = {41, 2, 0x80, 0x3E, 25, 0};
  EXPECT_EQ(0, std::memcmp(bytes, expected, sizeof(expected)));
  std::vector<uint8_t> big(256, 1);
  EXPECT_FALSE(WriteIe(w, 36, big.data(), 256));  // longer than a length byte says
  // Id, length and four data bytes need 6 bytes and only 5 are free. The refusal must come before
  // the data is touched, as rate holds just two bytes.
  WireWriter tight(bytes, 5);
  EXPECT_FALSE(WriteIe(tight, 41, rate, 4));
  EXPECT_TRUE(tight.ok());  // nothing written on refusal
  EXPECT_EQ(tight.position(), 0u);
}

// Letter case must not matter, and the order of the checks does: 33 digits are both odd and too
// many, yet count as odd, while 34 digits make 17 bytes and are too long for the 16-byte output.
TEST(FrameCipher, HexKeyTexts)
{
  struct Case {
    std::string text;
    HexKeyResult result;
    size_t count;
  } cases[] = {
      {"2B7E151628AED2A6ABF7158809CF4F3C", HexKeyResult::ok, 16},
      {"2b7e151628aed2a6abf7158809cf4f3c", HexKeyResult::ok, 16},
      {"2b7E151628aEd2a6ABF7158809cf4f3C", HexKeyResult::ok, 16},
      {"", HexKeyResult::emptyOrOdd, 0},
      {std::string(31, 'a'), HexKeyResult::emptyOrOdd, 0},
      {std::string(33, 'a'), HexKeyResult::emptyOrOdd, 0},
      {std::string(34, 'a'), HexKeyResult::tooLong, 0},
      {"2b7e151628aed2a6abf7158809cf4f3g", HexKeyResult::badDigit, 0},
  };
  for (const Case& c : cases) {
    uint8_t out[16];
    // Neither 16 nor 0, so a call that leaves the count unset is noticed, on failure as well.
    size_t count = 99;
    char bad = 0;
    EXPECT_EQ(HexKeyToBytes(c.text, out, sizeof(out), count, &bad), c.result) << c.text;
    EXPECT_EQ(count, c.count) << c.text;
    if (c.result == HexKeyResult::ok)
      EXPECT_EQ(0, std::memcmp(out, kKey, 16)) << c.text;
    else
      EXPECT_EQ(out[0], 0) << c.text;  // cleared
    if (c.result == HexKeyResult::badDigit) {
      EXPECT_EQ(bad, 'g');
    }
  }
}

// One cipher and one pad source serve all sizes and prefixes, so state left over from an earlier
// frame would show up in a later one. Each frame is checked against plain OpenSSL first and then
// decrypted by the cipher itself, so matching mistakes in both directions cannot hide each other.
TEST(FrameCipher, ReusedContextMatchesOpenSslFrameAfterFrame)
{
  FrameCipher cipher;
  ASSERT_TRUE(cipher.SetKey(kKey));
  Counting pad;
  // sizes: no body padding needed, the largest padding, a mini frame
  for (size_t size : {14u + 16u, 14u + 1u, 177u, 1476u, 14u + 16u}) {
    for (size_t prefix : {2u, 4u}) {
      std::vector<uint8_t> plain(size);
      // Since 7 is odd, the pattern repeats only after 256 bytes, so a body shifted by a few bytes
      // does not compare equal.
      for (size_t i = 0; i < size; ++i)
        plain[i] = uint8_t(i * 7 + prefix);
      std::array<uint8_t, 1600> enc{}, dec{};
      size_t encSize = 0, decSize = 0;
      ASSERT_TRUE(cipher.EncryptFrame(plain.data(), size, prefix, enc.data(), enc.size(), encSize, pad));
      const size_t padSize = CipherPadSize(size - prefix);
      ASSERT_EQ(encSize, size + padSize);
      ASSERT_EQ(encSize, EncryptedFrameSize(size, prefix));
      // The first prefix bytes are copied unencrypted; only what follows them goes through CBC.
      EXPECT_EQ(0, std::memcmp(enc.data(), plain.data(), prefix));
      const std::vector<uint8_t> reference = ReferenceDecrypt(enc.data() + prefix, encSize - prefix);
      // The last byte of the first block tells how far the pad runs past 16 bytes. A 20-byte pad
      // before a 28-byte body makes 48 bytes, three blocks, and stores 4 here.
      EXPECT_EQ(reference[15], padSize - 16);
      // Drawing the pad moved next on by padSize, so going back that far finds the first byte
      // drawn; the cast wraps modulo 256 just as next does.
      EXPECT_EQ(reference[0], uint8_t(pad.next - padSize));  // the pad source's bytes
      // The body follows the pad, so it starts at padSize in the decrypted bytes.
      EXPECT_EQ(0, std::memcmp(reference.data() + padSize, plain.data() + prefix, size - prefix));
      ASSERT_TRUE(cipher.DecryptFrame(enc.data(), encSize, prefix, dec.data(), dec.size(), decSize));
      ASSERT_EQ(decSize, size);
      EXPECT_EQ(0, std::memcmp(dec.data(), plain.data(), size));
      // the one-shot form reads what the reused context wrote
      std::array<uint8_t, 1600> once{};
      size_t onceSize = 0;
      ASSERT_TRUE(DecryptFrameBytes(kKey, enc.data(), encSize, prefix, once.data(), once.size(), onceSize));
      EXPECT_EQ(0, std::memcmp(once.data(), plain.data(), size));
    }
  }
}

TEST(FrameCipher, EveryCallStartsFromAZeroIv)
{
  // a reused context chains on between calls; every call must still read
  // like a fresh CBC with a zero IV, in place or not, both ways
  FrameCipher cipher;
  ASSERT_TRUE(cipher.SetKey(kKey));
  for (int round = 0; round < 4; ++round) {
    // Two to five whole blocks, 32 to 80 bytes, since CBC without padding takes no partial block.
    std::vector<uint8_t> plain(16 * (2 + round));
    for (size_t i = 0; i < plain.size(); ++i)
      plain[i] = uint8_t(i * 13 + round);
    std::vector<uint8_t> enc(plain.size()), dec(plain.size());
    // Even rounds encrypt into a second buffer and decrypt in place, odd rounds the other way
    // round, so both directions are tried both ways.
    if (round % 2 == 0) {
      ASSERT_TRUE(cipher.Cbc(true, plain.data(), enc.data(), plain.size()));
    } else {
      enc = plain;
      ASSERT_TRUE(cipher.Cbc(true, enc.data(), enc.data(), enc.size()));
    }
    EXPECT_EQ(ReferenceDecrypt(enc.data(), enc.size()), plain) << round;
    if (round % 2 == 1) {
      ASSERT_TRUE(cipher.Cbc(false, enc.data(), dec.data(), enc.size()));
    } else {
      dec = enc;
      ASSERT_TRUE(cipher.Cbc(false, dec.data(), dec.data(), dec.size()));
    }
    EXPECT_EQ(dec, plain) << round;
    std::vector<uint8_t> once(plain.size());
    // The one-shot form has no earlier calls behind it, so equal output shows that the reused
    // context carried nothing over.
    ASSERT_TRUE(AesCbc(true, kKey, plain.data(), once.data(), plain.size()));
    EXPECT_EQ(once, enc) << round;
  }
}

TEST(FrameCipher, RefusesWhatItCannotHold)
{
  FrameCipher cipher;
  uint8_t in[64] = {}, out[64] = {};
  size_t outSize = 7;
  EXPECT_FALSE(cipher.EncryptFrame(in, 20, 4, out, sizeof(out), outSize, ZeroPad()));  // not keyed
  ASSERT_TRUE(cipher.SetKey(kKey));
  EXPECT_FALSE(cipher.EncryptFrame(in, 4, 4, out, sizeof(out), outSize, ZeroPad()));  // no body
  EXPECT_FALSE(cipher.EncryptFrame(in, 40, 4, out, 47, outSize, ZeroPad()));  // 4 + 52 bytes needed
  EXPECT_FALSE(cipher.EncryptFrame(in, 20, 4, in, sizeof(in), outSize, ZeroPad()));  // in place
  // A pad takes at least 16 bytes, so 16 leaves no room for a body; 40 and 31 are not multiples of
  // 16.
  for (size_t cipherText : {16u, 40u, 31u}) {  // too short, not whole blocks
    EXPECT_FALSE(cipher.DecryptFrame(in, 4 + cipherText, 4, out, sizeof(out), outSize)) << cipherText;
    EXPECT_EQ(outSize, 0u);
  }
  // The room asked for is that of the 36 input bytes, so 35 is one too few, even though removing
  // the pad makes the result shorter.
  EXPECT_FALSE(cipher.DecryptFrame(in, 36, 4, out, 35, outSize));  // destination too small
  cipher.Clear();
  EXPECT_FALSE(cipher.IsKeyed());
  // Two whole blocks would be a valid length, so it is the cleared key that makes this fail.
  EXPECT_FALSE(cipher.Cbc(true, in, out, 32));
}
