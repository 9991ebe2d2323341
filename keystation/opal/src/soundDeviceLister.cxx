/*
 * Turns a direction number into the names of the sound devices for playing or recording,
 * registering the platform's drivers before it asks.
 */
#include <mediaengine/soundDeviceLister.h>

#include <platform/sound/soundDevices.h>
#include <ptlib/sound.h>

CPelmarinSoundDeviceLister::CPelmarinSoundDeviceLister()
{
  PlatformSound::RegisterDrivers();
}

PStringArray CPelmarinSoundDeviceLister::GetPlayerDeviceNames()
{
  return GetDMODeviceNames(1);
}

PStringArray CPelmarinSoundDeviceLister::GetRecorderDeviceNames()
{
  return GetDMODeviceNames(0);
}

PStringArray GetDMODeviceNames(int direction)
{
  // Direction 1 means players and 0 recorders; other numbers give an empty list.
  if (direction != 0 && direction != 1)
    return PStringArray();
  PlatformSound::RegisterDrivers();
  return PSoundChannel::GetDeviceNames(direction == 1 ? PSoundChannel::Player : PSoundChannel::Recorder);
}
