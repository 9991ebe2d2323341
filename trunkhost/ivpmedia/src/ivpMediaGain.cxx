/*
 * Applies a decibel gain to 16-bit samples for each direction, and wraps the Speex preprocessor as
 * a noise filter. The setters meet in SetValue, which under the lock turns level plus offset into
 * ready factors; the apply functions load just the atomic factor, so audio never waits for a
 * setter. The noise filter shares nothing with the gains: it is created for one frame size, run
 * once per frame and then destroyed.
 */
#include <trunkhost/ivpmedia/ivpMediaGain.h>

#include "ivpmediaSamples.h"

#include <basekit/fcLogger.h>
#include <ptlib/tsamutex.h>

#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>

namespace {

// Caps the sum at the top only; attenuation has no floor. The two factors are stored one after the
// other, so a reader without the lock may briefly see a new one beside an old one.
void Recompute(ivpmedia_gain_record& record, int32_t db, int32_t offsetDb)
{
  record.total_db = std::min(static_cast<float>(db + offsetDb), IVPMEDIA_GAIN_MAX_DB);
  int32_t q15 = 0;
  int16_t per10000 = 0;
  ivpmedia_gain_factors(record.total_db, q15, per10000);
  record.q15.store(q15);
  record.per10000.store(per10000);
}

void Apply(int32_t factor, int32_t length, void* samples)
{
  // 32767 is what 0 dB yields. Multiplying by it and shifting by 15 would still lower samples
  // slightly, so unity gain leaves the buffer untouched.
  if (samples == nullptr || factor == 32767)
    return;
  auto* bytes = static_cast<uint8_t*>(samples);
  for (int32_t i = 0; i + 1 < length; i += 2) {
    // At 6 dB the factor is 65379: a sample of 1000 becomes 1995, while 20000 would become 39904
    // and is held at 32767. The product needs 64 bits.
    const int64_t scaled = (static_cast<int64_t>(LoadSample(bytes + i)) * factor) >> 15;
    StoreSample(bytes + i, static_cast<int16_t>(std::clamp<int64_t>(scaled, -32767, 32767)));
  }
}

}  // namespace

// Computes 10^(dB/20) through the natural exponent, ln 10 being 2.302585. 0 dB gives 32767 and
// 10000; 6 dB gives 65379 and 19952. The 16 bits of per10000 hold a total of up to about 10.3 dB.
void ivpmedia_gain_factors(float totalDb, int32_t& q15, int16_t& per10000)
{
  const double x = std::exp(totalDb * 2.302585092994046 / 20);
  q15 = static_cast<int32_t>(x * 32767 + 0.5);
  per10000 = static_cast<int16_t>((x * 32767 + 0.5) / 3.2767);
}

ivpmedia_gain* ivpmedia_gain_create()
{
  return new ivpmedia_gain();
}

void ivpmedia_gain_destroy(ivpmedia_gain* gain)
{
  delete gain;
}

namespace {
// Stores one of the four values, recomputes that direction's factors and
// logs the setting (after the lock is released).
void SetValue(ivpmedia_gain* gain, bool input, bool offset, int16_t db, const char* name)
{
  if (gain == nullptr)
    return;
  int32_t value = 0, offsetDb = 0;
  float total = 0;
  {
    TsaLockGuard hold(gain->lock);
    // Level and offset are kept apart so that either can change without knowing the other: level 4
    // with offset -2 totals 2 dB.
    int32_t& level = input ? gain->input_db : gain->output_db;
    int32_t& extra = input ? gain->input_offset_db : gain->output_offset_db;
    (offset ? extra : level) = db;
    value = level;
    offsetDb = extra;
    ivpmedia_gain_record& record = input ? gain->input : gain->output;
    Recompute(record, value, offsetDb);
    total = record.total_db;
  }
  FCLOG(8, name << " - configured gain=" << value << " offset=" << offsetDb << " TOT:" << total);
}
}  // namespace

void ivpmedia_gain_set_input(ivpmedia_gain* gain, int16_t db)
{
  SetValue(gain, true, false, db, "ivpmedia_set_input_gain()");
}

void ivpmedia_gain_set_input_offset(ivpmedia_gain* gain, int16_t db)
{
  SetValue(gain, true, true, db, "ivpmedia_set_input_offset_gain()");
}

