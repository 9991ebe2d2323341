// The per-connection media state: captured PCM becomes IVP mini frames
// (input gain, level, resampling, echo canceller, noise filter, encoding,
// header, redundancy) and received mini frames become mixed PCM for playback
// (loss recovery, one track per talker with its decoder, resampler and
// jitter buffer, the six loudest talkers mixed, output gain, the echo
// canceller's reference).
//
// Threads: the configuration functions run on the IVP thread when the call
// connects; ivpmedia_receive_frame runs on the IVP thread; ivpmedia_send_audio
// on one sending thread at a time and ivpmedia_read_mixed_audio on one
// playback thread at a time, concurrently with receiving. The tracks and
// their jitter buffers are linked, read and written under the frame-manager
// lock; the talker volume table has a lock of its own (taken before the
// frame-manager lock); gains, volumes, paused flags and the echo-canceller
// value are atomics, so the gain, volume, pause and echo setters may run on
// any thread.
#pragma once

#include <trunkhost/ivpmedia/ivpCodecs.h>
#include <trunkhost/ivpmedia/ivpMediaEcho.h>
#include <trunkhost/ivpmedia/ivpMediaGain.h>
#include <trunkhost/ivpmedia/ivpMediaJitterBuffer.h>
#include <trunkhost/ivpmedia/ivpMediaRedundancy.h>

#include <trunkhost/ivpFrame.h>
#include <ptlib/tsamutex.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

struct ivp_processor;

constexpr int32_t IVPMEDIA_TRACKS = 25;
constexpr int32_t IVPMEDIA_MIXED_TALKERS = 6;
constexpr int32_t IVPMEDIA_LEVEL_WINDOW = 3;
/// A track silent this long, with an empty jitter buffer, is freed.
constexpr int32_t IVPMEDIA_TRACK_IDLE_MS = 5000;

struct ivpmedia_audio_config {
  std::atomic<int32_t> paused{0};
  int32_t frame_duration = 0;
  int32_t internal_rate = 0;
  int32_t external_rate = 0;
  int32_t bytes_per_ms = 0;  ///< at the internal rate
  int32_t pcm_frame_size = 0;  ///< internal PCM bytes per packet
  int32_t jb_minimum = 0, jb_expected = 0, jb_maximum = 0, jb_reduce_period = 0, jb_delete_on_reduction = 0;
  uint8_t pass_through = 0;
  uint64_t codec_id = 0;
  const ivpcodecs_entry* codec = nullptr;
};

struct ivpmedia_track {
  ivpmedia_track* next = nullptr;
  uint64_t identity = 0;  ///< header bytes 7-14
  const ivpcodecs_entry* codec = nullptr;
  void* decoder = nullptr;
  ivpcodecs_resampler* resampler = nullptr;
  ivpmedia_jitter_buffer* jb = nullptr;
  std::atomic<int16_t> volume{10000};
  int64_t last_heard_ms = 0;
};

struct ivpmedia_sender {
  uint64_t identity = 0;
  ivp_frame_list* fifo = nullptr;  ///< captured frames not yet packed
  int32_t fifo_bytes = 0;
  const ivpcodecs_entry* codec = nullptr;
  void* encoder = nullptr;
  ivpcodecs_resampler* resampler = nullptr;
  ivpmedia_noise_filter* noise_filter = nullptr;
  int32_t levels[30] = {};
  int32_t level_index = 0;
  std::atomic<bool> addressed{false};
  uint32_t peer_address = 0;  ///< host order
  uint16_t peer_port = 0;
  uint16_t source_callno = 0;  ///< 15 bits
  uint16_t media_sequence = 0;
  uint8_t counter = 0;
  int32_t dropped = 0;
};

/// A talker's volumes per conference; the effective volume is the largest.
struct ivpmedia_talker_volume {
  int16_t effective = 10000;
  std::vector<std::pair<uint64_t, int16_t>> conferences;
};

/// Hands a finished mini frame on instead of a bound call (which takes the
/// frame over).
using ivpmedia_transmit_fn = void (*)(void* context, ivp_frame* frame);

