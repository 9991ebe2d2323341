// Full frames: build -> bytes -> parse round trips of every class, header
// bytes, tokens, refusals of oversized bodies, dumps without credentials,
// and sending on a real loopback socket.
#include "wireTestDoubles.h"

#include <iax2/iax2Encryption.h>
#include <iax2/iax2MiniFrame.h>

#include <ptlib/timer.h>

#include <basekit/fcDigest.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Parses bytes as the receiver and call processor do: generic frame, then
// the full frame, then the typed class.
template <class Typed>
std::unique_ptr<Typed> Parse(const std::vector<uint8_t>& bytes)
{
  // The frames of the first two stages are destroyed when this returns, while the typed frame
  // lives on in the caller.
  std::unique_ptr<XambIAX2Frame> generic(ReceivedFrame(bytes));
  std::unique_ptr<XambIAX2Frame> built(generic->BuildAppropriateFrameType());
  // Null stands for a refused datagram as well as for a mini frame. The static_cast below is valid
  // only because of this check.
  if (!built || !built->IsFullFrame())
    return nullptr;
  auto* full = static_cast<XambIAX2FullFrame*>(built.get());
  // Nothing here compares Typed with the frame type in the header; the caller has to name the
  // class that fits its bytes.
  return std::make_unique<Typed>(full);
}

// Two UDP sockets on the loopback address. Port 0 lets the system choose free ports, so parallel
// test runs do not collide; tests ask the socket for the port it got.
struct SocketPair {
  SocketPair()
  {
    EXPECT_TRUE(sender.Listen(PIPSocket::Address::GetLoopback(), 0, 0));
    EXPECT_TRUE(receiver.Listen(PIPSocket::Address::GetLoopback(), 0, 0));
  }
  std::vector<uint8_t> Receive()
  {
    std::vector<uint8_t> buf(1500);
    // Waits up to two seconds. An empty vector means that nothing came or the read failed, so
    // callers can compare or test it directly.
    if (!receiver.WaitForRead(2000))
      return {};
    PIPSocket::Address a;
    uint16_t port = 0;
    if (!receiver.ReadFrom(buf.data(), int(buf.size()), a, port))
      return {};
    buf.resize(size_t(receiver.GetLastReadCount()));
    return buf;
  }
  // Used to show that nothing was sent, hence the short wait. Datagrams that a test did not read
  // would also count, so take those with Receive first.
  bool Pending() { return receiver.WaitForRead(20); }
  PUDPSocket sender;
  PUDPSocket receiver;
};

}  // namespace

