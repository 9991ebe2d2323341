// The names of the present sound devices for the configuration's device
// lists: the compact PTLib's device names of each direction (PortAudio's
// devices, the null device, installed echo loops). It registers this
// platform's sound drivers on first use.
#pragma once

#include <keystation/config.h>

class CPelmarinSoundDeviceLister : public CSoundDeviceLister {
 public:
  CPelmarinSoundDeviceLister();
  PStringArray GetPlayerDeviceNames() override;
  PStringArray GetRecorderDeviceNames() override;
};

// The device names of a direction (1 playback, 0 capture; any other value
// gives an empty list).
PStringArray GetDMODeviceNames(int direction);