struct ivpmedia_statistics {
  uint32_t elapsed_ms;
  uint32_t received;
  uint32_t sent;
  uint32_t late;
  uint32_t too_late;
  uint32_t lost;
  uint32_t rebuilt;
  uint32_t dropped;  ///< reported, never counted
  uint32_t repeats;  ///< received again under a new counter, or with the same counter in the window
  uint32_t late_dropped;  ///< arrived after a block at or beyond its place had played
  uint32_t malformed;  ///< too short, a primary part past the end, or refused by the decoder
  // Built from the tracks' jitter buffers; see ivpmedia_get_statistics.
  uint32_t avg_jitter_ms;
  uint32_t max_jitter_ms;
  uint32_t avg_buffer_ms;
  uint32_t max_buffer_ms;
  uint32_t ran_empty;
};

struct ivpmedia_direct_ap {
  ivpmedia_track tracks[IVPMEDIA_TRACKS];
  ivpmedia_track* in_use = nullptr;  ///< newest first
  ivpmedia_track* free_tracks = nullptr;
  std::atomic<int32_t> tracks_in_use{0};
  ivpmedia_sender sender;
  std::atomic<ivp_processor*> call{nullptr};
  ivpmedia_transmit_fn transmit = nullptr;
  void* transmit_context = nullptr;
  // silence suppression settings
  uint8_t ss_suppress = 0, ss_detect = 0, ss_changed = 0;
  int32_t ss_adaptive_period = 0, ss_signal_deadband = 0, ss_silence_deadband = 0;
  uint8_t noise_filter_created = 0;
  std::atomic<ivpmedia_audio_config*> incoming{nullptr};
  std::atomic<ivpmedia_audio_config*> outgoing{nullptr};
  /// Replaced configurations, kept until destruction: an audio thread may
  /// still hold one.
  std::vector<ivpmedia_audio_config*> retired;
  TsaMutex volume_lock;
  std::map<uint64_t, ivpmedia_talker_volume> volumes;
  ivpmedia_redundancy* redundancy = nullptr;
  /// Replaced and read on the IVP thread; the statistics reader (the command
  /// thread) takes recovery_lock, which every replacement holds.
  TsaMutex recovery_lock;
  ivpmedia_recovery* recovery = nullptr;
  int64_t period_start_ms = 0;
  std::atomic<uint32_t> received{0};
  std::atomic<uint32_t> sent{0};
  uint32_t dropped = 0;
  /// Shared by the tracks' jitter buffers.
  ivpmedia_jb_drops jb_drops;
  /// The figures of tracks freed after silence in the current statistics
  /// period (frame-manager lock).
  ivpmedia_jb_figures freed_figures;
  ivpmedia_echo* echo = nullptr;
  std::atomic<uint32_t> malformed{0};
  bool in_malformed_run = false;  ///< IVP thread: the last frame received was malformed
  ivpmedia_gain* gain = nullptr;
  int32_t track_idle_ms = IVPMEDIA_TRACK_IDLE_MS;
  int64_t last_sweep_ms = 0;
};

ivpmedia_direct_ap* ivpmedia_direct_ap_create();
void ivpmedia_direct_ap_destroy(ivpmedia_direct_ap* ap);
void ivpmedia_set_tx_addressing(ivpmedia_direct_ap* ap, uint32_t peerAddress, uint16_t peerPort, uint16_t callno,
                                uint64_t identity);
/// Binds the call used for sending and marks its processor not releasable;
/// detaching marks it releasable again.
void ivpmedia_attach_call(ivpmedia_direct_ap* ap, ivp_processor* call);
void ivpmedia_detach_call(ivpmedia_direct_ap* ap);
/// Frames go to this function instead of a bound call (local delivery).
void ivpmedia_set_transmit(ivpmedia_direct_ap* ap, ivpmedia_transmit_fn transmit, void* context);

