// Byte vectors of the header, subclass compression, names, codec bits and
// information elements.
#include <iax2/iax2Ie.h>
#include <iax2/iax2Wire.h>

#include <basekit/fcDigest.h>

#include <testsupport/refusedDigests.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace iax2wire;

namespace {

// Encodes an element into a buffer with eight spare bytes and cuts the result at the writer's
// position. An element that writes more or less than its stated length thus gives a vector of the
// wrong size instead of passing unnoticed.
std::vector<uint8_t> Written(const XambIAX2Ie& ie)
{
  std::vector<uint8_t> out(2 + ie.GetDataLength() + 8, 0xEE);
  WireWriter w(out.data(), out.size());
  EXPECT_TRUE(ie.WriteElement(w));
  out.resize(w.position());
  return out;
}

// Takes a whole element: code, length, then the value. The caller must supply at least as many
// value bytes as the length says. The vector is gone when this returns, so the element has to keep
// its own copy of the value.
std::unique_ptr<XambIAX2Ie> Read(std::vector<uint8_t> wire)
{
  return std::unique_ptr<XambIAX2Ie>(XambIAX2Ie::CreateFromWire(wire[0], wire[1], wire.data() + 2));
}

}  // namespace

TEST(Iax2Wire, SubclassCompressionTable)
{
  // Values below 128 travel unchanged. A larger power of two travels as 0x80 plus its exponent:
  // 128 is 2^7 and gives 0x87, 0x10000 is 2^16 and gives 0x90. Negative values become 0xFF. A
  // value that fits neither form, such as 129, gives 0x80.
  struct {
    int32_t value;
    uint8_t byte;
  } writes[] = {{0, 0x00},       {1, 0x01},          {127, 0x7F}, {128, 0x87}, {129, 0x80},
                {0x10000, 0x90}, {0x40000000, 0x9E}, {-1, 0xFF},  {-5, 0xFF}};
  for (auto c : writes)
    EXPECT_EQ(CompressSubClass(c.value), c.byte) << c.value;
  // With the top bit set, the low five bits are the exponent, so 0x85 and 0xA5 both give 32, and
  // 0x9F gives 2^31, which is INT32_MIN in a signed value. 0xFF is an exception and means -1. As
  // 0x80 reads as 1, a value like 129 does not survive the round trip.
  struct {
    uint8_t byte;
    int32_t value;
  } reads[] = {{0x00, 0},       {0x7F, 127}, {0x85, 32},        {0x80, 1},
               {0x90, 0x10000}, {0xFF, -1},  {0x9F, INT32_MIN}, {0xA5, 32}};
  for (auto c : reads)
    EXPECT_EQ(UncompressSubClass(c.byte), c.value) << int(c.byte);
}

TEST(Iax2Wire, FrameTypeAndSubclassNames)
{
  // Known type names are padded to ten characters so that trace columns line up; the text for an
  // unknown type is not padded.
  EXPECT_EQ(FrameTypeName(0), "(0?)      ");
  EXPECT_EQ(FrameTypeName(6), "Protocol  ");
  EXPECT_EQ(FrameTypeName(11), "# F types ");
  EXPECT_EQ(FrameTypeName(12), "Frame name is undefined for value of 12");
  // The first argument is the frame type, which decides how the second is read: as a protocol
  // command for 6, a session control for 4, a DTMF character for 1 and a video codec bit for 3.
  EXPECT_EQ(SubClassName(6, 11), "lagrq");
  EXPECT_EQ(SubClassName(6, 37), "fwData");
  EXPECT_EQ(SubClassName(6, 38), "Undefined FullFRameProtocol subclass value of 38");
  EXPECT_EQ(SubClassName(4, 12), "keyRadio");
  EXPECT_EQ(SubClassName(4, 16), "Undefined XambIAX2FullFrameSessionControl subclass value of 16");
  EXPECT_EQ(SubClassName(1, '#'), "#");
  EXPECT_EQ(SubClassName(1, 'E'), "Undefined dtmf subclass value of 69");
  EXPECT_EQ(SubClassName(3, 0x80000), "H.263");
  EXPECT_EQ(SubClassName(7, 0), "XambIAX2FullFrameText never has a valid sub class");
  EXPECT_EQ(SubClassName(7, 1), "Data");
  EXPECT_EQ(SubClassName(10, 7), "XambIAX2FullFrameCng has a sub class of 7");
  EXPECT_EQ(SubClassName(5, 3), "");
}