TEST(Iax2Frames, HeaderBytesTokensAndTimestamps)
{
  FakeProcessor processor;
  processor.callProcessor = false;
  XambIAX2FullFrameSessionControl ring(&processor, iax2wire::ctlRinging);
  const std::vector<uint8_t> bytes = FrameBytes(ring);
  // A control frame has no body, so these 14 bytes are the bare header.
  ASSERT_EQ(bytes.size(), 14u);
  EXPECT_EQ(bytes[0], 0x80);
  // 12 is our own call number and 34 the peer's. The source word appears a second time in bytes 4
  // and 5.
  EXPECT_EQ(bytes[1], 12);
  EXPECT_EQ(bytes[2], 0);
  EXPECT_EQ(bytes[3], 34);
  EXPECT_EQ(bytes[4], bytes[0]);
  EXPECT_EQ(bytes[5], bytes[1]);
  // Type 4 is a control frame and subclass 3 is ringing.
  EXPECT_EQ(bytes[12], 4);
  EXPECT_EQ(bytes[13], 3);
  EXPECT_EQ(ring.GetConnectionToken(), PString("call-token-1"));
  EXPECT_EQ(ring.GetOrdinalToken(), processor.remote.GetOrdinalToken());

  // received frames name their call by address, port and the peer's number
  std::unique_ptr<XambIAX2Frame> received(ReceivedFrame(bytes));
  EXPECT_TRUE(received->IsFullFrame());
  EXPECT_EQ(received->GetConnectionToken(), PString("iax2:192.0.2.5:6001-12"));
  // From the low end: 16 bits of call number, 16 bits of port, then the address with its first
  // octet lowest. 192 therefore sits at bit 32 and the last octet, 5, at bit 56.
  const PUInt64 token = received->GetOrdinalToken();
  EXPECT_EQ(token & 0xFFFF, 12u);
  EXPECT_EQ((token >> 16) & 0xFFFF, 6001u);
  EXPECT_EQ(token >> 56, 5u);
  EXPECT_EQ((token >> 32) & 0xFF, 192u);

  // a call processor's frames count from the call's start tick
  FakeProcessor callProcessor;
  // The start lies 5000 ms back, so the timestamp is at least 5000. The upper bound is wide to
  // allow for a slow machine.
  callProcessor.startTick = PTimer::Tick() - PTimeInterval(5000);
  XambIAX2FullFrameSessionControl answer(&callProcessor, iax2wire::ctlAnswer);
  EXPECT_GE(answer.GetTimeStamp(), 5000u);
  EXPECT_LT(answer.GetTimeStamp(), 60000u);

  answer.ModifyFrameTimeStamp(0x01020304);
  answer.ModifyFrameHeaderSequenceNumbers(7, 9);
  const std::vector<uint8_t> modified = FrameBytes(answer);
  // The timestamp is written high byte first. The outgoing sequence number comes before the
  // incoming one, so the arguments 7 and 9, incoming first, appear as 9 and 7.
  EXPECT_EQ(std::vector<uint8_t>(modified.begin() + 6, modified.begin() + 12),
            (std::vector<uint8_t>{1, 2, 3, 4, 9, 7}));

  XambIAX2Frame frame(static_cast<XambIAX2FrameEndpoint*>(nullptr));
  // The generic class has no header layout of its own, so there is nothing it could write.
  EXPECT_FALSE(frame.WriteHeader());
  frame.SetTimeStampHighWord(0xABCD1234);
  // Only the upper 16 bits of the argument are taken; the low half keeps its own value, 0 in a
  // fresh frame.
  EXPECT_EQ(frame.GetTimeStamp(), 0xABCD0000u);
}

