// Transcoders: G.711, the factory, format selection and frame reuse.
#include <codec/g711codec.h>
#include <opal/transcoders.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Formats of a made-up codec family: a narrow-band and a wide-band codec
// and a 16 kHz linear format, like the Speex and PCM16KHZ pairs.
const OpalAudioFormat& Narrow()
{
  // A function-local static is built on first call, so the registrations further down can use this
  // format during static initialisation whatever the order. Narrow and Wide share payload type 35,
  // so only their other fields, such as the name, tell them apart.
  static const OpalAudioFormat f("TestNarrow", static_cast<RTP_DataFrame::PayloadTypes>(35), "T", 20, 160, 1, 1, 256,
                                 8000);
  return f;
}
const OpalAudioFormat& Wide()
{
  static const OpalAudioFormat f("TestWide", static_cast<RTP_DataFrame::PayloadTypes>(35), "T", 40, 320, 1, 1, 256,
                                 16000);
  return f;
}
const OpalAudioFormat& Pcm16k()
{
  static const OpalAudioFormat f("TestPCM16KHZ", RTP_DataFrame::MaxPayloadType, "", 16, 4, 120, 15, 256, 16000);
  return f;
}

// Copies the payload; an empty input leaves the output frame untouched
// except for its size, like a decoder making a silent frame after a header.
class Copy : public OpalTranscoder {
 public:
  Copy(const OpalMediaFormat& in, const OpalMediaFormat& out) : OpalTranscoder(in, out) {}
  // The direction flag is ignored: a copy has the same frame size on both sides.
  PINDEX GetOptimalDataFrameSize(bool) const override { return 16; }
  bool Convert(const RTP_DataFrame& input, RTP_DataFrame& output) override
  {
    if (input.GetPayloadSize() == 0) {
      // Only the size is set and no byte is written, so whatever the caller left in the frame
      // stays visible. A frame still holding 6 bytes stays at 6; one that arrives empty becomes 4.
      output.SetPayloadSize(std::max<PINDEX>(output.GetPayloadSize(), 4));
      return true;
    }
    // The output must have room for the whole input before the copy writes into it.
    output.SetPayloadSize(input.GetPayloadSize());
    std::memcpy(output.GetPayloadPtr(), input.GetPayloadPtr(), static_cast<size_t>(input.GetPayloadSize()));
    return true;
  }
};

// Each of these four types fixes its format pair in a default constructor, so an object can be
// made without arguments.
struct NarrowToPcm : Copy {
  NarrowToPcm() : Copy(Narrow(), OpalPCM16) {}
};
struct PcmToNarrow : Copy {
  PcmToNarrow() : Copy(OpalPCM16, Narrow()) {}
};
struct WideToPcm16k : Copy {
  WideToPcm16k() : Copy(Wide(), Pcm16k()) {}
};
struct Pcm16kToWide : Copy {
  Pcm16kToWide() : Copy(Pcm16k(), Wide()) {}
};

// Narrow is joined only to PCM-16 and Wide only to the 16 kHz format. The tests below depend on
// the gaps: adding Wide to PCM-16, or Narrow to the 16 kHz format, would break the checks that
// expect no transcoder or no choice.
OPAL_REGISTER_TRANSCODER(NarrowToPcm, Narrow(), OpalPCM16);
OPAL_REGISTER_TRANSCODER(PcmToNarrow, OpalPCM16, Narrow());
OPAL_REGISTER_TRANSCODER(WideToPcm16k, Wide(), Pcm16k());
OPAL_REGISTER_TRANSCODER(Pcm16kToWide, Pcm16k(), Wide());

OpalMediaFormatList List(std::initializer_list<const char*> names)
{
  OpalMediaFormatList list;
  for (const char* n : names)
    list += n;
  return list;
}

}  // namespace

TEST(G711, EveryCodeSurvivesDecodeAndEncode)
{
  // The counter is an int because a BYTE would wrap from 255 to 0 and the loop would not end.
  for (int code = 0; code < 256; ++code) {
    EXPECT_EQ(G711_EncodeALaw(G711_DecodeALaw(static_cast<BYTE>(code))), code) << "A-law " << code;
    if (code != 0x7f) {  // mu-law "negative zero" decodes to 0, which encodes as 0xff
      EXPECT_EQ(G711_EncodeULaw(G711_DecodeULaw(static_cast<BYTE>(code))), code) << "mu-law " << code;
    }
  }
}