TEST(Iax2Wire, ProtocolCommandNamesAreGuardedByTheirRange)
{
  struct {
    int code;
    const char* wire;  // null: outside the table
    const char* trace;
  } cases[] = {
      {cmdNew, "new", "cmdNew"},
      {cmdRegReq, "regreq", "cmdRegReq"},
      {cmdTxready, "txready", "cmdTxready"},
      {cmdFwData, "fwData", "cmdFwData"},
      {0, nullptr, nullptr},
      {cmdFwData + 1, nullptr, nullptr},
      {-1, nullptr, nullptr},
      {255, nullptr, nullptr},
      {0x7FFFFFFF, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const ProtocolCommandName* names = FindProtocolCommandName(c.code);
    if (c.wire == nullptr) {
      EXPECT_EQ(names, nullptr);
      EXPECT_EQ(ProtocolSubclassName(c.code),
                "Undefined FullFRameProtocol subclass value of " + std::to_string(c.code));
      continue;
    }
    // An assertion rather than an expectation, since the next lines follow the pointer.
    ASSERT_NE(names, nullptr);
    EXPECT_STREQ(names->wire, c.wire);
    EXPECT_STREQ(names->trace, c.trace);
    EXPECT_EQ(ProtocolSubclassName(c.code), c.wire);
  }
}

TEST(Iax2Wire, CodecTables)
{
  EXPECT_EQ(GetCodecName(64), "pcm");
  EXPECT_EQ(GetOpalNameOfCodec(64), "Linear-16-Mono-8kHz");
  EXPECT_EQ(GetOpalNameOfCodec(1024), "ilbc");
  // A codec value has a single bit set. Here 3 has two, so it names no codec, and the text shows
  // the value in hexadecimal.
  EXPECT_EQ(GetCodecName(3), "The value 0x3 could not be identified as a codec");
  // A name that is not recognised gives 0, that is no codec bit, so the result can be added to a
  // capability mask without harm. "Linear" alone is such a name, while "linear-256.00k" gives 64.
  struct {
    const char* name;
    uint32_t bit;
  } names[] = {{"G.711-uLaw-64k", 4},  {"G.711-ALaw-64k", 8}, {"GSM-06.10", 2},         {"iLBC-13k3", 1024},
               {"linear-256.00k", 64}, {"G.722-64.00k", 32},  {"SpeexWide-20.6k", 512}, {"speex", 0},
               {"Linear", 0},          {"PCM-16", 0}};
  for (auto c : names)
    EXPECT_EQ(GetCodecBitValue(c.name), c.bit) << c.name;
}

TEST(Iax2Wire, FullHeaderLayoutAndChecks)
{
  FullHeader h;
  h.sourceCall = 0x1234;
  h.destCall = 0x0042;
  h.retransmitted = true;
  h.timestamp = 0x01020304;
  h.outSeqNo = 5;
  h.inSeqNo = 6;
  h.frameType = 6;
  h.subclass = 0x10000;
  uint8_t buf[14];
  WireWriter w(buf, sizeof(buf));
  ASSERT_TRUE(WriteFullHeader(w, h));
  // The source call 0x1234 goes out as 0x9234, the top bit marking a full frame, and is repeated
  // in bytes 4 and 5. The destination 0x0042 becomes 0x8042 because its top bit carries the
  // retransmission flag. The last byte is the compressed subclass, 0x10000 as 0x90.
  const std::vector<uint8_t> expected = {0x92, 0x34, 0x80, 0x42, 0x92, 0x34, 1, 2, 3, 4, 5, 6, 6, 0x90};
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 14), expected);

  WireReader r(buf, 14);
  FullHeader back;
  ASSERT_EQ(ReadFullHeader(r, back), HeaderResult::ok);
  EXPECT_EQ(back.sourceCall, 0x1234);
  EXPECT_EQ(back.destCall, 0x42);
  EXPECT_TRUE(back.retransmitted);
  EXPECT_EQ(back.subclass, 0x10000);

  // Each row spoils one thing in an otherwise good header. Changing byte 5 makes the repeated
  // source call disagree with the first. Types 0 and 11 lie just outside the accepted range, and
  // 10 is its upper end. The last row leaves the bytes as they were and only shortens the input to
  // 13.
  struct {
    size_t index;
    uint8_t value;
    size_t size;
    HeaderResult result;
  } bad[] = {{5, 0x35, 14, HeaderResult::sourceMismatch},
             {12, 0, 14, HeaderResult::badFrameType},
             {12, 11, 14, HeaderResult::badFrameType},
             {12, 10, 14, HeaderResult::ok},
             {0, 0x92, 13, HeaderResult::tooShort}};
  for (auto c : bad) {
    // Every row starts from a fresh copy, so one row's damage does not carry over into the next.
    uint8_t copy[14];
    std::copy(buf, buf + 14, copy);
    copy[c.index] = c.value;
    WireReader rr(copy, c.size);
    FullHeader hh;
    EXPECT_EQ(ReadFullHeader(rr, hh), c.result) << c.index << " " << int(c.value);
  }

  uint8_t small[10];
  WireWriter ws(small, sizeof(small));
  EXPECT_FALSE(WriteFullHeader(ws, h));  // never writes past the buffer
}

