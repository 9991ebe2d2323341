// The processor's state machine against a peer played by hand: answering a
// NEW, refusing one, acknowledgements by state, an outgoing call that is
// never answered, and frames injected into calls under way.
#include "engineHarness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace ivptest;

namespace {

// The header fields of one full frame next to its raw bytes. The defaults matter: a datagram too
// short to parse leaves type 0 and empty bytes, which match none of the frames the tests wait for.
struct Reply {
  uint8_t type = 0, subclass = 0;
  uint16_t source = 0, destination = 0;
  uint32_t timestamp = 0;
  uint8_t oseq = 0, iseq = 0;
  std::vector<uint8_t> bytes;
};

// Decodes the 14-byte full header. A shorter datagram, also the empty one a quiet socket yields,
// gives a default Reply, so callers can parse whatever they read and filter by type.
Reply Parse(const std::vector<uint8_t>& b)
{
  Reply r;
  if (b.size() < 14)
    return r;
  // The top bit of each call number field is a flag, not part of the number: the full-frame bit
  // here, the retransmission bit in the destination. Bytes 0x81 0xF4 thus read as call 500.
  r.source = uint16_t(((b[0] << 8) | b[1]) & 0x7FFF);
  r.destination = uint16_t(((b[2] << 8) | b[3]) & 0x7FFF);
  // The timestamp is sent high byte first. Bytes 4 and 5 are passed over, as they only repeat the
  // source call number.
  r.timestamp = (uint32_t(b[6]) << 24) | (uint32_t(b[7]) << 16) | (uint32_t(b[8]) << 8) | b[9];
  r.oseq = b[10];
  r.iseq = b[11];
  r.type = b[12];
  r.subclass = b[13];
  r.bytes = b;
  return r;
}

// Builds the NEW of a caller with the given call number. The destination is 0 because the caller
// does not know our number yet, and the one format is offered both as preferred format and as
// whole capability.
std::vector<uint8_t> NewFrame(uint16_t source, const char* key, uint32_t format)
{
  ivp_frame* f = FrameOf(FullFrame(source, 0, 100, 1, 1, IVP_TYPE_IAX, IVP_IAX_NEW));
  const uint16_t prov[3] = {1500, 20, 2};
  ivp_ie_write_u16(f, IVP_IE_VERSION, 2);
  ivp_ie_write_u32(f, IVP_IE_FORMAT, format);
  ivp_ie_write_u32(f, IVP_IE_CAPABILITY, format);
  ivp_ie_write_u32(f, IVP_IE_USER_ID, 4242);
  ivp_ie_write_text(f, IVP_IE_USER_NAME, "server");
  // A null key leaves the element out, while an empty key still writes one of length 0;
  // RefusedNews needs both forms.
  if (key != nullptr)
    ivp_ie_write_text(f, IVP_IE_KEY, key);
  ivp_ie_write_sampling_rate(f, 32000);
  ivp_ie_write_provisioning(f, prov);
  // The bytes are copied out before the frame is destroyed, so the result does not depend on the
  // frame's buffer.
  std::vector<uint8_t> bytes(f->data, f->data + f->length);
  destroy_ivp_frame(f, 600);
  return bytes;
}

// Parses the elements of a received datagram. The texts in the result point into the frame's
// buffer, so the caller must keep the holder until it has finished with them and then destroy it.
ivp_ies Elements(const std::vector<uint8_t>& bytes, ivp_frame** holder)
{
  *holder = FrameOf(bytes);
  ivp_ies ies;
  ivp_ie_parse(*holder, &ies);
  return ies;
}

class IvpProcessor : public testing::Test {
 protected:
  /// Runs passes until the peer has seen n more datagrams.
  std::vector<Reply> Expect(size_t n)
  {
    std::vector<Reply> seen;
    // Takes at most one datagram per check, so no more than n are collected. The pump can also
    // give up early and its result is not looked at here, so callers assert the size before they
    // index.
    engine.PumpUntil([&] {
      std::vector<uint8_t> b = peer.Next(0);
      if (!b.empty())
        seen.push_back(Parse(b));
      return seen.size() >= n;
    });
    return seen;
  }
  // Returned by reference, so a count read after more passes includes the callbacks those passes
  // made.
  CallLog& Log(uint16_t callno) { return engine.recorder.calls[callno]; }

  Engine engine;
  RawPeer peer;
};

}  // namespace

