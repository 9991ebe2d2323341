/*
 * Removes from captured audio the echo of what was just played. Played audio is resampled to the
 * codec rate and queued as reference; each captured packet takes an equal number of reference
 * samples, and both go through the Speex canceller, whose output overwrites the packet. The lock
 * covers the queue alone. The resampler belongs to the playing side, the canceller and its
 * switch-on mark to the capturing side, so calls on one side must not overlap each other.
 */
#include <trunkhost/ivpmedia/ivpMediaEcho.h>

#include <basekit/fcLogger.h>

#include <speex/speex_echo.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

// Ring positions wrap at this size even when queue_limit is smaller, so a changed packet size
// moves no queued samples.
constexpr int32_t kQueueSize = IVPMEDIA_ECHO_QUEUED_PACKETS * IVPMEDIA_ECHO_MAX_PACKET;
/// Played samples resampled per step, and the largest rate ratio (8 kHz
/// played, 48 kHz codec) that the step's output holds.
constexpr int32_t kChunk = 480;
constexpr int32_t kMaxRatio = 6;
/// The capture path's resampler quality: the reference goes through the same
/// filter as the echo in the captured audio.
constexpr int kResamplerQuality = 2;

// Appends to the queue; the oldest samples beyond its limit are dropped.
void Enqueue(ivpmedia_echo* echo, const int16_t* samples, int32_t count) TSA_REQUIRES(echo->lock)
{
  const int32_t limit = echo->queue_limit;
  // A block longer than the limit keeps its newest part: with limit 960 and 1000 samples, the
  // first 40 are passed over.
  if (count > limit) {
    samples += count - limit;
    count = limit;
  }
  // With limit 960, 900 queued and 160 new, overflow is 100: the start moves on by 100 and the
  // queue ends at 960. As count is at most the limit, overflow cannot exceed what is queued.
  const int32_t overflow = echo->queued + count - limit;
  if (overflow > 0) {
    echo->queue_start = (echo->queue_start + overflow) % kQueueSize;
    echo->queued -= overflow;
  }
  int32_t at = (echo->queue_start + echo->queued) % kQueueSize;
  while (count > 0) {
    // A write that reaches the end of the ring goes on at its start in a second run.
    const int32_t run = std::min(count, kQueueSize - at);
    std::memcpy(echo->queue + at, samples, size_t(run) * 2);
    samples += run;
    count -= run;
    echo->queued += run;
    at = (at + run) % kQueueSize;
  }
}

// Takes the oldest `count` samples (into may be null: dropped); false, and
// nothing taken, when fewer are queued.
bool Dequeue(ivpmedia_echo* echo, int16_t* into, int32_t count) TSA_REQUIRES(echo->lock)
{
  if (echo->queued < count)
    return false;
  while (count > 0) {
    const int32_t run = std::min(count, kQueueSize - echo->queue_start);
    if (into != nullptr) {
      std::memcpy(into, echo->queue + echo->queue_start, size_t(run) * 2);
      into += run;
    }
    echo->queue_start = (echo->queue_start + run) % kQueueSize;
    echo->queued -= run;
    count -= run;
  }
  return true;
}

// The canceller for packets of `samples` at rate, made (or made again) when
// there is none of that size; at a switch-on it and the queue start afresh.
// Null when Speex refuses the state; a refused size and rate is not asked
// for again.
SpeexEchoState_* Canceller(ivpmedia_echo* echo, int32_t samples, int32_t rate)
{
  const bool sameSize = echo->frame_samples == samples && echo->rate == rate;
  if (echo->refused && sameSize)
    return nullptr;
  if (echo->canceller == nullptr || !sameSize) {
    if (echo->canceller != nullptr)
      speex_echo_state_destroy(echo->canceller);
    // Tail length in samples: at 16000 Hz, 16 for each millisecond of tail.
    const int filterLength = rate / 1000 * IVPMEDIA_ECHO_TAIL_MS;
    echo->canceller = echo->make_canceller != nullptr ? echo->make_canceller(samples, filterLength)
                                                      : speex_echo_state_init(samples, filterLength);
    echo->frame_samples = samples;
    echo->rate = rate;
    // Forces the start below for a new canceller too, since the queued reference may have another
    // rate.
    echo->was_on = false;
    echo->refused = echo->canceller == nullptr;
    if (echo->refused) {
      if (!echo->refusal_logged)
        FCLOG(2, "ivpmedia echo canceller refused for " << samples << " samples at " << rate << " Hz");
      echo->refusal_logged = true;
      return nullptr;
    }
    // Speex assumes 8000 Hz until told otherwise, and takes the rate through a pointer to int.
    int sampleRate = rate;
    speex_echo_ctl(echo->canceller, SPEEX_ECHO_SET_SAMPLING_RATE, &sampleRate);
    FCLOG(8,
          "ivpmedia echo canceller on: " << samples << " samples per packet at " << rate << " Hz, tail "
                                         << IVPMEDIA_ECHO_TAIL_MS << " ms");
  }
  if (!echo->was_on) {
    // What the filter learned and the reference queued before a pause no longer match the coming
    // audio.
    speex_echo_state_reset(echo->canceller);
    TsaLockGuard hold(echo->lock);
    echo->queue_start = 0;
    echo->queued = 0;
    echo->was_on = true;
  }
  return echo->canceller;
}

}  // namespace

