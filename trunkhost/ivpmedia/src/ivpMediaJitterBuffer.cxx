/*
 * Puts received frames back into sending order and plays them with a delay that follows the
 * measured jitter. Storing a frame turns its sequence number into a millisecond stamp, updates the
 * target delay and links the frame into a list sorted by stamp. Reading and skipping take the
 * front block through TakeBlock, which decides whether to wait, drop or play; the block being
 * played is held outside the list. Storing takes over the frame whatever the result. No lock is
 * taken, so the caller must serialise calls on one buffer.
 */
#include <trunkhost/ivpmedia/ivpMediaJitterBuffer.h>

#include "ivpmediaLocations.h"
#include "ivpmediaSamples.h"

#include <trunkhost/ivpWire.h>

#include <basekit/fcLogger.h>
#include <basekit/fcScheduler.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace {

// Counted over all buffers of the process, hence atomic; every hundredth creation or destruction,
// beginning with the first, is logged.
std::atomic<uint32_t> g_created{0};
std::atomic<uint32_t> g_destroyed{0};

int64_t NowMs()
{
  return static_cast<int64_t>(FCClock::NowMicroseconds() / 1000u);
}

// Reuses a freed block, or grows the storage when none is left. Lists hold plain pointers into the
// storage, so its container must not move elements when it grows. The block is cleared because a
// freed one keeps its old stamps and marks.
ivpmedia_jb_block* NewBlock(ivpmedia_jitter_buffer* jb)
{
  ivpmedia_jb_block* b = jb->free_list;
  if (b != nullptr) {
    jb->free_list = b->next;
  } else {
    jb->storage.emplace_back();
    b = &jb->storage.back();
  }
  *b = ivpmedia_jb_block{};
  return b;
}

// The block must already be unlinked, since its next pointer is reused for the free list. A block
// without a frame is accepted, as when the pool is first filled.
void FreeBlock(ivpmedia_jitter_buffer* jb, ivpmedia_jb_block* b, int location)
{
  if (b->frame != nullptr)
    destroy_ivp_frame(b->frame, location);
  b->frame = nullptr;
  b->prev = nullptr;
  b->next = jb->free_list;
  jb->free_list = b;
}

// The block must be in the list, because the depth is lowered unchecked. Afterwards it belongs to
// the caller, who plays or frees it.
ivpmedia_jb_block* Unlink(ivpmedia_jitter_buffer* jb, ivpmedia_jb_block* b)
{
  (b->prev != nullptr ? b->prev->next : jb->head) = b->next;
  (b->next != nullptr ? b->next->prev : jb->tail) = b->prev;
  b->next = b->prev = nullptr;
  --jb->current_depth;
  return b;
}

void DropHead(ivpmedia_jitter_buffer* jb, int location = IVPMEDIA_RELEASE_JB_DROPPED)
{
  if (jb->head != nullptr)
    FreeBlock(jb, Unlink(jb, jb->head), location);
}

void DropAll(ivpmedia_jitter_buffer* jb)
{
  while (jb->head != nullptr)
    DropHead(jb);
}

// Starts the observation of quiet packets over and cancels a reduction not yet carried out.
void ClearReduction(ivpmedia_jitter_buffer* jb)
{
  jb->jitter_observed_max = 0;
  jb->jitter_trend_cnt = 0;
  jb->check_bf_reduction = false;
}

// The same target in milliseconds and in bytes: 80 ms at 16 bytes per ms is 1280. The two must
// change together, as measuring uses the time and reading the size.
void SetTarget(ivpmedia_jitter_buffer* jb, int32_t time)
{
  jb->target_bf_enlarge_time = time;
  jb->target_bf_enlarge_size = static_cast<int64_t>(time) * jb->size_time_ratio;
}

