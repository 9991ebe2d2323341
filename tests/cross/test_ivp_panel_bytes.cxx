// The trunk host's engine and the panel's IAX2 code put the same bytes on the
// wire: full-frame header fields, information elements (IEs 41 and 29 low
// byte first on both sides) and encrypted frames, each read by the other.
#include <trunkhost/ivpCallTable.h>
#include <trunkhost/ivpEncryption.h>
#include <trunkhost/ivpFrame.h>
#include <trunkhost/ivpProcessor.h>
#include <trunkhost/ivpWire.h>

#include <iax2/iax2Cipher.h>
#include <iax2/iax2Encryption.h>
#include <iax2/iax2Ie.h>
#include <iax2/iax2Wire.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// Both ends load this same text, the engine through ivpmedia_enable_encryption and the panel
// through SetKeyFromHexString; its 32 hex digits make a 16-byte key.
const char* const kKey = "2b7e151628aed2a6abf7158809cf4f3c";

// Gives each test a table and processor of its own, so no test depends on what another one sent.
class CrossBytes : public testing::Test {
 protected:
  void SetUp() override
  {
    table = ivp_processor_table_create(IVP_CALL_TABLE_SIZE);
    // The two call numbers differ, so a reader that swapped source and destination would fail the
    // header test.
    p = new_ivp_processor(321);
    p->remote_callno = 4567;
  }
  void TearDown() override { ivp_processor_table_destroy(table); }

  ivp_processor_table* table = nullptr;
  ivp_processor* p = nullptr;
};

std::vector<uint8_t> Bytes(const ivp_frame* f)
{
  return std::vector<uint8_t>(f->data, f->data + f->length);
}

}  // namespace

TEST_F(CrossBytes, PanelReadsTheHeaderTheEngineWrites)
{
  // Set before the frame is built, so that the header carries it; 9 differs from the outgoing
  // number 1 expected below, so mixing the two up shows.
  p->in_seqno = 9;
  ivp_frame* f = ivp_build_full_frame(p, IVP_TYPE_IAX, IVP_IAX_ACCEPT);
  WireReader r(f->data, size_t(f->length));
  iax2wire::FullHeader h;
  ASSERT_EQ(iax2wire::ReadFullHeader(r, h), iax2wire::HeaderResult::ok);
  EXPECT_EQ(h.sourceCall, 321);
  EXPECT_EQ(h.destCall, 4567);
  EXPECT_FALSE(h.retransmitted);
  EXPECT_EQ(h.timestamp, f->timestamp);
  EXPECT_EQ(h.outSeqNo, 1);
  EXPECT_EQ(h.inSeqNo, 9);
  EXPECT_EQ(h.frameType, IVP_TYPE_IAX);
  EXPECT_EQ(h.subclass, IVP_IAX_ACCEPT);
  destroy_ivp_frame(f, 600);
}