TEST(Iax2Frames, RoundTripOfEveryClass)
{
  FakeProcessor processor;

  XambIAX2FullFrameDtmf dtmf(&processor, 'b');
  auto dtmfBack = Parse<XambIAX2FullFrameDtmf>(FrameBytes(dtmf));
  ASSERT_TRUE(dtmfBack);
  // The digit was given in lower case and is turned into upper case on the way.
  EXPECT_EQ(dtmfBack->GetSubClass(), 'B');
  EXPECT_EQ(dtmfBack->GetFrameType(), 1u);
  EXPECT_EQ(dtmfBack->GetSubClassName(), PString("B"));

  XambIAX2FullFrameSessionControl control(&processor, iax2wire::ctlKeyRadio);
  auto controlBack = Parse<XambIAX2FullFrameSessionControl>(FrameBytes(control));
  ASSERT_TRUE(controlBack);
  EXPECT_EQ(controlBack->GetSubClass(), iax2wire::ctlKeyRadio);
  EXPECT_EQ(controlBack->GetTimeStamp(), control.GetTimeStamp());

  XambIAX2FullFrameProtocol newFrame(&processor, iax2wire::cmdNew);
  const uint8_t rate[] = {0x80, 0x3E};
  const uint8_t prov[] = {0x40, 0x01, 0x14, 0x00, 0x01, 0x00};
  newFrame.AppendIe(new XambIAX2IeVersion());
  newFrame.AppendIe(new XambIAX2IeFormat(512u));
  newFrame.AppendIe(new XambIAX2IeCapability(512u | 32u));
  newFrame.AppendIe(new XambIAX2IeUserId(42u));
  newFrame.AppendIe(new XambIAX2IeUserName(PString("client_ivr.x")));
  newFrame.AppendIe(new XambIAX2IeEncKey(PString("000102030405060708090a0b0c0d0e0f")));
  newFrame.AppendIe(new XambIAX2IeCallingName(PString("xambiax2")));
  newFrame.AppendIe(new XambIAX2IeCalledNumber(PString("100")));
  newFrame.AppendIe(new XambIAX2IeDnid(PString("100")));
  newFrame.AppendIe(new XambIAX2IeProtectionLevel(BYTE(2)));
  newFrame.AppendIe(new XambIAX2IeSamplingRate(BYTE(2), rate));
  newFrame.AppendIe(new XambIAX2IeProvisioning(BYTE(6), prov));
  // Appending only fills the list. This call puts the elements into the buffer, so it has to come
  // after the last AppendIe and before the bytes are used.
  ASSERT_TRUE(newFrame.WriteIeAsBinaryData());
  auto newBack = Parse<XambIAX2FullFrameProtocol>(FrameBytes(newFrame));
  ASSERT_TRUE(newBack);
  EXPECT_TRUE(newBack->IsNewFrame());
  EXPECT_EQ(newBack->GetIeList().GetSize(), 12);
  unsigned capability = 0, preferred = 0;
  newBack->GetRemoteCapability(capability, preferred);
  // Formats are single bits: 512 and 32 together make 544, and the format element names 512 as the
  // preferred one.
  EXPECT_EQ(capability, 544u);
  EXPECT_EQ(preferred, 512u);
  XambIAX2IeData data;
  newBack->CopyDataFromIeListTo(data);
  EXPECT_EQ(data.version, 2);
  EXPECT_EQ(data.userId, 42u);
  EXPECT_EQ(data.userName, "client_ivr.x");
  EXPECT_EQ(data.encKey, "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(data.callingName, "xambiax2");
  EXPECT_EQ(data.calledNumber, "100");
  EXPECT_EQ(data.dnid, "100");
  EXPECT_EQ(data.protectionLevel, 2);
  // The two bytes 0x80 and 0x3E are read high byte first.
  EXPECT_EQ(data.samplingRate, 0x803E);
  // Comparing whole frames also covers what the record above was not checked for, such as the
  // provisioning element.
  EXPECT_EQ(FrameBytes(newFrame), FrameBytes(*newBack));

  // Built as a reply, the ack takes the timestamp of the frame it answers, and its outgoing number
  // is the incoming number of that frame. The peer matches ack and frame by these values.
  XambIAX2FullFrameProtocol ack(&processor, iax2wire::cmdAck, newBack.get());
  EXPECT_TRUE(ack.IsAckFrame());
  EXPECT_EQ(ack.GetTimeStamp(), newBack->GetTimeStamp());
  EXPECT_EQ(ack.GetSequenceInfo().OutSeqNo(), newBack->GetSequenceInfo().InSeqNo());
  auto ackBack = Parse<XambIAX2FullFrameProtocol>(FrameBytes(ack));
  ASSERT_TRUE(ackBack);
  EXPECT_TRUE(ackBack->IsAckFrame());
  EXPECT_FALSE(ackBack->HasInformationElements());

  XambIAX2FullFrameText text(&processor, PString("hello there"));
  ASSERT_TRUE(text.IsBuildOk());
  auto textBack = Parse<XambIAX2FullFrameText>(FrameBytes(text));
  ASSERT_TRUE(textBack);
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(textBack->GetMediaDataPointer()), size_t(textBack->GetMediaDataSize())),
      "hello there");

  const uint8_t payload[] = {0x7E, 0x01, 0x02, 0x7E};
  XambIAX2FullFrameData dataFrame(&processor, PBYTEArray(payload, 4), 1234);
  // Media data is out of date by the time it could be repeated, so the built frame and the parsed
  // one both refuse retransmission.
  EXPECT_FALSE(dataFrame.CanRetransmitFrame());
  auto dataBack = Parse<XambIAX2FullFrameData>(FrameBytes(dataFrame));
  ASSERT_TRUE(dataBack);
  EXPECT_EQ(dataBack->GetSubClass(), 1);
  EXPECT_EQ(dataBack->GetTimeStamp(), 1234u);
  EXPECT_EQ(dataBack->GetMediaDataSize(), 4);
  EXPECT_FALSE(dataBack->CanRetransmitFrame());

  // received-only classes: bytes -> typed frame -> header written again
  struct {
    uint8_t type;
    // The header has one byte for the subclass. 0x40000 does not fit as a plain number; as 2^18 it
    // travels as a flag bit and the exponent 18, and must come back as the full value.
    int subclass;
  } received[] = {{3, 0x40000}, {5, 0}, {10, 42}, {2, 4}};
  for (auto c : received) {
    // The low-level writer produces the bytes here, because these classes are made from received
    // frames.
    iax2wire::FullHeader h;
    h.sourceCall = 99;
    h.destCall = 7;
    h.timestamp = 777;
    h.outSeqNo = 3;
    h.inSeqNo = 4;
    h.frameType = c.type;
    h.subclass = c.subclass;
    std::vector<uint8_t> bytes(14);
    WireWriter w(bytes.data(), bytes.size());
    ASSERT_TRUE(iax2wire::WriteFullHeader(w, h));
    // The base class pointer lets the checks below serve every type; the branches choose the class
    // by the frame type.
    std::unique_ptr<XambIAX2FullFrame> typed;
    if (c.type == 3)
      typed = Parse<XambIAX2FullFrameVideo>(bytes);
    else if (c.type == 5)
      typed = Parse<XambIAX2FullFrameNull>(bytes);
    else if (c.type == 10)
      typed = Parse<XambIAX2FullFrameCng>(bytes);
    else
      typed = Parse<XambIAX2FullFrame>(bytes);
    ASSERT_TRUE(typed) << int(c.type);
    EXPECT_EQ(typed->GetSubClass(), c.subclass);
    if (c.type == 10) {
      EXPECT_EQ(static_cast<XambIAX2FullFrameCng&>(*typed).GetCngSubClass(), 42);
    }
    if (c.type == 2) {
      EXPECT_TRUE(typed->IsAudio());
      continue;  // voice full frames are never built for sending
    }
    // swap source and destination as a reply would not: write the same header again
    ASSERT_TRUE(typed->WriteHeader());
    // Equal bytes show that parsing kept every header field, the compressed subclass included.
    EXPECT_EQ(FrameBytes(*typed), bytes) << int(c.type);
  }
}

