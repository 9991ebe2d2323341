/*
 * Registers the PortAudio and test drivers once, however often it is called.
 */
#include "testDevices.h"

#include <platform/sound/soundDevices.h>

#include <mutex>

void PlatformSound::RegisterDrivers()
{
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterPortAudioDriver();
    RegisterTestDrivers();
  });
}
