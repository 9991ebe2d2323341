#include <trunkhost/ivpmedia/ivpMediaRedundancy.h>

#include "ivpmediaLocations.h"

#include <basekit/fcLogger.h>
#include <trunkhost/ivpWire.h>

#include <message/wireBytes.h>

#include <algorithm>
#include <cstring>
#include <span>

namespace {

constexpr int32_t kPrimaryStart = 5;
constexpr int32_t kSectionHeader = 3;

// Bytes 0-4 of a frame (call number, counter, sections, primary length),
// read through the cursor; false for a frame shorter than that.
bool ReadPrefix(const ivp_frame* f, ivp_mini_header& h)
{
  return ivp_mini_frame_read_prefix(f, &h);
}

// The header and primary part lie within the frame; h holds its prefix.
bool PrimaryValid(const ivp_frame* f, ivp_mini_header& h)
{
  if (!ReadPrefix(f, h) || f->data_offset < 7 || f->data_offset > f->length)
    return false;
  const int32_t end = kPrimaryStart + h.length;
  return end <= f->length && end >= f->data_offset;
}

// The primary part's bytes after byte 4 of a frame whose primary part is
// valid.
std::span<const uint8_t> PrimaryBytes(const ivp_frame* f, const ivp_mini_header& h)
{
  WireReader r(f->data, static_cast<size_t>(f->length));
  std::span<const uint8_t> bytes;
  return r.Skip(kPrimaryStart) && r.View(bytes, h.length) ? bytes : std::span<const uint8_t>();
}

// Rewrites the section count of a frame whose prefix reads as h.
void WriteSections(ivp_frame* f, ivp_mini_header h, int32_t sections)
{
  h.sections = static_cast<uint8_t>(sections);
  (void)ivp_mini_frame_write_prefix(f, h);
}

// Reads a frame's sections into its slot; false (slot invalid) when one
// does not lie within the frame or the primary part is too short.
bool ParseSlot(ivpmedia_recovery_slot& slot)
{
  if (slot.state == 0) {
    slot.state = -1;
    const ivp_frame* f = slot.frame;
    ivp_mini_header h;
    if (!PrimaryValid(f, h) || h.length <= 1)
      return false;
    slot.primary_length = h.length;
    slot.layers = h.sections;
    WireReader r(f->data, static_cast<size_t>(f->length));
    if (!r.Skip(static_cast<size_t>(kPrimaryStart + slot.primary_length)))
      return false;
    for (int32_t i = 0; i < slot.layers; ++i) {
      // Two 12-bit lengths in 3 bytes: A, then B.
      uint8_t high = 0;
      uint16_t low = 0;
      if (!r.ReadU8(high) || !r.ReadU16(low))
        return false;
      slot.a[i] = (high << 4) | (low >> 12);
      slot.b[i] = low & 0x0FFF;
      slot.section_start[i] = static_cast<int32_t>(r.position());
      if (!r.Skip(static_cast<size_t>(std::max(slot.a[i], slot.b[i]))))
        return false;
    }
    slot.state = 1;
  }
  return slot.state == 1;
}

void ClearSlot(ivpmedia_recovery_slot& slot)
{
  if (slot.frame != nullptr)
    destroy_ivp_frame(slot.frame, IVPMEDIA_RELEASE_RECOVERY_SLOT);
  slot = ivpmedia_recovery_slot{};
}

void Place(ivpmedia_recovery* w, int32_t at, ivp_frame* frame)
{
  ivpmedia_recovery_slot& slot = w->slots[at];
  slot = ivpmedia_recovery_slot{};
  slot.frame = frame;
  slot.ready = true;
  ++w->present;
}

// Rebuilds slot t, the k-older (or with twoK the 2k-older) frame of carrier
// c, from the carrier's section k and the partner q.
bool Rebuild(ivpmedia_recovery* w, int32_t t, int32_t c, int32_t k, int32_t q, bool twoK)
{
  if (t < 0 || t >= w->size || c < 0 || c >= w->size || q < 0 || q >= w->size || w->slots[t].frame != nullptr)
    return false;
  ivpmedia_recovery_slot& carrier = w->slots[c];
  ivpmedia_recovery_slot& partner = w->slots[q];
  if (carrier.frame == nullptr || partner.frame == nullptr || !ParseSlot(carrier) || carrier.layers < k)
    return false;
  const int32_t a = carrier.a[k - 1], b = carrier.b[k - 1];
  const int32_t length = twoK ? b : a;
  const int32_t partnerLength = twoK ? a : b;
  ivp_mini_header carried, partnered;
  if (length <= 1 || partnerLength <= 1 || !PrimaryValid(partner.frame, partnered) ||
      partnered.length != partnerLength || kPrimaryStart + length > IVP_FRAME_CAPACITY ||
      !ReadPrefix(carrier.frame, carried))
    return false;
  // The carrier's section k (parsed within the frame) and the partner's primary part.
  WireReader sectionReader(carrier.frame->data, static_cast<size_t>(carrier.frame->length));
  std::span<const uint8_t> section;
  if (!sectionReader.Skip(static_cast<size_t>(carrier.section_start[k - 1])) ||
      !sectionReader.View(section, static_cast<size_t>(length)))
    return false;
  const std::span<const uint8_t> other = PrimaryBytes(partner.frame, partnered);
  ivp_frame* f = new_ivp_frame(IVPMEDIA_ALLOC_REBUILT);
  if (f == nullptr)
    return false;
  ivp_mini_header rebuilt = carried;
  rebuilt.counter = static_cast<uint8_t>(carried.counter - (t - c));
  rebuilt.sections = 0;
  rebuilt.length = static_cast<uint16_t>(length);
  WireWriter writer(f->data, static_cast<size_t>(f->capacity), kPrimaryStart);
  uint8_t* primary = writer.Reserve(static_cast<size_t>(length));
  if (!ivp_mini_frame_write_prefix(f, rebuilt) || primary == nullptr) {
    destroy_ivp_frame(f, IVPMEDIA_RELEASE_RECOVERY_SLOT);
    return false;
  }
  const size_t common = std::min(section.size(), other.size());
  for (size_t i = 0; i < common; ++i)
    primary[i] = section[i] ^ other[i];
  if (section.size() > common)
    std::memcpy(primary + common, section.data() + common, section.size() - common);
  f->length = kPrimaryStart + length;
  f->media_length = f->length;
  f->data_offset = IVP_MINI_HEADER_SIZE;
  f->read_offset = 0;
  f->callno = carrier.frame->callno;
  f->remote_key = carrier.frame->remote_key;
  Place(w, t, f);
  ivpmedia_recovery_slot& slot = w->slots[t];
  slot.state = 1;
  slot.rebuilt = true;
  slot.primary_length = length;
  ++w->stats.rebuilt;
  return true;
}

// Carriers r and r+1 (consecutive frames with sections): each rebuilds the
// 2k-older frames their sections reach.
int32_t RebuildFromConsecutive(ivpmedia_recovery* w, int32_t r, int32_t layers)
{
  int32_t n = 0;
  for (int32_t j = 2; j <= 2 * layers + 1 && r + j < w->size; ++j)
    n += Rebuild(w, r + j, r + (j % 2), j / 2, r + (j + 1) / 2, true) ? 1 : 0;
  return n;
}

// A carrier at p rebuilds its 2k-older frames from the k-older ones, then
// its k-older frames from the 2k-older ones.
int32_t RebuildFromCarrier(ivpmedia_recovery* w, int32_t p, int32_t layers)
{
  int32_t n = 0;
  for (int32_t k = 1; k <= layers && p + 2 * k < w->size; ++k)
    n += Rebuild(w, p + 2 * k, p, k, p + k, true) ? 1 : 0;
  for (int32_t k = std::min(layers, (w->size - p - 1) / 2); k >= 1; --k)
    n += Rebuild(w, p + k, p, k, p + 2 * k, false) ? 1 : 0;
  return n;
}

// The frame at p as the 2k-older partner of the carrier p-2k: rebuilds p-k.
int32_t RebuildAsOlderPartner(ivpmedia_recovery* w, int32_t p, int32_t layers)
{
  int32_t n = 0;
  for (int32_t k = 1; k <= layers && p - 2 * k >= 0; ++k)
    n += Rebuild(w, p - k, p - 2 * k, k, p, false) ? 1 : 0;
  return n;
}

bool SameLayers(const ivpmedia_recovery* w, int32_t at, int32_t layers)
{
  ivp_mini_header h;
  return ReadPrefix(w->slots[at].frame, h) && h.sections == layers;
}

int32_t RebuildAround(ivpmedia_recovery* w, int32_t p, int32_t layers)
{
  if (p == 0)
    return SameLayers(w, 1, layers) ? RebuildFromConsecutive(w, 0, layers) : RebuildFromCarrier(w, 0, layers);
  if (p >= w->size - 1)
    return 0;
  if (SameLayers(w, p + 1, layers))
    return RebuildFromConsecutive(w, p, layers) + RebuildAsOlderPartner(w, p, layers);
  if (SameLayers(w, p - 1, layers))
    return RebuildFromConsecutive(w, p - 1, layers) + RebuildAsOlderPartner(w, p, layers);
  int32_t n = RebuildAsOlderPartner(w, p, layers);
  // As the k-older partner of the carrier p-k: rebuilds p+k.
  for (int32_t k = 1; k <= layers && p - k >= 0 && p + k < w->size; ++k)
    n += Rebuild(w, p + k, p - k, k, p, true) ? 1 : 0;
  return n + RebuildFromCarrier(w, p, layers);
}

}  // namespace