void Reset(ivpmedia_jitter_buffer* jb)
{
  // Must come before the depth is set to 0, since each drop lowers it.
  DropAll(jb);
  if (jb->reading != nullptr)
    FreeBlock(jb, jb->reading, IVPMEDIA_RELEASE_JB_RESET);
  jb->reading = nullptr;
  jb->remaining_size = 0;
  jb->current_depth = 0;
  jb->is_pre_buffering = true;
  jb->is_silence_break = true;
  jb->is_first_wrap_done = false;
  jb->has_latest = false;
  jb->latest_sequence = 0;
  jb->latest_tx_stamp = 0;
  // Lies two allowed gaps in the past, so the first packet counts as arriving after a pause and
  // sets the comparison points instead of being measured against zeros.
  jb->latest_rx_stamp = NowMs() - 2 * jb->max_audio_gap_allowed;
  jb->last_out_tx_stamp = IVPMEDIA_JB_NO_STAMP;
  jb->cmp_older_tx_stamp = jb->cmp_older_rx_stamp = jb->cmp_newest_tx_stamp = jb->cmp_newest_rx_stamp = 0;
  jb->jitter_time_range = 0;
  ClearReduction(jb);
  jb->consec_tstamp_err_cnt = 0;
  jb->has_never_passed_data = true;
  jb->in_repeat_run = false;
  jb->in_late_run = false;
  SetTarget(jb, jb->expected_jitter_range);
}

// Compares how far apart two packets were sent with how far apart they arrived, then adapts the
// target. Sent 20 ms and received 50 ms apart means 30 ms of jitter and a range of 60.
void MeasureJitter(ivpmedia_jitter_buffer* jb, int64_t tx, int64_t now)
{
  if (tx > jb->cmp_newest_tx_stamp) {
    jb->cmp_older_tx_stamp = jb->cmp_newest_tx_stamp;
    jb->cmp_older_rx_stamp = jb->cmp_newest_rx_stamp;
    jb->cmp_newest_tx_stamp = tx;
    jb->cmp_newest_rx_stamp = now;
  } else {
    // A reordered packet becomes the older point; the newest one stays for the next comparison.
    jb->cmp_older_tx_stamp = tx;
    jb->cmp_older_rx_stamp = now;
  }
  const int64_t r = jb->cmp_newest_rx_stamp - jb->cmp_older_rx_stamp;
  const int64_t t = jb->cmp_newest_tx_stamp - jb->cmp_older_tx_stamp;
  // The second case is a packet overtaken by a newer one: sent 20 ms before it but received 5 ms
  // after it, it counts as 25 ms.
  const int64_t jitter = jb->cmp_older_rx_stamp < jb->cmp_newest_rx_stamp
      ? std::llabs(t - r)
      : (jb->cmp_older_rx_stamp - jb->cmp_newest_rx_stamp) + t;
  jb->jitter_time_range = 2 * jitter;
  ivpmedia_jb_figures& f = jb->figures;
  const uint32_t ms = static_cast<uint32_t>(std::clamp<int64_t>(jitter, 0, INT32_MAX));
  f.jitter_sum_ms += ms;
  ++f.jitter_count;
  f.jitter_max_ms = std::max(f.jitter_max_ms, ms);

  const int32_t target = jb->target_bf_enlarge_time;
  // The minimum size is added to the target again when reading, so it is left out of the limit
  // here.
  const int32_t ceiling = jb->max_bf_time - jb->min_bf_time;
  // Growth is quick but stepwise. With target 80 and step 20, a range of 120 raises the target to
  // 100; a range of 70 passes the threshold of 60 without raising anything, but restarts the wait
  // for a reduction.
  if (jb->jitter_time_range > target - target / 4) {
    ClearReduction(jb);
    const int64_t increase = std::min<int64_t>(jb->jitter_time_range - target, jb->max_increase_time_step);
    if (increase > 0)
      SetTarget(jb, static_cast<int32_t>(std::min<int64_t>(target + increase, ceiling)));
  } else {
    jb->jitter_observed_max = std::max(jb->jitter_observed_max, jb->jitter_time_range);
    // Shrinking takes a full period of quiet packets in a row, and then goes down to the largest
    // range seen in it, though not below the minimum.
    if (++jb->jitter_trend_cnt >= jb->buffer_reduce_waiting_period) {
      const int64_t reduced = std::max<int64_t>(jb->min_jitter_range, jb->jitter_observed_max);
      SetTarget(jb, static_cast<int32_t>(std::min<int64_t>(reduced, ceiling)));
      jb->jitter_trend_cnt = 0;
      jb->jitter_observed_max = 0;
      if (jb->is_auto_delete_on_reduction)
        jb->check_bf_reduction = true;
    }
  }
}

