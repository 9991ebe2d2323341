// The IVP wire format: full-frame builder, information element writers and
// parser, mini-frame header.
#include "engineHarness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace ivptest;

namespace {

// Gives each test one call, number 42, whose peer uses 0x1234, on a clock that moves only when the
// test advances it.
class IvpWire : public testing::Test {
 protected:
  void SetUp() override
  {
    // The clock is set before the call is made because frame timestamps count from the call's
    // creation: after Advance(250) the first frame carries 250, not 5250.
    UseManualClock(5000);
    // The table has to exist before a processor is created. TearDown destroys only the table, not
    // the processor separately.
    table = ivp_processor_table_create(IVP_CALL_TABLE_SIZE);
    p = new_ivp_processor(42);
    p->remote_callno = 0x1234;
  }
  void TearDown() override { ivp_processor_table_destroy(table); }

  ivp_processor_table* table = nullptr;
  ivp_processor* p = nullptr;
};

// The elements alone, without the 14-byte full header.
std::vector<uint8_t> Body(const ivp_frame* f)
{
  return std::vector<uint8_t>(f->data + IVP_FULL_HEADER_SIZE, f->data + f->length);
}

// Takes raw bytes instead of going through the writers, so that a body can hold lengths the
// writers would not produce.
ivp_frame* WithBody(const std::vector<uint8_t>& body)
{
  return FrameOf(FullFrame(1, 2, 0, 0, 0, IVP_TYPE_IAX, IVP_IAX_NEW, body));
}

}  // namespace

TEST_F(IvpWire, FullFrameHeaderAndTimestamps)
{
  p->in_seqno = 7;
  Advance(250);
  std::vector<ivp_frame*> frames;
  for (int i = 0; i < 3; ++i)  // built in the same millisecond
    frames.push_back(ivp_build_full_frame(p, IVP_TYPE_CONTROL, IVP_CONTROL_RINGING));
  const std::vector<uint8_t> head(frames[0]->data, frames[0]->data + 14);
  // Source 42 with the full-frame bit, destination 0x1234, the source repeated in bytes 4 and 5,
  // timestamp 250, outgoing sequence 1, incoming sequence 7, then type 4 and subclass 3.
  EXPECT_EQ(head, (std::vector<uint8_t>{0x80, 42, 0x12, 0x34, 0x80, 42, 0, 0, 0, 250, 1, 7, 4, 3}));
  EXPECT_EQ(frames[0]->length, 14);
  EXPECT_EQ(frames[0]->tries, IVP_TRIES);
  EXPECT_EQ(frames[0]->retransmit_interval, IVP_RETRANSMIT_INTERVAL_MS);
  // never two frames of a call with one timestamp, also three in a millisecond
  EXPECT_EQ(ivp_full_frame_timestamp(frames[1]), 251u);
  // The clock stands still, so each frame takes the previous timestamp plus one: 250, 251, 252.
  // Acknowledgements are matched by timestamp and could not tell equal ones apart.
  EXPECT_EQ(ivp_full_frame_timestamp(frames[2]), 252u);
  EXPECT_EQ(frames[2]->data[10], 3);  // outgoing sequence counts on
  Advance(100);
  frames.push_back(ivp_build_full_frame(p, IVP_TYPE_IAX, IVP_IAX_PING));
  // 250 + 100: once the clock has passed the last stamp used, 252, it is followed again, so the
  // extra steps do not add up.
  EXPECT_EQ(ivp_full_frame_timestamp(frames[3]), 350u);
  for (ivp_frame* f : frames)
    destroy_ivp_frame(f, 600);
}

