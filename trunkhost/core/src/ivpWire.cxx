/*
 * Builds and reads the bytes of IVP frames: full headers, the information elements behind them,
 * and mini frame headers. For an outgoing full frame, ivp_build_full_frame draws timestamp and
 * sequence number from the processor, ivp_full_frame_for writes the header, and the ivp_ie_write_
 * functions then append elements at frame->length, so the header has to come first. For a received
 * one, ivp_ie_parse turns the elements into an ivp_ies whose texts point into the frame. The mini
 * frame functions work at fixed positions and leave frame->length alone.
 */
#include <trunkhost/ivpProcessor.h>
#include <trunkhost/ivpWire.h>

#include "ivpInternal.h"
#include "ivpLocations.h"

#include <message/frameWire.h>
#include <message/wireBytes.h>

#include <basekit/fcLogger.h>

#include <cstring>

// Takes timestamp and sequence number as given and changes nothing in the processor, so a frame
// built directly with it uses up no sequence number. The processor must not be null;
// ivp_build_full_frame checks that for its callers.
ivp_frame* ivp_full_frame_for(const ivp_processor* processor, uint16_t destination, uint32_t timestamp,
                              uint8_t outSeqNo, uint8_t type, uint8_t subclass, int location)
{
  ivp_frame* frame = new_ivp_frame(location);
  if (frame == nullptr)
    return nullptr;
  framewire::RawFullHeader h;
  h.source = static_cast<uint16_t>(framewire::kFullFrameFlag | (processor->callno & framewire::kCallNumberMask));
  h.destination = static_cast<uint16_t>(destination & framewire::kCallNumberMask);
  h.sourceCopy = h.source;
  h.timestamp = timestamp;
  h.outSeqNo = outSeqNo;
  h.inSeqNo = processor->in_seqno;
  h.frameType = type;
  h.subclass = subclass;
  WireWriter w(frame->data, static_cast<size_t>(frame->capacity));
  framewire::WriteRawFullHeader(w, h);
  frame->callno = processor->callno;
  frame->length = IVP_FULL_HEADER_SIZE;
  frame->data_offset = IVP_FULL_HEADER_SIZE;
  frame->read_offset = 0;
  // ivp_transmitter_run spends these: a frame meant to go out once needs its tries set below 1
  // before it is queued.
  frame->tries = IVP_TRIES;
  frame->retransmit_interval = IVP_RETRANSMIT_INTERVAL_MS;
  frame->encrypted = 0;
  // Kept beside the encoded bytes because ivp_transmitter_match_ack compares sent frames by these
  // fields.
  frame->frame_type = type;
  frame->subclass = subclass;
  frame->timestamp = timestamp;
  frame->out_seqno = outSeqNo;
  frame->in_seqno = h.inSeqNo;
  frame->remote_key = processor->remote_key;
  return frame;
}

ivp_frame* ivp_build_full_frame(ivp_processor* processor, uint8_t type, uint8_t subclass)
{
  if (processor == nullptr)
    return nullptr;
  // Two frames of a call never share a timestamp (acknowledgements are
  // matched by it): a timestamp at or behind the last one moves past it.
  uint32_t timestamp = static_cast<uint32_t>(ivp_now_ms()) - processor->timestamp_base;
  // With a last timestamp of 1000, a clock reading of 998 or 1000 yields 1001. The signed
  // difference keeps this right when the timestamps wrap.
  if (static_cast<int32_t>(timestamp - processor->last_timestamp) <= 0)
    timestamp = processor->last_timestamp + 1;
  ivp_frame* frame = ivp_full_frame_for(processor, processor->remote_callno, timestamp, processor->out_seqno, type,
                                        subclass, IVP_ALLOC_FULL_FRAME);
  // The processor advances only once a frame exists, so a failed allocation leaves no gap in the
  // sequence.
  if (frame != nullptr) {
    processor->last_timestamp = timestamp;
    ++processor->out_seqno;
  }
  return frame;
}

