// Frame encryption: layout checked against OpenSSL's EVP used independently,
// every pad size, the candidate-key search and the key text conversion.
#include "wireTestDoubles.h"

#include <iax2/iax2Cipher.h>
#include <iax2/iax2Encryption.h>
#include <iax2/iax2MiniFrame.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Three different 16-byte keys. The second is in upper case, which lets the text conversion test
// see that keys are given back in lower case.
const char* const kKeyA = "000102030405060708090a0b0c0d0e0f";
const char* const kKeyB = "F0E0D0C0B0A090807060504030201000";
const char* const kKeyC = "2b7e151628aed2a6abf7158809cf4f3c";

// A failed conversion is recorded as a test failure, but the function still returns, so callers go
// on with whatever the vector then holds.
std::vector<uint8_t> KeyBytes(const char* hex)
{
  std::vector<uint8_t> key;
  EXPECT_TRUE(iax2wire::KeyFromHexString(hex, key));
  return key;
}

// AES-128-CBC, zero IV, no padding, straight through EVP.
std::vector<uint8_t> ReferenceDecrypt(const std::vector<uint8_t>& key, const uint8_t* in, size_t n)
{
  // EVP may write up to one block more than the input during an update, hence the extra 16 bytes.
  // The resize at the end cuts the vector to the real length.
  std::vector<uint8_t> out(n + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const uint8_t iv[16] = {};
  EXPECT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv), 1);
  // The frame format puts its own pad in front of the data. With EVP padding left on, the final
  // call would read the last data bytes as a pad and fail or cut them off. With it off, n must be
  // a multiple of 16.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int len = 0, fin = 0;
  EXPECT_EQ(EVP_DecryptUpdate(ctx, out.data(), &len, in, int(n)), 1);
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx, out.data() + len, &fin), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(size_t(len + fin));
  return out;
}

// A clear full frame (protocol, with a body of n bytes) as it arrives.
std::vector<uint8_t> ClearFullFrame(size_t bodySize)
{
  // In order: source call 12 with the full-frame bit, destination call 34, the source word again,
  // timestamp 256, the two sequence numbers, type 6, subclass 1. Decryption is checked against the
  // repeated source word, so bytes 4 and 5 must equal bytes 0 and 1.
  std::vector<uint8_t> f = {0x80, 0x0C, 0x00, 0x22, 0x80, 0x0C, 0, 0, 0x01, 0x00, 3, 4, 6, 1};
  // Steps of 7 modulo 256 do not repeat within 256 bytes, so a body shifted by a byte or a block
  // cannot compare equal.
  for (size_t i = 0; i < bodySize; ++i)
    f.push_back(uint8_t(i * 7 + 1));
  return f;
}

}  // namespace

TEST(Iax2Encryption, PadSizesAndLayoutAgainstReferenceCipher)
{
  EncryptionInfo info;
  ASSERT_TRUE(info.SetKeyFromHexString(kKeyC));
  const std::vector<uint8_t> key = KeyBytes(kKeyC);
  // The prefix is the part that stays readable on the wire, since the receiver needs the call
  // numbers before it can choose a key: 4 bytes for a full frame, 2 for a mini frame.
  struct Prefix {
    bool full;
    size_t prefix;
  };
  for (Prefix p : {Prefix{true, 4}, Prefix{false, 2}}) {
    // 70 lengths run through every remainder modulo 16 more than once, for the full frames as
    // well, which start at 10.
    for (size_t n = 1; n <= 70; ++n) {
      std::vector<uint8_t> plain;
      if (p.full) {
        if (n < 10)
          continue;  // a full frame has at least 10 bytes after its prefix
        plain = ClearFullFrame(n - 10);
      } else {
        plain = {0x00, 0x0C};
        for (size_t i = 0; i < n; ++i)
          plain.push_back(uint8_t(0xA0 + i));
      }
      std::unique_ptr<XambIAX2Frame> frame(ReceivedFrame(plain));
      ASSERT_TRUE(frame->EncryptContents(&info));
      // One whole block plus what fills the last one, so the pad is 16 to 31 bytes: n=10 gives
      // 16+6=22, n=16 gives 16, n=17 gives 16+15=31.
      const size_t pad = 16 + ((16 - n % 16) % 16);
      const std::vector<uint8_t> wire = FrameBytes(*frame);
      ASSERT_EQ(wire.size(), p.prefix + n + pad) << n;
      EXPECT_TRUE(std::equal(wire.begin(), wire.begin() + long(p.prefix), plain.begin()));
      const std::vector<uint8_t> body = ReferenceDecrypt(key, wire.data() + p.prefix, wire.size() - p.prefix);
      ASSERT_EQ(body.size(), n + pad);
      // The pad comes before the data. Its bytes are zero except the sixteenth, which holds the
      // amount beyond 16: for n=10 the pad is 22 and body[15] is 6. A receiver can thus find the
      // start of the data from the first block alone.
      for (size_t i = 0; i < pad; ++i)
        EXPECT_EQ(body[i], i == 15 ? uint8_t(pad % 16) : 0) << "n=" << n << " i=" << i;
      EXPECT_TRUE(std::equal(body.begin() + long(pad), body.end(), plain.begin() + long(p.prefix))) << n;
    }
  }
}

