/*
 * Carries call audio both ways between PCM buffers and mini frames. Outgoing,
 * ivpmedia_send_audio() gathers PCM in a FIFO, cuts packets, resamples, filters and encodes them,
 * writes their headers and hands them to Transmit(). Incoming, ivpmedia_receive_frame() passes
 * frames, through the recovery window if there is one, to Dispatch(), which decodes them into one
 * jitter buffer per talker; ivpmedia_read_mixed_audio() later mixes the loudest talkers. The
 * frame-manager lock guards the track list and jitter buffers between those two; where the volume
 * lock is needed as well, it is taken first. Sending needs config_audio_processing() and
 * ivpmedia_set_tx_addressing() beforehand.
 */
#include <trunkhost/ivpmedia/ivpMediaDirectAp.h>

#include "ivpmediaLocations.h"
#include "ivpmediaSamples.h"

#include <trunkhost/ivpProcessor.h>
#include <trunkhost/ivpWire.h>

#include <basekit/fcLogger.h>
#include <basekit/fcScheduler.h>
#include <ptlib/tsamutex.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr int32_t kHeader = IVP_MINI_HEADER_SIZE;
// The payload bytes left in a pool frame once the header space is reserved; passed as the output
// limit to the codecs and resamplers, which write straight behind the header.
constexpr int32_t kRoom = IVP_FRAME_CAPACITY - kHeader;
/// Where a mini frame's primary part begins: its length counts from here.
constexpr int32_t kPrimaryStart = 5;

// Signed milliseconds, so that differences such as now - last_heard_ms stay signed arithmetic.
int64_t NowMs()
{
  return static_cast<int64_t>(FCClock::NowMicroseconds() / 1000u);
}

// Holds the frame-manager lock for a scope.
struct FrameManagerLock {
  // The same lock also covers the in_use list, the jitter buffers and freed_figures. When
  // ap->volume_lock is needed too, take that one first, as EmployTrack() and ApplyVolume() do; the
  // opposite order could deadlock against them.
  FrameManagerLock() { ivp_frame_manager_lock(); }
  ~FrameManagerLock() { ivp_frame_manager_unlock(); }
  FrameManagerLock(const FrameManagerLock&) = delete;
  FrameManagerLock& operator=(const FrameManagerLock&) = delete;
};

// length counts from the start of data, so both offsets come off it: length 640, data_offset 0 and
// read_offset 200 leave 440 bytes. Offsets beyond the length give 0, not a negative count.
int32_t Unread(const ivp_frame* f)
{
  return std::max(0, f->length - f->data_offset - f->read_offset);
}

// A pool frame with the mini-frame header reserved and `header` copied in.
ivp_frame* NewMediaFrame(int location, const ivp_frame* header)
{
  ivp_frame* f = new_ivp_frame(location);
  if (f == nullptr)
    return nullptr;
  f->data_offset = kHeader;
  f->read_offset = 0;
  // A length of kHeader means an empty payload; whoever fills the frame must raise length and
  // media_length to kHeader plus the bytes written.
  f->length = kHeader;
  f->media_length = kHeader;
  if (header != nullptr) {
    // Copies the full header size, so the source frame must hold at least kHeader bytes;
    // Dispatch() checks this before it calls. Without a source the header bytes are left
    // unwritten, and the send path fills them in last.
    std::memcpy(f->data, header->data, kHeader);
    f->remote_key = header->remote_key;
    f->callno = header->callno;
  }
  return f;
}

// Takes apart what EmployTrack() built. It also runs on half-built tracks and on tracks never
// employed, and clearing each pointer lets it run again on the same track. The decoder goes first
// because its codec is needed to destroy it.
void FreeTrackParts(ivpmedia_track* t)
{
  if (t->decoder != nullptr && t->codec != nullptr)
    t->codec->destroy(t->decoder);
  t->decoder = nullptr;
  t->codec = nullptr;
  ivpcodecs_resampler_destroy(t->resampler);
  t->resampler = nullptr;
  ivpmedia_jb_destroy(t->jb);
  t->jb = nullptr;
}

void FlushFifo(ivpmedia_sender& s)
{
  while (ivp_frame* f = ivp_frame_list_take(s.fifo, 0))
    destroy_ivp_frame(f, IVPMEDIA_RELEASE_FIFO);
  // Kept equal to the unread bytes in the list: ivpmedia_send_audio() decides by this sum alone
  // whether a whole packet is there.
  s.fifo_bytes = 0;
}

// Swaps the configuration and keeps the old one until ivpmedia_direct_ap_destroy(). Other threads
// load the pointer without a lock and may still be using it, so deleting it here could leave them
// with freed memory.
void Retire(ivpmedia_direct_ap* ap, std::atomic<ivpmedia_audio_config*>& slot, ivpmedia_audio_config* next)
{
  if (ivpmedia_audio_config* old = slot.exchange(next))
    ap->retired.push_back(old);
}

// Frees the tracks that have been silent for a while and whose jitter
// buffers ran empty, so that later talkers find a track (IVP thread).
void SweepIdleTracks(ivpmedia_direct_ap* ap, int64_t now)
{
  std::vector<ivpmedia_track*> idle;
  {
    FrameManagerLock hold;
    // Walks by the address of the link rather than by the track, so that unlinking needs no
    // special case for the first element. After an unlink the link already points at the next
    // track and must not be advanced.
    for (ivpmedia_track** link = &ap->in_use; *link != nullptr;) {
      ivpmedia_track* t = *link;
      if (now - t->last_heard_ms > ap->track_idle_ms && ivpmedia_jb_is_empty(t->jb)) {
        // The figures must be saved before the jitter buffer is destroyed, or the talker's share
        // of the current period would be missing from ivpmedia_get_statistics().
        if (t->jb != nullptr)
          ivpmedia_jb_figures_add(ap->freed_figures, t->jb->figures);
        *link = t->next;
        idle.push_back(t);
        --ap->tracks_in_use;
      } else {
        link = &t->next;
      }
    }
  }
  // Once unlinked under the lock, these tracks can no longer be found by the mixing or volume
  // code, so they are taken apart outside it and playback is not held up meanwhile.
  for (ivpmedia_track* t : idle) {
    FCLOG(8, "ap: track freed after silence, nbr tracks in use: " << ap->tracks_in_use.load());
    FreeTrackParts(t);
    t->next = ap->free_tracks;
    ap->free_tracks = t;
  }
}

