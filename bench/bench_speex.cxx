// Speex wide-band encoding, per 20 ms frame: the transcoder of the
// default codec ("SpeexWide-27.80k", header carried, bits written) beside
// the bare libspeex encoder at the same quality (the baseline).
// bench-link: ks_codecs opal ptlib speex
#include <speexplus/speexplus.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Generates four seconds of synthetic speech-like audio once and feeds it in 20 ms frames to two
// encoders. Both loops copy 320 samples per frame inside the timed part and advance alike, so the
// difference between them is the transcoder's own cost.
const std::vector<int16_t>& Input()
{
  static const std::vector<int16_t> pcm = [] {
    std::vector<int16_t> s(16000 * 4);
    for (size_t i = 0; i < s.size(); ++i) {
      double t = double(i) / 16000;
      s[i] = static_cast<int16_t>((0.5 + 0.5 * std::sin(2 * M_PI * 3.3 * t)) *
                                  (8000 * std::sin(2 * M_PI * 140 * t) + 3000 * std::sin(2 * M_PI * 710 * t)));
    }
    return s;
  }();
  return pcm;
}

void BM_SpeexWide_Transcoder(benchmark::State& state)
{
  std::unique_ptr<OpalTranscoder> encoder(new Opal_PCM_Speex_W27k8);
  const std::vector<int16_t>& pcm = Input();
  RTP_DataFrame input(kIvpPayloadHeaderSize + 640);
  RTP_DataFrameList output;
  size_t pos = 0;
  for (auto _ : state) {
    std::memcpy(input.GetPayloadPtr() + kIvpPayloadHeaderSize, pcm.data() + pos, 640);
    encoder->ConvertFrames(input, output);
    benchmark::DoNotOptimize(output[0].GetPayloadPtr());
    // The modulus is 63,680, or 199 frames, so the position stays a multiple of 320 and a full
    // frame is always left to read.
    pos = (pos + 320) % (pcm.size() - 320);
  }
  // Items are frames, and one live stream needs 50 a second: 5,000 items per second would carry
  // 100 streams.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpeexWide_Transcoder);

void BM_SpeexWide_Bare(benchmark::State& state)
{
  void* encoder = speex_encoder_init(&speex_wb_mode);
  int quality = 8;
  speex_encoder_ctl(encoder, SPEEX_SET_QUALITY, &quality);
  SpeexBits bits;
  speex_bits_init(&bits);
  const std::vector<int16_t>& pcm = Input();
  std::vector<spx_int16_t> frame(320);
  char out[200];
  size_t pos = 0;
  for (auto _ : state) {
    std::memcpy(frame.data(), pcm.data() + pos, 640);
    // Without the reset the bits of each frame would pile up behind those of the earlier ones.
    speex_bits_reset(&bits);
    speex_encode_int(encoder, frame.data(), &bits);
    benchmark::DoNotOptimize(speex_bits_write(&bits, out, sizeof(out)));
    pos = (pos + 320) % (pcm.size() - 320);
  }
  speex_bits_destroy(&bits);
  speex_encoder_destroy(encoder);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpeexWide_Bare);

}  // namespace

BENCHMARK_MAIN();