// The newest queued block whose stamp is not newer than `stamp`, or null
// when every queued block is newer. Most packets are the newest: the walk
// starts at the tail.
ivpmedia_jb_block* NotNewerThan(const ivpmedia_jitter_buffer* jb, int64_t stamp)
{
  ivpmedia_jb_block* at = jb->tail;
  while (at != nullptr && at->tx_stamp > stamp)
    at = at->prev;
  return at;
}

// Links a block in stamp order: after the newest block that is not newer,
// else in front. The caller has made sure that no queued block has its stamp.
void Insert(ivpmedia_jitter_buffer* jb, ivpmedia_jb_block* b)
{
  ++jb->current_depth;
  ivpmedia_jb_block* after = NotNewerThan(jb, b->tx_stamp);
  b->prev = after;
  b->next = after != nullptr ? after->next : jb->head;
  (b->next != nullptr ? b->next->prev : jb->tail) = b;
  (after != nullptr ? after->next : jb->head) = b;
}

// Bytes of playing time held, counted from stamps rather than blocks, so missing packets between
// head and tail count as well. Stamps 100 to 160 at 16 bytes per ms with 20 ms packets give 960 +
// 320 = 1280, plus what remains of the block being read.
int64_t Buffered(const ivpmedia_jitter_buffer* jb)
{
  if (jb->head == nullptr)
    return jb->remaining_size;
  return (jb->tail->tx_stamp - jb->head->tx_stamp) * jb->size_time_ratio - jb->head->skipped + jb->remaining_size +
      jb->packet_media_size;
}

// Nothing is left to play: the buffer waits (pre-buffers) for audio again.
// Playout that was running has stopped, which the figures count.
void RanEmpty(ivpmedia_jitter_buffer* jb)
{
  if (!jb->is_pre_buffering)
    ++jb->figures.ran_empty;
  jb->is_pre_buffering = true;
}

// Counts a late block about to be dropped; the first of a run is logged.
void NoteLate(ivpmedia_jitter_buffer* jb, int64_t stamp)
{
  const uint32_t total = ++jb->drops->late;
  if (jb->in_late_run)
    return;
  jb->in_late_run = true;
  FCLOG(8,
        "jb-read: block dropped as late, stamp " << stamp << " not newer than the last played " << jb->last_out_tx_stamp
                                                 << " (" << total << " late)");
}

// Removes front blocks that are not newer than the last played stamp. The count of late blocks
// carries over from call to call and starts again when the queue empties or a newer block reaches
// the front.
void DropLate(ivpmedia_jitter_buffer* jb)
{
  while (jb->head != nullptr && jb->head->tx_stamp <= jb->last_out_tx_stamp) {
    NoteLate(jb, jb->head->tx_stamp);
    // A sender whose stamps have fallen behind would otherwise stay late until they caught up.
    if (++jb->consec_tstamp_err_cnt >= 16) {
      FCLOG(8, "jb-read: 16 late blocks in a row, queue flushed to follow the sender again");
      DropAll(jb);
      break;
    }
    DropHead(jb, IVPMEDIA_RELEASE_JB_LATE);
  }
  if (jb->head == nullptr) {
    jb->consec_tstamp_err_cnt = 0;
    // With no last stamp, whatever arrives next can be played, even if its stamp is lower.
    jb->last_out_tx_stamp = IVPMEDIA_JB_NO_STAMP;
  }
}

void DiscardOldest(ivpmedia_jitter_buffer* jb)
{
  if (jb->head == nullptr) {
    FCLOG(8, "discard_oldest_block() NO PACKET!!");
    return;
  }
  FCLOG(16, "discard_oldest_block() NO codec or skip function, HAD TO DISCARD ENTIRE PACKET!!");
  DropHead(jb);
}