TEST(Iax2Encryption, SizeTable)
{
  struct {
    size_t body;
    size_t pad;
    size_t cipher;
  } table[] = {{10, 22, 32}, {16, 16, 32}, {17, 31, 48}, {1, 31, 32}, {32, 16, 48}, {1470, 18, 1488}};
  // EncryptedFrameSize takes the whole clear frame and its prefix length. A body of 10 is passed
  // as 14 and gives 4+32=36.
  for (auto c : table) {
    EXPECT_EQ(iax2wire::CipherPadSize(c.body), c.pad);
    EXPECT_EQ(iax2wire::EncryptedFrameSize(4 + c.body, 4), 4 + c.cipher);
  }
  // 1476 less the prefix is 1472, exactly 92 blocks, so the pad is 16 and the frame grows to 1492.
  // One byte more needs a pad of 31 and gives 1508, beyond the 1500-byte buffer.
  EXPECT_EQ(XambIAX2FullFrame::MaxPlainFrameSize, 1476);
  EXPECT_LE(iax2wire::EncryptedFrameSize(1476, 4), 1500u);
  EXPECT_GT(iax2wire::EncryptedFrameSize(1477, 4), 1500u);
  // With a 2-byte prefix the same 1472-byte body is the largest that fits, so these two checks
  // together pin the mini frame limit at 1474.
  EXPECT_LE(iax2wire::EncryptedFrameSize(size_t(XambIAX2MiniFrame::MaxPlainFrameSize(true)), 2), 1500u);
  EXPECT_GT(iax2wire::EncryptedFrameSize(size_t(XambIAX2MiniFrame::MaxPlainFrameSize(true)) + 1, 2), 1500u);
}

TEST(Iax2Encryption, DecryptRoundTripAndBadLengths)
{
  EncryptionInfo info;
  ASSERT_TRUE(info.SetKeyFromHexString(kKeyA));
  const std::vector<uint8_t> plain = ClearFullFrame(0);  // 14 bytes: a body of 10 after the prefix
  std::unique_ptr<XambIAX2Frame> frame(ReceivedFrame(plain));
  ASSERT_TRUE(frame->EncryptContents(&info));
  // The 10 bytes after the prefix get a pad of 22, so 4+32.
  EXPECT_EQ(frame->GetSize(), 36);
  EXPECT_TRUE(frame->IsEncryptedFullFrame());
  ASSERT_TRUE(frame->DecryptInPlace(&info));
  EXPECT_EQ(FrameBytes(*frame), plain);
  EXPECT_FALSE(frame->IsEncryptedFullFrame());

  // Cipher text is at least 32 bytes, one block of pad and one with data, and a multiple of 16.
  // The first three lengths are too short, 40 and 47 are not whole blocks.
  for (size_t cipherLength : {0u, 15u, 16u, 40u, 47u}) {
    std::vector<uint8_t> bad = {0x80, 0x0C, 0, 0x22};
    bad.resize(4 + cipherLength, 0x33);
    std::unique_ptr<XambIAX2Frame> f(ReceivedFrame(bad));
    EXPECT_FALSE(f->DecryptInPlace(&info)) << cipherLength;
    EXPECT_EQ(FrameBytes(*f), bad);  // untouched
  }
  // a wrong key fails the repeated source word: the frame stays as received
  EncryptionInfo other;
  ASSERT_TRUE(other.SetKeyFromHexString(kKeyB));
  // A body of 30 makes 40 bytes after the prefix and 64 of cipher text. The length is valid, so
  // the refusal under the other key can come from the content alone.
  std::unique_ptr<XambIAX2Frame> sent(ReceivedFrame(ClearFullFrame(30)));
  ASSERT_TRUE(sent->EncryptContents(&info));
  std::unique_ptr<XambIAX2Frame> received(ReceivedFrame(FrameBytes(*sent)));
  EXPECT_FALSE(received->DecryptInPlace(&other));
  EXPECT_EQ(FrameBytes(*received), FrameBytes(*sent));
  // This works because the failed attempt left the cipher text as it was. Trying several keys in
  // turn on one frame depends on that.
  ASSERT_TRUE(received->DecryptInPlace(&info));
  EXPECT_EQ(FrameBytes(*received), ClearFullFrame(30));
  // One byte below the 14 of a full header, although the full-frame bit is set.
  std::vector<uint8_t> tooShort(13, 0x80);
  std::unique_ptr<XambIAX2Frame> small(ReceivedFrame(tooShort));
  EXPECT_FALSE(small->IsEncryptedFullFrame());
}

