// The jitter buffer of one receive track: PCM packets (one per media frame,
// at the driver rate) ordered by a transmit stamp rebuilt from the 16-bit
// media sequence, pre-buffered after silence, played out at a target depth
// that follows the measured jitter, and dropped when late, beyond the
// maximum, or removed by a reduction. A block whose stamp is already
// queued is a repeat and is dropped at once; a block whose stamp is not
// newer than the last one played is late and is dropped before play. Both
// are counted, and the first of each run is logged.
//
// Times are milliseconds on the monotonic clock (FCClock, which tests may
// drive), sizes bytes. Every operation runs under the frame-manager lock,
// held by the caller; the buffer has no lock of its own.
#pragma once

#include <trunkhost/ivpFrame.h>

#include <atomic>
#include <cstdint>
#include <deque>

struct ivpmedia_jb_block {
  ivpmedia_jb_block* next;
  ivpmedia_jb_block* prev;
  ivp_frame* frame;
  int64_t rx_stamp;
  int64_t tx_stamp;
  bool silence_break;
  int16_t level;  ///< header bytes 15-16
  int32_t skipped;
};

/// Blocks dropped for what the sender sent: counted under the frame-manager
/// lock, read (and cleared) by statistics on any thread.
struct ivpmedia_jb_drops {
  std::atomic<uint32_t> repeats{0};  ///< a block with the same stamp was queued
  std::atomic<uint32_t> late{0};  ///< not newer than a block already played
};

/// What a buffer saw since its figures were last taken: the raw sums of the
/// call statistics that the media state builds from its tracks (see
/// ivpmedia_statistics). Kept under the frame-manager lock.
struct ivpmedia_jb_figures {
  uint64_t jitter_sum_ms = 0;  ///< the jitter measured at each put (ms), summed
  uint32_t jitter_count = 0;  ///< puts measured (not the first after a gap)
  uint32_t jitter_max_ms = 0;
  uint64_t content_weighted = 0;  ///< at each playback read: audio held (ms) x read length (bytes), summed
  uint64_t content_weight = 0;  ///< the read lengths (bytes) of those reads, summed
  uint32_t content_max_ms = 0;
  uint32_t ran_empty = 0;  ///< playout stopped because the buffer ran empty
};

/// Adds one buffer's figures to a total: sums add, maxima take the larger.
void ivpmedia_jb_figures_add(ivpmedia_jb_figures& total, const ivpmedia_jb_figures& figures);

/// last_out_tx_stamp before anything was played (or after the queue ran
/// empty): older than every stamp.
constexpr int64_t IVPMEDIA_JB_NO_STAMP = INT64_MIN / 4;

struct ivpmedia_jitter_buffer {
  bool is_auto_delete_on_reduction;
  int32_t min_bf_time;
  int32_t max_bf_time;
  int32_t packet_duration;
  int32_t packet_media_size;
  int32_t size_time_ratio;
  int32_t min_bf_size;
  int32_t expected_jitter_range;
  int32_t min_jitter_range;
  int32_t max_bf_size;
  int32_t max_bf_size_tolerance;
  int32_t buffer_reduce_waiting_period;
  int32_t max_depth;
  int32_t current_depth;
  ivpmedia_jb_block* head;
  ivpmedia_jb_block* tail;
  ivpmedia_jb_block* free_list;
  std::deque<ivpmedia_jb_block> storage;  ///< every descriptor, stable addresses
  ivpmedia_jb_block* reading;  ///< the block being read, or null
  int32_t remaining_size;
  uint16_t latest_sequence;
  int64_t latest_tx_stamp;
  int64_t latest_rx_stamp;
  int64_t rx_interval_threshold;
  bool is_first_wrap_done;
  bool has_latest;  ///< a packet arrived since the last reset
  bool is_pre_buffering;
  bool is_silence_break;
  int32_t max_audio_gap_allowed;
  int32_t target_bf_enlarge_time;
  int64_t target_bf_enlarge_size;
  int32_t max_increase_time_step;
  int64_t last_out_tx_stamp;
  int64_t cmp_older_tx_stamp;
  int64_t cmp_older_rx_stamp;
  int64_t cmp_newest_tx_stamp;
  int64_t cmp_newest_rx_stamp;
  int64_t jitter_time_range;
  int64_t jitter_observed_max;
  int32_t jitter_trend_cnt;
  bool check_bf_reduction;
  int32_t consec_tstamp_err_cnt;
  bool has_never_passed_data;
  uint64_t talker;  ///< header bytes 7-14 of the last packet
  ivpmedia_jb_drops own_drops;
  /// Where drops are counted: own_drops, or counters the owner shares
  /// among its buffers.
  ivpmedia_jb_drops* drops;
  bool in_repeat_run;  ///< the last packet put was dropped as a repeat
  bool in_late_run;  ///< late blocks were dropped since the last one played
  ivpmedia_jb_figures figures;
};

/// Null (logged at level 2) when the packet duration or the bytes per ms is
/// not positive. An expected jitter below the minimum is raised to it; a
/// maximum below 2 * expected + packet duration is raised to that.
ivpmedia_jitter_buffer* ivpmedia_jb_create(int32_t minimumJitter, int32_t expectedJitter, int32_t maximumBufferTime,
                                           int32_t reduceWaitingPeriod, bool deleteOnReduction, int32_t packetDuration,
                                           int32_t bytesPerMs);
void ivpmedia_jb_destroy(ivpmedia_jitter_buffer* jb);
/// Takes the caller's reference to a PCM frame (data from its data offset to
/// its length). 0 taken: stored, dropped as a repeat (a block with the same
/// stamp is queued), or an empty frame, which marks a silence break; -10
/// null frame, -100 no descriptor.
int32_t ivpmedia_jb_put(ivpmedia_jitter_buffer* jb, ivp_frame* frame, uint16_t sequence);
/// Level of the next block, or -1 when none is playable.
int32_t ivpmedia_jb_peek_level(ivpmedia_jitter_buffer* jb);
/// Adds up to `bytes` of PCM (output need not be aligned), scaled by volume / 10000 and saturated to
/// -32767..32767, onto output; returns `bytes`.
int32_t ivpmedia_jb_read_mix(ivpmedia_jitter_buffer* jb, uint8_t* output, int32_t bytes, int32_t volume);
/// Drops the next block: 1 when one was dropped, else 0.
int32_t ivpmedia_jb_skip(ivpmedia_jitter_buffer* jb);
/// Whether the buffer holds nothing (no block queued or being read).
bool ivpmedia_jb_is_empty(const ivpmedia_jitter_buffer* jb);
/// Audio held (queued and not yet read), in ms.
int32_t ivpmedia_jb_content_ms(const ivpmedia_jitter_buffer* jb);
/// A playback read of `bytes` begins: the audio held, when there is any, is
/// added to the figures, weighted by the read's length.
void ivpmedia_jb_note_read(ivpmedia_jitter_buffer* jb, int32_t bytes);
