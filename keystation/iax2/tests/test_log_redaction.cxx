// With every log level on, the log never carries a media key, a password or
// an MD5 response, nor the bytes of panel data.
#include "wireTestDoubles.h"

#include <iax2/iax2AuthData.h>
#include <iax2/iax2Encryption.h>

#include <basekit/fcDigest.h>
#include <basekit/fcLogger.h>
#include <basekit/fcThrowable.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>

// Secrets are pushed through each stage that might log them: parsing of call credentials, building
// a frame from elements, encryption, decryption, and copying parsed elements out. Standard error
// is captured meanwhile, and joined at the end with the error framework's own file, so one search
// covers both outputs.
TEST(Iax2Logging, SecretsNeverReachTheLog)
{
  // the error framework writes every log line into its throwable log as well
  char dir[] = "/tmp/iax2-log-XXXXXX";
  // mkdtemp replaces the X characters in place, so dir must be a writable array and not a string
  // literal.
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string logFile = std::string(dir) + "/throwables.log";
  FCErrorFramework::Instance().Init(1, logFile.c_str(), 0, 1000000, 2, 0);
  FCLogger& logger = FCLogger::Instance(0);
  logger.SetNonThreaded();
  logger.SetLevel(0xFFFFFFFFu);
  testing::internal::CaptureStderr();

  const std::string key = "00112233445566778899aabbccddeeff";
  AuthenticationData auth;
  ASSERT_TRUE(auth.ExtractAuthDataForOutgoingCall(PString("username=client_ivr:userid=5:srccallid=9:mediakey=" + key)));
  // the key lookup also answers "mediakey" from a token like mediakey#<key>
  const std::string oddKey = "ffeeddccbbaa99887766554433221100";
  AuthenticationData odd;
  ASSERT_TRUE(
      odd.ExtractAuthDataForOutgoingCall(PString("username=client_ivr:userid=5:srccallid=9:mediakey#" + oddKey)));
  ASSERT_EQ(odd.GetMediaKey(), PString(oddKey));

  FakeProcessor processor;
  XambIAX2FullFrameProtocol newFrame(&processor, iax2wire::cmdNew);
  newFrame.AppendIe(new XambIAX2IeUserName(PString("client_ivr")));
  newFrame.AppendIe(new XambIAX2IeEncKey(PString(key)));
  newFrame.AppendIe(new XambIAX2IePassword(PString("pw-secret")));
  newFrame.AppendIe(new XambIAX2IeMd5Result(PString("challenge"), PString("pw-secret")));
  ASSERT_TRUE(newFrame.WriteIeAsBinaryData());

  EncryptionInfo info;
  ASSERT_TRUE(info.SetKeyFromHexString(PString(key)));
  // The frame goes round as a peer would see it: its bytes are read back, encrypted, read back
  // again and decrypted, so both directions get their chance to log.
  std::unique_ptr<XambIAX2Frame> sent(ReceivedFrame(FrameBytes(newFrame)));
  ASSERT_TRUE(sent->EncryptContents(&info));
  std::unique_ptr<XambIAX2Frame> received(ReceivedFrame(FrameBytes(*sent)));
  std::unique_ptr<XambIAX2Frame> built(received->DecryptAndBuildFrame(&info));
  ASSERT_NE(built, nullptr);
  XambIAX2FullFrameProtocol parsed(static_cast<XambIAX2FullFrame*>(built.get()));
  XambIAX2IeData data;
  parsed.CopyDataFromIeListTo(data);

  const std::string panelSecret = "password=letmein";
  XambIAX2FullFrameData dataFrame(
      &processor, PBYTEArray(reinterpret_cast<const BYTE*>(panelSecret.data()), PINDEX(panelSecret.size())), 5);
  ASSERT_TRUE(dataFrame.EncryptContents(&info));
  std::unique_ptr<XambIAX2Frame> dataIn(ReceivedFrame(FrameBytes(dataFrame)));
  std::unique_ptr<XambIAX2Frame> dataBuilt(dataIn->DecryptAndBuildFrame(&info));
  ASSERT_NE(dataBuilt, nullptr);

  // Taking the captured text ends the capture, so anything logged after this point would escape
  // the search.
  std::string log = testing::internal::GetCapturedStderr();
  logger.SetLevel(0u);
  std::ifstream file(logFile);
  std::stringstream fileText;
  fileText << file.rdbuf();
  log += fileText.str();
  std::filesystem::remove_all(dir);
  // These two lines must be present. Without them an empty log would pass all the searches for
  // secrets below.
  EXPECT_NE(log.find("mediakey=***"), std::string::npos);
  EXPECT_NE(log.find("Entire frame unencrypted is"), std::string::npos);
  // Exactly 6 bytes are read with no length check, so each secret listed below needs at least 6
  // characters.
  const auto dump = [](const std::string& s) {
    return iax2wire::HexDump(reinterpret_cast<const uint8_t*>(s.data()), 6);
  };
  // The first 12 digits of the key are searched for as well, which catches a log line that
  // shortens the key instead of masking it.
  for (const std::string& secret : {key, key.substr(0, 12), oddKey, std::string("pw-secret"),
                                    FCMd5Hex("challenge", "pw-secret").value(), panelSecret}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(log.find(dump(secret)), std::string::npos) << secret;
  }
}