void ivpmedia_gain_set_output(ivpmedia_gain* gain, int16_t db)
{
  SetValue(gain, false, false, db, "ivpmedia_set_output_gain()");
}

void ivpmedia_gain_set_output_offset(ivpmedia_gain* gain, int16_t db)
{
  SetValue(gain, false, true, db, "ivpmedia_set_output_offset_gain()");
}

void ivpmedia_gain_apply_output(const ivpmedia_gain* gain, int32_t length, void* samples)
{
  // Relaxed order is enough because no other data is read along with the factor. It is loaded once
  // per buffer, so a new gain never starts in the middle of one.
  if (gain != nullptr)
    Apply(gain->output.q15.load(std::memory_order_relaxed), length, samples);
}

void ivpmedia_gain_apply_input(const ivpmedia_gain* gain, int32_t length, void* samples)
{
  if (gain != nullptr)
    Apply(gain->input.q15.load(std::memory_order_relaxed), length, samples);
}

ivpmedia_noise_filter* ivpmedia_noise_filter_create(int32_t frameDurationMs, int32_t samplingRate, bool denoise,
                                                    bool vad, bool agc)
{
  // Samples per frame: 16000 Hz and 20 ms give 320. A rate below 1000 Hz gives 0 and is refused
  // below.
  const int64_t frameSize = static_cast<int64_t>(samplingRate / 1000) * frameDurationMs;
  if (frameSize <= 0 || frameSize > 48000) {
    FCLOG(2,
          "ivpmedia_noise_filter_create() refused: frame duration " << frameDurationMs << " ms at " << samplingRate
                                                                    << " Hz");
    return nullptr;
  }
  SpeexPreprocessState* state = speex_preprocess_state_init(static_cast<int>(frameSize), samplingRate);
  if (state == nullptr)
    return nullptr;
  spx_int32_t on = 1, off = 0;
  if (denoise) {
    // Largest noise attenuation, in dB.
    spx_int32_t suppress = -15;
    speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress);
  } else {
    speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_DENOISE, &off);
  }
  if (agc) {
    // Speex reads this setting through a pointer to float, the other gain settings through
    // pointers to a 32-bit integer; a wrong type would be misread.
    float level = 8000.0f;
    spx_int32_t maxGain = 5, increment = 12, decrement = -40;
    speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_AGC, &on);
    speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_AGC_LEVEL, &level);
    speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_AGC_MAX_GAIN, &maxGain);
    speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_AGC_INCREMENT, &increment);
    speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_AGC_DECREMENT, &decrement);
  } else {
    speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_AGC, &off);
  }
  // The preprocessor's own detection is off from the start and stays off:
  // each switch of it, on or off, prints a warning on standard error.
  speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_DEREVERB, &off);
  auto* filter = new ivpmedia_noise_filter;
  filter->frame_size = static_cast<int32_t>(frameSize);
  filter->state = state;
  if (vad) {
    // Start values that are overwritten by the thresholds Speex itself reports.
    spx_int32_t start = 35, keep = 20;
    speex_preprocess_ctl(state, SPEEX_PREPROCESS_GET_PROB_START, &start);
    speex_preprocess_ctl(state, SPEEX_PREPROCESS_GET_PROB_CONTINUE, &keep);
    filter->vad = true;
    filter->decision = FCSpeechDecision(start, keep);
  }
  return filter;
}

// Works in place on exactly frame_size samples, which the caller must supply, and returns their
// size in bytes, or -1 for a null argument. Frames must come in order, since Speex adapts from one
// to the next.
int32_t ivpmedia_noise_filter_run(ivpmedia_noise_filter* filter, int16_t* samples)
{
  if (filter == nullptr || samples == nullptr)
    return -1;
  speex_preprocess_run(filter->state, samples);
  if (filter->vad) {
    spx_int32_t probability = 0;
    speex_preprocess_ctl(filter->state, SPEEX_PREPROCESS_GET_PROB, &probability);
    filter->speech = filter->decision.Next(probability) ? 1 : 0;
  }
  return filter->frame_size * 2;
}

void ivpmedia_noise_filter_destroy(ivpmedia_noise_filter* filter)
{
  if (filter == nullptr)
    return;
  // The filter owns the Speex state, so both go together.
  speex_preprocess_state_destroy(filter->state);
  delete filter;
}