TEST_F(IvpWire, ElementWriters)
{
  // The expected bytes are id, length and value. Numbers go out high byte first, for example 1234
  // as 0, 0, 4, 0xD2, except for the sampling rate and the provisioning values, which are low byte
  // first.
  struct Case {
    const char* what;
    bool (*write)(ivp_frame*);
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"sampling rate, low byte first",
       [](ivp_frame* f) { return ivp_ie_write_sampling_rate(f, 16000); },
       {41, 2, 0x80, 0x3E}},
      {"provisioning, low bytes first",
       [](ivp_frame* f) {
         const uint16_t v[3] = {0x05DC, 20, 0x0102};
         return ivp_ie_write_provisioning(f, v);
       },
       {29, 6, 0xDC, 0x05, 20, 0, 0x02, 0x01}},
      {"32-bit", [](ivp_frame* f) { return ivp_ie_write_u32(f, IVP_IE_USER_ID, 1234); }, {53, 4, 0, 0, 4, 0xD2}},
      {"16-bit", [](ivp_frame* f) { return ivp_ie_write_u16(f, IVP_IE_VERSION, 2); }, {11, 2, 0, 2}},
      {"8-bit", [](ivp_frame* f) { return ivp_ie_write_u8(f, IVP_IE_CAUSE_CODE, 58); }, {42, 1, 58}},
      {"text", [](ivp_frame* f) { return ivp_ie_write_text(f, IVP_IE_CAUSE, "No matching codec"); },
       [] {
         std::vector<uint8_t> v{22, 17};
         for (char c : std::string("No matching codec"))
           v.push_back(uint8_t(c));
         return v;
       }()},
      {"empty text", [](ivp_frame* f) { return ivp_ie_write_text(f, IVP_IE_KEY, ""); }, {44, 0}},
  };
  for (const Case& c : cases) {
    // A new frame for each row, so that its body holds just the one element.
    ivp_frame* f = ivp_build_full_frame(p, IVP_TYPE_IAX, IVP_IAX_NEW);
    ASSERT_TRUE(c.write(f)) << c.what;
    EXPECT_EQ(Body(f), c.bytes) << c.what;
    destroy_ivp_frame(f, 600);
  }
  // a text is cut to 255 bytes; an element that does not fit is not written
  ivp_frame* f = ivp_build_full_frame(p, IVP_TYPE_IAX, IVP_IAX_NEW);
  // The length field is a single byte, so 255 is the longest text an element can carry.
  const std::string longText(300, 'a');
  ASSERT_TRUE(ivp_ie_write_text(f, IVP_IE_USER_NAME, longText.c_str()));
  EXPECT_EQ(f->length, 14 + 2 + 255);
  // Leaves three bytes free where a 32-bit element needs six: id, length and four of value. The
  // refused write must leave the length as it was, with no half-written element counted in.
  f->length = f->capacity - 3;
  EXPECT_FALSE(ivp_ie_write_u32(f, IVP_IE_FORMAT, 1));
  EXPECT_EQ(f->length, f->capacity - 3);
  destroy_ivp_frame(f, 600);
}

TEST_F(IvpWire, ParserReadsEveryElementAndTerminatesTextsInPlace)
{
  ivp_frame* f = ivp_build_full_frame(p, IVP_TYPE_IAX, IVP_IAX_NEW);
  const uint16_t prov[3] = {1500, 20, 1};
  ivp_ie_write_u16(f, IVP_IE_VERSION, 2);
  ivp_ie_write_u32(f, IVP_IE_FORMAT, 64);
  ivp_ie_write_u32(f, IVP_IE_CAPABILITY, 0x3FF);
  ivp_ie_write_u32(f, IVP_IE_USER_ID, 99);
  ivp_ie_write_text(f, IVP_IE_USER_NAME, "user");
  ivp_ie_write_text(f, IVP_IE_KEY, kKey);
  ivp_ie_write_text(f, IVP_IE_CALLING_NAME, "caller");
  ivp_ie_write_u8(f, IVP_IE_PROTECTION_LEVEL, 3);
  ivp_ie_write_sampling_rate(f, 32000);
  ivp_ie_write_provisioning(f, prov);
  ivp_ie_write_text(f, IVP_IE_CALLED_NUMBER, "100");
  ivp_ie_write_text(f, IVP_IE_CALLING_NUMBER, "200");
  ivp_ie_write_text(f, IVP_IE_CALLED_CONTEXT, "ctx");
  ivp_ie_write_text(f, IVP_IE_DNID, "300");
  ivp_ie_write_u8(f, IVP_IE_CAUSE_CODE, 16);
  ivp_ie_write_text(f, IVP_IE_CAUSE, "bye");  // a text at the very end
  // A non-zero byte behind the last text, so that the terminator checked below can only come from
  // the parser. Parsing therefore writes to the frame, at most one byte past its length.
  f->data[f->length] = 0x55;  // the byte after the datagram
  ivp_ies ies;
  ASSERT_TRUE(ivp_ie_parse(f, &ies));
  EXPECT_EQ(ies.version, 2);
  EXPECT_EQ(ies.format, 64u);
  EXPECT_EQ(ies.capability, 0x3FFu);
  EXPECT_EQ(ies.user_id, 99u);
  EXPECT_STREQ(ies.user_name, "user");
  EXPECT_STREQ(ies.key, kKey);
  EXPECT_STREQ(ies.calling_name, "caller");
  EXPECT_EQ(ies.protection_level, 3);
  EXPECT_EQ(ies.sampling_rate, 32000);
  EXPECT_EQ(ies.provisioning[0], 1500);
  EXPECT_EQ(ies.provisioning[1], 20);
  EXPECT_EQ(ies.provisioning[2], 1);
  EXPECT_STREQ(ies.called_number, "100");
  EXPECT_STREQ(ies.calling_number, "200");
  EXPECT_STREQ(ies.called_context, "ctx");
  EXPECT_STREQ(ies.dnid, "300");
  EXPECT_EQ(ies.cause_code, 16);
  EXPECT_STREQ(ies.cause, "bye");
  EXPECT_EQ(f->data[f->length], 0);  // terminated inside the frame buffer
  destroy_ivp_frame(f, 600);
}