// Decides what the next read gets; null means nothing is played now, though blocks may be queued.
// The order matters: pre-buffering, late blocks, overfilling, reduction, then gaps, each step
// working on what the one before left.
ivpmedia_jb_block* TakeBlock(ivpmedia_jitter_buffer* jb)
{
  // Filling level aimed at: half the target plus one packet. Target 1280 and packet 320 give 960
  // bytes.
  const int64_t h = jb->target_bf_enlarge_size / 2 + jb->min_bf_size;
  if (jb->head == nullptr) {
    RanEmpty(jb);
    return nullptr;
  }
  // The first block after a silence waits until the level is built up again. Its mark stays while
  // it is queued, so repeated calls keep waiting.
  if (jb->head->silence_break)
    jb->is_pre_buffering = true;
  const int64_t now = NowMs();
  const int64_t since = now - jb->cmp_newest_rx_stamp;
  // Credits the time since the newest packet arrived, so the level does not seem to sag between
  // arrivals: 15 ms at 16 bytes per ms adds 240. Beyond one packet duration the next packet is
  // overdue and nothing is credited.
  const int64_t e = since >= 0 && since <= jb->packet_duration ? jb->size_time_ratio * since : 0;
  if (jb->is_pre_buffering) {
    if (Buffered(jb) + e < h)
      return nullptr;
    ClearReduction(jb);
  }
  if (jb->last_out_tx_stamp >= jb->head->tx_stamp) {
    ClearReduction(jb);
    DropLate(jb);
    if (jb->head == nullptr)
      return nullptr;
  } else {
    jb->consec_tstamp_err_cnt = 0;
  }
  if (Buffered(jb) + e > jb->target_bf_enlarge_size + jb->min_bf_size) {
    // Dropping begins only above the tolerance, one packet over the maximum, but then goes down to
    // the maximum. With 3200 and 3520, a level of 3600 falls to 2960 in packets of 320, while 3400
    // is left alone.
    if (Buffered(jb) + e > jb->max_bf_size_tolerance && Buffered(jb) + e > jb->max_bf_size) {
      while (jb->head != nullptr && Buffered(jb) + e > jb->max_bf_size) {
        // Moves along with the drops, so that the dropped stretch is not taken for a gap and
        // stragglers from it count as late.
        jb->last_out_tx_stamp = jb->head->tx_stamp;
        DropHead(jb);
      }
    }
    // Before anything has been played, a backlog is cut to the aimed level, so playing does not
    // begin with needless delay. One block always stays.
    if (jb->has_never_passed_data) {
      while (jb->current_depth > 1 && Buffered(jb) > h)
        DropHead(jb);
    }
  }
  if (jb->check_bf_reduction) {
    jb->check_bf_reduction = false;
    // Drops while the excess is at least half a packet: with an aim of 960 and packets of 320, a
    // level of 1300 has 340 too much, one block goes and 20 remain.
    for (int64_t d = Buffered(jb) + e - h; jb->head != nullptr && d >= jb->packet_media_size / 2;
         d = Buffered(jb) + e - h) {
      jb->last_out_tx_stamp = jb->head->tx_stamp;
      if (d < jb->packet_media_size)
        DiscardOldest(jb);
      else
        DropHead(jb);
    }
  }
  if (jb->head == nullptr) {
    RanEmpty(jb);
    return nullptr;
  }
  // The packet due next is missing. Last played 100, duration 20, front block 160 means that 120
  // and 140 are absent.
  if (!jb->is_pre_buffering && jb->last_out_tx_stamp != IVPMEDIA_JB_NO_STAMP &&
      jb->head->tx_stamp > jb->last_out_tx_stamp + jb->packet_duration) {
    const int64_t b = Buffered(jb) + e;
    if (b < h) {
      // Little is buffered: one packet time passes as a pause and 120 counts as played, so it is
      // late if it still comes.
      jb->last_out_tx_stamp += jb->packet_duration;
      return nullptr;
    }
    if (b <= jb->min_bf_size - jb->packet_media_size + jb->target_bf_enlarge_size) {
      // Enough is buffered: a single pause stands for the whole gap. The last stamp becomes 140,
      // and the next call can take 160. With still more buffered, the front block is played at
      // once, which shortens the delay.
      jb->last_out_tx_stamp = jb->head->tx_stamp - jb->packet_duration;
      return nullptr;
    }
  }
  ivpmedia_jb_block* block = Unlink(jb, jb->head);
  jb->in_late_run = false;
  jb->is_pre_buffering = false;
  jb->has_never_passed_data = false;
  jb->last_out_tx_stamp = block->tx_stamp;
  return block;
}