TEST_F(IvpProcessor, IncomingNewIsAnsweredAndConnectsOnTheAckOfItsAnswer)
{
  peer.Send(engine.port, NewFrame(500, kKey, kFormat));
  // All three answers come without the peer acknowledging anything in between.
  const std::vector<Reply> r = Expect(3);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].type, IVP_TYPE_IAX);
  EXPECT_EQ(r[0].subclass, IVP_IAX_ACCEPT);
  EXPECT_EQ(r[1].type, IVP_TYPE_CONTROL);
  EXPECT_EQ(r[1].subclass, IVP_CONTROL_RINGING);
  EXPECT_EQ(r[2].subclass, IVP_CONTROL_ANSWER);
  // Our number for the call is first learnt from the source field of the ACCEPT; the later frames
  // of the peer need it as their destination.
  const uint16_t callno = r[0].source;
  EXPECT_EQ(r[0].destination, 500);
  EXPECT_EQ(r[0].iseq, 2);  // the NEW was taken in sequence
  EXPECT_EQ(r[0].oseq, 1);
  ivp_frame* holder = nullptr;
  const ivp_ies accept = Elements(r[0].bytes, &holder);  // the caller's values echoed
  EXPECT_EQ(accept.format, kFormat);
  EXPECT_EQ(accept.sampling_rate, 32000);
  EXPECT_EQ(accept.provisioning[2], 2);
  EXPECT_EQ(std::vector<uint8_t>(r[0].bytes.begin() + 20, r[0].bytes.begin() + 24),
            (std::vector<uint8_t>{41, 2, 0x00, 0x7D}));  // 32000 low byte first
  destroy_ivp_frame(holder, 600);

  // a resent NEW reaches the same call and changes nothing
  std::vector<uint8_t> again = NewFrame(500, kKey, kFormat);
  // Sets the retransmission flag in the top bit of the destination. The destination number itself
  // is still 0, so the call has to be recognised without our number for it.
  again[2] |= 0x80;
  peer.Send(engine.port, again);
  // Nothing visible marks a frame that was ignored, so a fixed number of passes gives it time to
  // do harm before the counts are checked.
  engine.Pass(5);
  EXPECT_EQ(engine.recorder.incoming, 1);
  EXPECT_EQ(engine.Processors(), 1);

  // the ACK of the ANSWER connects the call, once
  const std::vector<uint8_t> ack = FullFrame(500, callno, r[2].timestamp, r[2].iseq, 2, IVP_TYPE_IAX, IVP_IAX_ACK);
  // The ACK repeats the timestamp of the ANSWER and carries that frame's incoming sequence number
  // as its own outgoing one. The timestamp is what ties it to the ANSWER and not to the ACCEPT or
  // RINGING.
  peer.Send(engine.port, ack);
  ASSERT_TRUE(engine.PumpUntil([&] { return ivp_processor_get(callno)->state == IVP_STATE_UP; }));
  peer.Send(engine.port, ack);
  engine.Pass(5);
  EXPECT_EQ(Log(callno).connected, 1);
  ivp_processor* p = ivp_processor_get(callno);
  EXPECT_EQ(p->user_id, 4242u);
  EXPECT_STREQ(p->user_name, "server");
  EXPECT_STREQ(p->key, kKey);

  // PING and LAGRQ are answered (reliably) with their timestamp
  peer.Send(engine.port, FullFrame(500, callno, 777, 2, 2, IVP_TYPE_IAX, IVP_IAX_PING));
  // The peer's outgoing sequence runs on from the NEW's 1: PING 2, LAGRQ 3, the two texts 4 and 5,
  // HANGUP 6. The ACKs sent in between use up no number.
  peer.Send(engine.port, FullFrame(500, callno, 778, 3, 2, IVP_TYPE_IAX, IVP_IAX_LAGRQ));
  std::vector<Reply> replies;  // (resent ACCEPT and RINGING frames may come between)
  engine.PumpUntil([&] {
    const Reply a = Parse(peer.Next(0));
    if (a.type == IVP_TYPE_IAX && (a.subclass == IVP_IAX_PONG || a.subclass == IVP_IAX_LAGRP))
      replies.push_back(a);
    return replies.size() == 2;
  });
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].subclass, IVP_IAX_PONG);
  EXPECT_EQ(replies[0].timestamp, 777u);
  EXPECT_EQ(replies[1].subclass, IVP_IAX_LAGRP);
  EXPECT_EQ(replies[1].timestamp, 778u);
  // The peer has acknowledged neither the PONG nor the LAGRP, so both still wait for
  // retransmission; older frames may wait with them, hence a lower bound.
  EXPECT_GE(ivp_transmitter_pending_count(), 2u);

  // text frames: subclass 1 carries data, any other is dropped
  const std::vector<uint8_t> payload = {'a', 'b', 'c'};
  // Goes out before the good text frame with the same payload. Were it delivered, the count would
  // reach 1 too early and the extra passes below would bring it to 2.
  peer.Send(engine.port, FullFrame(500, callno, 800, 4, 2, IVP_TYPE_TEXT, 2, payload));
  peer.Send(engine.port, FullFrame(500, callno, 801, 5, 2, IVP_TYPE_TEXT, IVP_TEXT_DATA, payload));
  ASSERT_TRUE(engine.PumpUntil([&] { return Log(callno).data.size() == 1; }));
  engine.Pass(3);
  EXPECT_EQ(Log(callno).data.size(), 1u);
  EXPECT_EQ(Log(callno).data[0], "abc");

  // the peer hangs up: acknowledged, reported once
  peer.Send(engine.port, FullFrame(500, callno, 900, 6, 2, IVP_TYPE_IAX, IVP_IAX_HANGUP));
  // From here on p points to a processor that is gone; only the log may be used.
  ASSERT_TRUE(engine.PumpUntil([&] { return ivp_processor_get(callno) == nullptr; }));
  EXPECT_EQ(Log(callno).disconnected, 1);
  bool acked = false;
  // Resent frames may lie before the ACK, so the socket is read until it stays quiet, looking for
  // an ACK with the HANGUP's timestamp of 900.
  for (std::vector<uint8_t> b = peer.Next(50); !b.empty(); b = peer.Next(50))
    acked = acked || (Parse(b).subclass == IVP_IAX_ACK && Parse(b).timestamp == 900);
  EXPECT_TRUE(acked);
}

