// The factory holds the program's 112 transcoder pairs and makes working
// transcoders from them; the formats carry their parameters.
#include "codecTestSupport.h"

#include <codecs/pcmFormats.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>

using namespace codectest;

namespace {

// The coded formats and the PCM format each is registered with.
const std::vector<std::pair<std::string, std::string>>& CodedFormats()
{
  // The list is built once, on the first call, by a lambda that runs at once; later calls return a
  // reference to the same vector, so the tests can loop over it without a copy.
  static const std::vector<std::pair<std::string, std::string>> formats = [] {
    std::vector<std::pair<std::string, std::string>> f = {{"G.722-64.00k", "PCM16KHZ"},
                                                          {"G.722LL-64.00k", "PCM16KHZ"},
                                                          {"linear-256.00k", "PCM16KHZ"},
                                                          {"linear-512.00k", "PCM32KHZ"}};
    for (const char* n : {"2.15k", "3.95k", "5.95k", "8.00k", "11.00k", "15.00k", "18.20k", "24.60k"})
      f.push_back({std::string("SpeexNarrow-") + n, "PCM-16"});
    // The three wideband variants share one list of rates, so a rate added here adds three
    // formats, or six pairs, and the counts checked below must change with it.
    for (const char* n :
         {"3.95k", "5.65k", "7.75k", "9.80k", "12.80k", "16.80k", "20.60k", "23.80k", "27.80k", "34.20k", "42.20k"}) {
      f.push_back({std::string("SpeexWide-") + n, "PCM16KHZ"});
      f.push_back({std::string("SpeexWideABR-") + n, "PCM16KHZ"});
      f.push_back({std::string("SpeexWideVBR-") + n, "PCM16KHZ"});
    }
    for (const char* n :
         {"3.95k", "7.45k", "9.55k", "11.60k", "14.60k", "18.60k", "22.40k", "25.60k", "29.60k", "36.00k", "44.00k"})
      f.push_back({std::string("SpeexUWide-") + n, "PCM32KHZ"});
    return f;
  }();
  return formats;
}

// True for the names whose coded size varies from frame to frame; the round-trip test then reads
// the length from the payload instead of computing it.
bool IsUnitFormat(const std::string& name)
{
  return name.find("ABR") != std::string::npos || name.find("VBR") != std::string::npos;
}

}  // namespace

TEST(TranscoderRegistration, FactoryHoldsExactlyTheProgramsPairs)
{
  std::set<std::pair<std::string, std::string>> expected, registered;
  for (const auto& [coded, pcm] : CodedFormats()) {
    expected.insert({coded, pcm});
    expected.insert({pcm, coded});
  }
  // The sum is 4 fixed formats, 8 narrowband, 3 times 11 wideband and 11 ultra-wideband, which
  // makes 56. The set drops duplicates, so 112 entries also prove that no format is listed twice.
  ASSERT_EQ(CodedFormats().size(), 56u);
  ASSERT_EQ(expected.size(), 112u);
  for (const OpalMediaFormatPair& key : OpalTranscoderFactory::GetKeyList()) {
    std::string in = key.GetInputFormat().GetName().c_str(), out = key.GetOutputFormat().GetName().c_str();
    // rfind with position 0 matches only at the start of the name, so this is a prefix test; one
    // matching side is enough to leave the pair out.
    if (in.rfind("G.711", 0) == 0 || out.rfind("G.711", 0) == 0)
      continue;  // the compact OPAL's own
    registered.insert({in, out});
  }
  // Comparing whole sets fails on a missing pair as well as on an extra one.
  EXPECT_EQ(registered, expected);

  // Create must give null for a pair that is not registered, even when both formats exist: here a
  // codec with the wrong PCM rate, then coded to coded, then PCM to PCM.
  EXPECT_EQ(OpalTranscoder::Create(OpalMediaFormat("SpeexNarrow-8.00k"), GetOpalPCM16KHZ()), nullptr);
  EXPECT_EQ(OpalTranscoder::Create(OpalMediaFormat("G.722-64.00k"), OpalMediaFormat("G.722LL-64.00k")), nullptr);
  EXPECT_EQ(OpalTranscoder::Create(GetOpalPCM16KHZ(), GetOpalPCM32KHZ()), nullptr);
}