// Builds a track for a new talker from the incoming configuration, or returns null when no track
// is free or a part cannot be created. The track stays at the head of the free list until all its
// parts exist, so a failure needs only FreeTrackParts() and no relinking.
ivpmedia_track* EmployTrack(ivpmedia_direct_ap* ap, const ivpmedia_audio_config* in, uint64_t identity, int64_t now)
{
  // Sweeps at most once a second while free tracks remain, but at once when there are none. After
  // a sweep at 5000 ms, a new talker at 5400 ms takes a free track directly, and one at 6000 ms
  // sweeps first.
  if (ap->free_tracks == nullptr || now - ap->last_sweep_ms >= 1000) {
    ap->last_sweep_ms = now;
    SweepIdleTracks(ap, now);
  }
  if (ap->free_tracks == nullptr) {
    FCLOG(4, "ap: NO new tracks - all in use!! nbr tracks in use: " << ap->tracks_in_use.load());
    return nullptr;
  }
  ivpmedia_track* t = ap->free_tracks;
  if (in->internal_rate != in->external_rate) {
    FCLOG(
        16,
        "ap: <incoming> about to create resampler, intRate=" << in->internal_rate << " ext_rate=" << in->external_rate);
    // Received audio arrives at the external rate and is played at the internal one, the reverse
    // of the sender's resampler.
    t->resampler = ivpcodecs_resampler_create(in->external_rate, in->internal_rate);
    FCLOG(16, "ap: <incoming> created resampler, resamp_state_ptr=" << (t->resampler != nullptr ? "addr" : "(NULL)"));
  } else {
    FCLOG(16, "ap: <incoming> no resampler needed");
  }
  t->codec = in->codec;
  t->decoder = in->codec != nullptr ? in->codec->create_decoder() : nullptr;
  // The buffer is sized in internal-rate bytes per millisecond, because Dispatch() queues frames
  // after resampling.
  t->jb = ivpmedia_jb_create(in->jb_minimum, in->jb_expected, in->jb_maximum, in->jb_reduce_period,
                             in->jb_delete_on_reduction != 0, in->frame_duration, in->bytes_per_ms);
  // A missing resampler or decoder counts as failure only where the configuration calls for one;
  // equal rates or no codec leave those pointers null on purpose. All three failures share the
  // message below.
  if (t->jb == nullptr || (in->internal_rate != in->external_rate && t->resampler == nullptr) ||
      (in->codec != nullptr && t->decoder == nullptr)) {
    FCLOG(2, "ap: FAILED to CREATE jitter buffer !!");
    FreeTrackParts(t);
    return nullptr;
  }
  t->jb->drops = &ap->jb_drops;
  FCLOG(16, "ap-write: jitter buffer created");
  t->identity = identity;
  t->last_heard_ms = now;
  // Must come before t->next is reused for the in_use list below, or the rest of the free list
  // would be lost.
  ap->free_tracks = t->next;
  // The volume table's lock is held across reading the volume and linking
  // the track, so that a volume set meanwhile reaches the track.
  {
    TsaLockGuard volumes(ap->volume_lock);
    const auto found = ap->volumes.find(identity);
    // A talker without a volume record plays at 10000. One whose conferences were all removed
    // still has a record, with an effective volume of 0.
    t->volume = found != ap->volumes.end() ? found->second.effective : int16_t(10000);
    FrameManagerLock hold;
    // The track is complete before it is linked: from here on the playback thread can find it as
    // soon as the lock is released.
    t->next = ap->in_use;
    ap->in_use = t;
    ++ap->tracks_in_use;
  }
  FCLOG(8, "ap: NEW track employed, nbr tracks in use: " << ap->tracks_in_use.load());
  return t;
}

// Drops a received frame for what it holds: counted, the first of a run
// logged.
void DropMalformed(ivpmedia_direct_ap* ap, ivp_frame* frame, const char* reason)
{
  // Read before the frame is given back to the pool, since the log line below still needs it.
  const int32_t length = frame->length;
  destroy_ivp_frame(frame, IVPMEDIA_RELEASE_RECEIVE_REFUSED);
  const uint32_t total = ++ap->malformed;
  if (!ap->in_malformed_run)
    FCLOG(4, "ap: received frame of " << length << " bytes dropped: " << reason << " (" << total << " malformed)");
  // Dispatch() clears this once a frame gets through, so a burst of bad frames logs one line while
  // the counter still counts each of them.
  ap->in_malformed_run = true;
}

// Decodes, resamples and queues one frame in its talker's track.
void Dispatch(ivpmedia_direct_ap* ap, const ivpmedia_audio_config* in, ivp_frame* frame)
{
  ivp_mini_header header;
  if (frame->length < kHeader + 1 || !ivp_mini_frame_read_header(frame, &header)) {
    DropMalformed(ap, frame, "shorter than a header with payload");
    return;
  }
  // The primary part ends after the length of bytes 3-4 (sections follow).
  const int32_t primaryEnd = kPrimaryStart + header.length;
  // Two ways the length can lie: it may reach past the received bytes, or end inside the header
  // and make the payload size negative. A length of 100 puts the end at 105, so the frame must
  // have at least 105 bytes.
  if (frame->length < primaryEnd || primaryEnd < kHeader) {
    DropMalformed(ap, frame, "its primary length does not fit the frame");
    return;
  }
  const uint64_t identity = header.payload.userId;
  const int64_t now = NowMs();
  ivpmedia_track* track = nullptr;
  for (ivpmedia_track* t = ap->in_use; t != nullptr; t = t->next)  // the IVP thread alone links tracks
    if (t->identity == identity) {
      track = t;
      break;
    }
  if (track == nullptr && (track = EmployTrack(ap, in, identity, now)) == nullptr) {
    destroy_ivp_frame(frame, IVPMEDIA_RELEASE_RECEIVE_REFUSED);
    return;
  }
  // Set before decoding, so a talker whose payloads are refused still counts as heard and keeps
  // the track.
  track->last_heard_ms = now;
  const int32_t payload = primaryEnd - kHeader;
  ivp_frame* pcm = frame;
  if (track->decoder != nullptr) {
    pcm = NewMediaFrame(IVPMEDIA_ALLOC_DECODED, frame);
    int32_t consumed = 0;
    const int32_t n = pcm == nullptr
        ? -1
        : track->codec->decode(track->decoder, frame->data + kHeader, payload, pcm->data + kHeader, kRoom, &consumed);
    // Tested before n, which is also -1 here: running out of pool frames says nothing about the
    // received frame, so it must not count as malformed.
    if (pcm == nullptr) {
      destroy_ivp_frame(frame, IVPMEDIA_RELEASE_STAGE);
      return;
    }
    if (n < 0) {
      destroy_ivp_frame(pcm, IVPMEDIA_RELEASE_STAGE);
      // The received frame is kept until the decoder has accepted it, because DropMalformed()
      // still reads its length and then destroys it.
      DropMalformed(ap, frame, "the decoder refused its payload");
      return;
    }
    destroy_ivp_frame(frame, IVPMEDIA_RELEASE_STAGE);
    pcm->length = pcm->media_length = kHeader + n;
  } else if (frame->length != primaryEnd) {
    // The recovery window may hold this frame with its redundancy sections:
    // the primary part goes on in a frame of its own.
    pcm = NewMediaFrame(IVPMEDIA_ALLOC_DECODED, frame);
    if (pcm != nullptr) {
      std::memcpy(pcm->data + kHeader, frame->data + kHeader, size_t(payload));
      pcm->length = pcm->media_length = primaryEnd;
    }
    destroy_ivp_frame(frame, IVPMEDIA_RELEASE_STAGE);
    if (pcm == nullptr)
      return;
  }
  if (track->resampler != nullptr) {
    ivp_frame* out = NewMediaFrame(IVPMEDIA_ALLOC_RX_RESAMPLED, pcm);
    // With no output frame n becomes -1, so lack of a frame and a failed conversion leave by the
    // same path. The input is destroyed before n is tested, as neither outcome needs it any more.
    const int32_t n = out == nullptr ? -1
                                     : ivpcodecs_resampler_process(track->resampler, pcm->data + kHeader,
                                                                   pcm->length - kHeader, out->data + kHeader, kRoom);
    destroy_ivp_frame(pcm, IVPMEDIA_RELEASE_STAGE);
    if (n < 0) {
      if (out != nullptr)
        destroy_ivp_frame(out, IVPMEDIA_RELEASE_STAGE);
      return;
    }
    out->length = out->media_length = kHeader + n;
    pcm = out;
  }
  ap->in_malformed_run = false;
  FrameManagerLock hold;
  // From here the buffer owns the frame. The sequence comes from the received header, not from
  // arrival order.
  ivpmedia_jb_put(track->jb, pcm, header.media_sequence);
}