TEST_F(IvpProcessor, RefusedNews)
{
  // Set before the first NEW. With 0x40 as the only local codec, an offer of 0x200 shares no bit
  // with it, while the other rows offer 0x40 and so fail on their key alone.
  ivp_processor_set_capability(0x40);
  // A null cause means that the HANGUP must carry no cause text. The three key rows get the same
  // bare code 58, so the caller cannot tell a missing key from a wrong one.
  struct Case {
    const char* what;
    uint16_t source;
    const char* key;
    uint32_t format;
    const char* cause;
  } cases[] = {
      {"a key that is no candidate", 501, kOtherKey, 0x40, nullptr},
      {"no key", 502, nullptr, 0x40, nullptr},
      {"an empty key", 503, "", 0x40, nullptr},
      {"no common codec", 504, kKey, 0x200, "No matching codec"},
  };
  for (const Case& c : cases) {
    peer.Send(engine.port, NewFrame(c.source, c.key, c.format));
    const std::vector<Reply> r = Expect(1);
    ASSERT_EQ(r.size(), 1u) << c.what;
    EXPECT_EQ(r[0].subclass, IVP_IAX_HANGUP) << c.what;
    EXPECT_EQ(r[0].destination, c.source) << c.what;
    ivp_frame* holder = nullptr;
    const ivp_ies ies = Elements(r[0].bytes, &holder);
    EXPECT_EQ(ies.cause_code, 58) << c.what;
    if (c.cause == nullptr) {
      EXPECT_EQ(ies.cause, nullptr) << c.what;
    } else {
      EXPECT_STREQ(ies.cause, c.cause) << c.what;
    }
    destroy_ivp_frame(holder, 600);
    // The peer never acknowledges the HANGUP, yet the refused call must go away. Waiting for that
    // also keeps the rows apart.
    ASSERT_TRUE(engine.PumpUntil([&] { return engine.Processors() == 0; })) << c.what;
  }
  EXPECT_EQ(engine.recorder.incoming, 0);
}