// ---- sender -----------------------------------------------------------------

ivpmedia_redundancy* ivpmedia_redundancy_create(int32_t layers)
{
  if (layers < 1 || layers > IVPMEDIA_MAX_LAYERS)
    return nullptr;
  auto* e = new ivpmedia_redundancy{};
  e->layers = layers;
  e->history_length = 2 * layers + 1;
  return e;
}

void ivpmedia_redundancy_destroy(ivpmedia_redundancy* e)
{
  if (e == nullptr)
    return;
  for (int32_t i = 0; i < e->history_length; ++i)
    if (e->history[i] != nullptr)
      destroy_ivp_frame(e->history[i], IVPMEDIA_RELEASE_REDUNDANCY_HISTORY);
  delete e;
}

int32_t ivpmedia_redundancy_add(ivpmedia_redundancy* e, ivp_frame* frame)
{
  if (e == nullptr || frame == nullptr)
    return -100;
  ivp_mini_header header;
  if (!PrimaryValid(frame, header))
    return -1;
  header.counter = ++e->counter;
  (void)ivp_mini_frame_write_prefix(frame, header);
  // The history holds its own reference from the moment the frame enters it,
  // whether or not sections fit.
  ivp_frame*& oldest = e->history[e->history_length - 1];
  if (oldest != nullptr)
    destroy_ivp_frame(oldest, IVPMEDIA_RELEASE_REDUNDANCY_HISTORY);
  std::memmove(&e->history[1], &e->history[0], sizeof(ivp_frame*) * static_cast<size_t>(e->history_length - 1));
  e->history[0] = frame;
  ivp_frame_increase_access_count(frame, IVPMEDIA_ADD_REDUNDANCY_HISTORY);

  // The sections follow the primary part; the history's frames all had a
  // valid primary part when they entered.
  WireWriter w(frame->data, static_cast<size_t>(frame->capacity), static_cast<size_t>(kPrimaryStart + header.length));
  int32_t sections = 0;
  for (int32_t k = 1; k <= e->layers; ++k) {
    const ivp_frame* older = e->history[k];
    const ivp_frame* oldest2k = e->history[2 * k];
    ivp_mini_header ha, hb;
    if (older == nullptr || oldest2k == nullptr || !PrimaryValid(older, ha) || !PrimaryValid(oldest2k, hb))
      break;
    const std::span<const uint8_t> pa = PrimaryBytes(older, ha), pb = PrimaryBytes(oldest2k, hb);
    const size_t a = pa.size(), b = pb.size();
    // Two 12-bit lengths in 3 bytes: A, then B; then the XOR over the
    // shorter, then the rest of the longer.
    uint8_t* d = nullptr;
    if (w.remaining() < kSectionHeader + std::max(a, b) || !w.WriteU8(static_cast<uint8_t>(a >> 4)) ||
        !w.WriteU16(static_cast<uint16_t>(((a & 0x0F) << 12) | b)) || (d = w.Reserve(std::max(a, b))) == nullptr)
      return -10;
    const size_t common = std::min(a, b);
    for (size_t i = 0; i < common; ++i)
      d[i] = pa[i] ^ pb[i];
    const std::span<const uint8_t> longer = a > b ? pa : pb;
    if (longer.size() > common)
      std::memcpy(d + common, longer.data() + common, longer.size() - common);
    ++sections;
  }
  WriteSections(frame, header, sections);
  frame->length = static_cast<int32_t>(w.position());
  return sections;
}