TEST(Iax2Frames, RejectsBadDatagrams)
{
  // Two stages can refuse. header is the result of ProcessNetworkPacket, which just sorts the
  // datagram; built tells whether a frame came out of the stricter second step. A full frame of
  // type 11 passes the first and fails the second.
  struct Case {
    std::vector<uint8_t> bytes;
    bool header;
    bool built;
  };
  // The smallest accepted sizes are 14 bytes for a full frame, 7 for an audio mini frame and 9 for
  // a video one. Each has a row that is one byte short.
  const Case cases[] = {
      {{0x80, 0x01, 0x00, 0x02, 0x80, 0x01, 0, 0, 0, 0, 0, 0, 6, 1}, true, true},
      {{0x80, 0x01, 0x00, 0x02, 0x80, 0x02, 0, 0, 0, 0, 0, 0, 6, 1}, true, false},  // 4-5 differ
      {{0x80, 0x01, 0x00, 0x02, 0x80, 0x01, 0, 0, 0, 0, 0, 0, 0, 1}, true, false},  // type 0
      {{0x80, 0x01, 0x00, 0x02, 0x80, 0x01, 0, 0, 0, 0, 0, 0, 11, 1}, true, false},  // type 11
      {{0x80, 0x01, 0x00, 0x02, 0x80, 0x01, 0, 0, 0, 0, 0, 0, 6}, true, false},  // 13 bytes
      {{0x00, 0x05, 1, 0x00, 0x02, 0, 1}, true, true},  // audio mini, empty media
      {{0x00, 0x05, 1, 0x00, 0x02, 0}, true, false},  // audio mini, 6 bytes
      {{0x00, 0x00, 0x00, 0x05, 1, 0x00, 0x02, 0, 1}, true, true},  // video mini
      {{0x00, 0x00, 0x00, 0x05, 1, 0x00, 0x02, 0}, true, false},  // video mini, 8 bytes
      {{0x00}, false, false},
  };
  // The counter is shared by the whole process and other tests may have raised it, so only the
  // difference means anything.
  const uint64_t dropsBefore = XambIAX2Frame::GetMalformedCount();
  for (const Case& c : cases) {
    XambIAX2Frame frame(static_cast<XambIAX2FrameEndpoint*>(nullptr));
    frame.SetNetworkPacket(c.bytes.data(), PINDEX(c.bytes.size()), PIPSocket::Address(10, 0, 0, 1), 4569);
    EXPECT_EQ(frame.ProcessNetworkPacket(), c.header) << c.bytes.size();
    // Building is tried only after the first stage accepted the datagram.
    std::unique_ptr<XambIAX2Frame> built(c.header ? frame.BuildAppropriateFrameType() : nullptr);
    EXPECT_EQ(built != nullptr, c.built) << c.bytes.size() << " " << int(c.bytes[0]);
    // After the build step the generic frame no longer has a buffer, even when the build failed,
    // so it cannot be tried again.
    EXPECT_FALSE(frame.HasBuffer() && c.header);  // handed over either way
  }
  // Six rows fail in the build step and the one-byte datagram fails before it. Each is counted
  // once.
  EXPECT_EQ(XambIAX2Frame::GetMalformedCount() - dropsBefore, 7u);  // every rejected datagram is counted
  std::unique_ptr<XambIAX2Frame> video(ReceivedFrame({0x00, 0x00, 0x00, 0x05, 1, 0x00, 0x02, 0, 1}));
  EXPECT_TRUE(video->IsVideo());
  // A video mini frame begins with a zero word, so its call number is in bytes 2 and 3, not at the
  // start.
  EXPECT_EQ(video->GetRemoteInfo().SourceCallNumber(), 5);
  EXPECT_EQ(video->GetBuffer()->GetHeaderSize(), 9);
}