TEST(Iax2Wire, ReaderFailsStickyAndSubReaderConfines)
{
  const uint8_t bytes[] = {1, 2, 3, 4, 5};
  WireReader r(bytes, sizeof(bytes));
  uint32_t v32 = 0;
  ASSERT_TRUE(r.ReadU32(v32));
  EXPECT_EQ(v32, 0x01020304u);
  uint16_t v16 = 0;
  // Two bytes are wanted and one is left. The failure puts the reader into a failed state, in
  // which remaining() also reports 0, so a loop that runs on the remaining count comes to an end.
  EXPECT_FALSE(r.ReadU16(v16));
  uint8_t v8 = 0;
  EXPECT_FALSE(r.ReadU8(v8));  // sticky: the one remaining byte is not handed out
  EXPECT_EQ(r.remaining(), 0u);

  WireReader r2(bytes, sizeof(bytes));
  // The sub-reader gets bytes 1 and 2 and cannot read beyond them, even though its parent has
  // more. The parent has already moved past them, so its next byte is 3.
  WireReader sub = r2.Sub(2);
  EXPECT_TRUE(sub.ReadU16(v16));
  EXPECT_FALSE(sub.ReadU8(v8));
  EXPECT_TRUE(r2.ReadU8(v8));
  EXPECT_EQ(v8, 3);
  // Asking for more than is left fails both the new reader and its parent. SIZE_MAX also checks
  // that the length test does not wrap round, as adding it to a position would.
  WireReader tooLong = r2.Sub(SIZE_MAX);
  EXPECT_FALSE(tooLong.ok());
  EXPECT_FALSE(r2.ok());
}

TEST(Iax2Wire, DateElementValue)
{
  // From the low end the fields are seconds halved in 5 bits, minutes in 6, hours in 5, day in 5,
  // month in 4, and the years since 2000 on top. For 10 seconds the low five bits hold 5, for 30
  // minutes the next six hold 30.
  EXPECT_EQ(PackDateTime(2012, 12, 11, 14, 30, 10), 0x198B73C5u);
  // Eleven seconds halve to 5 as well, so an odd second is lost and the time reads back as 10.
  EXPECT_EQ(PackDateTime(2012, 12, 11, 14, 30, 11), 0x198B73C5u);
  const DateTimeFields f = UnpackDateTime(0x198B73C5u);
  EXPECT_EQ(f.year, 2012);
  EXPECT_EQ(f.month, 12);
  EXPECT_EQ(f.day, 11);
  EXPECT_EQ(f.hour, 14);
  EXPECT_EQ(f.minute, 30);
  EXPECT_EQ(f.second, 10);
}