bool StartReading(ivpmedia_jitter_buffer* jb)
{
  jb->reading = TakeBlock(jb);
  if (jb->reading == nullptr)
    return false;
  const ivp_frame* f = jb->reading->frame;
  // Media bytes after the frame's header part and after what was already read.
  jb->remaining_size = std::max(0, f->length - f->data_offset - f->read_offset);
  return true;
}

void FinishReading(ivpmedia_jitter_buffer* jb, int location)
{
  FreeBlock(jb, jb->reading, location);
  jb->reading = nullptr;
  // Cleared because the buffered size includes it even when no block is being read.
  jb->remaining_size = 0;
}

}  // namespace

ivpmedia_jitter_buffer* ivpmedia_jb_create(int32_t minimumJitter, int32_t expectedJitter, int32_t maximumBufferTime,
                                           int32_t reduceWaitingPeriod, bool deleteOnReduction, int32_t packetDuration,
                                           int32_t bytesPerMs)
{
  if (packetDuration <= 0 || bytesPerMs <= 0 || packetDuration > 1000 || bytesPerMs > 1000 || minimumJitter < 0 ||
      expectedJitter < 0 || maximumBufferTime < 0 || maximumBufferTime > 100000) {
    FCLOG(2,
          "JB-create: refused, packet duration " << packetDuration << " ms, " << bytesPerMs << " bytes per ms, jitter "
                                                 << minimumJitter << "/" << expectedJitter << "/" << maximumBufferTime);
    return nullptr;
  }
  if (expectedJitter < minimumJitter) {
    FCLOG(4,
          "JB-create: expected jitter to small, setting to minimum jitter, before: " << expectedJitter
                                                                                     << " now: " << minimumJitter);
    expectedJitter = minimumJitter;
  }
  // Makes room for the starting target: expected jitter 60 and packet 20 need 140, and 140 less
  // one packet is the starting target of 120.
  if (2 * expectedJitter + packetDuration > maximumBufferTime) {
    FCLOG(4,
          "JB-create: maximum buffer time " << maximumBufferTime << " below 2 * expected jitter + packet duration, "
                                            << "raised to " << 2 * expectedJitter + packetDuration);
    maximumBufferTime = 2 * expectedJitter + packetDuration;
  }
  auto* jb = new ivpmedia_jitter_buffer{};
  jb->drops = &jb->own_drops;
  jb->is_auto_delete_on_reduction = deleteOnReduction;
  jb->min_bf_time = packetDuration;
  jb->max_bf_time = maximumBufferTime;
  jb->packet_duration = packetDuration;
  jb->size_time_ratio = bytesPerMs;
  jb->packet_media_size = packetDuration * bytesPerMs;
  jb->min_bf_size = jb->packet_media_size;
  // Doubled like the measured range it is compared with.
  jb->expected_jitter_range = 2 * expectedJitter;
  jb->min_jitter_range = 2 * minimumJitter;
  jb->max_bf_size = maximumBufferTime * bytesPerMs;
  jb->max_bf_size_tolerance = jb->max_bf_size + jb->packet_media_size;
  jb->buffer_reduce_waiting_period = reduceWaitingPeriod;
  jb->max_depth = maximumBufferTime / packetDuration + 15;
  // 8191 packet times, just under an eighth of a full turn of the 16-bit sequence; after so long a
  // pause, sequence distance alone no longer tells old from new.
  jb->rx_interval_threshold = static_cast<int64_t>(packetDuration) * 8191;
  jb->max_audio_gap_allowed = packetDuration * 10;
  jb->max_increase_time_step = packetDuration;
  // Fills the free list in advance. The queue holds at most max_depth + 1 blocks, plus one being
  // read and one being stored, so storing normally allocates no block.
  for (int32_t i = 0; i < jb->max_depth + 20; ++i) {
    jb->storage.emplace_back();
    FreeBlock(jb, &jb->storage.back(), 0);
  }
  // Needs the settings above, among them the allowed gap and the expected range.
  Reset(jb);
  const uint32_t n = ++g_created;
  if (n % 100 == 1)
    FCLOG(8, "Create Jitter buffer count = " << n);
  FCLOG(16,
        "JB-create: initial member values: is_auto_delete_on_reduction="
            << jb->is_auto_delete_on_reduction << " min_bf_time=" << jb->min_bf_time
            << " max_bf_time=" << jb->max_bf_time << " packet_duration=" << jb->packet_duration << " packet_media_size="
            << jb->packet_media_size << " size_time_ratio=" << jb->size_time_ratio << " min_bf_size=" << jb->min_bf_size
            << " expected_jitter_range=" << jb->expected_jitter_range << " min_jitter_range=" << jb->min_jitter_range
            << " max_bf_size=" << jb->max_bf_size << " max_bf_size_tolerance=" << jb->max_bf_size_tolerance
            << " buffer_reduce_waiting_period=" << jb->buffer_reduce_waiting_period << " max_depth=" << jb->max_depth);
  return jb;
}

