// IVP frame encryption: sizes, independent decryption by OpenSSL, random pad
// bytes, the redraw of a pad that would make a frame read as clear, key texts
// and the failures of decryption.
#include "engineHarness.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace ivptest;

namespace {

const uint8_t kKeyBytes[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                               0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

// AES-128 of OpenSSL alone: CBC with a zero IV over whole blocks.
std::vector<uint8_t> Aes(bool encrypt, const char* mode, const uint8_t* in, size_t len)
{
  std::vector<uint8_t> out(len + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const uint8_t iv[16] = {};
  int n = 0, f = 0;
  EVP_CipherInit_ex(ctx, EVP_get_cipherbyname(mode), nullptr, kKeyBytes, iv, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &n, in, int(len));
  EVP_CipherFinal_ex(ctx, out.data() + n, &f);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(size_t(n + f));
  return out;
}

ivp_frame* PlainFrame(int32_t size, uint8_t seed)
{
  ivp_frame* f = new_ivp_frame(300);
  for (int32_t i = 0; i < size; ++i)
    f->data[i] = uint8_t(seed + i * 3);
  f->data[0] = 0x80;  // a full frame's F bit; bytes 4-5 differ from 0-1
  f->length = size;
  return f;
}

class IvpEncryption : public testing::Test {
 protected:
  void SetUp() override
  {
    context = ivp_encryption_create();
    ASSERT_EQ(ivp_encryption_set_key(context, kKey), 0);
  }
  void TearDown() override
  {
    ivp_encryption_set_pad_source(nullptr);
    ivp_encryption_free(context);
  }
  ivp_encryption_context* context = nullptr;
};

}  // namespace

TEST_F(IvpEncryption, SizesAndIndependentDecryption)
{
  struct Case {
    int32_t size;
    int prefix;
    int32_t encrypted;
    size_t pad;
  } cases[] = {
      {14, IVP_FULL_CLEAR_PREFIX, 36, 22},  // a bare full frame
      {177, IVP_MINI_CLEAR_PREFIX, 194, 17},  // a 20 ms G.722 mini frame
      {36, IVP_FULL_CLEAR_PREFIX, 52, 16},  // whole blocks after the prefix
      {18, IVP_MINI_CLEAR_PREFIX, 34, 16},   {1476, IVP_FULL_CLEAR_PREFIX, 1492, 16},  // the largest text frame
  };
  for (const Case& c : cases) {
    ivp_frame* plain = PlainFrame(c.size, uint8_t(c.size));
    ivp_frame* enc = new_ivp_frame(300);
    ASSERT_EQ(ivp_encrypt_frame(context, plain, enc, c.prefix), c.encrypted) << c.size;
    ASSERT_EQ(enc->length, c.encrypted);
    EXPECT_EQ(0, std::memcmp(enc->data, plain->data, size_t(c.prefix)));
    const std::vector<uint8_t> clear = Aes(false, "AES-128-CBC", enc->data + c.prefix, size_t(enc->length - c.prefix));
    EXPECT_EQ(clear[15], c.pad - 16) << c.size;
    EXPECT_EQ(0, std::memcmp(clear.data() + c.pad, plain->data + c.prefix, size_t(c.size - c.prefix))) << c.size;
    ivp_frame* dec = new_ivp_frame(300);
    ASSERT_EQ(ivp_decrypt_frame(context, enc, dec, c.prefix), c.size);
    EXPECT_EQ(0, std::memcmp(dec->data, plain->data, size_t(c.size)));
    for (ivp_frame* f : {plain, enc, dec})
      destroy_ivp_frame(f, 600);
  }
}

TEST_F(IvpEncryption, TwoEncryptionsDifferOnlyInFreePadBytes)
{
  for (int prefix : {IVP_FULL_CLEAR_PREFIX, IVP_MINI_CLEAR_PREFIX}) {
    ivp_frame* plain = PlainFrame(14 + 7, 1);
    ivp_frame* a = new_ivp_frame(300);
    ivp_frame* b = new_ivp_frame(300);
    ASSERT_GT(ivp_encrypt_frame(context, plain, a, prefix), 0);
    ASSERT_GT(ivp_encrypt_frame_media(context, plain, b, prefix), 0);  // a media thread's context
    ASSERT_EQ(a->length, b->length);
    const std::vector<uint8_t> ca = Aes(false, "AES-128-CBC", a->data + prefix, size_t(a->length - prefix));
    const std::vector<uint8_t> cb = Aes(false, "AES-128-CBC", b->data + prefix, size_t(b->length - prefix));
    const size_t pad = 16 + ca[15];
    EXPECT_EQ(ca[15], cb[15]);
    EXPECT_NE(std::vector<uint8_t>(ca.begin(), ca.begin() + 15), std::vector<uint8_t>(cb.begin(), cb.begin() + 15));
    EXPECT_EQ(std::vector<uint8_t>(ca.begin() + long(pad), ca.end()),
              std::vector<uint8_t>(cb.begin() + long(pad), cb.end()));
    EXPECT_NE(std::vector<uint8_t>(a->data, a->data + a->length), std::vector<uint8_t>(b->data, b->data + b->length));
    for (ivp_frame* f : {plain, a, b})
      destroy_ivp_frame(f, 600);
  }
}

namespace {

// A pad source whose first pad makes the cipher text repeat bytes 0-1 in
// bytes 4-5; later pads are random.
class RepeatingPad final : public framewire::PadSource {
 public:
  RepeatingPad(uint8_t b0, uint8_t b1, size_t padSize)
  {
    // a first cipher block starting with b0 b1 whose plain text has the
    // right pad count in byte 15
    for (;;) {
      uint8_t block[16];
      RAND_bytes(block, sizeof(block));
      block[0] = b0;
      block[1] = b1;
      first = Aes(false, "AES-128-ECB", block, 16);
      if (first[15] == padSize - 16)
        break;
    }
  }
  bool Fill(uint8_t* pad, size_t n) override
  {
    ++fills;
    if (fills == 1) {
      std::memcpy(pad, first.data(), 16);
      std::memset(pad + 16, 0, n - 16);
      return true;
    }
    return RAND_bytes(pad, int(n)) == 1;
  }
  std::vector<uint8_t> first;
  int fills = 0;
};

}  // namespace

TEST_F(IvpEncryption, PadThatWouldReadAsClearIsRedrawn)
{
  ivp_frame* plain = PlainFrame(14, 9);
  plain->data[1] = 0x2A;
  RepeatingPad pad(plain->data[0], plain->data[1], 22);
  ivp_encryption_set_pad_source(&pad);
  ivp_frame* enc = new_ivp_frame(300);
  ASSERT_EQ(ivp_encrypt_frame(context, plain, enc, IVP_FULL_CLEAR_PREFIX), 36);
  EXPECT_EQ(pad.fills, 2);  // the first pad was drawn again
  EXPECT_FALSE(enc->data[4] == enc->data[0] && enc->data[5] == enc->data[1]);
  ivp_frame* dec = new_ivp_frame(300);
  ASSERT_EQ(ivp_decrypt_frame(context, enc, dec, IVP_FULL_CLEAR_PREFIX), 14);
  EXPECT_EQ(0, std::memcmp(dec->data, plain->data, 14));
  // the crafted pad alone would have produced a frame that reads as clear
  RepeatingPad again(plain->data[0], plain->data[1], 22);
  uint8_t block[16];
  ASSERT_TRUE(again.Fill(block, 16));
  const std::vector<uint8_t> cipher = Aes(true, "AES-128-ECB", block, 16);
  EXPECT_EQ(cipher[0], plain->data[0]);
  EXPECT_EQ(cipher[1], plain->data[1]);
  for (ivp_frame* f : {plain, enc, dec})
    destroy_ivp_frame(f, 600);
}

TEST(IvpEncryptionKeys, KeyTexts)
{
  struct Case {
    const char* text;
    int bytes;  // ivp_key_from_text with room for 16
    int setKey;
  } cases[] = {
      {"2B7E151628AED2A6ABF7158809CF4F3C", 16, 0},
      {"2b7e151628aed2a6abf7158809cf4f3c", 16, 0},
      {"2b7E151628aeD2A6abf7158809cF4f3C", 16, 0},
      {"2b7e151628aed2a6abf7158809cf4f3", -5, -10},  // 31 digits
      {"2b7e151628aed2a6abf7158809cf4f3c0", -5, -10},  // 33 digits
      {"2b7e151628aed2a6abf7158809cf4f3c00", -10, -10},  // 17 bytes
      {"2b7e151628aed2a6abf7158809cf4f3g", -100, -10},  // a letter beyond f
      {"", -5, -10},
      {"00112233", 4, -10},
  };
  for (const Case& c : cases) {
    uint8_t out[16];
    EXPECT_EQ(ivp_key_from_text(c.text, out, sizeof(out)), c.bytes) << c.text;
    if (c.bytes == 16) {
      EXPECT_EQ(0, std::memcmp(out, kKeyBytes, 16)) << c.text;
    }
    ivp_encryption_context* context = ivp_encryption_create();
    EXPECT_EQ(ivp_encryption_set_key(context, c.text), c.setKey) << c.text;
    ivp_frame* plain = PlainFrame(30, 2);
    ivp_frame* enc = new_ivp_frame(300);
    // without a key nothing is encrypted
    EXPECT_EQ(ivp_encrypt_frame(context, plain, enc, IVP_FULL_CLEAR_PREFIX) > 0, c.setKey == 0) << c.text;
    ivp_encryption_free(context);
    destroy_ivp_frame(plain, 600);
    destroy_ivp_frame(enc, 600);
  }
  uint8_t out[8];
  EXPECT_EQ(ivp_key_from_text(nullptr, out, 8), -1);
  EXPECT_EQ(ivp_key_from_text(kKey, out, 0), -1);
  EXPECT_EQ(ivp_key_from_text(kKey, out, 8), -10);
  EXPECT_EQ(ivp_encryption_set_key(nullptr, kKey), -1);
}

TEST_F(IvpEncryption, DecryptionFailures)
{
  ivp_frame* dec = new_ivp_frame(300);
  // frames that decrypt but are shorter than their header
  for (int prefix : {IVP_FULL_CLEAR_PREFIX, IVP_MINI_CLEAR_PREFIX}) {
    ivp_frame* tiny = PlainFrame(prefix == IVP_FULL_CLEAR_PREFIX ? 13 : 16, 3);
    ivp_frame* enc = new_ivp_frame(300);
    ASSERT_EQ(ivp_encrypt_frame(context, tiny, enc, prefix), prefix + 32);
    EXPECT_EQ(ivp_decrypt_frame(context, enc, dec, prefix), -100) << prefix;
    EXPECT_EQ(dec->length, 0);
    enc->length -= 1;  // not whole blocks
    EXPECT_EQ(ivp_decrypt_frame(context, enc, dec, prefix), -100);
    enc->length = prefix + 16;  // one block only
    EXPECT_EQ(ivp_decrypt_frame(context, enc, dec, prefix), -100);
    enc->length = prefix;
    EXPECT_EQ(ivp_decrypt_frame(context, enc, dec, prefix), -5);
    destroy_ivp_frame(tiny, 600);
    destroy_ivp_frame(enc, 600);
  }
  // too large for a frame buffer after padding
  ivp_frame* big = PlainFrame(3090, 4);
  EXPECT_EQ(ivp_encrypt_frame(context, big, dec, IVP_FULL_CLEAR_PREFIX), -10);
  EXPECT_EQ(dec->length, 0);
  EXPECT_EQ(ivp_encrypt_frame(nullptr, big, dec, IVP_FULL_CLEAR_PREFIX), -1);
  ivp_encryption_context* unkeyed = ivp_encryption_create();
  EXPECT_EQ(ivp_decrypt_frame(unkeyed, big, dec, IVP_FULL_CLEAR_PREFIX), -1);
  ivp_encryption_free(unkeyed);
  destroy_ivp_frame(big, 600);
  destroy_ivp_frame(dec, 600);
}
