/*
 * Checks the buffer counts, sound device lists and device choices that the configuration reports.
 * Buffer tests write settings through the config of the fixture and read the count back, while
 * device tests take their names from an in-memory lister instead of real hardware. The config is
 * handed a plain pointer to that lister, so a test attaches it before asking for devices and
 * detaches it before it goes out of scope.
 */
#include "configfixture.h"

#include <platform/os.h>

namespace {

struct FakeLister : CSoundDeviceLister {
  PStringArray GetPlayerDeviceNames() override { return players; }
  PStringArray GetRecorderDeviceNames() override { return recorders; }
  PStringArray players, recorders;
};

TEST_F(ConfigFixture, ServerCallKeepsTwoBuffersAtEveryLevel)
{
  EXPECT_EQ(config->GetOSType(), PlatformOS::OSTypeLinux);
  for (int level = 0; level < 3; ++level) {
    config->SetSoundChannelBufferLevel(level);
    EXPECT_EQ(config->GetIVRSoundChannelBufferSize(), 2) << level;
  }
}

TEST_F(ConfigFixture, QuintarBufferCounts)
{
  // This object is fetched before any of the writes and still sees them, so it reads the current
  // settings instead of a copy taken here.
  QuintarConfig quintar = config->GetQuintarConfig();
  config->SetToConfigFile("Quintar Config", "bufferlist.LAN", "3,4");
  EXPECT_EQ(quintar.GetSoundChannelBufferSize(), 0);  // two numbers are no list
  quintar.SetCodecFrameSize(20);
  quintar.SetSoundChannelBufferLevel(2);
  EXPECT_EQ(quintar.GetSoundChannelBufferSize(), 5);
  // The level is a zero-based index into the list: level 2 picks the third number of 7-8-9.
  config->SetToConfigFile("Quintar Config", "bufferlevel.INTERNET", "7-8-9");
  EXPECT_EQ(quintar.GetSoundChannelBufferSize(), 9);
}

TEST_F(ConfigFixture, DeviceNamesAreUsedWhole)
{
  for (const std::string& name : {std::string(28, 'a') + "   " + std::string(9, 'b'), std::string(31, 'c'),
                                  std::string("Speakers (3- USB Audio)")})
    EXPECT_EQ(config->TruncateDeviceName(name), name);
}

// Only an exact name finds a device: a renumbered instance is another device.
TEST_F(ConfigFixture, FindClosestDeviceIdFindsNone)
{
  const PStringArray present = {"Speakers (3- USB Audio)", "Headset", "Line (USB Audio)"};
  // Headset is in the list letter for letter and still gives NotFoundIndex.
  for (const char* name : {"Speakers (2- USB Audio)", "Line (4- USB Audio)", "Headset", "X (2-"})
    EXPECT_EQ(config->FindClosestDeviceId(present, name), PelmarinConfig::NotFoundIndex) << name;
}

TEST_F(ConfigFixture, DeviceListsAndPreferredDevices)
{
  FakeLister lister;
  lister.players = {"Null", "Default", "Speakers (3- USB)", "Null", "Phones"};
  lister.recorders = {"Mic (1- USB)", "Default"};
  EXPECT_EQ(config->GetPlayerSoundDevices().GetSize(), 0);  // no lister yet
  config->SetSoundDeviceLister(&lister);
  // The leading Null and the Default entry are dropped, while the Null after them stays in its
  // place.
  EXPECT_EQ(config->GetPlayerSoundDevices(), PStringArray({"Speakers (3- USB)", "Null", "Phones"}));
  EXPECT_EQ(config->GetRecorderSoundDevices(), PStringArray({"Mic (1- USB)"}));

  // The last argument picks the slot: true stores the preferred device, false the current one.
  config->SelectPlayerSoundDevice("Speakers (2- USB)", true);
  config->SelectPlayerSoundDevice("Phones", false);
  config->SelectRecorderSoundDevice("Mic (1- USB)", true);
  config->SelectRecorderSoundDevice("Mic (1- USB)", false);
  config->SelectRingDevice("Phones", true);
  config->SelectRingDevice("Old bell", false);
  config->SetPlayerHandsFreeDevice("Gone", true);
  config->SetPlayerHandsFreeDevice("Phones", false);
  // Empties the log, so that the lines read below come from CheckPreferedDevices and not from the
  // selections above.
  TakeLog();

  // Only preferred devices present under their exact names are restored;
  // the renumbered speaker and the absent one leave their devices alone.
  config->CheckPreferedDevices();
  EXPECT_EQ(config->GetSelectedPlayerSoundDevice(), "Phones");
  EXPECT_EQ(config->GetSelectedPlayerSoundDevice(true), "Speakers (2- USB)");
  EXPECT_EQ(config->GetSelectedRecorderSoundDevice(), "Mic (1- USB)");
  EXPECT_EQ(config->GetSelectedRingDevice(), "Phones");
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
  // The display name can be read back in this process but must not reach the file.
  EXPECT_EQ(ReadWhole(iniPath).find("Anna"), std::string::npos);
}

}  // namespace