void ivpmedia_pause_incoming(ivpmedia_direct_ap* ap);
void ivpmedia_pause_outgoing(ivpmedia_direct_ap* ap);
void ivpmedia_resume_incoming(ivpmedia_direct_ap* ap);
void ivpmedia_resume_outgoing(ivpmedia_direct_ap* ap);

void ivpmedia_set_input_gain(ivpmedia_direct_ap* ap, int16_t db);
void ivpmedia_set_input_offset_gain(ivpmedia_direct_ap* ap, int16_t db);
void ivpmedia_set_output_gain(ivpmedia_direct_ap* ap, int16_t db);
void ivpmedia_set_output_offset_gain(ivpmedia_direct_ap* ap, int16_t db);

/// Whether one frame of frameDuration ms at both rates (16-bit samples)
/// fits a media frame with its header: what config_audio_processing
/// requires of a direction.
bool ivpmedia_frame_fits(int32_t frameDuration, int32_t internalRate, int32_t externalRate);
/// Whether the media path converts between the two rates: equal, or both
/// positive multiples of 8000 Hz (the resampler's rule).
bool ivpmedia_rates_convertible(int32_t internalRate, int32_t externalRate);

/// 0, -1 (no encoder: layers outside 1..15) or -2 (no window).
int32_t ivpmedia_config_recovery(ivpmedia_direct_ap* ap, int32_t layers, int32_t range);
/// Configures one direction; a duration or rate of 0 or less, a PCM block
/// that does not fit a frame, an unknown codec or a resampler that cannot be
/// made leave the direction unconfigured (logged). False then.
bool config_audio_processing(ivpmedia_direct_ap* ap, bool incoming, int32_t frameDuration, int32_t internalRate,
                             int32_t externalRate, uint16_t family, uint16_t variant, int32_t jbMinimum,
                             int32_t jbExpected, int32_t jbMaximum, int32_t jbReducePeriod, int32_t jbDelete,
                             uint8_t passThrough);
void ivpmedia_config_silence_suppression(ivpmedia_direct_ap* ap, int32_t adaptivePeriod, int32_t signalDeadband,
                                         int32_t silenceDeadband, uint8_t detect, uint8_t suppress);
void ivpmedia_config_nf(ivpmedia_direct_ap* ap, int32_t frameDuration, int32_t samplingRate, bool denoise, bool vad,
                        bool agc);

/// Takes a frame of captured PCM (at the internal rate, from its data
/// offset to its length): the bytes encoded, 0 while a packet is being
/// gathered, or -120 null frame, -100 null ap, -10 not addressed, -5 no
/// outgoing configuration, -4/-3 no pool frame, -8 packet too large, or a
/// negative encoder result.
int32_t ivpmedia_send_audio(ivpmedia_direct_ap* ap, ivp_frame* frame);
/// Takes a received mini frame over. A malformed frame, a repeat and a frame
/// too late for the loss recovery or the jitter buffer are dropped, counted
/// in the statistics, and the first of a run is logged.
void ivpmedia_receive_frame(ivpmedia_direct_ap* ap, ivp_frame* frame);
/// Mixes `length` bytes of playback (buffer need not be aligned): the bytes
/// mixed (0 when no talker played), or -1.
int32_t ivpmedia_read_mixed_audio(ivpmedia_direct_ap* ap, uint8_t* buffer, int32_t length);

void ivpmedia_set_user_volume(ivpmedia_direct_ap* ap, uint64_t talker, uint64_t conference, int16_t volume);
void ivpmedia_remove_user_volume(ivpmedia_direct_ap* ap, uint64_t talker, uint64_t conference);
/// The echo-canceller stage's value: 0 off, any other value on (any thread).
void ivpmedia_set_echo_cancel(ivpmedia_direct_ap* ap, int32_t value);
int32_t ivpmedia_get_echo_cancel(const ivpmedia_direct_ap* ap);

/// Fills the record since the period began; with reset the period restarts
/// now and every counter and figure starts again from 0. 0, or -1 for a
/// null argument.
int32_t ivpmedia_get_statistics(ivpmedia_direct_ap* ap, ivpmedia_statistics* record, bool reset);
