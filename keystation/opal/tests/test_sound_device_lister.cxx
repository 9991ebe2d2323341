// The device names behind the configuration's device lists: the null
// device in both directions, echo loops while installed, nothing for an
// unknown direction.
#include <mediaengine/soundDeviceLister.h>
#include <platform/sound/soundDevices.h>

#include <keystation/config.h>

#include <gtest/gtest.h>

namespace {

bool Holds(const PStringArray& names, const char* name)
{
  return names.GetStringsIndex(name) != P_MAX_INDEX;
}

}  // namespace

TEST(SoundDeviceLister, ListsTheNullDeviceAndInstalledLoopsForBothDirections)
{
  CPelmarinSoundDeviceLister lister;
  PelmarinConfig config;
  config.SetSoundDeviceLister(&lister);
  EXPECT_TRUE(Holds(config.GetPlayerSoundDevices(), PlatformSound::NullDeviceName));
  EXPECT_TRUE(Holds(config.GetRecorderSoundDevices(), PlatformSound::NullDeviceName));
  EXPECT_EQ(GetDMODeviceNames(2).GetSize(), 0);
  EXPECT_EQ(GetDMODeviceNames(-1).GetSize(), 0);

  PlatformSound::InstallEchoLoop("lister loop", PlatformSound::EchoLoopSettings());
  EXPECT_TRUE(Holds(config.GetPlayerSoundDevices(), "lister loop"));
  EXPECT_TRUE(Holds(config.GetRecorderSoundDevices(), "lister loop"));
  PlatformSound::RemoveEchoLoop("lister loop");
  EXPECT_FALSE(Holds(config.GetRecorderSoundDevices(), "lister loop"));
  config.SetSoundDeviceLister(nullptr);
}