namespace {

// Appends at frame->length and moves it only after the whole element was written, so a failed
// append does not become part of the frame.
bool AppendIe(ivp_frame* frame, uint8_t id, const void* value, size_t length)
{
  if (frame == nullptr || frame->length < 0 || frame->length > frame->capacity)
    return false;
  WireWriter w(frame->data, static_cast<size_t>(frame->capacity), static_cast<size_t>(frame->length));
  if (!framewire::WriteIe(w, id, value, length))
    return false;
  frame->length = static_cast<int32_t>(w.position());
  return true;
}

// A numeric element whose length is wrong is logged and skipped.
bool LengthIs(size_t expected, uint8_t length, const char* name)
{
  // On a mismatch the field keeps its value: the zero set by ivp_ie_parse, or that of an earlier
  // element with the same id.
  if (length == expected)
    return true;
  if (expected == 1)
    FCLOG(2, "Expecting " << name << " to be single byte but was " << int(length));
  else
    FCLOG(2, "Expecting " << name << " to be " << expected << " bytes long but was " << int(length));
  return false;
}

// Texts are stored as pointers into the frame, so they live no longer than it, and they get their
// ending zero only later in ivp_ie_parse. If a text id occurs twice, the later element wins.
void Store(ivp_ies* ies, uint8_t id, uint8_t length, const uint8_t* v)
{
  const char* text = reinterpret_cast<const char*>(v);
  // Numeric values are read only once their length has been checked.
  WireReader value(v, length);
  switch (id) {
    case IVP_IE_CALLED_NUMBER:
      ies->called_number = text;
      break;
    case IVP_IE_CALLING_NUMBER:
      ies->calling_number = text;
      break;
    case IVP_IE_CALLING_NAME:
      ies->calling_name = text;
      break;
    case IVP_IE_CALLED_CONTEXT:
      ies->called_context = text;
      break;
    case IVP_IE_USER_NAME:
      ies->user_name = text;
      break;
    case IVP_IE_DNID:
      ies->dnid = text;
      break;
    case IVP_IE_CAUSE:
      ies->cause = text;
      break;
    case IVP_IE_KEY:
      ies->key = text;
      break;
    case IVP_IE_CAPABILITY:
      if (LengthIs(4, length, "capability") && !value.ReadU32(ies->capability))
        ies->capability = 0;
      break;
    case IVP_IE_FORMAT:
      if (LengthIs(4, length, "format") && !value.ReadU32(ies->format))
        ies->format = 0;
      break;
    case IVP_IE_VERSION:
      if (LengthIs(2, length, "version") && !value.ReadU16(ies->version))
        ies->version = 0;
      break;
    case IVP_IE_PROVISIONING:
      // Three 16-bit values, low byte first, as ivp_ie_write_provisioning writes them.
      if (LengthIs(6, length, "provivioning")) {
        for (uint16_t& p : ies->provisioning) {
          if (!value.ReadU16LE(p))
            p = 0;
        }
      }
      break;
    case IVP_IE_SAMPLING_RATE:
      if (LengthIs(2, length, "samplingrate") && !value.ReadU16LE(ies->sampling_rate))
        ies->sampling_rate = 0;
      break;
    case IVP_IE_CAUSE_CODE:
      if (LengthIs(1, length, "causecode") && !value.ReadU8(ies->cause_code))
        ies->cause_code = 0;
      break;
    case IVP_IE_PROTECTION_LEVEL:
      if (LengthIs(1, length, "protectionlevel") && !value.ReadU8(ies->protection_level))
        ies->protection_level = 0;
      break;
    case IVP_IE_USER_ID:
      if (LengthIs(4, length, "userid") && !value.ReadU32(ies->user_id))
        ies->user_id = 0;
      break;
    default:
      FCLOG(2, "Ignoring unknown information element " << int(id) << " of length " << int(length));
      break;
  }
}

}  // namespace

bool ivp_ie_write_u32(ivp_frame* frame, uint8_t id, uint32_t value)
{
  uint8_t v[4];
  WireWriter w(v, sizeof(v));
  return w.WriteU32(value) && AppendIe(frame, id, v, sizeof(v));
}

bool ivp_ie_write_u16(ivp_frame* frame, uint8_t id, uint16_t value)
{
  uint8_t v[2];
  WireWriter w(v, sizeof(v));
  return w.WriteU16(value) && AppendIe(frame, id, v, sizeof(v));
}

bool ivp_ie_write_u8(ivp_frame* frame, uint8_t id, uint8_t value)
{
  return AppendIe(frame, id, &value, 1);
}

bool ivp_ie_write_text(ivp_frame* frame, uint8_t id, const char* text)
{
  // Null text is passed on with length 0, and text longer than kMaxIeValue is cut there without an
  // error. No ending zero is written; the parser supplies it.
  const size_t length = text != nullptr ? strnlen(text, framewire::kMaxIeValue) : 0;
  return AppendIe(frame, id, text, length);
}

