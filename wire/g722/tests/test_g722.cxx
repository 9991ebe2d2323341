// The G.722 core: the ITU-T conformance sequences, the QMF's sample order,
// the decoder modes, saturation, the two interfaces and the coding quality.
#include "g722TestSignals.h"

#include <g722/g722.h>

#include <testsupport/sourceFolder.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using namespace g722test;

namespace {

// The folder of the ITU-T test sequences: the one setting names when it is
// set and not empty, else shared/testdata/g722-itu in searchFrom or a folder
// above it; empty when there is none.
std::filesystem::path FindTestData(const char* setting, const std::filesystem::path& searchFrom)
{
  if (setting != nullptr && *setting != '\0')
    return setting;
  std::filesystem::path dir = searchFrom;
  for (; !dir.empty(); dir = dir.parent_path()) {
    std::filesystem::path candidate = dir / "shared" / "testdata" / "g722-itu";
    if (std::filesystem::is_directory(candidate))
      return candidate;
    if (dir == dir.parent_path())
      break;
  }
  return {};
}

// The ITU-T test sequences are read from the folder KS_G722_TESTDATA names,
// else from the source folder or a folder above it. They are not part of the
// repository.
std::filesystem::path TestDataFolder()
{
  return FindTestData(std::getenv("KS_G722_TESTDATA"), testsupport::SourceFolder());
}

// A sequence file: 16-bit big-endian words.
std::vector<uint16_t> ReadWords(const std::string& name)
{
  std::filesystem::path folder = TestDataFolder();
  std::ifstream in(folder / name, std::ios::binary);
  std::vector<uint16_t> words;
  unsigned char b[2];
  while (in.read(reinterpret_cast<char*>(b), 2))
    words.push_back(static_cast<uint16_t>((b[0] << 8) | b[1]));
  return words;
}

int16_t Signed(uint16_t w)
{
  return static_cast<int16_t>(w);
}

// The conformance tests skip, saying where the sequences belong, when their
// folder is not found (a clone with no shared folder beside it has none).
class G722Conformance : public ::testing::Test {
 protected:
  void SetUp() override
  {
    const std::filesystem::path folder = TestDataFolder();
    if (!folder.empty() && std::filesystem::is_regular_file(folder / "bt1c1.xmt"))
      return;
    const std::string where = "the ITU-T G.722 test sequences (bt1c1.xmt and the others) were not found" +
        (folder.empty() ? std::string() : " in '" + folder.string() + "'") +
        ": put them in shared/testdata/g722-itu in the source folder or a folder above it, or name their folder "
        "in KS_G722_TESTDATA";
    GTEST_SKIP() << where;
  }
};

}  // namespace

// An empty KS_G722_TESTDATA counts as unset: the search of the folders above
// goes on, rather than looking in a folder named "".
TEST(G722TestData, AnEmptySettingCountsAsUnset)
{
  char pattern[] = "/tmp/ks_g722_dataXXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path root = pattern;
  const std::filesystem::path data = root / "shared" / "testdata" / "g722-itu";
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(root / "src" / "tree");
  const struct {
    const char* setting;
    std::filesystem::path expected;
  } cases[] = {{nullptr, data}, {"", data}, {"/elsewhere/g722", "/elsewhere/g722"}};
  for (const auto& c : cases)
    EXPECT_EQ(FindTestData(c.setting, root / "src" / "tree"), c.expected)
        << (c.setting == nullptr ? "unset" : "'" + std::string(c.setting) + "'");
  std::filesystem::remove_all(root);
}

// The encoders reproduce the code files word for word, reset words included.
TEST_F(G722Conformance, SubBandEncodersReproduceTheCodeFiles)
{
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {{"bt1c1.xmt", "bt2r1.cod"}, {"bt1c2.xmt", "bt2r2.cod"}};
  for (const auto& c : cases) {
    std::vector<uint16_t> in = ReadWords(c.input), expected = ReadWords(c.expected);
    ASSERT_FALSE(in.empty()) << c.input << " not found under '" << TestDataFolder() << "'";
    ASSERT_EQ(in.size(), expected.size()) << c.input;
    G722State st;
    std::memset(&st, 0x5a, sizeof(st));  // the reset words must clear everything used
    int mismatches = 0;
    for (size_t i = 0; i < in.size(); ++i) {
      int rs = in[i] & 1;
      int16_t x = static_cast<int16_t>(Signed(in[i]) >> 1);
      int16_t il = lsbcod(x, rs, &st);
      int16_t ih = hsbcod(x, rs, &st);
      uint16_t word = rs ? 1 : static_cast<uint16_t>(((ih << 6) | il) << 8);
      if (word != expected[i] && ++mismatches <= 5)
        ADD_FAILURE() << c.input << " word " << i << ": " << std::hex << word << " expected " << expected[i];
    }
    EXPECT_EQ(mismatches, 0) << c.input;
  }
}

