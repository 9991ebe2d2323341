// Two IAX2 endpoints in one process on real UDP: encrypted set-up with the
// exact frame sequence, clearing from either side, the encryption policy.
#include <testsupport/relayedCall.h>

#include <iax2/iax2Encryption.h>
#include <iax2/iax2Frame.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace iax2test;

namespace {

class CallLoopback : public RelayedCallTest {
 protected:
  CallLoopback() : RelayedCallTest(4) {}

  PString Place(const char* key = kKey, bool encrypted = true)
  {
    PString token;
    EXPECT_TRUE(caller.manager.SetUpCall("pc:*", CallString(relay->Port(), key, encrypted), token));
    return token;
  }
};

TEST_F(CallLoopback, EncryptedSetUpFollowsTheFrameSequenceAndCallerHangsUp)
{
  const PString token = Place();
  ASSERT_TRUE(WaitFor([&] { return caller.Established() && callee.Established(); }));
  {
    auto c = caller.Connection();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->GetProcessor()->GetStatus(), 0x50);
    EXPECT_NE(c->GetProcessor()->GetEncryptionInfo(), nullptr);
    auto r = callee.Connection();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->GetProcessor()->GetStatus(), 0x13);
    EXPECT_TRUE(r->GetProcessor()->IsAnswerSent());
    EXPECT_EQ(r->GetProcessor()->GetReceivedUserName(), "client_ivr.test");
    EXPECT_EQ(r->GetProcessor()->GetReceivedUserId(), 42u);
    EXPECT_EQ(c->GetProcessor()->GetChosenCodec(), r->GetProcessor()->GetChosenCodec());
    EXPECT_NE(c->GetProcessor()->GetChosenCodec(), 0u);
  }
  ASSERT_TRUE(WaitFor([&] {
    const auto s = WithoutResends(Sequence(relay->Recorded(), kKey));
    return std::count(s.begin(), s.end(), ">ACK") >= 3;
  }));
  // Each direction in its own order; the two directions interleave as the
  // threads run (the ANSWER need not wait for the ACKs). The callee's own
  // ACKs only answer frames the caller resent (a slow run), so they are left
  // out of its sequence.
  std::vector<std::string> toCallee, toCaller;
  for (const auto& x : WithoutResends(Sequence(relay->Recorded(), kKey)))
    if (x[0] == '>')
      toCallee.push_back(x);
    else if (x != "<ACK")
      toCaller.push_back(x);
  toCallee.resize(std::min<size_t>(toCallee.size(), 4));
  toCaller.resize(std::min<size_t>(toCaller.size(), 3));
  EXPECT_EQ(toCallee, (std::vector<std::string>{">NEW", ">ACK", ">ACK", ">ACK"}));
  EXPECT_EQ(toCaller, (std::vector<std::string>{"<ACCEPT", "<RINGING", "<ANSWER"}));

  caller.manager.ClearCall(token);
  ASSERT_TRUE(WaitFor([&] { return caller.manager.GetCallCount() == 0 && callee.manager.GetCallCount() == 0; }));
  auto all = WithoutResends(Sequence(relay->Recorded(), kKey));
  auto hangup = std::find(all.begin(), all.end(), ">HANGUP");
  ASSERT_NE(hangup, all.end());
  EXPECT_NE(std::find(hangup, all.end(), "<ACK"), all.end());
}

TEST_F(CallLoopback, CalleeHangsUp)
{
  Place();
  ASSERT_TRUE(WaitFor([&] { return caller.Established() && callee.Established(); }));
  callee.manager.ClearAllCalls();
  ASSERT_TRUE(WaitFor([&] { return caller.manager.GetCallCount() == 0 && callee.manager.GetCallCount() == 0; }));
  auto all = WithoutResends(Sequence(relay->Recorded(), kKey));
  auto hangup = std::find(all.begin(), all.end(), "<HANGUP");
  ASSERT_NE(hangup, all.end());
  EXPECT_NE(std::find(hangup, all.end(), ">ACK"), all.end());
}