// Puts a call straight into each state and lets one ACK arrive. Only two states move: OFFERED to
// RINGING and ANSWERING to UP, and only the second reports the call as connected.
TEST_F(IvpProcessor, AcknowledgementMovesTheCallByState)
{
  struct Case {
    int32_t before, after;
    int connected;
  } cases[] = {{IVP_STATE_NEW, IVP_STATE_NEW, 0},         {IVP_STATE_ACCEPTED, IVP_STATE_ACCEPTED, 0},
               {IVP_STATE_OFFERED, IVP_STATE_RINGING, 0}, {IVP_STATE_RINGING, IVP_STATE_RINGING, 0},
               {IVP_STATE_ANSWERING, IVP_STATE_UP, 1},    {IVP_STATE_UP, IVP_STATE_UP, 0}};
  uint16_t peerCall = 600;
  for (const Case& c : cases) {
    // Each row takes a new peer call number, from 601 on, because the calls of earlier rows are
    // not ended and share the same peer address.
    ivp_processor* p = KnownCall(peer, ++peerCall, false, c.before);
    peer.Send(engine.port, FullFrame(peerCall, p->callno, 5, 0, 1, IVP_TYPE_IAX, IVP_IAX_ACK));
    engine.PumpUntil([&] { return p->received->count == 0 && p->state == c.after; }, 500);
    engine.Pass(2);
    EXPECT_EQ(p->state, c.after) << c.before;
    EXPECT_EQ(Log(p->callno).connected, c.connected) << c.before;
  }
}

TEST_F(IvpProcessor, OutgoingCallProgressAndAnswerTimeOut)
{
  const uint16_t callno = engine.Call(engine.Parameters(false, peer.port));
  ASSERT_NE(callno, 0);
  // The engine clock counts microseconds; the limits below are in milliseconds.
  const uint64_t newAt = g_nowUs / 1000;
  const std::vector<Reply> sent = Expect(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].subclass, IVP_IAX_NEW);
  ivp_processor* p = ivp_processor_get(callno);
  // Sends one frame as the peer's call 700 and runs the engine until the call's receive queue is
  // empty. The two further passes let what the frame set off take effect.
  auto from = [&](uint32_t ts, uint8_t type, uint8_t subclass) {
    peer.Send(engine.port, FullFrame(700, callno, ts, 1, 2, type, subclass));
    engine.PumpUntil([&] { return p->received->count == 0; }, 500);
    engine.Pass(2);
  };
  from(10, IVP_TYPE_IAX, IVP_IAX_ACCEPT);
  EXPECT_EQ(p->state, IVP_STATE_ACCEPTED);
  // For an outgoing call the ACCEPT already reports connected; an incoming one waits for the ACK
  // of its ANSWER.
  EXPECT_EQ(Log(callno).connected, 1);
  EXPECT_EQ(ivp_transmitter_pending_count(), 0u);  // the ACCEPT retired the NEW
  from(10, IVP_TYPE_IAX, IVP_IAX_ACCEPT);  // resent: our ACK was lost
  EXPECT_EQ(Log(callno).connected, 1);

  // never answered: the call ends at the first run of its action after 60 s
  uint64_t endedAt = 0;
  // Bounded at 100 s of engine time, so a call that never ends fails the checks below instead of
  // hanging the test.
  while (endedAt == 0 && g_nowUs / 1000 - newAt < 100000) {
    engine.Elapse(1000, 1000);
    if (Log(callno).disconnected > 0)
      endedAt = g_nowUs / 1000 - newAt;
  }
  EXPECT_GE(endedAt, 60000u);
  EXPECT_LE(endedAt, 90000u);
  EXPECT_EQ(Log(callno).disconnected, 1);
  EXPECT_EQ(Log(callno).endReason, "no answer");
}