TEST(Iax2Frames, DamagedElementListKeepsElementsBeforeTheDamage)
{
  std::vector<uint8_t> bytes = {0x80, 0x01, 0x00, 0x02, 0x80, 0x01, 0, 0, 0, 0, 0, 0, 6, 7};
  // Elements are an id, a length and that many bytes. The first two, 9 with four bytes and 6 with
  // "ab", are whole. The third claims 200 bytes where one is left, so reading has to stop there.
  const std::vector<uint8_t> body = {9, 4, 0, 0, 0, 4, 6, 2, 'a', 'b', 22, 200, 'x'};
  bytes.insert(bytes.end(), body.begin(), body.end());
  auto frame = Parse<XambIAX2FullFrameProtocol>(bytes);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->GetIeList().GetSize(), 2);
  // The result tells a damaged list from a complete one, although the good elements are kept in
  // both cases.
  EXPECT_FALSE(frame->ReadInformationElements());

  // an invalid element in the middle is skipped by its length, the rest is read
  std::vector<uint8_t> bytes2(bytes.begin(), bytes.begin() + 14);
  // Id 99 is unknown and is skipped with its three bytes. Id 8 has two bytes where a capability
  // takes four, and is dropped too. Both lengths are true, so the reader still finds the user name
  // "z" behind them.
  const std::vector<uint8_t> body2 = {99, 3, 1, 2, 3, 8, 2, 0, 1, 6, 1, 'z'};
  bytes2.insert(bytes2.end(), body2.begin(), body2.end());
  auto frame2 = Parse<XambIAX2FullFrameProtocol>(bytes2);
  ASSERT_TRUE(frame2);
  ASSERT_EQ(frame2->GetIeList().GetSize(), 1);
  EXPECT_STREQ(frame2->GetIeList().GetIeAt(0)->GetClass(), "XambIAX2IeUserName");
  // Skipped elements are not damage: the lengths add up to the end of the body, so reading
  // succeeds.
  EXPECT_TRUE(frame2->ReadInformationElements());
}