TEST(Iax2Ie, ByteLayouts)
{
  struct Case {
    std::unique_ptr<XambIAX2Ie> ie;
    std::vector<uint8_t> wire;
  };
  const uint8_t rate16k[] = {0x80, 0x3E};  // the clock rate low byte first, as NEW and ACCEPT build it
  const uint8_t provisioning[] = {0x40, 0x01, 0x14, 0x00, 0x01, 0x00};
  // Each vector is code, value length, value. Numbers go high byte first, as 1234 in 04 D2. The
  // port inside the address element goes low byte first: 4569 is 0x11D9 and appears as D9 11.
  // PTime takes its arguments from seconds up to the year.
  Case cases[] = {
      {std::make_unique<XambIAX2IeVersion>(), {0x0B, 0x02, 0x00, 0x02}},
      {std::make_unique<XambIAX2IeUserId>(1234u), {0x35, 0x04, 0x00, 0x00, 0x04, 0xD2}},
      {std::make_unique<XambIAX2IeSamplingRate>(BYTE(2), rate16k), {0x29, 0x02, 0x80, 0x3E}},
      {std::make_unique<XambIAX2IeProvisioning>(BYTE(6), provisioning),
       {0x1D, 0x06, 0x40, 0x01, 0x14, 0x00, 0x01, 0x00}},
      {std::make_unique<XambIAX2IeCapability>(0x44u), {0x08, 0x04, 0x00, 0x00, 0x00, 0x44}},
      {std::make_unique<XambIAX2IeFormat>(0x200u), {0x09, 0x04, 0x00, 0x00, 0x02, 0x00}},
      {std::make_unique<XambIAX2IeProtectionLevel>(BYTE(2)), {0x34, 0x01, 0x02}},
      {std::make_unique<XambIAX2IeCauseCode>(BYTE(58)), {0x2A, 0x01, 0x3A}},
      {std::make_unique<XambIAX2IeAuthMethods>(int16_t(2)), {0x0E, 0x02, 0x00, 0x02}},
      {std::make_unique<XambIAX2IeCause>("No"), {0x16, 0x02, 'N', 'o'}},
      {std::make_unique<XambIAX2IeUserName>(PString("client_ivr")),
       {0x06, 0x0A, 'c', 'l', 'i', 'e', 'n', 't', '_', 'i', 'v', 'r'}},
      {std::make_unique<XambIAX2IeApparentAddr>(PIPSocket::Address(192, 0, 2, 5), WORD(4569)),
       {0x12, 0x10, 0, 0, 0xD9, 0x11, 192, 0, 2, 5, 0, 0, 0, 0, 0, 0, 0, 0}},
      {std::make_unique<XambIAX2IeDateTime>(PTime(10, 30, 14, 11, 12, 2012)), {0x1F, 0x04, 0x19, 0x8B, 0x73, 0xC5}},
      {std::make_unique<XambIAX2IeDateTime>(PTime(11, 30, 14, 11, 12, 2012)), {0x1F, 0x04, 0x19, 0x8B, 0x73, 0xC5}},
      {std::make_unique<XambIAX2IeAutoAnswer>(), {0x19, 0x00}},
  };
  for (auto& c : cases) {
    EXPECT_TRUE(c.ie->IsValid()) << c.ie->GetClass();
    EXPECT_EQ(Written(*c.ie), c.wire) << c.ie->GetClass();
    // and back: the factory reads what was written into an equal element
    std::unique_ptr<XambIAX2Ie> back = Read(c.wire);
    ASSERT_TRUE(back->IsValid()) << c.ie->GetClass();
    // The class is compared as well as the bytes, since two element kinds with the same value
    // layout would otherwise be indistinguishable here.
    EXPECT_STREQ(back->GetClass(), c.ie->GetClass());
    EXPECT_EQ(Written(*back), c.wire) << c.ie->GetClass();
  }
}