// Mean absolute value of the 16-bit samples: 100 and -300 give 200. Widening before std::abs
// matters for -32768, whose absolute value does not fit 16 bits. A trailing odd byte is ignored.
int32_t MeanLevel(const uint8_t* pcm, int32_t bytes)
{
  if (bytes < 2)
    return 0;
  int64_t sum = 0;
  for (int32_t i = 0; i + 1 < bytes; i += 2)
    sum += std::abs(int32_t(LoadSample(pcm + i)));
  return static_cast<int32_t>(sum / (bytes / 2));
}

void StoreLevel(ivpmedia_sender& s, int32_t level)
{
  // After the index moves on it points at the oldest stored level, which the weighting in
  // ivpmedia_send_audio() relies on.
  s.levels[s.level_index] = level;
  s.level_index = (s.level_index + 1) % IVPMEDIA_LEVEL_WINDOW;
}

// Takes one packet of `size` bytes from the capture FIFO.
ivp_frame* TakePacket(ivpmedia_sender& s, int32_t size, int32_t& error)
{
  ivp_frame* head = ivp_frame_list_first(s.fifo);
  // A lone frame that holds exactly one packet, with header room already in front, is passed on
  // without copying. A frame with any other offset lacks the room where the header is written
  // later.
  if (s.fifo->count == 1 && head->data_offset == kHeader && head->read_offset == 0 && Unread(head) == size) {
    s.fifo_bytes = 0;
    return ivp_frame_list_take(s.fifo, 0);
  }
  if (size > kRoom) {
    FlushFifo(s);
    error = -8;
    return nullptr;
  }
  ivp_frame* packet = NewMediaFrame(IVPMEDIA_ALLOC_PACKET, nullptr);
  if (packet == nullptr) {
    FlushFifo(s);
    error = -4;
    return nullptr;
  }
  int32_t filled = 0;
  // Gathers across frame borders. For a packet of 640 bytes and two queued frames of 480, it
  // empties the first, takes 160 from the second and leaves 320 there, with fifo_bytes going from
  // 960 to 320. Each pass makes progress because empty frames are never queued.
  while (filled < size) {
    ivp_frame* f = ivp_frame_list_first(s.fifo);
    const int32_t take = std::min(Unread(f), size - filled);
    std::memcpy(packet->data + kHeader + filled, f->data + f->data_offset + f->read_offset, size_t(take));
    filled += take;
    f->read_offset += take;
    if (Unread(f) == 0)
      destroy_ivp_frame(ivp_frame_list_take(s.fifo, 0), IVPMEDIA_RELEASE_FIFO);
  }
  s.fifo_bytes -= size;
  packet->length = packet->media_length = kHeader + size;
  return packet;
}

void Transmit(ivpmedia_direct_ap* ap, ivp_frame* frame)
{
  // A transmit function, if set, replaces the call entirely. Either way the frame is handed over
  // and must not be touched afterwards; without a receiver it is destroyed and not counted as
  // sent.
  if (ap->transmit != nullptr) {
    ap->transmit(ap->transmit_context, frame);
    ++ap->sent;
    return;
  }
  ivp_processor* call = ap->call.load();
  if (call == nullptr) {
    destroy_ivp_frame(frame, IVPMEDIA_RELEASE_NO_CALL);
    return;
  }
  ivp_processor_send_mini_frame(call, frame);
  ++ap->sent;
}

}  // namespace

ivpmedia_direct_ap* ivpmedia_direct_ap_create()
{
  auto* ap = new ivpmedia_direct_ap();
  // Pushing from the last track down leaves tracks[0] at the head of the free list, so tracks are
  // first employed in index order.
  for (int32_t i = IVPMEDIA_TRACKS - 1; i >= 0; --i) {
    ap->tracks[i].next = ap->free_tracks;
    ap->free_tracks = &ap->tracks[i];
  }
  ap->sender.fifo = ivp_frame_list_create();
  ap->gain = ivpmedia_gain_create();
  ap->echo = ivpmedia_echo_create();
  ap->period_start_ms = NowMs();
  FCLOG(4, "ivpmedia_direct_ap_create() THREAD SAFE read/write for RX audio data");
  return ap;
}