TEST(Iax2Encryption, CandidateSearchFindsTheKeyAndRefusesOthers)
{
  EncryptionInfo info;
  ASSERT_TRUE(info.SetKeyFromHexString(kKeyC));
  const std::vector<uint8_t> plain = ClearFullFrame(25);
  std::unique_ptr<XambIAX2Frame> sent(ReceivedFrame(plain));
  ASSERT_TRUE(sent->EncryptContents(&info));
  const std::vector<uint8_t> wire = FrameBytes(*sent);

  std::unique_ptr<XambIAX2Frame> received(ReceivedFrame(wire));
  ASSERT_TRUE(received->IsEncryptedFullFrame());
  PStringArray candidates;
  // An entry that cannot be converted is passed over and must not end the search.
  candidates.AppendString(PString("not hex"));
  candidates.AppendString(PString(kKeyA));
  candidates.AppendString(PString(kKeyB));
  // The right key comes last, so the search has to get past an unusable entry and two wrong keys
  // first.
  candidates.AppendString(PString(kKeyC));
  // The record found is a new object that the caller must delete; no match gives null.
  std::unique_ptr<EncryptionInfo> found(received->FindMatchingEncryptionKey(candidates));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->GetKeyAsHexString(), PString(kKeyC));
  EXPECT_EQ(FrameBytes(*received), wire);  // the search leaves the frame alone

  PStringArray wrong;
  wrong.AppendString(PString(kKeyA));
  wrong.AppendString(PString(kKeyB));
  EXPECT_EQ(received->FindMatchingEncryptionKey(wrong), nullptr);
  EXPECT_EQ(FrameBytes(*received), wire);

  EncryptionInfo wrongKey;
  ASSERT_TRUE(wrongKey.SetKeyFromHexString(kKeyB));
  // Null reports the wrong key, and the received frame can still be used: the next call builds
  // from the same object with the right key.
  EXPECT_EQ(received->DecryptAndBuildFrame(&wrongKey), nullptr);

  std::unique_ptr<XambIAX2Frame> built(received->DecryptAndBuildFrame(found.get()));
  ASSERT_NE(built, nullptr);
  ASSERT_TRUE(built->IsFullFrame());
  // The built frame holds the clear bytes, with the pad removed.
  EXPECT_EQ(FrameBytes(*built), plain);
}