TEST_F(IvpWire, ParserCases)
{
  // A result of false means the body broke off inside an element; what was read before it stays
  // valid. An element with an unexpected length or an unknown id is skipped by its length byte and
  // is no error.
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
    bool ok;
    uint32_t format;
    const char* userName;
  } cases[] = {
      {"no elements", {}, true, 0, nullptr},
      {"overrun keeps what came before", {9, 4, 0, 0, 0, 64, 6, 2, 'a', 'b', 6, 9, 'x'}, false, 64, "ab"},
      {"one stray byte", {9, 4, 0, 0, 0, 64, 6, 1, 'u', 7}, false, 64, "u"},
      {"wrong lengths are skipped", {9, 2, 0, 64, 53, 5, 1, 2, 3, 4, 5, 6, 1, 'z'}, true, 0, "z"},
      {"unknown elements are skipped", {0, 1, 9, 54, 2, 1, 2, 3, 0, 9, 4, 0, 0, 0, 8}, true, 8, nullptr},
      {"length byte missing", {9}, false, 0, nullptr},
      {"empty text", {6, 0}, true, 0, ""},
  };
  for (const Case& c : cases) {
    ivp_frame* f = WithBody(c.body);
    // Not initialised here, so the parser has to set the fields itself, also for an empty body and
    // when it returns false.
    ivp_ies ies;
    EXPECT_EQ(ivp_ie_parse(f, &ies), c.ok) << c.what;
    EXPECT_EQ(ies.format, c.format) << c.what;
    // Null means the element was absent, an empty string that it was there with length 0.
    if (c.userName == nullptr) {
      EXPECT_EQ(ies.user_name, nullptr) << c.what;
    } else {
      EXPECT_STREQ(ies.user_name, c.userName) << c.what;
    }
    destroy_ivp_frame(f, 600);
  }
  // a frame full to its capacity has no byte to terminate in: refused
  ivp_frame* full = WithBody({});
  full->length = full->capacity;
  ivp_ies ies;
  EXPECT_FALSE(ivp_ie_parse(full, &ies));
  // One byte less than the full header, so there is no body to parse.
  full->length = 13;
  EXPECT_FALSE(ivp_ie_parse(full, &ies));
  destroy_ivp_frame(full, 600);
}

TEST_F(IvpWire, MiniFrameHeader)
{
  ivp_frame* f = new_ivp_frame(300);
  // The filler shows which bytes the writer leaves alone.
  std::memset(f->data, 0xEE, 20);
  // The length field does not count the five bytes of the prefix: 17 + 160 - 5 = 172.
  f->media_length = 17 + 160;
  ivp_mini_frame_write_header(f, 0x8123, 9, 0xABCD, true);  // the F bit never set
  EXPECT_EQ(std::vector<uint8_t>(f->data, f->data + 8),
            (std::vector<uint8_t>{0x01, 0x23, 9, 0x00, 172, 0xAB, 0xCD, 0xEE}));
  // 5017 - 5 = 5012 is 0x1394, of which 0x394 is kept: 3 in the low half of byte 3 and 0x94 in
  // byte 4.
  f->media_length = 17 + 5000;  // only 12 bits of length
  // With false as the last argument the media sequence is not written: 0x1111 is ignored and
  // 0xABCD from the first call remains.
  ivp_mini_frame_write_header(f, 5, 10, 0x1111, false);
  EXPECT_EQ(std::vector<uint8_t>(f->data, f->data + 7),
            (std::vector<uint8_t>{0, 5, 10, uint8_t((5012 >> 8) & 0x0F), uint8_t(5012 & 0xFF), 0xAB, 0xCD}));
  destroy_ivp_frame(f, 600);
}

