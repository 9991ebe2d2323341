#include "configfixture.h"

namespace {

struct FakeLister : CSoundDeviceLister {
  PStringArray GetPlayerDeviceNames() override { return players; }
  PStringArray GetRecorderDeviceNames() override { return recorders; }
  PStringArray players, recorders;
};

TEST_F(ConfigFixture, PlatformTypeSelectsTheBufferCounts)
{
  EXPECT_EQ(config->GetOSType(), 3);  // this build runs on Linux
  const int expected[6][3] = {{6, 6, 6}, {3, 6, 9}, {5, 9, 12}, {2, 2, 2}, {2, 4, 6}, {6, 6, 6}};
  for (int os = 1; os <= 5; ++os) {
    config->SetOSType(os);
    for (int level = 0; level < 3; ++level) {
      config->SetSoundChannelBufferLevel(level);
      EXPECT_EQ(config->GetIVRSoundChannelBufferSize(), expected[os][level]) << os << "/" << level;
    }
  }
}

TEST_F(ConfigFixture, QuintarBufferCounts)
{
  QuintarConfig quintar = config->GetQuintarConfig();
  config->SetToConfigFile("Quintar Config", "bufferlist.LAN", "3,4");
  const int twoNumbers[] = {0, 0, 3, 0, 6};  // by platform type, frame size 16, level 1
  for (int os = 1; os <= 4; ++os) {
    config->SetOSType(os);
    EXPECT_EQ(quintar.GetSoundChannelBufferSize(), twoNumbers[os]) << os;
  }
  quintar.SetCodecFrameSize(20);
  quintar.SetSoundChannelBufferLevel(2);
  config->SetOSType(1);
  EXPECT_EQ(quintar.GetSoundChannelBufferSize(), 5);
  config->SetOSType(2);
  EXPECT_EQ(quintar.GetSoundChannelBufferSize(), 8);
  config->SetOSType(3);
  EXPECT_EQ(quintar.GetSoundChannelBufferSize(), 5);
  config->SetToConfigFile("Quintar Config", "bufferlevel.INTERNET", "7-8-9");
  EXPECT_EQ(quintar.GetSoundChannelBufferSize(), 9);
}

TEST_F(ConfigFixture, TruncateDeviceName)
{
  const std::string forty = std::string(28, 'a') + "   " + std::string(9, 'b');
  const std::string thirtyOne(31, 'c');
  config->SetOSType(2);
  EXPECT_EQ(config->TruncateDeviceName(forty), std::string(28, 'a'));
  EXPECT_EQ(config->TruncateDeviceName(thirtyOne), thirtyOne);
  for (int os : {1, 3}) {
    config->SetOSType(os);
    EXPECT_EQ(config->TruncateDeviceName(forty), forty);
  }
}

TEST_F(ConfigFixture, FindClosestDeviceId)
{
  const PStringArray present = {"Speakers (3- USB Audio)", "Headset", "Line (USB Audio)"};
  config->SetOSType(2);
  EXPECT_EQ(config->FindClosestDeviceId(present, "Speakers (2- USB Audio)"), 0);
  EXPECT_EQ(config->FindClosestDeviceId(present, "Line (4- USB Audio)"), 2);
  EXPECT_EQ(config->FindClosestDeviceId(present, "Headset"), 1);
  EXPECT_EQ(config->FindClosestDeviceId(present, "headset"), PelmarinConfig::NotFoundIndex);
  EXPECT_EQ(config->FindClosestDeviceId(present, "Mic (2-"), PelmarinConfig::NotFoundIndex);
  EXPECT_EQ(config->FindClosestDeviceId(PStringArray({"X (1-"}), "X (2-"), 0);
  for (int os : {1, 3}) {
    config->SetOSType(os);
    EXPECT_EQ(config->FindClosestDeviceId(present, "Headset"), PelmarinConfig::NotFoundIndex);
  }
}

TEST_F(ConfigFixture, DeviceListsAndPreferredDevices)
{
  FakeLister lister;
  lister.players = {"Null", "Default", "Speakers (3- USB)", "Null", "Phones"};
  lister.recorders = {"Mic (1- USB)", "Default"};
  EXPECT_EQ(config->GetPlayerSoundDevices().GetSize(), 0);  // no lister yet
  config->SetSoundDeviceLister(&lister);
  EXPECT_EQ(config->GetPlayerSoundDevices(), PStringArray({"Speakers (3- USB)", "Null", "Phones"}));
  EXPECT_EQ(config->GetRecorderSoundDevices(), PStringArray({"Mic (1- USB)"}));

  config->SelectPlayerSoundDevice("Speakers (2- USB)", true);
  config->SelectPlayerSoundDevice("Phones", false);
  config->SelectRecorderSoundDevice("Mic (1- USB)", true);
  config->SelectRecorderSoundDevice("Mic (1- USB)", false);
  config->SelectRingDevice("Phones", true);
  config->SelectRingDevice("Old bell", false);
  config->SetPlayerHandsFreeDevice("Gone", true);
  config->SetPlayerHandsFreeDevice("Phones", false);

  // Type 1: only exact names are restored.
  config->SetOSType(1);
  config->CheckPreferedDevices();
  EXPECT_EQ(config->GetSelectedPlayerSoundDevice(), "Phones");
  EXPECT_EQ(config->GetSelectedRingDevice(), "Phones");
  EXPECT_EQ(config->GetPlayerHandsFreeDevice(), "Phones");
  TakeLog();
  // Type 2: the renumbered speaker matches; the absent one leaves its device alone.
  config->SetOSType(2);
  config->CheckPreferedDevices();
  EXPECT_EQ(config->GetSelectedPlayerSoundDevice(), "Speakers (3- USB)");
  EXPECT_EQ(config->GetSelectedPlayerSoundDevice(true), "Speakers (2- USB)");
  EXPECT_EQ(config->GetSelectedRecorderSoundDevice(), "Mic (1- USB)");
  EXPECT_EQ(config->GetPlayerHandsFreeDevice(), "Phones");
  for (const std::string& line : TakeLog())
    EXPECT_EQ(line.find("SelectRecorderSoundDevice:"), std::string::npos) << line;  // already current
  config->SetSoundDeviceLister(nullptr);
}

TEST_F(ConfigFixture, LastDeviceListsAreKeptInMemory)
{
  EXPECT_EQ(config->GetLastPlayerSoundDevices().GetSize(), 0);
  config->SetLastPlayerSoundDevices({"a", "b"});
  config->SetLastRecorderSoundDevices({"c"});
  EXPECT_EQ(config->GetLastPlayerSoundDevices(), PStringArray({"a", "b"}));
  EXPECT_EQ(config->GetLastRecorderSoundDevices(), PStringArray({"c"}));
  config->SetDisplayName("Anna A.");
  EXPECT_EQ(config->GetDisplayName(), "Anna A.");
  EXPECT_EQ(ReadWhole(iniPath).find("Anna"), std::string::npos);
}

}  // namespace