TEST(Iax2Ie, ReceivedValuesAndByteOrders)
{
  // One record collects the values of all valid rows. Each element fills its own field, so the
  // fields are checked together after the loop.
  XambIAX2IeData data;
  struct Case {
    std::vector<uint8_t> wire;
    bool valid;
  };
  const Case cases[] = {
      {{41, 2, 0x80, 0x3E}, true},  // sampling rate read high byte first: 32830
      {{18, 16, 0, 2, 0xD9, 0x11, 10, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0}, true},
      {{25, 3, 1, 2, 3}, true},  // auto-answer whatever its length
      {{8, 2, 0, 1}, false},  // capability needs 4 bytes
      {{6, 0}, true},  // empty user name is valid
      {{48, 4, 0, 0, 0, 7}, true},  // 48 is read as dropped frames
      {{45, 1, 7}, true},
      {{11, 2, 0xFF, 0xFE}, true},  // version sign-extends
      {{39, 1, 0xF0}, true},  // calling ton zero-extends
  };
  for (const Case& c : cases) {
    std::unique_ptr<XambIAX2Ie> ie = Read(c.wire);
    EXPECT_EQ(ie->IsValid(), c.valid) << int(c.wire[0]);
    // An invalid element is not stored, which is why the capability is still 0 at the end although
    // a two-byte one was received.
    if (ie->IsValid())
      ie->StoreValueIn(&data);
  }
  EXPECT_EQ(data.samplingRate, 32830);
  EXPECT_EQ(data.apparentAddr, PIPSocket::Address(10, 1, 2, 3));
  EXPECT_TRUE(data.autoAnswer);
  EXPECT_EQ(data.capability, 0u);
  EXPECT_TRUE(data.userName.IsEmpty());
  EXPECT_EQ(data.droppedFrames, 7u);
  // The single byte 7 is kept as decimal text, not as a character with that code.
  EXPECT_EQ(data.codecPrefs, "7");
  // The bytes FF FE are read as a signed 16-bit value. The one-byte 0xF0 on the next line is
  // unsigned and stays 240.
  EXPECT_EQ(data.version, -2);
  EXPECT_EQ(data.callingTon, 0xF0);

  std::unique_ptr<XambIAX2Ie> port = Read({18, 16, 0, 2, 0xD9, 0x11, 10, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0});
  // The cast is to a reference, so an element of the wrong class throws and fails the test instead
  // of giving a null pointer.
  EXPECT_EQ(dynamic_cast<XambIAX2IeSockaddrIn&>(*port).ReadPort(), 4569);  // low byte first
  std::unique_ptr<XambIAX2Ie> dropped = Read({48, 4, 0, 0, 0, 7});
  EXPECT_EQ(dropped->GetTypeCode(), 50);
  EXPECT_STREQ(dropped->GetClass(), "XambIAX2IeDroppedFrames");
}

TEST(Iax2Ie, EveryCodeHasItsElementAndOthersAreInvalid)
{
  // Runs through every value the code byte can have. The factory must return an object for each,
  // so callers need not test for null and ask IsValid() instead.
  for (int code = 0; code <= 255; ++code) {
    const uint8_t value[4] = {0, 0, 0, 1};
    std::unique_ptr<XambIAX2Ie> ie(XambIAX2Ie::CreateFromWire(BYTE(code), 4, value));
    ASSERT_NE(ie, nullptr);
    if (code < 1 || code > 53) {
      EXPECT_FALSE(ie->IsValid()) << code;
      EXPECT_EQ(ie->GetTypeCode(), 255) << code;
      EXPECT_STREQ(ie->GetClass(), "XambIAX2IeInvalidElement");
      continue;
    }
    EXPECT_EQ(ie->GetTypeCode(), code == 48 ? 50 : code) << code;
  }
}