TEST(Iax2Encryption, KeyTextConversion)
{
  // Digits of both cases are accepted, two to a byte.
  std::unique_ptr<PBYTEArray> bytes(EncryptionInfo::ConvertKeyFromHexString(PString("0A1b")));
  ASSERT_NE(bytes, nullptr);
  ASSERT_EQ(bytes->GetSize(), 2);
  EXPECT_EQ((*bytes)[0], 0x0A);
  EXPECT_EQ((*bytes)[1], 0x1B);
  // An odd number of digits and a character outside the hex range give null, not a partial key.
  for (const char* bad : {"", "0A1", "0G"})
    EXPECT_EQ(EncryptionInfo::ConvertKeyFromHexString(PString(bad)), nullptr) << bad;

  EncryptionInfo info;
  EXPECT_EQ(info.GetKeyAsHexString(), PString(""));
  // 30 and 34 digits are well-formed hex for 15 and 17 bytes, so it is the length that gets them
  // refused.
  EXPECT_FALSE(info.SetKeyFromHexString(PString(std::string(30, 'a'))));
  EXPECT_FALSE(info.SetKeyFromHexString(PString(std::string(34, 'a'))));
  EXPECT_EQ(info.GetKeyBytes(), nullptr);
  EXPECT_TRUE(info.SetKeyFromHexString(PString(kKeyB)));
  EXPECT_EQ(info.GetKeyAsHexString(), PString("f0e0d0c0b0a090807060504030201000"));
  uint8_t block[16] = {};
  EXPECT_FALSE(info.Encrypt(block, block, 16));  // below 32 bytes
  std::ostringstream printed;
  printed << info;
  // The search text is in lower case because that is how the record gives its key back.
  EXPECT_EQ(printed.str().find("f0e0"), std::string::npos);
}

TEST(Iax2Encryption, OneKeyManyThreads)
{
  // The key record is shared by a call's threads, which take turns on its contexts.
  EncryptionInfo info;
  // The key is set before the threads start, so they share a record whose key does not change
  // while they run.
  ASSERT_TRUE(info.SetKeyFromHexString(kKeyA));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // t is captured by value because the loop changes it while earlier threads run. info and
  // failures are shared by reference and outlive the threads thanks to the joins below.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&info, &failures, t] {
      for (int i = 0; i < 200; ++i) {
        // Sizes run from 0 to 69 over the four threads, so different pad lengths are in use at the
        // same time. A mix-up of two threads' cipher state would damage the bytes.
        const std::vector<uint8_t> plain = ClearFullFrame(size_t(t * 10 + i % 40));
        std::unique_ptr<XambIAX2Frame> f(ReceivedFrame(plain));
        if (!f->EncryptContents(&info) || !f->DecryptInPlace(&info) || FrameBytes(*f) != plain)
          ++failures;
      }
    });
  // The counter is read and the shared record destroyed only after the last thread has ended.
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(Iax2Encryption, ReusedContextsFollowTheKey)
{
  // The contexts a record keeps serve only the key it holds now: after a
  // new key, or none, nothing goes out under the old one.
  EncryptionInfo info;
  const std::vector<uint8_t> plain = ClearFullFrame(40);
  // kKeyA comes back after kKeyB, so a context left over from either earlier key would be noticed.
  for (const char* hex : {kKeyA, kKeyB, kKeyA, kKeyC}) {
    ASSERT_TRUE(info.SetKeyFromHexString(hex));
    for (int round = 0; round < 2; ++round) {  // the second frame reuses the contexts
      std::unique_ptr<XambIAX2Frame> frame(ReceivedFrame(plain));
      ASSERT_TRUE(frame->EncryptContents(&info));
      const std::vector<uint8_t> wire = FrameBytes(*frame);
      // Encrypting and decrypting with one stale key would still round-trip. Only the separate
      // cipher, given the key just set, shows which key the bytes went out under.
      const std::vector<uint8_t> body = ReferenceDecrypt(KeyBytes(hex), wire.data() + 4, wire.size() - 4);
      // Stepping back 40 bytes from the end needs at least that many. Here the frame has 50 bytes
      // after its prefix, and a pad of 30 makes 80.
      ASSERT_GE(body.size(), 40u);
      EXPECT_TRUE(std::equal(body.end() - 40, body.end(), plain.end() - 40)) << hex;
      ASSERT_TRUE(frame->DecryptInPlace(&info));
      EXPECT_EQ(FrameBytes(*frame), plain);
    }
  }
  EXPECT_FALSE(info.SetKeyFromHexString(PString(std::string(30, 'a'))));  // a short key clears the old one
  std::unique_ptr<XambIAX2Frame> frame(ReceivedFrame(plain));
  // Without a key the call fails and the frame keeps its clear bytes, so a caller has to look at
  // the result before sending.
  EXPECT_FALSE(frame->EncryptContents(&info));
  EXPECT_EQ(FrameBytes(*frame), plain);
}