// Each pair converts 20 ms of PCM to its codec and back, in its frame sizes.
TEST(TranscoderRegistration, EveryPairConvertsBothWays)
{
  for (const auto& [coded, pcm] : CodedFormats()) {
    OpalMediaFormat codedFormat(coded.c_str()), pcmFormat(pcm.c_str());
    Driver enc(OpalTranscoder::Create(pcmFormat, codedFormat)), dec(OpalTranscoder::Create(codedFormat, pcmFormat));
    ASSERT_NE(&enc.Get(), nullptr) << coded;
    ASSERT_NE(&dec.Get(), nullptr) << coded;
    // At 16000 Hz this is 320 samples of two bytes, 640 bytes; at 32000 Hz it is 1280.
    const size_t pcmBytes = pcmFormat.GetClockRate() / 50 * 2;  // 20 ms
    Bytes input = Concat(Header(0x21), SampleBytes(SpeechLike(pcmBytes / 2, pcmFormat.GetClockRate())));
    ASSERT_TRUE(enc.Convert(input)) << coded;
    Bytes codedPayload = enc.Output();
    // The payload is the 10-byte header, one length byte at index 10 and that many coded bytes, so
    // a length of 70 means 81 bytes in all. The minimum of 12 is asserted first because index 10
    // is read next.
    if (IsUnitFormat(coded)) {
      ASSERT_GE(codedPayload.size(), 12u) << coded;
      EXPECT_EQ(codedPayload.size(), 11u + codedPayload[10]) << coded;
    } else {
      // The division rounds down, so multiplying back shows whether 20 ms is a whole number of
      // encoder frames. With 640 bytes of PCM and 160-byte input frames there are 4 frames; at 40
      // coded bytes each, the payload must be 10 + 160 = 170 bytes.
      const size_t frames = pcmBytes / static_cast<size_t>(enc.Get().GetOptimalDataFrameSize(true));
      EXPECT_EQ(static_cast<PINDEX>(frames * static_cast<size_t>(enc.Get().GetOptimalDataFrameSize(true))),
                static_cast<PINDEX>(pcmBytes))
          << coded;
      EXPECT_EQ(enc.Get().GetOptimalDataFrameSize(false), codedFormat.GetFrameSize()) << coded;
      EXPECT_EQ(codedPayload.size(), 10 + frames * static_cast<size_t>(codedFormat.GetFrameSize())) << coded;
    }
    ASSERT_TRUE(dec.Convert(codedPayload)) << coded;
    Bytes decoded = dec.Output();
    // Only the length and the header are compared, since a lossy codec does not give back the same
    // samples.
    ASSERT_EQ(decoded.size(), 10 + pcmBytes) << coded;
    EXPECT_EQ(Bytes(decoded.begin(), decoded.begin() + 10), Header(0x21)) << coded;
  }
}

// Every request makes a new transcoder with a state of its own.
TEST(TranscoderRegistration, EachRequestMakesANewTranscoder)
{
  OpalMediaFormat speex("SpeexWide-27.80k");
  std::unique_ptr<OpalTranscoder> first(OpalTranscoder::Create(speex, GetOpalPCM16KHZ()));
  std::unique_ptr<OpalTranscoder> second(OpalTranscoder::Create(speex, GetOpalPCM16KHZ()));
  ASSERT_TRUE(first && second);
  // Both objects are still alive here, so different addresses mean two separate transcoders.
  EXPECT_NE(first.get(), second.get());
  EXPECT_STREQ(first->GetClass(), "Opal_Speex_W27k8_PCM");

  // A used encoder does not change what a new one makes.
  Bytes pcm = Concat(Header(0), SampleBytes(SpeechLike(320, 16000)));
  Driver used(OpalTranscoder::Create(GetOpalPCM16KHZ(), speex));
  // One 20 ms frame of other input gives this encoder a history before it gets the shared input.
  used.Convert(Concat(Header(0), SampleBytes(SpeechLike(320, 16000, 77))));
  Driver a(OpalTranscoder::Create(GetOpalPCM16KHZ(), speex)), b(OpalTranscoder::Create(GetOpalPCM16KHZ(), speex));
  Bytes fromA = a.ConvertOrEmpty(pcm);
  EXPECT_EQ(fromA, b.ConvertOrEmpty(pcm));
  // The same input must code differently after earlier audio, which shows that the encoder keeps
  // state between calls. It also guards the equality above, which would hold if all the outputs
  // were empty.
  EXPECT_NE(fromA, used.ConvertOrEmpty(pcm));
}