TEST_F(CrossBytes, InformationElementsReadAlikeBothWays)
{
  // engine -> panel
  ivp_frame* f = ivp_build_full_frame(p, IVP_TYPE_IAX, IVP_IAX_NEW);
  // Values whose two bytes differ reveal the byte order: 1500 is 0x05DC and must come out as DC
  // 05, 0x0102 as 02 01.
  const uint16_t provisioning[3] = {1500, 20, 0x0102};
  ivp_ie_write_u16(f, IVP_IE_VERSION, 2);
  ivp_ie_write_u32(f, IVP_IE_FORMAT, 64);
  ivp_ie_write_u32(f, IVP_IE_USER_ID, 1234);
  ivp_ie_write_text(f, IVP_IE_USER_NAME, "channel-7");
  ivp_ie_write_u8(f, IVP_IE_PROTECTION_LEVEL, 2);
  ivp_ie_write_sampling_rate(f, 16000);
  ivp_ie_write_provisioning(f, provisioning);
  XambIAX2IeData data;
  std::vector<uint8_t> rate, prov;
  // Walks the elements behind the header, each a code byte, a length byte and the value; the bound
  // keeps both leading bytes inside the frame. IE 41 with length 2 moves i on by 4.
  for (int32_t i = IVP_FULL_HEADER_SIZE; i + 2 <= f->length;) {
    const uint8_t code = f->data[i], length = f->data[i + 1];
    std::unique_ptr<XambIAX2Ie> ie(XambIAX2Ie::CreateFromWire(code, length, f->data + i + 2));
    ASSERT_TRUE(ie->IsValid()) << int(code);
    ie->StoreValueIn(&data);
    // IE 41 is kept with its code and length bytes, IE 29 as its value alone, which is why the
    // expected vectors start differently.
    if (code == 41)
      rate.assign(f->data + i, f->data + i + 2 + length);
    if (code == 29)
      prov.assign(f->data + i + 2, f->data + i + 2 + length);
    i += 2 + length;
  }
  EXPECT_EQ(data.version, 2);
  EXPECT_EQ(data.format, 64u);
  EXPECT_EQ(data.userId, 1234u);
  EXPECT_EQ(data.userName, PString("channel-7"));
  EXPECT_EQ(data.protectionLevel, 2);
  // 16000 is 0x3E80, so low byte first gives 80 3E.
  EXPECT_EQ(rate, (std::vector<uint8_t>{41, 2, 0x80, 0x3E}));
  EXPECT_EQ(prov, (std::vector<uint8_t>{0xDC, 0x05, 20, 0, 0x02, 0x01}));
  destroy_ivp_frame(f, 600);

  // panel -> engine: the panel builds IE 41 and 29 from bytes low byte first
  uint8_t bytes[64] = {};
  // The elements go where a full frame has them; the header bytes in front stay zero.
  WireWriter w(bytes + IVP_FULL_HEADER_SIZE, sizeof(bytes) - IVP_FULL_HEADER_SIZE);
  const BYTE rateLe[2] = {0x80, 0x3E};
  const BYTE provLe[6] = {0xDC, 0x05, 20, 0, 0x02, 0x01};
  ASSERT_TRUE(XambIAX2IeUserId(1234).WriteElement(w));
  ASSERT_TRUE(XambIAX2IeVersion().WriteElement(w));
  ASSERT_TRUE(XambIAX2IeSamplingRate(2, rateLe).WriteElement(w));
  ASSERT_TRUE(XambIAX2IeProvisioning(6, provLe).WriteElement(w));
  ASSERT_TRUE(XambIAX2IeCauseCode(BYTE(58)).WriteElement(w));
  ivp_frame* g = new_ivp_frame(300);
  std::memcpy(g->data, bytes, sizeof(bytes));
  // The whole buffer was copied, but the length ends at the last byte written, so the zeros behind
  // it do not count as further elements.
  g->length = int32_t(IVP_FULL_HEADER_SIZE + w.position());
  ivp_ies ies;
  ASSERT_TRUE(ivp_ie_parse(g, &ies));
  EXPECT_EQ(ies.user_id, 1234u);
  EXPECT_EQ(ies.version, 2);
  EXPECT_EQ(ies.sampling_rate, 16000);
  EXPECT_EQ(ies.provisioning[0], 1500);
  EXPECT_EQ(ies.provisioning[2], 0x0102);
  EXPECT_EQ(ies.cause_code, 58);
  destroy_ivp_frame(g, 600);
}

TEST_F(CrossBytes, EncryptedFramesDecryptOnTheOtherSide)
{
  ASSERT_TRUE(ivpmedia_enable_encryption(p, kKey));
  EncryptionInfo info;
  ASSERT_TRUE(info.SetKeyFromHexString(PString(kKey)));
  // Both rounds use a full frame and change only the prefix, which has to be the same for the side
  // that encrypts and the side that decrypts.
  for (int prefix : {IVP_FULL_CLEAR_PREFIX, IVP_MINI_CLEAR_PREFIX}) {
    // engine -> panel
    ivp_frame* plain = ivp_build_full_frame(p, IVP_TYPE_TEXT, IVP_TEXT_DATA);
    const char text[] = "panel data over the trunk";
    // The text goes in at the old length, before the length moves on; sizeof counts the
    // terminating null, so 25 characters add 26 bytes.
    std::memcpy(plain->data + plain->length, text, sizeof(text));
    plain->length += int32_t(sizeof(text));
    ivp_frame* enc = new_ivp_frame(300);
    ASSERT_GT(ivp_encrypt_frame(p->encryption, plain, enc, prefix), 0);
    std::vector<uint8_t> back(1600);
    size_t backSize = 0;
    ASSERT_TRUE(iax2wire::DecryptFrameBytes(info.GetKeyBytes(), enc->data, size_t(enc->length), size_t(prefix),
                                            back.data(), back.size(), backSize));
    // Cut from the 1600 bytes of room to the bytes decrypted, since comparing vectors compares
    // their sizes too.
    back.resize(backSize);
    EXPECT_EQ(back, Bytes(plain));

    // panel -> engine
    std::vector<uint8_t> panelEnc(1600);
    size_t panelSize = 0;
    ASSERT_TRUE(iax2wire::EncryptFrameBytes(info.GetKeyBytes(), plain->data, size_t(plain->length), size_t(prefix),
                                            panelEnc.data(), panelEnc.size(), panelSize));
    ivp_frame* in = new_ivp_frame(300);
    std::memcpy(in->data, panelEnc.data(), panelSize);
    in->length = int32_t(panelSize);
    ivp_frame* dec = new_ivp_frame(300);
    // The result must be the plain length, not the length of the encrypted frame.
    ASSERT_EQ(ivp_decrypt_frame(p->encryption, in, dec, prefix), plain->length);
    EXPECT_EQ(Bytes(dec), Bytes(plain));
    for (ivp_frame* f : {plain, enc, in, dec})
      destroy_ivp_frame(f, 600);
  }
}