// The decoders in modes 1, 2 and 3 reproduce the lower-band output files,
// and the higher-band decoder its own file.
TEST_F(G722Conformance, SubBandDecodersReproduceTheOutputFilesInEveryMode)
{
  const char* inputs[] = {"bt2r1.cod", "bt2r2.cod", "bt1d3.cod"};
  const char* stems[] = {"bt3l1", "bt3l2", "bt3l3"};
  const char* highs[] = {"bt3h1.rc0", "bt3h2.rc0", "bt3h3.rc0"};
  for (int f = 0; f < 3; ++f) {
    std::vector<uint16_t> in = ReadWords(inputs[f]);
    ASSERT_FALSE(in.empty()) << inputs[f] << " not found under '" << TestDataFolder() << "'";
    for (int mode = 1; mode <= 3; ++mode) {
      std::vector<uint16_t> low = ReadWords(std::string(stems[f]) + ".rc" + std::to_string(mode));
      std::vector<uint16_t> high = ReadWords(highs[f]);
      ASSERT_EQ(low.size(), in.size());
      ASSERT_EQ(high.size(), in.size());
      G722State st;
      std::memset(&st, 0xa5, sizeof(st));
      int mismatches = 0;
      for (size_t i = 0; i < in.size(); ++i) {
        int rs = in[i] & 1;
        int16_t code = static_cast<int16_t>(in[i] >> 8);
        int16_t rl = lsbdec(code & 63, mode, rs, &st);
        int16_t rh = hsbdec(code >> 6, rs, &st);
        uint16_t lw = rs ? 1 : static_cast<uint16_t>(rl * 2);
        uint16_t hw = rs ? 1 : static_cast<uint16_t>(rh * 2);
        if ((lw != low[i] || hw != high[i]) && ++mismatches <= 5)
          ADD_FAILURE() << inputs[f] << " mode " << mode << " word " << i << ": " << std::hex << lw << "/" << hw
                        << " expected " << low[i] << "/" << high[i];
      }
      EXPECT_EQ(mismatches, 0) << inputs[f] << " mode " << mode;
    }
  }
}

// An impulse through the transmit QMF shows which coefficients meet the
// first and the second sample of a pair, and through the receive QMF which
// output sample comes first. From the Recommendation's equations, with the
// QMF coefficients h0..h23 and an impulse of 16384 (half scale):
//   xL(j) = xA + xB, xH(j) = xA - xB, xA = sum h(2i) x(j-2i), xB = sum h(2i+1) x(j-2i-1)
// so after k pairs an impulse in the second (newer) sample gives
// xL = xH = h(2k), and one in the first sample xL = -xH = h(2k+1).
// On the receive side xout(j) = 2 sum h(2i) (rL - rH)(j-i) comes first and
// xout(j+1) = 2 sum h(2i+1) (rL + rH)(j-i) second, here at 8 x h.
TEST(G722Qmf, ImpulsesMeetTheCoefficientsInTheRecommendationsOrder)
{
  const int h[24] = {3,    -11, -11,  53,   12,  -156, 32,   362, -210, -805, 951, 3876,
                     3876, 951, -805, -210, 362, 32,   -156, 12,  53,   -11,  -11, 3};
  for (int first = 0; first < 2; ++first) {
    G722State st;
    G722ResetEncoder(&st);
    for (int k = 0; k < 12; ++k) {
      int16_t x0 = k == 0 && first ? 16384 : 0;
      int16_t x1 = k == 0 && !first ? 16384 : 0;
      int16_t xl, xh;
      qmf_tx(x0, x1, &xl, &xh, &st);
      int expectedLow = first ? h[2 * k + 1] : h[2 * k];
      int expectedHigh = first ? -h[2 * k + 1] : h[2 * k];
      EXPECT_EQ(xl, expectedLow) << "first=" << first << " pair " << k;
      EXPECT_EQ(xh, expectedHigh) << "first=" << first << " pair " << k;
    }
  }
  for (int highBand = 0; highBand < 2; ++highBand) {
    G722State st;
    G722ResetDecoder(&st);
    for (int k = 0; k < 12; ++k) {
      int16_t rl = k == 0 && !highBand ? 16384 : 0;
      int16_t rh = k == 0 && highBand ? 16384 : 0;
      int16_t out1, out2;
      qmf_rx(rl, rh, &out1, &out2, &st);
      EXPECT_EQ(out1, (highBand ? -8 : 8) * h[2 * k]) << "high=" << highBand << " pair " << k;
      EXPECT_EQ(out2, 8 * h[2 * k + 1]) << "high=" << highBand << " pair " << k;
    }
  }
}