// No other thread may still be using ap, because configurations are deleted here rather than
// retired. The attached call is left as it is; ivpmedia_detach_call() is what makes it releasable
// again.
void ivpmedia_direct_ap_destroy(ivpmedia_direct_ap* ap)
{
  if (ap == nullptr)
    return;
  {
    FrameManagerLock hold;
    // Goes through the array instead of the two lists, which covers employed and free tracks
    // alike.
    for (ivpmedia_track& t : ap->tracks)
      FreeTrackParts(&t);
  }
  ivpmedia_sender& s = ap->sender;
  FlushFifo(s);
  ivp_frame_list_release(s.fifo, IVPMEDIA_RELEASE_FIFO);
  if (s.encoder != nullptr && s.codec != nullptr)
    s.codec->destroy(s.encoder);
  ivpcodecs_resampler_destroy(s.resampler);
  ivpmedia_noise_filter_destroy(s.noise_filter);
  delete ap->incoming.load();
  delete ap->outgoing.load();
  for (ivpmedia_audio_config* c : ap->retired)
    delete c;
  ivpmedia_redundancy_destroy(ap->redundancy);
  ivpmedia_recovery_destroy(ap->recovery);
  ivpmedia_gain_destroy(ap->gain);
  ivpmedia_echo_destroy(ap->echo);
  delete ap;
}

void ivpmedia_set_tx_addressing(ivpmedia_direct_ap* ap, uint32_t peerAddress, uint16_t peerPort, uint16_t callno,
                                uint64_t identity)
{
  if (ap == nullptr)
    return;
  ap->sender.peer_address = peerAddress;
  ap->sender.peer_port = peerPort;
  // Keeps the low 15 bits: 0x8005 becomes 0x0005.
  ap->sender.source_callno = callno & 0x7FFF;
  // This is also how the volume functions recognise the local user.
  ap->sender.identity = identity;
  // Until this is set, ivpmedia_send_audio() refuses frames with -10.
  ap->sender.addressed = true;
}

void ivpmedia_attach_call(ivpmedia_direct_ap* ap, ivp_processor* call)
{
  if (ap == nullptr)
    return;
  // Marked before the pointer is published, so that a sender never picks up a call that may still
  // be released.
  if (call != nullptr)
    ivp_processor_set_releasable(call, false);
  ap->call = call;
}

void ivpmedia_detach_call(ivpmedia_direct_ap* ap)
{
  if (ap == nullptr)
    return;
  // The exchange takes the call out first, so later packets no longer find it, and a second detach
  // gets null and does nothing.
  if (ivp_processor* call = ap->call.exchange(nullptr))
    ivp_processor_set_releasable(call, true);
}

// Passing null returns sending to the attached call.
void ivpmedia_set_transmit(ivpmedia_direct_ap* ap, ivpmedia_transmit_fn transmit, void* context)
{
  if (ap == nullptr)
    return;
  ap->transmit = transmit;
  ap->transmit_context = context;
}

namespace {
// The flag belongs to the current configuration: without one the call has no effect, and
// config_audio_processing() replaces it together with the rest.
void SetPaused(std::atomic<ivpmedia_audio_config*>& slot, int32_t paused)
{
  if (ivpmedia_audio_config* c = slot.load())
    c->paused = paused;
}
}  // namespace

void ivpmedia_pause_incoming(ivpmedia_direct_ap* ap)
{
  if (ap != nullptr)
    SetPaused(ap->incoming, 1);
}
void ivpmedia_pause_outgoing(ivpmedia_direct_ap* ap)
{
  if (ap != nullptr)
    SetPaused(ap->outgoing, 1);
}
void ivpmedia_resume_incoming(ivpmedia_direct_ap* ap)
{
  if (ap != nullptr)
    SetPaused(ap->incoming, 0);
}
void ivpmedia_resume_outgoing(ivpmedia_direct_ap* ap)
{
  if (ap != nullptr)
    SetPaused(ap->outgoing, 0);
}

// The input gains take effect in ivpmedia_send_audio() on whole packets before resampling, the
// output gains in ivpmedia_read_mixed_audio() on the finished mix.
void ivpmedia_set_input_gain(ivpmedia_direct_ap* ap, int16_t db)
{
  if (ap != nullptr)
    ivpmedia_gain_set_input(ap->gain, db);
}
void ivpmedia_set_input_offset_gain(ivpmedia_direct_ap* ap, int16_t db)
{
  if (ap != nullptr)
    ivpmedia_gain_set_input_offset(ap->gain, db);
}
void ivpmedia_set_output_gain(ivpmedia_direct_ap* ap, int16_t db)
{
  if (ap != nullptr)
    ivpmedia_gain_set_output(ap->gain, db);
}
void ivpmedia_set_output_offset_gain(ivpmedia_direct_ap* ap, int16_t db)
{
  if (ap != nullptr)
    ivpmedia_gain_set_output_offset(ap->gain, db);
}

// Replaces both the redundancy sender and the recovery window. It returns 0 with both in place, or
// -1 or -2 with neither, so no half is left working alone. Sending and receiving use these
// pointers without recovery_lock, so neither may run at the same time.
int32_t ivpmedia_config_recovery(ivpmedia_direct_ap* ap, int32_t layers, int32_t range)
{
  if (ap == nullptr)
    return -1;
  ivpmedia_redundancy_destroy(ap->redundancy);
  ap->redundancy = nullptr;
  {
    // This lock keeps ivpmedia_get_statistics() from reading a window that is being destroyed. The
    // new window is created outside it and only the pointer is set under it.
    TsaLockGuard guard(ap->recovery_lock);
    ivpmedia_recovery_destroy(ap->recovery);
    ap->recovery = nullptr;
  }
  ap->redundancy = ivpmedia_redundancy_create(layers);
  if (ap->redundancy == nullptr)
    return -1;
  ivpmedia_recovery* recovery = ivpmedia_recovery_create(range);
  if (recovery == nullptr) {
    ivpmedia_redundancy_destroy(ap->redundancy);
    ap->redundancy = nullptr;
    return -2;
  }
  {
    TsaLockGuard guard(ap->recovery_lock);
    ap->recovery = recovery;
  }
  FCLOG(8, "ivpmedia_config_recovery() - configured nRedLayers=" << layers << ", nRcvrRange=" << range);
  return 0;
}

bool ivpmedia_frame_fits(int32_t frameDuration, int32_t internalRate, int32_t externalRate)
{
  // Whole bytes per millisecond come first, as in config_audio_processing(): 16000 Hz gives 32, so
  // 20 ms make 640 bytes. Rates below 500 Hz round to 0 and are refused below. The 64-bit
  // arithmetic keeps large arguments from overflowing before they are checked.
  const int64_t internalBlock = int64_t(internalRate) * 2 / 1000 * frameDuration;
  const int64_t externalBlock = int64_t(externalRate) * 2 / 1000 * frameDuration;
  return frameDuration > 0 && internalRate > 0 && externalRate > 0 && internalBlock > 0 && externalBlock > 0 &&
      internalBlock + kHeader <= IVP_FRAME_CAPACITY && externalBlock + kHeader <= IVP_FRAME_CAPACITY;
}

