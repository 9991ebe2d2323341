// The Speex families: constant-rate frame sizes, bytes against a fresh
// libspeex encoder, multi-frame decoding, concealment, and the ABR/VBR
// units with their length check.
#include "codecTestSupport.h"

#include <codecs/pcmFormats.h>
#include <speexplus/speexplus.h>
#include <speexplus/speexUnits.h>

#include <ptlib/trace.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>

using namespace codectest;

namespace {

enum Kind { Cbr, Abr, Vbr };

struct Format {
  std::string name;
  Kind kind;
  unsigned rate;
  int quality;
  std::function<OpalTranscoder*()> decoder, encoder;
};

// Every Speex format of the program, from the code's own lists.
std::vector<Format> AllFormats()
{
  std::vector<Format> all;
#define CBR_ROW(token, name, rate, quality)                                             \
  all.push_back({name, Cbr, rate, quality, [] { return new Opal_Speex_##token##_PCM; }, \
                 [] { return new Opal_PCM_Speex_##token; }});
  SPEEX_PLUS_FORMATS(CBR_ROW)
#define UNIT_ROWS(token, rate, quality, abrSize, vbrSize)                                                    \
  all.push_back({"SpeexWideABR-" rate, Abr, 16000, quality, [] { return new Opal_Speex_ABR_##token##_PCM; }, \
                 [] { return new Opal_PCM_Speex_ABR_##token; }});                                            \
  all.push_back({"SpeexWideVBR-" rate, Vbr, 16000, quality, [] { return new Opal_Speex_VBR_##token##_PCM; }, \
                 [] { return new Opal_PCM_Speex_VBR_##token; }});
  SPEEX_UNIT_FORMATS(UNIT_ROWS)
  return all;
}

const SpeexMode* ModeFor(unsigned rate)
{
  return rate == 8000 ? &speex_nb_mode : (rate == 32000 ? &speex_uwb_mode : &speex_wb_mode);
}

// A libspeex encoder set up as the format's encoder should be.
void* FreshEncoder(const Format& f)
{
  void* enc = speex_encoder_init(ModeFor(f.rate));
  int quality = f.quality;
  if (f.kind == Vbr) {
    int on = 1;
    float q = static_cast<float>(f.quality);
    speex_encoder_ctl(enc, SPEEX_SET_VBR, &on);
    speex_encoder_ctl(enc, SPEEX_SET_VBR_QUALITY, &q);
  } else {
    speex_encoder_ctl(enc, SPEEX_SET_QUALITY, &quality);
  }
  if (f.kind == Abr) {
    int bitRate = 0;
    speex_encoder_ctl(enc, SPEEX_GET_BITRATE, &bitRate);
    speex_encoder_ctl(enc, SPEEX_SET_ABR, &bitRate);
  }
  return enc;
}

// One frame through a libspeex encoder, as bytes.
Bytes EncodeFrame(void* enc, std::vector<int16_t> samples)
{
  SpeexBits bits;
  speex_bits_init(&bits);
  speex_encode_int(enc, samples.data(), &bits);
  Bytes out(1000);
  out.resize(static_cast<size_t>(speex_bits_write(&bits, reinterpret_cast<char*>(out.data()), 1000)));
  speex_bits_destroy(&bits);
  return out;
}

// A libspeex decoder as the transcoders make it (perceptual enhancer on).
struct FreshDecoder {
  explicit FreshDecoder(unsigned rate) : state(speex_decoder_init(ModeFor(rate))), samples(rate / 50)
  {
    int on = 1;
    speex_decoder_ctl(state, SPEEX_SET_ENH, &on);
    speex_bits_init(&bits);
  }
  ~FreshDecoder()
  {
    speex_decoder_destroy(state);
    speex_bits_destroy(&bits);
  }
  // One frame from bytes, or concealment for nullptr.
  Bytes Decode(const Bytes* frame)
  {
    std::vector<int16_t> out(samples);
    if (frame == nullptr) {
      speex_decode_int(state, nullptr, out.data());
    } else {
      speex_bits_read_from(&bits, reinterpret_cast<const char*>(frame->data()), static_cast<int>(frame->size()));
      speex_decode_int(state, &bits, out.data());
    }
    return SampleBytes(out);
  }
  void* state;
  SpeexBits bits;
  size_t samples;
};

size_t PcmFrameBytes(unsigned rate)
{
  return rate / 50 * 2;
}

Bytes Slice(const Bytes& b, size_t from, size_t n)
{
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

// Units of PCM: header, 20 ms of samples, for each frame of the signal.
Bytes PcmUnits(const std::vector<int16_t>& signal, size_t frames)
{
  Bytes out;
  for (size_t i = 0; i < frames; ++i)
    out = Concat(out,
                 Concat(Header(static_cast<uint8_t>(16 * i)),
                        SampleBytes(std::vector<int16_t>(signal.begin() + 320 * i, signal.begin() + 320 * (i + 1)))));
  return out;
}

// Captures trace lines of level 2 while it lives.
class TraceCapture {
 public:
  TraceCapture()
  {
    PTrace::SetStream(&m_lines);
    PTrace::SetLevel(2);
  }
  ~TraceCapture()
  {
    PTrace::SetLevel(0);
    PTrace::SetStream(nullptr);
  }
  std::string Text() const { return m_lines.str(); }

 private:
  std::ostringstream m_lines;
};

}  // namespace

// The constant-rate frame sizes, pinned to what libspeex 1.2.1 writes.
TEST(SpeexTranscoder, ConstantRateFrameSizesAndBytesWritten)
{
  const std::map<std::string, int> bytes = {
      {"SpeexNarrow-2.15k", 6},   {"SpeexNarrow-3.95k", 10},  {"SpeexNarrow-5.95k", 15},  {"SpeexNarrow-8.00k", 20},
      {"SpeexNarrow-11.00k", 28}, {"SpeexNarrow-15.00k", 38}, {"SpeexNarrow-18.20k", 46}, {"SpeexNarrow-24.60k", 62},
      {"SpeexWide-3.95k", 10},    {"SpeexWide-5.65k", 15},    {"SpeexWide-7.75k", 20},    {"SpeexWide-9.80k", 25},
      {"SpeexWide-12.80k", 32},   {"SpeexWide-16.80k", 42},   {"SpeexWide-20.60k", 52},   {"SpeexWide-23.80k", 60},
      {"SpeexWide-27.80k", 70},   {"SpeexWide-34.20k", 86},   {"SpeexWide-42.20k", 106},  {"SpeexUWide-3.95k", 11},
      {"SpeexUWide-7.45k", 19},   {"SpeexUWide-9.55k", 24},   {"SpeexUWide-11.60k", 29},  {"SpeexUWide-14.60k", 37},
      {"SpeexUWide-18.60k", 47},  {"SpeexUWide-22.40k", 56},  {"SpeexUWide-25.60k", 64},  {"SpeexUWide-29.60k", 74},
      {"SpeexUWide-36.00k", 90},  {"SpeexUWide-44.00k", 110}};
  int seen = 0;
  for (const Format& f : AllFormats()) {
    if (f.kind != Cbr)
      continue;
    ++seen;
    ASSERT_TRUE(bytes.count(f.name)) << f.name;
    const int expected = bytes.at(f.name);
    EXPECT_EQ(OpalMediaFormat(f.name.c_str()).GetFrameSize(), expected) << f.name;
    EXPECT_EQ(SpeexFrameBytes(ModeFor(f.rate), f.quality), expected) << f.name;
    void* enc = FreshEncoder(f);
    EXPECT_EQ(EncodeFrame(enc, SpeechLike(f.rate / 50, f.rate)).size(), static_cast<size_t>(expected)) << f.name;
    speex_encoder_destroy(enc);
  }
  EXPECT_EQ(seen, 30);
}

// Every format's encoder writes what a fresh libspeex encoder at the same
// settings writes: the frames of constant-rate payloads, and the units
// (own header, length byte = bytes written) of ABR and VBR payloads.
TEST(SpeexTranscoder, EncodersMatchAFreshLibspeexEncoder)
{
  for (const Format& f : AllFormats()) {
    const size_t frames = 4;
    std::vector<int16_t> signal = SpeechLike(frames * f.rate / 50, f.rate, 9);
    Driver ours(f.encoder());
    void* fresh = FreshEncoder(f);
    Bytes expected;
    for (size_t i = 0; i < frames; ++i) {
      std::vector<int16_t> frame(signal.begin() + static_cast<long>(i * f.rate / 50),
                                 signal.begin() + static_cast<long>((i + 1) * f.rate / 50));
      Bytes coded = EncodeFrame(fresh, frame);
      if (f.kind == Cbr)
        expected = Concat(expected, coded);
      else
        expected =
            Concat(expected, Concat(Concat(Header(static_cast<uint8_t>(16 * i)), {uint8_t(coded.size())}), coded));
    }
    speex_encoder_destroy(fresh);

    Bytes out;
    if (f.kind == Cbr) {
      out = ours.ConvertOrEmpty(Concat(Header(0x55), SampleBytes(signal)));
      ASSERT_EQ(out.size(), kIvpPayloadHeaderSize + expected.size()) << f.name;
      EXPECT_EQ(Slice(out, 0, kIvpPayloadHeaderSize), Header(0x55)) << f.name;
      out.erase(out.begin(), out.begin() + kIvpPayloadHeaderSize);
    } else {
      out = ours.ConvertOrEmpty(PcmUnits(signal, frames));
    }
    EXPECT_EQ(out, expected) << f.name;
  }
}

// Several frames in one payload are read at their byte offsets (20 and 40
// after the header for three "SpeexNarrow-8.00k" frames); a payload of one
// frame after one of three gives one frame.
TEST(SpeexTranscoder, DecoderReadsEveryFrameOfAPayload)
{
  std::vector<int16_t> signal = SpeechLike(480, 8000, 2);
  Driver enc(new Opal_PCM_Speex_N8k);
  Bytes coded = enc.ConvertOrEmpty(Concat(Header(7), SampleBytes(signal)));
  ASSERT_EQ(coded.size(), kIvpPayloadHeaderSize + 60);

  FreshDecoder reference(8000);
  Bytes expected = Header(7);
  for (size_t offset : {0, 20, 40}) {
    Bytes frame = Slice(coded, kIvpPayloadHeaderSize + offset, 20);
    expected = Concat(expected, reference.Decode(&frame));
  }
  Driver dec(new Opal_Speex_N8k_PCM);
  EXPECT_EQ(dec.ConvertOrEmpty(coded), expected);

  Bytes one = Concat(Header(8), Slice(coded, kIvpPayloadHeaderSize, 20));
  Bytes frame = Slice(coded, kIvpPayloadHeaderSize, 20);
  EXPECT_EQ(dec.ConvertOrEmpty(one), Concat(Header(8), reference.Decode(&frame)));

  // A header alone gives the header; part of one gives it completed with zeros.
  EXPECT_EQ(dec.ConvertOrEmpty(Header(3)), Header(3));
  Bytes partial = Slice(Header(3), 0, 4);
  EXPECT_EQ(dec.ConvertOrEmpty(partial), Concat(partial, Bytes(6, 0)));
}

// Bytes that are no Speex stream: the decoder reads nothing past the
// payload and ends (each frame consumes at least one byte).
TEST(SpeexTranscoder, DecoderSurvivesGarbage)
{
  std::mt19937 rng(5);
  for (auto make : {std::function<OpalTranscoder*()>([] { return new Opal_Speex_N2k15_PCM; }),
                    std::function<OpalTranscoder*()>([] { return new Opal_Speex_W42k2_PCM; }),
                    std::function<OpalTranscoder*()>([] { return new Opal_Speex_UW3k95_PCM; })}) {
    Driver dec(make());
    for (size_t n : {11, 12, 50, 300}) {
      Bytes payload(n);
      for (uint8_t& b : payload)
        b = static_cast<uint8_t>(rng());
      Bytes out = dec.ConvertOrEmpty(payload);
      ASSERT_GE(out.size(), kIvpPayloadHeaderSize);
      EXPECT_EQ((out.size() - kIvpPayloadHeaderSize) % static_cast<size_t>(dec.Get().GetOptimalDataFrameSize(false)),
                0u);
      EXPECT_LE(out.size() - kIvpPayloadHeaderSize,
                (n - kIvpPayloadHeaderSize) * static_cast<size_t>(dec.Get().GetOptimalDataFrameSize(false)));
    }
  }
}

// An empty payload is Speex's concealment, in every family: the samples a
// libspeex decoder conceals with after the same frame.
TEST(SpeexTranscoder, EmptyPayloadIsConcealedInEveryFamily)
{
  const char* names[] = {"SpeexNarrow-11.00k", "SpeexWide-27.80k", "SpeexUWide-25.60k", "SpeexWideABR-16.80k",
                         "SpeexWideVBR-16.80k"};
  std::vector<Format> all = AllFormats();
  for (const char* name : names) {
    const Format& f = *std::find_if(all.begin(), all.end(), [name](const Format& x) { return x.name == name; });
    std::vector<int16_t> signal = SpeechLike(f.rate / 50, f.rate, 3);
    Driver enc(f.encoder()), dec(f.decoder());
    Bytes coded = f.kind == Cbr ? enc.ConvertOrEmpty(Concat(Header(1), SampleBytes(signal)))
                                : enc.ConvertOrEmpty(PcmUnits(signal, 1));
    Bytes frame = Slice(coded, kIvpPayloadHeaderSize + (f.kind == Cbr ? 0 : 1),
                        coded.size() - kIvpPayloadHeaderSize - (f.kind == Cbr ? 0 : 1));
    ASSERT_TRUE(dec.Convert(coded)) << name;

    FreshDecoder reference(f.rate);
    reference.Decode(&frame);
    Bytes concealed = dec.ConvertOrEmpty({});
    ASSERT_EQ(concealed.size(), kIvpPayloadHeaderSize + PcmFrameBytes(f.rate)) << name;
    EXPECT_EQ(Slice(concealed, 0, kIvpPayloadHeaderSize), Slice(coded, 0, kIvpPayloadHeaderSize)) << name;
    EXPECT_EQ(Slice(concealed, kIvpPayloadHeaderSize, PcmFrameBytes(f.rate)), reference.Decode(nullptr)) << name;
  }
}

// ABR and VBR units: each PCM unit gives a coded unit with its own header;
// the decoder gives the units back, header for header.
TEST(SpeexUnits, EachUnitKeepsItsHeader)
{
  std::vector<int16_t> signal = SpeechLike(640, 16000, 6);
  for (auto [encoder, decoder] :
       {std::pair<OpalTranscoder*, OpalTranscoder*>(new Opal_PCM_Speex_ABR_W20k6, new Opal_Speex_ABR_W20k6_PCM),
        std::pair<OpalTranscoder*, OpalTranscoder*>(new Opal_PCM_Speex_VBR_W20k6, new Opal_Speex_VBR_W20k6_PCM)}) {
    Driver enc(encoder), dec(decoder);
    Bytes pcm = PcmUnits(signal, 2);
    Bytes coded = enc.ConvertOrEmpty(pcm);
    size_t first = coded.at(kIvpPayloadHeaderSize);
    ASSERT_EQ(coded.size(), 22 + first + coded.at(21 + first));
    EXPECT_EQ(Slice(coded, 0, 10), Slice(pcm, 0, 10));
    EXPECT_EQ(Slice(coded, 11 + first, 10), Slice(pcm, 650, 10));

    Bytes decoded = dec.ConvertOrEmpty(coded);
    ASSERT_EQ(decoded.size(), 1300u);
    EXPECT_EQ(Slice(decoded, 0, 10), Slice(pcm, 0, 10));
    EXPECT_EQ(Slice(decoded, 650, 10), Slice(pcm, 650, 10));

    // Less than a unit gives nothing; an empty payload one silent unit of
    // the size hint, behind the header the output held.
    EXPECT_TRUE(enc.Convert(Bytes(649, 1)));
    EXPECT_TRUE(enc.Output().empty());
    enc.Convert(pcm);
    Bytes silent = enc.ConvertOrEmpty({});
    const size_t hint = static_cast<size_t>(enc.Get().GetOptimalDataFrameSize(false));
    ASSERT_EQ(silent.size(), 11 + hint);
    EXPECT_EQ(Slice(silent, 0, 10), Slice(pcm, 0, 10));
    EXPECT_EQ(silent[10], hint);
    EXPECT_EQ(Slice(silent, 11, hint), Bytes(hint, 0));
  }
}

// The length check: the units must fill the payload exactly. A failure
// traces, fails and leaves the output as it was; the next payload decodes
// as if the bad one had never come.
TEST(SpeexUnits, LengthCheckCasesWithTheirTraceLines)
{
  auto unit = [](uint8_t first, uint8_t length) {
    return Concat(Concat(Header(first), {length}), Bytes(length, 0x3c));
  };
  const Bytes twoUnits = Concat(unit(1, 40), unit(2, 38));
  Bytes announcesOneMore = twoUnits;
  announcesOneMore[61] = 39;
  const struct {
    const char* name;
    bool vbr;
    Bytes payload;
    bool ok;
    const char* trace;
  } cases[] = {
      {"ABR, two units", false, twoUnits, true, nullptr},
      {"VBR, two units", true, twoUnits, true, nullptr},
      {"ABR, one byte short", false, announcesOneMore, false, "lost ABR sync totalLength=101 inputLength=100"},
      {"VBR, one byte short", true, announcesOneMore, false, "lost VBR sync totalLength=101 inputLength=100"},
      {"ABR, one unit of length 0", false, unit(5, 0), true, nullptr},
      {"VBR, one unit of length 0", true, unit(5, 0), false, "lost VBR sync totalLength=10 inputLength=11"},
      {"VBR, second unit of length 0", true, Concat(unit(1, 40), unit(2, 0)), false,
       "lost VBR sync totalLength=61 inputLength=62"},
      {"ABR, 1 byte", false, Bytes(1, 0), false, "lost ABR sync totalLength=0 inputLength=1"},
      {"VBR, 10 bytes", true, Header(0), false, "lost VBR sync totalLength=0 inputLength=10"},
      {"ABR, trailing byte", false, Concat(twoUnits, {0}), false, "lost ABR sync totalLength=100 inputLength=101"},
  };
  std::vector<int16_t> signal = SpeechLike(320, 16000, 8);
  for (const auto& c : cases) {
    auto make = [&c]() -> OpalTranscoder* {
      if (c.vbr)
        return new Opal_Speex_VBR_W9k8_PCM;
      return new Opal_Speex_ABR_W9k8_PCM;
    };
    Driver dec(make()), clean(make());
    Driver enc(c.vbr ? static_cast<OpalTranscoder*>(new Opal_PCM_Speex_VBR_W9k8)
                     : static_cast<OpalTranscoder*>(new Opal_PCM_Speex_ABR_W9k8));
    Bytes good = enc.ConvertOrEmpty(PcmUnits(signal, 1));
    Bytes before = dec.ConvertOrEmpty(good);
    clean.Convert(good);

    TraceCapture capture;
    bool ok = dec.Convert(c.payload);
    EXPECT_EQ(ok, c.ok) << c.name;
    if (ok) {
      PINDEX units = 0, total = 0;
      speexunits::CheckUnits(c.payload.data(), static_cast<PINDEX>(c.payload.size()), c.vbr, units, total);
      EXPECT_EQ(dec.Output().size(), 650u * static_cast<size_t>(units)) << c.name;
      EXPECT_EQ(capture.Text(), "") << c.name;
      continue;
    }
    EXPECT_EQ(dec.Output(), before) << c.name;
    std::string expected = std::string("Opal_Speex_") + (c.vbr ? "VBR" : "ABR") + "_Decoder: " + c.trace;
    EXPECT_NE(capture.Text().find(expected), std::string::npos) << c.name << ": " << capture.Text();
    EXPECT_EQ(dec.ConvertOrEmpty(good), clean.ConvertOrEmpty(good)) << c.name;
  }
}

// Average rates over 20 s of a speech-like signal, for the record. The
// formats' rates are nominal and libspeex misses low and high ABR targets
// widely, so only the broad shape is asserted.
TEST(SpeexUnits, AverageRatesOverTwentySeconds)
{
  std::vector<int16_t> signal = SpeechLike(20 * 16000, 16000, 12);
  Bytes pcm = PcmUnits(signal, 1000);
  double lowest[2] = {0, 0}, highest[2] = {0, 0};
  for (const Format& f : AllFormats()) {
    if (f.kind == Cbr)
      continue;
    Driver enc(f.encoder());
    double bits = 0;
    for (size_t i = 0; i < 1000; i += 50) {
      Bytes coded = enc.ConvertOrEmpty(Slice(pcm, i * 650, 50 * 650));
      for (size_t pos = 0; pos < coded.size(); pos += 11 + coded[pos + 10])
        bits += 8.0 * coded[pos + 10];
    }
    double rate = bits / 20;
    std::printf("%-20s %6.0f bit/s\n", f.name.c_str(), rate);
    int k = f.kind == Abr ? 0 : 1;
    if (f.quality == 0)
      lowest[k] = rate;
    if (f.quality == 10)
      highest[k] = rate;
    EXPECT_GT(rate, 1000) << f.name;
    EXPECT_LT(rate, 60000) << f.name;
  }
  EXPECT_GT(highest[0], 2 * lowest[0]);
  EXPECT_GT(highest[1], 2 * lowest[1]);
}

// A talk spurt after a mute: the encoder was given no audio while muted and
// sent its silent frames, which the decoder plays as silence; the first
// frames of the next spurt of a steady tone come out at the tone's level,
// not faint and rising over several frames, in every family.
TEST(SpeexTranscoder, FirstFramesAfterAMuteKeepTheLevel)
{
  const char* names[] = {"SpeexWide-27.80k", "SpeexNarrow-11.00k", "SpeexUWide-25.60k", "SpeexWideABR-16.80k",
                         "SpeexWideVBR-16.80k"};
  std::vector<Format> all = AllFormats();
  for (const char* name : names) {
    const Format& f = *std::find_if(all.begin(), all.end(), [name](const Format& x) { return x.name == name; });
    const size_t samples = f.rate / 50;
    // 1 kHz at -10 dBFS, as the tone microphone plays it.
    long t = 0;
    auto toneFrame = [&] {
      std::vector<int16_t> frame(samples);
      for (int16_t& s : frame)
        s = static_cast<int16_t>(std::lround(10362 * std::sin(2 * M_PI * 1000.0 * double(t++) / f.rate)));
      return Concat(Header(1), SampleBytes(frame));
    };
    auto rms = [&](const Bytes& decoded) {
      if (decoded.size() != kIvpPayloadHeaderSize + PcmFrameBytes(f.rate))
        return -1.0;
      double energy = 0;
      for (int16_t s : Samples(decoded, kIvpPayloadHeaderSize))
        energy += double(s) * s;
      return std::sqrt(energy / double(samples));
    };
    auto dB = [](double a, double b) { return 20 * std::log10(a / b); };
    Driver enc(f.encoder()), dec(f.decoder());
    double talking = 0;
    for (int i = 0; i < 25; ++i)
      talking = rms(dec.ConvertOrEmpty(enc.ConvertOrEmpty(toneFrame())));
    ASSERT_GT(talking, 0) << name;
    // Muted: the capture frames are emptied before the encoder; the tone goes on.
    for (int i = 0; i < 25; ++i) {
      toneFrame();
      EXPECT_EQ(rms(dec.ConvertOrEmpty(enc.ConvertOrEmpty({}))), 0.0) << name << " muted frame " << i;
    }
    for (int i = 0; i < 3; ++i) {
      const double level = rms(dec.ConvertOrEmpty(enc.ConvertOrEmpty(toneFrame())));
      EXPECT_GT(dB(level, talking), -3.0)
          << name << " frame " << i << " after the mute: " << level << " against " << talking;
    }
  }
}