bool ivp_ie_write_sampling_rate(ivp_frame* frame, uint16_t rate)
{
  uint8_t v[2];
  WireWriter w(v, sizeof(v));
  return w.WriteU16LE(rate) && AppendIe(frame, IVP_IE_SAMPLING_RATE, v, sizeof(v));
}

bool ivp_ie_write_provisioning(ivp_frame* frame, const uint16_t values[3])
{
  if (values == nullptr)
    return false;
  uint8_t v[6];
  WireWriter w(v, sizeof(v));
  for (int i = 0; i < 3; ++i) {
    if (!w.WriteU16LE(values[i]))
      return false;
  }
  return AppendIe(frame, IVP_IE_PROVISIONING, v, sizeof(v));
}

// Works once per frame, since it overwrites the id bytes with zeros. On a malformed body it
// returns false, but the elements before the bad spot stay stored in ies.
bool ivp_ie_parse(ivp_frame* frame, ivp_ies* ies)
{
  if (ies == nullptr)
    return false;
  // Cleared before the frame is checked, so even a rejected frame leaves no stale values or
  // pointers.
  std::memset(ies, 0, sizeof(*ies));
  // the parser terminates the last element in the byte after the frame
  if (frame == nullptr || frame->length < IVP_FULL_HEADER_SIZE || frame->length >= frame->capacity)
    return false;
  uint8_t* body = frame->data + IVP_FULL_HEADER_SIZE;
  WireReader r(body, static_cast<size_t>(frame->length - IVP_FULL_HEADER_SIZE));
  bool ok = true;
  size_t end = 0;  // where the walk stopped: the byte after the last whole element
  while (r.remaining() >= 2) {
    uint8_t id = 0, length = 0;
    if (!r.ReadU8(id) || !r.ReadU8(length))
      break;
    const uint8_t* value = body + r.position();  // also for an empty value
    if (!r.Skip(length)) {
      FCLOG(2, "Information element length exceeds message size");
      ok = false;
      break;
    }
    // An element with a 3-byte value fills body[0] to body[4], so end becomes 5; the next round
    // reads its own id from body[5] and then zeroes that byte, ending the text. In the first round
    // end is 0 and just the id already read is overwritten.
    body[end] = 0;  // this element's id byte ends the element before it
    Store(ies, id, length, value);
    end = r.position();
  }
  if (ok && r.remaining() != 0) {
    FCLOG(2, "Invalid information element contents, strange boundary");
    ok = false;
  }
  // Ends the last whole element. After a complete walk this is the byte behind the frame, which
  // the check of length against capacity keeps inside the buffer.
  body[end] = 0;
  return ok;
}

void ivp_mini_frame_write_header(ivp_frame* frame, uint16_t callno, uint8_t counter, uint16_t media_sequence,
                                 bool media_sequence_written)
{
  if (frame == nullptr || frame->capacity < IVP_MINI_HEADER_SIZE)
    return;
  WireWriter w(frame->data, static_cast<size_t>(frame->capacity));
  // media_length counts the 5 prefix bytes and the field does not: 165 gives 160. With 12 bits
  // kept, the value is exact for a media_length from 5 to 4100.
  const uint16_t length = static_cast<uint16_t>((frame->media_length - 5) & 0x0FFF);
  // redundancy count 0 in the high nibble of the length
  bool written = w.WriteU16(callno & framewire::kCallNumberMask) && w.WriteU8(counter) && w.WriteU16(length);
  // Without the sequence, bytes 5 and 6 keep what the frame already held.
  if (written && media_sequence_written)
    written = w.WriteU16(media_sequence);
  if (!written)
    FCLOG(2, "IVP mini frame header does not fit its frame");
}