// Equal rates need no conversion and always pass, even 44100 to 44100. Otherwise both must be
// multiples of 8000: 16000 to 48000 passes, 44100 to 48000 does not.
bool ivpmedia_rates_convertible(int32_t internalRate, int32_t externalRate)
{
  return internalRate == externalRate ||
      (internalRate > 0 && externalRate > 0 && internalRate % 8000 == 0 && externalRate % 8000 == 0);
}

bool config_audio_processing(ivpmedia_direct_ap* ap, bool incoming, int32_t frameDuration, int32_t internalRate,
                             int32_t externalRate, uint16_t family, uint16_t variant, int32_t jbMinimum,
                             int32_t jbExpected, int32_t jbMaximum, int32_t jbReducePeriod, int32_t jbDelete,
                             uint8_t passThrough)
{
  if (ap == nullptr)
    return false;
  std::atomic<ivpmedia_audio_config*>& slot = incoming ? ap->incoming : ap->outgoing;
  ivpmedia_sender& s = ap->sender;
  // The old configuration goes first, so each failure below leaves the direction unconfigured
  // instead of running on old settings. Tracks already in use keep the decoder, resampler and
  // jitter buffer they were built with; tracks employed later get the new ones.
  Retire(ap, slot, nullptr);
  // The sender's resampler and encoder are destroyed without a lock, so the outgoing direction
  // must not be configured while ivpmedia_send_audio() runs.
  if (!incoming) {
    ivpcodecs_resampler_destroy(s.resampler);
    s.resampler = nullptr;
    if (s.encoder != nullptr && s.codec != nullptr)
      s.codec->destroy(s.encoder);
    s.encoder = nullptr;
    s.codec = nullptr;
  }
  const char* direction = incoming ? "<incoming>" : "<outgoing>";
  const int64_t externalBlock = int64_t(externalRate) * 2 / 1000 * frameDuration;
  if (!ivpmedia_frame_fits(frameDuration, internalRate, externalRate)) {
    FCLOG(2,
          "config_audio_processing() " << direction << " refused: frmDuration=" << frameDuration
                                       << " intSampRate=" << internalRate << " extSampRate=" << externalRate
                                       << " (no packet of that size fits a frame); direction unconfigured");
    return false;
  }
  auto* c = new ivpmedia_audio_config();
  c->frame_duration = frameDuration;
  c->internal_rate = internalRate;
  c->external_rate = externalRate;
  c->bytes_per_ms = internalRate * 2 / 1000;
  c->pcm_frame_size = c->bytes_per_ms * frameDuration;
  if (incoming) {
    c->jb_minimum = jbMinimum;
    c->jb_expected = jbExpected;
    c->jb_maximum = jbMaximum;
    c->jb_reduce_period = jbReducePeriod;
    c->jb_delete_on_reduction = jbDelete;
  }
  c->pass_through = passThrough;
  FCLOG(16,
        "config_audio_processing() frmDuration=" << frameDuration << " intSampRate=" << internalRate << " extSampRate="
                                                 << externalRate << " intPcmFrameSize=" << c->pcm_frame_size);
  // Family 0 means no codec: payloads are plain PCM and no encoder or decoder is made. Otherwise
  // the codec is looked up by the external rate, since it works on that side of the resampler.
  if (family != 0) {
    c->codec_id = ivpcodecs_make_codec_id(externalRate, family, variant);
    FCLOG(16, "config_audio_processing() codec_id[4bt 4bt]= 0x" << std::hex << c->codec_id << std::dec);
    c->codec = ivpcodecs_find_codec(c->codec_id);
    if (c->codec == nullptr) {
      FCLOG(8, "config_audio_processing() NO codec found !!");
      delete c;
      return false;
    }
  }
  if ((family == 0 || family == IVPCODECS_FAMILY_PCM) && externalBlock + kHeader > IVPMEDIA_MAX_MINI_FRAME) {
    // Sent as built: a receiver may read more than a datagram.
    FCLOG(2,
          "config_audio_processing() " << direction << " PCM packets of " << externalBlock + kHeader
                                       << " bytes exceed a datagram of " << IVPMEDIA_MAX_MINI_FRAME << " bytes");
  }
  if (incoming) {
    // Incoming resamplers are made per talker in EmployTrack(), so the rates are checked here,
    // where the caller can still be told. The outgoing direction finds out by creating its single
    // resampler below.
    if (!ivpmedia_rates_convertible(internalRate, externalRate)) {
      FCLOG(2,
            "config_audio_processing() <incoming> no resampler from " << externalRate << " to " << internalRate
                                                                      << " Hz; direction unconfigured");
      delete c;
      return false;
    }
    slot = c;
    return true;
  }
  FCLOG(16,
        "config_audio_processing() <outgoing> about to create resampler, intRate=" << internalRate
                                                                                   << " ext_rate=" << externalRate);
  if (internalRate != externalRate) {
    s.resampler = ivpcodecs_resampler_create(internalRate, externalRate);
    FCLOG(16,
          "config_audio_processing() <outgoing> created resampler, resamp_state_ptr="
              << (s.resampler != nullptr ? "addr" : "(NULL)"));
    if (s.resampler == nullptr) {
      FCLOG(2,
            "config_audio_processing() <outgoing> no resampler from " << internalRate << " to " << externalRate
                                                                      << " Hz; direction unconfigured");
      delete c;
      return false;
    }
  } else {
    FCLOG(16, "config_audio_processing() <outgoing> no resampler needed");
  }
  if (c->codec != nullptr) {
    s.codec = c->codec;
    s.encoder = c->codec->create_encoder();
  }
  // Published last: once the slot is set, the send path may use the resampler and encoder prepared
  // above.
  slot = c;
  return true;
}

void ivpmedia_config_silence_suppression(ivpmedia_direct_ap* ap, int32_t adaptivePeriod, int32_t signalDeadband,
                                         int32_t silenceDeadband, uint8_t detect, uint8_t suppress)
{
  if (ap == nullptr)
    return;
  ap->ss_adaptive_period = adaptivePeriod;
  ap->ss_signal_deadband = signalDeadband;
  ap->ss_silence_deadband = silenceDeadband;
  ap->ss_detect = detect;
  ap->ss_suppress = suppress;
  // Raised when either function is on; a call that turns both off stores the values but leaves the
  // flag as it was.
  if (detect != 0 || suppress != 0)
    ap->ss_changed = 1;
  FCLOG(2,
        "ivpmedia_config_silence_suppression() config_changed="
            << int(ap->ss_changed) << " supp=" << int(suppress) << " dect=" << int(detect)
            << " adapt=" << adaptivePeriod << " signal_db=" << signalDeadband << " silence_db=" << silenceDeadband);
}