// Audio written to a call that has been released (its writer still holds
// the connection) never reaches the wire. Markers sent from the caller's
// socket around the writes show where the relay has seen everything the
// writes could have sent.
TEST_F(CallLoopback, AudioWrittenAfterTheReleaseNeverLeaves)
{
  const PString token = Place();
  ASSERT_TRUE(WaitFor([&] { return caller.Established() && callee.Established(); }));
  auto c = caller.Connection();
  ASSERT_NE(c, nullptr);
  const std::vector<BYTE> media(160, 0x55);
  auto writeAudio = [&] {
    c->PutSoundPacketToNetwork(std::make_unique<PBYTEArray>(media.data(), PINDEX(media.size())));
  };
  auto isAudio = [](const UdpRelay::Datagram& d) {
    return d.towardsCallee && d.bytes.size() > 7 && (d.bytes[0] & 0x80) == 0;
  };
  // Audio to the callee after the first n markers, up to the next one
  // (false until that one has passed the relay).
  auto audioAfterMarker = [&](int n, int& audio) {
    const auto recorded = relay->Recorded();
    int markers = 0;
    audio = 0;
    for (const auto& d : recorded) {
      if (d.towardsCallee && d.bytes.size() == 3 && d.bytes[0] == 0xFF && d.bytes[2] == 0x4D) {
        if (markers++ == n)
          return true;
      } else if (markers == n && isAudio(d)) {
        ++audio;
      }
    }
    return false;
  };
  const BYTE marker[3] = {0xFF, 0xFF, 0x4D};
  auto sendMarker = [&] {
    caller.iax->GetSocket()->WriteTo(marker, sizeof(marker), PIPSocket::Address::GetLoopback(), relay->Port());
  };

  int audio = 0;
  writeAudio();
  sendMarker();
  ASSERT_TRUE(WaitFor([&] { return audioAfterMarker(0, audio); }));
  EXPECT_GE(audio, 1);  // audio goes out while the call is up

  caller.manager.ClearCall(token);
  ASSERT_TRUE(WaitFor([&] {
    return c->GetPhase() == OpalConnection::ReleasedPhase && caller.manager.GetCallCount() == 0 &&
        callee.manager.GetCallCount() == 0;
  }));
  sendMarker();
  for (int i = 0; i < 5; ++i)
    writeAudio();
  sendMarker();
  ASSERT_TRUE(WaitFor([&] { return audioAfterMarker(2, audio); }));
  EXPECT_EQ(audio, 0);
}

TEST_F(CallLoopback, TwoReleasesSendOneHangupWithTheFirstCause)
{
  Place(kKey, true);
  ASSERT_TRUE(WaitFor([&] { return caller.Established() && callee.Established(); }));
  {
    auto c = caller.Connection();
    ASSERT_NE(c, nullptr);
    XambIAX2ConnectionProcessor* p = c->GetProcessor();
    p->Hangup("12");
    p->Hangup("5");
  }
  ASSERT_TRUE(WaitFor([&] { return callee.manager.GetCallCount() == 0; }));
  NoEndpoint endpoint;
  EncryptionInfo info;
  info.SetKeyFromHexString(kKey);
  int hangups = 0;
  for (const auto& d : relay->Recorded()) {
    if (!d.towardsCallee || d.bytes.size() < 3 || (d.bytes[2] & 0x80) != 0)
      continue;
    auto* raw = new XambIAX2Frame(&endpoint);
    raw->SetNetworkPacket(d.bytes.data(), PINDEX(d.bytes.size()), PIPSocket::Address::GetLoopback(), 1);
    XambIAX2Frame* built =
        raw->ProcessNetworkPacket() && raw->IsFullFrame() ? raw->DecryptAndBuildFrame(&info) : nullptr;
    delete raw;
    auto* full = dynamic_cast<XambIAX2FullFrame*>(built);
    if (full != nullptr && full->GetFrameType() == iax2wire::iax2ProtocolType &&
        full->GetSubClass() == iax2wire::cmdHangup) {
      ++hangups;
      XambIAX2FullFrameProtocol protocol(full);
      XambIAX2IeData ie;
      protocol.CopyDataFromIeListTo(ie);
      EXPECT_EQ(ie.cause, "12");
    }
    delete built;
  }
  EXPECT_EQ(hangups, 1);
}

TEST_F(CallLoopback, WrongKeyIsRefused)
{
  Place(kOtherKey);
  // The callee never makes a call; the caller gives up after its tries.
  ASSERT_TRUE(WaitFor([&] { return caller.manager.GetCallCount() == 0; }, 10000));
  EXPECT_EQ(callee.manager.GetCallCount(), 0);
  EXPECT_EQ(callee.iax->GetConnectionCount(), 0);
  for (const auto& d : relay->Recorded())
    EXPECT_TRUE(d.towardsCallee);
}

TEST_F(CallLoopback, ClearNewIsDroppedWhileEncryptionIsRequired)
{
  ASSERT_TRUE(callee.iax->IsEncryptionRequired());
  Place(kKey, false);
  ASSERT_TRUE(WaitFor([&] { return caller.manager.GetCallCount() == 0; }, 10000));
  EXPECT_EQ(callee.iax->GetConnectionCount(), 0);
  for (const auto& d : relay->Recorded())
    EXPECT_TRUE(d.towardsCallee);  // dropped silently: no REJECT
}

TEST_F(CallLoopback, ClearNewIsAcceptedWhenTheSettingAllowsIt)
{
  callee.iax->SetEncryptionRequired(false);
  Place(kKey, false);
  ASSERT_TRUE(WaitFor([&] { return caller.Established() && callee.Established(); }));
  EXPECT_EQ(callee.Connection()->GetProcessor()->GetEncryptionInfo(), nullptr);
  const auto seq = WithoutResends(Sequence(relay->Recorded(), nullptr));
  ASSERT_FALSE(seq.empty());
  EXPECT_EQ(seq[0], ">NEW");
}

}  // namespace