// The end reason is there when the disconnected callback runs: what the far
// end's HANGUP or REJECT said (its cause printable only), or the cause of
// a local hang-up; the first end stays.
TEST_F(IvpProcessor, TheEndOfACallSaysWhy)
{
  struct Case {
    const char* what;
    uint8_t subclass;  // 0: hung up here with "Network Timeout"
    const char* cause;
    // With 0 no cause code element is sent, and the expected reason then has no "(cause n)" part.
    uint8_t code;
    const char* reason;
  } cases[] = {
      {"HANGUP with a cause and its code", IVP_IAX_HANGUP, "Network Timeout", 3,
       "hung up by the far end: Network Timeout (cause 3)"},
      {"REJECT with a code only", IVP_IAX_REJECT, nullptr, 58, "rejected by the far end (cause 58)"},
      {"HANGUP that says nothing", IVP_IAX_HANGUP, nullptr, 0, "hung up by the far end"},
      {"a cause with control characters", IVP_IAX_HANGUP, "line\nbreak\x1b", 16,
       "hung up by the far end: line?break? (cause 16)"},
      {"hung up here, then the far end's HANGUP", 0, "Local Disconnect", 16, "Network Timeout"},
  };
  uint16_t peerCall = 950;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ivp_processor* p = KnownCall(peer, ++peerCall, false);
    const uint16_t callno = p->callno;
    // Before the end the reason is an empty string, not null.
    EXPECT_STREQ(ivp_processor_get_end_reason(p), "");
    if (c.subclass == 0) {
      // True means a HANGUP went out and the processor lives on until the far end reacts. The
      // local cause is fixed at this point, without its code 21, so the far end's "Local
      // Disconnect" below must not replace it.
      ASSERT_TRUE(ivp_processor_hangup(p, "Network Timeout", 21));
    }
    // The elements are put together by hand as id, length and value, so control characters reach
    // the parser unchanged: "line\nbreak\x1b" goes out with length 11.
    std::vector<uint8_t> body;
    if (c.cause != nullptr) {
      body.push_back(IVP_IE_CAUSE);
      body.push_back(uint8_t(std::strlen(c.cause)));
      body.insert(body.end(), c.cause, c.cause + std::strlen(c.cause));
    }
    if (c.code != 0)
      body.insert(body.end(), {uint8_t(IVP_IE_CAUSE_CODE), 1, c.code});
    peer.Send(engine.port,
              FullFrame(peerCall, callno, 50, 0, 1, IVP_TYPE_IAX,
                        c.subclass != 0 ? c.subclass : uint8_t(IVP_IAX_HANGUP), body));
    EXPECT_TRUE(engine.PumpUntil([&] { return ivp_processor_get(callno) == nullptr; }));
    // One report per call, also in the last row, where both ends hang up.
    EXPECT_EQ(Log(callno).disconnected, 1);
    EXPECT_EQ(Log(callno).endReason, c.reason);
  }
}

TEST_F(IvpProcessor, LateFramesNeverMoveACallBack)
{
  const uint16_t callno = engine.Call(engine.Parameters(false, peer.port));
  ASSERT_EQ(Expect(1).size(), 1u);
  ivp_processor* p = ivp_processor_get(callno);
  // The steps run in order on one call, each starting from the state the one before left. Once the
  // call is UP, neither a late ACCEPT nor a resent RINGING or ANSWER may change it.
  struct Step {
    uint8_t type, subclass;
    int32_t state;
  } steps[] = {
      {IVP_TYPE_CONTROL, IVP_CONTROL_RINGING, IVP_STATE_RINGING},  // the ACCEPT was lost
      {IVP_TYPE_CONTROL, IVP_CONTROL_ANSWER, IVP_STATE_UP},  // answered: connected
      {IVP_TYPE_IAX, IVP_IAX_ACCEPT, IVP_STATE_UP},  // it comes late
      {IVP_TYPE_CONTROL, IVP_CONTROL_RINGING, IVP_STATE_UP},  // resent
      {IVP_TYPE_CONTROL, IVP_CONTROL_ANSWER, IVP_STATE_UP},  // resent
  };
  uint32_t ts = 20;
  for (const Step& s : steps) {
    // Each frame gets a new timestamp, 21 to 25 here and 26 for the last ANSWER, so none can be
    // dropped merely for repeating an old one.
    peer.Send(engine.port, FullFrame(701, callno, ++ts, 1, 2, s.type, s.subclass));
    engine.PumpUntil([&] { return p->received->count == 0; }, 500);
    engine.Pass(2);
    EXPECT_EQ(p->state, s.state) << int(s.subclass);
  }
  EXPECT_EQ(Log(callno).connected, 1);
  // hanging up, a resent ANSWER does not bring the call back
  ASSERT_TRUE(ivp_processor_hangup(p, "Local Disconnect", 0));
  peer.Send(engine.port, FullFrame(701, callno, ++ts, 1, 2, IVP_TYPE_CONTROL, IVP_CONTROL_ANSWER));
  engine.PumpUntil([&] { return p->received->count == 0; }, 500);
  engine.Pass(2);
  EXPECT_EQ(p->state, IVP_STATE_HANGING_UP);
}