TEST(TranscoderRegistration, FormatParameters)
{
  // Frame time counts samples at the clock rate: 80 at 16000 Hz is 5 ms, and 40 bytes in 5 ms make
  // 64000 bit/s.
  const struct {
    const char* name;
    int payloadType;
    const char* encoding;
    PINDEX frameSize;
    unsigned frameTime, clockRate;
  } cases[] = {
      {"PCM16KHZ", 127, "", 16, 4, 16000},
      {"PCM32KHZ", 127, "", 16, 2, 32000},
      {"G.722-64.00k", 9, "G722", 40, 80, 16000},
      {"G.722LL-64.00k", 9, "G722", 8, 16, 16000},
      {"linear-256.00k", 96, "linear-256.00k", 32, 16, 16000},
      {"SpeexNarrow-8.00k", 35, "SPEEX", 20, 160, 8000},
      {"SpeexWide-27.80k", 35, "SPEEX", 70, 320, 16000},
      {"SpeexUWide-44.00k", 35, "SPEEX", 110, 640, 32000},
      {"SpeexWideABR-3.95k", 35, "SPEEX", 4100, 320, 16000},
      {"SpeexWideABR-20.60k", 35, "SPEEX", 4111, 320, 16000},
      {"SpeexWideVBR-3.95k", 35, "SPEEX", 4000, 320, 16000},
      {"SpeexWideVBR-42.20k", 35, "SPEEX", 4018, 320, 16000},
  };
  for (const auto& c : cases) {
    OpalMediaFormat f(c.name);
    ASSERT_TRUE(f.IsValid()) << c.name;
    EXPECT_EQ(f.GetPayloadType(), c.payloadType) << c.name;
    EXPECT_EQ(std::string(f.GetEncodingName().c_str()), c.encoding) << c.name;
    EXPECT_EQ(f.GetFrameSize(), c.frameSize) << c.name;
    EXPECT_EQ(f.GetFrameTime(), c.frameTime) << c.name;
    EXPECT_EQ(f.GetClockRate(), c.clockRate) << c.name;
  }
  EXPECT_EQ(OpalMediaFormat("G.722-64.00k").GetBandwidth(), 64000u);
  // The bandwidth follows from the declared frame size, not from the rate in the name: 4100 bytes
  // times 8 bits times 50 frames a second is 1640000, and 4000 bytes give 1600000.
  EXPECT_EQ(OpalMediaFormat("SpeexWideABR-3.95k").GetBandwidth(), 1640000u);
  EXPECT_EQ(OpalMediaFormat("SpeexWideVBR-3.95k").GetBandwidth(), 1600000u);
  // The second linear format asked for 96 too; the registry gave it a free
  // dynamic type instead.
  RTP_DataFrame::PayloadTypes second = OpalMediaFormat("linear-512.00k").GetPayloadType();
  EXPECT_NE(second, RTP_DataFrame::DynamicBase);
  // The exact number is left open; it only has to lie strictly between the two bounds.
  EXPECT_GT(second, RTP_DataFrame::DynamicBase);
  EXPECT_LT(second, RTP_DataFrame::MaxPayloadType);
}