TEST(Iax2Ie, ListSizesAndMd5)
{
  XambIAX2IeList list;
  EXPECT_EQ(list.GetBinaryDataSize(), 0);
  list.Append(new XambIAX2IeVersion());
  list.Append(new XambIAX2IeUserId(1234u));
  // Both sizes include the two bytes of code and length: 2 + 2 for the version and 2 + 4 for the
  // user id.
  EXPECT_EQ(list.GetBinaryDataSize(), 10);
  // The index equal to the size is the first one past the end and gives null.
  EXPECT_EQ(list.GetIeAt(list.GetSize()), nullptr);
  EXPECT_NE(list.GetIeAt(1), nullptr);

  XambIAX2IeMd5Result empty(PString(""), PString(""));
  std::vector<uint8_t> w = Written(empty);
  EXPECT_EQ(std::string(w.begin() + 2, w.end()), "d41d8cd98f00b204e9800998ecf8427e");
  XambIAX2IeMd5Result md5(PString("1234"), PString("secret"));
  w = Written(md5);
  // The value on the wire is the digest as 32 hexadecimal characters. The data block holds the
  // same digest as 16 raw bytes, so its first and last bytes equal the first and last pairs of the
  // text.
  EXPECT_EQ(w[1], 32);
  EXPECT_EQ(std::string(w.begin() + 2, w.end()), "10a921dbb196c63b1c5deeecc92c34d5");  // MD5("1234secret")
  ASSERT_EQ(md5.GetDataBlock().GetSize(), 16);
  EXPECT_EQ(md5.GetDataBlock()[0], 0x10);
  EXPECT_EQ(md5.GetDataBlock()[15], 0x71);

  // No digest to be had: an element without a value, never one of zeros.
  testsupport::RefusedDigests refused;
  XambIAX2IeMd5Result none(PString("1234"), PString("secret"));
  EXPECT_FALSE(none.IsValid());
  EXPECT_TRUE(none.ReadData().IsEmpty());
  EXPECT_EQ(none.GetDataBlock().GetSize(), 0);
}

TEST(Iax2Ie, PrintingNeverShowsCredentials)
{
  XambIAX2IePassword password(PString("hunter2"));
  XambIAX2IeEncKey key(PString("00112233445566778899aabbccddeeff"));
  XambIAX2IeMd5Result md5(PString("chal"), PString("hunter2"));
  XambIAX2IeData data;
  // The values are stored in the record too, because printing the record is a second way in which
  // they could reach a trace.
  password.StoreValueIn(&data);
  key.StoreValueIn(&data);
  md5.StoreValueIn(&data);
  std::ostringstream out;
  out << password << key << md5 << data;
  const std::string text = out.str();
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  // Only the first eight digits are searched for, so a key that is cut short in the output is
  // caught as well.
  EXPECT_EQ(text.find("00112233"), std::string::npos);
  // The digest is computed from the same challenge and password as the element above. It must stay
  // out of the output just as the password does.
  EXPECT_EQ(text.find(FCMd5Hex("chal", "hunter2").value()), std::string::npos);
  // Guards against a hollow pass: the elements must still print their class name, not simply
  // nothing.
  EXPECT_NE(text.find("XambIAX2IePassword"), std::string::npos);

  std::ostringstream plain;
  plain << XambIAX2IeCalledNumber(PString("1234")) << "|" << XambIAX2IeInvalidElement();
  EXPECT_EQ(plain.str(), "XambIAX2IeCalledNumber 1234|Invlalid Information Element\n");
}