TEST(Iax2Frames, OversizedBodiesAreRefused)
{
  FakeProcessor processor;
  // The largest payload is the 1476-byte frame limit less the 14-byte header, 1462 bytes.
  const PINDEX limit = XambIAX2FullFrameData::MaxPayloadSize;
  XambIAX2FullFrameData fits(&processor, PBYTEArray(limit), 1);
  EXPECT_TRUE(fits.IsBuildOk());
  EXPECT_EQ(fits.GetSize(), XambIAX2FullFrame::MaxPlainFrameSize);
  XambIAX2FullFrameData tooBig(&processor, PBYTEArray(limit + 1), 1);
  EXPECT_FALSE(tooBig.IsBuildOk());
  // One byte too many and the body is left out altogether, not cut; just the header remains.
  EXPECT_EQ(tooBig.GetSize(), 14);

  XambIAX2FullFrameText text(&processor, PString(std::string(2000, 'x')));
  EXPECT_FALSE(text.IsBuildOk());
  EXPECT_LE(text.GetSize(), 1500);
  SocketPair sockets;
  EXPECT_FALSE(text.TransmitPacket(sockets.sender));  // a refused frame is never sent
  // A refused frame reports itself as ready for deletion, so an owner that goes by this flag does
  // not keep it for a later attempt.
  EXPECT_TRUE(text.DeleteFrameNow());
  EXPECT_FALSE(tooBig.TransmitPacket(sockets.sender));
  EXPECT_FALSE(sockets.Pending());

  XambIAX2FullFrameProtocol protocol(&processor, iax2wire::cmdNew);
  // Each element takes 2+200 bytes, so ten need 2020, more than a frame can hold.
  for (int i = 0; i < 10; ++i)
    protocol.AppendIe(new XambIAX2IeCause(PString(std::string(200, 'c'))));
  EXPECT_FALSE(protocol.WriteIeAsBinaryData());
  // No part of the list is left in the buffer when it does not fit.
  EXPECT_EQ(protocol.GetSize(), 14);

  // every encrypted form still fits the 1500-byte buffer
  EncryptionInfo info;
  ASSERT_TRUE(info.SetKeyFromHexString("000102030405060708090a0b0c0d0e0f"));
  // The largest clear frame grows from 1476 to 1492 bytes.
  EXPECT_TRUE(fits.EncryptContents(&info));
  EXPECT_LE(fits.GetSize(), 1500);
}