TEST(G711, KnownValuesAndErrorBounds)
{
  // Worked mu-law example: 1000 plus the bias 132 is 1132, which lies in segment 3 with mantissa
  // 1; that gives 0x31, and inverting the bits gives 0xce. The extremes matter because -32768 has
  // no positive counterpart in 16 bits.
  struct Case {
    short sample;
    BYTE ulaw;
    BYTE alaw;
  } cases[] = {{0, 0xff, 0xd5}, {-1, 0x7f, 0x55}, {32767, 0x80, 0xaa}, {-32768, 0x00, 0x2a}, {1000, 0xce, 0xfa}};
  for (const auto& c : cases) {
    EXPECT_EQ(G711_EncodeULaw(c.sample), c.ulaw) << c.sample;
    EXPECT_EQ(G711_EncodeALaw(c.sample), c.alaw) << c.sample;
  }
  // Quantisation error stays within the segment step (at most 1/16 of the value, plus the bias).
  for (int s = -32768; s <= 32767; s += 37) {
    short v = static_cast<short>(s);
    // The flat limit of 1100 applies up to a magnitude of 15375; beyond it the proportional term
    // takes over and reaches 2188 at -32768. The subtraction is done in int, so it can't overflow.
    EXPECT_LE(std::abs(G711_DecodeULaw(G711_EncodeULaw(v)) - s), std::max(1100, std::abs(s) / 16 + 140)) << s;
    EXPECT_LE(std::abs(G711_DecodeALaw(G711_EncodeALaw(v)) - s), std::max(1100, std::abs(s) / 16 + 140)) << s;
  }
}

// A whole frame through each G.711 transcoder gives, sample for sample,
// what the single-sample conversions give: every code decoded, and a sweep
// of samples (the extremes included) encoded.
TEST(G711, FramesConvertSampleForSample)
{
  std::vector<BYTE> codes(256);
  for (int code = 0; code < 256; ++code)
    codes[size_t(code)] = static_cast<BYTE>(code);
  std::vector<short> samples;
  for (int s = -32768; s <= 32767; s += 97)
    samples.push_back(static_cast<short>(s));
  // Steps of 97 from -32768 end at 32707, so the largest sample has to be added by hand, making
  // 677 in all.
  samples.push_back(32767);

  // Pairs each format with its single-sample functions, which supply the expected values for the
  // frame conversions.
  struct Law {
    const char* name;
    OpalMediaFormat format;
    short (*decode)(BYTE);
    BYTE (*encode)(short);
  } laws[] = {{"mu-law", OpalG711_ULAW_64K, G711_DecodeULaw, G711_EncodeULaw},
              {"A-law", OpalG711_ALAW_64K, G711_DecodeALaw, G711_EncodeALaw}};
  for (const Law& law : laws) {
    // The caller owns what Create returns, and a pair without a transcoder gives nullptr, hence
    // the check before use.
    std::unique_ptr<OpalTranscoder> decoder(OpalTranscoder::Create(law.format, OpalPCM16));
    std::unique_ptr<OpalTranscoder> encoder(OpalTranscoder::Create(OpalPCM16, law.format));
    ASSERT_TRUE(decoder && encoder) << law.name;

    RTP_DataFrame coded(PINDEX(codes.size()));
    std::memcpy(coded.GetPayloadPtr(), codes.data(), codes.size());
    RTP_DataFrameList decoded;
    ASSERT_TRUE(decoder->ConvertFrames(coded, decoded)) << law.name;
    // Each code becomes one 16-bit sample, so 256 bytes turn into 512. This has to be an ASSERT
    // because the loop reads that many bytes.
    ASSERT_EQ(decoded[0].GetPayloadSize(), PINDEX(2 * codes.size())) << law.name;
    for (size_t i = 0; i < codes.size(); ++i) {
      short sample;
      // Copying the bytes out avoids reading a short through a byte pointer that may not be
      // aligned for it.
      std::memcpy(&sample, decoded[0].GetPayloadPtr() + 2 * i, sizeof(sample));
      EXPECT_EQ(sample, law.decode(codes[i])) << law.name << " code " << i;
    }

    RTP_DataFrame pcm(PINDEX(2 * samples.size()));
    std::memcpy(pcm.GetPayloadPtr(), samples.data(), 2 * samples.size());
    RTP_DataFrameList encoded;
    ASSERT_TRUE(encoder->ConvertFrames(pcm, encoded)) << law.name;
    ASSERT_EQ(encoded[0].GetPayloadSize(), PINDEX(samples.size())) << law.name;
    for (size_t i = 0; i < samples.size(); ++i)
      EXPECT_EQ(encoded[0].GetPayloadPtr()[i], law.encode(samples[i])) << law.name << " sample " << samples[i];
  }
}