namespace {

constexpr size_t kMiniPrefixSize = 5;
// The payload header follows the 5-byte prefix and the 2-byte media sequence.
constexpr size_t kMiniPayloadHeaderAt = 7;

// A reader over the bytes a frame holds; failed when its length lies outside
// its buffer.
WireReader FrameReader(const ivp_frame* frame)
{
  if (frame == nullptr || frame->data == nullptr || frame->length < 0 || frame->length > frame->capacity) {
    // Returned already failed, so the mini frame readers need no frame check of their own.
    WireReader none;
    none.fail();
    return none;
  }
  return WireReader(frame->data, static_cast<size_t>(frame->length));
}

bool ReadMiniPrefix(WireReader& r, ivp_mini_header& h)
{
  uint16_t callno = 0, word = 0;
  uint8_t counter = 0;
  if (r.remaining() < kMiniPrefixSize || !r.ReadU16(callno) || !r.ReadU8(counter) || !r.ReadU16(word)) {
    r.fail();
    return false;
  }
  // Filled only after the whole prefix was read, so a short frame leaves the header untouched. A
  // word of 0x10A0 splits into 1 section and length 160.
  h.callno = callno;
  h.counter = counter;
  h.sections = static_cast<uint8_t>(word >> 12);
  h.length = static_cast<uint16_t>(word & 0x0FFF);
  return true;
}

}  // namespace

bool ivp_mini_frame_read_prefix(const ivp_frame* frame, ivp_mini_header* header)
{
  WireReader r = FrameReader(frame);
  return header != nullptr && ReadMiniPrefix(r, *header);
}

bool ivp_mini_frame_read_header(const ivp_frame* frame, ivp_mini_header* header)
{
  if (header == nullptr)
    return false;
  WireReader r = FrameReader(frame);
  if (r.remaining() < static_cast<size_t>(IVP_MINI_HEADER_SIZE))
    return false;
  // Read into a local first, so the caller's header stays unchanged when a later field fails.
  ivp_mini_header h;
  if (!ReadMiniPrefix(r, h) || !r.ReadU16(h.media_sequence) || !h.payload.Read(r))
    return false;
  *header = h;
  return true;
}

bool ivp_mini_frame_write_prefix(ivp_frame* frame, const ivp_mini_header& header)
{
  if (frame == nullptr || frame->capacity < 0)
    return false;
  WireWriter w(frame->data, static_cast<size_t>(frame->capacity));
  // The masks keep one value from spilling into the other: sections 17 is written as 1, length
  // 4100 as 4.
  const uint16_t word = static_cast<uint16_t>(((header.sections & 0x0F) << 12) | (header.length & 0x0FFF));
  return w.remaining() >= kMiniPrefixSize && w.WriteU16(header.callno) && w.WriteU8(header.counter) && w.WriteU16(word);
}

bool ivp_mini_frame_write_payload_header(ivp_frame* frame, const IvpPayloadHeader& payload)
{
  if (frame == nullptr || frame->capacity < IVP_MINI_HEADER_SIZE)
    return false;
  WireWriter w(frame->data, static_cast<size_t>(frame->capacity), kMiniPayloadHeaderAt);
  return payload.Write(w);
}

namespace {

// The full header's fields (source, destination, source copy, timestamp),
// read through the cursor; false for a frame shorter than the header.
bool ReadFullHeader(const ivp_frame* frame, framewire::RawFullHeader& h)
{
  if (frame == nullptr || frame->length < IVP_FULL_HEADER_SIZE)
    return false;
  WireReader r(frame->data, static_cast<size_t>(frame->length));
  return framewire::ReadRawFullHeader(r, h);
}

}  // namespace

uint16_t ivp_full_frame_source(const ivp_frame* frame)
{
  // A result of 0 means the header could not be read; ivp_receiver_read_socket drops call number
  // 0, so no frame it dispatches has that source.
  framewire::RawFullHeader h;
  return ReadFullHeader(frame, h) ? static_cast<uint16_t>(h.source & framewire::kCallNumberMask) : 0;
}

uint16_t ivp_full_frame_destination(const ivp_frame* frame)
{
  framewire::RawFullHeader h;
  return ReadFullHeader(frame, h) ? static_cast<uint16_t>(h.destination & framewire::kCallNumberMask) : 0;
}

uint32_t ivp_full_frame_timestamp(const ivp_frame* frame)
{
  // 0 is also a possible timestamp, so the result alone does not tell a short frame from one
  // stamped 0.
  framewire::RawFullHeader h;
  return ReadFullHeader(frame, h) ? h.timestamp : 0;
}

bool ivp_full_frame_source_repeated(const ivp_frame* frame)
{
  // Needs just the first three 16-bit fields, so it also works on a frame too short for a full
  // header. The flag bit takes part in the comparison.
  if (frame == nullptr || frame->length < 6)
    return false;
  WireReader r(frame->data, static_cast<size_t>(frame->length));
  uint16_t source = 0, destination = 0, copy = 0;
  return r.ReadU16(source) && r.ReadU16(destination) && r.ReadU16(copy) && source == copy;
}