TEST(Iax2Frames, DumpsNeverShowCredentialsOrPanelData)
{
  FakeProcessor processor;
  const std::string key = "00112233445566778899aabbccddeeff";
  XambIAX2FullFrameProtocol newFrame(&processor, iax2wire::cmdNew);
  newFrame.AppendIe(new XambIAX2IeUserName(PString("alice")));
  newFrame.AppendIe(new XambIAX2IeEncKey(PString(key)));
  newFrame.AppendIe(new XambIAX2IePassword(PString("pw")));
  newFrame.AppendIe(new XambIAX2IeMd5Result(PString("ch"), PString("pw")));
  ASSERT_TRUE(newFrame.WriteIeAsBinaryData());
  const std::string keyDump = iax2wire::HexDump(reinterpret_cast<const uint8_t*>(key.data()), 8);
  // The digest is worked out separately, so the test knows the text that the element carries and
  // can look for it.
  const std::string md5 = FCMd5Hex("ch", "pw").value();
  const std::string md5Dump = iax2wire::HexDump(reinterpret_cast<const uint8_t*>(md5.data()), 8);

  std::unique_ptr<XambIAX2Frame> received(ReceivedFrame(FrameBytes(newFrame)));
  // The built frame and the received one are both printed, since hiding must work for a frame that
  // has just its bytes as well as for one with an element list.
  for (const XambIAX2Frame* f : std::vector<const XambIAX2Frame*>{&newFrame, received.get()}) {
    std::ostringstream printed;
    printed << *f;
    const std::string text = printed.str() + std::string(f->SafeHexDump().View());
    EXPECT_EQ(text.find(keyDump), std::string::npos) << text;
    EXPECT_EQ(text.find(md5Dump), std::string::npos) << text;
    EXPECT_EQ(text.find("70 77"), std::string::npos) << text;  // "pw"
    // This keeps the checks above honest: an empty dump would pass them too.
    EXPECT_NE(text.find("61 6c 69 63 65"), std::string::npos);  // the user name is shown
  }

  const std::string secret = "password=letmein";
  XambIAX2FullFrameData data(&processor,
                             PBYTEArray(reinterpret_cast<const BYTE*>(secret.data()), PINDEX(secret.size())), 5);
  const std::string dump(data.SafeHexDump().View());
  // The first four characters are enough to prove a leak. A data frame's body has no elements to
  // choose from, so it is hidden as a whole and a note takes its place.
  EXPECT_EQ(dump.find(iax2wire::HexDump(reinterpret_cast<const uint8_t*>(secret.data()), 4)), std::string::npos);
  EXPECT_NE(dump.find("body bytes not shown"), std::string::npos);
}

TEST(Iax2Frames, SendingOnALoopbackSocket)
{
  SocketPair sockets;
  FakeEndpoint endpoint;
  FakeProcessor processor(&endpoint);
  // Frames take their destination from the processor's remote data, so address and port must be
  // set before the frames are built.
  processor.remote.SetRemoteAddress(PIPSocket::Address::GetLoopback());
  processor.remote.SetRemotePort(sockets.receiver.GetPort());

  XambIAX2FullFrameSessionControl answer(&processor, iax2wire::ctlAnswer);
  ASSERT_TRUE(answer.TransmitPacket(sockets.sender));
  std::vector<uint8_t> got = sockets.Receive();
  EXPECT_EQ(got, FrameBytes(answer));
  // The top bit of the destination word marks a retransmission and must be clear on the first
  // sending.
  EXPECT_EQ(got[2] & 0x80, 0);
  // An answer has to be acknowledged, so sending it starts the timer for repeats. Marking the
  // frame for deletion stops that timer.
  EXPECT_TRUE(answer.IsTimerRunning());
  answer.MarkDeleteNow();
  EXPECT_FALSE(answer.IsTimerRunning());
  EXPECT_FALSE(answer.TransmitPacket(sockets.sender));  // dead frames are not sent

  // acks, pongs, lag replies and data frames are sent once, without a timer
  XambIAX2FullFrameProtocol ack(&processor, iax2wire::cmdAck);
  XambIAX2FullFrameProtocol pong(&processor, iax2wire::cmdPong);
  XambIAX2FullFrameProtocol lagrp(&processor, iax2wire::cmdLagRp);
  XambIAX2FullFrameData data(&processor, PBYTEArray(3), 9);
  for (XambIAX2FullFrame* f : std::vector<XambIAX2FullFrame*>{&ack, &pong, &lagrp, &data}) {
    ASSERT_TRUE(f->TransmitPacket(sockets.sender));
    EXPECT_FALSE(f->IsTimerRunning()) << f->GetClass();
    // Reading every datagram here also empties the socket, which the Pending check below relies
    // on.
    EXPECT_FALSE(sockets.Receive().empty());
  }

  // a frame whose call has gone is not sent
  endpoint.alive = false;
  XambIAX2FullFrameSessionControl late(&processor, iax2wire::ctlAnswer);
  EXPECT_FALSE(late.TransmitPacket(sockets.sender));
  EXPECT_FALSE(sockets.Pending());
  late.MarkDeleteNow();

  // mini frames too
  endpoint.alive = true;
  // The endpoint has to be alive again, because the check for a vanished call would stop this
  // frame as well.
  XambIAX2MiniFrame mini(&processor, PBYTEArray(20), true, 5, nullptr, nullptr, 0);
  ASSERT_TRUE(mini.TransmitPacket(sockets.sender));
  EXPECT_EQ(sockets.Receive(), FrameBytes(mini));
}