void ivpmedia_config_nf(ivpmedia_direct_ap* ap, int32_t frameDuration, int32_t samplingRate, bool denoise, bool vad,
                        bool agc)
{
  // With all three functions off the call returns early and an existing filter stays in place.
  if (ap == nullptr || (!denoise && !vad && !agc))
    return;
  ivpmedia_noise_filter_destroy(ap->sender.noise_filter);
  // ivpmedia_send_audio() runs the filter only on packets of exactly its frame size, after
  // resampling, so duration and rate must match the outgoing external side: 20 ms at 16000 Hz is
  // 320 samples or 640 bytes.
  ap->sender.noise_filter = ivpmedia_noise_filter_create(frameDuration, samplingRate, denoise, vad, agc);
  if (ap->sender.noise_filter == nullptr)
    return;
  ap->noise_filter_created = 1;
  FCLOG(16,
        "ivpmedia_config_nf() dsp filter created, frame_duration=" << frameDuration << ", samp_rate=" << samplingRate
                                                                   << ", denoise=" << denoise << ", vad=" << vad
                                                                   << ", agc=" << agc);
}

// Takes the frame over in all cases and sends at most one packet per call; surplus bytes wait in
// the FIFO. Returns the payload size sent, 0 when nothing went out (too few bytes, an empty frame,
// paused, or no resampler output), or a negative code for a refusal or failure.
int32_t ivpmedia_send_audio(ivpmedia_direct_ap* ap, ivp_frame* frame)
{
  if (frame == nullptr)
    return -120;
  if (ap == nullptr) {
    destroy_ivp_frame(frame, IVPMEDIA_RELEASE_SEND_REFUSED);
    return -100;
  }
  ivpmedia_sender& s = ap->sender;
  if (!s.addressed) {
    destroy_ivp_frame(frame, IVPMEDIA_RELEASE_SEND_REFUSED);
    return -10;
  }
  ivpmedia_audio_config* out = ap->outgoing.load();
  if (out == nullptr) {
    destroy_ivp_frame(frame, IVPMEDIA_RELEASE_SEND_REFUSED);
    return -5;
  }
  if (Unread(frame) == 0) {
    destroy_ivp_frame(frame, IVPMEDIA_RELEASE_SEND_REFUSED);
    return 0;
  }
  // Counted before the append, because the frame belongs to the list afterwards.
  s.fifo_bytes += Unread(frame);
  ivp_frame_list_append(s.fifo, frame);
  if (s.fifo_bytes < out->pcm_frame_size)
    return 0;
  int32_t error = 0;
  ivp_frame* packet = TakePacket(s, out->pcm_frame_size, error);
  if (packet == nullptr)
    return error;

  // The input gain applies before the level is measured (not at 0 dB).
  ivpmedia_gain_apply_input(ap->gain, out->pcm_frame_size, packet->data + kHeader);
  const int32_t level = MeanLevel(packet->data + kHeader, out->pcm_frame_size);
  const int32_t codecSamples = out->external_rate / 1000 * out->frame_duration;
  // Checked after the packet has left the FIFO, so that no old audio piles up during a pause and
  // bursts out on resume. The echo skip stands in for the capture call this packet will not reach.
  if (out->paused != 0) {
    destroy_ivp_frame(packet, IVPMEDIA_RELEASE_STAGE);
    ivpmedia_echo_skip(ap->echo, codecSamples);
    StoreLevel(s, level);
    ++s.media_sequence;  // the sequence keeps time; the counter does not move
    return 0;
  }
  if (s.resampler != nullptr) {
    ivp_frame* resampled = NewMediaFrame(IVPMEDIA_ALLOC_RESAMPLED, nullptr);
    if (resampled == nullptr) {
      destroy_ivp_frame(packet, IVPMEDIA_RELEASE_STAGE);
      return -4;
    }
    const int32_t n = ivpcodecs_resampler_process(s.resampler, packet->data + kHeader, out->pcm_frame_size,
                                                  resampled->data + kHeader, kRoom);
    destroy_ivp_frame(packet, IVPMEDIA_RELEASE_STAGE);
    if (n <= 0) {
      destroy_ivp_frame(resampled, IVPMEDIA_RELEASE_STAGE);
      ivpmedia_echo_skip(ap->echo, codecSamples);
      return 0;
    }
    resampled->length = resampled->media_length = kHeader + n;
    packet = resampled;
  }
  // The capture sees the packet after resampling but before the noise filter changes it.
  ivpmedia_echo_capture(ap->echo, packet->data + kHeader, (packet->length - kHeader) / 2, out->external_rate);
  if (s.noise_filter != nullptr && (packet->length - kHeader) == s.noise_filter->frame_size * 2) {
    // The payload starts behind the header at an address that need not suit int16_t, so the filter
    // works on an aligned copy.
    int16_t aligned[IVP_FRAME_CAPACITY / 2];
    std::memcpy(aligned, packet->data + kHeader, size_t(packet->length - kHeader));
    ivpmedia_noise_filter_run(s.noise_filter, aligned);
    std::memcpy(packet->data + kHeader, aligned, size_t(packet->length - kHeader));
  }
  int32_t encoded = packet->length - kHeader;
  if (s.encoder != nullptr) {
    ivp_frame* coded = NewMediaFrame(IVPMEDIA_ALLOC_ENCODED, nullptr);
    if (coded == nullptr) {
      destroy_ivp_frame(packet, IVPMEDIA_RELEASE_STAGE);
      return -3;
    }
    encoded =
        s.codec->encode(s.encoder, packet->data + kHeader, packet->length - kHeader, coded->data + kHeader, kRoom);
    destroy_ivp_frame(packet, IVPMEDIA_RELEASE_STAGE);
    // A codec error is returned to the caller unchanged. The level is not stored and neither
    // counter moves, as if the packet had not existed.
    if (encoded < 0) {
      destroy_ivp_frame(coded, IVPMEDIA_RELEASE_STAGE);
      return encoded;
    }
    coded->length = coded->media_length = kHeader + encoded;
    packet = coded;
  }
  StoreLevel(s, level);
  // Newer levels weigh more. The divisor 6 is 1 + 2 + 3, the weights of a window of three: levels
  // 100, 200 and 300, oldest first, give 1400 / 6 = 233. A different window length needs a
  // different divisor. The cap keeps the value within the header's 16 bits.
  int32_t weighted = 0;
  for (int i = 0; i < IVPMEDIA_LEVEL_WINDOW; ++i)
    weighted += (i + 1) * s.levels[(s.level_index + i) % IVPMEDIA_LEVEL_WINDOW];
  const int32_t mean = std::min(weighted / 6, 0xFFFF);
  (void)ivp_mini_frame_write_payload_header(packet, IvpPayloadHeader{s.identity, static_cast<uint16_t>(mean)});
  // Both numbers advance per packet sent, but a pause moves only the sequence. After three paused
  // packets the receiver sees the sequence jump by three extra while the counter runs on without a
  // gap.
  ivp_mini_frame_write_header(packet, s.source_callno, s.counter++, s.media_sequence++, true);
  s.dropped = 0;
  if (ap->redundancy != nullptr) {
    ivpmedia_redundancy_add(ap->redundancy, packet);
    ivp_processor* call = ap->call.load();
    // The size limit depends on whether the attached call encrypts; with no call the plain limit
    // applies.
    const bool encrypted = call != nullptr && call->encryption_on != 0;
    ivpmedia_redundancy_fit(packet, encrypted ? IVPMEDIA_MAX_ENCRYPTED_MINI_FRAME : IVPMEDIA_MAX_MINI_FRAME);
  }
  Transmit(ap, packet);
  return encoded;
}

