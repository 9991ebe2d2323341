// With every log level on, the passwords that travel in the password change
// (1000), the alternate credentials (1055) and the channel configurations
// (22022) appear in no log line and no byte dump, whichever way they go;
// the callbacks still receive them.
#include "recordingXamb.h"

#include <trunkhost/xamb/xambDataConnection.h>

#include <message/kxMessages.h>

#include <testsupport/soapPeers.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr const char* kMarker = "Zq7MarkerPw";

std::vector<uint8_t> PasswordFrame(const CKxMessage& message)
{
  std::vector<uint8_t> frame(16, 0);
  frame[7] = 1;
  const PBYTEArray& data = message.GetData();
  frame.insert(frame.end(), static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + data.GetSize());
  return frame;
}

// The marker as the byte dump would write it ("5a 71 37 ...").
std::string AsHex(const std::string& text)
{
  std::string hex;
  for (unsigned char c : text) {
    char two[4];
    std::snprintf(two, sizeof two, "%02x ", unsigned(c));
    hex += two;
  }
  hex.pop_back();
  return hex.substr(0, 3 * 6 - 1);  // six bytes are enough to recognise it
}

}  // namespace

TEST(XambPasswords, NeverReachALogAtAnyLevel)
{
  testsupport::LogCapture log(0xFFFFFFFFu);
  xambtest::RecordingEndpoint endpoint;
  xambtest::RecordingConnection connection(&endpoint);
  const std::string marker = kMarker;

  connection.OnModifyPassword(kMarker, (marker + "new").c_str());
  ASSERT_EQ(connection.frames.size(), 1u);

  const std::vector<std::vector<uint8_t>> received = {
      PasswordFrame(CKxMsgStr(1055, ("hostname=h;uname=u;passwd=" + marker + ";realm=" + marker).c_str())),
      PasswordFrame(CKxMsgComponent(22022, 7, ("loginName=l;loginPassword=" + marker + ";displayName=D").c_str(), "")),
      PasswordFrame(CKxMsgChangePassword(kMarker, kMarker)),
  };
  for (const auto& frame : received)
    connection.OnReceive(frame.data(), int(frame.size()));
  ASSERT_EQ(endpoint.calls.size(), 3u);
  EXPECT_NE(endpoint.calls[0].find(marker), std::string::npos);
  EXPECT_NE(endpoint.calls[1].find(marker), std::string::npos);

  // A message without credentials is dumped at the same level, so the dump
  // is on.
  const std::vector<uint8_t> plain = PasswordFrame(CKxMsgStr(14002, "prefs"));
  connection.OnReceive(plain.data(), int(plain.size()));
  ASSERT_TRUE(testsupport::LogCapture::WaitForHandedOverLines());
  const std::string text = log.Text();
  EXPECT_NE(text.find("BYTE 0 : 36 b2 01 01"), std::string::npos);
  EXPECT_EQ(log.Count("not dumped: it carries credentials"), 3);
  EXPECT_EQ(text.find(marker), std::string::npos);
  EXPECT_EQ(text.find(AsHex(marker)), std::string::npos);
}
