// Gains and the noise filter of a connection's media processing.
//
// ivpmedia_gain holds the input and output gains with their offsets (dB) and
// the factors they give: for a total of g dB (gain + offset), x = 10^(g/20),
// the Q15 factor is floor(x * 32767 + 0.5) and the ten-thousandths factor
// floor((x * 32767 + 0.5) / 3.2767). Totals above +10 dB are capped there
// (beyond it the ten-thousandths factor no longer fits 16 bits); at 0 dB the
// Q15 factor is 32767 and audio passes bit-exact.
//
// The setters run on the command thread while audio threads apply the
// factors: the dB values change under the gain's own lock, the factors the
// audio path reads are atomics.
//
// ivpmedia_noise_filter is a Speex preprocessor run in place on each outgoing
// packet: denoise (-15 dB) and automatic gain control, each switched on or
// explicitly off, and voice activity detection from its speech probability.
#pragma once

#include <basekit/fcSpeechDecision.h>
#include <ptlib/tsamutex.h>

#include <atomic>
#include <cstdint>
#include <mutex>

struct SpeexPreprocessState_;

/// One direction's factors.
struct ivpmedia_gain_record {
  float total_db = 0;  ///< gain + offset, capped at IVPMEDIA_GAIN_MAX_DB
  std::atomic<int32_t> q15{32767};
  std::atomic<int16_t> per10000{10000};
};

struct ivpmedia_gain {
  TsaMutex lock;  ///< guards the dB values and the totals
  int32_t input_db = 0;
  int32_t output_db = 0;
  int32_t input_offset_db = 0;
  int32_t output_offset_db = 0;
  ivpmedia_gain_record input;
  ivpmedia_gain_record output;
};

constexpr float IVPMEDIA_GAIN_MAX_DB = 10.0f;

ivpmedia_gain* ivpmedia_gain_create();
void ivpmedia_gain_destroy(ivpmedia_gain* gain);

/// Each stores its value, recomputes that direction's total and factors and
/// logs the new setting at level 8. A null gain is ignored.
void ivpmedia_gain_set_input(ivpmedia_gain* gain, int16_t db);
void ivpmedia_gain_set_input_offset(ivpmedia_gain* gain, int16_t db);
void ivpmedia_gain_set_output(ivpmedia_gain* gain, int16_t db);
void ivpmedia_gain_set_output_offset(ivpmedia_gain* gain, int16_t db);

/// Scales `length` bytes of 16-bit samples in place (need not be aligned) by
/// the output (or input) factor: (s * factor) >> 15, clamped to
/// -32767..32767; untouched at 0 dB.
void ivpmedia_gain_apply_output(const ivpmedia_gain* gain, int32_t length, void* samples);
void ivpmedia_gain_apply_input(const ivpmedia_gain* gain, int32_t length, void* samples);

/// The factors of a total in dB (exposed for the table of cases).
void ivpmedia_gain_factors(float totalDb, int32_t& q15, int16_t& per10000);

struct ivpmedia_noise_filter {
  int32_t frame_size = 0;  ///< samples per packet
  SpeexPreprocessState_* state = nullptr;
  /// Voice activity detection asked for: decided from the preprocessor's
  /// speech probability, whose own detection stays off (switching it prints
  /// a warning on standard error).
  bool vad = false;
  FCSpeechDecision decision;
  int32_t speech = -1;  ///< of the last packet run: 1 speech, 0 not, -1 no detection
};

/// Null when the frame size ((rate / 1000) * duration) is not positive or
/// Speex refuses the state.
ivpmedia_noise_filter* ivpmedia_noise_filter_create(int32_t frameDurationMs, int32_t samplingRate, bool denoise,
                                                    bool vad, bool agc);
/// Runs the filter in place on one packet of frame_size aligned samples; returns the
/// bytes processed (frame_size * 2), or -1 for a null argument.
int32_t ivpmedia_noise_filter_run(ivpmedia_noise_filter* filter, int16_t* samples);
void ivpmedia_noise_filter_destroy(ivpmedia_noise_filter* filter);