// Takes the frame over in all cases. Frames refused for lack of a configuration or during a pause
// do not count as received. It must stay on the IVP thread, since Dispatch() searches and links
// tracks on that basis.
void ivpmedia_receive_frame(ivpmedia_direct_ap* ap, ivp_frame* frame)
{
  if (frame == nullptr)
    return;
  ivpmedia_audio_config* in = ap != nullptr ? ap->incoming.load() : nullptr;
  if (in == nullptr || in->paused != 0) {
    destroy_ivp_frame(frame, IVPMEDIA_RELEASE_RECEIVE_REFUSED);
    return;
  }
  // Counted once the frame has been handled (decoded into its track's
  // jitter buffer, held for recovery or dropped), so whoever sees the count
  // also finds the frame's audio.
  struct CountOnReturn {
    std::atomic<uint32_t>& received;
    ~CountOnReturn() { ++received; }
  } count{ap->received};
  if (ap->recovery == nullptr) {
    Dispatch(ap, in, frame);
    return;
  }
  // Dispatch() has its own length check, but that comes after the recovery window; this one stops
  // such frames before the window sees them.
  if (frame->length <= 7) {
    DropMalformed(ap, frame, "no mini-frame header");
    return;
  }
  // A result of 0 or less leaves the frame with this function to destroy; otherwise the window
  // holds it.
  if (ivpmedia_recovery_put(ap->recovery, frame) <= 0) {  // too late for the window: counted there
    destroy_ivp_frame(frame, IVPMEDIA_RELEASE_RECOVERY_REFUSED);
    return;
  }
  // One arrival may make no frame ready or several, so the window is drained each time.
  while (ivp_frame* ready = ivpmedia_recovery_get(ap->recovery))
    Dispatch(ap, in, ready);
}

// Fills the buffer with the mix of the loudest talkers and returns the largest byte count any of
// them delivered, 0 when nobody had audio, or -1 for bad arguments or an unconfigured incoming
// direction.
int32_t ivpmedia_read_mixed_audio(ivpmedia_direct_ap* ap, uint8_t* buffer, int32_t length)
{
  const ivpmedia_audio_config* in = ap != nullptr ? ap->incoming.load() : nullptr;
  if (buffer == nullptr || length < 0 || in == nullptr)
    return -1;
  // Talkers are mixed into the buffer, so it must start as silence; it also stays silent where no
  // talker has audio.
  std::memset(buffer, 0, size_t(length));
  struct Kept {
    ivpmedia_track* track;
    int32_t level;
  } kept[IVPMEDIA_MIXED_TALKERS];
  int32_t count = 0;
  int32_t mixed = 0;
  {
    // Held from the choice to the mix: the kept pointers stay valid because SweepIdleTracks()
    // needs this lock to unlink a track.
    FrameManagerLock hold;
    for (ivpmedia_track* t = ap->in_use; t != nullptr; t = t->next) {
      // Noted before anything is taken from the buffer and for each track, chosen or not, so the
      // buffer figures do not depend on who gets mixed.
      ivpmedia_jb_note_read(t->jb, length);
      const int32_t level = ivpmedia_jb_peek_level(t->jb);
      if (level < 0)
        continue;
      if (count < IVPMEDIA_MIXED_TALKERS) {
        kept[count++] = {t, level};
        continue;
      }
      // With all places taken, the quietest kept talker gives way to a louder one. If the kept
      // levels were 500, 200 and 900, a newcomer at 300 would replace the 200, while one at 200
      // would be skipped, because a tie favours the talker found first.
      int32_t lowest = 0;
      for (int32_t i = 1; i < count; ++i)
        if (kept[i].level < kept[lowest].level)
          lowest = i;
      if (level > kept[lowest].level) {
        ivpmedia_jb_skip(kept[lowest].track->jb);  // keeps the dropped talker in time
        kept[lowest] = {t, level};
      } else {
        ivpmedia_jb_skip(t->jb);
      }
    }
    for (int32_t i = 0; i < count; ++i)
      mixed = std::max(mixed, ivpmedia_jb_read_mix(kept[i].track->jb, buffer, length, kept[i].track->volume.load()));
  }
  ivpmedia_gain_apply_output(ap->gain, length, buffer);
  // The echo part gets the buffer after mixing and output gain, which is what the caller will
  // play. It needs the outgoing rate and packet size, so nothing is passed while that direction is
  // unconfigured.
  if (ivpmedia_echo_get(ap->echo) != 0) {
    if (const ivpmedia_audio_config* out = ap->outgoing.load())
      ivpmedia_echo_played(ap->echo, buffer, length, in->internal_rate, out->external_rate,
                           out->external_rate / 1000 * out->frame_duration);
  }
  return mixed;
}

namespace {
// Applies a talker's effective volume to its track (volume lock held).
void ApplyVolume(ivpmedia_direct_ap* ap, uint64_t talker, int16_t volume)
{
  FrameManagerLock hold;
  for (ivpmedia_track* t = ap->in_use; t != nullptr; t = t->next)
    if (t->identity == talker)
      t->volume = volume;
}

// The loudest conference wins: volumes 4000 and 7000 give 7000. Starting from 0 means negative
// volumes count as 0.
int16_t Effective(const ivpmedia_talker_volume& v)
{
  int16_t e = 0;
  for (const auto& pair : v.conferences)
    e = std::max(e, pair.second);
  return v.conferences.empty() ? int16_t(0) : e;
}
}  // namespace