// Random octets: modes ignore the lower-band code bits they do not carry,
// 0 decodes like 1, 7 like 3, and 1, 2, 3 differ.
TEST(G722Decode, ModesUseTheirShareOfTheLowerBandCode)
{
  std::mt19937 rng(7);
  std::vector<uint8_t> code(4000);
  for (uint8_t& c : code)
    c = static_cast<uint8_t>(rng());
  auto flipped = [&code](uint8_t mask) {
    std::vector<uint8_t> f = code;
    for (uint8_t& c : f)
      c ^= mask;
    return f;
  };
  std::vector<int16_t> m1 = Decode(code, 1), m2 = Decode(code, 2), m3 = Decode(code, 3);
  EXPECT_NE(m1, m2);
  EXPECT_NE(m2, m3);
  EXPECT_NE(m1, m3);
  EXPECT_EQ(Decode(code, 0), m1);
  EXPECT_EQ(Decode(code, 7), m3);
  EXPECT_EQ(Decode(flipped(0x01), 2), m2);
  EXPECT_EQ(Decode(flipped(0x03), 3), m3);
  EXPECT_NE(Decode(flipped(0x01), 1), m1);
  EXPECT_NE(Decode(flipped(0x02), 2), m2);
  EXPECT_NE(Decode(flipped(0x04), 3), m3);
}

// Full-scale square waves saturate without wrapping round: past the codec
// delay, the middle half of every decoded plateau keeps the input's sign.
TEST(G722Decode, FullScaleSquareWavesKeepTheirSign)
{
  for (double freq : {50.0, 100.0, 137.0, 200.0}) {
    for (bool startHigh : {true, false}) {
      std::vector<int16_t> in = SquareWave(16000, freq, 32767);
      if (!startHigh)
        for (int16_t& s : in)
          s = s > 0 ? -32768 : 32767;
      for (int mode = 1; mode <= 3; ++mode) {
        std::vector<int16_t> out = Decode(Encode(in), mode);
        double half = 8000.0 / freq;  // samples per plateau
        int wrong = 0;
        for (int p = 0; (p + 1) * half < in.size() - kCodecDelay; ++p) {
          int from = static_cast<int>(p * half + half / 4), to = static_cast<int>(p * half + 3 * half / 4);
          for (int i = from; i < to; ++i)
            if ((in[i] > 0) != (out[i + kCodecDelay] > 0))
              ++wrong;
        }
        EXPECT_EQ(wrong, 0) << freq << " Hz, starting " << (startHigh ? "high" : "low") << ", mode " << mode;
      }
    }
  }
}