TEST_F(IvpWire, MiniFrameHeaderIsReadOnlyWhereTheFrameHoldsIt)
{
  // callno 0x0123, counter 9, 2 sections and a primary length of 0x0ABC,
  // media sequence 0xABCD, then the payload header
  const std::vector<uint8_t> bytes = {0x01, 0x23, 9, 0x2A, 0xBC, 0xAB, 0xCD, 1, 2, 3, 4, 5, 6, 7, 8, 0x01, 0xC2, 0x55};
  struct Case {
    const char* what;
    int32_t length;
    bool prefix;
    bool header;
  };
  // The prefix takes 5 bytes; with the media sequence (2), the user id (8) and the level (2) the
  // whole header takes 17. A length that is negative or larger than the buffer is refused before
  // anything is read.
  const Case cases[] = {
      {"no prefix, one short", 4, false, false}, {"exact prefix", 5, true, false},
      {"header one short", 16, true, false},     {"exact header", 17, true, true},
      {"header and payload", 18, true, true},    {"length beyond the buffer", IVP_FRAME_CAPACITY + 1, false, false},
      {"negative length", -1, false, false},
  };
  ivp_frame* f = new_ivp_frame(300);
  std::memcpy(f->data, bytes.data(), bytes.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the length changes; the bytes stay in the buffer, so a reader that ignored the length
    // would still find valid values and fail the short rows.
    f->length = c.length;
    ivp_mini_header h;
    // A marker value: reading the prefix must not touch the media sequence.
    h.media_sequence = 7;
    ASSERT_EQ(ivp_mini_frame_read_prefix(f, &h), c.prefix);
    if (c.prefix) {
      EXPECT_EQ(h.callno, 0x0123);
      EXPECT_EQ(h.counter, 9);
      EXPECT_EQ(h.sections, 2);
      EXPECT_EQ(h.length, 0x0ABC);
    }
    EXPECT_EQ(h.media_sequence, 7) << "the prefix alone leaves the rest";
    ivp_mini_header whole;
    ASSERT_EQ(ivp_mini_frame_read_header(f, &whole), c.header);
    // A refused header yields zeros, also at lengths 5 and 16, where the prefix alone could be
    // read.
    EXPECT_EQ(whole.media_sequence, c.header ? 0xABCD : 0);
    EXPECT_EQ(whole.payload.userId, c.header ? 0x0102030405060708ull : 0u);
    EXPECT_EQ(whole.payload.level, c.header ? 0x01C2 : 0);
  }
  destroy_ivp_frame(f, 600);
}

TEST_F(IvpWire, MiniFramePrefixAndPayloadHeaderWrittenInPlace)
{
  ivp_frame* f = new_ivp_frame(300);
  std::memset(f->data, 0xEE, 20);
  ivp_mini_header h;
  h.callno = 0x0123;
  h.counter = 200;
  h.sections = 0x1F;  // four bits kept
  h.length = 0xFABC;  // twelve bits kept
  // Sections and length share bytes 3 and 4. 0x1F is cut to 0xF and 0xFABC to 0xABC, which gives
  // 0xFA 0xBC, so the excess bits of one never reach the other.
  ASSERT_TRUE(ivp_mini_frame_write_prefix(f, h));
  ASSERT_TRUE(ivp_mini_frame_write_payload_header(f, IvpPayloadHeader{0x0102030405060708ull, 0x01C2}));
  // Bytes 5 and 6, the place of the media sequence, keep the filler, as does byte 17: neither
  // writer touches anything outside its own fields.
  EXPECT_EQ(std::vector<uint8_t>(f->data, f->data + 18),
            (std::vector<uint8_t>{0x01, 0x23, 200, 0xFA, 0xBC, 0xEE, 0xEE, 1, 2, 3, 4, 5, 6, 7, 8, 0x01, 0xC2, 0xEE}));
  destroy_ivp_frame(f, 600);
}