void ivpmedia_jb_destroy(ivpmedia_jitter_buffer* jb)
{
  if (jb == nullptr)
    return;
  const uint32_t n = ++g_destroyed;
  if (n % 100 == 1)
    FCLOG(8, "Destroy Jitter buffer count = " << n << " depth=" << jb->current_depth);
  // Gives back the frames still held before the object goes.
  Reset(jb);
  delete jb;
}

// The caller must not touch the frame after this call. 0 means it was handled, which includes
// frames dropped as repeats or for having no media.
int32_t ivpmedia_jb_put(ivpmedia_jitter_buffer* jb, ivp_frame* frame, uint16_t sequence)
{
  if (frame == nullptr)
    return -10;
  if (jb == nullptr) {
    destroy_ivp_frame(frame, IVPMEDIA_RELEASE_JB_EMPTY);
    return -10;
  }
  if (frame->length <= frame->data_offset) {
    // A frame without media is not queued; it marks the next stored frame as the start of new
    // audio after silence.
    jb->is_silence_break = true;
    destroy_ivp_frame(frame, IVPMEDIA_RELEASE_JB_EMPTY);
    return 0;
  }
  ivpmedia_jb_block* b = NewBlock(jb);
  if (b == nullptr) {
    destroy_ivp_frame(frame, IVPMEDIA_RELEASE_JB_NO_DESCRIPTOR);
    FCLOG(4, "jb-write: ERROR: ran out of buffer elements");
    return -100;
  }
  const int64_t now = NowMs();
  // Taken before the arrival time is overwritten; both the wrap decision and the pause check below
  // depend on it.
  const int64_t interval = now - jb->latest_rx_stamp;
  jb->latest_rx_stamp = now;
  frame->read_offset = 0;

  // A packet older than the latest is told from a wrap of the sequence by
  // its distance; that needs a latest packet (after a wrap or not: a stream
  // that is reordered before its first wrap is still read in order).
  const bool known = jb->is_first_wrap_done || jb->has_latest;
  jb->has_latest = true;
  // Distance in the 16-bit sequence. After 100, number 98 gives -2, a reordered packet two
  // durations back; after 65535, number 1 gives -65534, which plus 65536 is two steps forward.
  int32_t d = static_cast<int32_t>(sequence) - jb->latest_sequence;
  int64_t stamp = 0;
  bool older = false;
  if (d < 0) {
    if (d > -4095 && interval < jb->rx_interval_threshold && known) {
      stamp = jb->latest_tx_stamp + static_cast<int64_t>(d) * jb->packet_duration;
      older = true;
    } else {
      jb->latest_tx_stamp += static_cast<int64_t>(d + 65536) * jb->packet_duration;
      jb->latest_sequence = sequence;
      jb->is_first_wrap_done = true;
    }
  } else if (d < 4095) {
    if (interval > jb->rx_interval_threshold) {
      // A small step after a very long pause is counted as a full turn of the sequence.
      d += 65536;
      jb->is_first_wrap_done = true;
    }
    jb->latest_tx_stamp += static_cast<int64_t>(d) * jb->packet_duration;
    jb->latest_sequence = sequence;
  } else if (d > 61440 && interval < jb->rx_interval_threshold && known) {
    // The reverse of a wrap: after number 1, a late 65535 gives 65534 and lies two packets back.
    // The latest stamp stays as it is.
    stamp = jb->latest_tx_stamp - static_cast<int64_t>(65536 - d) * jb->packet_duration;
    older = true;
  } else {
    jb->latest_tx_stamp += static_cast<int64_t>(d) * jb->packet_duration;
    jb->latest_sequence = sequence;
  }
  if (!older)
    stamp = jb->latest_tx_stamp;

  // A repeat (a duplicated or replayed frame, whatever its counter) leaves
  // the queue, the jitter measurement and the silence-break mark alone.
  const ivpmedia_jb_block* same = NotNewerThan(jb, stamp);
  // Finds only repeats that are still queued; a repeat of a block already played is sorted in and
  // later dropped as late.
  if (same != nullptr && same->tx_stamp == stamp) {
    FreeBlock(jb, b, IVPMEDIA_RELEASE_JB_REPEAT);
    destroy_ivp_frame(frame, IVPMEDIA_RELEASE_JB_REPEAT);
    const uint32_t total = ++jb->drops->repeats;
    if (!jb->in_repeat_run)
      FCLOG(8,
            "jb-write: block of sequence " << sequence << " dropped as a repeat, its stamp " << stamp << " is queued ("
                                           << total << " repeats)");
    jb->in_repeat_run = true;
    return 0;
  }
  jb->in_repeat_run = false;

  b->frame = frame;
  b->rx_stamp = now;
  b->tx_stamp = stamp;
  b->silence_break = jb->is_silence_break;
  jb->is_silence_break = false;
  ivp_mini_header header;
  if (ivp_mini_frame_read_header(frame, &header)) {
    b->level = static_cast<int16_t>(header.payload.level);
    jb->talker = header.payload.userId;
  }

  // A pause is not jitter: both comparison points restart at this packet and the target returns to
  // its starting value.
  if (interval > jb->max_audio_gap_allowed) {
    jb->cmp_newest_tx_stamp = jb->cmp_older_tx_stamp = stamp;
    jb->cmp_newest_rx_stamp = jb->cmp_older_rx_stamp = now;
    jb->jitter_time_range = 0;
    SetTarget(jb, jb->expected_jitter_range);
    ClearReduction(jb);
  } else {
    MeasureJitter(jb, stamp, now);
  }

  // Checked before linking, so the oldest queued block goes and not the one just received.
  if (jb->current_depth > jb->max_depth) {
    if (jb->head != nullptr)
      DropHead(jb);
    else
      FCLOG(4, "check_and_handle_buffer_overflow() overflow detected though buffer is empty");
  }
  Insert(jb, b);
  return 0;
}