// The two interfaces are one codec, and the state carries across calls.
TEST(G722Interfaces, BuildingBlocksAgreeWithTheBufferInterface)
{
  std::vector<int16_t> pcm = BandNoise(1601, 100, 7000, -3, 11);
  std::vector<uint8_t> octets = Encode(pcm);
  ASSERT_EQ(octets.size(), 800u);

  // g722_encode, and the buffer encoder in pieces (odd last sample ignored).
  G722State a, b;
  G722ResetEncoder(&a);
  G722ResetEncoder(&b);
  std::vector<uint8_t> viaLoop(800), viaPieces(800);
  EXPECT_EQ(g722_encode(pcm.data(), viaLoop.data(), 1601, &a), 800);
  EXPECT_EQ(G722Encode(pcm.data(), viaPieces.data(), 80, &b), 40);
  EXPECT_EQ(G722Encode(pcm.data() + 80, viaPieces.data() + 40, 80, &b), 40);
  EXPECT_EQ(G722Encode(pcm.data() + 160, viaPieces.data() + 80, 1441, &b), 720);
  EXPECT_EQ(viaLoop, octets);
  EXPECT_EQ(viaPieces, octets);

  // 0 or 1 samples: nothing written, state unchanged.
  G722State before = b;
  uint8_t untouched = 0xee;
  EXPECT_EQ(G722Encode(pcm.data(), &untouched, 1, &b), 0);
  EXPECT_EQ(G722Encode(pcm.data(), &untouched, 0, &b), 0);
  EXPECT_EQ(untouched, 0xee);
  EXPECT_EQ(std::memcmp(&before, &b, sizeof(b)), 0);

  // The decoder's blocks octet by octet in mode 1.
  std::vector<int16_t> decoded = Decode(octets, 1);
  G722State d;
  G722ResetDecoder(&d);
  EXPECT_EQ(G722Decode(octets.data(), nullptr, 1, 0, &d), 0);
  std::vector<int16_t> viaBlocks(decoded.size());
  for (size_t i = 0; i < octets.size(); ++i) {
    int16_t rl = lsbdec(octets[i] & 63, 1, 0, &d);
    int16_t rh = hsbdec(octets[i] >> 6, 0, &d);
    qmf_rx(rl, rh, &viaBlocks[2 * i], &viaBlocks[2 * i + 1], &d);
  }
  EXPECT_EQ(viaBlocks, decoded);
}

// The reset flags do what the reset functions do, on any earlier content,
// and a reset encoder starts from a zero QMF delay line.
TEST(G722Interfaces, ResetFlagsEqualTheResetFunctions)
{
  for (int fill : {0x00, 0x5a, 0xff}) {
    G722State viaFunction, viaFlags;
    std::memset(&viaFunction, fill, sizeof(viaFunction));
    std::memset(&viaFlags, fill, sizeof(viaFlags));
    G722ResetEncoder(&viaFunction);
    EXPECT_EQ(lsbcod(1234, 1, &viaFlags), 0);
    EXPECT_EQ(hsbcod(1234, 1, &viaFlags), 0);
    EXPECT_EQ(std::memcmp(&viaFunction, &viaFlags, sizeof(G722State)), 0) << "encoder, fill " << fill;

    std::memset(&viaFunction, fill, sizeof(viaFunction));
    std::memset(&viaFlags, fill, sizeof(viaFlags));
    G722ResetDecoder(&viaFunction);
    EXPECT_EQ(lsbdec(17, 1, 1, &viaFlags), 0);
    EXPECT_EQ(hsbdec(2, 1, &viaFlags), 0);
    EXPECT_EQ(std::memcmp(&viaFunction, &viaFlags, sizeof(G722State)), 0) << "decoder, fill " << fill;
  }

  // A used encoder, reset, codes silence as a fresh one does.
  std::vector<int16_t> loud = SquareWave(800, 300, 20000), silence(320, 0);
  G722State used;
  G722ResetEncoder(&used);
  std::vector<uint8_t> scratch(400), afterReset(160);
  G722Encode(loud.data(), scratch.data(), 800, &used);
  G722ResetEncoder(&used);
  G722Encode(silence.data(), afterReset.data(), 320, &used);
  EXPECT_EQ(afterReset, Encode(silence));
}

// Coding quality after aligning the codec delay, on band-limited signals.
TEST(G722Quality, SignalToNoiseRatioPerMode)
{
  const struct {
    const char* name;
    std::vector<int16_t> signal;
    double minimum[3];  // modes 1, 2, 3
  } cases[] = {
      {"50-7000 Hz sweep at -10 dBFS", ToneSweep(5 * 16000, 50, 7000, -10), {25, 25, 25}},
      {"100-3400 Hz noise, peak -6 dBFS", BandNoise(5 * 16000, 100, 3400, -6, 3), {27, 22, 16}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> code = Encode(c.signal);
    for (int mode = 1; mode <= 3; ++mode) {
      double snr = Snr(c.signal, Decode(code, mode), kCodecDelay);
      EXPECT_GE(snr, c.minimum[mode - 1]) << c.name << ", mode " << mode;
      RecordProperty(std::string(c.name) + " mode " + std::to_string(mode), std::to_string(snr));
      std::printf("SNR %s, mode %d: %.1f dB\n", c.name, mode, snr);
    }
    // Without the alignment the comparison is meaningless.
    EXPECT_LT(Snr(c.signal, Decode(code, 1), 0), 10) << c.name;
  }
}