// The whole element catalogue: for each code the class built from received
// bytes, the value length its kind accepts, the bytes written back, and the
// field of the received-values record it fills.
TEST(Iax2Ie, CatalogueOfAllCodes)
{
  // Signed and unsigned kinds of one width take the same bytes and lengths; they differ in the
  // number expected in the record. An element of kind none has no value and accepts any length.
  enum Kind { u8, s16, u16, s32, u32, text, block, addr, date, none };
  using Field = std::string (*)(const XambIAX2IeData&);
  // A null field means that the row is not checked through the record; the class, code, length and
  // written bytes are still checked.
  struct Row {
    int code;
    const char* cls;
    Kind kind;
    Field field;
    const char* expected;
  };
// These lambdas capture nothing, so they convert to the plain function pointer in Row. Every field
// is turned into text, which lets one column hold numbers, strings and addresses alike.
#define F(expr) [](const XambIAX2IeData& d) -> std::string { return expr; }
#define STR(member) F(std::string(d.member.View()))
#define NUM(member) F(std::to_string(d.member))
  // Value bytes fed below: 1 byte 0x81; 2 bytes 0x81 0x02; 4 bytes 0x81 0x02 0x03 0x04;
  // text and blocks "xy"; the address 16 bytes with 1.2.3.4 (family 0, as written).
  const Row rows[] = {
      {1, "XambIAX2IeCalledNumber", text, STR(calledNumber), "xy"},
      {2, "XambIAX2IeCallingNumber", text, STR(callingNumber), "xy"},
      {3, "XambIAX2IeCallingAni", text, STR(callingAni), "xy"},
      {4, "XambIAX2IeCallingName", text, STR(callingName), "xy"},
      {5, "XambIAX2IeCalledContext", text, STR(calledContext), "xy"},
      {6, "XambIAX2IeUserName", text, STR(userName), "xy"},
      {7, "XambIAX2IePassword", text, STR(password), "xy"},
      {8, "XambIAX2IeCapability", u32, NUM(capability), "2164392708"},
      {9, "XambIAX2IeFormat", u32, NUM(format), "2164392708"},
      {10, "XambIAX2IeLanguage", text, STR(language), "xy"},
      {11, "XambIAX2IeVersion", s16, NUM(version), "-32510"},
      {12, "XambIAX2IeAdsicpe", s16, NUM(cpeAdsi), "-32510"},
      {13, "XambIAX2IeDnid", text, STR(dnid), "xy"},
      {14, "XambIAX2IeAuthMethods", s16, NUM(authMethods), "-32510"},
      {15, "XambIAX2IeChallenge", text, STR(challenge), "xy"},
      {16, "XambIAX2IeMd5Result", text, STR(md5Result), "xy"},
      {17, "XambIAX2IeRsaResult", text, STR(rsaResult), "xy"},
      {18, "XambIAX2IeApparentAddr", addr, F(std::string(d.apparentAddr.AsString())), "1.2.3.4"},
      {19, "XambIAX2IeRefresh", s16, NUM(refresh), "-32510"},
      {20, "XambIAX2IeDpStatus", s16, NUM(dpStatus), "-32510"},
      {21, "XambIAX2IeCallNo", s16, NUM(callNo), "-32510"},
      {22, "XambIAX2IeCause", text, STR(cause), "xy"},
      {23, "XambIAX2IeIaxUnknown", u8, NUM(iaxUnknown), "129"},
      {24, "XambIAX2IeMsgCount", s16, NUM(msgCount), "-32510"},
      {25, "XambIAX2IeAutoAnswer", none, NUM(autoAnswer), "1"},
      {26, "XambIAX2IeMusicOnHold", none, NUM(musicOnHold), "1"},
      {27, "XambIAX2IeTransferId", s32, NUM(transferId), "-2130574588"},
      {28, "XambIAX2IeRdnis", text, STR(rdnis), "xy"},
      {29, "XambIAX2IeProvisioning", block, nullptr, nullptr},
      {30, "XambIAX2IeAesProvisioning", none, nullptr, nullptr},
      {31, "XambIAX2IeDateTime", date, nullptr, nullptr},
      {32, "XambIAX2IeDeviceType", text, STR(deviceType), "xy"},
      {33, "XambIAX2IeServiceIdent", text, STR(serviceIdent), "xy"},
      {34, "XambIAX2IeFirmwareVer", s16, NUM(firmwareVer), "-32510"},
      {35, "XambIAX2IeFwBlockDesc", u32, NUM(fwBlockDesc), "2164392708"},
      {36, "XambIAX2IeFwBlockData", block, NUM(fwBlockData.GetSize()), "2"},
      {37, "XambIAX2IeProvVer", u32, NUM(provVer), "2164392708"},
      {38, "XambIAX2IeCallingPres", u8, NUM(callingPres), "129"},
      {39, "XambIAX2IeCallingTon", u8, NUM(callingTon), "129"},
      {40, "XambIAX2IeCallingTns", u16, NUM(callingTns), "33026"},
      {41, "XambIAX2IeSamplingRate", u16, NUM(samplingRate), "33026"},
      {42, "XambIAX2IeCauseCode", u8, NUM(causeCode), "129"},
      {43, "XambIAX2IeEncryption", u16, NUM(encryptionMethods), "33026"},
      {44, "XambIAX2IeEncKey", text, STR(encKey), "xy"},
      {45, "XambIAX2IeCodecPrefs", u8, STR(codecPrefs), "129"},
      {46, "XambIAX2IeReceivedJitter", u32, NUM(receivedJitter), "2164392708"},
      {47, "XambIAX2IeReceivedLoss", u32, NUM(receivedLoss), "2164392708"},
      {48, "XambIAX2IeDroppedFrames", u32, NUM(droppedFrames), "2164392708"},
      {49, "XambIAX2IeReceivedDelay", u16, NUM(receivedDelay), "33026"},
      {50, "XambIAX2IeDroppedFrames", u32, NUM(droppedFrames), "2164392708"},
      {51, "XambIAX2IeReceivedOoo", u32, NUM(receivedOoo), "2164392708"},
      {52, "XambIAX2IeProtectionLevel", u8, NUM(protectionLevel), "129"},
      {53, "XambIAX2IeUserId", u32, NUM(userId), "2164392708"},
  };
#undef NUM
#undef STR
#undef F
  // One row for each code from 1 to 53. A new element code needs a row here and a new upper limit
  // in the test that runs through all codes.
  static_assert(sizeof(rows) / sizeof(rows[0]) == 53);

  for (const Row& row : rows) {
    std::vector<uint8_t> value;
    int fixedLength = -1;  // -1: any length is valid
    // The numeric values start with 0x81, whose top bit is set, so sign and width errors show: 81
    // 02 is 33026 unsigned but -32510 signed, and 81 02 03 04 is 2164392708 or -2130574588.
    switch (row.kind) {
      case u8:
        value = {0x81};
        fixedLength = 1;
        break;
      case s16:
      case u16:
        value = {0x81, 0x02};
        fixedLength = 2;
        break;
      case s32:
      case u32:
        value = {0x81, 0x02, 0x03, 0x04};
        fixedLength = 4;
        break;
      case text:
      case block:
        value = {'x', 'y'};
        break;
      case addr:
        value = {0, 0, 0xD9, 0x11, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0};
        fixedLength = 16;
        break;
      case date:
        value = {0x19, 0x8B, 0x73, 0xC5};
        fixedLength = 4;
        break;
      case none:
        break;
    }
    SCOPED_TRACE(row.code);
    std::vector<uint8_t> wire = {uint8_t(row.code), uint8_t(value.size())};
    wire.insert(wire.end(), value.begin(), value.end());
    std::unique_ptr<XambIAX2Ie> ie = Read(wire);
    ASSERT_TRUE(ie->IsValid());
    EXPECT_STREQ(ie->GetClass(), row.cls);
    EXPECT_EQ(ie->GetTypeCode(), row.code == 48 ? 50 : row.code);
    EXPECT_EQ(ie->GetDataLength(), value.size());
    // Code 48 builds an element that carries code 50, so the bytes written back would not begin
    // with the code received.
    if (row.code != 48) {
      EXPECT_EQ(Written(*ie), wire);
    }
    if (row.field != nullptr) {
      // A fresh record for each row, so that a value left by an earlier element cannot make this
      // one pass. This matters for 48 and 50, which fill the same field with the same number.
      XambIAX2IeData data;
      ie->StoreValueIn(&data);
      EXPECT_EQ(row.field(data), row.expected);
    }
    // a length that does not fit a fixed-size kind gives an element that is not valid
    if (fixedLength > 0) {
      std::vector<uint8_t> longer = {uint8_t(row.code), uint8_t(fixedLength + 1)};
      // Two header bytes plus one value byte more than the kind takes, so the stated length is
      // really there and the length check alone has to reject it.
      longer.resize(3 + size_t(fixedLength), 0);
      EXPECT_FALSE(Read(longer)->IsValid());
      // For one-byte kinds this is a length of 0, so an empty value must be refused as well.
      std::vector<uint8_t> shorter = {uint8_t(row.code), uint8_t(fixedLength - 1)};
      shorter.resize(2 + size_t(fixedLength), 0);
      EXPECT_FALSE(Read(shorter)->IsValid());
    } else if (row.kind == none) {
      // The stated length of 3 is not taken over: the element is valid and reports a data length
      // of 0.
      std::unique_ptr<XambIAX2Ie> any(XambIAX2Ie::CreateFromWire(BYTE(row.code), 3, value.data()));
      EXPECT_TRUE(any->IsValid());
      EXPECT_EQ(any->GetDataLength(), 0);
    }
  }
}