// Level of the block being read or else of the front one, and -1 when there is none. Late blocks
// are removed first, so this call changes the queue; a level does not promise that the next read
// plays, as it may still pre-buffer.
int32_t ivpmedia_jb_peek_level(ivpmedia_jitter_buffer* jb)
{
  if (jb == nullptr)
    return -1;
  if (jb->reading == nullptr) {
    DropLate(jb);
    if (jb->head == nullptr) {
      RanEmpty(jb);
      return -1;
    }
  }
  return jb->reading != nullptr ? jb->reading->level : jb->head->level;
}

// Adds to what output already holds, so several talkers can be mixed in turn. It returns the
// requested byte count even when little or nothing was played; the rest of output then stays as it
// was.
int32_t ivpmedia_jb_read_mix(ivpmedia_jitter_buffer* jb, uint8_t* output, int32_t bytes, int32_t volume)
{
  if (jb == nullptr || output == nullptr || bytes <= 0)
    return bytes;
  if (jb->reading == nullptr && !StartReading(jb))
    return bytes;
  int32_t mixed = 0;
  while (mixed < bytes) {
    const int32_t u = jb->remaining_size;
    if (u <= 0) {
      FCLOG(8, "read) DE-PACKETIZING: unusual state, remaining_size == 0");
      FinishReading(jb, IVPMEDIA_RELEASE_JB_DROPPED);
      if (!StartReading(jb))
        return bytes;
      continue;
    }
    ivp_frame* f = jb->reading->frame;
    const int32_t take = std::min(u, bytes - mixed);
    const uint8_t* in = f->data + f->data_offset + f->read_offset;
    uint8_t* out = output + mixed;
    for (int32_t i = 0; i + 1 < take; i += 2) {
      // Volume 10000 is unity: at 5000 a sample of 1000 adds 500, and an output of 200 becomes
      // 700. The sum is limited rather than wrapping around.
      const int64_t sum = LoadSample(out + i) + static_cast<int64_t>(LoadSample(in + i)) * volume / 10000;
      StoreSample(out + i, static_cast<int16_t>(std::clamp<int64_t>(sum, -32767, 32767)));
    }
    mixed += take;
    // The block outlasts the request: 200 of 320 bytes leave 120, and the next call goes on from
    // there.
    if (take < u) {
      f->read_offset += take;
      jb->remaining_size -= take;
      return bytes;
    }
    FinishReading(jb, IVPMEDIA_RELEASE_JB_PLAYED);
    // A new block is taken only if bytes are still wanted, since taking one may use up a pause or
    // drop audio.
    if (mixed < bytes && !StartReading(jb))
      return bytes;
  }
  return bytes;
}

