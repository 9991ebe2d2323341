// The echo-canceller stage of a connection's media processing: what the
// call captures from its port is cleaned of the echo of what the call plays,
// with speexdsp's echo canceller over a tail of 256 ms (the panel's default
// echo tail), at the codec rate.
//
// Switched by one value: 0 off, any other value on; it takes effect at the
// next packet. While it is on, the playback side hands every block it mixes
// (as played, after the output gain) to the stage, which resamples it to the
// codec rate and queues it as the reference; the capture side takes one
// packet's worth of reference for every packet it captures and cancels the
// packet once it is at the codec rate. The queue keeps at most four packets
// (the newest): a reference older than that is no echo the tail could hold.
// A packet for which the call has played less than a packet's worth (a call
// routed to no playback port, or playback not yet started) passes as it is.
// Switching it on again starts the canceller and the queue afresh.
//
// Threads: the value is an atomic, set from any thread. The playback side
// (one playback thread at a time) owns the reference resampler; the capture
// side (one sending thread at a time) owns the canceller, which it makes at
// the first packet it cleans (and again when the packet size or rate
// changes); the queue between them has a lock of its own, held for a copy.
// When speexdsp refuses the canceller, packets of that size and rate pass
// as they are, it is not asked again until the size or rate changes, and the
// refusal is logged once per call.
#pragma once

#include <trunkhost/ivpFrame.h>

#include <ptlib/tsamutex.h>

#include <atomic>
#include <cstdint>

struct SpeexEchoState_;
struct SpeexResamplerState_;

constexpr int32_t IVPMEDIA_ECHO_TAIL_MS = 256;
constexpr int32_t IVPMEDIA_ECHO_QUEUED_PACKETS = 4;
/// The most samples a packet holds (a frame's room after the header).
constexpr int32_t IVPMEDIA_ECHO_MAX_PACKET = (IVP_FRAME_CAPACITY - IVP_MINI_HEADER_SIZE) / 2;

struct ivpmedia_echo {
  std::atomic<int32_t> value{0};

  // playback side
  SpeexResamplerState_* resampler = nullptr;
  int32_t resampler_from = 0, resampler_to = 0;

  // the reference queue: a ring of samples at the codec rate
  TsaMutex lock;
  int16_t queue[IVPMEDIA_ECHO_QUEUED_PACKETS * IVPMEDIA_ECHO_MAX_PACKET] TSA_GUARDED_BY(lock) = {};
  int32_t queue_start TSA_GUARDED_BY(lock) = 0;
  int32_t queued TSA_GUARDED_BY(lock) = 0;
  int32_t queue_limit TSA_GUARDED_BY(lock) = 0;  ///< four packets of the current size

  // capture side
  /// Makes the canceller for packets of frame_size samples over a filter of
  /// filter_length samples; null: speex_echo_state_init. A null state is a
  /// refusal.
  SpeexEchoState_* (*make_canceller)(int frame_size, int filter_length) = nullptr;
  SpeexEchoState_* canceller = nullptr;
  int32_t frame_samples = 0, rate = 0;
  bool was_on = false;
  bool refused = false;  ///< no canceller for frame_samples at rate: not tried again for them
  bool refusal_logged = false;  ///< a refusal is logged once per call
  int16_t reference[IVPMEDIA_ECHO_MAX_PACKET] = {};
  int16_t captured[IVPMEDIA_ECHO_MAX_PACKET] = {};
  int16_t cleaned[IVPMEDIA_ECHO_MAX_PACKET] = {};
};

ivpmedia_echo* ivpmedia_echo_create();
void ivpmedia_echo_destroy(ivpmedia_echo* echo);

/// 0 switches the stage off, any other value on (any thread).
void ivpmedia_echo_set(ivpmedia_echo* echo, int32_t value);
int32_t ivpmedia_echo_get(const ivpmedia_echo* echo);

/// Playback side: `bytes` of played PCM at playRate (need not be aligned),
/// queued as reference at codecRate for packets of packetSamples. Nothing
/// while the stage is off.
void ivpmedia_echo_played(ivpmedia_echo* echo, const uint8_t* pcm, int32_t bytes, int32_t playRate, int32_t codecRate,
                          int32_t packetSamples);
/// Capture side: cleans one packet in place (`samples` at rate, need not be
/// aligned) against the oldest queued reference. True when it was cleaned;
/// false while the stage is off or too little has been played.
bool ivpmedia_echo_capture(ivpmedia_echo* echo, uint8_t* pcm, int32_t samples, int32_t rate);
/// Capture side: a packet that is not sent (outgoing direction paused)
/// drops its reference, so that later packets stay in step with it.
void ivpmedia_echo_skip(ivpmedia_echo* echo, int32_t samples);