// A HANGUP ends a call only if it comes from the peer's own address, under the peer's call number
// and in the form the call uses, encrypted or clear. Each of the first five rows breaks one of
// these; the last two keep them all.
TEST_F(IvpProcessor, InjectedFramesChangeNothing)
{
  RawPeer stranger;
  struct Case {
    const char* what;
    bool encryptedCall;
    bool fromStranger;
    int peerCallOffset;  // the frame's source call number: the peer's, or another
    int form;  // 0 clear, 1 encrypted, 2 looking encrypted (bytes 4-5 garbage)
    bool ends;
  } cases[] = {
      {"clear HANGUP on an encrypted call", true, false, 0, 0, false},
      {"encrypted HANGUP from another port", true, true, 0, 1, false},
      {"HANGUP from another port", false, true, 0, 0, false},
      {"HANGUP under another call number of the peer", false, false, 1, 0, false},
      {"encrypted-looking HANGUP on a clear call", false, false, 0, 2, false},
      {"the peer's HANGUP on a clear call", false, false, 0, 0, true},
      {"the peer's encrypted HANGUP on an encrypted call", true, false, 0, 1, true},
  };
  uint16_t peerCall = 800;
  for (const Case& c : cases) {
    // Numbers are not reused between rows. The row with offset 1 has call 804 and sends as 805,
    // which no call uses until the next row.
    ++peerCall;
    ivp_processor* p = KnownCall(peer, peerCall, c.encryptedCall);
    const uint16_t callno = p->callno;
    engine.Pass(3);
    std::vector<uint8_t> hangup =
        FullFrame(uint16_t(peerCall + c.peerCallOffset), callno, 50, 0, 1, IVP_TYPE_IAX, IVP_IAX_HANGUP);
    // The leading bytes up to the clear prefix stay readable; the rest is encrypted.
    if (c.form == 1)
      hangup = Encrypted(hangup, IVP_FULL_CLEAR_PREFIX);
    // Bytes 4 and 5 of a clear frame repeat the source call number. For call 805 they are 0x83
    // 0x25 and become 0xD9 0x80, which no longer agrees with bytes 0 and 1.
    if (c.form == 2) {
      hangup[4] ^= 0x5A;
      hangup[5] ^= 0xA5;
    }
    (c.fromStranger ? stranger : peer).Send(engine.port, hangup);
    // passes for a while: the frame arrives, and is processed or dropped
    engine.PumpUntil([&] { return c.ends && ivp_processor_get(callno) == nullptr; }, 50);
    if (c.ends) {
      EXPECT_EQ(ivp_processor_get(callno), nullptr) << c.what;
      EXPECT_EQ(Log(callno).disconnected, 1) << c.what;
    } else {
      // Comparing with p also shows that the call was not replaced by a new one, and stops the
      // test before a stale pointer is read.
      ASSERT_EQ(ivp_processor_get(callno), p) << c.what;
      EXPECT_EQ(p->state, IVP_STATE_UP) << c.what;
      EXPECT_EQ(Log(callno).disconnected, 0) << c.what;
    }
  }
}

TEST_F(IvpProcessor, BadKeySendsNothing)
{
  ivp_call_parameters c = engine.Parameters(true, peer.port);
  // One hex digit short, the right length with a letter that is no hex digit, and empty; null
  // follows below. Each must fail before anything is sent, with 0 as the call number.
  for (const char* bad : {"2b7e151628aed2a6abf7158809cf4f3", "2b7e151628aed2a6abf7158809cf4f3g", ""}) {
    c.key = bad;
    EXPECT_EQ(engine.Call(c), 0) << bad;
  }
  c.key = nullptr;
  EXPECT_EQ(engine.Call(c), 0);
  // The good key is put back so that the empty host alone makes the next call fail.
  c.key = kKey;
  c.remote_host = "";
  EXPECT_EQ(engine.Call(c), 0);  // no host
  engine.Pass(10);
  EXPECT_TRUE(peer.Next(50).empty());
  EXPECT_EQ(engine.Processors(), 0);  // the calls that never started are gone

  // a call whose key turns bad drops its frames both ways, never in clear
  ivp_processor* p = KnownCall(peer, 900, true);
  EXPECT_FALSE(ivpmedia_enable_encryption(p, "not a key"));
  // A failed key change leaves encryption switched on, which is why the sends below are refused
  // instead of going out in clear.
  EXPECT_EQ(p->encryption_on, 1);
  const uint8_t data[] = {1, 2, 3};
  EXPECT_EQ(ivp_processor_send_data(p, data, 3), -100);
  ivp_frame* mini = new_ivp_frame(300);
  // The 17 bytes of mini-frame header and payload header plus 20 bytes of media, a length the
  // receiver accepts, so the bad key is the reason for the refusal.
  mini->length = mini->media_length = 17 + 20;
  EXPECT_FALSE(ivp_processor_send_mini_frame(p, mini));
  EXPECT_FALSE(ivp_processor_hangup(p, "Local Disconnect", 0));  // no HANGUP can go out: over at once
  EXPECT_EQ(p->state, IVP_STATE_TERMINATED);
  engine.Pass(3);
  EXPECT_TRUE(peer.Next(50).empty());
}