// Discards the rest of the current block, or else the next one that TakeBlock releases. 0 means
// that nothing was removed.
int32_t ivpmedia_jb_skip(ivpmedia_jitter_buffer* jb)
{
  if (jb == nullptr)
    return 0;
  if (jb->reading == nullptr && !StartReading(jb))
    return 0;
  FinishReading(jb, IVPMEDIA_RELEASE_JB_DROPPED);
  return 1;
}

bool ivpmedia_jb_is_empty(const ivpmedia_jitter_buffer* jb)
{
  return jb == nullptr || (jb->head == nullptr && jb->reading == nullptr);
}

int32_t ivpmedia_jb_content_ms(const ivpmedia_jitter_buffer* jb)
{
  if (jb == nullptr)
    return 0;
  // Creation refuses a ratio of zero, so the division is defined. Time for missing packets is
  // included.
  return static_cast<int32_t>(std::clamp<int64_t>(Buffered(jb) / jb->size_time_ratio, 0, INT32_MAX));
}

void ivpmedia_jb_note_read(ivpmedia_jitter_buffer* jb, int32_t bytes)
{
  if (jb == nullptr || bytes <= 0 || ivpmedia_jb_is_empty(jb))
    return;
  const uint32_t ms = static_cast<uint32_t>(ivpmedia_jb_content_ms(jb));
  ivpmedia_jb_figures& f = jb->figures;
  // Weighted by bytes read, so long reads count more: 60 ms over 320 bytes and 100 ms over 960
  // average to 90 ms.
  f.content_weighted += uint64_t(ms) * uint64_t(bytes);
  f.content_weight += uint64_t(bytes);
  f.content_max_ms = std::max(f.content_max_ms, ms);
}

// Sums and weights are added and maxima compared, so averages formed from the total stay correctly
// weighted.
void ivpmedia_jb_figures_add(ivpmedia_jb_figures& total, const ivpmedia_jb_figures& figures)
{
  total.jitter_sum_ms += figures.jitter_sum_ms;
  total.jitter_count += figures.jitter_count;
  total.jitter_max_ms = std::max(total.jitter_max_ms, figures.jitter_max_ms);
  total.content_weighted += figures.content_weighted;
  total.content_weight += figures.content_weight;
  total.content_max_ms = std::max(total.content_max_ms, figures.content_max_ms);
  total.ran_empty += figures.ran_empty;
}