int32_t ivpmedia_redundancy_fit(ivp_frame* frame, int32_t limit)
{
  ivpmedia_recovery_slot slot{};
  slot.frame = frame;
  ivp_mini_header header;
  if (!ParseSlot(slot) || !ReadPrefix(frame, header))
    return -1;
  int32_t kept = slot.layers;
  while (kept > 0 && frame->length > limit) {
    --kept;
    frame->length = slot.section_start[kept] - kSectionHeader;
  }
  WriteSections(frame, header, kept);
  return kept;
}

// ---- receive window -----------------------------------------------------------

ivpmedia_recovery* ivpmedia_recovery_create(int32_t size)
{
  if (size < 3 || size > IVPMEDIA_MAX_WINDOW)
    return nullptr;
  auto* w = new ivpmedia_recovery{};
  w->size = size;
  return w;
}

void ivpmedia_recovery_destroy(ivpmedia_recovery* w)
{
  if (w == nullptr)
    return;
  for (int32_t i = 0; i < w->size; ++i)
    ClearSlot(w->slots[i]);
  delete w;
}

int32_t ivpmedia_recovery_put(ivpmedia_recovery* w, ivp_frame* frame)
{
  ivp_mini_header header;
  if (w == nullptr || !ReadPrefix(frame, header))
    return -1;
  const uint8_t counter = header.counter;
  for (int32_t i = 0; i < w->size; ++i)
    w->slots[i].ready = false;
  w->read_position = w->size - 1;

  int32_t p = 0;
  bool repeat = false;
  if (w->present == 0) {
    w->newest = counter;
    Place(w, 0, frame);
  } else {
    const int32_t d = static_cast<uint8_t>(w->newest - counter);
    if (d > 127) {
      const int32_t s = 256 - d;  // newer by s steps
      if (s < w->size) {
        for (int32_t i = w->size - s; i < w->size; ++i) {
          if (w->slots[i].frame != nullptr)
            --w->present;
          ClearSlot(w->slots[i]);
        }
        std::memmove(&w->slots[s], &w->slots[0], sizeof(ivpmedia_recovery_slot) * static_cast<size_t>(w->size - s));
        for (int32_t i = 0; i < s; ++i)
          w->slots[i] = ivpmedia_recovery_slot{};
      } else {
        for (int32_t i = 0; i < w->size; ++i)
          ClearSlot(w->slots[i]);
        w->present = 0;
      }
      w->stats.lost += static_cast<uint32_t>(s - 1);
      w->newest = counter;
      Place(w, 0, frame);
    } else if (d < w->size) {
      p = d;
      ivpmedia_recovery_slot& slot = w->slots[p];
      if (slot.frame == nullptr) {
        Place(w, p, frame);
        if (p > 0) {
          // Stops at 0: a late frame after a reset must not wrap it.
          uint32_t lost = w->stats.lost.load();
          while (lost > 0 && !w->stats.lost.compare_exchange_weak(lost, lost - 1)) {
          }
          ++w->stats.late;
        }
      } else {
        // A duplicate, or the original of a rebuilt frame: replaces it
        // without being handed out again.
        repeat = !slot.rebuilt;
        destroy_ivp_frame(slot.frame, IVPMEDIA_RELEASE_RECOVERY_SLOT);
        slot = ivpmedia_recovery_slot{};
        slot.frame = frame;
        if (p > 0)
          ++w->stats.late;
      }
    } else {
      ++w->stats.too_late;
      ++w->stats.late;
      if (!w->in_too_late_run)
        FCLOG(8,
              "recovery: frame with counter " << int(counter) << " dropped as too late, " << d
                                              << " steps behind the newest (" << w->stats.too_late.load()
                                              << " too late)");
      w->in_too_late_run = true;
      return 0;
    }
  }
  w->in_too_late_run = false;
  if (repeat) {
    ++w->stats.repeats;
    if (!w->in_repeat_run)
      FCLOG(8,
            "recovery: frame with counter " << int(counter) << " dropped as a repeat (" << w->stats.repeats.load()
                                            << " repeats)");
  }
  w->in_repeat_run = repeat;
  const int32_t layers = header.sections;
  if (w->present >= w->size || layers == 0)
    return 1;
  return 1 + RebuildAround(w, p, layers);
}