void ivpmedia_set_user_volume(ivpmedia_direct_ap* ap, uint64_t talker, uint64_t conference, int16_t volume)
{
  // The local user's own identity is ignored.
  if (ap == nullptr || talker == ap->sender.identity)
    return;
  TsaLockGuard hold(ap->volume_lock);
  ivpmedia_talker_volume& v = ap->volumes[talker];
  auto pair = std::find_if(v.conferences.begin(), v.conferences.end(),
                           [conference](const auto& p) { return p.first == conference; });
  if (pair != v.conferences.end())
    pair->second = volume;
  else
    v.conferences.emplace_back(conference, volume);
  // The volume lock is held from the table change to the track change, so a track employed
  // meanwhile either reads the new value or is already linked for ApplyVolume() to find.
  v.effective = Effective(v);
  ApplyVolume(ap, talker, v.effective);
}

void ivpmedia_remove_user_volume(ivpmedia_direct_ap* ap, uint64_t talker, uint64_t conference)
{
  if (ap == nullptr)
    return;
  TsaLockGuard hold(ap->volume_lock);
  for (auto& [who, v] : ap->volumes) {
    // Naming the local user removes the conference from every talker's record; any other talker
    // loses just their own pair.
    if (talker != ap->sender.identity && who != talker)
      continue;
    v.conferences.erase(std::remove_if(v.conferences.begin(), v.conferences.end(),
                                       [conference](const auto& p) { return p.first == conference; }),
                        v.conferences.end());
    // The record stays when its last pair goes: a track employed later
    // for the talker gets 0, as the current one does, not the default.
    v.effective = Effective(v);
    ApplyVolume(ap, who, v.effective);
  }
}

// Fills the record for the period since the last reset and, with reset set, starts a new period.
// Each group of figures is read under its own lock or atomics, so the values are not one single
// snapshot.
int32_t ivpmedia_get_statistics(ivpmedia_direct_ap* ap, ivpmedia_statistics* record, bool reset)
{
  if (ap == nullptr || record == nullptr)
    return -1;
  const int64_t now = NowMs();
  *record = ivpmedia_statistics{};
  record->elapsed_ms = static_cast<uint32_t>(now - ap->period_start_ms);
  record->received = ap->received.load();
  record->sent = ap->sent.load();
  record->dropped = ap->dropped;
  ivpmedia_recovery_statistics r{};
  // Keeps ivpmedia_config_recovery() from destroying the window during the read, and is released
  // before the frame-manager lock is taken.
  TsaUniqueLock<TsaMutex> guard(ap->recovery_lock);
  if (ap->recovery != nullptr && ivpmedia_recovery_get_statistics(ap->recovery, &r, reset) == 0) {
    record->late = r.late;
    record->too_late = r.too_late;
    record->lost = r.lost;
    record->rebuilt = r.rebuilt;
    record->repeats = r.repeats;
  }
  guard.unlock();
  if (reset) {
    ap->period_start_ms = now;
    ap->received = 0;
    ap->sent = 0;
  }
  // Added to the repeats the recovery window found. The exchange reads and clears in one step, so
  // a drop counted at that moment falls into one period or the other.
  record->repeats += reset ? ap->jb_drops.repeats.exchange(0) : ap->jb_drops.repeats.load();
  record->late_dropped = reset ? ap->jb_drops.late.exchange(0) : ap->jb_drops.late.load();
  record->malformed = reset ? ap->malformed.exchange(0) : ap->malformed.load();

  // The five values built from the talkers' jitter buffers, over the period
  // (since the last reset), every track heard in it counted, the tracks
  // freed after silence included; averages are rounded to whole ms:
  // - avg_jitter_ms, max_jitter_ms: the jitter a buffer measures when a
  //   packet arrives: how much the packet's transit time (arrival minus the
  //   send time its sequence gives) differs from that of the newest packet
  //   (by sequence) that arrived before it, in ms; the first packet after a
  //   gap of ten packet durations is not measured. The mean over every
  //   packet measured on every track (so a track weighs by its packets), and
  //   the largest single measurement of any track (the worst track).
  // - avg_buffer_ms, max_buffer_ms: the audio a track's buffer holds (queued
  //   and not yet played, in ms) when a playback read begins, for each track
  //   holding any: the time-average (each sample weighted by the length of
  //   its read, so by playout time) over every track, and the largest sample
  //   of any track. Both stay 0 while nothing plays the call.
  // - ran_empty: how often a track's playout stopped because its buffer ran
  //   empty (the end of a talk spurt or an underrun), summed over the tracks.
  // Reset takes each track's figures and clears them, so the next period
  // starts from nothing.
  ivpmedia_jb_figures total{};
  {
    // Reading and clearing happen under one hold, so no packet or playback read can add to a
    // track's figures in between and be lost.
    FrameManagerLock hold;
    ivpmedia_jb_figures_add(total, ap->freed_figures);
    if (reset)
      ap->freed_figures = ivpmedia_jb_figures{};
    for (ivpmedia_track* t = ap->in_use; t != nullptr; t = t->next) {
      if (t->jb == nullptr)
        continue;
      ivpmedia_jb_figures_add(total, t->jb->figures);
      if (reset)
        t->jb->figures = ivpmedia_jb_figures{};
    }
  }
  // Adding half the weight rounds to nearest: a sum of 7 over 2 gives (7 + 1) / 2 = 4. A weight of
  // 0, when nothing was measured, gives 0 instead of a division by zero.
  const auto mean = [](uint64_t sum, uint64_t weight) {
    return weight != 0 ? uint32_t((sum + weight / 2) / weight) : 0u;
  };
  record->avg_jitter_ms = mean(total.jitter_sum_ms, total.jitter_count);
  record->max_jitter_ms = total.jitter_max_ms;
  record->avg_buffer_ms = mean(total.content_weighted, total.content_weight);
  record->max_buffer_ms = total.content_max_ms;
  record->ran_empty = total.ran_empty;
  return 0;
}

// A value of 0 stops ivpmedia_read_mixed_audio() from passing on played audio; the capture and
// skip calls in ivpmedia_send_audio() are made whatever the value.
void ivpmedia_set_echo_cancel(ivpmedia_direct_ap* ap, int32_t value)
{
  if (ap != nullptr)
    ivpmedia_echo_set(ap->echo, value);
}

int32_t ivpmedia_get_echo_cancel(const ivpmedia_direct_ap* ap)
{
  return ap != nullptr ? ivpmedia_echo_get(ap->echo) : 0;
}