ivpmedia_echo* ivpmedia_echo_create()
{
  return new ivpmedia_echo();
}

// Releases the Speex states by hand before the object. It takes no lock, so no other call may be
// running or follow.
void ivpmedia_echo_destroy(ivpmedia_echo* echo)
{
  if (echo == nullptr)
    return;
  if (echo->canceller != nullptr)
    speex_echo_state_destroy(echo->canceller);
  if (echo->resampler != nullptr)
    speex_resampler_destroy(echo->resampler);
  delete echo;
}

void ivpmedia_echo_set(ivpmedia_echo* echo, int32_t value)
{
  if (echo != nullptr)
    echo->value.store(value);
}

int32_t ivpmedia_echo_get(const ivpmedia_echo* echo)
{
  return echo != nullptr ? echo->value.load() : 0;
}

void ivpmedia_echo_played(ivpmedia_echo* echo, const uint8_t* pcm, int32_t bytes, int32_t playRate, int32_t codecRate,
                          int32_t packetSamples)
{
  // Upsampling is limited to six times: 8000 to 48000 Hz passes, anything steeper would not fit
  // the output array below.
  if (echo == nullptr || echo->value.load() == 0 || pcm == nullptr || bytes < 2 || playRate <= 0 || codecRate <= 0 ||
      codecRate > playRate * kMaxRatio || packetSamples <= 0 || packetSamples > IVPMEDIA_ECHO_MAX_PACKET)
    return;
  // The resampler is kept between calls because it carries filter history; only a change of rates
  // replaces it, and equal rates bypass it.
  if (playRate != codecRate &&
      (echo->resampler == nullptr || echo->resampler_from != playRate || echo->resampler_to != codecRate)) {
    if (echo->resampler != nullptr)
      speex_resampler_destroy(echo->resampler);
    int error = 0;
    echo->resampler =
        speex_resampler_init(1, spx_uint32_t(playRate), spx_uint32_t(codecRate), kResamplerQuality, &error);
    echo->resampler_from = playRate;
    echo->resampler_to = codecRate;
    if (echo->resampler == nullptr)
      return;
  }
  int16_t played[kChunk];
  int16_t resampled[kChunk * kMaxRatio + 8];
  // A trailing odd byte is ignored: 2001 bytes give steps of 480, 480 and 40 samples.
  for (int32_t done = 0; done + 1 < bytes;) {
    const int32_t count = std::min(kChunk, (bytes - done) / 2);
    std::memcpy(played, pcm + done, size_t(count) * 2);
    done += count * 2;
    const int16_t* reference = played;
    spx_uint32_t produced = spx_uint32_t(count);
    if (playRate != codecRate) {
      spx_uint32_t consumed = spx_uint32_t(count);
      // On entry this is the room in the output, on return the number of samples written.
      produced = spx_uint32_t(std::size(resampled));
      speex_resampler_process_int(echo->resampler, 0, played, &consumed, resampled, &produced);
      reference = resampled;
    }
    // Taken after resampling and once per step, so a capture waits for no more than a short copy.
    TsaLockGuard hold(echo->lock);
    echo->queue_limit = std::min(kQueueSize, IVPMEDIA_ECHO_QUEUED_PACKETS * packetSamples);
    Enqueue(echo, reference, int32_t(produced));
  }
}

// True means pcm now holds the cleaned packet; on false it is unchanged and can still be sent as
// it is.
bool ivpmedia_echo_capture(ivpmedia_echo* echo, uint8_t* pcm, int32_t samples, int32_t rate)
{
  if (echo == nullptr)
    return false;
  if (echo->value.load() == 0) {
    echo->was_on = false;
    return false;
  }
  if (pcm == nullptr || samples <= 0 || samples > IVPMEDIA_ECHO_MAX_PACKET || rate < 1000)
    return false;
  SpeexEchoState_* canceller = Canceller(echo, samples, rate);
  if (canceller == nullptr)
    return false;
  {
    TsaLockGuard hold(echo->lock);
    // With too little reference the packet passes uncancelled, and the queued samples stay for the
    // next one.
    if (!Dequeue(echo, echo->reference, samples))
      return false;
  }
  std::memcpy(echo->captured, pcm, size_t(samples) * 2);
  speex_echo_cancellation(canceller, echo->captured, echo->reference, echo->cleaned);
  std::memcpy(pcm, echo->cleaned, size_t(samples) * 2);
  return true;
}

// Keeps playing and capturing in step when a packet is not run through the canceller: its share of
// reference is discarded, or nothing if less than that is queued.
void ivpmedia_echo_skip(ivpmedia_echo* echo, int32_t samples)
{
  if (echo == nullptr || echo->value.load() == 0 || !echo->was_on)
    return;
  TsaLockGuard hold(echo->lock);
  Dequeue(echo, nullptr, samples);
}