TEST(G711, TranscodersComeFromTheFactory)
{
  std::unique_ptr<OpalTranscoder> encoder(OpalTranscoder::Create(OpalPCM16, OpalG711_ULAW_64K));
  std::unique_ptr<OpalTranscoder> decoder(OpalTranscoder::Create(OpalG711_ULAW_64K, OpalPCM16));
  ASSERT_TRUE(encoder && decoder);
  // True asks for the input side and false for the output side: one 16-bit sample in, one code
  // out.
  EXPECT_EQ(encoder->GetOptimalDataFrameSize(true), 2);
  EXPECT_EQ(encoder->GetOptimalDataFrameSize(false), 1);

  RTP_DataFrame pcm(8);
  const short samples[4] = {0, 1000, -1000, 32000};
  std::memcpy(pcm.GetPayloadPtr(), samples, sizeof(samples));
  RTP_DataFrameList coded, decoded;
  ASSERT_TRUE(encoder->ConvertFrames(pcm, coded));
  ASSERT_EQ(coded.GetSize(), 1);
  EXPECT_EQ(coded[0].GetPayloadSize(), 4);
  EXPECT_EQ(coded[0].GetPayloadType(), RTP_DataFrame::PCMU);
  ASSERT_TRUE(decoder->ConvertFrames(coded[0], decoded));
  ASSERT_EQ(decoded[0].GetPayloadSize(), 8);
  // The tolerance below grows with the sample: 1000 comes back as 988, well inside the 78 allowed,
  // while 0 still gets a margin of 16.
  short back[4];
  std::memcpy(back, decoded[0].GetPayloadPtr(), sizeof(back));
  for (int i = 0; i < 4; ++i)
    EXPECT_NEAR(back[i], samples[i], std::abs(samples[i]) / 16 + 16);

  // An empty payload gives one silent frame.
  RTP_DataFrame empty(0);
  // The list still holds the 4-byte frame from above, so the size must drop to one output frame.
  // 0xff is the mu-law code for sample 0.
  ASSERT_TRUE(encoder->ConvertFrames(empty, coded));
  EXPECT_EQ(coded[0].GetPayloadSize(), 1);
  EXPECT_EQ(coded[0].GetPayloadPtr()[0], 0xff);
}

TEST(OpalTranscoder, FactoryListsKeysAndMakesNewObjects)
{
  OpalTranscoderList keys = OpalTranscoderFactory::GetKeyList();
  // The order within a pair matters: input format first, output format second.
  auto has = [&keys](const OpalMediaFormat& a, const OpalMediaFormat& b) {
    return std::find(keys.begin(), keys.end(), OpalMediaFormatPair(a, b)) != keys.end();
  };
  EXPECT_TRUE(has(OpalG711_ULAW_64K, OpalPCM16));
  EXPECT_TRUE(has(OpalPCM16, OpalG711_ALAW_64K));
  EXPECT_TRUE(has(Wide(), Pcm16k()));
  EXPECT_FALSE(has(Wide(), OpalPCM16));

  std::unique_ptr<OpalTranscoder> t1(OpalTranscoder::Create(Wide(), Pcm16k()));
  std::unique_ptr<OpalTranscoder> t2(OpalTranscoder::Create(Wide(), Pcm16k()));
  ASSERT_TRUE(t1 && t2);
  // Both objects are alive here, so different addresses prove separate instances; a shared one
  // would be deleted twice by the two owners.
  EXPECT_NE(t1.get(), t2.get());
  EXPECT_EQ(t1->GetInputFormat(), Wide());
  // Create looks for a direct transcoder only and does not chain two through an intermediate
  // format.
  EXPECT_EQ(OpalTranscoder::Create(Narrow(), Pcm16k()), nullptr);
}