ivp_frame* ivpmedia_recovery_get(ivpmedia_recovery* w)
{
  if (w == nullptr)
    return nullptr;
  for (; w->read_position >= 0; --w->read_position) {
    ivpmedia_recovery_slot& slot = w->slots[w->read_position];
    if (slot.ready && slot.frame != nullptr) {
      slot.ready = false;
      ivp_frame_increase_access_count(slot.frame, IVPMEDIA_ADD_RECOVERY_OUTPUT);
      return slot.frame;
    }
  }
  return nullptr;
}

int32_t ivpmedia_recovery_get_statistics(ivpmedia_recovery* w, ivpmedia_recovery_statistics* record, bool reset)
{
  if (w == nullptr || record == nullptr)
    return -1;
  if (reset) {
    record->late = w->stats.late.exchange(0);
    record->too_late = w->stats.too_late.exchange(0);
    record->lost = w->stats.lost.exchange(0);
    record->rebuilt = w->stats.rebuilt.exchange(0);
    record->repeats = w->stats.repeats.exchange(0);
  } else {
    record->late = w->stats.late.load();
    record->too_late = w->stats.too_late.load();
    record->lost = w->stats.lost.load();
    record->rebuilt = w->stats.rebuilt.load();
    record->repeats = w->stats.repeats.load();
  }
  return 0;
}