TEST(Iax2Frames, ReadingDatagramsFromASocket)
{
  SocketPair sockets;
  const std::vector<uint8_t> datagram = {0x80, 0x05, 0x00, 0x07, 0x80, 0x05, 0, 0, 0, 9, 1, 2, 6, 2};
  ASSERT_TRUE(sockets.sender.WriteTo(datagram.data(), int(datagram.size()), PIPSocket::Address::GetLoopback(),
                                     sockets.receiver.GetPort()));
  // Reading and parsing a datagram needs no endpoint, so null will do.
  XambIAX2Frame frame(static_cast<XambIAX2FrameEndpoint*>(nullptr));
  ASSERT_TRUE(frame.ReadNetworkPacket(sockets.receiver));
  EXPECT_EQ(FrameBytes(frame), datagram);
  // Address and port come from the socket, not from the frame bytes, and are known before any
  // parsing.
  EXPECT_EQ(frame.GetRemoteInfo().RemotePort(), sockets.sender.GetPort());
  EXPECT_EQ(frame.GetRemoteAddress(), PIPSocket::Address::GetLoopback());
  // The call numbers in the header are read in this second step: source 5 and destination 7.
  ASSERT_TRUE(frame.ProcessNetworkPacket());
  EXPECT_EQ(frame.GetRemoteInfo().SourceCallNumber(), 5);
  EXPECT_EQ(frame.GetRemoteInfo().DestCallNumber(), 7);

  const uint8_t tiny[3] = {1, 2, 3};
  ASSERT_TRUE(sockets.sender.WriteTo(tiny, 3, PIPSocket::Address::GetLoopback(), sockets.receiver.GetPort()));
  XambIAX2Frame small(static_cast<XambIAX2FrameEndpoint*>(nullptr));
  // Three bytes are too few even for the two call number words of a full frame. The read reports
  // failure, yet the size still tells how much arrived.
  EXPECT_FALSE(small.ReadNetworkPacket(sockets.receiver));
  EXPECT_EQ(small.GetSize(), 3);

  // a datagram longer than a frame buffer is cut at 1500 bytes, never overrun
  std::vector<uint8_t> big(2000, 0x11);
  ASSERT_TRUE(sockets.sender.WriteTo(big.data(), int(big.size()), PIPSocket::Address::GetLoopback(),
                                     sockets.receiver.GetPort()));
  XambIAX2Frame large(static_cast<XambIAX2FrameEndpoint*>(nullptr));
  // The cut is not reported as an error. The size of exactly 1500 is the visible sign, and the
  // remaining 500 bytes are gone, as UDP hands out a datagram once.
  EXPECT_TRUE(large.ReadNetworkPacket(sockets.receiver));
  EXPECT_EQ(large.GetSize(), 1500);
}