TEST(OpalTranscoder, SelectFormatsSearchOrder)
{
  // In the first case the shared format must win although it is listed last on both sides and a
  // transcoder from it to TestWide exists. In the last, TestWide leads only to the 16 kHz format
  // and TestNarrow is reached only from PCM-16, so no single intermediate fits.
  struct Case {
    OpalMediaFormatList src;
    OpalMediaFormatList dst;
    const char* srcChosen;  // nullptr: no choice
    const char* dstChosen;
  } cases[] = {
      // 1. a common format wins over any transcoder
      {List({"PCM-16", "TestPCM16KHZ"}), List({"TestWide", "TestPCM16KHZ"}), "TestPCM16KHZ", "TestPCM16KHZ"},
      // 2. one transcoder: narrow band picks PCM-16, wide band the 16 kHz format
      {List({"PCM-16", "TestPCM16KHZ"}), List({"TestNarrow"}), "PCM-16", "TestNarrow"},
      {List({"PCM-16", "TestPCM16KHZ"}), List({"TestWide"}), "TestPCM16KHZ", "TestWide"},
      // 3. two transcoders through an intermediate format
      {List({"G.711-uLaw-64k"}), List({"TestNarrow"}), "G.711-uLaw-64k", "TestNarrow"},
      // nothing joins them
      {List({"TestWide"}), List({"TestNarrow"}), nullptr, nullptr},
  };
  for (const auto& c : cases) {
    OpalMediaFormat src, dst;
    bool ok = OpalTranscoder::SelectFormats(OpalMediaFormat::DefaultAudioSessionID, c.src, c.dst, src, dst);
    EXPECT_EQ(ok, c.srcChosen != nullptr) << c.src << " / " << c.dst;
    // A wrong success is already reported above; the second condition keeps the null names out of
    // the comparisons.
    if (ok && c.srcChosen != nullptr) {
      EXPECT_EQ(src, c.srcChosen) << c.src << " / " << c.dst;
      EXPECT_EQ(dst, c.dstChosen) << c.src << " / " << c.dst;
    }
  }

  OpalMediaFormat intermediate;
  ASSERT_TRUE(OpalTranscoder::FindIntermediateFormat(OpalG711_ALAW_64K, Narrow(), intermediate));
  EXPECT_EQ(intermediate, OPAL_PCM16);
}

TEST(OpalTranscoder, ConvertFramesReusesTheOutputFrameWithItsContents)
{
  std::unique_ptr<OpalTranscoder> t(OpalTranscoder::Create(Wide(), Pcm16k()));
  ASSERT_TRUE(t);
  RTP_DataFrameList out;
  RTP_DataFrame in(6);
  std::memcpy(in.GetPayloadPtr(), "HEADER", 6);
  in.SetTimestamp(1234);
  ASSERT_TRUE(t->ConvertFrames(in, out));
  // Remembered so that the second conversion can be shown to use the same frame object, not just
  // an equal one.
  RTP_DataFrame* first = &out[0];
  EXPECT_EQ(first->GetTimestamp(), 1234u);

  // An empty (lost) frame: the converter keeps the previous header bytes,
  // so the frame must reach Convert neither shrunk nor cleared.
  RTP_DataFrame lost(0);
  // Passing the same list again is what offers the old frame for reuse; Copy then leaves its 6
  // bytes as they are.
  ASSERT_TRUE(t->ConvertFrames(lost, out));
  ASSERT_EQ(out.GetSize(), 1);
  EXPECT_EQ(&out[0], first);
  // Guards the comparison below, which reads 4 bytes.
  ASSERT_GE(out[0].GetPayloadSize(), 4);
  EXPECT_EQ(std::memcmp(out[0].GetPayloadPtr(), "HEAD", 4), 0);
}
